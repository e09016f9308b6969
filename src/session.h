// SPDX-License-Identifier: GPL-2.0-or-later
// The device session (open, lock, configure, relay) and the wait for a
// missing device; the signals that end the program.
#pragma once

#include <cstddef>

extern unsigned char prev_key;
extern bool first_wait;
extern unsigned char wait_prev_key;
extern int last_wait_error;

int run_session();
void disconnect();
void wait_for_device();
// A pause that only the ending signals cut short (they end the program).
void delay_ms(int ms);

// SIGHUP, SIGTERM and SIGINT are taken at the next wait, which every
// blocking step waits in; the program then reports them and leaves through
// exit.
void install_signal_handlers();

// Per-byte handling of received data, batched: each byte is counted, stamped,
// rendered and logged in order. Public so that tests can feed it directly.
void handle_received(const unsigned char *data, size_t len, bool &line_stamp_due);

// Typed keys wait in a queue until they are handled. Public, with the
// handling below, so that tests can feed keys directly.
void queue_typed_keys(const unsigned char *keys, size_t len);
bool keys_waiting();

// For the wait for room (wait.h), which reads the keyboard meanwhile.
bool key_queue_full();
// Reads what the keyboard has behind the queued keys; false once it has
// ended, which the relay reports when it gets there.
bool read_into_key_queue();
// Whether a ctrl-t q waits in the queue behind the keys that have not taken
// effect yet, found as the command filter would: a "q" right after the prefix.
bool quit_typed();

// Per-key handling of the waiting keys, batched the same way: each key
// passes the command filter, the output mapping and local echo in order, and
// what is to be sent goes to session.fd before the call returns. Stops where
// the one-by-one relay would look at the device before the next key (after
// a key sent with an output delay, after a failed write); the rest waits.
void handle_keys();
