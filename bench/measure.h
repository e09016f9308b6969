// SPDX-License-Identifier: GPL-2.0-or-later
// What the bench's measurements share: the data every program moves, the
// figures of each round, the record of the whole run and its list of tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runner.h"

namespace relay_bench {

// Deterministic, so every program and every round moves the same bytes.
std::string make_text(size_t size, uint64_t seed);
std::string make_binary(size_t size, uint64_t seed);

double median(std::vector<double> v);

// One value per round for each measured quantity of each row.
struct series {
    std::map<std::string, std::map<int, double>> values;
    void add(const std::string &key, int round, double v) { values[key][round] = v; }
    double med(const std::string &key) const {
        auto it = values.find(key);
        if (it == values.end())
            return NAN;
        std::vector<double> all;
        for (const auto &[round, v] : it->second)
            all.push_back(v);
        return median(all);
    }
    bool has(const std::string &key) const { return values.count(key) != 0; }
    // key / base, for each round that has both.
    void add_ratio(const std::string &key, const std::string &base) {
        if (!has(key) || !has(base))
            return;
        const auto &over = values.at(base);
        for (const auto &[round, v] : std::map<int, double>(values.at(key))) {
            auto b = over.find(round);
            if (b != over.end())
                add(key + "-ratio", round, v / b->second);
        }
    }
};

struct bench {
    bench_options opt;
    bool found[4] = {};
    std::string text, binary, typed;
    series s;
    std::vector<std::string> failures;
    std::vector<std::string> notes;

    void fail(const run &r) {
        failures.push_back(describe_failure(r));
        fprintf(stderr, "FAILED %s\n", failures.back().c_str());
    }
};

std::string row_key(const char *test, program prog, const char *what);

struct test_row {
    const char *test;
    program base;
    direction dir;
    variant var;
    bool baselines; // whether the other programs run it too
    const std::string bench::*data;
};

inline const test_row throughput_tests[] = {
    {"text", PROG_CAT, DIR_RX, plain, true, &bench::text},
    {"binary", PROG_CAT, DIR_RX, plain, true, &bench::binary},
    {"text -t", PROG_CAT, DIR_RX, stamped, false, &bench::text},
    {"text -l", PROG_CAT, DIR_RX, logged, false, &bench::text},
    {"binary hex", PROG_CAT, DIR_RX, hexadecimal, false, &bench::binary},
    {"paste", PROG_SOCAT, DIR_TX, plain, true, &bench::typed},
};

} // namespace relay_bench
