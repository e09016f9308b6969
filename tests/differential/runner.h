// SPDX-License-Identifier: GPL-2.0-or-later
// Plays a scenario against one build of the program, as its user and as the
// board behind the device, and records what each side saw.
#pragma once

#include "harness.h"
#include "scenario.h"

#include <string>
#include <vector>

namespace vok_diff {

struct observation {
    // Time stamps and the scenario's own directory are masked.
    std::string screen;
    std::string device;
    std::string log;
    // The ctrl-t s lines, in order.
    std::string counters;
    vok_test::exit_status status;
    // Steps after which the program did not come to rest.
    std::vector<std::string> stuck;
};

struct programs {
    std::string binary;
    // The library that makes device writes fail (preloaded when needed).
    std::string fail_writes;
};

observation run_scenario(const scenario &s, const programs &with);

// One line per channel that differs, with the first differing place of each
// shown from both sides; empty when the two agree.
std::string compare(const observation &batched, const observation &one_byte);

} // namespace vok_diff
