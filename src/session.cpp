// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the connected relay loop.
//
// The order the relay keeps. It takes the device's bytes and the keys in
// pieces, yet the screen, the device and the log get exactly what a relay
// of one byte per read would give them, in the same order:
// - the screen shows received bytes (with their stamps and mappings), the
//   local echo of sent keys and the status lines in the order they happen:
//   a key's echo after the bytes received before it was read, and before
//   its write waits for room or its failure is warned about;
// - the device gets the keys in the order typed, all of them written before
//   a command that follows them acts; after a key sent with an output delay
//   or a failed write, the relay looks at the device (taking at most one
//   byte) before the next key;
// - the log gets the same bytes as the screen's data, raw and unrendered,
//   with the stamps, in the same order;
// - before the relay waits, for the device, the keyboard, room or a pause,
//   everything pending has gone out (flush_before_waiting).
#include "session.h"

#include "key_queue.h"
#include "state.h"
#include "sys.h"
#include "wait.h"

#include <poll.h>
#include <unistd.h>

// A test build reads one byte per call, so that the batched relay can be
// checked against the plain one, byte by byte, on the same scenarios.
#ifdef VOK_ONE_BYTE_RELAY
constexpr size_t device_read_size = 1;
#else
constexpr size_t device_read_size = 16384;
#endif

namespace {

// One turn's look at the device: at most `size` bytes; false when the
// session is over. Inlined: it is on the path of every received piece.
[[gnu::always_inline]] inline bool take_from_device(size_t size) {
    static unsigned char received[device_read_size];
    ssize_t n = read_retry(session.fd, received, size);
    if (n > 0) {
        handle_received(received, static_cast<size_t>(n));
        return true;
    }
    if (nothing_read(n))
        return true;
    set_message(connect_error, "Could not read from tty device");
    note_device_lost();
    restore_device();
    return false;
}

// What is pending goes out; then the keys left over (after a failed write,
// a key sent with a delay, keys read in while an output took nothing) take
// one turn each, each after a look at the device. False when the session
// is over.
bool finish_turns() {
    for (;;) {
        flush_before_waiting();
        if (!keys_waiting())
            return true;
        struct pollfd fds[2] = {{session.fd, POLLIN, 0}, {}};
        if (wait_ready(fds, 1, 0) > 0 && (fds[0].revents & readable_events) && !take_from_device(1))
            return false;
        handle_keys();
    }
}

} // namespace

int run_session() {
    check_signals();
    if (!connect_device())
        return 1;
    // Keys and device data both waiting with a delay after each key: one
    // byte from the device, then a key.
    const size_t size_beside_keys = settings.output_delay > 0 ? 1 : device_read_size;

    struct pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {session.fd, POLLIN, 0}, {}};
    // Keys the wait left unhandled.
    if (!finish_turns())
        return 1;
    for (;;) {
        if (wait_ready(fds, 2, -1) <= 0)
            continue;
        const bool keyboard = fds[0].revents & readable_events;
        if (fds[1].revents & readable_events) {
            if (!take_from_device(keyboard ? size_beside_keys : device_read_size) ||
                !finish_turns())
                return 1;
        }
        if (keyboard) {
            if (!read_keys()) {
                set_message(connect_error, "Could not read from stdin");
                restore_device();
                return 1;
            }
            handle_keys();
            if (!finish_turns())
                return 1;
        }
    }
}
