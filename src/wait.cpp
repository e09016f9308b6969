// SPDX-License-Identifier: GPL-2.0-or-later
#include "wait.h"

#include "state.h"
#include "sys.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

int signal_fd = -1;
// The signals' descriptor as the waits watch it: none once leaving began.
int watched_signal_fd = -1;
// The ending signals the descriptor takes: those the caller did not ignore.
sigset_t watched_signals;
bool leaving = false;
int64_t leave_deadline = 0;
// Set when a wait stopped the program, with the signal that did (0: the
// poll failed).
bool stopped = false;
int stopping_signal = 0;

// How long the exit chain may wait for a terminal, log or device that takes
// nothing before it drops what is left.
constexpr int leave_grace_ms = 1000;

// The output that took nothing for long, when that ended the program.
int stalled_fd = -1;

// True when an ending signal was pending: the waits stop from now on.
bool take_signal() {
    struct signalfd_siginfo info;
    if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return false;
    stopped = true;
    stopping_signal = static_cast<int>(info.ssi_signo);
    return true;
}

// A call held in a wait that no poll sees. The timer's signal ends it; an
// ending signal does too, and anything from outside is acted on afterwards
// as ever.
constexpr int bound_signal = SIGALRM;
constexpr int bounded_signals[] = {SIGHUP, SIGTERM, SIGINT, bound_signal};
constexpr size_t bounded_count = sizeof bounded_signals / sizeof bounded_signals[0];
struct sigaction bounded_saved[bounded_count];
bool bounded_caught[bounded_count];
// Bit k: bounded_signals[k] came during the call, but for the timer's own.
volatile sig_atomic_t bounded_came = 0;
sigset_t bounded_unblocked;
timer_t bounded_timer;
bool bounded_timer_made = false;

void on_bounded_signal(int signo, siginfo_t *info, void *) {
    if (signo == bound_signal && info->si_code == SI_TIMER)
        return;
    for (size_t k = 0; k < bounded_count; k++) {
        if (bounded_signals[k] == signo)
            bounded_came = bounded_came | (1 << k);
    }
}

} // namespace

void begin_bounded_call(int ms) {
    bounded_came = 0;
    struct sigaction action {};
    action.sa_sigaction = on_bounded_signal;
    // Without SA_RESTART: the call returns with EINTR.
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    // The ending signals only while they are watched: otherwise they keep
    // whatever acts on them now.
    const bool watched = watched_signal_fd >= 0;
    sigemptyset(&bounded_unblocked);
    for (size_t k = 0; k < bounded_count; k++) {
        const int signo = bounded_signals[k];
        const bool taken =
            signo == bound_signal || (watched && sigismember(&watched_signals, signo));
        bounded_caught[k] = taken && sigaction(signo, &action, &bounded_saved[k]) == 0;
        if (bounded_caught[k] && signo != bound_signal)
            sigaddset(&bounded_unblocked, signo);
    }
    sigprocmask(SIG_UNBLOCK, &bounded_unblocked, nullptr);
    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = bound_signal;
    bounded_timer_made = timer_create(CLOCK_MONOTONIC, &event, &bounded_timer) == 0;
    if (bounded_timer_made) {
        struct itimerspec when {};
        when.it_value.tv_sec = ms / 1000;
        when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        timer_settime(bounded_timer, 0, &when, nullptr);
    }
}

void end_bounded_call() {
    // A signal of the timer is taken on the way back from each system call:
    // none can come after its deletion, when the handlers before come back.
    if (bounded_timer_made)
        timer_delete(bounded_timer);
    bounded_timer_made = false;
    sigprocmask(SIG_BLOCK, &bounded_unblocked, nullptr);
    for (size_t k = 0; k < bounded_count; k++) {
        if (bounded_caught[k])
            sigaction(bounded_signals[k], &bounded_saved[k], nullptr);
    }
    // Raised again: an ending signal, blocked, waits for its descriptor's
    // reader; anything else meets its own handler.
    for (size_t k = 0; k < bounded_count; k++) {
        if (bounded_came & (1 << k))
            raise(bounded_signals[k]);
    }
}

const char *ending_signal_message(int signo) {
    return signo == SIGHUP    ? "Received hangup signal!"
           : signo == SIGTERM ? "Received terminate signal!"
                              : "Received interrupt signal!";
}

void watch_ending_signals() {
    // A signal the caller ignores (nohup's SIGHUP) stays ignored: blocked,
    // it would still be queued and read from the descriptor.
    sigset_t ending;
    sigemptyset(&ending);
    for (int signo : {SIGHUP, SIGTERM, SIGINT}) {
        struct sigaction current;
        if (sigaction(signo, nullptr, &current) != 0 || current.sa_handler != SIG_IGN)
            sigaddset(&ending, signo);
    }
    watched_signals = ending;
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    signal_fd = signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
    // Without the descriptor a blocked signal would never be seen: better
    // the default action, which at least ends the program.
    if (signal_fd < 0)
        sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    watched_signal_fd = signal_fd;
}

int ending_signal() {
    if (!stopped && signal_fd >= 0 && !leaving)
        take_signal();
    return stopping_signal;
}

bool waits_stopped() {
    return stopped;
}

int wait_ready(struct pollfd *fds, nfds_t n, int timeout_ms) {
    if (stopped && !leaving)
        return wait_stopped;
    struct pollfd &signals = fds[n];
    signals.fd = watched_signal_fd;
    signals.events = POLLIN;
    // A handled signal, or a stop and continue, cuts the wait short: it goes
    // on for what is left of it, not for the whole of it again.
    const int64_t deadline = timeout_ms > 0 ? monotonic_ms() + timeout_ms : 0;
    for (;;) {
        int ready = poll(fds, n + 1, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            if (timeout_ms > 0)
                timeout_ms = ms_until(deadline);
            continue;
        }
        if (ready < 0) {
            set_message(fatal_error, "select() failed (%s)", strerror(errno));
            stopped = true;
            return wait_stopped;
        }
        // A ready descriptor and a signal can come together: the signal wins.
        if (ready > 0 && signals.revents != 0) {
            if (take_signal())
                return wait_stopped;
            ready--;
        }
        return ready;
    }
}

wait_result wait_writable(int fd) {
    struct pollfd fds[2] = {{fd, POLLOUT, 0}, {}};
    if (leaving)
        return fd != stalled_fd && wait_ready(fds, 1, ms_until(leave_deadline)) > 0 ? WAIT_READY
                                                                                    : WAIT_GAVE_UP;
    int ready;
    while ((ready = wait_ready(fds, 1, -1)) == 0) {
    }
    return ready == wait_stopped ? WAIT_STOPPED : WAIT_READY;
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

bool pause_ms(int ms) {
    // Nothing to watch but the signals: poll sleeps at least this long.
    struct pollfd signals[1];
    return wait_ready(signals, 0, ms) != wait_stopped;
}
