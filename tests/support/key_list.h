// SPDX-License-Identifier: GPL-2.0-or-later
// The list ctrl-t ? shows, line by line, written out by hand as the user
// reads it: the unit tests hold the command table to it, and the
// integration tests the program's screen.
#pragma once

namespace vok_test {

inline constexpr const char *key_list_lines[] = {
    "Key commands:",
    " ctrl-t ?   List available key commands",
    " ctrl-t b   Send break",
    " ctrl-t c   Show configuration",
    " ctrl-t d   Toggle DTR line",
    " ctrl-t e   Toggle local echo mode",
    " ctrl-t h   Toggle hexadecimal mode",
    " ctrl-t l   Clear screen",
    " ctrl-t L   Show line states",
    " ctrl-t q   Quit",
    " ctrl-t r   Toggle RTS line",
    " ctrl-t s   Show statistics",
    " ctrl-t t   Send ctrl-t key code",
    " ctrl-t T   Toggle line timestamp mode",
    " ctrl-t v   Show version",
};

} // namespace vok_test
