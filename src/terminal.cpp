// SPDX-License-Identifier: GPL-2.0-or-later
#include "terminal.h"

#include "print.h"
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

struct termios saved_stdin, raw_stdin, saved_stdout, raw_stdout;

namespace {

// Only what a transparent relay needs is switched off; IXON, IEXTEN and the
// rest stay as the user had them (unlike cfmakeraw, which clears them all).
void clear_local_modes(struct termios &t) {
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 1;
}

void restore_stdin() {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_stdin);
}

void restore_stdout() {
    screen_flush();
    tcsetattr(STDOUT_FILENO, TCSANOW, &saved_stdout);
}

} // namespace

struct termios make_raw_stdin(const struct termios &saved) {
    struct termios t = saved;
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    clear_local_modes(t);
    return t;
}

struct termios make_raw_stdout(const struct termios &saved) {
    struct termios t = saved;
    clear_local_modes(t);
    return t;
}

namespace {

// Saves the descriptor's modes just before changing them, so the restore
// handler puts back exactly what this call found.
void enter_raw_mode(int fd, struct termios &saved, struct termios &raw,
                    struct termios (*make_raw)(const struct termios &), const char *save_failed,
                    const char *apply_failed) {
    if (tcgetattr(fd, &saved) < 0) {
        set_message(fatal_error, "%s", save_failed);
        exit(EXIT_FAILURE);
    }
    raw = make_raw(saved);
    if (tcsetattr(fd, TCSANOW, &raw) < 0) {
        set_message(fatal_error, "%s (%s)", apply_failed, strerror(errno));
        exit(EXIT_FAILURE);
    }
}

} // namespace

void configure_stdin() {
    enter_raw_mode(STDIN_FILENO, saved_stdin, raw_stdin, make_raw_stdin,
                   "Saving current stdin settings failed", "Could not apply new stdin settings");
    atexit(restore_stdin);
}

void configure_stdout() {
    fflush(stdout);
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Read only now: when both are one terminal this already holds the raw
    // input modes, and the first state returns through the stdin restore,
    // which runs after this one at exit.
    enter_raw_mode(STDOUT_FILENO, saved_stdout, raw_stdout, make_raw_stdout,
                   "Saving current stdio settings failed", "Could not apply new stdout settings");
    session.print_byte = print_normal;
    atexit(restore_stdout);
}
