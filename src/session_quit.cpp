// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: when a quit, or the keyboard's end, acts behind what is
// still ahead of it, and which output it leaves behind.
#include "session.h"

#include "output_queue.h"
#include "state.h"
#include "wait.h"

namespace {

// How long a quit, or the keyboard's end, waits for what is ahead of it:
// pending keys, pauses, a transmit queue that moves slowly or an output that
// takes nothing. What has not gone by then is dropped. Short of half a
// second, so that the way out fits in it too.
constexpr int stalled_quit_ms = 400;

// When a quit was first seen behind keys or bytes still to go, and when the
// keyboard ended; -1 when not.
int64_t quit_seen = -1;
int64_t keyboard_ended_ms = -1;

// The longest-held output that takes nothing, when a quit acts behind it:
// on the way out it is not waited for again.
int stalled_output() {
    int64_t since;
    int fd = -1;
    int64_t oldest = INT64_MAX;
    auto consider = [&](bool held, int64_t from, int output) {
        if (held && from < oldest) {
            oldest = from;
            fd = output;
        }
    };
    const bool device_stalled = transmit_stalled_since(&since);
    consider(device_stalled, since, session.fd);
    consider(screen_queue.waiting, screen_queue.moved_ms, screen_queue.fd);
    consider(log_queue.waiting, log_queue.moved_ms, log_queue.fd);
    return fd;
}

} // namespace

void note_keyboard_ended(int64_t now) {
    keyboard_ended_ms = now;
}

int64_t keyboard_ended_at() {
    return keyboard_ended_ms;
}

void forget_quit() {
    quit_seen = -1;
}

quit_due quit_check(bool ahead, int64_t now) {
    if (!ahead)
        quit_seen = -1;
    else if (quit_seen < 0 && quit_typed())
        quit_seen = now;
    if (quit_seen >= 0 && now - quit_seen >= stalled_quit_ms) {
        note_stalled(stalled_output());
        return QUIT_NOW;
    }
    if (keyboard_ended_ms >= 0 && (!ahead || now - keyboard_ended_ms >= stalled_quit_ms))
        return QUIT_KEYBOARD_ENDED;
    return QUIT_NOT_DUE;
}

int64_t quit_act_at() {
    if (quit_seen >= 0)
        return quit_seen + stalled_quit_ms;
    return keyboard_ended_ms >= 0 ? keyboard_ended_ms + stalled_quit_ms : -1;
}
