// SPDX-License-Identifier: GPL-2.0-or-later
// The command line: option table, device argument, help, version and colour list.
#pragma once

#include "outcome.h"

#include <cstdint>

// Strict decimal conversion; false when the text is not a whole number that
// fits 64 bits. The value is cut to 32 bits.
bool parse_integer_checked(const char *text, int32_t *value);
// Same, but prints "Error: Invalid digit" on bad input, for the caller to stop.
bool parse_integer_reported(const char *text, int32_t *value);
// Same, but prints "Error: Invalid digit" and exits 1 on bad input.
int32_t parse_integer(const char *text);

// Sets settings.timestamp from the word of --timestamp or of the profile's
// timestamp key, warning on standard output about a word it does not know.
void set_timestamp_from_text(const char *word);

void print_usage(char **argv);
// Fills settings from the command line; anything but START_GO_ON ends the
// program with that outcome, after what the parser printed.
start_outcome parse_options(int argc, char **argv);
