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

#include <cerrno>
#include <cstring>
#include <unistd.h>

unsigned char prev_key = 0;

namespace {

transmit_queue tx;

// Set while the device is full, with the moment the queue last moved.
bool tx_waiting = false;
int64_t tx_moved_ms = 0;

// Set when the keys handled so far end this turn of the relay: after a key
// sent with an output delay, and after a failed device write, the relay
// looks at the device before it takes the next key.
bool turn_over = false;
// Set when the key just queued is followed by the output delay's pause,
// which begins once it is out.
bool pause_due = false;

// The local echo of a unit is its bytes as sent, shown once the unit is on
// its way: before the relay waits for the device, and before a failed
// unit's warning.
void echo_through(size_t end) {
    if (!settings.local_echo || end <= tx.echoed)
        return;
    local_echo_bytes(tx.data + tx.echoed, end - tx.echoed);
    tx.echoed = end;
}

void transmit_failed() {
    // The failed unit's echo, then its warning; the keys after it wait for
    // the next turn, which looks at the device first.
    const transmit_queue::roll_back back = tx.roll_back_at(tx.sent);
    echo_through(back.echo_end);
    // A driver fails writes for a while before a read shows the hangup: one
    // warning for the run, which the units before this one, written whole,
    // have ended.
    if (back.whole_before)
        session.write_failing = false;
    if (!session.write_failing)
        warning_print("Could not write to tty device");
    session.write_failing = true;
    session.tx_total -= back.uncounted;
    prev_key = take_back_to(back.resume_key);
    turn_over = true;
}

void send_key(unsigned char out, uint64_t key_index) {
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
        pause_due = true;
        turn_over = true;
    }
}

// Keys that no mapping or delay touches and that are no command go as a run:
// queued, echoed and counted as each key alone would be.
size_t send_plain_run() {
    // Looked at all together, without a branch each: this runs for every
    // typed batch.
    if ((prev_key == key_prefix) | session.map_odelbs | session.map_ocrnl | session.map_onlcrnl |
        (settings.output_delay > 0))
        return 0;
    const unsigned char *keys = waiting_keys();
    size_t len = waiting_count();
    if (len > tx.room())
        len = tx.room();
    const void *prefix = memchr(keys, key_prefix, len);
    size_t run =
        prefix ? static_cast<size_t>(static_cast<const unsigned char *>(prefix) - keys) : len;
    if (run == 0)
        return 0;
    // Lent, not copied, into an empty queue: the keys stay put until the
    // write, which comes before the keyboard is read again.
    if (tx.len == 0)
        tx.lend_keys(keys, run, key_number());
    else
        tx.queue_keys(keys, run, key_number());
    session.tx_total += run;
    prev_key = keys[run - 1];
    take_keys(run);
    return run;
}

} // namespace

write_result transmit() {
    if (tx.len == 0)
        return WRITE_DONE;
    const size_t before = tx.sent;
    // The first write inline: on the path of every typed batch it takes all.
    int result = 0;
    const ssize_t n = write(session.fd, tx.data + tx.sent, tx.len - tx.sent);
    if (n == static_cast<ssize_t>(tx.len - tx.sent)) {
        tx.sent = tx.len;
    } else if (n == 0) {
        errno = EAGAIN;
        result = -1;
    } else if (n > 0 || errno == EINTR) {
        tx.sent += n > 0 ? static_cast<size_t>(n) : 0;
        result = write_some(session.fd, tx.data, tx.len, tx.sent);
    } else {
        result = -1;
    }
    if (result < 0 && errno == EAGAIN) {
        // What is on its way shows before the relay waits for room.
        echo_through(tx.unit_end(tx.sent));
        // The keyboard is read while the rest waits, and the key queue may
        // move lent keys to make room.
        tx.own();
        if (!tx_waiting || tx.sent != before)
            tx_moved_ms = monotonic_ms();
        tx_waiting = true;
        return WRITE_PENDING;
    }
    const bool failed = result < 0;
    if (failed) {
        transmit_failed();
    } else {
        session.write_failing = false;
        echo_through(tx.len);
    }
    if (tx.needs_fsync)
        sync_device();
    tx.reset();
    tx_waiting = false;
    settle_keys();
    return failed ? WRITE_FAILED : WRITE_DONE;
}

bool transmit_pending() {
    return tx.len > 0;
}

bool transmit_stalled_since(int64_t *since) {
    *since = tx_moved_ms;
    return tx_waiting;
}

bool take_pause_due() {
    const bool due = pause_due && tx.len == 0;
    if (due)
        pause_due = false;
    return due;
}

bool quit_typed() {
    // From the first key that has not taken effect: the keys in the transmit
    // queue are on their way, and a command key is taken from the queue only
    // once what was typed ahead of it is out.
    return quit_queued_from(key_number());
}

void drop_transmit() {
    tx.reset();
    tx_waiting = pause_due = false;
    settle_keys();
}

bool relay_held_by(bool breaking) {
    // Without a branch each: a turn of keys looks here first. The calls are
    // made first, since a call on the right of a bitwise operator reads as
    // a logical one mistyped.
    const bool screen_full = output_full(screen_queue);
    const bool log_full = output_full(log_queue);
    return screen_full | log_full | breaking;
}

turn_end handle_keys(bool breaking, bool resumed) {
    if (!resumed) {
        turn_over = false;
        // A plain run adds at most a transmit queue's echo: the screen's and
        // the log's mark is looked at before each turn's first run and each
        // command.
        if (relay_held_by(breaking))
            return TURN_HELD;
    }
    while (keys_waiting() && !turn_over) {
        if (send_plain_run() > 0)
            continue;
        if (relay_held_by(breaking))
            return TURN_HELD;
        // Room for a CR LF pair; a run stops short of a full queue.
        if (tx.room() < 2)
            return TURN_WRITE;
        // A command may print, send a break or quit: what was typed before it
        // goes out first.
        if (prev_key == key_prefix && tx.len > 0)
            return TURN_WRITE;
        unsigned char key = next_key();
        unsigned char out = key;
        bool forward = key != key_prefix;
        bool break_asked = false;
        if (prev_key == key_prefix) {
            const key_action action = key_command(key, prev_key, &out, &forward);
            if (action == KEY_QUIT)
                return TURN_QUIT;
            break_asked = action == KEY_BREAK;
        }
        if (forward)
            send_key(out, key_number() - 1);
        prev_key = key;
        if (tx.len == 0)
            settle_keys();
        // With a pause after each key the device's answer comes in between:
        // one key per turn, command keys too.
        if (settings.output_delay > 0)
            turn_over = true;
        // The break's key sends nothing, so the break starts here as it would
        // have at the key; the loop owns the break and resumes the turn.
        if (break_asked)
            return TURN_BREAK;
    }
    return turn_over ? TURN_OVER : TURN_DONE;
}
