// SPDX-License-Identifier: GPL-2.0-or-later
// The profile patterns, matched in a process of the matcher's own so that a
// match that takes minutes cannot keep the ending signals from acting.
#pragma once

#include <cstdint>
#include <regex.h>

enum pattern_match : uint32_t {
    PATTERN_OTHER = 0,
    PATTERN_MATCHED = 1,
    PATTERN_STOPPED = 2, // the wait for the matcher stopped the program (wait.h)
};

// PATTERN_MATCHED when the extended regular expression `pattern` matches
// `arg` and its first group matched a non-empty text, whose start is left
// in `group_start`. A pattern that does not compile prints "reg error: %s\n"
// and matches nothing.
pattern_match pattern_matches(const char *pattern, const char *arg, regoff_t *group_start);

// Ends the matcher process, if one runs; the next match starts another.
void stop_matcher();

// Where patterns are matched: false (the program's way) in a process of
// their own, true here, as where no process can be started, with the ending
// signals ending the program meanwhile. The fuzz target and the tests that
// load many configurations match here, where a process per input would be
// most of their time.
void match_patterns_here(bool here);
