// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up in a fixed order and the single way out through exit-time
// handlers, which run in reverse: device, log, stdout, stdin, configuration,
// and the error report, on a terminal already restored; only standard
// output's file status flags, when the screen needed them, go back after it.
#include "config_file.h"
#include "devices.h"
#include "fatal_signals.h"
#include "log.h"
#include "options.h"
#include "outcome.h"
#include "port.h"
#include "print.h"
#include "session.h"
#include "state.h"
#include "sys.h"
#include "terminal.h"
#include "wait.h"

#include <cstdlib>

namespace {

// A wait stopped the program: an ending signal's message goes out as the
// way out begins, before anything of the exit chain; a failed poll is the
// error report's.
int leave_stopped() {
    begin_leaving();
    if (const int signo = ending_signal()) {
        status_print("%s", ending_signal_message(signo));
        screen_flush();
    }
    return EXIT_FAILURE;
}

// A step that printed through stdio may have been stopped there, whatever
// it decided after.
void stop_unless_going_on(start_outcome outcome) {
    if (outcome == START_STOPPED || waits_stopped())
        exit(leave_stopped());
    if (outcome != START_GO_ON)
        exit(exit_status(outcome));
}

// The exit chain's error line. Before leaving began (a start-up error) the
// screen is waited for without a bound, and only an ending signal ends that
// wait: the way out then goes on as from any stop, the line keeping its
// bounded chance ahead of the signal's message.
void report_error() {
    if (fatal_error[0] != '\0')
        error_print(fatal_error);
    else if (connect_error[0] != '\0' && settings.no_autoconnect)
        error_print(connect_error);
    if (!screen_flush())
        leave_stopped();
}

// Between the steps: a signal that came meanwhile, or a wait that stopped
// where no outcome could say so (stdio's).
void leave_if_stopped() {
    if (ending_signal() != 0 || waits_stopped())
        exit(leave_stopped());
}

int exit_status(loop_end end) {
    if (end == LOOP_STOPPED)
        return leave_stopped();
    return end == LOOP_QUIT ? EXIT_SUCCESS : EXIT_FAILURE;
}

} // namespace

int main(int argc, char **argv) {
    if (!fill_standard_descriptors())
        return EXIT_FAILURE;
    watch_ending_signals();
    install_fatal_signal_handlers();
    install_stop_handlers();
    open_screen();
    screen_take_stdio(standard_error_is_screen());
    // Runs after the error report: until the error line is out, a screen
    // that takes nothing is waited for with a bound.
    atexit(put_back_stdout_flags);
    atexit(report_error);
    stop_unless_going_on(config_load(argc, argv));
    leave_if_stopped();
    atexit(config_cleanup);
    stop_unless_going_on(parse_options(argc, argv));
    if (settings.list_devices) {
        list_devices();
        return waits_stopped() ? leave_stopped() : EXIT_SUCCESS;
    }
    stop_unless_going_on(build_port_settings());
    configure_stdin();
    configure_stdout();
    // The first handler of the exit chain in a run without a device session:
    // from here on every wait of the way out is bounded.
    atexit([] {
        begin_leaving();
        log_close();
    });
    if (settings.log && !log_open(settings.log_filename))
        return EXIT_FAILURE;
    leave_if_stopped();
    build_color_prefix();
    status_print("vok v%s", VOK_VERSION);
    status_print("Press ctrl-t q to quit");

    if (settings.no_autoconnect)
        return exit_status(run_session());
    // A wait that found the node, and a session that lost it, go round.
    for (;;) {
        loop_end end = wait_for_device();
        if (end == LOOP_ENDED)
            end = run_session();
        if (end != LOOP_ENDED)
            return exit_status(end);
    }
}
