// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: what one turn of the relay's loop waits for. The loop plans
// its wait from a small view of its state, waits, and runs one handler per
// ready slot; the plan alone decides who gets a turn, so it is kept pure.
#pragma once

#include <cstdint>
#include <poll.h>

// The poll's entries, each at a place of its own; a descriptor not watched
// this time is -1, which poll passes over. One more entry after them is the
// ending signals' own.
enum plan_slot : uint32_t { KEYBOARD, DEVICE, SCREEN, LOG, WATCH, SLOTS };

struct loop_view {
    // Connected to the device, or waiting for it.
    bool connected = true;
    // The keyboard may be read: it has not ended and the key queue has room.
    bool keyboard = true;
    // Keys wait in the key queue.
    bool keys_waiting = false;
    // The transmit queue holds bytes the device has not taken yet.
    bool sending = false;
    // The screen's or the log's queue waits for room.
    bool screen_waiting = false;
    bool log_waiting = false;
    // The screen or the log is at its mark: received bytes and keys wait.
    bool outputs_full = false;
    // Received bytes read before and not handled yet.
    bool received_waiting = false;
    int64_t now = 0;
    // Moments of the clock, -1 when off: the end of the output delay's
    // pause, a break's drain (looked at every drain step while it runs), a
    // quit or a keyboard's end that acts then whatever is still ahead of it,
    // and the wait's next look at the node.
    int64_t pause_until = -1;
    int64_t break_deadline = -1;
    int64_t act_at = -1;
    int64_t next_look = -1;
    int device_fd = -1;
    int screen_fd = -1;
    int log_fd = -1;
    int watch_fd = -1;
};

// The break's drain is looked at this often: the driver tells no poll when
// it is empty.
constexpr int drain_step_ms = 10;

struct loop_plan {
    // Room for the signals' entry after the slots.
    struct pollfd fds[SLOTS + 1];
    int timeout_ms;
    // Whether the device gets its turn: from what was read before and
    // waits, or else from the driver when its slot is readable (the slot
    // may be there to be written only).
    bool read_device;
    // Whether keys may take their turn now.
    bool keys_go;
};

loop_plan plan_turn(const loop_view &view);
