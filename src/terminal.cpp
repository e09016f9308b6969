// SPDX-License-Identifier: GPL-2.0-or-later
#include "terminal.h"

#include "print.h"
#include "state.h"
#include "sys.h"
#include "wait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct termios saved_stdin, raw_stdin, saved_stdout, raw_stdout;

// Set once a raw record is in force on its descriptor, cleared before the
// saved one goes back: the signal handlers touch only what start-up has
// really changed, and nothing once the exit chain has put it back.
volatile sig_atomic_t stdin_raw = 0;
volatile sig_atomic_t stdout_raw = 0;
// The same for the file status flags of descriptor 1, set when the screen is
// written through it, made non-blocking.
volatile sig_atomic_t stdout_flags_changed = 0;
int saved_stdout_flags = 0;

// Only what a transparent relay needs is switched off; IXON, IEXTEN and the
// rest stay as the user had them (unlike cfmakeraw, which clears them all).
void clear_local_modes(struct termios &t) {
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 1;
}

void restore_stdin() {
    stdin_raw = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_stdin);
}

void restore_stdout() {
    begin_leaving();
    screen_flush();
    stdout_raw = 0;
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
                    struct termios (*make_raw)(const struct termios &),
                    volatile sig_atomic_t &applied, const char *save_failed,
                    const char *apply_failed) {
    if (tcgetattr(fd, &saved) < 0) {
        set_message(fatal_error, "%s", save_failed);
        exit(EXIT_FAILURE);
    }
    raw = make_raw(saved);
    // A stop or a crash between the change and its mark would leave the
    // terminal raw. SIGTTOU stays open: started in the background, this call
    // must wait for the foreground as before, not change the shell's modes.
    sigset_t all, previous;
    sigfillset(&all);
    sigdelset(&all, SIGTTOU);
    sigprocmask(SIG_BLOCK, &all, &previous);
    int result = tcsetattr(fd, TCSANOW, &raw);
    int error = errno;
    if (result == 0)
        applied = 1;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (result < 0) {
        set_message(fatal_error, "%s (%s)", apply_failed, strerror(error));
        exit(EXIT_FAILURE);
    }
}

// Another process group holds the terminal: we are a background job, and
// changing its modes would stop us with SIGTTOU or, were that signal
// blocked, disturb the shell. A descriptor that is not our controlling
// terminal has no foreground and may always be set; a pty master reports
// its slave's, 0 while no session has it.
bool in_background(int fd) {
    pid_t foreground = tcgetpgrp(fd);
    return foreground > 0 && foreground != getpgrp();
}

// Async-signal-safe: a record is applied again only if start-up applied it.
void raw_modes_again() {
    if (!stdin_raw && !stdout_raw && !stdout_flags_changed)
        return;
    if (in_background(STDIN_FILENO) || in_background(STDOUT_FILENO)) {
        // Continued in the background (bg): wait stopped, as for a terminal
        // write there, until the shell gives us the terminal and continues
        // us again; bash sends no SIGCONT to a job already running when it
        // is brought to the foreground.
        raise(SIGTTOU);
        return;
    }
    if (stdin_raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &raw_stdin);
    if (stdout_raw)
        tcsetattr(STDOUT_FILENO, TCSANOW, &raw_stdout);
    // The shell may have made the description it shares with us blocking.
    if (stdout_flags_changed)
        fcntl(STDOUT_FILENO, F_SETFL, saved_stdout_flags | O_NONBLOCK);
}

struct sigaction stop_action;

void on_stop(int) {
    int saved_errno = errno;
    terminal_put_back();
    // Returns once we are continued.
    raise_with_default_action(SIGTSTP);
    sigaction(SIGTSTP, &stop_action, nullptr);
    // Also when no SIGCONT follows: in an orphaned process group the kernel
    // drops the stop, and we carry on at once.
    raw_modes_again();
    errno = saved_errno;
}

void on_continue(int) {
    int saved_errno = errno;
    raw_modes_again();
    errno = saved_errno;
}

// Whether `fd` reaches the very file that descriptor 1 names. The node's
// device and inode say so for a reopened terminal; a pty master shares its
// node with every other master, so the pty's number must match as well.
bool same_file_as_stdout(int fd) {
    struct stat own, given;
    if (fstat(fd, &own) < 0 || fstat(STDOUT_FILENO, &given) < 0)
        return false;
    if (own.st_dev != given.st_dev || own.st_ino != given.st_ino || own.st_rdev != given.st_rdev)
        return false;
    unsigned own_pty, given_pty;
    if (ioctl(STDOUT_FILENO, TIOCGPTN, &given_pty) < 0)
        return true;
    return ioctl(fd, TIOCGPTN, &own_pty) == 0 && own_pty == given_pty;
}

// A regular file (or a block device) never makes a write wait.
bool never_waits(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

} // namespace

// The screen is written through a description of the terminal of our own,
// made non-blocking: a terminal that takes nothing for a while is then
// waited for where the signals and the keyboard are watched, and the
// shell's description (which another program may have left non-blocking) is
// not touched. Where the terminal cannot be opened again as itself (no /proc,
// another user's terminal, a pty master, whose reopening makes a new pty),
// descriptor 1 itself is made non-blocking, and its flags go back on every
// way out. A regular file never makes a write wait, and a description of our
// own would lose its offset and O_APPEND: it is written as it is.
void open_screen() {
    if (never_waits(STDOUT_FILENO))
        return;
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && same_file_as_stdout(fd)) {
        screen_set_fd(fd);
        return;
    }
    if (fd >= 0)
        close(fd);
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0)
        return;
    // Marked first: a stop or a crash in between puts back what was there.
    saved_stdout_flags = flags;
    stdout_flags_changed = 1;
    fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
}

bool standard_error_is_screen() {
    return !never_waits(STDERR_FILENO) && same_file_as_stdout(STDERR_FILENO);
}

void configure_stdin() {
    enter_raw_mode(STDIN_FILENO, saved_stdin, raw_stdin, make_raw_stdin, stdin_raw,
                   "Saving current stdin settings failed", "Could not apply new stdin settings");
    atexit(restore_stdin);
}

void configure_stdout() {
    fflush(stdout);
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Read only now: when both are one terminal this already holds the raw
    // input modes, and the first state returns through the stdin restore,
    // which runs after this one at exit.
    enter_raw_mode(STDOUT_FILENO, saved_stdout, raw_stdout, make_raw_stdout, stdout_raw,
                   "Saving current stdio settings failed", "Could not apply new stdout settings");
    atexit(restore_stdout);
}

void terminal_put_back() {
    // The exit chain's order: standard output's record, then standard input's,
    // which holds the first modes when both are one terminal.
    if (stdout_raw && !in_background(STDOUT_FILENO))
        tcsetattr(STDOUT_FILENO, TCSANOW, &saved_stdout);
    if (stdin_raw && !in_background(STDIN_FILENO))
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_stdin);
    // The description is the shell's too, in the background as well.
    if (stdout_flags_changed)
        fcntl(STDOUT_FILENO, F_SETFL, saved_stdout_flags);
}

void put_back_stdout_flags() {
    if (!stdout_flags_changed)
        return;
    stdout_flags_changed = 0;
    fcntl(STDOUT_FILENO, F_SETFL, saved_stdout_flags);
}

void install_stop_handlers() {
    struct sigaction current;
    // A job started with SIGTSTP ignored is not meant to be stopped by it.
    if (sigaction(SIGTSTP, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        stop_action.sa_handler = on_stop;
        // The continue handler waits until the stop handler is done.
        sigemptyset(&stop_action.sa_mask);
        sigaddset(&stop_action.sa_mask, SIGCONT);
        stop_action.sa_flags = SA_RESTART;
        sigaction(SIGTSTP, &stop_action, nullptr);
    }
    struct sigaction continue_action {};
    continue_action.sa_handler = on_continue;
    sigemptyset(&continue_action.sa_mask);
    continue_action.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &continue_action, nullptr);
}
