// SPDX-License-Identifier: GPL-2.0-or-later
#include "state.h"
#include "timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// POSIX zone rules, so the tests need no time-zone database.
constexpr const char *utc = "UTC0";
constexpr const char *india = "IST-5:30";
constexpr const char *new_york = "EST5EDT,M3.2.0,M11.1.0";

void use_zone(const char *zone) {
    setenv("TZ", zone, 1);
    tzset();
}

std::string stamp(uint32_t type, struct timeval now, struct timeval start) {
    char out[timestamp_size];
    if (!format_timestamp(out, type, now, start))
        return "(none)";
    return out;
}

// 2022-03-04T05:06:07Z
constexpr time_t march_4 = 1646370367;

} // namespace

TEST(Timestamp, WallClockInZones) {
    const struct timeval start = {1000, 123000};
    const struct {
        const char *zone;
        struct timeval now;
        const char *clock;
        const char *iso;
    } cases[] = {
        {utc, {march_4, 89000}, "05:06:07.089", "2022-03-04T05:06:07.089"},
        // Milliseconds are rounded down.
        {utc, {march_4, 89999}, "05:06:07.089", "2022-03-04T05:06:07.089"},
        {utc, {march_4, 0}, "05:06:07.000", "2022-03-04T05:06:07.000"},
        {india, {march_4, 89000}, "10:36:07.089", "2022-03-04T10:36:07.089"},
        // 2021-12-31T20:00Z is already the new year in India.
        {india, {1640980800, 0}, "01:30:00.000", "2022-01-01T01:30:00.000"},
        {new_york, {march_4, 89000}, "00:06:07.089", "2022-03-04T00:06:07.089"},
        // 2022-03-04T02:00Z is still the day before in New York.
        {new_york, {1646359200, 999999}, "21:00:00.999", "2022-03-03T21:00:00.999"},
        // Summer time: four hours behind.
        {new_york, {1656676800, 500000}, "08:00:00.500", "2022-07-01T08:00:00.500"},
    };
    for (const auto &c : cases) {
        use_zone(c.zone);
        EXPECT_EQ(stamp(TIMESTAMP_24HOUR, c.now, start), c.clock) << c.zone;
        // Status lines carry a clock even when line stamps are off.
        EXPECT_EQ(stamp(TIMESTAMP_NONE, c.now, start), c.clock) << c.zone;
        EXPECT_EQ(stamp(TIMESTAMP_ISO8601, c.now, start), c.iso) << c.zone;
    }
}

TEST(Timestamp, ElapsedSinceStartIgnoresZone) {
    const struct {
        struct timeval start;
        struct timeval now;
        const char *want;
    } cases[] = {
        {{march_4, 250000}, {march_4, 250000}, "00:00:00.000"},
        // 1 h 2 min 5.5 s
        {{march_4, 250000}, {march_4 + 3725, 750000}, "01:02:05.500"},
        // The microseconds borrow a second: 9.2 s, not 10.8 s.
        {{1000, 900000}, {1010, 100000}, "00:00:09.200"},
        {{march_4, 999999}, {march_4 + 1, 0}, "00:00:00.000"},
        // Hours wrap at 24: 25 h 1 min 1 s
        {{march_4, 0}, {march_4 + 90061, 0}, "01:01:01.000"},
        {{march_4, 0}, {march_4 + 2 * 86400 + 3599, 999999}, "00:59:59.999"},
    };
    for (const char *zone : {utc, india, new_york}) {
        use_zone(zone);
        for (const auto &c : cases)
            EXPECT_EQ(stamp(TIMESTAMP_24HOUR_START, c.now, c.start), c.want)
                << zone << " " << c.now.tv_sec - c.start.tv_sec;
    }
}

TEST(Timestamp, UnknownTypeHasNoText) {
    use_zone(utc);
    for (uint32_t type : {4u, 7u, 0xffffffffu})
        EXPECT_EQ(stamp(type, {march_4, 0}, {march_4, 0}), "(none)") << type;
}

TEST(Timestamp, NowFollowsTheSetting) {
    reset_state();
    use_zone(utc);
    timestamp_reset();
    settings.timestamp = TIMESTAMP_24HOUR_START;
    // The first stamp after a reset takes the start time itself.
    const char *first = timestamp_now();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "00:00:00.000");

    settings.timestamp = TIMESTAMP_ISO8601;
    const char *iso = timestamp_now();
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(std::string(iso).size(), 23u) << iso;
    EXPECT_EQ(iso[10], 'T') << iso;

    settings.timestamp = static_cast<timestamp_type>(7);
    EXPECT_EQ(timestamp_now(), nullptr);
}

// The line an ending signal prints while the configuration is read, made
// without the C library: the offset moves the clock across midnight either
// way, and a short buffer cuts the line instead of overflowing.
TEST(Timestamp, SignalStatusLine) {
    const time_t midnight = march_4 - march_4 % 86400;
    const struct {
        time_t seconds;
        long nanoseconds, offset_s;
        size_t size;
        const char *want;
    } cases[] = {
        {midnight + 3723, 45000000, 0, 128, "\r[01:02:03.045] Gone\033[0m\r\n"},
        {midnight + 60, 999999999, -3600, 128, "\r[23:01:00.999] Gone\033[0m\r\n"},
        {midnight + 86399, 0, 7200, 128, "\r[01:59:59.000] Gone\033[0m\r\n"},
        {midnight, 0, 0, 18, "\r[00:00:00.000] Go"},
    };
    for (const auto &c : cases) {
        char line[128];
        const size_t len =
            signal_status_line(line, c.size, "Gone", {c.seconds, c.nanoseconds}, c.offset_s);
        EXPECT_EQ(std::string(line, len), c.want) << c.seconds << " " << c.offset_s;
    }
}
