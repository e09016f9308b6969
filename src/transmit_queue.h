// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the transmit queue, the bytes of typed keys on their way to
// the device, and what a write that fails takes back.
#pragma once

#include <cstddef>
#include <cstring>

// Bytes forwarded to the device, written in one call before the relay waits
// or a command runs. Each unit is what one write would have carried: one
// key, or the CR LF pair of the newline mapping. Unit lengths are only
// recorded once a pair is queued; until then every unit is one byte. Each
// unit comes from one typed key, and those keys follow one another in the
// key queue from `first_key` on: a key that queues nothing is the prefix or
// a command, and a command empties the queue before it runs.
struct transmit_queue {
    unsigned char bytes[8192];
    unsigned char unit_len[8192];
    // What goes out: `bytes`, or keys lent by the key queue (lend_keys).
    const unsigned char *data = bytes;
    size_t len = 0;
    size_t units = 0;
    // Bytes written so far, and bytes whose local echo is out.
    size_t sent = 0;
    size_t echoed = 0;
    size_t first_key = 0;
    bool has_pairs = false;
    bool needs_fsync = false;

    size_t room() const { return sizeof bytes - len; }

    // `n` keys of one byte each, the first of them key `key_index` of the
    // key queue. Inlined: a pasted run comes through here once per batch.
    [[gnu::always_inline]] void queue_keys(const unsigned char *keys, size_t n, size_t key_index) {
        own();
        note_first_key(key_index);
        memcpy(bytes + len, keys, n);
        if (has_pairs)
            memset(unit_len + units, 1, n);
        len += n;
        units += n;
        needs_fsync = true;
    }

    // A run of keys into the empty queue, left where they are: a paste would
    // otherwise be copied once more on its way. The caller keeps them in
    // place until the queue is written out, or calls own() first.
    void lend_keys(const unsigned char *keys, size_t n, size_t key_index) {
        data = keys;
        first_key = key_index;
        len = units = n;
        needs_fsync = true;
    }

    // Copies lent keys into the queue's own bytes.
    void own() {
        if (data != bytes) {
            memcpy(bytes, data, len);
            data = bytes;
        }
    }

    // The CR LF pair of key `key_index`: one unit, one write.
    void queue_pair(size_t key_index) {
        own();
        note_first_key(key_index);
        if (!has_pairs) {
            memset(unit_len, 1, units);
            has_pairs = true;
        }
        bytes[len++] = '\r';
        bytes[len++] = '\n';
        unit_len[units++] = 2;
    }

    // The key queue's index of the key after the last one queued here.
    size_t key_after() const { return first_key + units; }

    // The end of the unit that holds byte `offset`.
    size_t unit_end(size_t offset) const;
    // How many units lie before `end`, a unit boundary.
    size_t units_before(size_t end) const;

    // What a write that failed at byte `offset` leaves. The failed unit
    // counts as sent and its echo is shown; the keys after it are taken
    // back, to be handled again on the relay's next turn.
    struct roll_back {
        // The end of the failed unit: what is echoed and counted.
        size_t echo_end;
        // The key the relay resumes from.
        size_t resume_key;
        // Bytes counted as sent that are taken back.
        size_t uncounted;
        // Whether units before the failed one went out whole.
        bool whole_before;
    };
    roll_back roll_back_at(size_t offset) const;

    void reset();

  private:
    void note_first_key(size_t key_index) {
        if (units == 0)
            first_key = key_index;
    }
};
