// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the wait for a missing device, what the relay's loop
// (session.cpp) does in its other state. Keys typed there go to the command
// filter only, never to the device: the wait hands the session none.
#include "session.h"

#include "devices.h"
#include "key_queue.h"
#include "keys.h"
#include "print.h"
#include "state.h"
#include "sys.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

bool first_wait = true;
unsigned char wait_prev_key = 0;
int last_wait_error = 0;

// Set when the last session ended because the device went away: the next
// wait takes its first look at once, since the board may be back already (as
// another node behind its link). With the moment that session connected, and
// whether the node it connected was there at once after the session before
// it was lost: found by a look (whatever woke it) with no look in between
// that missed it.
bool device_lost = false;
int64_t connected_ms = 0;
bool found_at_once = false;

// The pace of the wait's looks at a node that is not there, or that exists
// but failed to connect.
constexpr int look_interval_ms = 1000;

// The wait in progress: the watch on the node's path, when the timer looks
// next, and the first moment a found node may be connected.
struct wait_record {
    node_watch watch;
    int64_t next_look_ms;
    int64_t connect_from_ms;
    int64_t held_since;
    // A node refused at start-up was there before the program: no udev is
    // about to set its group, so the refusal is reported at once.
    int64_t refusal_grace_ms;
    bool look_due;
    // Whether the wait followed a lost device and no look has missed the node.
    bool never_missing;
};
wait_record wait;

// When the wait takes its first look. Start-up looks at once, and so does
// the wait after a device that went away; after a failed connection the
// interval is kept.
int first_look_ms() {
    if (first_wait || device_lost)
        return 0;
    return look_interval_ms;
}

// A node that opens and fails at once would be connected in a spin, each
// time raising DTR (which resets many boards): when the lost session's node
// was itself there at once and the session lasted less than an interval, a
// node found again is connected only once the interval is over, whatever
// wakes the wait (the timer, a key, a watch event). So it gets two quick
// tries, then one an interval.
int64_t first_connect_ms(int64_t now) {
    if (!device_lost || !found_at_once || now - connected_ms >= look_interval_ms)
        return now;
    return connected_ms + look_interval_ms;
}

// Looked at after the watches have moved: what appeared before a watch was
// set is seen here, what comes later wakes the wait. True when the node is
// there and may be connected.
bool look(int64_t now) {
    int error = access(settings.tty, R_OK) == 0 ? 0 : errno;
    if (report_node_error(error, last_wait_error, now, wait.held_since, wait.refusal_grace_ms)) {
        warning_print("Could not open tty device (%s)", strerror(error));
        status_print("Waiting for tty device..");
    }
    wait.refusal_grace_ms = 1000;
    if (error != 0) {
        wait.never_missing = false;
        return false;
    }
    if (now >= wait.connect_from_ms) {
        found_at_once = wait.never_missing;
        return true;
    }
    // Found too soon after the last quick session: the timer comes back.
    wait.next_look_ms = wait.connect_from_ms;
    return false;
}

} // namespace

void note_session_connected() {
    const int64_t now = monotonic_ms();
    device_lost = false;
    connected_ms = now;
}

void note_device_lost() {
    device_lost = true;
}

int wait_watch_fd() {
    return wait.watch.fd;
}

int64_t wait_next_look_ms() {
    // A look put off behind keys the terminal still held comes as soon as
    // they are handled; behind keys that a held output keeps in the queue,
    // the output's room wakes the wait.
    return wait.look_due && !keys_waiting() ? 0 : wait.next_look_ms;
}

key_action wait_take_key() {
    const unsigned char key = next_key();
    // No device: the break is no command here (it says so).
    const key_action action = key_command(key, wait_prev_key, nullptr, nullptr);
    wait_prev_key = key;
    settle_keys();
    return action;
}

bool wait_woke(bool watch_ready, int ready, int64_t now, bool typing) {
    // A key changes nothing on the way to the node; an event or the timer
    // may have.
    const bool timer = now >= wait.next_look_ms;
    if (watch_ready)
        drain_node_watch(wait.watch.fd);
    if (watch_ready || timer) {
        follow_node_path(wait.watch, settings.tty);
        if (timer)
            wait.next_look_ms = now + look_interval_ms;
    }
    // Keys still waiting (an output holds them back) go first: the session
    // gets none of them. So do keys the terminal still holds: how many one
    // read takes must not decide whether a look comes before them.
    wait.look_due = wait.look_due || ready > 0 || timer;
    if (!wait.look_due || keys_waiting() || typing)
        return false;
    wait.look_due = false;
    return look(now);
}

bool wait_enter() {
    // The path's directories wake the wait when the node appears or gets its
    // permissions; the timer stays as the floor.
    const int64_t now = monotonic_ms();
    wait.watch = open_node_watch(settings.tty);
    wait.held_since = -1;
    wait.refusal_grace_ms = first_wait ? 0 : 1000;
    wait.next_look_ms = now + first_look_ms();
    wait.connect_from_ms = first_connect_ms(now);
    if (wait.next_look_ms < wait.connect_from_ms)
        wait.next_look_ms = wait.connect_from_ms;
    wait.look_due = false;
    wait.never_missing = device_lost;
    // At start-up the node is looked at before any key typed ahead is
    // taken: what is said of the node the program was started on comes
    // first, however slowly the machine got to its first wake-up.
    const bool start_up = first_wait;
    first_wait = false;
    bool found = false;
    if (start_up && now >= wait.next_look_ms) {
        found = look(now);
        wait.next_look_ms = now + look_interval_ms;
    }
    return found;
}

void wait_leave() {
    device_lost = false;
    close_node_watch(wait.watch);
}
