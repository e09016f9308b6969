// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: typed keys to the device, through the command filter, the
// output mapping, the transmit queue and local echo.
#include "session.h"

#include "key_queue.h"
#include "keys.h"
#include "log.h"
#include "print.h"
#include "state.h"
#include "sys.h"
#include "transmit_queue.h"
#include "wait.h"

#include <cstring>

unsigned char prev_key = 0;

namespace {

transmit_queue tx;

// Set while the transmit queue is being written: the waits for room inside
// that write can only show what is on its way.
bool transmitting = false;

// Set when the keys handled so far end this turn of the relay: after a key
// sent with an output delay, and after a failed device write, the relay
// looks at the device before it takes the next key.
bool turn_over = false;

// The local echo of a unit is its bytes as sent, shown once the unit is on
// its way: before a wait for the device, and before a failed unit's warning.
void echo_through(size_t end) {
    if (!settings.local_echo || end <= tx.echoed)
        return;
    local_echo_bytes(tx.bytes + tx.echoed, end - tx.echoed);
    tx.echoed = end;
}

// While the device takes nothing (flow control held, a board that does not
// read), the screen shows what is on its way and the keyboard is still read:
// keys queue up behind those waiting, and a quit among them ends the program
// once the device has taken nothing for a while, dropping what is unsent.
bool wait_for_device_room(int fd) {
    flush_before_waiting();
    return wait_writable(fd);
}

void flush_transmit() {
    if (tx.len == 0)
        return;
    transmitting = true;
    const int written = write_all(session.fd, tx.bytes, tx.len, tx.sent, wait_for_device_room);
    transmitting = false;
    if (written < 0) {
        // The failed unit's echo, then its warning; the keys after it wait
        // for the next turn, which looks at the device first.
        const transmit_queue::roll_back back = tx.roll_back_at(tx.sent);
        echo_through(back.echo_end);
        // A driver fails writes for a while before a read shows the hangup:
        // one warning for the run, which the units before this one, written
        // whole, have ended.
        if (back.whole_before)
            session.write_failing = false;
        if (!session.write_failing)
            warning_print("Could not write to tty device");
        session.write_failing = true;
        session.tx_total -= back.uncounted;
        typed.pos = back.resume_key;
        prev_key = typed.bytes[typed.pos - 1];
        turn_over = true;
    } else {
        session.write_failing = false;
        echo_through(tx.len);
    }
    if (tx.needs_fsync)
        sync_device();
    tx.reset();
}

void send_key(unsigned char out, size_t key_index) {
    if (out == 0x7f && session.map_odelbs)
        out = 0x08;
    else if (out == '\r' && session.map_ocrnl)
        out = '\n';

    if ((out == '\n' || out == '\r') && session.map_onlcrnl) {
        tx.queue_pair(key_index);
        session.tx_total += 2;
    } else {
        tx.queue_keys(&out, 1, key_index);
        session.tx_total += 1;
    }
    if (settings.output_delay > 0) {
        flush_before_waiting();
        delay_ms(settings.output_delay);
        turn_over = true;
    }
}

// Keys that no mapping or delay touches and that are no command go as a run:
// queued, echoed and counted as each key alone would be.
size_t send_plain_run() {
    if (prev_key == key_prefix || session.map_odelbs || session.map_ocrnl || session.map_onlcrnl ||
        settings.output_delay > 0)
        return 0;
    const unsigned char *keys = typed.bytes + typed.pos;
    size_t len = typed.len - typed.pos;
    if (len > tx.room())
        len = tx.room();
    const void *prefix = memchr(keys, key_prefix, len);
    size_t run =
        prefix ? static_cast<size_t>(static_cast<const unsigned char *>(prefix) - keys) : len;
    if (run == 0)
        return 0;
    tx.queue_keys(keys, run, typed.pos);
    session.tx_total += run;
    prev_key = keys[run - 1];
    typed.pos += run;
    return run;
}

} // namespace

void flush_before_waiting() {
    if (transmitting)
        echo_through(tx.unit_end(tx.sent));
    else
        flush_transmit();
    screen_flush();
    // Not even a call without a log: this runs once per received piece.
    if (settings.log)
        log_flush();
}

bool quit_typed() {
    // From the first key that has not taken effect: the keys in the transmit
    // queue are on their way, and a command key is taken from the queue
    // before what was typed ahead of it is flushed.
    return quit_queued_from(tx.units > 0 ? tx.key_after() : typed.pos > 0 ? typed.pos - 1 : 0);
}

void handle_keys() {
    turn_over = false;
    while (keys_waiting() && !turn_over) {
        if (send_plain_run() > 0)
            continue;
        // Room for a CR LF pair; a run stops short of a full queue.
        if (tx.room() < 2) {
            flush_before_waiting();
            continue;
        }
        unsigned char key = next_key();
        unsigned char out = key;
        bool forward = key != key_prefix;
        if (prev_key == key_prefix) {
            // A command may print, send a break or quit: what was typed
            // before it goes out first.
            flush_before_waiting();
            if (turn_over)
                break;
            key_command(key, prev_key, &out, &forward);
        }
        if (forward)
            send_key(out, typed.pos - 1);
        prev_key = key;
        // With a pause after each key the device's answer comes in between:
        // one key per turn, command keys too.
        if (settings.output_delay > 0)
            turn_over = true;
    }
}

void delay_ms(int ms) {
    // A negative time gives no pause, as intended.
    if (ms > 0)
        pause_ms(ms);
}
