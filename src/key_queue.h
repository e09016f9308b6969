// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the key queue, keys read from the terminal and not handled
// yet.
#pragma once

#include <cstddef>
#include <cstdint>

// The keyboard is read whenever the queue has room, also while the device,
// the screen or the log takes nothing: a quit typed behind a paste of up to
// the queue's size is found there; past it the keyboard waits. The keys
// stay from one turn of the relay to the next, and for the wait for the
// device when a session ends. Keys are numbered from the first ever read,
// so a number stays good when the queue moves its keys to the front to make
// room. Memory goes only to the keys that wait: the pages are touched as
// keys fill them and given back once the keys have gone.
constexpr size_t key_queue_size = 64 << 20;

enum key_read : uint32_t {
    KEYS_READ = 0,
    KEYS_NONE = 1,  // nothing after all (EAGAIN)
    KEYS_ENDED = 2, // the keyboard has ended (the relay reports it)
};

// The record is the queue's own: only the functions below read or change
// it. Those the relay calls for every piece and key stay inline, where a
// call per look would show in the counted costs.
class key_queue {
    friend bool keys_waiting();
    friend unsigned char next_key();
    friend const unsigned char *waiting_keys();
    friend size_t waiting_count();
    friend void take_keys(size_t n);
    friend uint64_t key_number();
    friend unsigned char take_back_to(uint64_t number);
    friend void settle_keys();
    friend bool key_queue_has_room();
    friend key_read read_keys();
    friend void queue_typed_keys(const unsigned char *keys, size_t len);
    friend bool quit_queued_from(uint64_t from);
    friend void clear_key_queue();
    // The helpers of key_queue.cpp.
    struct owner;

    // The search for the prefix costs more on a buffer that starts off a
    // vector boundary, and its main loop takes four vectors at a time: so
    // aligned to those, and to a page, so that the pages the keys have left
    // can be given back. Its pages are touched only as keys queue up.
    alignas(4096) unsigned char bytes[key_queue_size];
    // The next key to handle, the end of what was read, and the first key a
    // failed write may still take back: the queue is made room in only in
    // front of it.
    size_t pos = 0;
    size_t len = 0;
    size_t kept = 0;
    // The end of the pages touched so far.
    size_t touched = 0;
    // How many keys were moved out in front of bytes[0], and the last of them.
    uint64_t dropped = 0;
    unsigned char before_front = 0;
    // How far the search for a quit has got, the key before that point, and
    // the number of the first ctrl-t q found (0: none yet).
    size_t scanned = 0;
    unsigned char scan_prev = 0;
    uint64_t quit_at = 0;
};
extern key_queue typed;

inline bool keys_waiting() {
    return typed.pos < typed.len;
}

// Takes the next waiting key.
inline unsigned char next_key() {
    return typed.bytes[typed.pos++];
}

// The keys waiting, and taking the first `n` of them.
inline const unsigned char *waiting_keys() {
    return typed.bytes + typed.pos;
}
inline size_t waiting_count() {
    return typed.len - typed.pos;
}
inline void take_keys(size_t n) {
    typed.pos += n;
}

// The number of the next key.
inline uint64_t key_number() {
    return typed.dropped + typed.pos;
}

// Goes back to key `number`, a key taken since the queue last settled
// (after a failed write); returns the key before it.
unsigned char take_back_to(uint64_t number);

// Every key taken so far has taken effect: none is taken back any more.
inline void settle_keys() {
    typed.kept = typed.pos;
}

// Whether a read could take a batch of keys.
bool key_queue_has_room();

// Reads the keyboard's next batch behind the queued keys; only when the
// poll just made says that standard input is readable.
key_read read_keys();

// Appends keys as if typed (tests); what does not fit is dropped.
void queue_typed_keys(const unsigned char *keys, size_t len);

// Whether a ctrl-t q waits in the queue from key number `from` on, found
// as the command filter would: a "q" right after the prefix, the key before
// `from` included. The search goes on from where the last one stopped.
bool quit_queued_from(uint64_t from);

// Empties the queue (tests).
void clear_key_queue();
