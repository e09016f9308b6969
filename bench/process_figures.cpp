// SPDX-License-Identifier: GPL-2.0-or-later
#include "process_figures.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace relay_bench {

// schedstat counts nanoseconds but is there only in a kernel built with
// CONFIG_SCHED_INFO; stat's clock ticks are the coarser fallback.
double cpu_seconds(pid_t pid) {
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    if (sched >> ns)
        return static_cast<double>(ns) / 1e9;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::stringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; i++) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmHWM, not the child's rusage: that would also count the pages the
// benchmark itself had before the exec.
double peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmHWM:") {
            double value = NAN;
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return NAN;
}

io_counts read_io(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    io_counts c;
    std::string key;
    unsigned long long value;
    while (in >> key >> value) {
        if (key == "syscr:")
            c.reads = value;
        if (key == "syscw:")
            c.writes = value;
    }
    return c;
}

} // namespace relay_bench
