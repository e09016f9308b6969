// SPDX-License-Identifier: GPL-2.0-or-later
// The program under strain and at its edges: a device pulled out again and
// again in the middle of a flood, megabytes of every byte value in both
// directions, the ending signals at different moments, standard input that
// ends, the signals that kill by their default action, and stop and continue.
#include "harness.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vok_test;

namespace {

const char *const disconnected = "Disconnected\033[0m\r\n";
const char *const waiting = "Waiting for tty device..\033[0m\r\n";

// Floods take seconds even on a quiet machine; these bound a stuck run only.
constexpr milliseconds flood_timeout{240000};

std::string random_bytes(size_t n, uint32_t seed, int excluded = -1) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes;
    bytes.reserve(n);
    while (bytes.size() < n) {
        int b = byte(generator);
        if (b != excluded)
            bytes += static_cast<char>(b);
    }
    return bytes;
}

// Where two byte strings part, for a failure message that fits on a screen.
std::string first_difference(const std::string &got, const std::string &want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    if (at == got.size() && at == want.size())
        return "none";
    return "at byte " + std::to_string(at) + " of " + std::to_string(want.size()) + " (got " +
           std::to_string(got.size()) + "): got \"" + escape(got.substr(at, 16)) + "\", wanted \"" +
           escape(want.substr(at, 16)) + "\"";
}

// The board sending `data` from a thread of its own, so that the test can
// read the screen meanwhile; `repeat` sends it over and over until stopped.
class flood {
  public:
    flood(fake_device &dev, const std::string &data, bool repeat)
        : thread_([this, &dev, &data, repeat] { run(dev, data, repeat); }) {}
    ~flood() { stop(); }
    flood(const flood &) = delete;
    flood &operator=(const flood &) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Waits until all of a single pass is out.
    void finish() {
        if (thread_.joinable())
            thread_.join();
    }
    bool complete() const { return complete_; }

  private:
    void run(fake_device &dev, const std::string &data, bool repeat) {
        const auto deadline = std::chrono::steady_clock::now() + flood_timeout;
        size_t at = 0;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            at += dev.offer(std::string_view(data).substr(at), milliseconds{100});
            if (at < data.size())
                continue;
            if (!repeat) {
                complete_ = true;
                return;
            }
            at = 0;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> complete_{false};
    std::thread thread_;
};

std::vector<std::string> open_descriptors(pid_t pid) {
    namespace fs = std::filesystem;
    std::vector<std::string> fds;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ignored;
        fds.push_back(entry.path().filename().string() + " -> " +
                      fs::read_symlink(entry.path(), ignored).string());
    }
    return fds;
}

// Settings the program would never choose, so that a missing restore shows.
termios unusual_modes(const fake_device &dev) {
    termios own = dev.modes();
    cfsetispeed(&own, B4800);
    cfsetospeed(&own, B4800);
    own.c_cflag |= CSTOPB | PARODD | HUPCL;
    own.c_iflag |= IXANY;
    own.c_cc[VTIME] = 5;
    return own;
}

} // namespace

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

TEST(Faults, EndingSignals) {
    enum moment { WAITING, IDLE, FLOODING };
    const struct {
        const char *name;
        int signal;
        moment when;
        const char *message;
    } cases[] = {
        {"SIGHUP while waiting", SIGHUP, WAITING, "Received hangup signal!"},
        {"SIGHUP connected and idle", SIGHUP, IDLE, "Received hangup signal!"},
        {"SIGHUP in a flood", SIGHUP, FLOODING, "Received hangup signal!"},
        {"SIGTERM while waiting", SIGTERM, WAITING, "Received terminate signal!"},
        {"SIGTERM connected and idle", SIGTERM, IDLE, "Received terminate signal!"},
        {"SIGTERM in a flood", SIGTERM, FLOODING, "Received terminate signal!"},
        {"SIGINT while waiting", SIGINT, WAITING, "Received interrupt signal!"},
        {"SIGINT connected and idle", SIGINT, IDLE, "Received interrupt signal!"},
        {"SIGINT in a flood", SIGINT, FLOODING, "Received interrupt signal!"},
    };
    const std::string data = random_bytes(256 * 1024, 4);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        dev.set_modes(unusual_modes(dev));
        const termios device_before = dev.modes();
        const std::string device = c.when == WAITING ? dir.file("absent") : dev.path();
        vok_process vok(dir, {.args = {device}});
        std::optional<flood> board;
        if (c.when == WAITING) {
            ASSERT_TRUE(vok.expect(waiting));
        } else {
            ASSERT_TRUE(relaying(vok, dev));
        }
        if (c.when == FLOODING) {
            board.emplace(dev, data, true);
            std::string some;
            ASSERT_TRUE(vok.take(64 * 1024, some));
        }

        kill(vok.pid(), c.signal);
        EXPECT_EQ(vok.wait_exit(), exited(1));
        board.reset();
        ASSERT_TRUE(vok.expect(std::string(c.message) + "\033[0m\r\n"));
        if (c.when != WAITING) {
            EXPECT_TRUE(vok.expect(disconnected));
        }
        // Nothing went wrong on the way out.
        EXPECT_EQ(vok.output().find("Error: "), std::string::npos) << vok.transcript();
        EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()))
            << "before: " << describe(vok.modes_before()) << "\nafter: " << describe(vok.modes());
        EXPECT_TRUE(same_modes(dev.modes(), device_before))
            << "before: " << describe(device_before) << "\nafter: " << describe(dev.modes());
    }
}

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

namespace {

// Every signal whose default action ends the program, by its number: the
// named ones, and every real-time one (which a list of names would miss).
std::vector<int> deadly_signals() {
    // Not SIGXFSZ: past the file-size limit a write fails instead (log_test).
    std::vector<int> deadly = {SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM, SIGPIPE, SIGABRT,
                               SIGSEGV, SIGBUS,    SIGFPE,  SIGILL,  SIGTRAP, SIGSYS,
                               SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR,  SIGIO};
#ifdef SIGSTKFLT // mips has none
    deadly.push_back(SIGSTKFLT);
#endif
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; signo++) {
        // A wait status keeps the signal in seven bits, and all seven set
        // means stopped: a death by signal 127 (SIGRTMAX on mips) cannot be
        // reported to the test at all.
        if (signo >= 0x7f) {
            std::printf("Skipping signal %d: a wait status cannot report a death by it\n", signo);
            continue;
        }
        deadly.push_back(signo);
    }
    return deadly;
}

std::string signal_name(int signo) {
    if (signo >= SIGRTMIN)
        return "SIGRTMIN+" + std::to_string(signo - SIGRTMIN);
    return std::string("SIG") + sigabbrev_np(signo);
}

} // namespace

TEST(Faults, DeadlySignalsPutTerminalAndDeviceBack) {
    const struct {
        const char *name;
        bool device_present;
    } moments[] = {
        {"connected", true},
        // Only the terminal has been changed: there is no device to restore.
        {"while waiting", false},
    };
    for (const auto &m : moments) {
        for (int signo : deadly_signals()) {
            // Valgrind 3.19 takes a fault signal sent from outside (SIGSEGV,
            // SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) during a wait badly:
            // now and then its scheduler aborts on an assertion of its own
            // and ends the program with status 1, no handler run. The runs
            // without a wrapper cover those; under valgrind the others do.
            const bool fault = signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE ||
                               signo == SIGILL || signo == SIGTRAP || signo == SIGSYS;
            // It also keeps SIGSTKFLT and the last real-time signal for
            // itself: sent from outside they never reach the program.
#ifdef SIGSTKFLT
            const bool valgrind_own = signo == SIGSTKFLT || signo == SIGRTMAX;
#else
            const bool valgrind_own = signo == SIGRTMAX;
#endif
            if ((fault || valgrind_own) && !test_wrapper().empty())
                continue;
            SCOPED_TRACE(signal_name(signo) + " " + m.name);
            temp_dir dir;
            fake_device dev(dir);
            dev.set_modes(unusual_modes(dev));
            const termios device_before = dev.modes();
            vok_process vok(dir, {.args = {m.device_present ? dev.path() : dir.file("absent")}});
            if (m.device_present) {
                ASSERT_TRUE(relaying(vok, dev));
            } else {
                ASSERT_TRUE(vok.expect(waiting));
            }
            const size_t shown = vok.output().size();

            kill(vok.pid(), signo);
            // Valgrind may queue a fault signal sent from outside and then
            // sleep in the program's wait without looking at the queue again
            // until another signal comes. The real program has died by now.
            if (!test_wrapper().empty())
                kill(vok.pid(), SIGCONT);
            const exit_status status = vok.wait_exit();
            EXPECT_FALSE(status.exited) << status;
            EXPECT_EQ(status.signal, signo) << status;
            EXPECT_EQ(escape(vok.output().substr(shown)), "");
            EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()))
                << "before: " << describe(vok.modes_before())
                << "\nafter: " << describe(vok.modes());
            EXPECT_TRUE(same_modes(dev.modes(), device_before))
                << "before: " << describe(device_before) << "\nafter: " << describe(dev.modes());
        }
    }
}

// A deadly signal that whoever started the program ignores (nohup, a
// shell's trap '') has no default action left: the program takes no notice.
TEST(Faults, DeadlySignalIgnoredByTheCallerStaysIgnored) {
    const int ignored[] = {SIGUSR1, SIGIO, SIGRTMIN, SIGRTMAX};
    std::string numbers;
    for (int signo : ignored)
        numbers += " " + std::to_string(signo);
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {dev.path()},
                          .starter = {"sh", "-c", "trap ''" + numbers + "; exec \"$@\"", "sh"}});
    ASSERT_TRUE(relaying(vok, dev));
    for (int signo : ignored) {
        SCOPED_TRACE(signal_name(signo));
        kill(vok.pid(), signo);
        dev.send("#");
        ASSERT_TRUE(vok.expect("#"));
    }
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

// vok runs as a shell's job here: SIGTSTP is dropped in an orphaned process
// group, so only a job really stops by it.
TEST(Faults, StopAndContinue) {
    // Valgrind 3.19 restarts an interrupted ppoll when the handler asked for
    // restarts, with its own copy of the mask already freed: the wait fails
    // with EFAULT. The kernel never restarts ppoll.
    if (!test_wrapper().empty())
        GTEST_SKIP() << "not under a wrapper";
    const struct {
        const char *name;
        int stop;
        // SIGSTOP cannot be caught: the terminal stays raw until the shell
        // puts its own modes back, as it does when a job stops.
        bool first_modes_while_stopped;
    } cases[] = {
        {"SIGTSTP", SIGTSTP, true},
        {"SIGSTOP", SIGSTOP, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(dir, {.args = {dev.path()}, .job_control = true});
        ASSERT_TRUE(relaying(vok, dev));
        const termios raw = vok.modes();
        ASSERT_FALSE(same_modes(raw, vok.modes_before())) << describe(raw);

        kill(vok.pid(), c.stop);
        ASSERT_TRUE(vok.wait_for([&] { return vok.stopped(); }, "the stop"));
        if (c.first_modes_while_stopped) {
            EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()))
                << "before: " << describe(vok.modes_before())
                << "\nwhile stopped: " << describe(vok.modes());
        }
        vok.set_modes(vok.modes_before());

        kill(vok.pid(), SIGCONT);
        auto raw_again = vok.wait_for([&] { return same_modes(vok.modes(), raw); }, "raw modes");
        EXPECT_TRUE(raw_again) << "raw: " << describe(raw) << "\nnow: " << describe(vok.modes());
        if (!raw_again)
            continue;
        // Cooked modes would turn CR into LF and hold it for a line, and make
        // ctrl-c a SIGINT.
        vok.send("\r\x03");
        EXPECT_EQ(escape(dev.receive(2)), "\\r\\x03");
        dev.send("#");
        EXPECT_TRUE(vok.expect("#"));

        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()))
            << "before: " << describe(vok.modes_before()) << "\nafter: " << describe(vok.modes());
    }
}

namespace {

// Waits until the board's side of the pair stops filling up: with the test
// reading nothing there, the device then takes no more bytes, as a board
// whose flow control holds the line.
::testing::AssertionResult stalled(const fake_device &dev) {
    const auto deadline = std::chrono::steady_clock::now() + default_timeout;
    size_t before = dev.unread();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds{200});
        size_t now = dev.unread();
        if (now > 0 && now == before)
            return ::testing::AssertionSuccess();
        before = now;
    }
    return ::testing::AssertionFailure() << "the device kept taking bytes: " << before;
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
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
        vok_process vok(dir, {.args = {"-e", dev.path()},
                              .terminal_setup = [](termios &t) { t.c_iflag &= ~IXON; }});
        ASSERT_TRUE(relaying(vok, dev));
        vok.send(paste);
        ASSERT_TRUE(stalled(dev));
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

// A hang-up the caller ignores, as under nohup, stays ignored, connected or
// waiting; the other ending signals still act.
TEST(Faults, IgnoredHangupStaysIgnored) {
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "waiting");
        temp_dir dir;
        fake_device dev(dir);
        const std::string device = connected ? dev.path() : dir.file("absent");
        vok_process vok(dir, {.args = {device},
                              .starter = {"/bin/sh", "-c", "trap '' HUP; exec \"$@\"", "sh"}});
        if (connected) {
            ASSERT_TRUE(relaying(vok, dev));
        } else {
            ASSERT_TRUE(vok.expect(waiting));
        }
        kill(vok.pid(), SIGHUP);
        // A round through the loop after the signal came: it was not taken.
        if (connected) {
            dev.send("after");
            EXPECT_TRUE(vok.expect("after"));
        } else {
            vok.send("\x14v");
            EXPECT_TRUE(vok.expect("vok v"));
        }
        EXPECT_TRUE(vok.running());
        kill(vok.pid(), SIGTERM);
        EXPECT_EQ(vok.wait_exit(), exited(1));
        EXPECT_TRUE(vok.expect("Received terminate signal!\033[0m\r\n"));
        EXPECT_EQ(vok.output().find("hangup"), std::string::npos) << vok.transcript();
    }
}

// Keys queued behind a long output delay: a signal does not wait them out.
TEST(Faults, SignalDuringOutputDelay) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {"-o", "5000", dev.path()}});
    ASSERT_TRUE(relaying(vok, dev));
    vok.send("abcdef");
    ASSERT_EQ(dev.receive(1), "a");
    kill(vok.pid(), SIGHUP);
    EXPECT_EQ(vok.wait_exit(), exited(1));
    EXPECT_TRUE(vok.expect("Received hangup signal!\033[0m\r\n"));
    EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()));
}

namespace {

// Waits until the screen stops growing while the board floods: the program
// is then waiting for an output that takes nothing. With `reading` the test
// goes on reading the screen meanwhile (a log is what stalls).
::testing::AssertionResult held(vok_process &vok, bool reading) {
    const auto deadline = std::chrono::steady_clock::now() + default_timeout;
    size_t before = 0;
    int unchanged = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (reading)
            vok.collect();
        size_t now = vok.output().size() + vok.screen_unread();
        unchanged = now == before ? unchanged + 1 : 0;
        if (unchanged == 5)
            return ::testing::AssertionSuccess();
        before = now;
        std::this_thread::sleep_for(milliseconds{200});
    }
    return ::testing::AssertionFailure() << "the screen kept growing: " << before << " bytes";
}

} // namespace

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
        vok_process vok(dir, {.args = args});
        ASSERT_TRUE(relaying(vok, dev));
        flood board(dev, data, true);
        std::string some;
        // A pipe holds 64 KiB: past that the program waits for the log.
        ASSERT_TRUE(vok.take(32 * 1024, some));
        // From here on the terminal is not read, unless the log is tested.
        ASSERT_TRUE(held(vok, c.fifo_log));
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
        vok_process vok(dir, {.args = args});
        ASSERT_TRUE(relaying(vok, dev));
        flood board(dev, data, true);
        std::string some;
        ASSERT_TRUE(vok.take(32 * 1024, some));
        if (!c.fifo_log)
            vok.send("\x13");
        ASSERT_TRUE(held(vok, c.fifo_log));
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

namespace {

// Terminals that the program cannot open again as themselves, so that it
// has to make do with the descriptor it was given.
enum class foreign_screen {
    // Standard output is a pty master, as a program driving vok may give it:
    // opening it again makes a new pty, which nobody reads.
    pty_master,
    // A mount namespace where /proc/self/fd is an empty directory, as in a
    // chroot without /proc.
    no_proc_fd,
    // Another user's terminal (su, setpriv): the pty is the owner's, mode 0620.
    other_user,
};

std::string name_of(const ::testing::TestParamInfo<foreign_screen> &info) {
    switch (info.param) {
    case foreign_screen::pty_master:
        return "PtyMaster";
    case foreign_screen::no_proc_fd:
        return "NoProcFd";
    case foreign_screen::other_user:
        return "OtherUser";
    }
    return "";
}

// The options that start the program on such a screen; nullopt when this
// machine gives no way to make one (the reason in `why`).
std::optional<vok_options> on_foreign_screen(foreign_screen kind, const temp_dir &dir,
                                             const fake_device &dev, std::string &why) {
    vok_options options{.args = {dev.path()}};
    switch (kind) {
    case foreign_screen::pty_master:
        options.out = stream_to::pty_master;
        break;
    case foreign_screen::no_proc_fd: {
        // Valgrind names the files it maps through /proc/self/fd: without
        // it, it finds no symbols and reports glibc's own start-up.
        if (!test_wrapper().empty()) {
            why = "not under a wrapper";
            return std::nullopt;
        }
        const char *hide = "mount --bind \"$0\" /proc/$$/fd && exec \"$@\"";
        const std::string empty = dir.file("empty");
        std::filesystem::create_directory(empty);
        if (std::system(("unshare -Urm sh -c '" + std::string(hide) + "' " + empty +
                         " true >/dev/null 2>&1")
                            .c_str()) != 0) {
            why = "no mount namespace to hide /proc/self/fd in";
            return std::nullopt;
        }
        options.starter = {"unshare", "-Urm", "sh", "-c", hide, empty};
        break;
    }
    case foreign_screen::other_user:
        if (getuid() != 0 || std::system("setpriv --version >/dev/null 2>&1") != 0) {
            why = "not root, or no setpriv: no other user to run as";
            return std::nullopt;
        }
        // The other user reaches the directory and the device, not the terminal.
        if (chmod(dir.path().c_str(), 0755) != 0 || chmod(dev.path().c_str(), 0666) != 0) {
            why = "cannot open the directory and the device to another user";
            return std::nullopt;
        }
        options.starter = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // A wrapper (valgrind) opens the program as that user, who may not
        // reach a build under a home directory of mode 0700: a copy beside
        // the device serves.
        options.binary = dir.file("vok");
        std::filesystem::copy_file(VOK_BINARY, options.binary);
        break;
    }
    return options;
}

// The screen as the test sees it: the terminal, or the slave end of the
// pty master.
::testing::AssertionResult shows(vok_process &vok, foreign_screen kind, const std::string &text) {
    if (kind != foreign_screen::pty_master)
        return vok.expect(text);
    return vok.wait_for([&] { return vok.redirected_output().find(text) != std::string::npos; },
                        "\"" + escape(text) + "\" on the pty master's slave end");
}

class foreign : public ::testing::TestWithParam<foreign_screen> {};

} // namespace

// The screen is the user's own terminal, and is always watched: with the
// terminal held by ctrl-s (or, for the pty master, its other end not read)
// and the device flooding, SIGTERM and ctrl-t q still end the program, and
// the descriptor given as standard output gets its flags back.
TEST_P(foreign, ScreenHeldDuringFlood) {
    const struct {
        const char *name;
        int signal; // 0: ctrl-t q
        exit_status status;
    } endings[] = {
        {"SIGTERM", SIGTERM, exited(1)},
        {"ctrl-t q", 0, exited(0)},
    };
    const std::string data = random_bytes(256 * 1024, 9);
    for (const auto &e : endings) {
        SCOPED_TRACE(e.name);
        temp_dir dir;
        fake_device dev(dir);
        std::string why;
        auto options = on_foreign_screen(GetParam(), dir, dev, why);
        if (!options)
            GTEST_SKIP() << why;
        vok_process vok(dir, *options);
        const int flags_before = vok.stdout_flags_before();
        ASSERT_TRUE(shows(vok, GetParam(), connected));
        dev.send("@");
        ASSERT_TRUE(shows(vok, GetParam(), "@"));

        flood board(dev, data, true);
        if (GetParam() != foreign_screen::pty_master)
            vok.send("\x13");
        ASSERT_TRUE(held(vok, false));
        if (e.signal != 0)
            kill(vok.pid(), e.signal);
        else
            vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(default_timeout, false), e.status);
        board.stop();
        EXPECT_EQ(vok.stdout_flags(), flags_before);
        EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()))
            << "before: " << describe(vok.modes_before()) << "\nafter: " << describe(vok.modes());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, foreign,
                         ::testing::Values(foreign_screen::pty_master, foreign_screen::no_proc_fd,
                                           foreign_screen::other_user),
                         name_of);

// Written through the descriptor it was given, the screen's description is
// the shell's too: its flags go back whenever the program stops or dies,
// and while stopped, and the program is watched again once continued.
TEST(Faults, GivenScreenFlagsPutBack) {
    const struct {
        const char *name;
        int signal;
    } cases[] = {
        {"SIGTSTP, then SIGCONT", SIGTSTP},
        {"SIGQUIT", SIGQUIT},
        {"SIGSEGV", SIGSEGV},
        {"SIGIO", SIGIO},
        {"SIGRTMIN", SIGRTMIN},
    };
    for (const auto &c : cases) {
        // Under a wrapper the stop is not taken as the kernel takes it (see
        // StopAndContinue).
        if (c.signal == SIGTSTP && !test_wrapper().empty())
            continue;
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(dir, {.args = {dev.path()},
                              .out = stream_to::pty_master,
                              .job_control = c.signal == SIGTSTP});
        const int flags_before = vok.stdout_flags_before();
        ASSERT_TRUE(shows(vok, foreign_screen::pty_master, connected));
        kill(vok.pid(), c.signal);
        if (c.signal != SIGTSTP) {
            if (!test_wrapper().empty())
                kill(vok.pid(), SIGCONT);
            const exit_status status = vok.wait_exit();
            EXPECT_EQ(status.signal, c.signal) << status;
            EXPECT_EQ(vok.stdout_flags(), flags_before);
            continue;
        }
        ASSERT_TRUE(vok.wait_for([&] { return vok.stopped(); }, "the stop"));
        EXPECT_EQ(vok.stdout_flags(), flags_before);
        kill(vok.pid(), SIGCONT);
        ASSERT_TRUE(vok.wait_for([&] { return !vok.stopped(); }, "the continue"));
        // Still relaying, and still watched with its screen held.
        dev.send("#");
        ASSERT_TRUE(shows(vok, foreign_screen::pty_master, "#"));
        const std::string data = random_bytes(256 * 1024, 10);
        flood board(dev, data, true);
        ASSERT_TRUE(held(vok, false));
        kill(vok.pid(), SIGTERM);
        EXPECT_EQ(vok.wait_exit(default_timeout, false), exited(1));
        board.stop();
        EXPECT_EQ(vok.stdout_flags(), flags_before);
    }
}

// A configuration file that is a FIFO, whose writer never comes, while the
// terminal is still in its own modes: ctrl-c and the other ending signals
// end the start-up with their message.
TEST(Faults, SignalWhileReadingTheConfiguration) {
    const struct {
        const char *name;
        int signal; // 0: ctrl-c typed
        const char *message;
    } cases[] = {
        {"ctrl-c", 0, "Received interrupt signal!"},
        {"SIGHUP", SIGHUP, "Received hangup signal!"},
        {"SIGTERM", SIGTERM, "Received terminate signal!"},
    };
    namespace fs = std::filesystem;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        const std::string config = dir.file(config_path);
        fs::create_directories(fs::path(config).parent_path());
        ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
        vok_process vok(dir, {.args = {dev.path()}});
        // The program is reading the file once it holds it open.
        const auto deadline = std::chrono::steady_clock::now() + default_timeout;
        bool opened = false;
        while (!opened && std::chrono::steady_clock::now() < deadline) {
            for (const auto &fd : open_descriptors(vok.pid()))
                opened = opened || fd.ends_with(" -> " + config);
            if (!opened)
                std::this_thread::sleep_for(milliseconds{20});
        }
        ASSERT_TRUE(opened) << testing::PrintToString(open_descriptors(vok.pid()));

        if (c.signal != 0)
            kill(vok.pid(), c.signal);
        else
            vok.send("\x03");
        EXPECT_EQ(vok.wait_exit(), exited(1));
        EXPECT_TRUE(vok.expect(c.message));
        EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()));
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
        vok_process vok(dir,
                        {.args = args, .terminal_setup = [](termios &t) { t.c_iflag &= ~IXON; }});
        ASSERT_TRUE(relaying(vok, dev));
        vok.send(c.paste);
        if (c.stall) {
            ASSERT_TRUE(stalled(dev));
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

// Another program left the terminal's description non-blocking: the screen
// is waited for, never dropped.
TEST(Faults, NonBlockingTerminalLosesNothing) {
    const std::string data = random_bytes(4 * 1024 * 1024, 8);
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {dev.path()}, .terminal_nonblocking = true});
    ASSERT_TRUE(relaying(vok, dev));
    flood board(dev, data, false);
    std::string screen;
    EXPECT_TRUE(vok.take(data.size(), screen, flood_timeout));
    board.finish();
    EXPECT_EQ(first_difference(screen, data), "none");
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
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
