// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration file: profile choice by the device argument and the keys
// of the chosen section.
#pragma once

#include "config_path.h"
#include "outcome.h"

// The tty template with its first "%s" replaced by `captured` (empty when
// null); everything else is literal. Returns a malloc'd text, or null when
// memory ran out, which it says.
char *expand_tty_template(const char *pattern, const char *captured);

// Fills config_file and, from the chosen section, settings; anything but
// START_GO_ON ends the program, after the reason was printed (a bad
// baudrate's "Error: Invalid digit", a file that cannot be parsed).
start_outcome config_load(int argc, char **argv);
void config_cleanup();
