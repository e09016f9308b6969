// SPDX-License-Identifier: GPL-2.0-or-later
// What a start-up step decided, for its caller to act on: go on, or end the
// program with a status. The steps only decide; main exits.
#pragma once

#include <cstdint>
#include <cstdlib>

enum start_outcome : uint32_t {
    START_GO_ON = 0,
    START_STOP_SUCCESS = 1,
    START_STOP_FAILURE = 2,
    // A wait stopped the program (wait.h): main reports why, status 1.
    START_STOPPED = 3,
};

constexpr int exit_status(start_outcome outcome) {
    return outcome == START_STOP_SUCCESS ? EXIT_SUCCESS : EXIT_FAILURE;
}
