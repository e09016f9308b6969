// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the wait for a missing device.
#include "session.h"

#include "devices.h"
#include "key_queue.h"
#include "keys.h"
#include "print.h"
#include "state.h"
#include "sys.h"
#include "wait.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

bool first_wait = true;
unsigned char wait_prev_key = 0;
int last_wait_error = 0;

namespace {

// Set when the last session ended because the device went away: the next
// wait takes its first look at once, since the board may be back already (as
// another node behind its link). With the moment that session connected, and
// whether it was such a look that found the node for it.
bool device_lost = false;
int64_t connected_ms = 0;
bool found_at_once = false;

// The pace of the wait's looks at a node that is not there, or that exists
// but failed to connect.
constexpr int look_interval_ms = 1000;

// When the wait takes its first look. Start-up looks at once, and so does
// the wait after a device that went away; after a failed connection the
// interval is kept. A node that opens and fails at once would be tried in a
// spin: when the lost session itself came from such a look and lasted less
// than an interval, the look waits for the rest of it.
int first_look_ms() {
    if (first_wait)
        return 0;
    if (!device_lost)
        return look_interval_ms;
    const int64_t since = monotonic_ms() - connected_ms;
    if (!found_at_once || since >= look_interval_ms)
        return 0;
    return static_cast<int>(look_interval_ms - since);
}

} // namespace

void note_session_connected() {
    device_lost = false;
    connected_ms = monotonic_ms();
}

void note_device_lost() {
    device_lost = true;
}

void wait_for_device() {
    // The path's directories wake the wait when the node appears or gets its
    // permissions; the timer stays as the floor.
    node_watch watch = open_node_watch(settings.tty);
    struct pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {watch.fd, POLLIN, 0}, {}};
    struct pollfd &keyboard = fds[0];
    int64_t held_since = -1;
    // A node refused at start-up was there before the program: no udev is
    // about to set its group, so the refusal is reported at once.
    int64_t refusal_grace_ms = first_wait ? 0 : 1000;
    int timeout = first_look_ms();
    bool at_once = device_lost && (timeout == 0 || keys_waiting());
    first_wait = false;
    device_lost = false;
    for (;;) {
        // Keys a session left unhandled come first, one per turn, as they
        // would from the terminal.
        const bool keys_left = keys_waiting();
        keyboard.fd = keys_left ? -1 : STDIN_FILENO;
        flush_before_waiting();
        int n = wait_ready(fds, 2, keys_left ? 0 : timeout);
        timeout = look_interval_ms;
        // A key changes nothing on the way to the node; an event or the
        // timer may have.
        const bool watch_woke = n > 0 && fds[1].revents != 0;
        if (watch_woke)
            drain_node_watch(watch.fd);
        if (watch_woke || n == 0)
            follow_node_path(watch, settings.tty);
        unsigned char key;
        bool got_key = false;
        if (keys_left) {
            key = next_key();
            got_key = true;
        } else if (n > 0 && (keyboard.revents & readable_events)) {
            ssize_t r = read_retry(STDIN_FILENO, &key, 1);
            if (r <= 0 && !nothing_read(r)) {
                set_message(fatal_error, "Could not read from stdin");
                exit(EXIT_FAILURE);
            }
            got_key = r > 0;
        }
        if (got_key) {
            key_command(key, wait_prev_key, nullptr, nullptr);
            wait_prev_key = key;
        }

        // Looked at after the watches have moved: what appeared before a
        // watch was set is seen here, what comes later wakes the wait.
        int error = access(settings.tty, R_OK) == 0 ? 0 : errno;
        if (report_node_error(error, last_wait_error, monotonic_ms(), held_since,
                              refusal_grace_ms)) {
            warning_print("Could not open tty device (%s)", strerror(error));
            status_print("Waiting for tty device..");
        }
        refusal_grace_ms = 1000;
        if (error == 0) {
            found_at_once = at_once;
            close_node_watch(watch);
            return;
        }
        at_once = false;
    }
}
