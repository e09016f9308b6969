// SPDX-License-Identifier: GPL-2.0-or-later
// Small wrappers over POSIX calls that every area needs: retry on EINTR and
// write on after a short write (normal on a pty).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Writes data[done..len) as far as the descriptor takes it, moving `done` on
// as bytes go out, so that the caller resumes where this stopped. Never
// waits: a full non-blocking descriptor returns -1 with EAGAIN. Returns 0
// when all is out, -1 (errno set) otherwise.
int write_some(int fd, const void *data, size_t len, size_t &done);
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
