// SPDX-License-Identifier: GPL-2.0-or-later
// The user's side of a session: the banner in the status frame, raw mode and
// its undoing, output that is not a terminal, and the log file's name.
#include "harness.h"

using namespace vok_test;

TEST(Terminal, BannerInStatusFrame) {
    const struct {
        std::vector<std::string> options;
        std::string prefix;
    } cases[] = {
        {{}, "\033[1m"},
        {{"-c", "196"}, "\033[1;38;5;196m"},
        {{"--color=0"}, "\033[1;38;5;0m"},
        {{"-c", "255"}, "\033[1;38;5;255m"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(escape(c.prefix));
        temp_dir dir;
        fake_device dev(dir);
        auto args = c.options;
        args.push_back(dev.path());
        vok_process vok(dir, {.args = args});
        EXPECT_TRUE(vok.expect_regex("^" + status_regex("vok v" VOK_VERSION, c.prefix) +
                                     status_regex("Press ctrl-t q to quit", c.prefix)));
        EXPECT_TRUE(vok.expect_regex(status_regex("Connected", c.prefix)));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
    }
}

TEST(Terminal, RawDuringSessionAndRestoredAfterQuit) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {dev.path()}});
    const termios before = vok.modes_before();
    // The pty starts in the kernel's cooked defaults; the checks below rely on it.
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(before.c_iflag & IXON);
    ASSERT_TRUE(vok.expect("Connected"));

    const termios raw = vok.modes();
    SCOPED_TRACE(describe(raw));
    EXPECT_EQ(raw.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL), 0u);
    EXPECT_EQ(raw.c_iflag & ICRNL, 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    // A wholesale raw mode (cfmakeraw) would also drop these.
    EXPECT_EQ(raw.c_iflag & IXON, before.c_iflag & IXON);
    EXPECT_EQ(raw.c_lflag & IEXTEN, before.c_lflag & IEXTEN);
    EXPECT_EQ(raw.c_cflag, before.c_cflag);

    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    const termios after = vok.modes();
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(same_modes(after, before))
        << "before: " << describe(before) << "\nafter: " << describe(after);
}

TEST(Terminal, OutputThatIsNotATerminal) {
    for (stream_to out : {stream_to::file, stream_to::pipe}) {
        SCOPED_TRACE(out == stream_to::file ? "file" : "pipe");
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(dir, {.args = {dev.path()}, .out = out});
        EXPECT_EQ(vok.wait_exit(), exited(1));
        // Found before the colour prefix exists, so the line has none.
        const std::string text = vok.redirected_output();
        EXPECT_TRUE(
            full_match(text, status_regex("Error: Saving current stdio settings failed", "")));
        EXPECT_EQ(escape(vok.output()), "");
        // Standard input had already been made raw; it must be back.
        EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before())) << describe(vok.modes());
    }
}

TEST(Terminal, LogWithAutomaticName) {
    temp_dir dir;
    fake_device dev(dir, "ttyUSB7");
    vok_process vok(dir, {.args = {"-l", dev.path()}});
    ASSERT_TRUE(vok.expect("Connected"));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));

    // Nothing but the device's link and the log in the working directory.
    std::vector<std::string> logs = dir.list();
    std::erase(logs, "ttyUSB7");
    ASSERT_EQ(logs.size(), 1u) << testing::PrintToString(dir.list());
    EXPECT_TRUE(full_match(logs[0],
                           "vok_ttyUSB7_[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                           "\\.log"));
    // The device is let go before the log is closed.
    EXPECT_TRUE(vok.expect_regex(status_regex("Disconnected")));
    EXPECT_TRUE(vok.expect_regex(status_regex("Saved log to file " + logs[0])));
}

TEST(Terminal, LogInMissingDirectory) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {"--log=missing/session.log", dev.path()}});
    EXPECT_EQ(vok.wait_exit(), exited(1));
    // Nothing before it (the banner comes after the log), no colour.
    EXPECT_TRUE(
        full_match(vok.output(), error_line_regex("Could not open log file missing/session.log "
                                                  "(No such file or directory)",
                                                  "")));
    EXPECT_FALSE(dir.exists("missing"));
    EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before())) << describe(vok.modes());
}
