// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the relay's one loop, in its two states: connected to the
// device, and waiting for it.
//
// The order the relay keeps. It takes the device's bytes and the keys in
// pieces, yet the screen, the device and the log get exactly what a relay
// of one byte per read would give them, in the same order:
// - the screen shows received bytes (with their stamps and mappings), the
//   local echo of sent keys and the status lines in the order they happen:
//   a key's echo after the bytes received before it was read, and before
//   its write waits for room or its failure is warned about;
// - the device gets the keys in the order typed, all of them written before
//   a command that follows them acts; after a key sent with an output delay
//   or a failed write, the relay looks at the device (taking at most one
//   byte) before the next key;
// - the log gets the same bytes as the screen's data, raw and unrendered,
//   with the stamps, in the same order;
// - before the relay waits, everything pending is written once
//   (write_pending); what an output does not take then waits in its queue
//   for POLLOUT, and no write ever waits.
//
// How the loop keeps it: the device is read only while nothing is on its
// way to it, no pause or break holds the relay, the screen and the log are
// below their mark, and no key read before waits (but after a turn that
// ends on a delay or a failed write); keys are handled under the same rule,
// a turn at a time (take_turns). The keyboard is read whenever the key queue has room,
// so that a quit is seen behind any amount of typing, and the ending
// signals are watched in every wait. A quit is a state the loop returns on;
// the exit chain runs from the top.
#include "session.h"

#include "key_queue.h"
#include "log.h"
#include "port.h"
#include "print.h"
#include "read_sizes.h"
#include "state.h"
#include "sys.h"
#include "wait.h"

#include <cstdlib>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// How long an output that takes nothing, a pause or a break's drain may hold
// back a quit typed meanwhile: a slow output that still moves gets the keys
// before the quit sent, shown or logged first; one that takes nothing does
// not, and what it holds is dropped.
constexpr int stalled_quit_ms = 500;
// The break waits this long at most for the driver to send what it holds:
// on a line held by flow control that never ends, and the break is dropped
// like a failed one. The driver tells no poll when it is empty: it is asked
// at this pace.
constexpr int break_drain_ms = 1000;
constexpr int drain_step_ms = 10;

// The loop's timers, -1 when off.
int64_t pause_until = -1;
int64_t pause_began = 0;
int64_t break_deadline = -1;
int64_t break_moved_ms = 0;
int break_queued = 0;

// Set after a turn that ended on a key sent with a delay or a failed write:
// the next turn comes after a look at the device.
bool look_first = false;
bool keyboard_ended = false;

enum loop_state : uint32_t { CONNECTED, WAITING };

} // namespace

bool relay_held() {
    // Without a branch each: a turn of keys looks here first. The calls are
    // made first, since a call on the right of a bitwise operator reads as
    // a logical one mistyped.
    const bool screen_full = output_full(screen_queue);
    const bool log_full = output_full(log_queue);
    return screen_full | log_full | (break_deadline >= 0);
}

namespace {

// What a poll reports for a descriptor that takes bytes, or whose error a
// write will show.
constexpr short writable_events = POLLOUT | POLLERR | POLLHUP | POLLNVAL;

// One write of the transmit queue: a failed one ends the turn, and the next
// turn looks at the device first.
write_result send_pending() {
    const write_result result = transmit();
    if (result == WRITE_FAILED)
        look_first = true;
    return result;
}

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
        send_pending();
    if (state == CONNECTED && take_pause_due()) {
        pause_began = monotonic_ms();
        pause_until = pause_began + settings.output_delay;
    }
    write_once(screen_queue, false);
    // Not even a call without a log: this runs once per received piece.
    if (settings.log && !log_queue.waiting)
        log_write();
}

// Keys take turns until one has to wait: for the device's answer, for room,
// for an output below its mark. False on the quit.
bool take_turns() {
    while (keys_waiting() && pause_until < 0 && !look_first) {
        switch (handle_keys()) {
        case TURN_QUIT:
            return false;
        case TURN_WRITE:
            if (send_pending() == WRITE_DONE)
                continue;
            return true;
        case TURN_OVER:
            look_first = true;
            return true;
        default:
            return true;
        }
    }
    return true;
}

// How long whatever holds the relay has held it: the longest a pending
// output has taken nothing, a pause or a break's drain; -1 when nothing
// holds it. `fd` is the output, when it is one.
int64_t held_for(int64_t now, int *fd) {
    int64_t longest = -1;
    int64_t since;
    *fd = -1;
    auto consider = [&](int64_t from, int output) {
        if (now - from > longest) {
            longest = now - from;
            *fd = output;
        }
    };
    if (transmit_stalled_since(&since))
        consider(since, session.fd);
    if (screen_queue.waiting)
        consider(screen_queue.moved_ms, screen_queue.fd);
    if (log_queue.waiting)
        consider(log_queue.moved_ms, log_queue.fd);
    if (pause_until >= 0)
        consider(pause_began, -1);
    if (break_deadline >= 0)
        consider(break_moved_ms, -1);
    return longest;
}

void drain_for_break(int64_t now) {
    int queued = 0;
    if (ioctl(session.fd, TIOCOUTQ, &queued) < 0 || queued <= 0) {
        break_deadline = -1;
        send_break();
        return;
    }
    if (queued < break_queued)
        break_moved_ms = now;
    break_queued = queued;
    if (now >= break_deadline)
        break_deadline = -1;
}

int shorter(int timeout, int64_t deadline) {
    const int left = ms_until(deadline);
    return timeout < 0 || left < timeout ? left : timeout;
}

// The poll's entries, each at a place of its own; a descriptor not watched
// this time is -1, which poll passes over.
enum poll_slot : uint32_t { KEYBOARD, DEVICE, SCREEN, LOG, WATCH, SLOTS };

// Kept from turn to turn: only the descriptors change (poll sets every
// revents).
struct pollfd fds[SLOTS + 1] = {{-1, POLLIN, 0},  {-1, POLLIN, 0}, {-1, POLLOUT, 0},
                                {-1, POLLOUT, 0}, {-1, POLLIN, 0}, {}};
// Whether fds holds the quiet turn's set (see there).
bool quiet_set = false;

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

void handle_pending_received(size_t at_most) {
    while (received_at < received_len && at_most > 0) {
        size_t n = received_len - received_at;
        if (n > at_most)
            n = at_most;
        n = below_mark(n);
        if (n == 0)
            break;
        handle_received(received + received_at, n);
        received_at += n;
        at_most -= n;
    }
    if (received_at == received_len)
        received_at = received_len = 0;
}

// At most `size` bytes from the device; false when the session is over.
bool take_from_device(size_t size) {
    ssize_t n = read_retry(session.fd, received, size);
    if (n > 0) {
        const size_t len = static_cast<size_t>(n);
        // The usual piece, far below the marks, goes whole and straight
        // from here: nothing of it waits.
        if (below_mark(len) == len) {
            handle_received(received, len);
            return true;
        }
        received_len = len;
        handle_pending_received(len);
        return true;
    }
    if (nothing_read(n))
        return true;
    set_message(connect_error, "Could not read from tty device");
    note_device_lost();
    return false;
}

loop_end leave_session() {
    // What the driver held is gone with the device as well.
    received_at = received_len = 0;
    drop_transmit();
    restore_device();
    pause_until = break_deadline = -1;
    look_first = false;
    return LOOP_ENDED;
}

// A quit typed behind whatever holds the relay: true once it has held it
// long enough, with `timeout` bounded meanwhile.
bool quit_behind_hold(int64_t now, int &timeout) {
    int stalled_fd;
    const int64_t held = held_for(now, &stalled_fd);
    if (held < 0 || !quit_typed())
        return false;
    if (held >= stalled_quit_ms) {
        note_stalled(stalled_fd);
        return true;
    }
    timeout = static_cast<int>(stalled_quit_ms - held);
    return false;
}

// The relay's most frequent turn, connected: nothing on its way to the
// device, no pause or break, the screen and the log below their mark and
// waiting for nothing, no key and no received byte waiting, the keyboard
// open. The turn below watches then only the keyboard (while the key queue
// has room) and the device for reading, with no bound, and reads what they
// have; quiet_turn is that turn without the looks at what holds the relay.
bool quiet_turn_due() {
    // Looked at all together, without a branch each: this runs every turn.
    // Both timers are off when both are negative.
    const bool off = (pause_until & break_deadline) < 0;
    const bool screen_full = output_full(screen_queue);
    const bool log_full = output_full(log_queue);
    const bool sending = transmit_pending();
    const bool typed = keys_waiting();
    const bool held =
        screen_queue.waiting | log_queue.waiting | keyboard_ended | screen_full | log_full;
    return off & !held & !sending & !typed & (received_len == 0);
}

// False when the session is over.
bool quiet_turn() {
    // The set stays from one quiet turn to the next, but for the keyboard:
    // the key queue's room changes as keys are read and handled.
    if (!quiet_set) {
        fds[DEVICE].fd = session.fd;
        fds[DEVICE].events = POLLIN;
        fds[SCREEN].fd = fds[LOG].fd = fds[WATCH].fd = -1;
        quiet_set = true;
    }
    fds[KEYBOARD].fd = key_queue_has_room() ? STDIN_FILENO : -1;
    wait_ready(fds, SLOTS, -1);
    const bool keyboard = fds[KEYBOARD].revents & readable_events;
    if ((fds[DEVICE].revents & readable_events) &&
        !take_from_device(keyboard && settings.output_delay > 0 ? 1 : device_read_size))
        return false;
    look_first = false;
    if (keyboard && read_keys() == KEYS_ENDED)
        keyboard_ended = true;
    return true;
}

template <loop_state state> [[gnu::flatten]] loop_end run_loop() {
    constexpr bool connected = state == CONNECTED;
    quiet_set = false;
    for (;;) {
        if (keys_waiting()) {
            if (connected ? !transmit_pending() && !take_turns()
                          : !relay_held() && !wait_take_keys())
                return LOOP_QUIT;
        }
        write_pending(state);
        if (connected && quiet_turn_due()) {
            if (!quiet_turn())
                return leave_session();
            continue;
        }

        output_queue &screen = screen_queue;
        output_queue &log = log_queue;
        const bool sending = connected && transmit_pending();
        const bool timers = pause_until >= 0 || break_deadline >= 0 || !connected;
        // The clock only while something holds the relay or a timer runs:
        // not on the path of every piece.
        const bool holding = sending || screen.waiting || log.waiting || timers;
        int64_t now = holding ? monotonic_ms() : 0;
        int timeout = -1;
        if (holding && quit_behind_hold(now, timeout))
            return LOOP_QUIT;
        if (keyboard_ended && !keys_waiting() && !sending) {
            if (!connected) {
                set_message(fatal_error, "Could not read from stdin");
                exit(EXIT_FAILURE);
            }
            set_message(connect_error, "Could not read from stdin");
            return leave_session();
        }

        // Keys read before are handled before the device is read again,
        // however long an output held them: only a turn that ended on a key
        // sent with a delay or a failed write looks at the device first.
        const bool device_open = connected && !sending && pause_until < 0 && break_deadline < 0 &&
                                 !output_full(screen) && !output_full(log) &&
                                 (look_first || !keys_waiting());
        quiet_set = false;
        fds[KEYBOARD].fd = !keyboard_ended && key_queue_has_room() ? STDIN_FILENO : -1;
        fds[DEVICE].fd = (device_open && received_len == 0) || sending ? session.fd : -1;
        fds[DEVICE].events = device_open ? POLLIN : POLLOUT;
        fds[SCREEN].fd = screen.waiting ? screen.fd : -1;
        fds[LOG].fd = log.waiting ? log.fd : -1;
        fds[WATCH].fd = connected ? -1 : wait_watch_fd();
        auto ready_for = [&](poll_slot slot, short events) { return fds[slot].revents & events; };

        // Keys that can take their turn now go after a look that does not
        // wait; the timers bound the rest.
        const bool keys_before = keys_waiting();
        if ((keys_before || received_len > 0) && device_open)
            timeout = 0;
        if (timers) {
            if (pause_until >= 0)
                timeout = shorter(timeout, pause_until);
            if (break_deadline >= 0)
                timeout = shorter(timeout, now + drain_step_ms);
            if (!connected)
                timeout = shorter(timeout, wait_next_look_ms());
        }

        const int ready = wait_ready(fds, SLOTS, timeout);
        if (ready > 0) {
            if (sending && ready_for(DEVICE, writable_events))
                send_pending();
            if (ready_for(SCREEN, writable_events))
                write_once(screen, true);
            if (ready_for(LOG, writable_events))
                log_write();
        }
        if (timers) {
            now = monotonic_ms();
            if (pause_until >= 0 && now >= pause_until)
                pause_until = -1;
            if (break_deadline >= 0)
                drain_for_break(now);
        }

        const bool keyboard = ready_for(KEYBOARD, readable_events);
        if (device_open) {
            // Keys and device data both waiting with a delay after each key:
            // one byte from the device, then a key.
            const bool beside_keys = keys_before || (keyboard && settings.output_delay > 0);
            if (received_len > 0) {
                handle_pending_received(beside_keys ? 1 : received_len);
            } else if (ready_for(DEVICE, readable_events)) {
                if (!take_from_device(beside_keys ? 1 : device_read_size))
                    return leave_session();
            }
            look_first = false;
        }
        if (keyboard && read_keys() == KEYS_ENDED)
            keyboard_ended = true;
        if (!connected) {
            // The keys before the look: a look that finds the node ends the
            // wait, and the session gets none of them.
            if (keys_waiting() && !relay_held() && !wait_take_keys())
                return LOOP_QUIT;
            if (wait_woke(ready_for(WATCH, readable_events), ready, now))
                return LOOP_ENDED;
        }
    }
}

} // namespace

void start_break() {
    break_deadline = monotonic_ms() + break_drain_ms;
    break_moved_ms = monotonic_ms();
    break_queued = 0;
    drain_for_break(monotonic_ms());
}

loop_end run_session() {
    check_signals();
    if (!connect_device())
        return LOOP_ENDED;
    return run_loop<CONNECTED>();
}

loop_end run_waiting() {
    return run_loop<WAITING>();
}
