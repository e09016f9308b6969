// SPDX-License-Identifier: GPL-2.0-or-later
// What /proc tells of a running program: its CPU time, its peak memory and
// its read and write calls so far.
#pragma once

#include <sys/types.h>

namespace relay_bench {

// User plus system time so far, in seconds.
double cpu_seconds(pid_t pid);

// Peak resident memory since its exec, in KiB; NAN when /proc has none.
double peak_kib(pid_t pid);

struct io_counts {
    unsigned long long reads = 0, writes = 0;
};

io_counts read_io(pid_t pid);

} // namespace relay_bench
