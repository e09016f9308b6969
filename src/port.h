// SPDX-License-Identifier: GPL-2.0-or-later
// The device's termios record built from the settings, arbitrary rates, and
// the modem-control lines and break.
#pragma once

#include "outcome.h"
#include "port_record.h"
#include "wait.h"

#include <cstddef>
#include <cstdint>
#include <termios.h>

// The speed constant for a rate in the platform's table; false when the rate
// has none and must be set through the arbitrary-rate interface.
bool rate_constant(uint32_t rate, speed_t *constant);

// Validates settings and fills session.port_settings, standard_rate and the
// mapping flags. Returns nullptr when valid, else the reason; an unknown
// mapping flag is returned through `bad_flag` with the reason "map".
const char *check_port_settings(const char **bad_flag);
// Same, with the reason told: an unknown mapping flag printed at once, any
// other reason left in fatal_error for the report at exit.
start_outcome build_port_settings();

// The whole record a session writes: `t` with the rate, a rate outside the
// table carried in the speed fields.
line_record make_line_record(const struct termios &t, uint32_t rate, bool standard_rate);

// A pseudo-terminal forces its own frame (8 bits, no parity) whatever it is
// asked: only a real port's frame tells whether the settings took.
bool is_pseudo_terminal_major(unsigned major);

// What the driver runs differently from what was asked, one text each
// ("Device runs at 9600 baud, not 230400"); returns how many. The rate is
// always compared, the frame and flow control only when `whole_frame`.
constexpr int max_port_differences = 5;
constexpr size_t port_difference_size = 80;
int port_differences(const line_record &asked, const line_record &running, bool whole_frame,
                     char (*texts)[port_difference_size]);

// Writes session.port_settings and the rate to `fd` in one call, reads them
// back and warns about each difference. -1 (errno set) when the write failed.
int apply_port_settings(int fd);

// The modem-line ioctls, replaceable so that tests can give a pty fake lines.
struct modem_control {
    int (*get)(int fd, int *bits);
    int (*set)(int fd, const int *bits);
};
// Puts `lines` in place of the ioctls; returns what was in place.
modem_control use_modem_control(modem_control lines);

// Waits up to `ms`, watching the signals, for the driver to send what it
// holds: WAIT_GAVE_UP when it still holds some, or its queue stopped moving;
// WAIT_STOPPED (wait.h). A driver that cannot tell (a pseudo-terminal always
// reads empty) counts as drained.
wait_result wait_for_drain(int fd, int ms);

// Sends a break on session.fd; nothing is printed, whatever came of it.
void send_break();

void toggle_line(const char *name, int bit);
void show_line_states();
