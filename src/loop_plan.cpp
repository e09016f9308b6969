// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the plan of one turn of the relay's loop.
#include "loop_plan.h"

namespace {

// What a poll reports for a descriptor that takes bytes, or whose error a
// write will show; the hang-up comes by itself.
constexpr short write_events = POLLOUT;

void earliest(int &timeout, int64_t now, int64_t at) {
    if (at < 0)
        return;
    const int64_t left = at > now ? at - now : 0;
    const int bounded = left < 1000000 ? static_cast<int>(left) : 1000000;
    if (timeout < 0 || bounded < timeout)
        timeout = bounded;
}

} // namespace

loop_plan plan_turn(const loop_view &v) {
    loop_plan plan{};
    // The device gets its turn whenever it is readable and what it says has
    // room on the screen and in the log: whatever keys wait, whatever the
    // transmit queue waits for, through a pause and a break's drain.
    plan.read_device = v.connected && !v.outputs_full;
    // The output delay paces the keys only; the marks and a break's drain
    // hold them, and so does a transmit queue that has not gone out yet.
    plan.keys_go = v.keys_waiting && !v.outputs_full && v.pause_until < 0 && v.break_deadline < 0 &&
                   !(v.connected && v.sending);

    // Bytes read before go first: the driver is not read meanwhile.
    const bool from_driver = plan.read_device && !v.received_waiting;
    const bool device = from_driver || (v.connected && v.sending);
    plan.fds[KEYBOARD] = {v.keyboard ? 0 : -1, POLLIN, 0};
    plan.fds[DEVICE] = {device ? v.device_fd : -1,
                        static_cast<short>((from_driver ? POLLIN : 0) |
                                           (v.connected && v.sending ? write_events : 0)),
                        0};
    plan.fds[SCREEN] = {v.screen_waiting ? v.screen_fd : -1, write_events, 0};
    plan.fds[LOG] = {v.log_waiting ? v.log_fd : -1, write_events, 0};
    plan.fds[WATCH] = {v.connected ? -1 : v.watch_fd, POLLIN, 0};
    plan.fds[SLOTS] = {-1, POLLIN, 0};

    // Work that can go on now comes after a look that does not wait: the
    // keys' next turn, received bytes that now fit.
    if (plan.keys_go || (plan.read_device && v.received_waiting)) {
        plan.timeout_ms = 0;
        return plan;
    }
    int timeout = -1;
    earliest(timeout, v.now, v.pause_until);
    if (v.break_deadline >= 0)
        earliest(timeout, v.now, v.now + drain_step_ms);
    earliest(timeout, v.now, v.act_at);
    if (!v.connected)
        earliest(timeout, v.now, v.next_look);
    plan.timeout_ms = timeout;
    return plan;
}
