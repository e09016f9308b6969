// SPDX-License-Identifier: GPL-2.0-or-later
// The one way the program waits: every wait also watches the ending signals,
// and is bounded on the way out.
#pragma once

#include <cstddef>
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
// `report` shows the signal's message ("Received hangup signal!") on the
// way out.
void watch_ending_signals(void (*report)(const char *message));

// Leaves through exit with the signal's message when one is pending.
void check_signals();

// Waits until one of fds[0..n) is ready or timeout_ms has passed (-1: no
// bound); leaves on an ending signal. `fds` has room for one more entry,
// which is the signals' own. Returns how many of the first n are ready.
int wait_ready(struct pollfd *fds, nfds_t n, int timeout_ms);

// Waits until `fd` takes bytes again, outside the relay's loop: start-up's
// output and the exit chain's. On the way out the wait gives up (false)
// about a second after leaving began, or at once for the output whose stall
// ended the program.
bool wait_writable(int fd);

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

// A pause that only an ending signal cuts short.
void pause_ms(int ms);
