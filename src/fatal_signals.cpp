// SPDX-License-Identifier: GPL-2.0-or-later
#include "fatal_signals.h"

#include "state.h"
#include "sys.h"
#include "terminal.h"

#include <csignal>
#include <termios.h>

namespace {

constexpr int fatal_signals[] = {SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM, SIGPIPE, SIGABRT,
                                 SIGSEGV, SIGBUS,  SIGFPE,    SIGILL,  SIGTRAP, SIGSYS,
                                 SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR};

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
    for (int signo : fatal_signals) {
        struct sigaction current;
        // One ignored by whoever started us (nohup, a shell's background
        // job) has no default action to prepare for.
        if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &action, nullptr);
    }
}
