// SPDX-License-Identifier: GPL-2.0-or-later
#include "key_queue.h"
#include "log.h"
#include "print.h"
#include "session.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct outcome {
    std::string screen;
    std::string log;
    uint64_t rx_total;
    bool line_stamp_due;
    bool pending_newline;
};

struct setup {
    timestamp_type timestamp;
    bool stamp_due;
    bool inlcrnl;
    bool hex;
};

class Received : public testing::Test {
  protected:
    void SetUp() override {
        reset_state();
        color_prefix[0] = '\0';
        settings.log = true;
    }

    // Feeds `stream` in pieces of `step` bytes (0: all in one call).
    outcome feed(const setup &s, const std::string &stream, size_t step) {
        session.hex_mode = s.hex;
        session.map_inlcrnl = s.inlcrnl;
        settings.timestamp = s.timestamp;
        session.rx_total = 0;
        pending_newline = false;
        const std::string path = dir.file("run" + std::to_string(runs++) + ".log");
        log_open(path.c_str());

        screen_capture screen;
        start_line_stamps(s.stamp_due);
        const auto *data = reinterpret_cast<const unsigned char *>(stream.data());
        if (step == 0) {
            handle_received(data, stream.size());
        } else {
            for (size_t i = 0; i < stream.size(); i += step)
                handle_received(data + i, std::min(step, stream.size() - i));
        }
        outcome o;
        o.screen = mask_digits(screen.take());
        o.rx_total = session.rx_total;
        o.line_stamp_due = line_stamp_pending();
        o.pending_newline = pending_newline;
        log_close();
        screen.take();
        o.log = mask_digits(read_file(path));
        return o;
    }

    temp_dir dir;
    int runs = 0;
};

// What a line stamp looks like on screen (no colour prefix built) and in the log.
const std::string shown = "[DD:DD:DD.DDD] \033[0m";
const std::string logged = "[DD:DD:DD.DDD] ";

} // namespace

TEST_F(Received, StampsMappingsHexAndLog) {
    const setup plain = {TIMESTAMP_NONE, false, false, false};
    const setup stamps = {TIMESTAMP_24HOUR, true, false, false};
    const struct {
        const char *name;
        setup s;
        std::string stream;
        std::string screen;
        std::string log;
        bool due_after;
    } cases[] = {
        {"plain", plain, "ab\r\ncd", "ab\r\ncd", "ab\r\ncd", false},
        {"stamps before a and c only", stamps, "ab\r\ncd", shown + "ab\r\n" + shown + "cd",
         logged + "ab\r\n" + logged + "cd", false},
        {"stamp due after a final LF", stamps, "ab\n", shown + "ab\n", logged + "ab\n", true},
        {"CR and LF never take a stamp", stamps, "\r\n\nx", "\r\n\n" + shown + "x",
         "\r\n\n" + logged + "x", false},
        {"empty line", stamps, "a\n\nb", shown + "a\n\n" + shown + "b",
         logged + "a\n\n" + logged + "b", false},
        {"INLCRNL shows CR LF, logs LF",
         {TIMESTAMP_24HOUR, true, true, false},
         "ab\r\ncd",
         shown + "ab\r\r\n" + shown + "cd",
         logged + "ab\r\n" + logged + "cd",
         false},
        {"INLCRNL without stamps",
         {TIMESTAMP_NONE, false, true, false},
         "a\nb\n",
         "a\r\nb\r\n",
         "a\nb\n",
         false},
        {"hex keeps stamps readable",
         {TIMESTAMP_24HOUR, true, false, true},
         std::string("a\0\xff\r\nc", 6),
         shown + "61 00 ff \r\n" + shown + "63 ",
         logged + std::string("a\0\xff\r\n", 5) + logged + "c",
         false},
        {"hex with INLCRNL",
         {TIMESTAMP_NONE, false, true, true},
         "A\nB",
         "41 \r\n42 ",
         "A\nB",
         false},
        // Stamps switched on mid-line start with the next line.
        {"stamps on, none due",
         {TIMESTAMP_24HOUR, false, false, false},
         "ab\ncd",
         "ab\n" + shown + "cd",
         "ab\n" + logged + "cd",
         false},
        // Switched off just after an LF: the next line is still stamped, no later one.
        {"stamps off, one due",
         {TIMESTAMP_NONE, true, false, false},
         "ab\ncd\nef",
         shown + "ab\ncd\nef",
         logged + "ab\ncd\nef",
         false},
        // No stamp text can be made: nothing is shown and the stamp stays due.
        {"type without a stamp",
         {static_cast<timestamp_type>(7), true, false, false},
         "ab\nc",
         "ab\nc",
         "ab\nc",
         true},
    };
    for (const auto &c : cases) {
        for (size_t step : {0, 1, 2, 3}) {
            outcome o = feed(c.s, c.stream, step);
            EXPECT_EQ(o.screen, c.screen) << c.name << ", step " << step;
            EXPECT_EQ(o.log, c.log) << c.name << ", step " << step;
            EXPECT_EQ(o.rx_total, c.stream.size()) << c.name << ", step " << step;
            EXPECT_EQ(o.line_stamp_due, c.due_after) << c.name << ", step " << step;
            EXPECT_TRUE(o.pending_newline) << c.name << ", step " << step;
        }
    }
}

TEST_F(Received, CountersAddUp) {
    settings.log = false;
    session.rx_total = 5000000000ull;
    screen_capture screen;
    start_line_stamps(false);
    const unsigned char data[] = {'x', 'y', 'z'};
    handle_received(data, sizeof data);
    handle_received(data, 0);
    EXPECT_EQ(session.rx_total, 5000000003ull);
    EXPECT_EQ(screen.take(), "xyz");
}

// A driver fails writes for a while before a read shows the hangup: one
// warning for a run of failed writes, however many keys fail, with the
// counters raised for every key all the same. A write that goes through
// ends the run. The CR LF of the newline mapping is one write.
TEST(TypedKeys, FailedWritesWarnOncePerRun) {
    // Keys typed in parts, each to a device that refuses them or takes them.
    struct part {
        std::string keys;
        bool refused;
    };
    // '|' stands for one warning line; with local echo on, the failed key's
    // echo comes before it.
    const struct {
        const char *name;
        bool onlcrnl;
        std::vector<part> parts;
        std::string shown;
        uint64_t sent;
    } cases[] = {
        {"plain keys", false, {{"abc", true}}, "a|bc", 3},
        {"newline mapping", true, {{"a\rb", true}}, "a|\r\nb", 4},
        {"a command does not end the run",
         false,
         {{"ab\x14sc", true}},
         "a|b\r[DD:DD:DD.DDD] Statistics:\033[0m\r\n"
         "\r[DD:DD:DD.DDD]  Sent 2 bytes\033[0m\r\n"
         "\r[DD:DD:DD.DDD]  Received 0 bytes\033[0m\r\n"
         "c",
         3},
        {"only a command",
         false,
         {{"\x14v", true}},
         "\r[DD:DD:DD.DDD] vok v" VOK_VERSION "\033[0m\r\n",
         0},
        {"a write that goes through ends the run",
         false,
         {{"ab", true}, {"c", false}, {"de", true}},
         "a|bcd|e",
         5},
        {"taken from the start", false, {{"a", false}, {"bc", true}}, "ab|c", 3},
    };
    const std::string warning =
        "\r[DD:DD:DD.DDD] Warning: Could not write to tty device\033[0m\r\n";
    // Writing a descriptor opened for reading fails at once; a pipe takes
    // these few bytes.
    const int refusing = open("/dev/null", O_RDONLY);
    ASSERT_GE(refusing, 0);
    int taking[2];
    ASSERT_EQ(pipe(taking), 0);
    for (const auto &c : cases) {
        reset_state();
        color_prefix[0] = '\0';
        prev_key = 0;
        pending_newline = false;
        settings.local_echo = true;
        session.map_onlcrnl = c.onlcrnl;
        screen_capture screen;
        for (const part &p : c.parts) {
            session.fd = p.refused ? refusing : taking[1];
            queue_typed_keys(reinterpret_cast<const unsigned char *>(p.keys.data()), p.keys.size());
            // A failed write ends the turn; the relay comes back for the rest.
            do {
                handle_keys(false, false);
                transmit();
            } while (keys_waiting());
        }
        std::string shown = mask_digits(screen.take());
        std::string want;
        for (char ch : c.shown)
            want += ch == '|' ? warning : std::string(1, ch);
        EXPECT_EQ(testing::PrintToString(shown), testing::PrintToString(want)) << c.name;
        EXPECT_EQ(session.tx_total, c.sent) << c.name;
    }
    close(refusing);
    close(taking[0]);
    close(taking[1]);
}

// While waiting for the device, keys go to the command filter one command at
// a time, as while connected: once a command's output brings the screen to
// its mark, the next waits, and memory stays bounded behind a held screen.
TEST(WaitingKeys, OneCommandAtATimeBehindAFullScreen) {
    reset_state();
    clear_key_queue();
    screen_capture screen;
    const std::string filler(output_mark - 10, '.');
    output_put(screen_queue, filler.data(), filler.size());
    const std::string keys = "\x14v\x14v\x14v";
    queue_typed_keys(reinterpret_cast<const unsigned char *>(keys.data()), keys.size());
    EXPECT_TRUE(take_waiting_keys());
    EXPECT_EQ(waiting_count(), keys.size() - 2);
    // Below the mark again, the next command goes.
    output_clear(screen_queue);
    EXPECT_TRUE(take_waiting_keys());
    EXPECT_EQ(waiting_count(), 0u);
    clear_key_queue();
}
