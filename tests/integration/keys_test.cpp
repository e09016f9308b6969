// SPDX-License-Identifier: GPL-2.0-or-later
// The ctrl-t commands as a user meets them: what each prints, in a session
// and while waiting for the device, and what the toggles change.
#include "key_commands.h"

#include <regex>

using namespace vok_test;

namespace {

// Drives the program through its terminal with ctrl-t commands and compares what appears on the
// screen, at the fake device and in log files. Every run gets a fresh directory, device and
// process, so toggles and counters never carry over between cases. Patterns that start with "^"
// must follow the previous match directly, which is how the tests prove that nothing unexpected
// was printed. Typing the version command behind a silent command gives such a pattern something
// to end on. Each run finishes with the quit keys and a check for exit status 0.
std::string stamped() {
    return regex_quote(bold) + "\\[" + stamp_regex + "\\] " + regex_quote("\033[0m");
}

// The counts sit between fixed words, so they match exactly: 3 gives " Sent 3 bytes" and cannot
// match 13 or 30.
std::string statistics_regex(int sent, int received) {
    return status_regex("Statistics:") + status_regex(" Sent " + std::to_string(sent) + " bytes") +
           status_regex(" Received " + std::to_string(received) + " bytes");
}

// Where the program's commands are typed.
enum class loop { session, first_wait, wait_after_unplug };

const char *loop_name(loop l) {
    switch (l) {
    case loop::session:
        return "in a session";
    case loop::first_wait:
        return "waiting before the first connection";
    case loop::wait_after_unplug:
        return "waiting after a lost connection";
    }
    return "?";
}

// Starts the program and brings it into `l`; the device is plugged only for
// a session.
::testing::AssertionResult enter(loop l, vok_process &vok, fake_device &dev) {
    // The message names a missing file because the link does not exist in either waiting loop: no
    // device was created yet, or unplug() removed the link.
    const std::string waiting =
        status_regex("Warning: Could not open tty device (No such file or directory)") +
        status_regex("Waiting for tty device..");
    // Not anchored, so anything printed before the warning at startup is skipped.
    if (l == loop::first_wait)
        return vok.expect_regex(waiting);
    // One return serves two outcomes: a failed connection in either remaining loop, and success
    // when a session is all that was asked for.
    if (auto up = vok.expect(connected); !up || l == loop::session)
        return up;
    dev.unplug();
    // Anchored to the end of the "Connected" line, so the lost connection must be reported first
    // and the waiting lines must follow at once.
    return vok.expect_regex("^" + status_regex("Disconnected") + waiting);
}

} // namespace

TEST(Keys, CommandsThatPrintWorkInBothLoops) {
    // `shown` is everything the keys may print, and an empty string means they print nothing. Rows
    // marked waiting_only expect the message for a missing device, which cannot appear in a
    // session.
    const struct {
        const char *name;
        std::string keys;
        std::string shown; // regular expression
        bool waiting_only;
    } cases[] = {
        {"ctrl-t ?", "\x14?", key_list_regex(), false},
        {"ctrl-t v", "\x14v", version_regex(), false},
        {"ctrl-t l", "\x14l", regex_quote("\033c"), false},
        {"ctrl-t s", "\x14s", statistics_regex(0, 0), false},
        {"ctrl-t h twice", "\x14h\x14h",
         status_regex("Switched to hexadecimal mode") + status_regex("Switched to normal mode"),
         false},
        {"ctrl-t x, no such command", "\x14x", "", false},
        {"ctrl-t e and ctrl-t T print nothing", ctrl_t('e') + ctrl_t('T'), "", false},
        {"ctrl-t b", ctrl_t('b'), status_regex("No tty device connected"), true},
        {"ctrl-t d", ctrl_t('d'), status_regex("No tty device connected"), true},
        {"ctrl-t r", "\x14r", status_regex("No tty device connected"), true},
        {"ctrl-t L", "\x14L", status_regex("No tty device connected"), true},
    };
    for (loop l : {loop::session, loop::first_wait, loop::wait_after_unplug}) {
        for (const auto &c : cases) {
            // ModemLineCommandsOnADeviceWithoutLines covers these four keys with a device open.
            if (c.waiting_only && l == loop::session)
                continue;
            SCOPED_TRACE(std::string(c.name) + " " + loop_name(l));
            temp_dir dir;
            // Optional because the first wait needs a directory without the link when the program
            // starts.
            std::optional<fake_device> dev;
            if (l != loop::first_wait)
                dev.emplace(dir);
            // The path is built by hand since there may be no device object yet. It must use
            // fake_device's default name, or a device created later would not appear where the
            // program looks.
            vok_process vok(dir, {.args = {dir.file("ttyVOK0")}});
            ASSERT_TRUE(enter(l, vok, *dev));

            vok.send(c.keys);
            vok.send(version_keys);
            // The version line right behind proves nothing else was printed.
            EXPECT_TRUE(vok.expect_regex("^" + c.shown + version_regex()));
            if (l != loop::session) {
                // The device is still usable, and nothing failed on the way:
                // a line command on a stale descriptor would leave an error.
                if (dev)
                    dev->replug();
                else
                    dev.emplace(dir);
                // The anchor ties "Connected" to the version line, so the waiting loop must stay
                // silent between the commands and the reconnection.
                EXPECT_TRUE(vok.expect_regex("^" + status_regex("Connected")));
            }
            vok.send(quit_keys);
            EXPECT_EQ(vok.wait_exit(), exited(0));
            // Searches the whole run, including lines that earlier matches skipped and anything
            // printed while exiting.
            EXPECT_EQ(vok.output().find("Error"), std::string::npos) << vok.transcript();
            // Read after the exit, so this is all the program wrote to the current pair: the
            // command keys must not have gone out as data.
            EXPECT_EQ(escape(dev->drain()), "");
        }
    }
}

TEST(Keys, Statistics) {
    // Sent bytes are counted after mapping and received bytes before it. One Enter under ONLCRNL
    // leaves as CR LF and counts 2, while one LF under INLCRNL is shown as CR LF and counts 1.
    const struct {
        const char *name;
        std::vector<std::string> options;
        std::string typed;
        std::string reaches_device;
        std::string device_sends;
        int sent;
        int received;
    } cases[] = {
        {"keys and received bytes", {}, "abc", "abc", "hello", 3, 5},
        {"one Enter under ONLCRNL", {"-m", "ONLCRNL"}, "\r", "\r\n", "", 2, 0},
        {"command keys are not sent, ctrl-t t is", {}, "\x14v\x14x\x14t", "\x14", "", 1, 0},
        {"a received LF under INLCRNL is one byte", {"-m", "INLCRNL"}, "", "", "\n", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        auto args = c.options;
        args.push_back(dev.path());
        vok_process vok(dir, {.args = args});
        ASSERT_TRUE(vok.expect(connected));
        vok.send(c.typed);
        // Waiting for the bytes here, and for the received text on the screen below, lets the
        // traffic finish before the statistics are asked for.
        EXPECT_EQ(escape(dev.receive(c.reaches_device.size())), escape(c.reaches_device));
        if (!c.device_sends.empty()) {
            dev.send(c.device_sends);
            EXPECT_TRUE(vok.expect(c.device_sends == "\n" ? "\r\n" : c.device_sends));
        }
        vok.send("\x14s");
        // Not anchored, because one case types ctrl-t v among its keys and its version line comes
        // first.
        EXPECT_TRUE(vok.expect_regex(statistics_regex(c.sent, c.received)));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
    }
}

TEST(Keys, HexadecimalMode) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {dev.path()}});
    ASSERT_TRUE(vok.expect(connected));
    vok.send("\x14h");
    ASSERT_TRUE(vok.expect_regex("^" + status_regex("Switched to hexadecimal mode")));
    // The length is given because the literal holds a NUL; without it the string would end after
    // "A".
    dev.send(std::string("A\x00\xff\r\n", 5));
    // "A", NUL and 0xff become "41 00 ff ", each with a space behind it, while CR and LF are
    // passed on as they are so that lines still break.
    EXPECT_TRUE(vok.expect_next("41 00 ff \r\n"));

    vok.send("\x14h");
    // The data line is still open for the status frame.
    EXPECT_TRUE(vok.expect_regex("^\n" + status_regex("Switched to normal mode")));
    dev.send(std::string("A\x00\xff", 3));
    // Back in normal mode the same three bytes arrive unchanged, NUL and 0xff included.
    EXPECT_TRUE(vok.expect_next(std::string("A\x00\xff", 3)));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

TEST(Keys, LocalEchoOnScreenAndInTheLog) {
    // Only keys typed while the echo is on show up in `screen` and `log`, but all of them reach
    // the device. In the first case "x" is typed with echo off and "hi" with it on, so the device
    // gets "xhi" and the screen "hi". The echo shows mapped bytes, and hexadecimal mode changes
    // the screen only: "hi\r" is shown as "68 69 \r" and logged as "hi\r".
    const struct {
        const char *name;
        std::vector<std::string> options;
        std::string prelude;        // keys typed first, with what they print
        std::string prelude_shown;  // regular expression
        std::string before;         // typed with the echo as started
        std::string after;          // typed after ctrl-t e
        std::string reaches_device; // before and after
        std::string screen;
        std::string log;
    } cases[] = {
        {"switched on", {}, "", "", "x", "hi", "xhi", "hi", "hi"},
        {"switched off", {"-e"}, "", "", "ab", "cd", "abcd", "ab", "ab"},
        {"in hexadecimal mode",
         {},
         "\x14h",
         status_regex("Switched to hexadecimal mode"),
         "x",
         "hi\r",
         "xhi\r",
         "68 69 \r",
         "hi\r"},
        {"an Enter under ONLCRNL", {"-m", "ONLCRNL"}, "", "", "", "\r", "\r\n", "\r\n", "\r\n"},
        {"a DEL under ODELBS", {"-m", "ODELBS"}, "", "", "", "\x7f", "\b", "\b", "\b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        auto args = c.options;
        // A relative name lands in the test's directory, which is the program's working directory,
        // so dir.read() finds it below.
        args.push_back("--log=echo.log");
        args.push_back(dev.path());
        vok_process vok(dir, {.args = args});
        ASSERT_TRUE(vok.expect(connected));
        vok.send(c.prelude);
        // With an empty prelude this is a bare "^", which matches at once and moves nothing.
        ASSERT_TRUE(vok.expect_regex("^" + c.prelude_shown));
        // Sent as one string, so the toggle falls exactly between the two groups of keys.
        vok.send(c.before + ctrl_t('e') + c.after);
        EXPECT_EQ(escape(dev.receive(c.reaches_device.size())), escape(c.reaches_device));
        EXPECT_TRUE(vok.expect_next(c.screen));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        // Echo opens no data line: the next status line needs no line break.
        EXPECT_TRUE(vok.expect_regex("^" + status_regex("Disconnected") +
                                     status_regex("Saved log to file echo.log")));
        // The log is read only after the exit and the "Saved log" line, when the program has
        // finished writing it.
        EXPECT_EQ(escape(dir.read("echo.log")), escape(c.log));
    }
}

TEST(Keys, ConfigurationListing) {
    // The expected shape of a generated name: the device's base name, then date and time, with the
    // final dot escaped to match only a dot.
    const std::string auto_log =
        "vok_ttyVOK0_[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.log";
    const struct {
        const char *name;
        std::vector<std::string> options;
        std::string keys;
        // Sets just the values that differ from the defaults of listing_values. An empty function
        // therefore claims that the options and keys cancel out, as -e followed by ctrl-t e does.
        std::function<void(listing_values &)> change;
        const char *stamp = stamp_regex;
    } cases[] = {
        {"defaults", {}, "", [](listing_values &) {}},
        {"ctrl-t e", {}, ctrl_t('e'), [](listing_values &v) { v.local_echo = "enabled"; }},
        {"-e and ctrl-t e", {"-e"}, ctrl_t('e'), [](listing_values &) {}},
        {"ctrl-t T", {}, "\x14T", [](listing_values &v) { v.timestamps = "24hour"; }},
        {"-t and ctrl-t T", {"-t"}, "\x14T", [](listing_values &) {}},
        {"iso8601",
         {"--timestamp=iso8601"},
         "",
         [](listing_values &v) { v.timestamps = "iso8601"; },
         iso_stamp_regex},
        // Off and on again gives 24-hour stamps, status lines included.
        {"iso8601 and ctrl-t T twice",
         {"--timestamp=iso8601"},
         "\x14T\x14T",
         [](listing_values &v) { v.timestamps = "24hour"; },
         stamp_regex},
        {"-m ODELBS", {"-m", "ODELBS"}, "", [](listing_values &v) { v.map = "ODELBS"; }},
        {"a named log",
         {"--log=session.log"},
         "",
         [](listing_values &v) { v.log_file_regex = "session\\.log"; }},
        {"-l builds the name", {"-l"}, "", [&](listing_values &v) { v.log_file_regex = auto_log; }},
        {"an empty log name builds it too",
         {"--log="},
         "",
         [&](listing_values &v) { v.log_file_regex = auto_log; }},
        {"line settings",
         {"-b", "9600", "-d", "7", "-f", "soft", "-s", "2", "-p", "even", "-o", "100", "-n"},
         "",
         [](listing_values &v) {
             v.baudrate = "9600";
             v.databits = "7";
             v.flow = "soft";
             v.stopbits = "2";
             v.parity = "even";
             v.output_delay = "100";
             v.auto_connect = "disabled";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        auto args = c.options;
        args.push_back(dev.path());
        vok_process vok(dir, {.args = args});
        ASSERT_TRUE(vok.expect(connected));
        // No configuration file is written here, and the listing is expected to name .vokrc in the
        // test's directory, where HOME points.
        listing_values expected{.path = dir.file(".vokrc"), .tty = dev.path()};
        c.change(expected);
        vok.send(c.keys + ctrl_t('c') + version_keys);
        // Both parts take the case's stamp, since ISO stamps change the frame of every status
        // line. The version line behind the listing rules out extra lines at its end.
        EXPECT_TRUE(
            vok.expect_regex("^" + listing_regex(expected, c.stamp) + version_regex(c.stamp)));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        // The name pattern that matched the listing must also match a whole directory entry, so
        // the file shown is one that exists. Other entries, such as the device link, are expected.
        if (expected.log_file_regex) {
            const auto files = dir.list();
            EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const std::string &name) {
                return std::regex_match(name, std::regex(*expected.log_file_regex));
            })) << testing::PrintToString(files);
        }
    }
}

// A pty has no modem lines: the failure is kept and shown only at the end.
TEST(Keys, ModemLineCommandsOnADeviceWithoutLines) {
    // None of these keys may print anything when typed. An expected error appears only behind
    // "Disconnected", and the exit status is still 0.
    const struct {
        const char *key;
        std::string error; // empty: no error line
    } cases[] = {
        {"L", "Could not get line state: Inappropriate ioctl for device"},
        {"d", "Could not get line state: Inappropriate ioctl for device"},
        {"r", "Could not get line state: Inappropriate ioctl for device"},
        {"b", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("ctrl-t ") + c.key);
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(dir, {.args = {dev.path()}});
        ASSERT_TRUE(vok.expect(connected));
        vok.send("\x14" + std::string(c.key) + version_keys);
        EXPECT_TRUE(vok.expect_regex("^" + version_regex()));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        // The closing "$" allows nothing after the last expected line. It relies on wait_exit()
        // having collected all output first.
        EXPECT_TRUE(vok.expect_regex("^" + status_regex("Disconnected") +
                                     (c.error.empty() ? "" : error_line_regex(c.error)) + "$"));
        EXPECT_EQ(escape(dev.drain()), "");
    }
}

TEST(Keys, StampToggleTakesEffectAtTheNextLineFeed) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {dev.path()}});
    ASSERT_TRUE(vok.expect(connected));
    // No line feed, so the stamp toggle arrives while a line is open.
    dev.send("ab");
    ASSERT_TRUE(vok.expect_next("ab"));

    // On in the middle of a line: that line stays unstamped.
    vok.send("\x14T" + std::string(version_keys));
    ASSERT_TRUE(vok.expect_regex("^\n" + version_regex()));
    dev.send("cd\nef\n");
    // "cd" continues the line begun by "ab" and gets no stamp; the line feed after it starts the
    // first stamped line, "ef".
    EXPECT_TRUE(vok.expect_regex("^cd\n" + stamped() + "ef\n"));

    // Off just after a line feed: the line that starts next still has its
    // stamp, the one after it has none.
    vok.send("\x14T" + std::string(version_keys));
    ASSERT_TRUE(vok.expect_regex("^\n" + version_regex()));
    dev.send("gh\nij\n");
    // The stamp stands after the version line, so it is printed when "gh" arrives and not with the
    // line feed before it. The line feed after "gh" comes with stamps off, leaving "ij" bare.
    EXPECT_TRUE(vok.expect_regex("^" + stamped() + "gh\nij\n"));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

TEST(Keys, OutputDelayKeepsEveryKeyInOrder) {
    const std::string keys = "0123456789abcdef";
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {"-o", "100", dev.path()}});
    ASSERT_TRUE(vok.expect(connected));
    vok.send(keys);
    // Waits for all 16 keys before quitting, so a slow but complete transfer passes while a lost
    // or swapped key fails.
    EXPECT_EQ(escape(dev.receive(keys.size())), escape(keys));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    // Anything left here would be a repeated key or a quit key sent as data.
    EXPECT_EQ(escape(dev.drain()), "");
}
