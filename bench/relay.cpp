// SPDX-License-Identifier: GPL-2.0-or-later
// Relay benchmark: moves data through a pty pair (the board) into a program
// running on a pty of its own (the screen), and typed data the other way, for
// vok and for baseline programs measured in the same run.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "counted.h"
#include "measure.h"
#include "report.h"
#include "rounds.h"

using namespace relay_bench;

namespace {

// Runs the whole benchmark from the command line: it sets the options, finds the programs,
// generates the data, then runs the throughput and counted parts as asked. One bench object goes
// through all of it and gathers figures, failures and notes, while the verdicts collect in a
// vector that is printed once at the end. The exit status is 0 when no run failed, 1 when at least
// one did and 2 for a bad command line. A missed target does not change it.
void print_help(const char *name) {
    printf("Usage: %s [--full] [--counted] [--counted-only] [options]\n"
           "\n"
           "Default (quick): 2 MiB of text and 2 MiB of binary from the device, 256 KiB\n"
           "pasted, 200 latency samples, one round.\n"
           "  --full            16 MiB, 4 MiB paste, 3 rounds, 1000 latency samples\n"
           "  --counted         also count instructions (callgrind) and system calls (perf)\n"
           "                    per MiB with the data paced in 1 KiB pieces\n"
           "  --counted-only    only the counted costs\n"
           "  --mib N           MiB moved from the device per run\n"
           "  --paste-kib N     KiB pasted per run\n"
           "  --rounds N        interleaved rounds (medians are reported)\n"
           "  --latency N       latency samples per direction\n"
           "  --pieces A,B      pieces of 1 KiB in the two counted runs (default 64,320)\n"
           "  --vok PATH        the vok binary (default: the one built with this program)\n"
           "  --only a,b        run only these programs (cat, socat, picocom, vok)\n"
           "  --keep            keep the working directories (callgrind output, logs)\n",
           name);
}

// "64,320" gives two parts. An empty string gives none, a trailing comma adds nothing, and two
// commas in a row give an empty part.
std::vector<std::string> split_commas(const std::string &text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
        parts.push_back(part);
    return parts;
}

// Options are applied in the order given, so a later one overrides: "--full --mib 4" moves 4 MiB,
// "--mib 4 --full" moves 16. A false return makes main print the help and exit with 2.
bool parse_options(int argc, char **argv, bench_options &opt) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it. Call it once per
        // option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", arg.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (arg == "--full") {
            opt.rx_bytes = 16 * mib;
            opt.paste_bytes = 4 * mib;
            opt.rounds = 3;
            opt.latency_samples = 1000;
        } else if (arg == "--counted") {
            opt.counted = true;
        } else if (arg == "--counted-only") {
            // Turns counting on as well as throughput off; without both, the option would leave
            // nothing to run.
            opt.counted = true;
            opt.throughput = false;
        } else if (arg == "--mib") {
            opt.rx_bytes = std::stoul(value()) * mib;
        } else if (arg == "--paste-kib") {
            opt.paste_bytes = std::stoul(value()) * kib;
        } else if (arg == "--rounds") {
            // At least one round, or the tables would have no figures to take a median of.
            opt.rounds = std::max(1, std::stoi(value()));
        } else if (arg == "--latency") {
            opt.latency_samples = std::max(1, std::stoi(value()));
        } else if (arg == "--pieces") {
            auto parts = split_commas(value());
            if (parts.size() != 2)
                return false;
            opt.counted_short = std::stoul(parts[0]);
            opt.counted_long = std::stoul(parts[1]);
            // measure_counted subtracts these as unsigned numbers and divides by the difference,
            // so equal or reversed lengths must not get through.
            if (opt.counted_long <= opt.counted_short)
                return false;
        } else if (arg == "--vok") {
            // The program starts in its own working directory.
            opt.vok = fs::absolute(value()).string();
        } else if (arg == "--only") {
            opt.only = split_commas(value());
        } else if (arg == "--keep") {
            opt.keep = true;
        } else if (arg == "-h" || arg == "--help") {
            print_help(argv[0]);
            exit(0);
        } else {
            fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    bench b;
    if (!parse_options(argc, argv, b.opt)) {
        print_help(argv[0]);
        return 2;
    }
    // A write to a pipe whose reader has gone then fails with an error the bench can report,
    // instead of ending the bench.
    signal(SIGPIPE, SIG_IGN);
    for (int p = 0; p < 4; p++)
        b.found[p] = program_found(static_cast<program>(p), b.opt);
    if (!b.found[PROG_VOK])
        fprintf(stderr, "note: %s not found, measuring the baselines only\n", b.opt.vok.c_str());
    for (int p = 0; p < 3; p++)
        if (!b.found[p])
            fprintf(stderr, "note: %s not run\n", program_names[p]);
    b.text = make_text(b.opt.rx_bytes, 1);
    b.binary = make_binary(b.opt.rx_bytes, 2);
    // Long enough for both uses. With the defaults a paste is 256 KiB but the long counted run
    // needs 320 KiB.
    b.typed = make_text(std::max(b.opt.paste_bytes, b.opt.counted_long * kib), 3);

    std::vector<verdict> verdicts;
    if (b.opt.throughput) {
        // The paste test sends the whole string, so it is cut to the size the report states and
        // divides by.
        b.typed.resize(b.opt.paste_bytes);
        run_rounds(b);
        print_throughput(b);
        throughput_verdicts(b, verdicts);
        // Brings back the full length for the counted runs. The seed is the same as above, so the
        // bytes are too.
        b.typed = make_text(std::max(b.opt.paste_bytes, b.opt.counted_long * kib), 3);
    }
    if (b.opt.counted) {
        std::vector<counted_row> rows = count_costs(b);
        print_counted(rows, b);
        counted_verdicts(rows, verdicts);
    }
    // The targets are all about vok, so without it there is nothing to judge.
    if (b.found[PROG_VOK])
        print_verdicts(verdicts);

    // Notes tell of figures that could not be taken. Unlike failures they leave the exit status
    // alone.
    for (const auto &note : b.notes)
        printf("\nnote: %s\n", note.c_str());
    if (!b.failures.empty()) {
        printf("\nFAILED runs (bytes lost or changed, or a program that did not start):\n");
        for (const auto &f : b.failures)
            printf("  %s\n", f.c_str());
        return 1;
    }
    printf("\nEvery byte arrived unchanged.\n");
    return 0;
}
