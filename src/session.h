// SPDX-License-Identifier: GPL-2.0-or-later
// The device session and the wait for a missing device. The area's files:
// session.cpp the connected relay loop and the order it keeps;
// session_received.cpp received bytes to the screen and the log;
// session_typed.cpp typed keys to the device; session_device.cpp the
// device's open, lock, configure and restore; session_wait.cpp the wait for
// a missing device; key_queue and transmit_queue the two queues between.
#pragma once

#include <cstddef>

extern unsigned char prev_key;
extern bool first_wait;
extern unsigned char wait_prev_key;
extern int last_wait_error;

// session.cpp
int run_session();

// session_wait.cpp
void wait_for_device();
// What the next wait needs to know about the session before it: when it
// connected, and that it ended because the device went away.
void note_session_connected();
void note_device_lost();

// session_device.cpp
// Opens, locks and configures the device; false when the session cannot go on.
bool connect_device();
void disconnect();
// Puts the device's own settings back and disconnects, when connected.
void restore_device();
// Syncs the device after a write of single keys; see there.
void sync_device();

// session_received.cpp
// Per-byte handling of received data, batched: each byte is counted, stamped,
// rendered and logged in order. Public so that tests can feed it directly.
void handle_received(const unsigned char *data, size_t len);
// Whether the next received byte that is no line end gets a stamp: set when
// a session connects with stamps on, and after every LF while they are on.
void start_line_stamps(bool due);
bool line_stamp_pending();

// session_typed.cpp
// Per-key handling of the waiting keys, batched the same way: each key
// passes the command filter, the output mapping and local echo in order,
// and what is to be sent waits in the transmit queue for the next
// flush_before_waiting. Stops where the relay's order (session.cpp) looks
// at the device before the next key (after a key sent with an output
// delay); the rest waits, as do the keys a failed write takes back.
void handle_keys();
// The one place where what is pending goes out: the transmit queue to the
// device with its echo, the screen, the log. Called before every wait and
// before a command acts; inside the device's own write, the echo of what is
// on its way.
void flush_before_waiting();
// Whether a ctrl-t q waits in the key queue behind the keys that have not
// taken effect yet.
bool quit_typed();
// A pause that only the ending signals cut short (they end the program).
void delay_ms(int ms);
