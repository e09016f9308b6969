// SPDX-License-Identifier: GPL-2.0-or-later
// The standard descriptors: standard input that ends, and descriptors the
// program is started without.
#include "faults.h"
#include "harness.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vok_test;

// Raw mode leaves no key that ends the input, and the pty of the terminal
// is the controlling one, whose hang-up is a SIGHUP. So standard input sits
// on a pty of its own here: closing it makes every read return end of file,
// while the screen stays readable.
TEST(Faults, StandardInputEnds) {
    const struct {
        const char *name;
        std::vector<std::string> options;
        bool device_present;
        size_t typed_before = 0;
    } cases[] = {
        // The session ends, and the wait that follows finds the input gone.
        {"in a session", {}, true},
        {"in the single session", {"-n"}, true},
        {"while waiting", {}, false},
        // Keys wait for a device that takes nothing: they do not hold the
        // end until the device has taken them all.
        {"behind keys for a held device", {}, true, 200000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        dev.set_modes(unusual_modes(dev));
        const termios device_before = dev.modes();
        auto args = c.options;
        args.push_back(c.device_present ? dev.path() : dir.file("absent"));
        vok_process vok(dir, {.args = args, .stdin_own_pty = true});
        if (c.device_present) {
            ASSERT_TRUE(relaying(vok, dev));
        } else {
            ASSERT_TRUE(vok.expect(waiting));
        }
        vok.send(std::string(c.typed_before, 'k'));

        vok.hang_up_stdin();
        EXPECT_EQ(vok.wait_exit(), exited(1));
        if (c.device_present) {
            EXPECT_TRUE(vok.expect(disconnected));
        }
        EXPECT_TRUE(vok.expect_regex("^" + error_line_regex("Could not read from stdin") + "$"));
        EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()))
            << "before: " << describe(vok.modes_before()) << "\nafter: " << describe(vok.modes());
        // The device is still there: it must get its own settings back.
        EXPECT_TRUE(same_modes(dev.modes(), device_before))
            << "before: " << describe(device_before) << "\nafter: " << describe(dev.modes());
    }
}

// Started with one of its standard descriptors closed, the program keeps
// that number for /dev/null: a descriptor of its own there (the signals',
// the configuration's) would take the error line or pass for the user's
// input. Looked at while the configuration file, a FIFO, is still awaited.
TEST(Faults, ClosedStandardDescriptorsAreNeverOurs) {
    namespace fs = std::filesystem;
    for (int closed = 0; closed <= 2; closed++) {
        // Valgrind does not start without a descriptor 2 for its reports.
        if (closed == STDERR_FILENO && !test_wrapper().empty())
            continue;
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        temp_dir dir;
        fake_device dev(dir);
        const std::string config = dir.file(config_path);
        fs::create_directories(fs::path(config).parent_path());
        ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
        const std::string close_it = "exec \"$@\" " + std::to_string(closed) + "<&-";
        vok_process vok(dir, {.args = {dev.path()}, .starter = {"sh", "-c", close_it, "sh"}});
        const auto deadline = std::chrono::steady_clock::now() + default_timeout;
        std::vector<std::string> fds;
        auto holds_config = [&] {
            fds = open_descriptors(vok.pid());
            return std::any_of(fds.begin(), fds.end(), [&](const std::string &fd) {
                return fd.ends_with(" -> " + config);
            });
        };
        while (!holds_config() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds{20});
        ASSERT_TRUE(holds_config()) << testing::PrintToString(fds);
        const std::string own = std::to_string(closed) + " -> ";
        const auto found = std::find_if(fds.begin(), fds.end(),
                                        [&](const std::string &fd) { return fd.starts_with(own); });
        ASSERT_NE(found, fds.end()) << testing::PrintToString(fds);
        EXPECT_EQ(*found, own + "/dev/null");

        kill(vok.pid(), SIGTERM);
        EXPECT_EQ(vok.wait_exit(), exited(1));
    }
}
