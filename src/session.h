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
void delay_ms(int ms);

// Handlers for SIGHUP, SIGTERM and SIGINT only record the signal; the loops
// report it and leave through exit.
void install_signal_handlers();

// Per-byte handling of received data, batched: each byte is counted, stamped,
// rendered and logged in order. Public so that tests can feed it directly.
void handle_received(const unsigned char *data, size_t len, bool &line_stamp_due);

// Per-key handling of typed data, batched the same way: each key passes the
// command filter, the output mapping and local echo in order, and what is
// to be sent goes to session.fd before the call returns.
void handle_keys(const unsigned char *keys, size_t len);
