// SPDX-License-Identifier: GPL-2.0-or-later
// The device session and the wait for a missing device. The area's files:
// session.cpp the relay's one loop, its turns and the order it keeps;
// session_received.cpp received bytes to the screen and the log;
// session_typed.cpp typed keys to the device; session_quit.cpp when a quit
// or the keyboard's end acts behind what is ahead of it; session_device.cpp
// the device's open, lock, configure and restore; session_wait.cpp the
// loop's other state, the wait for a missing device; loop_plan what one turn
// of the loop waits for; key_queue and transmit_queue the two queues between
// the keyboard and the device.
#pragma once

#include "keys.h"
#include "output_queue.h"

#include <cstddef>
#include <cstdint>

extern unsigned char prev_key;

// How a session or a wait ended: by the quit (the program ends with status
// 0), by a fault the program ends on (status 1, fatal_error tells it), by a
// wait that stopped the program (status 1, wait.h), or otherwise (a session
// lost, a node found).
enum loop_end : uint32_t {
    LOOP_QUIT = 0,
    LOOP_ENDED = 1,
    LOOP_FAILED = 2,
    LOOP_STOPPED = 3,
};

// session.cpp
// Connects and relays until the session ends; connect_error tells why, when
// it failed.
loop_end run_session();
// The loop in its other state: until the device's node is there to connect.
loop_end wait_for_device();
// The keys typed while waiting, one command at a time while no output holds
// them; false on the quit.
bool take_waiting_keys();

// session_wait.cpp
// Sets the wait up; true when the node is there to connect at once, and the
// loop is not run. wait_leave ends it, either way.
bool wait_enter();
void wait_leave();
// What the next wait needs to know about the session before it: when it
// connected, and that it ended because the device went away.
void note_session_connected();
void note_device_lost();
// The wait's part of the loop: its watch, when it looks next, what a wake
// finds (true: the node is there to connect; `typing`: the keyboard had
// keys this turn), and one key, which only goes to the command filter.
int wait_watch_fd();
int64_t wait_next_look_ms();
bool wait_woke(bool watch_ready, int ready, int64_t now_ms, bool typing);
key_action wait_take_key();

// session_quit.cpp
// A quit, or the keyboard's end, waits for what is ahead of it (`ahead`:
// keys, or bytes on their way to the device) a short while at most; then
// it acts, and what had not gone is dropped.
enum quit_due : uint32_t {
    QUIT_NOT_DUE = 0,
    QUIT_NOW = 1, // a ctrl-t q: the output that held it is not waited for again
    QUIT_KEYBOARD_ENDED = 2,
};
quit_due quit_check(bool ahead, int64_t now_ms);
// When the next quit_check may act, -1 when none can.
int64_t quit_act_at();
void note_keyboard_ended(int64_t now_ms);
// When the keyboard ended, -1 while it is open.
int64_t keyboard_ended_at();
// A session that ends takes its quit along.
void forget_quit();

// session_device.cpp
// Opens, locks and configures the device; false when the session cannot go
// on, with how it ends in `why`.
bool connect_device(loop_end &why);
void disconnect();
// Puts the device's own settings back and disconnects, when connected; false
// when its wait for the driver stopped the program (wait.h).
bool restore_device();
// Syncs the device after a write of single keys; see there.
void sync_device();

// session_received.cpp
// Per-byte handling of received data, batched: each byte is counted, stamped,
// rendered and logged in order. Public so that tests can feed it directly.
void handle_received(const unsigned char *data, size_t len);
// Whether the next received byte that is no line end gets a stamp: set when
// a session connects with stamps on, and after every LF while they are on.
void start_line_stamps(bool due);
bool line_stamp_pending();

// session_typed.cpp
// Per-key handling of the waiting keys, batched the same way: each key
// passes the command filter, the output mapping and local echo in order,
// and what is to be sent waits in the transmit queue. Returns where the
// turn stopped (see session.cpp).
enum turn_end : uint32_t {
    TURN_DONE = 0,  // no key waits
    TURN_OVER = 1,  // the turn ends: the device gets a look before the next key
    TURN_WRITE = 2, // the transmit queue goes out before the next key
    TURN_HELD = 3,  // an output, or the break, holds the next key back
    TURN_QUIT = 4,
    TURN_BREAK = 5, // ctrl-t b: the loop starts the break, then resumes the turn
};
// `breaking`: a break's drain is in progress, which holds the keys as a full
// output does; `resumed`: the turn goes on after the break it asked for.
turn_end handle_keys(bool breaking, bool resumed);
// Whether the screen or the log has too much pending to take more, or a
// break's drain holds the relay.
bool relay_held_by(bool breaking);
// One write of the transmit queue, with the echo of what is on its way;
// never waits. A failed write takes the keys after the failed unit back.
write_result transmit();
bool transmit_pending();
// Whether the device is full, and since when it has taken nothing.
bool transmit_stalled_since(int64_t *since);
// Whether the output delay's pause begins now: its key is out.
bool take_pause_due();
// Whether a ctrl-t q waits in the key queue behind the keys that have not
// taken effect yet.
bool quit_typed();
// What is unsent when the session ends goes, as the keys would have.
void drop_transmit();
