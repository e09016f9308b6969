// SPDX-License-Identifier: GPL-2.0-or-later
// Program-wide records shared by every area: the user's settings, the state
// of the current device session, the configuration file's contribution and
// the two message slots reported at exit.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <termios.h>

#include "version.h"

enum timestamp_type : uint32_t {
    TIMESTAMP_NONE = 0,
    TIMESTAMP_24HOUR = 1,
    TIMESTAMP_24HOUR_START = 2,
    TIMESTAMP_ISO8601 = 3,
};

struct settings_record {
    const char *tty;
    uint32_t baudrate;
    int32_t databits;
    const char *flow;
    int32_t stopbits;
    const char *parity;
    int32_t output_delay;
    bool no_autoconnect;
    bool log;
    bool local_echo;
    timestamp_type timestamp;
    bool list_devices;
    // nullptr means "build the automatic name when the log is opened".
    const char *log_filename;
    const char *map;
    int32_t color;
};

struct session_record {
    int fd;
    bool connected;
    // Set by a failed device write; cleared by a write that goes through and
    // by a new session. Only the first failure of a run is warned about.
    bool write_failing;
    uint64_t tx_total;
    uint64_t rx_total;
    // Which renderer shows received and echoed bytes: print_hex when set,
    // print_normal otherwise (print_byte).
    bool hex_mode;
    bool standard_rate;
    bool map_odelbs;
    bool map_ocrnl;
    bool map_inlcrnl;
    bool map_onlcrnl;
    struct termios port_settings;
    struct termios saved_port_settings;
};

// Every text here is owned by the record (malloc'd) except `arg`, which
// points into the argument vector.
struct config_file_record {
    const char *arg;
    char *path;
    char *section;
    char *captured;
    char *tty;
    char *flow;
    char *parity;
    char *log_filename;
    char *map;
};

constexpr size_t message_slot_size = 1000;

extern settings_record settings;
extern session_record session;
// Set only while session.saved_port_settings holds what the open session.fd
// had before we changed it: a deadly signal may put it back only then, and
// never on a descriptor that was closed and perhaps reused.
extern volatile sig_atomic_t device_settings_saved;
extern config_file_record *config_file;
extern char fatal_error[message_slot_size];
extern char connect_error[message_slot_size];

// The screen's and the log's pending output (output_queue.h). print.cpp and
// log.cpp own them, fill and write them; the relay's loop looks at how full
// they are and whether they wait, each turn, where a call per look would
// show in the counted costs.
struct output_queue;
extern output_queue screen_queue;
extern output_queue log_queue;
// Device data has been shown since the last status message: the relay sets
// it, and the status frame first ends the open line when it is set.
extern bool pending_newline;
// Built once at start-up from settings.color; every status line and the
// relay's line stamps begin with it.
constexpr size_t color_prefix_size = 30;
extern char color_prefix[color_prefix_size];

// Resets settings and session to their start values; tests call it between cases.
void reset_state();

const char *timestamp_type_name(uint32_t type);
// `word` may be null (option given without a value). False when the word is
// none of the known ones: `type` is then the default, and the caller warns.
bool timestamp_type_from_text(const char *word, timestamp_type &type);

// Bounded formatting into a message slot: a longer text is cut, never overflows.
void set_message(char (&slot)[message_slot_size], const char *format, ...)
    __attribute__((format(printf, 2, 3)));
