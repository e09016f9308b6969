// SPDX-License-Identifier: GPL-2.0-or-later
// Screens the program cannot open again as themselves, the flags of the
// descriptor it was given, and a terminal left non-blocking.
#include "faults.h"
#include "harness.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace vok_test;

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
                                             const fake_device &dev, const turns_record &turns,
                                             std::string &why) {
    vok_options options{.args = {dev.path()}, .env = turns.env(dev.path())};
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
        std::filesystem::copy_file(VOK_TURNS, dir.file("vok_turns.so"));
        options.env = turns.env(dev.path(), "", dir.file("vok_turns.so"));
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
        turns_record turns(dir);
        auto options = on_foreign_screen(GetParam(), dir, dev, turns, why);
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
        ASSERT_TRUE(held(vok, turns, false));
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
        turns_record turns(dir);
        vok_process vok(dir, {.args = {dev.path()},
                              .env = turns.env(dev.path()),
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
        ASSERT_TRUE(held(vok, turns, false));
        kill(vok.pid(), SIGTERM);
        EXPECT_EQ(vok.wait_exit(default_timeout, false), exited(1));
        board.stop();
        EXPECT_EQ(vok.stdout_flags(), flags_before);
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
