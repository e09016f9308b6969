// SPDX-License-Identifier: GPL-2.0-or-later
// Outputs that take nothing or fail: a terminal nobody reads, a log that is
// a FIFO nobody reads, a log on a full device; the ways out still work, and
// keys typed meanwhile are kept.
#include "faults.h"
#include "harness.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vok_test;

// An output that takes nothing while the device floods: a terminal nobody
// reads, a log that is a FIFO nobody reads. The ending signals and ctrl-t q
// still end the program, and on the way out nothing waits for long.
TEST(Faults, OutputThatTakesNothing) {
    const struct {
        const char *name;
        bool fifo_log;
        int signal; // 0: ctrl-t q
        exit_status status;
        const char *message;
    } cases[] = {
        {"the screen, SIGTERM", false, SIGTERM, exited(1), "Received terminate signal!"},
        {"the screen, SIGHUP", false, SIGHUP, exited(1), "Received hangup signal!"},
        {"the screen, ctrl-t q", false, 0, exited(0), nullptr},
        {"the log, SIGTERM", true, SIGTERM, exited(1), "Received terminate signal!"},
        {"the log, ctrl-t q", true, 0, exited(0), nullptr},
    };
    const std::string data = random_bytes(256 * 1024, 6);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        std::vector<std::string> args = {dev.path()};
        if (c.fifo_log) {
            ASSERT_EQ(mkfifo(dir.file("log.fifo").c_str(), 0600), 0);
            args.insert(args.begin(), "--log=log.fifo");
        }
        turns_record turns(dir);
        vok_process vok(dir, {.args = args, .env = turns.env(dev.path())});
        ASSERT_TRUE(relaying(vok, dev));
        flood board(dev, data, true);
        std::string some;
        // A pipe holds 64 KiB: past that the program waits for the log.
        ASSERT_TRUE(vok.take(32 * 1024, some));
        // From here on the terminal is not read, unless the log is tested.
        ASSERT_TRUE(held(vok, turns, c.fifo_log));
        if (c.signal != 0)
            kill(vok.pid(), c.signal);
        else
            vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(default_timeout, c.fifo_log), c.status);
        board.stop();
        if (c.fifo_log) {
            if (c.message) {
                EXPECT_TRUE(vok.expect(std::string(c.message) + "\033[0m\r\n"));
            }
            EXPECT_TRUE(vok.expect(disconnected));
            EXPECT_TRUE(vok.expect("Saved log to file log.fifo"));
        }
        EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()))
            << "before: " << describe(vok.modes_before()) << "\nafter: " << describe(vok.modes());
    }
}

// Keys typed while the screen or the log takes nothing are read in to look
// for a quit; once the output takes bytes again they reach the device, in
// order, none lost.
TEST(Faults, KeysTypedWhileAnOutputTakesNothing) {
    const struct {
        const char *name;
        bool fifo_log;
    } cases[] = {
        {"the screen held by ctrl-s", false},
        {"a FIFO log nobody reads", true},
    };
    const std::string data = random_bytes(256 * 1024, 11);
    const std::string keys = "typed while held\r";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        std::vector<std::string> args = {dev.path()};
        if (c.fifo_log) {
            ASSERT_EQ(mkfifo(dir.file("log.fifo").c_str(), 0600), 0);
            args.insert(args.begin(), "--log=log.fifo");
        }
        turns_record turns(dir);
        vok_process vok(dir, {.args = args, .env = turns.env(dev.path())});
        ASSERT_TRUE(relaying(vok, dev));
        flood board(dev, data, true);
        std::string some;
        ASSERT_TRUE(vok.take(32 * 1024, some));
        if (!c.fifo_log)
            vok.send("\x13");
        ASSERT_TRUE(held(vok, turns, c.fifo_log));
        vok.send(keys);
        EXPECT_EQ(escape(dev.drain()), "");

        // The output takes bytes again.
        std::atomic<bool> reading{true};
        std::thread log_reader;
        if (c.fifo_log) {
            log_reader = std::thread([&] {
                int fd = open(dir.file("log.fifo").c_str(), O_RDONLY | O_NONBLOCK);
                char buffer[65536];
                while (reading) {
                    if (read(fd, buffer, sizeof buffer) <= 0)
                        std::this_thread::sleep_for(milliseconds{5});
                }
                close(fd);
            });
        } else {
            vok.send("\x11");
        }
        board.stop();
        // The screen is read meanwhile; a failure shows the keys, not the flood.
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + default_timeout;
        while (got.size() < keys.size() && std::chrono::steady_clock::now() < deadline) {
            vok.collect();
            got += dev.drain();
            std::this_thread::sleep_for(milliseconds{20});
        }
        EXPECT_EQ(escape(got), escape(keys));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        reading = false;
        if (log_reader.joinable())
            log_reader.join();
    }
}

// A log that cannot be written: one warning for the run of failures, the
// relay goes on, the closing line is printed.
TEST(Faults, LogWriteFails) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {"--log=/dev/full", dev.path()}});
    ASSERT_TRUE(relaying(vok, dev));
    for (const char *line : {"one\r\n", "two\r\n", "three\r\n"}) {
        dev.send(line);
        ASSERT_TRUE(vok.expect(line));
    }
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    EXPECT_TRUE(vok.expect("Saved log to file /dev/full"));
    EXPECT_EQ(count_of(vok.output(),
                       "Warning: Could not write to log file /dev/full (No space left on device)"),
              1)
        << vok.transcript();
}
