// SPDX-License-Identifier: GPL-2.0-or-later
#include "wait.h"

#include "state.h"
#include "sys.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

int signal_fd = -1;
// The signals' descriptor as the waits watch it: none once leaving began.
int watched_signal_fd = -1;
bool leaving = false;
int64_t leave_deadline = 0;
void (*report_signal)(const char *message) = nullptr;

// How long the exit chain may wait for a terminal, log or device that takes
// nothing before it drops what is left.
constexpr int leave_grace_ms = 1000;

// The output that took nothing for long, when that ended the program.
int stalled_fd = -1;

[[noreturn]] void leave_on(unsigned signo) {
    begin_leaving();
    if (report_signal)
        report_signal(ending_signal_message(static_cast<int>(signo)));
    exit(EXIT_FAILURE);
}

void take_signal() {
    struct signalfd_siginfo info;
    if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        leave_on(info.ssi_signo);
}

} // namespace

const char *ending_signal_message(int signo) {
    return signo == SIGHUP    ? "Received hangup signal!"
           : signo == SIGTERM ? "Received terminate signal!"
                              : "Received interrupt signal!";
}

void watch_ending_signals(void (*report)(const char *message)) {
    report_signal = report;
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGHUP);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    signal_fd = signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
    // Without the descriptor a blocked signal would never be seen: better
    // the default action, which at least ends the program.
    if (signal_fd < 0)
        sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    watched_signal_fd = signal_fd;
}

void check_signals() {
    if (signal_fd >= 0 && !leaving)
        take_signal();
}

int wait_ready(struct pollfd *fds, nfds_t n, int timeout_ms) {
    struct pollfd &signals = fds[n];
    signals.fd = watched_signal_fd;
    signals.events = POLLIN;
    for (;;) {
        int ready = poll(fds, n + 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            set_message(fatal_error, "select() failed (%s)", strerror(errno));
            exit(EXIT_FAILURE);
        }
        // A ready descriptor and a signal can come together: the signal wins.
        if (ready > 0 && signals.revents != 0) {
            take_signal();
            ready--;
        }
        return ready;
    }
}

bool wait_writable(int fd) {
    struct pollfd fds[2] = {{fd, POLLOUT, 0}, {}};
    if (leaving)
        return fd != stalled_fd && wait_ready(fds, 1, ms_until(leave_deadline)) > 0;
    while (wait_ready(fds, 1, -1) == 0) {
    }
    return true;
}

void note_stalled(int fd) {
    stalled_fd = fd;
}

bool found_stalled(int fd) {
    return fd == stalled_fd;
}

void begin_leaving() {
    if (leaving)
        return;
    leaving = true;
    watched_signal_fd = -1;
    leave_deadline = monotonic_ms() + leave_grace_ms;
}

bool leaving_began() {
    return leaving;
}

int ms_until(long long deadline) {
    long long left = deadline - monotonic_ms();
    return left > 0 ? static_cast<int>(left < 1000000 ? left : 1000000) : 0;
}

void pause_ms(int ms) {
    // Nothing to watch but the signals: poll sleeps at least this long.
    struct pollfd signals[1];
    wait_ready(signals, 0, ms);
}
