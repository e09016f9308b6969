// SPDX-License-Identifier: GPL-2.0-or-later
// What the program writes to the user's terminal: the status-message frame,
// the colour prefix, the byte renderers and local echo. Screen output is
// collected in the screen's queue and written out before the program waits.
#pragma once

#include "output_queue.h"
#include "state.h"

#include <cstddef>

void build_color_prefix();

// `format` is the message alone ("Connected", "Saved log to file %s"); the
// frame, colour prefix and time stamp are added here.
void status_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void warning_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The error line of the exit chain: a status message "Error: <message>".
void error_print(const char *message);

void print_normal(unsigned char c);
void print_hex(unsigned char c);
// The same as print_hex on each byte in turn.
void print_hex_run(const unsigned char *data, size_t len);
// The current renderer, as session.hex_mode says.
inline void print_byte(unsigned char c) {
    if (session.hex_mode)
        print_hex(c);
    else
        print_normal(c);
}
// The same as print_byte on each byte in turn.
void print_bytes(const unsigned char *data, size_t len);
void local_echo(unsigned char c);
// The same as local_echo on each byte in turn.
void local_echo_bytes(const unsigned char *data, size_t len);

// What the screen's and the log's queues do when they cannot grow: the
// program ends with "Out of memory", or, once leaving has begun, the bytes
// are dropped.
void queue_out_of_memory();

// Pending screen bytes (screen_queue). The relay's loop writes them before
// it waits; outside it, start-up and the exit chain flush them, waiting for
// room where the signals are watched.
inline void screen_put(const void *data, size_t len) {
    if (!output_put(screen_queue, data, len))
        queue_out_of_memory();
}
// False when its wait stopped the program (wait.h): the bytes stay queued
// for the way out.
bool screen_flush();
// Where screen output goes (standard output); tests point it elsewhere.
void screen_set_fd(int fd);
// Sends stdio's standard output through the screen's queue, and standard
// error too when it is the screen itself (`with_stderr`): the parser's
// diagnostics then wait for a terminal that takes nothing where the signals
// are watched, in order with the rest.
void screen_take_stdio(bool with_stderr);
