// SPDX-License-Identifier: GPL-2.0-or-later
// The ending signals at different moments (waiting, idle, in a flood, during
// an output delay, while the configuration is read, on the way out), a
// hang-up the caller ignores, the signals that kill by their default action,
// and stop and continue.
#include "faults.h"
#include "harness.h"
#include "turns_view.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

using namespace vok_test;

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

// A way out on a screen that takes nothing waits for it. Once a quit has
// begun the way out, a signal changes nothing: the program ends as the quit
// said, its terminal put back. A start-up error's line is waited for
// without a bound, as nothing has begun leaving yet: a signal ends that
// wait, and the line, and then the signal's, still go out to a screen that
// takes them again within the way out's bound.
TEST(Faults, SignalOnTheWayOut) {
    const struct {
        const char *name;
        std::vector<std::string> args; // before the device
        exit_status status;
        // The start-up error whose line waits, shown once the screen takes
        // bytes again; null: ctrl-t q, connected, and the screen not read.
        const char *error;
    } cases[] = {
        {"ctrl-t q", {}, exited(0), nullptr},
        {"a start-up error's line", {"-d", "9"}, exited(1), "Invalid data bits"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool quit = c.error == nullptr;
        temp_dir dir;
        fake_device dev(dir);
        turns_record turns(dir);
        std::vector<std::string> args = c.args;
        args.push_back(dev.path());
        // Held by ctrl-s where it is to be let go by ctrl-q: a hold of
        // tcflow's is not.
        vok_process vok(dir, {.args = args,
                              .env = turns.env(dev.path()),
                              .typed_ahead = quit ? "" : "\x13",
                              .output_held = quit});
        if (quit) {
            ASSERT_TRUE(wait_in_poll(
                vok, turns,
                [](const wait_view &v) { return (v.events & vok_turns::DEVICE_IN) != 0; },
                "for the device, connected", false));
            vok.send(quit_keys);
        }
        // The exit chain's wait for the screen, and for nothing else:
        // bounded once leaving has begun.
        ASSERT_TRUE(wait_in_poll(
            vok, turns,
            [&](const wait_view &v) {
                return v.events == vok_turns::TERMINAL_OUT && (v.timeout > 0) == quit;
            },
            "for the screen on the way out", false));
        kill(vok.pid(), SIGTERM);
        if (!quit) {
            // The terminal is in its own modes still.
            vok.send("\x11");
            EXPECT_TRUE(vok.expect_regex(
                regex_quote("\r[") + stamp_regex +
                regex_quote(std::string("] Error: ") + c.error + "\033[0m" + onlcr("\r\n") +
                            "\r[") +
                stamp_regex + regex_quote("] Received terminate signal!\033[0m" + onlcr("\r\n")) +
                "$"));
        }
        EXPECT_EQ(vok.wait_exit(default_timeout, !quit), c.status);
        EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()));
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
