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

void configure_stdin() {
    if (tcgetattr(STDIN_FILENO, &saved_stdin) < 0) {
        set_message(fatal_error, "Saving current stdin settings failed");
        exit(EXIT_FAILURE);
    }
    raw_stdin = make_raw_stdin(saved_stdin);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw_stdin) < 0) {
        set_message(fatal_error, "Could not apply new stdin settings (%s)", strerror(errno));
        exit(EXIT_FAILURE);
    }
    atexit(restore_stdin);
}

void configure_stdout() {
    fflush(stdout);
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Read only now: when both are one terminal this already holds the raw
    // input modes, and the first state returns through the stdin restore,
    // which runs after this one at exit.
    if (tcgetattr(STDOUT_FILENO, &saved_stdout) < 0) {
        set_message(fatal_error, "Saving current stdio settings failed");
        exit(EXIT_FAILURE);
    }
    raw_stdout = make_raw_stdout(saved_stdout);
    if (tcsetattr(STDOUT_FILENO, TCSANOW, &raw_stdout) < 0) {
        set_message(fatal_error, "Could not apply new stdout settings (%s)", strerror(errno));
        exit(EXIT_FAILURE);
    }
    session.print_byte = print_normal;
    atexit(restore_stdout);
}
