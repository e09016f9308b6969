// SPDX-License-Identifier: GPL-2.0-or-later
// Waiting for a device that is not there: the one-time report, connecting
// when it appears, going back to waiting when it goes, and the keyboard while
// nothing is connected.
#include "key_commands.h"
#include "turns_view.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace vok_test;

namespace {

const char *const device_name = "ttyVOK0";

std::string waiting_regex(std::string_view reason = "No such file or directory") {
    return status_regex("Warning: Could not open tty device (" + std::string(reason) + ")") +
           status_regex("Waiting for tty device..");
}

std::string connected_regex() {
    return status_regex("Connected");
}

::testing::AssertionResult relays(vok_process &vok, fake_device &dev, std::string_view bytes) {
    dev.send(bytes);
    return vok.expect_next(bytes);
}

// The device has appeared: the program connects, relays, and quits when told.
void connects_then_quits(vok_process &vok, fake_device &dev) {
    EXPECT_TRUE(vok.expect_regex("^" + connected_regex()));
    EXPECT_TRUE(relays(vok, dev, "up"));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

} // namespace

TEST(AutoConnect, MissingDeviceReportedOnceThenConnectsWhenPlugged) {
    temp_dir dir;
    turns_record turns(dir);
    vok_process vok(dir,
                    {.args = {dir.file(device_name)}, .env = turns.env(dir.file(device_name))});
    ASSERT_TRUE(vok.expect_regex(status_regex("Press ctrl-t q to quit")));
    ASSERT_TRUE(vok.expect_regex("^" + waiting_regex()));

    // Several checks of the missing device pass meanwhile, each at the end
    // of a wait; none may say anything, so the version line is the very next
    // output.
    const uint64_t polls = turns.get()->polls;
    ASSERT_TRUE(wait_in_poll(
        vok, turns, [&](const wait_view &v) { return v.polls >= polls + 3; },
        "three more times for the device"));
    vok.send(version_keys);
    EXPECT_TRUE(vok.expect_regex("^" + version_regex()));

    fake_device dev(dir, device_name);
    connects_then_quits(vok, dev);
}

TEST(AutoConnect, UnplugAndReplugCycles) {
    temp_dir dir;
    fake_device dev(dir, device_name);
    vok_process vok(dir, {.args = {dev.path()}});
    ASSERT_TRUE(vok.expect_regex(connected_regex()));
    ASSERT_TRUE(relays(vok, dev, "0"));
    vok.send("k");
    ASSERT_EQ(escape(dev.receive(1)), "k");

    for (char round = '1'; round <= '3'; ++round) {
        SCOPED_TRACE(std::string("replug ") + round);
        dev.unplug();
        // The received byte left a data line open.
        ASSERT_TRUE(vok.expect_regex("^\n" + status_regex("Disconnected") + waiting_regex()));
        dev.replug();
        ASSERT_TRUE(vok.expect_regex("^" + connected_regex()));
        ASSERT_TRUE(relays(vok, dev, std::string(1, round)));
        vok.send("k");
        ASSERT_EQ(escape(dev.receive(1)), "k");
    }

    // The counters run over the whole run, not one session.
    vok.send("\x14s");
    EXPECT_TRUE(vok.expect_regex("^\n" + status_regex("Statistics:") +
                                 status_regex(" Sent 4 bytes") +
                                 status_regex(" Received 4 bytes")));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

TEST(AutoConnect, QuitWhileWaiting) {
    temp_dir dir;
    vok_process vok(dir, {.args = {dir.file(device_name)}});
    ASSERT_TRUE(vok.expect_regex(waiting_regex()));
    // A q on its own is no command.
    ASSERT_TRUE(type_and_await_reading(vok, "q"));
    vok.send(version_keys);
    ASSERT_TRUE(vok.expect_regex("^" + version_regex()));

    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    // Nothing was connected, so nothing is disconnected; and no error line.
    EXPECT_EQ(vok.output().find("Disconnected"), std::string::npos) << vok.transcript();
    EXPECT_EQ(vok.output().find("Error"), std::string::npos) << vok.transcript();
    EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before())) << describe(vok.modes());
}

namespace {

// Root may read every node; in a user namespace of its own, with no user
// mapped, the program is refused as anybody else would be.
std::optional<std::string> refusing_launcher() {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = std::min(dirs.find(':', start), dirs.size());
        std::string candidate = dirs.substr(start, end - start) + "/unshare";
        if (access(candidate.c_str(), X_OK) == 0 &&
            std::system((candidate + " -U true >/dev/null 2>&1").c_str()) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

// The node was there before the program started, so no udev is about to
// lift the refusal: the very first check reports it, before anything typed
// after the banner is handled.
TEST(AutoConnect, NodeRefusedAtStartIsReportedAtOnce) {
    const std::optional<std::string> launcher = refusing_launcher();
    if (!launcher)
        GTEST_SKIP() << "no user namespace to be refused in";
    // Keys typed ahead, already there at the first wake-up, come after the
    // first look at the node all the same.
    for (const bool typed_ahead : {false, true}) {
        SCOPED_TRACE(typed_ahead ? "keys typed ahead" : "keys typed once started");
        temp_dir dir;
        fake_device dev(dir, device_name);
        ASSERT_EQ(chmod(dev.path().c_str(), 0), 0);
        vok_process vok(dir, {.args = {"-U", "--", VOK_BINARY, dev.path()},
                              .binary = *launcher,
                              .terminal_setup = [](termios &t) { cfmakeraw(&t); },
                              .typed_ahead = typed_ahead ? version_keys : ""});
        ASSERT_TRUE(vok.expect_regex(status_regex("Press ctrl-t q to quit")));
        if (!typed_ahead)
            vok.send(version_keys);
        EXPECT_TRUE(vok.expect_regex("^" + waiting_regex("Permission denied") + version_regex()));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
    }
}

namespace {

// A board's stable name, in directories that come and go as udev's do: the
// last link to go takes serial/by-id and serial with it.
const char *const by_id_path = "serial/by-id/board";

// Makes what the link needs, one step after another; each step is a chance
// for the wait to lose its watch.
::testing::AssertionResult make_by_id(const temp_dir &dir, const char *parent = "serial") {
    const std::string top = dir.file(parent), by_id = top + "/by-id";
    if (mkdir(top.c_str(), 0755) != 0 || mkdir(by_id.c_str(), 0755) != 0 ||
        symlink(("../../" + std::string(device_name)).c_str(), (by_id + "/board").c_str()) != 0)
        return ::testing::AssertionFailure() << "making " << by_id << ": " << strerror(errno);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult remove_by_id(const temp_dir &dir) {
    if (unlink(dir.file(by_id_path).c_str()) != 0 || rmdir(dir.file("serial/by-id").c_str()) != 0 ||
        rmdir(dir.file("serial").c_str()) != 0)
        return ::testing::AssertionFailure() << "removing serial: " << strerror(errno);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult renamed_into_place(const temp_dir &dir) {
    if (auto made = make_by_id(dir, "new"); !made)
        return made;
    if (rename(dir.file("new").c_str(), dir.file("serial").c_str()) != 0)
        return ::testing::AssertionFailure() << "rename: " << strerror(errno);
    return ::testing::AssertionSuccess();
}

} // namespace

// A stable link whose directories do not exist yet when the program starts.
TEST(AutoConnect, ByIdPathMissingAtTheStart) {
    const struct {
        const char *name;
        ::testing::AssertionResult (*appear)(const temp_dir &);
    } cases[] = {
        {"made one directory after the other", [](const temp_dir &dir) { return make_by_id(dir); }},
        {"made elsewhere and renamed into place", renamed_into_place},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir, device_name);
        vok_process vok(dir, {.args = {dir.file(by_id_path)}});
        ASSERT_TRUE(vok.expect_regex(waiting_regex()));
        ASSERT_TRUE(c.appear(dir));
        connects_then_quits(vok, dev);
    }
}

// Unplugged, the board's link and its directories go; replugged, they are
// made again while the program waits.
TEST(AutoConnect, ByIdPathAcrossUnplugs) {
    temp_dir dir;
    fake_device dev(dir, device_name);
    ASSERT_TRUE(make_by_id(dir));
    vok_process vok(dir, {.args = {dir.file(by_id_path)}});
    ASSERT_TRUE(relaying(vok, dev));
    for (char round = '1'; round <= '3'; ++round) {
        SCOPED_TRACE(std::string("replug ") + round);
        dev.unplug();
        ASSERT_TRUE(remove_by_id(dir));
        // The received byte left a data line open.
        ASSERT_TRUE(vok.expect_regex("^\n" + status_regex("Disconnected") + waiting_regex()));
        dev.replug();
        ASSERT_TRUE(round == '2' ? renamed_into_place(dir) : make_by_id(dir));
        ASSERT_TRUE(vok.expect_regex("^" + connected_regex()));
        ASSERT_TRUE(relays(vok, dev, std::string(1, round)));
    }
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

// A board that comes back while the program still holds its old node gets
// another one, and its link moves there: the lost connection is followed by
// the new node at once, with no word of waiting in between.
TEST(AutoConnect, LinkMovedToAnotherNode) {
    temp_dir dir;
    fake_device old_node(dir, "ttyACM0");
    ASSERT_EQ(symlink("ttyACM0", dir.file("board").c_str()), 0);
    vok_process vok(dir, {.args = {dir.file("board")}});
    ASSERT_TRUE(relaying(vok, old_node));

    fake_device new_node(dir, "ttyACM1");
    ASSERT_EQ(symlink("ttyACM1", dir.file("board.new").c_str()), 0);
    ASSERT_EQ(rename(dir.file("board.new").c_str(), dir.file("board").c_str()), 0);
    old_node.unplug();
    ASSERT_TRUE(vok.expect_regex("^\n" + status_regex("Disconnected") + connected_regex()));
    EXPECT_TRUE(relays(vok, new_node, "up"));
    vok.send("k");
    EXPECT_EQ(escape(new_node.receive(1)), "k");
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

// udev gives a new node its group in the node's own directory, not in the
// link's: a refused node behind a link connects once it is allowed.
TEST(AutoConnect, LinkTargetAllowedWhileWaiting) {
    const std::optional<std::string> launcher = refusing_launcher();
    if (!launcher)
        GTEST_SKIP() << "no user namespace to be refused in";
    temp_dir dir;
    fake_device dev(dir, device_name);
    struct stat node;
    ASSERT_EQ(stat(dev.path().c_str(), &node), 0);
    ASSERT_EQ(mkdir(dir.file("by-id").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dev.path().c_str(), dir.file("by-id/board").c_str()), 0);
    ASSERT_EQ(chmod(dev.path().c_str(), 0), 0);
    vok_process vok(
        dir, {.args = {"-U", "--", VOK_BINARY, dir.file("by-id/board")}, .binary = *launcher});
    ASSERT_TRUE(vok.expect_regex(waiting_regex("Permission denied")));
    ASSERT_EQ(chmod(dev.path().c_str(), node.st_mode & 07777), 0);
    connects_then_quits(vok, dev);
}

TEST(AutoConnect, NothingTypedWhileWaitingIsSent) {
    temp_dir dir;
    fake_device dev(dir, device_name);
    vok_process vok(dir, {.args = {dev.path()}});
    ASSERT_TRUE(vok.expect_regex(connected_regex()));
    dev.unplug();
    ASSERT_TRUE(vok.expect_regex("^" + status_regex("Disconnected") + waiting_regex()));

    // ctrl-t t would send a ctrl-t in a session.
    ASSERT_TRUE(type_and_await_reading(vok, "ab\r\x14t"));
    dev.replug();
    ASSERT_TRUE(vok.expect_regex("^" + connected_regex()));
    vok.send("x");
    EXPECT_EQ(escape(dev.receive(1)), "x");
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    EXPECT_EQ(escape(dev.drain()), "");
}

// Each loop remembers its own previous key for the whole run.
TEST(AutoConnect, PrefixLastInASessionCommandsTheNextSession) {
    temp_dir dir;
    fake_device dev(dir, device_name);
    vok_process vok(dir, {.args = {dev.path()}});
    ASSERT_TRUE(vok.expect_regex(connected_regex()));
    ASSERT_TRUE(type_and_await_reading(vok, "\x14"));
    dev.unplug();
    ASSERT_TRUE(vok.expect_regex(status_regex("Disconnected") + waiting_regex()));

    // The wait loop's own previous key is no prefix: this q is ordinary.
    ASSERT_TRUE(type_and_await_reading(vok, "q"));
    vok.send(version_keys);
    ASSERT_TRUE(vok.expect_regex("^" + version_regex()));

    dev.replug();
    ASSERT_TRUE(vok.expect_regex("^" + connected_regex()));
    vok.send("q");
    EXPECT_EQ(vok.wait_exit(), exited(0));
    EXPECT_EQ(escape(dev.drain()), "");
}

TEST(AutoConnect, PrefixLastInAWaitCommandsTheNextWait) {
    temp_dir dir;
    vok_process vok(dir, {.args = {dir.file(device_name)}});
    ASSERT_TRUE(vok.expect_regex(waiting_regex()));
    ASSERT_TRUE(type_and_await_reading(vok, "\x14"));

    fake_device dev(dir, device_name);
    ASSERT_TRUE(vok.expect_regex("^" + connected_regex()));
    // The session's previous key is its own: q is sent, not obeyed.
    vok.send("q");
    EXPECT_EQ(escape(dev.receive(1)), "q");

    dev.unplug();
    ASSERT_TRUE(vok.expect_regex("^" + status_regex("Disconnected") + waiting_regex()));
    vok.send("q");
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

// Both ways a keyboard can end: a read that returns nothing and a terminal
// that is gone.
TEST(AutoConnect, KeyboardEndWhileWaitingIsFatal) {
    enum class ending { end_of_file, hang_up };
    const struct {
        const char *name;
        ending how;
    } cases[] = {
        // A raw terminal never gives an end of file; put back into canonical
        // mode behind the program's back, it gives one for ctrl-d.
        {"ctrl-d on a canonical terminal", ending::end_of_file},
        {"standard input hung up", ending::hang_up},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        vok_process vok(
            dir, {.args = {dir.file(device_name)}, .stdin_own_pty = c.how == ending::hang_up});
        ASSERT_TRUE(vok.expect_regex(waiting_regex()));

        if (c.how == ending::hang_up) {
            vok.hang_up_stdin();
        } else {
            const int terminal = open_program_terminal(vok);
            ASSERT_GE(terminal, 0);
            termios modes{};
            ASSERT_EQ(tcgetattr(terminal, &modes), 0);
            ASSERT_EQ(modes.c_cc[VEOF], '\x04');
            modes.c_lflag |= ICANON;
            ASSERT_EQ(tcsetattr(terminal, TCSANOW, &modes), 0);
            close(terminal);
            vok.send("\x04");
        }
        EXPECT_EQ(vok.wait_exit(), exited(1));
        EXPECT_TRUE(vok.expect_regex("^" + error_line_regex("Could not read from stdin") + "$"));
    }
}
