// SPDX-License-Identifier: GPL-2.0-or-later
// The relay between the keyboard and the device: what passes unchanged, what
// the ctrl-t prefix takes, the device's line settings, stamps and mappings,
// and the ways a session cannot start or ends.
#include "harness.h"

using namespace vok_test;

namespace {

// Takes its own copy of the options, so a case table's row stays as written. The path goes in
// last, behind any options, as the program's one positional argument.
std::vector<std::string> with_device(std::vector<std::string> options, const fake_device &dev) {
    options.push_back(dev.path());
    return options;
}

// Builds the pattern of a stamp on the screen: the colour prefix and the reset after it are quoted
// as literal text, while stamp_regex goes in as a pattern. A stamp in the log has neither escape,
// so this pattern does not fit there.
std::string stamped(std::string_view prefix) {
    return regex_quote(prefix) + "\\[" + stamp_regex + "\\] " + regex_quote("\033[0m");
}

} // namespace

TEST(Session, EveryByteFromTheDeviceReachesTheScreen) {
    std::string all;
    // An int counter, since an 8-bit one would wrap before 256 and the loop would not end. The
    // last byte added is 0xff, not a line feed, which is why the screen is left in the middle of a
    // line.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {dev.path()}});
    ASSERT_TRUE(vok.expect(connected));
    dev.send(all);
    EXPECT_TRUE(vok.expect_next(all));
    // The data line was left open, so the next status line starts a new one.
    vok.send(quit_keys);
    EXPECT_TRUE(vok.expect_regex("^\n" + status_regex("Disconnected")));
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

TEST(Session, EveryKeyButThePrefixReachesTheDevice) {
    std::string keys;
    for (int b = 0; b < 256; ++b)
        if (b != 0x14)
            keys += static_cast<char>(b);
    temp_dir dir;
    fake_device dev(dir);
    // The program keeps IXON as it finds it; with it on, the terminal itself
    // would take ctrl-q and ctrl-s.
    vok_process vok(
        dir, {.args = {dev.path()}, .terminal_setup = [](termios &t) { t.c_iflag &= ~IXON; }});
    ASSERT_TRUE(vok.expect(connected));
    vok.send(keys);
    // Waits for all 255 bytes (256 less the prefix) before the quit keys are typed. Both sides are
    // escaped so that a mismatch prints readably.
    EXPECT_EQ(escape(dev.receive(keys.size())), escape(keys));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    // Read only after the program has ended, so nothing more can arrive: neither byte of the quit
    // sequence may have leaked to the device.
    EXPECT_EQ(escape(dev.drain()), "");
}

TEST(Session, KeysTheTerminalWouldOtherwiseTranslate) {
    // A terminal in its usual mode turns 0x03 into SIGINT (ISIG) and CR into LF (ICRNL). The bytes
    // pass unchanged only if the program has switched both off before it reports the connection.
    const struct {
        const char *name;
        std::string typed;
        std::string sent;
    } cases[] = {
        {"ctrl-c does not stop the program", "\x03", "\x03"},
        {"Enter sends CR", "\r", "\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(dir, {.args = {dev.path()}});
        ASSERT_TRUE(vok.expect(connected));
        vok.send(c.typed);
        EXPECT_EQ(escape(dev.receive(c.sent.size())), escape(c.sent));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
    }
}

// The prefix holds for one following key. In "ctrl-t t q" the t sends 0x14 and ends it, so q is
// plain data and the device gets 0x14 0x71. A second ctrl-t keeps it pending, so the q after that
// still quits. An unknown key is swallowed together with its prefix.
TEST(Session, PrefixSequences) {
    const struct {
        const char *name;
        std::string typed;
        bool quits; // otherwise ctrl-t q is typed afterwards
        std::string sent;
    } cases[] = {
        {"ctrl-t q", "\x14q", true, ""},
        {"ctrl-t t", "\x14t", false, "\x14"},
        {"ctrl-t x (no such command)", "\x14x", false, ""},
        {"ctrl-t ctrl-t q", "\x14\x14q", true, ""},
        {"ctrl-t t q", "\x14tq", false, "\x14q"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(dir, {.args = {dev.path()}});
        ASSERT_TRUE(vok.expect(connected));
        vok.send(c.typed);
        // A case that quits by itself gets no more keys, so its own sequence must be what ends the
        // program.
        if (!c.quits)
            vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        // Drained after the exit instead of received by count: most rows expect nothing or a
        // single byte, and a count would not show a surplus one.
        EXPECT_EQ(escape(dev.drain()), escape(c.sent));
    }
}

TEST(Session, DeviceLineSettings) {
    // A pty keeps CS8 and drops PARENB whatever is asked, so data bits and
    // the parity switch cannot be seen here; the parity sense, stop bits,
    // flow control and speed can.
    const struct {
        std::vector<std::string> options;
        uint32_t rate;
        // True for 12345 alone, a speed for which termios has no B constant; the other rates, 0
        // included, have one.
        bool arbitrary;
        tcflag_t cflags; // of CSTOPB | PARODD | CRTSCTS
        // The whole input flag word is compared with this, so a flag set beyond the expected ones
        // fails too. The row "INLCR,,ICRNL" also shows that an empty entry between commas is
        // skipped.
        tcflag_t iflag;
    } cases[] = {
        {{}, 115200, false, 0, 0},
        {{"-b", "9600"}, 9600, false, 0, 0},
        {{"--baud=9600"}, 9600, false, 0, 0},
        {{"-b", "1200", "-d", "7", "-p", "even", "-s", "2"}, 1200, false, CSTOPB, 0},
        {{"-p", "odd", "-f", "hard"}, 115200, false, PARODD | CRTSCTS, 0},
        {{"--flow=soft", "--stopbits=1"}, 115200, false, 0, IXON | IXOFF},
        {{"-m", "INLCR,,ICRNL"}, 115200, false, 0, INLCR | ICRNL},
        {{"-b", "12345"}, 12345, true, 0, 0},
        {{"-b", "0"}, 0, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(dir, {.args = with_device(c.options, dev)});
        // The settings are looked at only once the relay works; read earlier, they could still be
        // those from before the program's change.
        ASSERT_TRUE(relaying(vok, dev));

        // The pty forces its own frame; that is no news to the user.
        EXPECT_EQ(vok.output().find("Warning"), std::string::npos) << escape(vok.output());
        const termios modes = dev.modes();
        SCOPED_TRACE(describe(modes));
        EXPECT_EQ(modes.c_cflag & (CSTOPB | PARODD | CRTSCTS), c.cflags);
        // Expected in every row whatever the options: modem lines ignored and the receiver on. The
        // cast keeps both sides of the comparison unsigned.
        EXPECT_EQ(modes.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ(modes.c_iflag, c.iflag);
        EXPECT_EQ(modes.c_oflag, 0u);
        EXPECT_EQ(modes.c_lflag, 0u);
        // With VMIN 1 and VTIME 0 a blocking read returns as soon as one byte is there, with no
        // timer.
        EXPECT_EQ(modes.c_cc[VMIN], 1);
        EXPECT_EQ(modes.c_cc[VTIME], 0);
        const auto rate = dev.rate();
        // Must stop the test here, as the next lines dereference the value.
        ASSERT_TRUE(rate.has_value());
        EXPECT_EQ(rate->arbitrary, c.arbitrary);
        EXPECT_EQ(rate->ospeed, c.rate);
        EXPECT_EQ(rate->ispeed, c.rate);

        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
    }
}

TEST(Session, ProfileFromTheConfigurationFileInTheTestsDirectory) {
    temp_dir dir;
    fake_device dev(dir);
    // The device argument chooses the section through the group.
    dir.write_config("[board]\npattern = (ttyVOK0)$\nbaudrate = 9600\n");
    vok_process vok(dir, {.args = {dev.path()}});
    ASSERT_TRUE(relaying(vok, dev));
    const auto rate = dev.rate();
    ASSERT_TRUE(rate.has_value());
    // Differs from the 115200 used without a profile, so this speed can only come from the file's
    // section.
    EXPECT_EQ(rate->ospeed, 9600u);
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

TEST(Session, DeviceSettingsRestoredAfterQuit) {
    temp_dir dir;
    fake_device dev(dir);
    dev.set_modes(unusual_modes(dev));
    // Read back instead of taken from what was asked for, since a pty may alter the modes it is
    // given. The later comparison needs the state that was really in force.
    const termios before = dev.modes();

    vok_process vok(dir, {.args = {dev.path()}});
    ASSERT_TRUE(relaying(vok, dev));
    // Without this check, a program that never touched the settings would pass the test of
    // restoring them.
    EXPECT_FALSE(same_modes(dev.modes(), before)) << "the session did not change the settings";
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    const termios after = dev.modes();
    EXPECT_TRUE(same_modes(after, before))
        << "before: " << describe(before) << "\nafter: " << describe(after);
}

TEST(Session, LineStampsBeforeEachLine) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {"-t", "--log=stamps.log", dev.path()}});
    ASSERT_TRUE(vok.expect(connected));
    // An empty line in the middle: a CR or LF that starts a line takes no
    // stamp, the next other byte does.
    dev.send("ab\r\n\r\ncd");
    EXPECT_TRUE(vok.expect_regex("^" + stamped(bold) + "ab\r\n\r\n" + stamped(bold) + "cd"));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    const std::string log = dir.read("stamps.log");
    const std::string log_stamp = std::string("\\[") + stamp_regex + "\\] ";
    // A full match, so the log holds the received data and its stamps alone: no colour, no banner,
    // no "Disconnected" line.
    EXPECT_TRUE(full_match(log, log_stamp + "ab\r\n\r\n" + log_stamp + "cd"));
}

TEST(Session, ReceivedLineFeedShownAsCrLfButLoggedRaw) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {"-m", "INLCRNL", "--log=raw.log", dev.path()}});
    ASSERT_TRUE(vok.expect(connected));
    // One LF goes two ways: the screen gets CR LF, while the log keeps the single byte that came
    // from the device.
    dev.send("x\ny");
    EXPECT_TRUE(vok.expect_next("x\r\ny"));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    EXPECT_EQ(escape(dir.read("raw.log")), escape("x\ny"));
}

TEST(Session, OutputMappings) {
    // ONLCRNL turns a typed CR as well as a typed LF into CR LF, so adding OCRNL to it changes
    // nothing for CR. OCRNL alone gives a bare LF. The last row checks that bytes no flag concerns
    // pass untouched.
    const struct {
        const char *map;
        std::string typed;
        std::string sent;
    } cases[] = {
        {"OCRNL,ONLCRNL", "\r", "\r\n"}, {"ONLCRNL", "\n", "\r\n"}, {"ONLCRNL", "\r", "\r\n"},
        {"OCRNL", "\r", "\n"},           {"ODELBS", "\x7f", "\b"},  {"OCRNL,ODELBS", "a\n", "a\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.map) + " typed " + escape(c.typed));
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(dir, {.args = {"-m", c.map, dev.path()}});
        ASSERT_TRUE(vok.expect(connected));
        vok.send(c.typed);
        EXPECT_EQ(escape(dev.receive(c.sent.size())), escape(c.sent));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        // One key may become two bytes but no more: anything behind the expected ones would show
        // up here.
        EXPECT_EQ(escape(dev.drain()), "");
    }
}

TEST(Session, SecondInstanceOnTheSameDeviceIsRefused) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process first(dir, {.args = {dev.path()}});
    // The first must be connected before the second starts; otherwise either of them could get the
    // lock.
    ASSERT_TRUE(first.expect(connected));

    vok_process second(dir, {.args = {dev.path()}});
    // No keys are typed: the second has to give up by itself.
    EXPECT_EQ(second.wait_exit(), exited(1));
    EXPECT_TRUE(second.expect_regex(error_line_regex("Device file is locked by another process")));
    EXPECT_EQ(second.output().find("Connected"), std::string::npos) << escape(second.output());

    // The first one still relays.
    dev.send("still here");
    EXPECT_TRUE(first.expect("still here"));
    first.send(quit_keys);
    EXPECT_EQ(first.wait_exit(), exited(0));
}

// The regular file is refused even without -n. A missing device needs -n to be an error, because
// by default the program waits for it to appear. In both cases the banner comes first and the
// error is the last line.
TEST(Session, DevicesThatCannotBeUsed) {
    const struct {
        const char *name;
        std::vector<std::string> options;
        std::string device; // in the test's directory
        std::string reason;
    } cases[] = {
        {"a regular file", {}, "plain-file", "Not a tty device"},
        {"a missing device under -n",
         {"-n"},
         "absent",
         "Could not open tty device (No such file "
         "or directory)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        dir.write("plain-file", "not a terminal\n");
        auto args = c.options;
        args.push_back(dir.file(c.device));
        vok_process vok(dir, {.args = args});
        EXPECT_EQ(vok.wait_exit(), exited(1));
        EXPECT_TRUE(vok.expect_regex(status_regex("Press ctrl-t q to quit")));
        EXPECT_TRUE(vok.expect_regex("^" + error_line_regex(c.reason) + "$"));
    }
}

TEST(Session, UnpluggedUnderSingleSession) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {"-n", dev.path()}});
    ASSERT_TRUE(relaying(vok, dev));
    dev.unplug();
    // Under -n the loss is reported first as a normal disconnect, then as the error that ends the
    // program with status 1.
    EXPECT_TRUE(vok.expect_regex(status_regex("Disconnected")));
    EXPECT_EQ(vok.wait_exit(), exited(1));
    EXPECT_TRUE(vok.expect_regex("^" + error_line_regex("Could not read from tty device") + "$"));
}

TEST(Session, UnpluggedDeviceIsWaitedForAndReconnected) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {dev.path()}});
    ASSERT_TRUE(relaying(vok, dev));
    dev.unplug();
    EXPECT_TRUE(vok.expect_regex(status_regex("Disconnected")));
    // Both lines stand in one pattern, so nothing may come between the warning and the notice of
    // waiting.
    EXPECT_TRUE(vok.expect_regex(
        "^" + status_regex("Warning: Could not open tty device (No such file or directory)") +
        status_regex("Waiting for tty device..")));
    dev.replug();
    ASSERT_TRUE(vok.expect_regex("^" + status_regex("Connected")));
    // The message alone would not prove that the reopened device is being read; data from it does.
    dev.send("back");
    EXPECT_TRUE(vok.expect_next("back"));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    // Losing the device is no error while reconnecting.
    EXPECT_EQ(vok.output().find("Error:"), std::string::npos) << escape(vok.output());
}
