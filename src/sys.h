// SPDX-License-Identifier: GPL-2.0-or-later
// Small wrappers over POSIX calls that every area needs: retry on EINTR and
// write until every byte is out (short writes are normal on a pty).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Waits until the descriptor takes bytes again; false to give up.
using write_waiter = bool (*)(int fd);

// Writes data[done..len), moving `done` on as bytes go out, so that a caller
// that keeps it can resume where an interrupted write stopped. A descriptor
// that is full (EAGAIN) is waited for with `wait`, never dropped. Returns 0
// when all is out, -1 (errno set) otherwise.
int write_all(int fd, const void *data, size_t len, size_t &done, write_waiter wait);
ssize_t read_retry(int fd, void *data, size_t len);

// A read that found nothing after all (EAGAIN: the descriptor is shared, or
// non-blocking) is no failure.
inline bool nothing_read(ssize_t n) {
    return n < 0 && errno == EAGAIN;
}

// Milliseconds of a clock that never jumps, for measuring waits.
int64_t monotonic_ms();

// Lets `signo` take its default action now, from inside its own handler:
// the handler is reset and the signal raised and unblocked. Returns only
// when that action does (a stop that was continued, or one the kernel
// dropped). Async-signal-safe.
void raise_with_default_action(int signo);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing the program opens later lands where the user's streams belong (an
// error line written into a signal descriptor, a device taken for standard
// input). False when one stays closed.
bool fill_standard_descriptors();
