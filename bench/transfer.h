// SPDX-License-Identifier: GPL-2.0-or-later
// The data's way through a program that is ready: at full speed, with what
// it cost the program, or paced piece by piece; every byte checked.
#pragma once

#include <cmath>
#include <string>

#include "runner.h"

namespace relay_bench {

struct transfer {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
    double peak = NAN;
    double reads = 0, writes = 0; // read and write calls during the transfer
};

// From the device to the screen, as fast as the device takes it.
transfer receive(run &r, const std::string &data);
// Typed on the screen all at once, read from the device.
transfer paste(run &r, const std::string &data);
// One piece at a time, each written only when the program has passed the
// previous one on, so the program's costs do not depend on the machine's load.
bool paced(run &r, const std::string &data);

// After a run with -l: the log must hold exactly what the device sent.
bool check_log(run &r, const std::string &data);

} // namespace relay_bench
