// SPDX-License-Identifier: GPL-2.0-or-later
// The session log: raw received bytes, echoed bytes and line stamps.
#pragma once

#include <cstddef>

#include "output_queue.h"

// The automatic name "vok_<device basename>_<date>.log"; malloc'd, never cut.
char *build_log_name(const char *tty, const char *date);

// `name` null builds the automatic name. False on failure, which ends the
// program: log_close says why on the way out.
bool log_open(const char *name);
void log_putc(unsigned char c);
void log_put(const void *data, size_t len);
// The relay's loop writes the log queue (log_queue) once before it waits
// (log_write) and on POLLOUT; outside it, log_flush waits for room where the
// signals are watched, bounded on the way out, where what is left is dropped.
void log_write();
void log_flush();
void log_close();
