// SPDX-License-Identifier: GPL-2.0-or-later
// The one way the program waits: every wait also watches the ending signals,
// and is bounded on the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

// What a poll reports for a descriptor that has something to read, or an
// end or error a read will show.
constexpr short readable_events = POLLIN | POLLHUP | POLLERR | POLLNVAL;

// The message an ending signal (SIGHUP, SIGTERM, SIGINT) leaves with.
// Async-signal-safe.
const char *ending_signal_message(int signo);

// Blocks SIGHUP, SIGTERM and SIGINT for good, but one the caller ignores,
// and watches them through a descriptor of their own, so that no signal
// slips between a check and a wait.
void watch_ending_signals();

// What a wait returns once the program is to end: an ending signal came
// (ending_signal() tells which), or the poll itself failed (fatal_error
// tells why). Every caller passes it up to main, which reports it and
// leaves; until leaving begins, every later wait returns it at once, so
// that nothing waits on the way up.
constexpr int wait_stopped = -1;

// The ending signal that stopped a wait, or else one pending now, which
// then stops the waits as well; 0 when there is none. Main looks between
// the steps of start-up, where no wait may have run.
int ending_signal();
// Whether a wait has stopped the program; takes nothing.
bool waits_stopped();

// Waits until one of fds[0..n) is ready or timeout_ms has passed (-1: no
// bound). `fds` has room for one more entry, which is the signals' own.
// Returns how many of the first n are ready, or wait_stopped.
int wait_ready(struct pollfd *fds, nfds_t n, int timeout_ms);

enum wait_result : uint32_t {
    WAIT_READY = 0,
    WAIT_GAVE_UP = 1, // on the way out, the bound is over
    WAIT_STOPPED = 2, // see wait_stopped
};

// Waits until `fd` takes bytes again, outside the relay's loop: start-up's
// output and the exit chain's. On the way out the wait gives up about a
// second after leaving began, or at once for the output whose stall ended
// the program.
wait_result wait_writable(int fd);

// The output whose stall ended the program: on the way out it is not waited
// for again.
void note_stalled(int fd);
bool found_stalled(int fd);

// Called first on every way out; from then on signals are no longer taken,
// since the exit chain is already running.
void begin_leaving();
bool leaving_began();

// Milliseconds from now until `deadline` of monotonic_ms, 0 once past.
int ms_until(long long deadline);

// Around a system call that the kernel may hold in a wait no poll can see:
// it returns (EINTR) once `ms` have passed, or at once on an ending signal,
// which the next wait then acts on. Only one such call at a time.
void begin_bounded_call(int ms);
void end_bounded_call();

// A pause that only a stopped wait cuts short: false then.
bool pause_ms(int ms);
