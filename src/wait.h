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

// Waits until `fd` takes bytes again; false when it will not do so in time:
// on the way out every wait ends about a second after leaving began.
bool wait_writable(int fd);

// Called first on every way out; from then on signals are no longer taken,
// since the exit chain is already running.
void begin_leaving();

// A pause that only an ending signal cuts short.
void pause_ms(int ms);
