// SPDX-License-Identifier: GPL-2.0-or-later
// The one way the program waits: every wait, and every write that has to wait
// for room, also watches the ending signals, and is bounded on the way out.
#pragma once

#include <poll.h>

// Blocks SIGHUP, SIGTERM and SIGINT for good and watches them through a
// descriptor of their own, so that no signal slips between a check and a wait.
void watch_ending_signals();

// Leaves through exit with the signal's message when one is pending.
void check_signals();

// Waits until one of fds[0..n) is ready or timeout_ms has passed (-1: no
// bound); leaves on an ending signal. `fds` has room for one more entry,
// which is the signals' own. Returns how many of the first n are ready.
int wait_ready(struct pollfd *fds, nfds_t n, int timeout_ms);

// The one wait for room, shared by the device, the screen and the log:
// waits until `fd` takes bytes again. Meanwhile the keyboard is read into the
// key queue (only queued: the wait may sit inside a flush of the screen), and
// a quit found there ends the program, as the key would, once `fd` has taken
// nothing for half a second. On the way out nothing is read, and the wait
// gives up (false) about a second after leaving began, or at once for the
// output whose stall ended the program.
bool wait_writable(int fd);

// Whether `fd` is the output whose stall ended the program: on the way out
// it is not waited for again.
bool found_stalled(int fd);

// Called first on every way out; from then on signals are no longer taken,
// since the exit chain is already running.
void begin_leaving();

// A pause that only an ending signal cuts short.
void pause_ms(int ms);
