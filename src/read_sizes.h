// SPDX-License-Identifier: GPL-2.0-or-later
// How much the relay reads per call. A test build reads one byte per call,
// so that the batched relay can be checked against the plain one, byte by
// byte, on the same scenarios: only the files that include this header are
// compiled again for it.
#pragma once

#include <cstddef>

#ifdef VOK_ONE_BYTE_RELAY
constexpr size_t device_read_size = 1;
constexpr size_t key_read_size = 1;
#else
constexpr size_t device_read_size = 16384;
// Keys are read in smaller batches than data: one batch becomes at most
// twice its size in the transmit queue (the CR LF mapping).
constexpr size_t key_read_size = 4096;
#endif
