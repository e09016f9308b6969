// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the key queue.
#include "key_queue.h"

#include "keys.h"
#include "read_sizes.h"
#include "sys.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

key_queue typed;

namespace {

// Keys behind the front that are moved out once there are this many, or
// as many as wait: a paste that drains slowly keeps its memory near what
// waits, and a key is moved a bounded number of times on average.
constexpr size_t front_given_back = 1 << 20;

} // namespace

struct key_queue::owner {
    static size_t room();
    static void give_back_pages();
    static void make_room();
};

size_t key_queue::owner::room() {
    return sizeof typed.bytes - typed.len;
}

// Gives back the pages above the keys that wait, once they are many: a
// paste that went out leaves no memory behind.
void key_queue::owner::give_back_pages() {
    constexpr size_t page = 4096;
    if (typed.touched < typed.len + front_given_back) {
        if (typed.touched < typed.len)
            typed.touched = typed.len;
        return;
    }
    const size_t from = (typed.len + page - 1) / page * page;
    const size_t to = typed.touched / page * page;
    if (to > from)
        madvise(typed.bytes + from, to - from, MADV_DONTNEED);
    typed.touched = typed.len;
}

// Moves the keys from `kept` on to the front, the search for a quit with
// them. A move of the whole queue for each key would be quadratic: so only
// once that frees at least a batch, and as much as what is moved or a
// good deal more.
void key_queue::owner::make_room() {
    // Every key handled, as while typing keeps up: the queue starts afresh.
    if (typed.kept == typed.len && typed.len > 0) {
        typed.before_front = typed.bytes[typed.len - 1];
        typed.dropped += typed.len;
        if (typed.scanned < typed.len)
            typed.scan_prev = typed.before_front;
        typed.pos = typed.len = typed.kept = typed.scanned = 0;
        give_back_pages();
        return;
    }
    if (typed.kept < key_read_size)
        return;
    if (room() >= key_read_size && typed.kept < front_given_back &&
        typed.kept < typed.len - typed.kept)
        return;
    const size_t shift = typed.kept;
    typed.before_front = typed.bytes[shift - 1];
    memmove(typed.bytes, typed.bytes + shift, typed.len - shift);
    typed.dropped += shift;
    typed.len -= shift;
    typed.pos -= shift;
    typed.kept = 0;
    if (typed.scanned > shift) {
        typed.scanned -= shift;
    } else {
        typed.scanned = 0;
        typed.scan_prev = typed.before_front;
    }
    give_back_pages();
}

unsigned char take_back_to(uint64_t number) {
    typed.pos = static_cast<size_t>(number - typed.dropped);
    return typed.pos > 0 ? typed.bytes[typed.pos - 1] : typed.before_front;
}

bool key_queue_has_room() {
    return key_queue::owner::room() >= key_read_size || typed.kept >= key_read_size ||
           (typed.kept == typed.len && typed.len > 0);
}

key_read read_keys() {
    key_queue::owner::make_room();
    const size_t want =
        key_queue::owner::room() < key_read_size ? key_queue::owner::room() : key_read_size;
    ssize_t n = read_retry(STDIN_FILENO, typed.bytes + typed.len, want);
    if (n > 0) {
        typed.len += static_cast<size_t>(n);
        if (typed.touched < typed.len)
            typed.touched = typed.len;
        return KEYS_READ;
    }
    return nothing_read(n) ? KEYS_NONE : KEYS_ENDED;
}

void queue_typed_keys(const unsigned char *keys, size_t len) {
    key_queue::owner::make_room();
    if (len > key_queue::owner::room())
        len = key_queue::owner::room();
    if (len > 0)
        memcpy(typed.bytes + typed.len, keys, len);
    typed.len += len;
    if (typed.touched < typed.len)
        typed.touched = typed.len;
}

bool quit_queued_from(uint64_t from) {
    if (typed.quit_at != 0 && typed.quit_at >= from)
        return true;
    // A quit before `from` has been handled or taken back; search again.
    size_t at = static_cast<size_t>(from - typed.dropped);
    if (typed.quit_at != 0 || at > typed.scanned) {
        typed.quit_at = 0;
        typed.scanned = at;
        typed.scan_prev = at > 0 ? typed.bytes[at - 1] : typed.before_front;
    }
    // The prefix is rare in typing, and found a vector at a time.
    while (typed.scanned < typed.len) {
        if (typed.scan_prev == key_prefix && typed.bytes[typed.scanned] == 'q') {
            typed.quit_at = typed.dropped + typed.scanned;
            typed.scan_prev = 'q';
            typed.scanned++;
            return true;
        }
        const void *prefix =
            memchr(typed.bytes + typed.scanned, key_prefix, typed.len - typed.scanned);
        if (prefix == nullptr) {
            typed.scan_prev = typed.bytes[typed.len - 1];
            typed.scanned = typed.len;
            break;
        }
        typed.scanned =
            static_cast<size_t>(static_cast<const unsigned char *>(prefix) - typed.bytes) + 1;
        typed.scan_prev = key_prefix;
    }
    return false;
}

void clear_key_queue() {
    typed.pos = typed.len = typed.kept = typed.scanned = 0;
    typed.touched = 0;
    typed.dropped = typed.quit_at = 0;
    typed.scan_prev = typed.before_front = 0;
}
