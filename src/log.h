// SPDX-License-Identifier: GPL-2.0-or-later
// The session log: raw received bytes, echoed bytes and line stamps.
#pragma once

#include <cstddef>

extern bool log_open_failed;

// The automatic name "vok_<device basename>_<date>.log"; malloc'd, never cut.
char *build_log_name(const char *tty, const char *date);

// `name` null builds the automatic name. Exits 1 on failure.
void log_open(const char *name);
void log_putc(unsigned char c);
void log_put(const void *data, size_t len);
// Writes the pending log bytes to the file.
void log_flush();
void log_close();
