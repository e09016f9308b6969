// SPDX-License-Identifier: GPL-2.0-or-later
// The one way the program waits: every wait, and every write that has to wait
// for room, also watches the ending signals, and is bounded on the way out.
#pragma once

#include <cstddef>
#include <poll.h>

// What a poll reports for a descriptor that has something to read, or an
// end or error a read will show.
constexpr short readable_events = POLLIN | POLLHUP | POLLERR | POLLNVAL;

// The message an ending signal (SIGHUP, SIGTERM, SIGINT) leaves with.
// Async-signal-safe.
const char *ending_signal_message(int signo);

// Blocks SIGHUP, SIGTERM and SIGINT for good and watches them through a
// descriptor of their own, so that no signal slips between a check and a wait.
// `report` shows the signal's message ("Received hangup signal!") on the
// way out: handed down, since the screen's own writes wait here.
void watch_ending_signals(void (*report)(const char *message));

// What the waits for room do with the keyboard meanwhile, handed down from
// the session area above: whether the key queue is full, reading keys into
// it (false once the keyboard has ended), and whether a quit waits there.
// Until it is handed down, the waits for room leave the keyboard alone.
struct keyboard_reader {
    bool (*full)();
    bool (*read)();
    bool (*quit_typed)();
};
void read_keyboard_while_waiting(const keyboard_reader &reader);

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

// Writes all of data[0..len) to `fd`, waiting for room with wait_writable.
// Returns 0 when all is out, -1 (errno set) otherwise.
int write_all(int fd, const void *data, size_t len);

// Whether `fd` is the output whose stall ended the program: on the way out
// it is not waited for again.
bool found_stalled(int fd);

// Called first on every way out; from then on signals are no longer taken,
// since the exit chain is already running.
void begin_leaving();

// A pause that only an ending signal cuts short.
void pause_ms(int ms);
