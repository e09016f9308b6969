// SPDX-License-Identifier: GPL-2.0-or-later
#include "output_queue.h"

#include "sys.h"
#include "wait.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

unsigned char *output_room(output_queue &q, size_t n) {
    if (q.capacity - q.len >= n)
        return q.bytes + q.len;
    // What is out already makes room first: no copy while the queue keeps up.
    if (q.sent > 0) {
        memmove(q.bytes, q.bytes + q.sent, q.len - q.sent);
        q.len -= q.sent;
        q.sent = 0;
        if (q.capacity - q.len >= n)
            return q.bytes + q.len;
    }
    // Doubling past half of size_t would wrap to 0, and realloc would then
    // free the queue: a size no allocation can have takes the failure's path.
    const size_t wanted = n <= SIZE_MAX - q.len ? q.len + n : 0;
    size_t capacity = q.capacity ? q.capacity : 16384;
    while (wanted != 0 && capacity < wanted)
        capacity = capacity <= SIZE_MAX / 2 ? capacity * 2 : wanted;
    auto *bytes = wanted == 0 ? nullptr : static_cast<unsigned char *>(realloc(q.bytes, capacity));
    if (bytes == nullptr)
        return nullptr;
    q.bytes = bytes;
    q.capacity = capacity;
    return q.bytes + q.len;
}

write_result output_write_on(output_queue &q, ssize_t n) {
    const size_t before = q.sent;
    int result = -1;
    // A write of nothing is a full descriptor as well.
    if (n == 0) {
        errno = EAGAIN;
    } else if (n > 0 || errno == EINTR) {
        q.sent += n > 0 ? static_cast<size_t>(n) : 0;
        result = write_some(q.fd, q.bytes, q.len, q.sent);
    }
    if (result == 0) {
        q.len = q.sent = 0;
        q.waiting = false;
        return WRITE_DONE;
    }
    if (errno != EAGAIN)
        return WRITE_FAILED;
    // The clock only for a queue that waits: not on the path of every piece.
    if (!q.waiting || q.sent != before)
        q.moved_ms = monotonic_ms();
    q.waiting = true;
    return WRITE_PENDING;
}

write_result output_drain(output_queue &q) {
    write_result result;
    while ((result = output_write(q)) == WRITE_PENDING) {
        const wait_result waited = wait_writable(q.fd);
        if (waited == WAIT_STOPPED)
            return WRITE_STOPPED;
        if (waited == WAIT_GAVE_UP) {
            errno = EAGAIN;
            return WRITE_FAILED;
        }
    }
    return result;
}

void output_clear(output_queue &q) {
    q.len = q.sent = 0;
    q.waiting = false;
}
