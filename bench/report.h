// SPDX-License-Identifier: GPL-2.0-or-later
// The bench's report: the tables of what was measured, and the targets for
// vok with whether each is met.
#pragma once

#include <string>
#include <vector>

#include "counted.h"
#include "measure.h"

namespace relay_bench {

struct verdict {
    std::string name;
    double value, limit;
    bool at_least; // value must be >= limit, else <=
};

void print_throughput(const bench &b);
void throughput_verdicts(const bench &b, std::vector<verdict> &v);
void print_counted(const std::vector<counted_row> &rows, const bench &b);
void counted_verdicts(const std::vector<counted_row> &rows, std::vector<verdict> &v);
void print_verdicts(const std::vector<verdict> &v);

} // namespace relay_bench
