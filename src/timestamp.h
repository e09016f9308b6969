// SPDX-License-Identifier: GPL-2.0-or-later
// Time stamp texts for status messages and received lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/time.h>

constexpr size_t timestamp_size = 24;

// Pure formatting: the stamp of `type` at `now`, elapsed time measured from
// `start`. Returns false when the type has no format (nothing is written).
bool format_timestamp(char (&out)[timestamp_size], uint32_t type, const struct timeval &now,
                      const struct timeval &start);

// The stamp for settings.timestamp at the current wall-clock time, or nullptr
// when the type has no format. Valid until the next call. `len`, when given,
// receives the text's length.
const char *timestamp_now(size_t *len = nullptr);

// Forget the start time, so the next stamp starts the elapsed clock again.
void timestamp_reset();

// The status line an ending signal prints while the configuration is read,
// as the status frame makes it before the colour prefix exists:
// "\r[HH:MM:SS.mmm] ", the message, "\033[0m\r\n"; `offset_s` is the local
// time's offset from UTC. Async-signal-safe: no C library call, no memory
// but `out`. Returns the length, cut to `size`.
size_t signal_status_line(char *out, size_t size, const char *message, const struct timespec &now,
                          long offset_s);
