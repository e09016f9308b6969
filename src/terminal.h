// SPDX-License-Identifier: GPL-2.0-or-later
// Raw mode of the user's terminal (standard input and output) and its restore
// at exit.
#pragma once

#include <termios.h>

// The raw records derived from a saved one; nothing else is changed.
struct termios make_raw_stdin(const struct termios &saved);
struct termios make_raw_stdout(const struct termios &saved);

// Sets up where the screen is written, at the very start: a description
// that never blocks, so that every wait for the terminal watches the signals.
void open_screen();

// Whether standard error is the screen's own terminal or pipe (not a
// regular file, which never makes a write wait).
bool standard_error_is_screen();
void configure_stdin();
void configure_stdout();

// Puts back the modes the terminal had before raw mode, for the records that
// are in force, unless we are in the background, and the file status flags
// of descriptor 1. Async-signal-safe: for the handlers of signals that stop
// or end the program.
void terminal_put_back();

// When the screen is written through descriptor 1 itself, made non-blocking:
// puts back the file status flags it had. The very last step of the way out,
// after the error line, which must not wait without a bound either.
void put_back_stdout_flags();

// SIGTSTP gives the terminal back and stops; SIGCONT applies raw mode again.
void install_stop_handlers();
