// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the transmit queue.
#include "transmit_queue.h"

// Finds unit boundaries by adding up unit lengths from the front, so a failed write takes back
// whole keys.
size_t transmit_queue::unit_end(size_t offset) const {
    if (!has_pairs)
        return offset + 1;
    size_t end = 0;
    // With lengths 1, 2, 1, offset 1 gives end 3; `offset` must lie below `len`.
    for (size_t unit = 0; end <= offset; unit++)
        end += unit_len[unit];
    return end;
}

size_t transmit_queue::units_before(size_t end) const {
    if (!has_pairs)
        return end;
    size_t count = 0;
    for (size_t at = 0; at < end; at += unit_len[count++]) {
    }
    return count;
}

transmit_queue::roll_back transmit_queue::roll_back_at(size_t offset) const {
    const size_t end = unit_end(offset);
    const size_t before = units_before(end);
    // `before` includes the failed unit, hence the comparison with 1.
    return {end, first_key + before, len - end, before > 1};
}

void transmit_queue::reset() {
    data = bytes;
    // `first_key` may stay stale: the next key queued sets it while `units` is 0.
    len = units = sent = echoed = 0;
    has_pairs = needs_fsync = false;
}
