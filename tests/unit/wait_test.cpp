// SPDX-License-Identifier: GPL-2.0-or-later
#include "matcher.h"
#include "state.h"
#include "sys.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Stands for whatever acts on SIGALRM outside the call (the program's
// handler for signals that end it).
volatile sig_atomic_t alarms_seen = 0;
void count_alarm(int) {
    alarms_seen = alarms_seen + 1;
}

[[noreturn]] void fail_with(const char *why) {
    fprintf(stderr, "%s\n", why);
    exit(2);
}

// In a child of its own, as the signals stay blocked: a read of a pipe that
// nobody writes, held by a bounded call, with `sent` (0: nothing) sent from
// outside meanwhile.
[[noreturn]] void bounded_read(int bound_ms, int sent) {
    struct sigaction alarm {};
    alarm.sa_handler = count_alarm;
    sigaction(SIGALRM, &alarm, nullptr);
    watch_ending_signals();
    int ends[2];
    if (pipe(ends) != 0)
        fail_with("no pipe");
    if (sent != 0 && fork() == 0) {
        usleep(50000);
        kill(getppid(), sent);
        _exit(0);
    }
    const int64_t began = monotonic_ms();
    begin_bounded_call(bound_ms);
    char byte;
    const ssize_t n = read(ends[0], &byte, 1);
    const int error = errno;
    end_bounded_call();
    const int64_t took = monotonic_ms() - began;

    if (n != -1 || error != EINTR)
        fail_with("the read was not cut short");
    if (sent != 0 && took > bound_ms / 2)
        fail_with("the signal did not end the call");
    struct sigaction now {};
    sigaction(SIGALRM, nullptr, &now);
    if (now.sa_handler != count_alarm)
        fail_with("SIGALRM's handler did not come back");
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGTERM) != (sent == SIGTERM))
        fail_with(sent == SIGTERM ? "SIGTERM was lost" : "SIGTERM pending from nowhere");
    if (alarms_seen != (sent == SIGALRM ? 1 : 0))
        fail_with(sent == SIGALRM ? "SIGALRM from outside was lost"
                                  : "the timer's signal reached the handler");
    exit(0);
}

} // namespace

// A call the kernel holds in a wait that no poll sees ends with EINTR: on
// its timer, or at once on an ending signal, which then waits blocked for
// the signals' descriptor as any other; a SIGALRM from outside still reaches
// its own handler afterwards, the timer's own never does.
TEST(BoundedCall, EndsAHeldCall) {
    const struct {
        const char *name;
        int bound_ms;
        int sent;
    } cases[] = {
        {"the timer", 200, 0},
        {"SIGTERM", 60000, SIGTERM},
        {"SIGALRM from outside", 60000, SIGALRM},
    };
    for (const auto &c : cases) {
        EXPECT_EXIT(bounded_read(c.bound_ms, c.sent), ::testing::ExitedWithCode(0), "") << c.name;
    }
}

namespace {

void ignore_tick(int) {}

// A child that would wait for ever ends by SIGUSR1's default action instead.
void end_child_in_10s() {
    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    timer_t bound;
    struct itimerspec when {};
    when.it_value.tv_sec = 10;
    if (timer_create(CLOCK_MONOTONIC, &event, &bound) != 0 ||
        timer_settime(bound, 0, &when, nullptr) != 0)
        fail_with("no timer");
}

// In a child of its own: a pause of `ms`, with a handled signal every 20 ms
// meanwhile, as a program with a timer of its own or a stop and continue
// would bring. A pause that began afresh at each of them would never end:
// a timer of 10 s ends the child then.
[[noreturn]] void pause_among_signals(int ms) {
    struct sigaction tick {};
    tick.sa_handler = ignore_tick;
    sigaction(SIGALRM, &tick, nullptr);
    watch_ending_signals();
    struct itimerval every {};
    every.it_interval.tv_usec = 20000;
    every.it_value.tv_usec = 20000;
    setitimer(ITIMER_REAL, &every, nullptr);
    end_child_in_10s();
    pause_ms(ms);
    exit(0);
}

} // namespace

// A wait cut short by a signal goes on for what is left of it.
TEST(Wait, SignalsDoNotStretchAPause) {
    EXPECT_EXIT(pause_among_signals(300), ::testing::ExitedWithCode(0), "");
}

namespace {

// In a child of its own: a wait stopped by `cause`, an ending signal
// (SIGTERM) or a poll that fails. Every wait after it returns at once, so
// that nothing waits on the way up to main, until the way out begins; a
// timer of 10 s ends the child should one of them wait.
[[noreturn]] void stopped_waits(bool by_signal) {
    watch_ending_signals();
    end_child_in_10s();
    int silent[2], full[2];
    if (pipe(silent) != 0 || pipe2(full, O_NONBLOCK) != 0)
        fail_with("no pipe");
    while (write(full[1], "x", 1) == 1) {
    }
    struct pollfd fds[2] = {{silent[0], POLLIN, 0}, {}};
    struct rlimit enough;
    getrlimit(RLIMIT_NOFILE, &enough);
    struct rlimit few = {1, enough.rlim_max};
    if (by_signal)
        raise(SIGTERM);
    else if (setrlimit(RLIMIT_NOFILE, &few) != 0)
        fail_with("no limit");
    if (wait_ready(fds, 1, -1) != wait_stopped)
        fail_with("the wait was not stopped");
    if (!waits_stopped() || ending_signal() != (by_signal ? SIGTERM : 0))
        fail_with("the stop was not told as it came");
    if (!by_signal && strncmp(fatal_error, "select() failed (", 17) != 0)
        fail_with("the failed poll left no error");
    regoff_t start;
    if (wait_ready(fds, 1, -1) != wait_stopped || pause_ms(60000) ||
        wait_writable(full[1]) != WAIT_STOPPED)
        fail_with("a later wait was not stopped");
    // The match stands for the wait for the matcher, even where it runs in
    // place of that wait and watches no descriptor.
    for (const bool here : {true, false}) {
        match_patterns_here(here);
        if (pattern_matches("^(b)$", "b", &start) != PATTERN_STOPPED)
            fail_with(here ? "a match here did not stop" : "the matcher's wait did not stop");
    }
    if (!by_signal)
        setrlimit(RLIMIT_NOFILE, &enough);
    begin_leaving();
    if (wait_ready(fds, 1, 10) != 0 || wait_writable(full[1]) != WAIT_GAVE_UP)
        fail_with("the way out's waits did not run as ever");
    exit(0);
}

} // namespace

TEST(Wait, StoppedWaitsStayStopped) {
    EXPECT_EXIT(stopped_waits(true), ::testing::ExitedWithCode(0), "") << "by a signal";
    EXPECT_EXIT(stopped_waits(false), ::testing::ExitedWithCode(0), "") << "by a failed poll";
}
