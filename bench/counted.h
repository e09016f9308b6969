// SPDX-License-Identifier: GPL-2.0-or-later
// The counted costs: instructions under callgrind, system calls under perf
// and read and write calls from /proc, of paced runs, so they repeat from
// run to run whatever the machine's load.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "measure.h"

namespace relay_bench {

struct counted {
    double instructions = NAN; // per MiB
    double syscalls = NAN;     // per 1 KiB piece
    double reads = NAN, writes = NAN;
    std::string profile; // for vok: where its instructions go
};

struct counted_row {
    const char *test;
    program prog;
    direction dir;
    variant var;
    counted result;
};

// The counted costs of every program found, in the plan's order.
std::vector<counted_row> count_costs(bench &b);

} // namespace relay_bench
