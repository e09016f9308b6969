// SPDX-License-Identifier: GPL-2.0-or-later
// Starting a program for the tests and the bench: pseudo-terminals, the
// child's descriptors, session and environment, and its end. What to read
// and write while it runs is the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>
#include <utility>
#include <vector>

namespace vok_test {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// Throws with `what` and errno's text: a test or run that cannot be set up
// has nothing to measure.
[[noreturn]] void fail_setup(const std::string &what);

void set_cloexec(int fd);
void set_nonblocking(int fd);
void make_raw(int fd);
void close_fd(int &fd);

// A pty pair, both ends close-on-exec and the master non-blocking, so that
// only the descriptors a child is handed reach it and no read of ours can
// hang. `modes`, when given, are the slave's from the start.
void open_pty(int &master, int &slave, const winsize *size, const termios *modes = nullptr);
constexpr winsize screen_size{24, 80, 0, 0};

// The milliseconds to wait in one poll: what is left until `until`, at most
// `slice`, so that a loop looks at the clock and the child now and then.
int poll_timeout(steady::time_point until, milliseconds slice);

// Appends what `fd` has to offer without blocking. Returns false at end of
// file (a pipe whose writer is gone), true otherwise, EIO included: a pty
// master reports it while no slave is open, which is no end.
bool read_available(int fd, std::string &into);

// Writes all of `bytes` to a non-blocking descriptor, waiting while it is
// full and calling `while_full` meanwhile; false on an error or when the time
// runs out.
bool write_all(int fd, std::string_view bytes, const std::function<void()> &while_full,
               milliseconds timeout);

// The test's own environment with `changes` made: a value sets a variable,
// nullopt removes it.
using environment_changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::vector<std::string> environment_with(const environment_changes &changes);

// What the child is given. Descriptors become its standard input, output
// and error; every other one is closed before the exec.
struct launch {
    // Executed: looked up in PATH unless it has a slash.
    std::string program;
    // argv, argv[0] included.
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string cwd;
    int in = -1, out = -1, err = -1;
    // Made the controlling terminal of a session of the child's own; -1
    // leaves the child in the caller's session.
    int terminal = -1;
    // Standard output's file description left non-blocking, as another
    // program sharing it may leave it.
    bool out_nonblocking = false;
    // Started as a shell starts a job: in a process group of its own, in
    // the foreground of the session, whose leader (a process in between)
    // stays until it ends, so that SIGTSTP really stops it.
    bool as_job = false;
    // A bound on the address space, so that a runaway allocation shows as
    // an error instead of taking the machine down.
    std::optional<rlim_t> memory_cap{};
};

struct started {
    // The process to wait for, and the program itself: the same one but
    // for a job, whose parent stands in for the shell.
    pid_t child = -1;
    pid_t program = -1;
};
// Forks and execs. The child starts with no signal blocked and the default
// action for each, and no core files: tests end the program by signals that
// dump core.
started start_process(const launch &what);

// How the child ended. Compare with exited(n); a child that had to be killed
// compares unequal to every exited(n).
struct exit_status {
    bool exited = false;
    int code = -1;
    int signal = 0;
    bool timed_out = false;

    bool operator==(const exit_status &other) const = default;
};
exit_status exited(int code);
std::ostream &operator<<(std::ostream &out, const exit_status &status);

// Whether `pid` has ended, waiting for it with `block`; its status is filled
// in when it has.
bool reap(pid_t pid, exit_status &status, bool block);

} // namespace vok_test
