// SPDX-License-Identifier: GPL-2.0-or-later
#include "state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr settings_record default_settings = {
    .tty = "",
    .baudrate = 115200,
    .databits = 8,
    .flow = "none",
    .stopbits = 1,
    .parity = "none",
    .output_delay = 0,
    .no_autoconnect = false,
    .log = false,
    .local_echo = false,
    .timestamp = TIMESTAMP_NONE,
    .list_devices = false,
    .log_filename = "",
    .map = "",
    .color = -1,
};

// Value-initialisation zeroes the counters, flags and termios records and leaves print_byte null,
// so nothing may be printed through it until it is set, as configure_stdout does.
session_record default_session() {
    session_record s{};
    // 0 is also standard input's number, so fd alone doesn't show that a device is open.
    s.fd = 0;
    s.standard_rate = true;
    return s;
}

} // namespace

settings_record settings = default_settings;
session_record session = default_session();
volatile sig_atomic_t device_settings_saved = 0;
config_file_record *config_file = nullptr;
bool pending_newline = false;
char color_prefix[color_prefix_size];
char fatal_error[message_slot_size];
char connect_error[message_slot_size];

// Only overwrites the records: it closes no descriptor, restores no port modes and leaves
// config_file as it was.
void reset_state() {
    settings = default_settings;
    session = default_session();
    device_settings_saved = 0;
    fatal_error[0] = '\0';
    connect_error[0] = '\0';
}

// Takes the raw integer, so a value outside the enum gets "unknown" instead of failing.
const char *timestamp_type_name(uint32_t type) {
    switch (type) {
    case TIMESTAMP_NONE:
        return "none";
    case TIMESTAMP_24HOUR:
        return "24hour";
    case TIMESTAMP_24HOUR_START:
        return "24hour-start";
    case TIMESTAMP_ISO8601:
        return "iso8601";
    default:
        return "unknown";
    }
}

bool timestamp_type_from_text(const char *word, timestamp_type &type) {
    type = TIMESTAMP_24HOUR;
    if (word == nullptr)
        return true;
    if (strcmp(word, "24hour-start") == 0)
        type = TIMESTAMP_24HOUR_START;
    else if (strcmp(word, "iso8601") == 0)
        type = TIMESTAMP_ISO8601;
    else
        return false;
    return true;
}

void set_message(char (&slot)[message_slot_size], const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The array reference keeps the size, so sizeof is 1000 here: a 1200-character text keeps its
    // first 999 plus the terminator. Arguments must not point into the slot, since overlapping
    // source and target is undefined.
    vsnprintf(slot, sizeof slot, format, args);
    va_end(args);
}
