// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the relay's one loop, in its two states: connected to the
// device, and waiting for it.
//
// The order the relay keeps. It takes the device's bytes and the keys in
// pieces, yet the screen, the device and the log get what a relay of one
// byte per read gives them, in the same order:
// - a received byte has the place among the keys' echo that a relay which
//   read the device between two keys would give it: it may wait for the
//   turn of keys in progress, never for a whole paste. Keys are handled in
//   turns of at most key_turn_size, and after each turn the device is read
//   if the poll says it has something, whatever keys still wait and
//   whatever the transmit queue waits for;
// - the screen shows received bytes (with their stamps and mappings), the
//   local echo of sent keys and the status lines in the order they happen:
//   a key's echo before its write waits for room or its failure is warned
//   about;
// - the device gets the keys in the order typed, all of them written before
//   a command that follows them acts; the output delay's pause holds the
//   next key, and only the keys: the device is read, and the screen and the
//   log written, all through it;
// - the log gets the same bytes as the screen's data, raw and unrendered,
//   with the stamps, in the same order;
// - before the relay waits, everything pending is written once
//   (write_pending); what an output does not take then waits in its queue
//   for POLLOUT, and no write ever waits.
//
// How the loop keeps it: each turn plans its wait from a view of the state
// (plan_turn), waits, and runs one handler per ready slot. The device is
// read, a turn at a time (device_turn), whenever the screen and the log are
// below their mark; keys take their turn whenever no pause, break, mark or
// unsent transmit queue holds them. The keyboard is read whenever the key
// queue has room, so that a quit is seen behind any paste up to the queue's
// size; a quit, or the keyboard's end, with anything still ahead of it acts
// after stalled_quit_ms at most, and what had not gone by then is dropped.
// The ending signals are watched in every wait. A quit is a state the loop
// returns on; the exit chain runs from the top.
#include "session.h"

#include "key_queue.h"
#include "log.h"
#include "loop_plan.h"
#include "port.h"
#include "print.h"
#include "read_sizes.h"
#include "state.h"
#include "sys.h"
#include "wait.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The break waits this long at most for the driver to send what it holds:
// on a line held by flow control that never ends, and the break is dropped
// like a failed one. The driver tells no poll when it is empty: it is asked
// every drain_step_ms.
constexpr int break_drain_ms = 1000;

// The loop's timers, -1 when off.
int64_t pause_until = -1;
int64_t break_deadline = -1;

enum loop_state : uint32_t { CONNECTED, WAITING };

bool relay_held() {
    return relay_held_by(break_deadline >= 0);
}

} // namespace

namespace {

// What a poll reports for a descriptor that takes bytes, or whose error a
// write will show.
constexpr short writable_events = POLLOUT | POLLERR | POLLHUP | POLLNVAL;

// One write of an output, unless it is known to be full and its poll has
// not said otherwise.
void write_once(output_queue &q, bool polled) {
    if (output_pending(q) && (polled || !q.waiting) && output_write(q) == WRITE_FAILED)
        // A terminal that went away is reported by the hang-up signal; what
        // it did not take is dropped.
        output_clear(q);
}

// The one point before each wait where what is pending goes out: the device
// first, whose echo joins the screen's queue, then the screen and the log.
void write_pending(loop_state state) {
    int64_t since;
    if (state == CONNECTED && transmit_pending() && !transmit_stalled_since(&since))
        transmit();
    if (state == CONNECTED && take_pause_due())
        pause_until = monotonic_ms() + settings.output_delay;
    write_once(screen_queue, false);
    // Not even a call without a log: this runs once per received piece.
    if (settings.log && !log_queue.waiting)
        log_write();
}

void drain_for_break();

// ctrl-t b: the break goes once the driver has sent what it holds.
void start_break() {
    break_deadline = monotonic_ms() + break_drain_ms;
    drain_for_break();
}

// The turn goes on after the break its key asked for. Rare, and kept out of
// the loop's own code, which the relay's every piece runs through.
[[gnu::noinline]] turn_end break_and_go_on() {
    start_break();
    return handle_keys(break_deadline >= 0, true);
}

// At most this many keys are handled in one turn: then the device gets its
// turn if it has something. The same in every build, so that the turns fall
// at the same keys whatever the read sizes.
constexpr size_t key_turn_size = 8192;

// One turn of keys: until a key has to wait (for room, a pause, an output
// below its mark) or the turn is full. False on the quit.
bool take_turn() {
    const uint64_t end = key_number() + key_turn_size;
    while (keys_waiting() && pause_until < 0 && key_number() < end) {
        turn_end asked = handle_keys(break_deadline >= 0, false);
        while (asked == TURN_BREAK)
            asked = break_and_go_on();
        switch (asked) {
        case TURN_QUIT:
            return false;
        case TURN_WRITE:
            if (transmit() == WRITE_DONE)
                continue;
            return true;
        default:
            return true;
        }
    }
    return true;
}

void drain_for_break() {
    int queued = 0;
    if (ioctl(session.fd, TIOCOUTQ, &queued) < 0 || queued <= 0) {
        break_deadline = -1;
        send_break();
        return;
    }
    if (monotonic_ms() >= break_deadline)
        break_deadline = -1;
}

// Received bytes not handled yet. A piece is handled only while the screen
// and the log are below their mark, and near the mark a byte at a time, so
// that it stops at the very byte where a relay of one byte per read would
// stop reading; the rest waits here as it would in the driver.
unsigned char received[device_read_size];
size_t received_at = 0;
size_t received_len = 0;

// A received byte makes at most this much of the screen or the log (a line
// stamp's frame with the colour prefix, a hexadecimal byte, a mapped line
// end); without stamps, mappings or hexadecimal mode exactly one.
constexpr size_t most_per_byte = 80;

// How many of the next `n` received bytes go before the screen or the log
// may reach its mark: all of them when even their worst case stays below it,
// none when one is at its mark already.
size_t below_mark(size_t n) {
    const size_t screen_pending = screen_queue.len - screen_queue.sent;
    const size_t log_pending = settings.log ? log_queue.len - log_queue.sent : 0;
    const size_t most = screen_pending > log_pending ? screen_pending : log_pending;
    if (most >= output_mark)
        return 0;
    const bool plain = !session.hex_mode && !session.map_inlcrnl &&
                       settings.timestamp == TIMESTAMP_NONE && !line_stamp_pending();
    const size_t per_byte = plain ? 1 : most_per_byte;
    if (most + n * per_byte >= output_mark) {
        n = (output_mark - most) / per_byte;
        if (n == 0)
            n = 1;
    }
    return n;
}

// What was read and waits, as far as the marks let it go. False when some
// still waits.
bool handle_pending_received() {
    while (received_at < received_len) {
        const size_t n = below_mark(received_len - received_at);
        if (n == 0)
            return false;
        handle_received(received + received_at, n);
        received_at += n;
    }
    received_at = received_len = 0;
    return true;
}

// The device's turn: what one read of device_turn_size bytes takes, handled
// as far as the marks let it go; what they hold back waits for the next
// turn, which ends once it is out. The same in every build: a relay that
// reads less per call reads, one call after another, what the driver held
// when the turn began, and a turn the marks cut short goes on from there.
constexpr size_t device_turn_size = 16384;
static_assert(device_read_size <= device_turn_size);
constexpr bool reads_less = device_read_size < device_turn_size;

// In a build that reads less per call: what is still to be read of a turn
// the marks cut short.
size_t turn_rest = 0;

size_t turn_bytes() {
    if constexpr (!reads_less)
        return device_turn_size;
    int held = 0;
    // Nothing held while the poll said readable: the read shows the end or
    // the error.
    if (ioctl(session.fd, FIONREAD, &held) < 0 || held <= 0)
        return 1;
    return static_cast<size_t>(held) < device_turn_size ? static_cast<size_t>(held)
                                                        : device_turn_size;
}

// False when the session is over.
bool device_turn() {
    size_t left;
    if (received_len > 0) {
        if (!handle_pending_received())
            return true;
        left = turn_rest;
        turn_rest = 0;
        if (left == 0)
            return true;
    } else {
        left = turn_bytes();
    }
    for (;;) {
        const ssize_t n =
            read_retry(session.fd, received, left < device_read_size ? left : device_read_size);
        if (n <= 0) {
            if (nothing_read(n))
                return true;
            set_message(connect_error, "Could not read from tty device");
            note_device_lost();
            return false;
        }
        const size_t len = static_cast<size_t>(n);
        // The usual piece, far below the marks, goes whole and straight
        // from here: nothing of it waits.
        if (below_mark(len) == len) {
            handle_received(received, len);
        } else {
            received_len = len;
            if (!handle_pending_received()) {
                if constexpr (reads_less)
                    turn_rest = left - len;
                return true;
            }
        }
        if (len >= left || len < device_read_size)
            return true;
        left -= len;
    }
}

loop_end leave_session() {
    // What the driver held is gone with the device as well.
    received_at = received_len = turn_rest = 0;
    drop_transmit();
    const bool restored = restore_device();
    pause_until = break_deadline = -1;
    forget_quit();
    return restored ? LOOP_ENDED : LOOP_STOPPED;
}

// Whether anything is still to go ahead of a quit or of the keyboard's end.
bool anything_ahead(bool connected) {
    return keys_waiting() || (connected && transmit_pending());
}

// The reads of a turn, the same for every turn: the device's turn as
// planned (what waits from before, or else what the driver has; never what
// a mark reached meanwhile holds), and the keyboard's next batch. False when
// the session is over.
bool take_reads(const struct pollfd *fds, bool read_device) {
    if (read_device && (received_len > 0 || (fds[DEVICE].revents & readable_events)) &&
        !device_turn())
        return false;
    if ((fds[KEYBOARD].revents & readable_events) && read_keys() == KEYS_ENDED)
        note_keyboard_ended(monotonic_ms());
    return true;
}

// The relay's most frequent turn, connected: nothing on its way to the
// device, no pause or break, the screen and the log below their mark and
// waiting for nothing, no key and no received byte waiting, the keyboard
// open. Its plan never changes: it is made once, and the turn goes without
// the looks at what holds the relay.
bool quiet_turn_due() {
    // Looked at all together, without a branch each: this runs every turn.
    // Both timers, and the keyboard's end, are off when all are negative.
    const bool off = (pause_until & break_deadline & keyboard_ended_at()) < 0;
    const bool screen_full = output_full(screen_queue);
    const bool log_full = output_full(log_queue);
    const bool sending = transmit_pending();
    const bool typed = keys_waiting();
    const bool held = screen_queue.waiting | log_queue.waiting | screen_full | log_full;
    return off & !held & !sending & !typed & (received_len == 0);
}

loop_plan quiet_plan() {
    loop_view view;
    view.device_fd = session.fd;
    return plan_turn(view);
}

template <loop_state state> [[gnu::flatten]] loop_end run_loop() {
    constexpr bool connected = state == CONNECTED;
    loop_plan quiet = quiet_plan();
    for (;;) {
        if (keys_waiting()) {
            if (connected ? !transmit_pending() && !take_turn() : !take_waiting_keys())
                return LOOP_QUIT;
        }
        write_pending(state);
        if (connected && quiet_turn_due()) {
            if (wait_ready(quiet.fds, SLOTS, quiet.timeout_ms) == wait_stopped)
                return LOOP_STOPPED;
            if (!take_reads(quiet.fds, true))
                return leave_session();
            continue;
        }

        // A quit behind whatever is ahead of it, and the keyboard's end,
        // act once they have waited long enough for it.
        const int64_t now = monotonic_ms();
        const quit_due due = quit_check(anything_ahead(connected), now);
        if (due == QUIT_NOW)
            return LOOP_QUIT;
        if (due == QUIT_KEYBOARD_ENDED) {
            // Waiting, no session is left to end: the program ends.
            if (!connected) {
                set_message(fatal_error, "Could not read from stdin");
                return LOOP_FAILED;
            }
            set_message(connect_error, "Could not read from stdin");
            return leave_session();
        }

        loop_view view;
        view.connected = connected;
        view.keyboard = keyboard_ended_at() < 0 && key_queue_has_room();
        view.keys_waiting = keys_waiting();
        view.sending = connected && transmit_pending();
        view.screen_waiting = screen_queue.waiting;
        view.log_waiting = log_queue.waiting;
        view.outputs_full = output_full(screen_queue) || output_full(log_queue);
        view.received_waiting = received_len > 0;
        view.now = now;
        view.pause_until = pause_until;
        view.break_deadline = break_deadline;
        view.act_at = quit_act_at();
        view.next_look = connected ? -1 : wait_next_look_ms();
        view.device_fd = session.fd;
        view.screen_fd = screen_queue.fd;
        view.log_fd = log_queue.fd;
        view.watch_fd = connected ? -1 : wait_watch_fd();
        loop_plan plan = plan_turn(view);
        struct pollfd *fds = plan.fds;

        const int ready = wait_ready(fds, SLOTS, plan.timeout_ms);
        if (ready == wait_stopped)
            return LOOP_STOPPED;
        if (ready > 0) {
            if (view.sending && (fds[DEVICE].revents & writable_events))
                transmit();
            if (fds[SCREEN].revents & writable_events)
                write_once(screen_queue, true);
            if (fds[LOG].revents & writable_events)
                log_write();
        }
        const int64_t after = monotonic_ms();
        if (pause_until >= 0 && after >= pause_until)
            pause_until = -1;
        if (break_deadline >= 0)
            drain_for_break();
        if (!take_reads(fds, plan.read_device))
            return leave_session();
        if (!connected) {
            // The keys before the look: a look that finds the node ends the
            // wait, and the session gets none of them.
            if (!take_waiting_keys())
                return LOOP_QUIT;
            if (wait_woke(fds[WATCH].revents & readable_events, ready, after,
                          fds[KEYBOARD].revents & readable_events))
                return LOOP_ENDED;
        }
    }
}

} // namespace

loop_end run_session() {
    // A signal that came while nothing waited, or a wait that stopped where
    // no result could say so (stdio's), ends the program before the device
    // is touched.
    if (ending_signal() != 0 || waits_stopped())
        return LOOP_STOPPED;
    loop_end why;
    if (!connect_device(why))
        return why;
    return run_loop<CONNECTED>();
}

bool take_waiting_keys() {
    // As while connected: a command's output that reaches the mark holds the
    // next one.
    while (keys_waiting() && !relay_held()) {
        if (wait_take_key() == KEY_QUIT)
            return false;
    }
    return true;
}

loop_end wait_for_device() {
    const loop_end end = wait_enter() ? LOOP_ENDED : run_loop<WAITING>();
    wait_leave();
    return end;
}
