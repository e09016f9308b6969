// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration file: profile choice by the device argument and the keys
// of the chosen section.
#pragma once

// Candidate order: $XDG_CONFIG_HOME/vok/vokrc, $HOME/.config/vok/vokrc,
// $HOME/.vokrc. Returns a malloc'd path.
char *config_choose_path();

// The tty template with its first "%s" replaced by `captured` (empty when
// null); everything else is literal. Returns a malloc'd text.
char *expand_tty_template(const char *pattern, const char *captured);

// Where patterns are matched: false (the program's way) in a process of
// their own, true here, as where no process can be started, with the ending
// signals ending the program meanwhile. The fuzz target and the tests that
// load many configurations match here, where a process per input would be
// most of their time.
extern bool match_patterns_here;

void config_load(int argc, char **argv);
void config_cleanup();
