// SPDX-License-Identifier: GPL-2.0-or-later
#include "counted.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "process_figures.h"
#include "transfer.h"

namespace relay_bench {

namespace {

// Works out what each relay program costs per unit of data by running it over paced input and
// reading the cost from outside. count_costs walks a fixed plan, and measure_counted runs one row
// of it at two lengths under perf and callgrind, plus once unwrapped for the figures in /proc.
// counted_run does a single run and uses the parsers at the top to turn the wrapper's output file
// into a number. The parsers return 0 when they find no count; counted_run turns that into a note
// and returns false, so the figure stays NAN.
unsigned long long perf_syscalls(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("raw_syscalls:sys_enter") == std::string::npos)
            continue;
        // The count is the text before the first comma: a line such as
        // "5123,,raw_syscalls:sys_enter" gives 5123.
        return std::stoull(line.substr(0, line.find(',')));
    }
    return 0;
}

unsigned long long callgrind_total(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 is a starts-with test. The first matching line wins, and stoull
        // stops after its first number, so "summary: 1234567" gives 1234567.
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            return std::stoull(line.substr(line.find(':') + 1));
    }
    return 0;
}

// Self cost of every function in a callgrind output file.
std::map<std::string, double> callgrind_functions(const std::string &path) {
    std::map<std::string, double> costs;
    // A threshold of 100 keeps cheap functions in the table. With a lower one, a function could be
    // listed for one run and cut from the other, which would distort the difference.
    std::string command = "callgrind_annotate --auto=no --threshold=100 " + path + " 2>/dev/null";
    FILE *in = popen(command.c_str(), "r");
    // An empty map costs only the profile; the total was read separately and stands.
    if (!in)
        return costs;
    char buffer[2048];
    // Lines above the table header, such as the program's total, can also start with a number and
    // would be taken for functions without this flag.
    bool table = false;
    while (fgets(buffer, sizeof buffer, in)) {
        std::string line = buffer;
        if (line.find("file:function") != std::string::npos) {
            table = true;
            continue;
        }
        size_t first = line.find_first_not_of(' ');
        if (!table || first == std::string::npos ||
            !isdigit(static_cast<unsigned char>(line[first])))
            continue;
        size_t end = line.find(' ', first);
        std::string number = line.substr(first, end - first);
        // Costs are printed with thousands separators, and stod would stop at the first one:
        // "1,234,567" would become 1.
        number.erase(std::remove(number.begin(), number.end(), ','), number.end());
        size_t name = line.find_first_not_of(' ', end);
        // A share in parentheses may stand between cost and name. The search goes to the closing
        // bracket, so "( 5.00%)" with its inner blank is skipped whole.
        if (name != std::string::npos && line[name] == '(')
            name = line.find_first_not_of(' ', line.find(')', name) + 1);
        if (name == std::string::npos)
            continue;
        std::string function = line.substr(name);
        function.erase(function.find_last_not_of(" \n") + 1);
        // The object file in brackets is a path of this machine; the name is enough.
        size_t object = function.rfind(" [");
        if (object != std::string::npos)
            function.erase(object);
        // Added, not assigned: once the object file is cut off, functions of the same name from
        // different objects share one entry.
        costs[function] += std::stod(number);
    }
    pclose(in);
    return costs;
}

// What the extra pieces of the long run cost, function by function, per MiB.
std::string profile_difference(const std::map<std::string, double> &lo,
                               const std::map<std::string, double> &hi, double mib_more) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto &[function, cost] : hi) {
        auto before = lo.find(function);
        // A function missing from the short run counts as 0 there. For example, 5e6 against 2e6
        // instructions with 0.25 MiB more data is 12e6 per MiB, printed as 12.000.
        double more = cost - (before == lo.end() ? 0 : before->second);
        if (more > 0)
            rows.push_back({more / mib_more, function});
    }
    // Sorting through reverse iterators puts the largest cost first, so the loop below keeps the
    // top ten.
    std::sort(rows.rbegin(), rows.rend());
    std::string text;
    for (size_t i = 0; i < rows.size() && i < 10; i++) {
        char line[512];
        // Names are cut to 400 characters so that the whole row, with its newline, fits the
        // buffer.
        snprintf(line, sizeof line, "    %9.3f M/MiB  %s\n", rows[i].first / 1e6,
                 rows[i].second.substr(0, 400).c_str());
        text += line;
    }
    return text;
}

// One paced run of `pieces` KiB; fills the wrapper's count and, unwrapped, the
// read and write calls seen in /proc between the first and the last piece.
bool counted_run(bench &b, const std::string &source, program prog, direction dir,
                 const variant &var, wrapper wrap, size_t pieces, unsigned long long &count,
                 io_counts &io, std::map<std::string, double> *functions) {
    run r;
    r.prog = prog;
    r.dir = dir;
    r.var = var;
    r.wrap = wrap;
    std::string data = source.substr(0, std::min(source.size(), pieces * kib));
    bool ok = start(r, b.opt) && make_ready(r);
    // Read only once the program is ready, so its start-up calls are not in the difference.
    io_counts before = ok ? read_io(r.target) : io_counts{};
    ok = ok && paced(r, data);
    io_counts after = ok ? read_io(r.target) : io_counts{};
    // The wrappers write their totals when the program ends, so their output can be parsed only
    // after this.
    finish(r, ok);
    if (ok && wrap == WRAP_PERF)
        count = perf_syscalls(r.wrap_out);
    if (ok && wrap == WRAP_CALLGRIND) {
        count = callgrind_total(r.wrap_out);
        if (functions)
            *functions = callgrind_functions(r.wrap_out);
    }
    // Valid only when the function returns true. If pacing failed, `after` is all zero and the
    // unsigned difference wraps.
    io.reads = after.reads - before.reads;
    io.writes = after.writes - before.writes;
    if (!ok) {
        b.fail(r);
    } else if (wrap != WRAP_NONE && count == 0) {
        // Not a fault of the relay: perf may lack the permission to trace.
        std::string tool = wrap == WRAP_PERF ? "perf stat" : "callgrind";
        b.notes.push_back(tool + " gave no count for " + program_names[prog] + " " + var.name +
                          ": " + read_file(r.stderr_path).substr(0, 300));
        ok = false;
    }
    // Comes after the parsing, because the working directory holds the callgrind output.
    remove_work_dir(r, b.opt);
    return ok;
}

// The difference between a long and a short run is what the extra pieces
// cost: start-up and exit fall out.
counted measure_counted(bench &b, const std::string &source, program prog, direction dir,
                        const variant &var) {
    counted c;
    size_t lo = b.opt.counted_short, hi = b.opt.counted_long;
    // parse_options lets only a longer second run through, so this is above zero. With 64 and 320
    // pieces it is 256; counts of 500 and 1524 then give 1024 / 256 = 4 calls per piece.
    double pieces = static_cast<double>(hi - lo);
    unsigned long long a = 0, z = 0;
    io_counts ia, iz;
    if (counted_run(b, source, prog, dir, var, WRAP_PERF, lo, a, ia, nullptr) &&
        counted_run(b, source, prog, dir, var, WRAP_PERF, hi, z, iz, nullptr))
        c.syscalls = (static_cast<double>(z) - static_cast<double>(a)) / pieces;
    // No short run is subtracted here, since the counters are already read around the paced data
    // alone. `a` is only a placeholder: an unwrapped run does not set it.
    if (counted_run(b, source, prog, dir, var, WRAP_NONE, hi, a, iz, nullptr)) {
        c.reads = static_cast<double>(iz.reads) / static_cast<double>(hi);
        c.writes = static_cast<double>(iz.writes) / static_cast<double>(hi);
    }
    std::map<std::string, double> flo, fhi;
    bool profile = prog == PROG_VOK;
    // Without valgrind the instructions stay NAN and no run is tried, so its absence is not
    // recorded as a failure.
    if (system("command -v valgrind >/dev/null 2>&1") == 0 &&
        counted_run(b, source, prog, dir, var, WRAP_CALLGRIND, lo, a, ia,
                    profile ? &flo : nullptr) &&
        counted_run(b, source, prog, dir, var, WRAP_CALLGRIND, hi, z, iz,
                    profile ? &fhi : nullptr)) {
        // Pieces are 1 KiB, so the cost per piece times 1024 is per MiB: 2,560,000 more
        // instructions over 256 pieces is 10,240,000 per MiB.
        c.instructions = (static_cast<double>(z) - static_cast<double>(a)) / pieces * 1024;
        if (profile)
            c.profile = profile_difference(flo, fhi, pieces / 1024);
    }
    return c;
}

} // namespace

std::vector<counted_row> count_costs(bench &b) {
    // Needed when the device data is smaller than the long run. The seeds are the ones main uses;
    // b.typed is not grown here because main already makes it long enough.
    if (b.text.size() < b.opt.counted_long * kib)
        b.text = make_text(b.opt.counted_long * kib, 1);
    if (b.binary.size() < b.opt.counted_long * kib)
        b.binary = make_binary(b.opt.counted_long * kib, 2);
    std::vector<counted_row> rows;
    const struct {
        const char *test;
        program prog;
        direction dir;
        variant var;
    } plan[] = {
        {"text", PROG_CAT, DIR_RX, plain},     {"text", PROG_SOCAT, DIR_RX, plain},
        {"text", PROG_PICOCOM, DIR_RX, plain}, {"text", PROG_VOK, DIR_RX, plain},
        {"text", PROG_VOK, DIR_RX, stamped},   {"binary", PROG_CAT, DIR_RX, plain},
        {"binary", PROG_VOK, DIR_RX, plain},   {"typing", PROG_SOCAT, DIR_TX, plain},
        {"typing", PROG_CAT, DIR_TX, plain},   {"typing", PROG_PICOCOM, DIR_TX, plain},
        {"typing", PROG_VOK, DIR_TX, plain},
    };
    for (const auto &step : plan) {
        // A missing program leaves no row, so readers of the result must cope with an absent
        // baseline.
        if (!b.found[step.prog])
            continue;
        fprintf(stderr, "counting %s %s %s\n", step.test, program_names[step.prog], step.var.name);
        // The direction is tested first, so typing rows take b.typed whatever their name.
        const std::string &source = step.dir == DIR_TX                   ? b.typed
                                    : std::string(step.test) == "binary" ? b.binary
                                                                         : b.text;
        rows.push_back({step.test, step.prog, step.dir, step.var,
                        measure_counted(b, source, step.prog, step.dir, step.var)});
    }
    return rows;
}

} // namespace relay_bench
