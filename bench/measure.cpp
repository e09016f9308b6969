// SPDX-License-Identifier: GPL-2.0-or-later
#include "measure.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace relay_bench {

namespace {

struct xorshift {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

} // namespace

// Printable lines of 1 to 120 characters, each ended by LF, like a board's log.
// Free of control characters so that no program's command key or the
// terminal's flow control can take a byte away.
std::string make_text(size_t size, uint64_t seed) {
    xorshift rng{seed};
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        size_t length = 1 + rng.next() % 120;
        for (size_t i = 0; i < length && text.size() + 1 < size; i++)
            text.push_back(static_cast<char>(' ' + rng.next() % 95));
        text.push_back('\n');
    }
    return text;
}

std::string make_binary(size_t size, uint64_t seed) {
    xorshift rng{seed};
    std::string data(size, '\0');
    for (auto &c : data)
        c = static_cast<char>(rng.next() >> 24);
    return data;
}

double median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string row_key(const char *test, program prog, const char *what) {
    return std::string(test) + "/" + program_names[prog] + "/" + what;
}

} // namespace relay_bench
