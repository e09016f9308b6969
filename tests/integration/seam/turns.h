// SPDX-License-Identifier: GPL-2.0-or-later
// What the program under test has read and written, and the wait it is in:
// kept by a library preloaded into it (turns.cpp) in a file that the runner
// maps as well. A step of a scenario is over once the program waits in poll
// for nothing the runner still owes it or still has to take from it; the
// counts make that an event to wait for, never a quiet moment to guess at.
#pragma once

#include <atomic>
#include <cstdint>

namespace vok_turns {

// What the program's current poll waits for, by the kind of descriptor.
constexpr uint32_t TERMINAL_IN = 1;  // keys
constexpr uint32_t TERMINAL_OUT = 2; // room on the screen
constexpr uint32_t DEVICE_IN = 4;    // bytes from the board
constexpr uint32_t DEVICE_OUT = 8;   // room on the line
constexpr uint32_t OTHER_OUT = 16;   // room in the log, a FIFO

// Filled by the program; the runner only reads it. The counts change only
// outside poll, and `polls` grows before each poll begins, so a view taken
// while the same poll lasts is whole.
struct record {
    std::atomic<uint64_t> terminal_read;
    std::atomic<uint64_t> device_read;
    std::atomic<uint64_t> terminal_written;
    std::atomic<uint64_t> device_written;
    std::atomic<uint64_t> polls;
    std::atomic<uint32_t> in_poll;
    std::atomic<uint32_t> events;
    std::atomic<int32_t> timeout;
    // Filled by a runner that plays the board: while `hold_timeouts` is set,
    // a wait whose time runs out lasts until the board has taken, and
    // answered, every byte written to the device (`answered` counts them).
    // What a timer decides, such as when the next key goes after a pause,
    // then never depends on how soon the runner got its turn.
    std::atomic<uint32_t> hold_timeouts;
    std::atomic<uint64_t> answered;
};

// The environment that names the file and the device to the library.
constexpr const char *file_variable = "VOK_TURNS_FILE";
constexpr const char *device_variable = "VOK_TURNS_DEVICE";

} // namespace vok_turns
