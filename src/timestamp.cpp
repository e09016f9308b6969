// SPDX-License-Identifier: GPL-2.0-or-later
#include "timestamp.h"

#include "state.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

struct timeval start_time;
bool start_time_taken = false;
char stamp[timestamp_size];

// The seconds part ("HH:MM:SS" or the ISO date and time); returns its length,
// 0 when the type has no format.
size_t format_clock(char *out, size_t size, uint32_t type, time_t seconds) {
    struct tm tm;
    switch (type) {
    case TIMESTAMP_NONE:
    case TIMESTAMP_24HOUR:
        return strftime(out, size, "%H:%M:%S", localtime_r(&seconds, &tm));
    case TIMESTAMP_24HOUR_START:
        // Elapsed time is a duration, not a moment: no time-zone offset.
        return strftime(out, size, "%H:%M:%S", gmtime_r(&seconds, &tm));
    case TIMESTAMP_ISO8601:
        return strftime(out, size, "%Y-%m-%dT%H:%M:%S", localtime_r(&seconds, &tm));
    default:
        return 0;
    }
}

// The moment to show for `type`: the wall clock, or the time since `start`.
struct timeval stamp_moment(uint32_t type, const struct timeval &now, const struct timeval &start) {
    if (type != TIMESTAMP_24HOUR_START)
        return now;
    struct timeval elapsed;
    elapsed.tv_sec = now.tv_sec - start.tv_sec;
    elapsed.tv_usec = now.tv_usec - start.tv_usec;
    if (elapsed.tv_usec < 0) {
        elapsed.tv_sec -= 1;
        elapsed.tv_usec += 1000000;
    }
    return elapsed;
}

void append_millis(char *out, suseconds_t usec) {
    long ms = usec / 1000;
    out[0] = '.';
    out[1] = static_cast<char>('0' + ms / 100 % 10);
    out[2] = static_cast<char>('0' + ms / 10 % 10);
    out[3] = static_cast<char>('0' + ms % 10);
    out[4] = '\0';
}

} // namespace

bool format_timestamp(char (&out)[timestamp_size], uint32_t type, const struct timeval &now,
                      const struct timeval &start) {
    struct timeval moment = stamp_moment(type, now, start);
    size_t len = format_clock(out, sizeof out - 4, type, moment.tv_sec);
    if (len == 0)
        return false;
    append_millis(out + len, moment.tv_usec);
    return true;
}

const char *timestamp_now(size_t *len) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (!start_time_taken) {
        start_time = now;
        start_time_taken = true;
    }

    // Lines arrive far faster than seconds change: format the clock part only
    // when its second (or the type) differs from the last stamp's.
    static uint32_t cached_type = ~0u;
    static time_t cached_seconds;
    static size_t cached_len;

    uint32_t type = settings.timestamp;
    struct timeval moment = stamp_moment(type, now, start_time);
    if (type != cached_type || moment.tv_sec != cached_seconds) {
        cached_len = format_clock(stamp, sizeof stamp - 4, type, moment.tv_sec);
        cached_type = type;
        cached_seconds = moment.tv_sec;
    }
    if (cached_len == 0)
        return nullptr;
    append_millis(stamp + cached_len, moment.tv_usec);
    if (len)
        *len = cached_len + 4;
    return stamp;
}

void timestamp_reset() {
    start_time_taken = false;
}

namespace {

void append_text(char *out, size_t size, size_t &len, const char *text) {
    for (; *text != '\0' && len < size; text++)
        out[len++] = *text;
}

// `value`'s last `digits` digits at out[0, digits).
void put_digits(char *out, long value, int digits) {
    for (int d = digits - 1; d >= 0; d--) {
        out[d] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

} // namespace

size_t signal_status_line(char *out, size_t size, const char *message, const struct timespec &now,
                          long offset_s) {
    const long long day_s =
        ((static_cast<long long>(now.tv_sec) + offset_s) % 86400 + 86400) % 86400;
    char head[] = "\r[HH:MM:SS.mmm] ";
    put_digits(head + 2, static_cast<long>(day_s / 3600), 2);
    put_digits(head + 5, static_cast<long>(day_s / 60 % 60), 2);
    put_digits(head + 8, static_cast<long>(day_s % 60), 2);
    put_digits(head + 11, now.tv_nsec / 1000000, 3);
    size_t len = 0;
    append_text(out, size, len, head);
    append_text(out, size, len, message);
    append_text(out, size, len, "\033[0m\r\n");
    return len;
}
