// SPDX-License-Identifier: GPL-2.0-or-later
// Small wrappers over POSIX calls that every area needs: retry on EINTR and
// write until every byte is out (short writes are normal on a pty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Returns 0 when all `len` bytes were written, -1 (errno set) otherwise;
// `written`, when given, receives how many bytes did go out.
int write_all(int fd, const void *data, size_t len, size_t *written = nullptr);
ssize_t read_retry(int fd, void *data, size_t len);

// Milliseconds of a clock that never jumps, for measuring waits.
int64_t monotonic_ms();

// Lets `signo` take its default action now, from inside its own handler:
// the handler is reset and the signal raised and unblocked. Returns only
// when that action does (a stop that was continued, or one the kernel
// dropped). Async-signal-safe.
void raise_with_default_action(int signo);
