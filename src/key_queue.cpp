// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the key queue.
#include "key_queue.h"

#include "keys.h"
#include "sys.h"

#include <cstring>
#include <unistd.h>

// A test build reads one byte per call, so that the batched relay can be
// checked against the plain one, byte by byte, on the same scenarios. Keys
// are read in smaller batches than data: one batch becomes at most twice
// its size in the transmit queue (the CR LF mapping).
#ifdef VOK_ONE_BYTE_RELAY
constexpr size_t key_read_size = 1;
#else
constexpr size_t key_read_size = 4096;
#endif

key_queue typed;

namespace {

// Once every key is handled the queue starts again from its beginning.
void reuse_key_queue() {
    if (typed.pos == typed.len)
        typed.pos = typed.len = 0;
}

} // namespace

void queue_typed_keys(const unsigned char *keys, size_t len) {
    reuse_key_queue();
    if (len > sizeof typed.bytes - typed.len)
        len = sizeof typed.bytes - typed.len;
    if (len > 0)
        memcpy(typed.bytes + typed.len, keys, len);
    typed.len += len;
}

bool read_keys() {
    // Every key read before is handled: the batch starts the queue afresh.
    ssize_t n = read_retry(STDIN_FILENO, typed.bytes, key_read_size);
    typed.pos = 0;
    typed.len = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0 || nothing_read(n);
}

bool key_queue_full() {
    return typed.len == sizeof typed.bytes;
}

bool read_into_key_queue() {
    size_t room = sizeof typed.bytes - typed.len;
    ssize_t n = read_retry(STDIN_FILENO, typed.bytes + typed.len,
                           room < key_read_size ? room : key_read_size);
    if (n > 0)
        typed.len += static_cast<size_t>(n);
    return n > 0 || nothing_read(n);
}

bool quit_queued_from(size_t from) {
    for (size_t i = from; i < typed.len; i++) {
        if (typed.bytes[i] == 'q' && i > 0 && typed.bytes[i - 1] == key_prefix)
            return true;
    }
    return false;
}
