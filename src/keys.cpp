// SPDX-License-Identifier: GPL-2.0-or-later
#include "keys.h"

#include "config_file.h"
#include "port.h"
#include "print.h"
#include "state.h"

#include <cinttypes>
#include <cstdlib>
#include <sys/ioctl.h>

namespace {

void list_key_commands() {
    static const char *const lines[] = {
        "Key commands:",
        " ctrl-t ?   List available key commands",
        " ctrl-t b   Send break",
        " ctrl-t c   Show configuration",
        " ctrl-t d   Toggle DTR line",
        " ctrl-t e   Toggle local echo mode",
        " ctrl-t h   Toggle hexadecimal mode",
        " ctrl-t l   Clear screen",
        " ctrl-t L   Show line states",
        " ctrl-t q   Quit",
        " ctrl-t r   Toggle RTS line",
        " ctrl-t s   Show statistics",
        " ctrl-t t   Send ctrl-t key code",
        " ctrl-t T   Toggle line timestamp mode",
        " ctrl-t v   Show version",
    };
    for (const char *line : lines)
        status_print("%s", line);
}

// The flag and the print function change together, so session.hex_mode says which of the two
// printers session.print_byte points at. Changing one without the other would make the next toggle
// pick the wrong branch.
void toggle_hex_mode() {
    if (session.hex_mode) {
        session.hex_mode = false;
        session.print_byte = print_normal;
        status_print("Switched to normal mode");
    } else {
        session.hex_mode = true;
        session.print_byte = print_hex;
        status_print("Switched to hexadecimal mode");
    }
}

void show_statistics() {
    status_print("Statistics:");
    status_print(" Sent %" PRIu64 " bytes", session.tx_total);
    status_print(" Received %" PRIu64 " bytes", session.rx_total);
}

// Queued like every other output: the loop writes it before it waits.
void clear_screen() {
    // ESC c is the terminal's full reset, so it restores modes and colours as well as emptying the
    // screen. The length is given by hand: two bytes, ESC and "c".
    screen_put("\033c", 2);
}

// While waiting, session.fd names a closed descriptor (or standard input
// before the first connection): the line commands must not touch it.
bool device_open() {
    if (session.connected)
        return true;
    // The refusal is reported here, so a caller just skips its action when this returns false.
    status_print("No tty device connected");
    return false;
}

} // namespace

// Works on a pair of keys: `key` is a command when `key_before` was the prefix. Commands that can
// finish at once run here; a quit or a break is handed back through the return value for the loop
// to carry out.
key_action key_command(unsigned char key, unsigned char key_before, unsigned char *out,
                       bool *forward) {
    unsigned char scratch_out;
    bool scratch_forward;
    // With null pointers replaced by locals, the code below can write through both without testing
    // them again.
    if (out == nullptr)
        out = &scratch_out;
    if (forward == nullptr)
        forward = &scratch_forward;

    // An ordinary key leaves `out` and `forward` untouched, so whatever the caller put there
    // stands. After the prefix, forwarding is off unless a command turns it on, which keeps
    // command letters from reaching the device.
    if (key_before != key_prefix)
        return KEY_DONE;
    *forward = false;

    switch (key) {
    case 'q':
        return KEY_QUIT;
    // The way to send the prefix itself: ctrl-t followed by t forwards the single byte 0x14 in
    // place of the letter.
    case 't':
        *out = key_prefix;
        *forward = true;
        break;
    case '?':
        list_key_commands();
        break;
    case 'b':
        // With no device connected this ends as KEY_DONE, so the loop is not asked for a break it
        // could not send.
        if (device_open())
            return KEY_BREAK;
        break;
    case 'c':
        status_print("Configuraiton:");
        show_configuration();
        break;
    case 'd':
        if (device_open())
            toggle_line("DTR", TIOCM_DTR);
        break;
    case 'e':
        settings.local_echo = !settings.local_echo;
        break;
    case 'h':
        toggle_hex_mode();
        break;
    case 'l':
        clear_screen();
        break;
    case 'L':
        if (device_open())
            show_line_states();
        break;
    case 'r':
        if (device_open())
            toggle_line("RTS", TIOCM_RTS);
        break;
    case 's':
        show_statistics();
        break;
    case 'T':
        // Any format other than none counts as on: from another format the first press gives none,
        // and the second gives 24hour, not the earlier format.
        settings.timestamp =
            settings.timestamp == TIMESTAMP_NONE ? TIMESTAMP_24HOUR : TIMESTAMP_NONE;
        break;
    case 'v':
        status_print("vok v%s", VOK_VERSION);
        break;
    // An unknown letter after the prefix is swallowed silently, with forwarding already off.
    default:
        break;
    }
    return KEY_DONE;
}

// Prints the settings as they are at the moment of the call, so echo or timestamps toggled by key
// show their new state.
void show_configuration() {
    // The section is looked at only when there is a path, and is left out when no section is
    // active.
    if (config_file && config_file->path) {
        status_print(" Path: %s", config_file->path);
        if (config_file->section)
            status_print(" Active config section: %s", config_file->section);
    }
    status_print(" TTY device: %s", settings.tty);
    status_print(" Baudrate: %u", settings.baudrate);
    status_print(" Databits: %d", settings.databits);
    status_print(" Flow: %s", settings.flow);
    status_print(" Stopbits: %d", settings.stopbits);
    status_print(" Parity: %s", settings.parity);
    status_print(" Local echo: %s", settings.local_echo ? "enabled" : "disabled");
    status_print(" Timestamps: %s", timestamp_type_name(settings.timestamp));
    status_print(" Output delay: %d", settings.output_delay);
    // The setting is stored as a negative, so the words are swapped: true prints "disabled".
    status_print(" Auto connect: %s", settings.no_autoconnect ? "disabled" : "enabled");
    if (settings.map[0] != '\0')
        status_print(" Map flags: %s", settings.map);
    // For an automatic log the name shown is the generated one, because log_open stores it back in
    // the settings.
    if (settings.log)
        status_print(" Log file: %s", settings.log_filename ? settings.log_filename : "");
}
