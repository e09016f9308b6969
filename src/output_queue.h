// SPDX-License-Identifier: GPL-2.0-or-later
// An output queue: bytes on their way to one descriptor (the screen, the log),
// written once before the relay waits, the rest when its poll says POLLOUT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

struct output_queue {
    unsigned char *bytes = nullptr;
    size_t capacity = 0;
    size_t len = 0;
    // How much of bytes[0..len) is out.
    size_t sent = 0;
    int fd = -1;
    // Set while the descriptor is full, with the moment the queue last moved
    // (it became full, or a write took some): a quit typed meanwhile acts
    // once that is long past.
    bool waiting = false;
    int64_t moved_ms = 0;
};

// What one write of the pending bytes did.
enum write_result : uint32_t {
    WRITE_DONE = 0,    // all is out; the queue is empty again
    WRITE_PENDING = 1, // the descriptor is full (EAGAIN): wait for POLLOUT
    WRITE_FAILED = 2,  // errno tells why; the bytes stay queued
    WRITE_STOPPED = 3, // a drain's wait stopped the program (wait.h); the bytes stay queued
};

// Room for `n` more bytes at bytes + len, growing the buffer when needed;
// nullptr when memory has run out, with the queue as it was. What that
// means is the queue's owner's to decide.
unsigned char *output_room(output_queue &q, size_t n);

// False when the bytes found no room (see output_room) and were not put.
[[gnu::always_inline]] inline bool output_put(output_queue &q, const void *data, size_t n) {
    if (q.capacity - q.len < n && output_room(q, n) == nullptr)
        return false;
    memcpy(q.bytes + q.len, data, n);
    q.len += n;
    return true;
}

inline bool output_pending(const output_queue &q) {
    return q.sent < q.len;
}

// How much a queue may have pending before the relay stops feeding it: the
// device is not read, and keys wait, until it is below again. What is out
// already does not count.
constexpr size_t output_mark = 65536;
inline bool output_full(const output_queue &q) {
    return q.len - q.sent >= output_mark;
}

// After a first write that took `n` (or failed: -1) of what was pending.
write_result output_write_on(output_queue &q, ssize_t n);

// Writes what is pending until it is out or the descriptor takes no more;
// never waits. Inline up to the first write: that one takes everything on
// the path of every piece.
[[gnu::always_inline]] inline write_result output_write(output_queue &q) {
    const size_t pending = q.len - q.sent;
    const ssize_t n = write(q.fd, q.bytes + q.sent, pending);
    if (n != static_cast<ssize_t>(pending))
        return output_write_on(q, n);
    q.len = q.sent = 0;
    q.waiting = false;
    return WRITE_DONE;
}

// Writes what is pending, waiting for room where the signals are watched
// (bounded on the way out): WRITE_DONE, WRITE_STOPPED, or WRITE_FAILED with
// errno set (EAGAIN when the wait gave up) and the rest still queued.
write_result output_drain(output_queue &q);

// Drops what is pending: after a failed write, and for tests.
void output_clear(output_queue &q);
