// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the key queue, keys read from the terminal and not handled
// yet.
#pragma once

#include <cstddef>

// They stay here from one turn of the relay to the next, and for the wait
// loop when a session ends, as they would have stayed in the terminal's own
// queue. Keys typed while an output takes nothing are read in behind them,
// to find a quit.
struct key_queue {
    // The search for the prefix costs more on a buffer that starts off a
    // vector boundary, and its main loop takes four vectors at a time: so
    // aligned to those, not to wherever the other variables leave it.
    alignas(128) unsigned char bytes[65536];
    // The next key to handle, and the end of what was read.
    size_t pos = 0;
    size_t len = 0;
};
extern key_queue typed;

inline bool keys_waiting() {
    return typed.pos < typed.len;
}

// Takes the next waiting key.
inline unsigned char next_key() {
    return typed.bytes[typed.pos++];
}

// Appends keys as if typed (tests); what does not fit is dropped.
void queue_typed_keys(const unsigned char *keys, size_t len);

// Reads the keyboard's next batch, once every key read before is handled;
// false once it has ended (the relay reports it).
bool read_keys();

// For the wait for room, which reads the keyboard meanwhile.
bool key_queue_full();
// Reads what the keyboard has behind the queued keys; false once it has
// ended, which the relay reports when it gets there.
bool read_into_key_queue();
// Whether a ctrl-t q waits in the queue from key `from` on, found as the
// command filter would: a "q" right after the prefix.
bool quit_queued_from(size_t from);
