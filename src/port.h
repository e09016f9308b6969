// SPDX-License-Identifier: GPL-2.0-or-later
// The device's termios record built from the settings, arbitrary rates, and
// the modem-control lines and break.
#pragma once

#include <cstdint>
#include <termios.h>

// The speed constant for a rate in the platform's table; false when the rate
// has none and must be set through the arbitrary-rate interface.
bool rate_constant(uint32_t rate, speed_t *constant);

// Validates settings and fills session.port_settings, standard_rate and the
// mapping flags. Returns nullptr when valid, else the reason; an unknown
// mapping flag is returned through `bad_flag` with the reason "map".
const char *check_port_settings(const char **bad_flag);
// Same, but stops the program on invalid settings.
void build_port_settings();

// Defined apart from <termios.h>, whose record clashes with the kernel's.
int set_arbitrary_rate(int fd, uint32_t rate);
// Reads the rate back (tests); -1 on failure.
int get_arbitrary_rate(int fd, uint32_t *ispeed, uint32_t *ospeed);

// The modem-line ioctls, replaceable so that tests can give a pty fake lines.
struct modem_control {
    int (*get)(int fd, int *bits);
    int (*set)(int fd, const int *bits);
};
extern modem_control modem;

void send_break();
void toggle_line(const char *name, int bit);
void show_line_states();
