// SPDX-License-Identifier: GPL-2.0-or-later
#include "rounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "transfer.h"

namespace relay_bench {

namespace {

// Runs the programs in interleaved rounds and records their throughput and latency. Each run
// follows the same path: start, make ready, measure, finish, then store the figures under a
// test/program/quantity key with the round number, and remove the working directory. A failed run
// stores no figures, only a failure, so its round is missing from the series. Once all rounds are
// done, ratios are formed from the rounds in which both a program and its baseline have a value.
struct latency {
    std::vector<double> to_screen, to_device; // microseconds
};

// Times one byte from before the write until it has been read at the other end. It must arrive
// alone and unchanged, so extra output fails the trip as well. The sample is stored before that
// check, which does no harm because latency_run drops all samples of a failed run.
bool one_trip(int from, int to, char byte, std::vector<double> &samples) {
    auto begin = steady::now();
    if (write(from, &byte, 1) != 1)
        return false;
    struct pollfd p = {to, POLLIN, 0};
    if (poll(&p, 1, stall_timeout_ms) <= 0)
        return false;
    char got[64];
    ssize_t n = read(to, got, sizeof got);
    samples.push_back(seconds_since(begin) * 1e6);
    return n == 1 && got[0] == byte;
}

bool measure_latency(run &r, int samples, latency &out) {
    // cat carries data one way only, so it gets no key trips and out.to_device stays empty.
    bool keys = r.prog != PROG_CAT;
    for (int i = 0; i < samples; i++) {
        if (!one_trip(r.dev, r.screen, 'x', out.to_screen)) {
            r.error = "device-to-screen byte lost";
            return false;
        }
        // The pauses lie outside the timed part but lengthen the run: two per sample add about a
        // second for 1000 samples.
        usleep(500);
        if (keys && !one_trip(r.screen, r.dev, 'y', out.to_device)) {
            r.error = "key-to-device byte lost";
            return false;
        }
        usleep(500);
    }
    return true;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    // Nearest rank, counted from 0: for 200 samples and p = 99 it is 198 - 1 = 197, the third
    // largest value.
    size_t index = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(v.size()))) - 1;
    return v[std::min(index, v.size() - 1)];
}

// One throughput run; records MiB/s, CPU s/MiB and peak memory under `test`.
void throughput_run(bench &b, int round, const char *test, program prog, direction dir,
                    const variant &var, const std::string &data) {
    run r;
    r.prog = prog;
    r.dir = dir;
    r.var = var;
    transfer t;
    bool ok = start(r, b.opt) && make_ready(r);
    if (ok) {
        t = dir == DIR_RX ? receive(r, data) : paste(r, data);
        ok = t.ok;
    }
    finish(r, ok);
    // The log is compared after the program has ended but before the working directory is removed.
    if (ok && var.log)
        ok = check_log(r, data);
    if (!ok) {
        b.fail(r);
    } else {
        double size = static_cast<double>(data.size()) / mib;
        b.s.add(row_key(test, prog, "rate"), round, size / t.seconds);
        b.s.add(row_key(test, prog, "cpu"), round, t.cpu / size);
        b.s.add(row_key(test, prog, "rss"), round, t.peak);
        // MiB times 1024 is KiB, so 2 MiB moved in 512 reads is 4 KiB per read. The next figure is
        // 1 when there is one write for each read.
        b.s.add(row_key(test, prog, "read-size"), round, size * kib / t.reads);
        b.s.add(row_key(test, prog, "writes"), round, t.writes / t.reads);
    }
    remove_work_dir(r, b.opt);
}

void latency_run(bench &b, int round, program prog) {
    run r;
    r.prog = prog;
    r.dir = DIR_BOTH;
    latency l;
    bool ok = start(r, b.opt) && make_ready(r) && measure_latency(r, b.opt.latency_samples, l);
    finish(r, ok);
    if (!ok) {
        b.fail(r);
    } else {
        b.s.add(row_key("latency", prog, "screen50"), round, median(l.to_screen));
        b.s.add(row_key("latency", prog, "screen99"), round, percentile(l.to_screen, 99));
        // Without key trips no device keys are stored, which add_ratio and the report treat as not
        // measured.
        if (!l.to_device.empty()) {
            b.s.add(row_key("latency", prog, "device50"), round, median(l.to_device));
            b.s.add(row_key("latency", prog, "device99"), round, percentile(l.to_device, 99));
        }
    }
    remove_work_dir(r, b.opt);
}

// Ratios are taken within each round; the report shows their median.
void add_ratios(bench &b, const char *test, program base) {
    for (int p = 0; p < 4; p++)
        for (const char *what : {"rate", "cpu"})
            b.s.add_ratio(row_key(test, static_cast<program>(p), what), row_key(test, base, what));
}

void add_latency_ratios(bench &b) {
    // socat is the baseline here, since cat has no key-to-device figures to compare with.
    for (const char *what : {"screen50", "screen99", "device50", "device99"})
        for (int p = 0; p < 4; p++)
            b.s.add_ratio(row_key("latency", static_cast<program>(p), what),
                          row_key("latency", PROG_SOCAT, what));
}

} // namespace

// Sends the data strings whole, so b.typed must already have the paste length.
void run_rounds(bench &b) {
    for (int round = 0; round < b.opt.rounds; round++) {
        fprintf(stderr, "round %d of %d\n", round + 1, b.opt.rounds);
        // Interleaved: every program runs each test once per round, next to
        // its baseline, in an order that turns round every round, so a change
        // in the machine's load falls on all of them alike.
        for (const auto &t : throughput_tests) {
            std::vector<program> order;
            // Tests of a vok option run only the base program and vok: for "text -t" these are cat
            // and vok.
            for (int p = 0; p < 4; p++)
                if (b.found[p] && (t.baselines || p == t.base || p == PROG_VOK))
                    order.push_back(static_cast<program>(p));
            if (round % 2)
                std::reverse(order.begin(), order.end());
            // Only vok gets the test's variant; the others run plain. The data is picked through a
            // pointer to a member of bench, so it is whatever that string holds now.
            for (program prog : order)
                throughput_run(b, round, t.test, prog, t.dir, prog == PROG_VOK ? t.var : plain,
                               b.*t.data);
        }
        for (int i = 0; i < 4; i++) {
            int p = round % 2 ? 3 - i : i;
            if (b.found[p])
                latency_run(b, round, static_cast<program>(p));
        }
    }
    // Done after the last round, as add_ratio pairs whole series round by round.
    for (const auto &t : throughput_tests)
        add_ratios(b, t.test, t.base);
    add_latency_ratios(b);
}

} // namespace relay_bench
