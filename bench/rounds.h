// SPDX-License-Identifier: GPL-2.0-or-later
// The timed rounds: throughput, CPU, memory and latency of every program,
// with the ratios taken within each round.
#pragma once

#include "measure.h"

namespace relay_bench {

// Every throughput and latency run, round after round, into b.s.
void run_rounds(bench &b);

} // namespace relay_bench
