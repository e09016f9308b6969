// SPDX-License-Identifier: GPL-2.0-or-later
// The relay's loop under combinations that once got it stuck: an output that
// lags while the other side floods, a quit behind a long paste into a line
// that takes nothing, keys typed while waiting behind a slow screen, the
// signals before raw mode on a terminal that takes nothing, a pause that
// holds a quit, and a node that hangs up as soon as it is connected.
#include "board.h"
#include "harness.h"
#include "turns_view.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace vok_test;

namespace {

const char *const terminate_message = "Received terminate signal!\033[0m\r\n";

// Waits until the program waits in poll for room on the screen, having read
// at least `keys` keys and `received` bytes from the device in all.
::testing::AssertionResult waits_for_screen(vok_process &vok, const turns_record &turns,
                                            uint64_t keys, uint64_t received) {
    return wait_in_poll(
        vok, turns,
        [&](const wait_view &v) {
            return (v.events & vok_turns::TERMINAL_OUT) && v.terminal_read >= keys &&
                   v.device_read >= received;
        },
        "for room on the screen", false);
}

// The sanitizers' memory, and a wrapper's, would count as the program's.
#ifdef __SANITIZE_ADDRESS__
constexpr bool own_memory_measured = false;
#else
constexpr bool own_memory_measured = true;
#endif

// A number from /proc/PID/FILE, on the line that starts with `key`; 0 when
// there is none.
size_t proc_field(pid_t pid, const std::string &file, const std::string &key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(key.size()));
    return 0;
}

} // namespace

// The device's piece and a key come in one turn while the terminal holds its
// output: the key still goes out, and once the terminal takes bytes again
// the device goes on being relayed and the signals act.
TEST(Loop, LaggingScreenKeepsTheRelayGoing) {
    temp_dir dir;
    fake_device dev(dir);
    turns_record turns(dir);
    vok_process vok(dir, {.args = {dev.path()}, .env = turns.env(dev.path())});
    ASSERT_TRUE(relaying(vok, dev));
    kill(vok.pid(), SIGSTOP);
    ASSERT_TRUE(vok.wait_for([&] { return vok.stopped(); }, "stopped"));
    const uint64_t keys = turns.get()->terminal_read, received = turns.get()->device_read;
    vok.send("\x13");
    vok.send("x");
    dev.send("hello\r\n");
    kill(vok.pid(), SIGCONT);
    ASSERT_TRUE(waits_for_screen(vok, turns, keys + 1, received + 7));
    vok.send("\x11");
    EXPECT_TRUE(vok.expect("hello\r\n"));
    EXPECT_EQ(escape(dev.receive(1)), "x");
    dev.send("world\r\n");
    EXPECT_TRUE(vok.expect("world\r\n"));
    kill(vok.pid(), SIGTERM);
    EXPECT_EQ(vok.wait_exit(), exited(1));
    EXPECT_TRUE(vok.expect(terminate_message));
}

// ctrl-t q behind a paste that the device does not take: the keyboard is
// read behind it all, the quit is found and acts, while the device takes
// nothing; memory goes to the keys that wait and little more.
TEST(Loop, QuitBehindAPasteIntoAHeldLine) {
    for (size_t size : {75000u, 82000u, 200000u, 1u << 20, 8u << 20}) {
        SCOPED_TRACE(size);
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(
            dir, {.args = {dev.path()}, .terminal_setup = [](termios &t) { t.c_iflag &= ~IXON; }});
        ASSERT_TRUE(relaying(vok, dev));
        const size_t read_before = proc_field(vok.pid(), "io", "rchar:");
        vok.send(letters(size), milliseconds{60000});
        ASSERT_TRUE(vok.wait_for(
            [&] { return proc_field(vok.pid(), "io", "rchar:") >= read_before + size; },
            "the paste read"));
        const size_t peak = proc_field(vok.pid(), "status", "VmHWM:") * 1024;
        if (own_memory_measured && test_wrapper().empty()) {
            EXPECT_LE(peak, size + (4u << 20)) << "peak resident size behind " << size << " keys";
        }
        RecordProperty("peak_kib_behind_" + std::to_string(size), static_cast<int>(peak / 1024));
        const auto typed = std::chrono::steady_clock::now();
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(milliseconds{30000}), exited(0));
        RecordProperty("quit_ms_behind_" + std::to_string(size),
                       static_cast<int>(std::chrono::duration_cast<milliseconds>(
                                            std::chrono::steady_clock::now() - typed)
                                            .count()));
        // Fewer bytes than the paste: the device took nothing for a while.
        EXPECT_LT(dev.drain().size(), size);
    }
}

// Keys typed while waiting for the device never reach it, also when a slow
// screen made them wait in the key queue.
TEST(Loop, KeysTypedWhileWaitingBehindASlowScreen) {
    temp_dir dir;
    fake_device dev(dir);
    dev.unplug();
    turns_record turns(dir);
    vok_process vok(dir, {.args = {dev.path()}, .env = turns.env(dev.path())});
    ASSERT_TRUE(vok.expect("Waiting for tty device..\033[0m\r\n"));
    vok.send("\x13");
    const std::string keys = "\x14?typed-while-waiting";
    vok.send(keys);
    ASSERT_TRUE(waits_for_screen(vok, turns, keys.size(), 0));
    dev.replug();
    // Connected, with the screen still held: the device is read again.
    ASSERT_TRUE(wait_in_poll(
        vok, turns, [](const wait_view &v) { return (v.events & vok_turns::DEVICE_IN) != 0; },
        "for the device", false));
    vok.send("\x11");
    ASSERT_TRUE(vok.expect(connected));
    vok.send("!");
    EXPECT_EQ(escape(dev.receive(1)), "!");
    EXPECT_EQ(escape(dev.drain()), "");
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

// Before raw mode a terminal that takes nothing (ctrl-s) holds the start-up
// output, standard error's with it when it is that terminal too; the ending
// signals still end the program.
TEST(Loop, SignalsBeforeRawModeOnAHeldTerminal) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool stderr_on_pty;
    } cases[] = {
        {"the help", {"-h"}, false},
        {"the colour table", {"-c", "-1"}, false},
        {"an error line", {"-c", "300"}, false},
        {"the option parser's diagnostic on standard error", {"--bogus", "ttyS0"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        turns_record turns(dir);
        vok_process vok(dir, {.args = c.args,
                              .env = turns.env("ttyS0"),
                              .stderr_on_pty = c.stderr_on_pty,
                              .output_held = true});
        ASSERT_TRUE(waits_for_screen(vok, turns, 0, 0));
        kill(vok.pid(), SIGTERM);
        EXPECT_EQ(vok.wait_exit(), exited(1));
        EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()));
    }
}

// Keys queued behind an output delay: the quit among them acts within about
// half a second of being typed, not after each key's pause; what had not
// gone by then is dropped.
TEST(Loop, QuitBehindTheOutputDelay) {
    const struct {
        const char *delay;
        size_t keys;
    } cases[] = {{"60000", 6}, {"100", 60}, {"10", 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.delay);
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(dir, {.args = {"-o", c.delay, dev.path()}});
        ASSERT_TRUE(relaying(vok, dev));
        vok.send(letters(c.keys));
        ASSERT_EQ(dev.receive(1), "a");
        const auto typed = std::chrono::steady_clock::now();
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        const auto took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - typed);
        RecordProperty(std::string("quit_ms_o") + c.delay, static_cast<int>(took.count()));
        EXPECT_LT(dev.drain().size(), c.keys - 1);
    }
}

// A node that hangs up as soon as it is connected, again and again, and is
// never missing in between, is connected at most about once a second after
// the first two quick tries, whatever wakes the wait: here keys typed all
// the time, and the link's own events. The bound grows with the time the
// test took, so a slow machine only makes it easier to meet.
TEST(Loop, QuickReconnectsStayPaced) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {dev.path()}});
    ASSERT_TRUE(vok.expect(connected));
    const auto start = std::chrono::steady_clock::now();
    dev.hang_up_in_place();
    size_t connects = 1;
    size_t seen = 1;
    while (std::chrono::steady_clock::now() - start < milliseconds{3000}) {
        vok.collect();
        size_t now = 0;
        for (size_t at = vok.output().find(connected); at != std::string::npos;
             at = vok.output().find(connected, at + 1))
            now++;
        if (now > seen) {
            seen = now;
            connects = now;
            dev.hang_up_in_place();
        }
        vok.send("k");
        std::this_thread::sleep_for(milliseconds{20});
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_LE(connects, static_cast<size_t>(seconds) + 4) << vok.transcript();
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}
