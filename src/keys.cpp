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

void toggle_hex_mode() {
    // The flag is flipped first, so the message names the mode now in force.
    session.hex_mode = !session.hex_mode;
    status_print(session.hex_mode ? "Switched to hexadecimal mode" : "Switched to normal mode");
}

// While waiting, session.fd names a closed descriptor (or standard input
// before the first connection): the line commands must not touch it.
bool device_open() {
    if (session.connected)
        return true;
    // The refusal is reported here, so a line command that gets false has nothing more to say and
    // returns KEY_DONE.
    status_print("No tty device connected");
    return false;
}

// `out` and `forward` are the caller's: a command leaves nothing to send
// unless it says so.
using key_handler = key_action (*)(unsigned char &out, bool &forward);

// The search in quit_queued_from looks for a literal 'q' behind the prefix: moving this command to
// another key means changing that test as well.
key_action quit(unsigned char &, bool &) {
    return KEY_QUIT;
}

key_action send_prefix(unsigned char &out, bool &forward) {
    // The byte 0x14 goes out through the caller, which sends it only because forward is set. In
    // the wait loop both land in scratch variables and nothing is sent.
    out = key_prefix;
    forward = true;
    return KEY_DONE;
}

// Declared ahead of its body because the table names this handler and the handler walks the table.
key_action list_key_commands(unsigned char &, bool &);

key_action ask_break(unsigned char &, bool &) {
    // With no device the message is printed and KEY_DONE returned, so the loop never starts a
    // drain for a break it could not send.
    return device_open() ? KEY_BREAK : KEY_DONE;
}

key_action show_configuration_key(unsigned char &, bool &) {
    status_print("Configuraiton:");
    show_configuration();
    return KEY_DONE;
}

key_action toggle_dtr(unsigned char &, bool &) {
    if (device_open())
        toggle_line("DTR", TIOCM_DTR);
    return KEY_DONE;
}

key_action toggle_rts(unsigned char &, bool &) {
    if (device_open())
        toggle_line("RTS", TIOCM_RTS);
    return KEY_DONE;
}

key_action toggle_echo(unsigned char &, bool &) {
    // The setting itself is flipped, so the configuration listing shows the new state.
    settings.local_echo = !settings.local_echo;
    return KEY_DONE;
}

key_action toggle_hex(unsigned char &, bool &) {
    toggle_hex_mode();
    return KEY_DONE;
}

// Queued like every other output: the loop writes it before it waits.
key_action clear_screen(unsigned char &, bool &) {
    // ESC c is the terminal's full reset, not just an erase; the length 2 leaves out the closing
    // NUL.
    screen_put("\033c", 2);
    return KEY_DONE;
}

key_action show_lines(unsigned char &, bool &) {
    if (device_open())
        show_line_states();
    return KEY_DONE;
}

key_action show_statistics(unsigned char &, bool &) {
    status_print("Statistics:");
    // Both totals come from the session record, so this needs no open device and works during the
    // wait too.
    status_print(" Sent %" PRIu64 " bytes", session.tx_total);
    status_print(" Received %" PRIu64 " bytes", session.rx_total);
    return KEY_DONE;
}

key_action toggle_timestamps(unsigned char &, bool &) {
    // Any format other than none is switched off, and the next press always gives the 24-hour one:
    // a different format set at the start does not come back.
    settings.timestamp = settings.timestamp == TIMESTAMP_NONE ? TIMESTAMP_24HOUR : TIMESTAMP_NONE;
    return KEY_DONE;
}

key_action show_version(unsigned char &, bool &) {
    status_print("vok v%s", VOK_VERSION);
    return KEY_DONE;
}

// One row per command, in the order ctrl-t ? lists them: the list and the
// dispatch are both made from here.
struct key_row {
    unsigned char key;
    const char *help;
    key_handler run;
};

// Keys must be unique, since dispatch stops at the first match: a second row for the same key
// would be listed but never run.
constexpr key_row key_rows[] = {
    {'?', "List available key commands", list_key_commands},
    {'b', "Send break", ask_break},
    {'c', "Show configuration", show_configuration_key},
    {'d', "Toggle DTR line", toggle_dtr},
    {'e', "Toggle local echo mode", toggle_echo},
    {'h', "Toggle hexadecimal mode", toggle_hex},
    {'l', "Clear screen", clear_screen},
    {'L', "Show line states", show_lines},
    {'q', "Quit", quit},
    {'r', "Toggle RTS line", toggle_rts},
    {'s', "Show statistics", show_statistics},
    {'t', "Send ctrl-t key code", send_prefix},
    {'T', "Toggle line timestamp mode", toggle_timestamps},
    {'v', "Show version", show_version},
};

key_action list_key_commands(unsigned char &, bool &) {
    status_print("Key commands:");
    for (const key_row &row : key_rows)
        status_print(" ctrl-t %c   %s", row.key, row.help);
    return KEY_DONE;
}

} // namespace

// With key_before 0x14, 'q' gives KEY_QUIT and 't' sets *out to 0x14 and *forward to true.
key_action key_command(unsigned char key, unsigned char key_before, unsigned char *out,
                       bool *forward) {
    unsigned char scratch_out;
    bool scratch_forward;
    // Handlers take references, so a null from the caller is replaced by a local whose value is
    // thrown away.
    if (out == nullptr)
        out = &scratch_out;
    if (forward == nullptr)
        forward = &scratch_forward;

    // An ordinary key leaves *out and *forward as the caller set them; only a key behind the
    // prefix has forwarding cleared.
    if (key_before != key_prefix)
        return KEY_DONE;
    *forward = false;

    // Any other byte is swallowed: no command, nothing sent.
    for (const key_row &row : key_rows) {
        // Case counts: 'l' clears the screen, 'L' shows the line states.
        if (row.key == key)
            return row.run(*out, *forward);
    }
    return KEY_DONE;
}

void show_configuration() {
    if (config_file && config_file->path) {
        status_print(" Path: %s", config_file->path);
        // A section is named only beneath the path of its file.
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
    // The stored flag is the negative one, so the words are swapped.
    status_print(" Auto connect: %s", settings.no_autoconnect ? "disabled" : "enabled");
    if (settings.map[0] != '\0')
        status_print(" Map flags: %s", settings.map);
    // The name can still be null while logging is on, and %s must not be given a null pointer.
    if (settings.log)
        status_print(" Log file: %s", settings.log_filename ? settings.log_filename : "");
}
