// SPDX-License-Identifier: GPL-2.0-or-later
#include "fatal_signals.h"

#include "state.h"
#include "sys.h"
#include "terminal.h"

#include <csignal>
#include <termios.h>

namespace {

// Every signal up to the last real-time one but these ends the program by
// default (some with a core dump), and Linux has more of them than a list
// of names would keep up with (SIGIO, SIGSTKFLT, the real-time ones). The
// exceptions are those that stop, continue or are ignored by default, those
// that cannot be caught, and those handled elsewhere (the ending signals
// through their descriptor, the stop and continue handlers, the file-size
// limit below).
constexpr int handled_otherwise[] = {SIGTSTP,  SIGTTIN, SIGTTOU, SIGSTOP, SIGCONT, SIGCHLD, SIGURG,
                                     SIGWINCH, SIGKILL, SIGHUP,  SIGTERM, SIGINT,  SIGXFSZ};

bool handled_here(int signo) {
    for (int other : handled_otherwise) {
        if (signo == other)
            return false;
    }
    return true;
}

// A stack overflow raises SIGSEGV with no stack left to run a handler on.
alignas(16) char handler_stack[64 * 1024];

// Only async-signal-safe calls: the program may be anywhere, even inside
// malloc or stdio. The order is the exit chain's: device, then terminal.
void on_fatal_signal(int signo) {
    if (device_settings_saved)
        tcsetattr(session.fd, TCSANOW, &session.saved_port_settings);
    terminal_put_back();
    // Ending by the signal itself keeps the status and the core dump what the
    // system makes of it; a fault raised by an instruction would also come
    // back at once on return, but one sent by kill would not.
    raise_with_default_action(signo);
}

// A log grown past the file-size limit (ulimit -f) is a failed write, to be
// reported while the session goes on: with this signal caught, the write
// returns EFBIG. Caught rather than ignored, because an ignored signal
// would stay ignored in any program started from here.
void on_file_size_limit(int) {}

bool ignored_by_caller(int signo) {
    struct sigaction current;
    return sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

void install_fatal_signal_handlers() {
    stack_t alternate{};
    alternate.ss_sp = handler_stack;
    alternate.ss_size = sizeof handler_stack;
    sigaltstack(&alternate, nullptr);

    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // Nothing else runs meanwhile: no continue handler making the terminal
    // raw again halfway.
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    // The C library keeps the two numbers below SIGRTMIN for its threads,
    // and refuses them here: nothing to be done about those.
    for (int signo = 1; signo <= SIGRTMAX; signo++) {
        // One ignored by whoever started us (nohup, a shell's background
        // job) has no default action to prepare for.
        if (handled_here(signo) && !ignored_by_caller(signo))
            sigaction(signo, &action, nullptr);
    }

    // Ignored by the caller, the limit already gives EFBIG; left so, as the
    // caller chose for what we might start.
    if (!ignored_by_caller(SIGXFSZ)) {
        struct sigaction limit {};
        limit.sa_handler = on_file_size_limit;
        sigemptyset(&limit.sa_mask);
        limit.sa_flags = SA_RESTART;
        sigaction(SIGXFSZ, &limit, nullptr);
    }
}
