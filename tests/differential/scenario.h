// SPDX-License-Identifier: GPL-2.0-or-later
// Scripted sessions on which the batched relay and the one-byte relay must
// agree, each made from a seed so that any difference found can be replayed.
#pragma once

#include "board.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok_diff {

enum class step_kind {
    paste,          // keys typed at once
    burst,          // bytes the board sends at once
    stall,          // the board stops taking bytes from the line
    resume,         // and takes them again
    unplug,         // the device is pulled while nothing moves
    replug,         // a new device behind the same name, then wait for the session
    hold_screen,    // the user's terminal takes nothing (ctrl-s)
    trickle_screen, // and then a few bytes at a time
    release_screen, // and everything again
    hold_log,       // the log, a FIFO, is not read
    release_log,    // and read again
};

struct step {
    step_kind kind;
    std::string bytes{};
    // For a paste: the board pulls the device as soon as it has taken this
    // many bytes of the paste, that is between two keys.
    std::optional<size_t> pull_after{};
};

// Parts of a scenario that can be left out, for example while a known
// difference is being mended.
struct feature_set {
    bool delays = true;   // output delays of a few milliseconds
    bool answers = true;  // a board that answers each key, under a longer delay
    bool pulls = true;    // the device pulled between keys of a paste
    bool failures = true; // device writes that fail at given stream offsets
    bool stalls = true;   // a board, a screen or a log that stops taking bytes, then resumes
    bool boards = true;   // a board that echoes before it reads more, and one that paces its
                          // echo and loses what finds no room
};

// Reads a list like "pulls,answers"; false for an unknown word.
bool leave_out(std::string_view words, feature_set &features);

struct scenario {
    uint32_t seed = 0;
    // Command-line options, without the device.
    std::vector<std::string> options;
    int output_delay = 0;
    bool autoconnect = true;
    // What the board does with what it takes (board.h).
    vok_test::board_kind board = vok_test::board_kind::takes_all;
    // The log is a FIFO the user reads (the -l option names it).
    bool fifo_log = false;
    // Offsets of the device's byte stream at which writes fail.
    std::vector<size_t> failing_writes;
    std::vector<step> steps;
};

scenario make_scenario(uint32_t seed, const feature_set &features);

// The scenario in a few readable lines, bytes escaped.
std::string describe(const scenario &s);

// The log file the scenario's -l option names, relative to the working
// directory; empty when it keeps no log.
std::string log_name(const scenario &s);

} // namespace vok_diff
