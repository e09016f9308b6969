// SPDX-License-Identifier: GPL-2.0-or-later
// The plan of a turn of the relay's loop: who is polled for what, and how
// long the wait may last.
#include "loop_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives plan_turn a described state of the loop and compares the poll slots, the timeout and the
// two go-ahead flags it returns. Nothing is opened or polled, so the descriptors are just distinct
// numbers that show which one landed in which slot. Each case starts from base(), a quiet
// connected loop, and its lambda changes only the fields the case is about.
constexpr int device = 5;
constexpr int screen = 1;
constexpr int log_fd = 7;
constexpr int watch = 9;
// Moments in the view are absolute while the timeout is relative, so a case that sets now + 40
// expects 40.
constexpr int64_t now = 100000;

// Fields not set here keep the defaults of loop_view, which stand for a connected device, a polled
// keyboard and nothing waiting.
loop_view base() {
    loop_view v;
    v.now = now;
    v.device_fd = device;
    v.screen_fd = screen;
    v.log_fd = log_fd;
    v.watch_fd = watch;
    return v;
}

// A slot as polled: its descriptor (-1: passed over) and events.
struct polled {
    int fd;
    short events;
    // EXPECT_EQ needs the comparison, and the stream operator below makes a failure readable.
    bool operator==(const polled &) const = default;
};
std::ostream &operator<<(std::ostream &out, const polled &p) {
    return out << "{fd " << p.fd << ", events " << p.events << "}";
}

constexpr polled off{-1, 0};

polled slot(const loop_plan &plan, plan_slot s) {
    // poll() ignores an entry with a negative descriptor, whatever its events say. Mapping them
    // all to one value keeps leftover events from failing a comparison.
    if (plan.fds[s].fd < 0)
        return off;
    return {plan.fds[s].fd, plan.fds[s].events};
}

TEST(LoopPlan, WhoIsPolledAndForHowLong) {
    const struct {
        const char *name;
        void (*set)(loop_view &);
        polled keyboard, device, screen_slot, log_slot, watch_slot;
        int timeout;
        bool keys_go;
    } cases[] = {
        {"quiet: the keyboard and the device, no bound",
         [](loop_view &) {},
         {0, POLLIN},
         {device, POLLIN},
         off,
         off,
         off,
         -1,
         false},
        {"keys waiting and the device readable: a look that does not wait, the device in it",
         [](loop_view &v) { v.keys_waiting = true; },
         {0, POLLIN},
         {device, POLLIN},
         off,
         off,
         off,
         0,
         true},
        {"a transmit queue waiting for room: the device is read meanwhile, keys wait",
         [](loop_view &v) {
             v.keys_waiting = true;
             // The unsent bytes turn the zero timeout of waiting keys into an unbounded one: the
             // keys cannot go yet, and POLLOUT wakes the loop when there is room.
             v.sending = true;
         },
         {0, POLLIN},
         {device, POLLIN | POLLOUT},
         off,
         off,
         off,
         -1,
         false},
        {"the screen at its mark: neither the device nor the keys, the screen's room",
         [](loop_view &v) {
             v.keys_waiting = true;
             // This flag is what stops the device and the keys; screen_waiting only asks for
             // POLLOUT. The next case sets log_waiting without it, and the device is still read.
             v.outputs_full = true;
             v.screen_waiting = true;
         },
         {0, POLLIN},
         off,
         {screen, POLLOUT},
         off,
         off,
         -1,
         false},
        {"the log waits for room below its mark: the device still goes",
         [](loop_view &v) { v.log_waiting = true; },
         {0, POLLIN},
         {device, POLLIN},
         off,
         {log_fd, POLLOUT},
         off,
         -1,
         false},
        {"received bytes that fit again: handled after a look that does not wait, not the driver",
         [](loop_view &v) { v.received_waiting = true; },
         {0, POLLIN},
         off,
         off,
         off,
         off,
         0,
         false},
        {"received bytes held by the mark: the screen's room, no device turn",
         [](loop_view &v) {
             v.received_waiting = true;
             // Received bytes alone ask for a timeout of 0. With the outputs full they cannot be
             // handled, and a zero timeout would make the loop spin until the screen has room.
             v.outputs_full = true;
             v.screen_waiting = true;
         },
         {0, POLLIN},
         off,
         {screen, POLLOUT},
         off,
         off,
         -1,
         false},
        {"a pause running: the device is read, keys wait for its end",
         [](loop_view &v) {
             v.keys_waiting = true;
             // Keys that wait would otherwise give a timeout of 0; during a pause they are held
             // and the wait lasts the remaining 40 ms.
             v.pause_until = now + 40;
         },
         {0, POLLIN},
         {device, POLLIN},
         off,
         off,
         off,
         40,
         false},
        {"a pause over already: no wait",
         [](loop_view &v) { v.pause_until = now - 3; },
         {0, POLLIN},
         {device, POLLIN},
         off,
         off,
         off,
         0,
         false},
        {"a break's drain: looked at every step, the device read meanwhile",
         [](loop_view &v) {
             v.keys_waiting = true;
             // The timeout is one step and not the 900 ms left, because poll() has no event for
             // output that has fully drained.
             v.break_deadline = now + 900;
         },
         {0, POLLIN},
         {device, POLLIN},
         off,
         off,
         off,
         drain_step_ms,
         false},
        {"a quit held behind a paste into a full device: bounded by its moment",
         [](loop_view &v) {
             v.keys_waiting = true;
             v.sending = true;
             // Without this moment the wait would have no bound, as in the transmit queue case
             // above, and the quit would hang for as long as the device takes nothing.
             v.act_at = now + 250;
         },
         {0, POLLIN},
         {device, POLLIN | POLLOUT},
         off,
         off,
         off,
         250,
         false},
        {"the key queue full: the keyboard waits",
         [](loop_view &v) {
             // Taking the keyboard out of the poll leaves further typing unread. Polled with no
             // space to store it, ready input would end every wait at once.
             v.keyboard = false;
             v.keys_waiting = true;
             v.sending = true;
         },
         off,
         {device, POLLIN | POLLOUT},
         off,
         off,
         off,
         -1,
         false},
        {"waiting for the device: the watch and the next look, no device",
         [](loop_view &v) {
             // Without a connection the watch takes over from the device slot, and next_look
             // bounds the wait in case no event arrives.
             v.connected = false;
             v.next_look = now + 1000;
         },
         {0, POLLIN},
         off,
         off,
         off,
         {watch, POLLIN},
         1000,
         false},
        {"waiting, keys behind a held screen: the screen's room and the look",
         [](loop_view &v) {
             v.connected = false;
             v.keys_waiting = true;
             // A full output holds back keys here too, so the timeout is the 600 ms to the next
             // look. The case after this one leaves the flag clear, and the same keys then bring
             // it to 0.
             v.outputs_full = true;
             v.screen_waiting = true;
             v.next_look = now + 600;
         },
         {0, POLLIN},
         off,
         {screen, POLLOUT},
         off,
         {watch, POLLIN},
         600,
         false},
        {"waiting, keys free to go to the command filter: no wait",
         [](loop_view &v) {
             v.connected = false;
             v.keys_waiting = true;
             v.next_look = now + 600;
         },
         {0, POLLIN},
         off,
         off,
         off,
         {watch, POLLIN},
         0,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that no change carries over to the next.
        loop_view v = base();
        c.set(v);
        const loop_plan plan = plan_turn(v);
        EXPECT_EQ(slot(plan, KEYBOARD), c.keyboard);
        EXPECT_EQ(slot(plan, DEVICE), c.device);
        EXPECT_EQ(slot(plan, SCREEN), c.screen_slot);
        EXPECT_EQ(slot(plan, LOG), c.log_slot);
        EXPECT_EQ(slot(plan, WATCH), c.watch_slot);
        // A moment already past must give 0: with pause_until at now - 3, a plain difference of -3
        // would make poll() wait without a bound.
        EXPECT_EQ(plan.timeout_ms, c.timeout);
        EXPECT_EQ(plan.keys_go, c.keys_go);
        // The device's turn: whenever its bytes have room, from the driver
        // only when none wait from before.
        EXPECT_EQ(plan.read_device, v.connected && !v.outputs_full);
        // Bytes left from before give the device its turn without polling the driver, so
        // read_device is true while the slot is off. The two agree only when nothing is left over.
        if (!v.received_waiting) {
            EXPECT_EQ(plan.read_device, (slot(plan, DEVICE).events & POLLIN) != 0);
        }
    }
}

} // namespace
