// SPDX-License-Identifier: GPL-2.0-or-later
// The device at its edges: pulled out again and again in a flood, megabytes
// of every byte value in both directions, a device that takes nothing, an
// answering board under an output delay, a device pulled mid-paste.
#include "faults.h"
#include "harness.h"

#include <csignal>
#include <thread>
#include <unistd.h>

using namespace vok_test;

TEST(Faults, UnplugDuringFloodManyTimes) {
    const int cycles = 50;
    const std::string data = random_bytes(256 * 1024, 1);
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {dev.path()}});
    ASSERT_TRUE(relaying(vok, dev));
    const auto first = open_descriptors(vok.pid());

    for (int cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // Fill the device's buffers, see the relay going, and top them up:
        // the test does not read the screen until the unplug, so the program
        // is still busy with the flood when the device goes.
        ASSERT_GT(dev.offer(data, milliseconds{5000}), 0u);
        std::string some;
        ASSERT_TRUE(vok.take(1, some));
        dev.offer(std::string_view(data).substr(data.size() / 2), milliseconds{0});
        dev.unplug();
        ASSERT_TRUE(vok.expect(disconnected));
        // A key wakes the wait at once instead of after its second.
        vok.send("x");
        ASSERT_TRUE(vok.expect("Warning: Could not open tty device (No such file or directory)"));
        ASSERT_TRUE(vok.expect(waiting));
        dev.replug();
        vok.send("x");
        ASSERT_TRUE(relaying(vok, dev));
    }
    const auto last = open_descriptors(vok.pid());
    EXPECT_EQ(last.size(), first.size())
        << "after the first connection: " << testing::PrintToString(first)
        << "\nafter the last: " << testing::PrintToString(last);
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

TEST(Faults, DeviceFloodReachesScreenAndLogUnchanged) {
    const std::string data = random_bytes(16 * 1024 * 1024, 2);
    for (bool logging : {false, true}) {
        SCOPED_TRACE(logging ? "with a log" : "without a log");
        temp_dir dir;
        fake_device dev(dir);
        std::vector<std::string> args = {dev.path()};
        if (logging)
            args.insert(args.begin(), "--log=flood.log");
        vok_process vok(dir, {.args = args});
        ASSERT_TRUE(vok.expect_regex("^" + status_regex("vok v" VOK_VERSION) +
                                     status_regex("Press ctrl-t q to quit") +
                                     status_regex("Connected") + "$"));
        flood board(dev, data, false);
        std::string screen;
        EXPECT_TRUE(vok.take(data.size(), screen, flood_timeout));
        board.finish();
        ASSERT_TRUE(board.complete());
        EXPECT_EQ(first_difference(screen, data), "none");

        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        std::string status_lines = "^\n" + status_regex("Disconnected");
        if (logging)
            status_lines += status_regex("Saved log to file flood.log");
        EXPECT_TRUE(vok.expect_regex(status_lines + "$"));
        if (logging) {
            EXPECT_EQ(first_difference(dir.read("flood.log"), data), "none");
        }
    }
}

TEST(Faults, TypedFloodReachesDeviceUnchanged) {
    const std::string keys = random_bytes(1024 * 1024, 3, 0x14);
    temp_dir dir;
    fake_device dev(dir);
    // The program leaves IXON as it finds it, and with it on the terminal
    // itself would take ctrl-q and ctrl-s.
    vok_process vok(
        dir, {.args = {dev.path()}, .terminal_setup = [](termios &t) { t.c_iflag &= ~IXON; }});
    ASSERT_TRUE(relaying(vok, dev));
    // With these off the terminal's input side hands on every byte as it is:
    // IEXTEN stays on, but without ICANON Linux takes no literal-next or
    // word-erase key, and IUCLC, its other use, is off.
    const termios raw = vok.modes();
    ASSERT_EQ(raw.c_iflag & (IXON | ICRNL | INLCR | IGNCR | ISTRIP | IUCLC | PARMRK), 0u)
        << describe(raw);
    ASSERT_EQ(raw.c_lflag & (ICANON | ISIG | ECHO), 0u) << describe(raw);
    ASSERT_NE(raw.c_lflag & IEXTEN, 0u) << describe(raw);

    std::string got;
    std::thread board([&] { got = dev.receive(keys.size(), flood_timeout); });
    vok.send(keys, flood_timeout);
    board.join();
    EXPECT_EQ(first_difference(got, keys), "none");

    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    EXPECT_EQ(escape(dev.drain()), "");
}

namespace {

// Waits until the program waits for room on the line: the device takes
// nothing more, as a board whose flow control holds the line.
::testing::AssertionResult stalled(vok_process &vok, const turns_record &turns) {
    return wait_in_poll(
        vok, turns, [](const wait_view &v) { return (v.events & vok_turns::DEVICE_OUT) != 0; },
        "for room on the line");
}

const char *const write_warning = "Warning: Could not write to tty device";

} // namespace

// A paste into a device that takes nothing: every way out still works at
// once, and puts the terminal and the device back.
TEST(Faults, DeviceThatTakesNothing) {
    const struct {
        const char *name;
        int signal; // 0: ctrl-t q
        exit_status status;
        const char *message;
    } cases[] = {
        {"SIGHUP", SIGHUP, exited(1), "Received hangup signal!"},
        {"SIGTERM", SIGTERM, exited(1), "Received terminate signal!"},
        {"SIGINT", SIGINT, exited(1), "Received interrupt signal!"},
        {"ctrl-t q", 0, exited(0), nullptr},
    };
    const std::string paste = random_bytes(40 * 1024, 5, 0x14);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        dev.set_modes(unusual_modes(dev));
        const termios device_before = dev.modes();
        turns_record turns(dir);
        vok_process vok(dir, {.args = {"-e", dev.path()},
                              .env = turns.env(dev.path()),
                              .terminal_setup = [](termios &t) { t.c_iflag &= ~IXON; }});
        ASSERT_TRUE(relaying(vok, dev));
        vok.send(paste);
        ASSERT_TRUE(stalled(vok, turns));
        // What the device took is echoed, though the write that follows waits.
        const size_t taken = dev.unread();
        std::string echo;
        ASSERT_TRUE(vok.take(taken, echo));
        EXPECT_EQ(first_difference(echo, paste.substr(0, taken)), "none");

        if (c.signal != 0)
            kill(vok.pid(), c.signal);
        else
            vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), c.status);
        if (c.message) {
            EXPECT_TRUE(vok.expect(std::string(c.message) + "\033[0m\r\n"));
        }
        EXPECT_TRUE(vok.expect(disconnected));
        EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()))
            << "before: " << describe(vok.modes_before()) << "\nafter: " << describe(vok.modes());
        EXPECT_TRUE(same_modes(dev.modes(), device_before))
            << "before: " << describe(device_before) << "\nafter: " << describe(dev.modes());
    }
}

// A board that answers each key in upper case, with a pause after each key
// sent: the answer shows, and is logged, before the next key, as when the
// keys are typed one by one.
TEST(Faults, OutputDelayReadsTheDeviceBetweenKeys) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {"-e", "-o", "500", "--log=answers.log", dev.path()}});
    ASSERT_TRUE(relaying(vok, dev));
    std::thread board([&dev] {
        for (int i = 0; i < 4; i++) {
            std::string key = dev.receive(1);
            if (key.empty())
                return;
            dev.send(std::string(1, static_cast<char>(toupper(key[0]))));
        }
    });
    vok.send("abcd");
    board.join();
    EXPECT_TRUE(vok.expect_next("aAbBcCdD"));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    EXPECT_EQ(escape(dir.read("answers.log")), "@aAbBcCdD");
}

// A device pulled out while a paste is being sent: the next turn finds it
// gone, so one write warning at most, and the disconnection at once.
TEST(Faults, DevicePulledMidPaste) {
    const struct {
        const char *name;
        std::vector<std::string> options;
        std::string paste;
        bool stall;
    } cases[] = {
        {"keys with a pause after each", {"-o", "10"}, std::string(400, 'k'), false},
        {"a paste into a device that takes nothing", {}, random_bytes(40 * 1024, 7, 0x14), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        auto args = c.options;
        args.push_back(dev.path());
        turns_record turns(dir);
        vok_process vok(dir, {.args = args,
                              .env = turns.env(dev.path()),
                              .terminal_setup = [](termios &t) { t.c_iflag &= ~IXON; }});
        ASSERT_TRUE(relaying(vok, dev));
        vok.send(c.paste);
        if (c.stall) {
            ASSERT_TRUE(stalled(vok, turns));
        } else {
            ASSERT_EQ(dev.receive(20).size(), 20u);
        }
        dev.unplug();
        ASSERT_TRUE(vok.expect(disconnected));
        EXPECT_LE(count_of(vok.output(), write_warning), 1) << vok.transcript();
        // Keys left over went to the wait, which sends nothing.
        ASSERT_TRUE(vok.expect(waiting));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        EXPECT_LE(count_of(vok.output(), write_warning), 1);
    }
}
