// SPDX-License-Identifier: GPL-2.0-or-later
#include "report.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace relay_bench {

namespace {

// Prints the measured figures as tables and judges vok against its targets. The print functions
// only read the results, while the two verdict functions append entries that print_verdicts
// compares and prints later. A figure that was not measured is NAN, which passes through the
// medians, ratios and unit changes unharmed; it comes out as "-" in a table and "n/a" as a
// verdict. That is why few places here test whether a program ran.
std::string fmt(double v, const char *format) {
    if (std::isnan(v))
        return "-";
    char text[64];
    snprintf(text, sizeof text, format, v);
    return text;
}

} // namespace

void print_throughput(const bench &b) {
    printf("\nThroughput: %.0f MiB from the device, %.0f KiB pasted; median of %d round(s)\n",
           static_cast<double>(b.opt.rx_bytes) / mib, static_cast<double>(b.opt.paste_bytes) / kib,
           b.opt.rounds);
    printf("(ratios within each round: to cat, and to socat for paste)\n\n");
    printf("%-11s %-8s %9s %7s %11s %7s %9s %9s %7s\n", "test", "program", "MiB/s", "ratio",
           "CPU ms/MiB", "ratio", "peak KiB", "KiB/read", "w/read");
    for (const auto &t : throughput_tests) {
        for (int p = 0; p < 4; p++) {
            program prog = static_cast<program>(p);
            // An empty last part gives the common prefix of the row's keys, such as "text/cat/",
            // to which the quantity names are added. They must match the names used when the
            // figures were recorded.
            std::string key = row_key(t.test, prog, "");
            // No rate means that the program does not run this test, was not found, or failed in
            // every round.
            if (!b.s.has(key + "rate"))
                continue;
            // CPU time is stored in seconds per MiB, hence the factor of 1000 for milliseconds.
            printf("%-11s %-8s %9s %7s %11s %7s %9s %9s %7s\n", t.test, program_names[p],
                   fmt(b.s.med(key + "rate"), "%.1f").c_str(),
                   fmt(b.s.med(key + "rate-ratio"), "%.2f").c_str(),
                   fmt(b.s.med(key + "cpu") * 1000, "%.2f").c_str(),
                   fmt(b.s.med(key + "cpu-ratio"), "%.2f").c_str(),
                   fmt(b.s.med(key + "rss"), "%.0f").c_str(),
                   fmt(b.s.med(key + "read-size"), "%.2f").c_str(),
                   fmt(b.s.med(key + "writes"), "%.2f").c_str());
        }
    }
    printf("\nLatency (one byte, microseconds; ratio to socat):\n\n");
    printf("%-8s %26s %26s\n", "", "device to screen", "key to device");
    printf("%-8s %8s %8s %4s %4s %8s %8s %4s %4s\n", "program", "median", "p99", "x50", "x99",
           "median", "p99", "x50", "x99");
    for (int p = 0; p < 4; p++) {
        std::string key = row_key("latency", static_cast<program>(p), "");
        if (!b.s.has(key + "screen50"))
            continue;
        // cat has no key-to-device figures, so its last four columns show "-".
        printf("%-8s %8s %8s %4s %4s %8s %8s %4s %4s\n", program_names[p],
               fmt(b.s.med(key + "screen50"), "%.0f").c_str(),
               fmt(b.s.med(key + "screen99"), "%.0f").c_str(),
               fmt(b.s.med(key + "screen50-ratio"), "%.2f").c_str(),
               fmt(b.s.med(key + "screen99-ratio"), "%.2f").c_str(),
               fmt(b.s.med(key + "device50"), "%.0f").c_str(),
               fmt(b.s.med(key + "device99"), "%.0f").c_str(),
               fmt(b.s.med(key + "device50-ratio"), "%.2f").c_str(),
               fmt(b.s.med(key + "device99-ratio"), "%.2f").c_str());
    }
}

void throughput_verdicts(const bench &b, std::vector<verdict> &v) {
    // The median of the ratios taken within each round, not the ratio of two medians, so a slow
    // round weighs on both sides alike.
    auto ratio = [&](const char *test, const char *what) {
        return b.s.med(row_key(test, PROG_VOK, what) + "-ratio");
    };
    // The last field gives the direction of the target: throughput must reach its limit (true),
    // while CPU time, latency and memory must not exceed theirs (false).
    v.push_back({"text: throughput vs cat", ratio("text", "rate"), 0.9, true});
    v.push_back({"binary: throughput vs cat", ratio("binary", "rate"), 0.9, true});
    v.push_back({"-t: throughput vs cat", ratio("text -t", "rate"), 0.7, true});
    v.push_back({"-l: throughput vs cat", ratio("text -l", "rate"), 0.7, true});
    v.push_back({"text: CPU per MiB vs cat", ratio("text", "cpu"), 1.5, false});
    v.push_back({"binary: CPU per MiB vs cat", ratio("binary", "cpu"), 1.5, false});
    v.push_back({"paste: throughput vs socat", ratio("paste", "rate"), 0.5, true});
    for (const char *what : {"screen50", "screen99", "device50", "device99"})
        v.push_back({std::string("latency ") + what + " vs socat",
                     b.s.med(row_key("latency", PROG_VOK, what) + "-ratio"), 1.1, false});
    // No per-round ratio is kept for memory, so this one divides two medians. Without picocom it
    // is NAN and the verdict is "n/a".
    double rss = b.s.med(row_key("text", PROG_VOK, "rss"));
    double picocom_rss = b.s.med(row_key("text", PROG_PICOCOM, "rss"));
    v.push_back({"peak memory vs picocom", rss / picocom_rss, 1.5, false});
}

void print_counted(const std::vector<counted_row> &rows, const bench &b) {
    printf("\nCounted costs: paced 1 KiB pieces, runs of %zu and %zu pieces, the difference "
           "counted\n(instructions: callgrind, user space; system calls: perf "
           "raw_syscalls:sys_enter;\n reads and writes: /proc/PID/io syscr and syscw)\n\n",
           b.opt.counted_short, b.opt.counted_long);
    printf("%-8s %-8s %-6s %12s %7s %9s %11s %7s %7s %7s\n", "test", "program", "mode",
           "Minstr/MiB", "ratio", "calls/KiB", "calls/MiB", "ratio", "reads", "writes");
    for (const auto &r : rows) {
        // The baseline is the row of the same test and direction run by cat, or by socat for
        // typing. The variant is not compared, so the stamped vok row is also set against plain
        // cat. The names are C strings and need strcmp. With no such row both ratios are NAN.
        const counted *base = nullptr;
        program base_prog = r.dir == DIR_RX ? PROG_CAT : PROG_SOCAT;
        for (const auto &o : rows)
            if (o.dir == r.dir && o.prog == base_prog && strcmp(o.test, r.test) == 0)
                base = &o.result;
        double ir = base ? r.result.instructions / base->instructions : NAN;
        double sr = base ? r.result.syscalls / base->syscalls : NAN;
        // System calls are stored per 1 KiB piece, so 4 per piece shows as 4096 per MiB. Reads and
        // writes stay per piece.
        printf("%-8s %-8s %-6s %12s %7s %9s %11s %7s %7s %7s\n", r.test, program_names[r.prog],
               r.var.name, fmt(r.result.instructions / 1e6, "%.3f").c_str(),
               fmt(ir, "%.2f").c_str(), fmt(r.result.syscalls, "%.2f").c_str(),
               fmt(r.result.syscalls * 1024, "%.0f").c_str(), fmt(sr, "%.2f").c_str(),
               fmt(r.result.reads, "%.2f").c_str(), fmt(r.result.writes, "%.2f").c_str());
    }
    for (const auto &r : rows)
        if (!r.result.profile.empty())
            printf("\n  vok %s %s: instructions per MiB by function (self cost, long run less "
                   "short run)\n%s",
                   r.test, r.var.name, r.result.profile.c_str());
}

void counted_verdicts(const std::vector<counted_row> &rows, std::vector<verdict> &v) {
    // Text and binary rows can share program, direction and stamps, so the test name is needed to
    // tell them apart. The pointer returned points into `rows` and is valid only as long as that
    // vector is unchanged.
    auto find = [&](program prog, direction dir, bool stamps) -> const counted * {
        const char *test = dir == DIR_TX ? "typing" : "text";
        for (const auto &r : rows)
            if (r.prog == prog && r.dir == dir && r.var.stamps == stamps &&
                strcmp(r.test, test) == 0)
                return &r.result;
        return nullptr;
    };
    const counted *vok_rx = find(PROG_VOK, DIR_RX, false);
    const counted *vok_t = find(PROG_VOK, DIR_RX, true);
    const counted *vok_tx = find(PROG_VOK, DIR_TX, false);
    const counted *socat_rx = find(PROG_SOCAT, DIR_RX, false);
    const counted *socat_tx = find(PROG_SOCAT, DIR_TX, false);
    if (vok_rx) {
        v.push_back({"counted: system calls per piece", vok_rx->syscalls, 3, false});
        // The limit is socat's own count, not a ratio: vok may use as many instructions as socat
        // but no more. If callgrind gave nothing, both are NAN and the verdict is "n/a".
        if (socat_rx)
            v.push_back({"counted: instructions/MiB vs socat", vok_rx->instructions,
                         socat_rx->instructions, false});
    }
    // The stamped run has no baseline of its own kind, so its limit is a fixed 7 million
    // instructions per MiB.
    if (vok_t)
        v.push_back({"counted -t: instructions/MiB", vok_t->instructions, 7e6, false});
    if (vok_tx && socat_tx)
        v.push_back(
            {"counted paste: system calls vs socat", vok_tx->syscalls, socat_tx->syscalls, false});
}

void print_verdicts(const std::vector<verdict> &v) {
    printf("\nTargets for vok:\n\n");
    for (const auto &x : v) {
        // NAN is tested first because every ordered comparison with it is false, which would show
        // an unmeasured figure as missed.
        const char *state = std::isnan(x.value) || std::isnan(x.limit)               ? "n/a"
                            : (x.at_least ? x.value >= x.limit : x.value <= x.limit) ? "met"
                                                                                     : "MISSED";
        // The limit alone picks the unit, so both numbers of a line share it: a value of 6.5e6
        // against 7e6 prints as 6.500M <= 7.000M.
        bool big = std::fabs(x.limit) >= 1000;
        printf("  %-40s %12s %s %-12s %s\n", x.name.c_str(),
               fmt(big ? x.value / 1e6 : x.value, big ? "%.3fM" : "%.3f").c_str(),
               x.at_least ? ">=" : "<=",
               fmt(big ? x.limit / 1e6 : x.limit, big ? "%.3fM" : "%.2f").c_str(), state);
    }
}

} // namespace relay_bench
