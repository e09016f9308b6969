// SPDX-License-Identifier: GPL-2.0-or-later
#include "measure.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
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

namespace {

// CPU time (user + system) of a process so far, in seconds.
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

// Peak resident memory of the program since its exec, in KiB. (The rusage of
// the child would also count the benchmark's own pages it had before exec.)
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

struct io_counts {
    unsigned long long reads = 0, writes = 0;
};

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

// ---------------------------------------------------------------- checking the bytes

// Follows the screen stream and compares it with what the program must show
// for the data: the bytes themselves, their hexadecimal form, or the bytes
// with a line stamp before the first character of every line.
class screen_checker {
  public:
    screen_checker(const std::string &data, const variant &var) : data_(data), var_(var) {}

    bool feed(const char *bytes, size_t size) {
        for (size_t i = 0; i < size; i++)
            if (!feed_one(static_cast<unsigned char>(bytes[i])))
                return false;
        return true;
    }
    size_t done() const { return pos_; }
    size_t stamps() const { return stamps_; }
    const std::string &error() const { return error_; }

  private:
    bool fail(const std::string &what) {
        char where[64];
        snprintf(where, sizeof where, " at data byte %zu", pos_);
        error_ = what + where;
        return false;
    }

    bool line_start() const { return pos_ == 0 || data_[pos_ - 1] == '\n'; }

    bool feed_one(unsigned char b) {
        if (pos_ >= data_.size())
            return fail("extra byte on the screen");
        if (in_stamp_)
            return feed_stamp(b);
        unsigned char expected = static_cast<unsigned char>(data_[pos_]);
        bool starts_line = line_start() && expected != '\n' && expected != '\r';
        if (var_.stamps && b == 0x1b && starts_line && !stamped_) {
            in_stamp_ = true;
            stamp_.assign(1, static_cast<char>(b));
            return true;
        }
        if (var_.stamps && starts_line && !stamped_)
            return fail("missing line stamp");
        if (var_.hex && expected != '\n' && expected != '\r') {
            char form[4];
            snprintf(form, sizeof form, "%02x ", expected);
            if (b != static_cast<unsigned char>(form[hex_index_]))
                return fail("wrong hexadecimal form");
            if (++hex_index_ < 3)
                return true;
            hex_index_ = 0;
        } else if (b != expected) {
            return fail("changed byte");
        }
        pos_++;
        stamped_ = false;
        return true;
    }

    // The stamp: colour prefix, "[", the time, "] ", attribute reset.
    bool feed_stamp(unsigned char b) {
        stamp_.push_back(static_cast<char>(b));
        const std::string reset = "\033[0m";
        if (stamp_.size() > 64)
            return fail("line stamp too long");
        if (stamp_.size() < reset.size() + 4 ||
            stamp_.compare(stamp_.size() - reset.size(), reset.size(), reset) != 0)
            return true;
        size_t open = stamp_.find("m[");
        size_t close = stamp_.rfind("] \033[0m");
        if (stamp_.compare(0, 2, "\033[") != 0 || open == std::string::npos ||
            close == std::string::npos || close <= open + 2)
            return fail("malformed line stamp");
        for (size_t i = open + 2; i < close; i++)
            if (!strchr("0123456789:.-T", stamp_[i]))
                return fail("malformed line stamp");
        in_stamp_ = false;
        stamped_ = true;
        stamps_++;
        return true;
    }

    const std::string &data_;
    variant var_;
    size_t pos_ = 0;
    int hex_index_ = 0;
    bool in_stamp_ = false;
    bool stamped_ = false;
    size_t stamps_ = 0;
    std::string stamp_;
    std::string error_;
};

// ---------------------------------------------------------------- transfers

struct transfer {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
    double peak = NAN;
    double reads = 0, writes = 0; // read and write calls during the transfer
};

// Writes `data` to fd from a thread of its own, so reading never waits on writing.
class writer {
  public:
    writer(int fd, const std::string &data)
        : thread_([this, fd, &data] {
              ok_ = write_all(fd, data.data(), data.size(), stall_timeout_ms);
          }) {}
    ~writer() { thread_.join(); }
    bool ok() const { return ok_; }

  private:
    std::atomic<bool> ok_{true};
    std::thread thread_;
};

// Reads fd into `sink` until `enough` says so; false on a stall or a fault.
template <class sink_fn, class enough_fn>
bool read_until(run &r, int fd, sink_fn sink, enough_fn enough) {
    static char buffer[1 << 18];
    while (!enough()) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {r.screen, POLLIN, 0}};
        int count = fd == r.screen ? 1 : 2;
        int n = poll(p, count, stall_timeout_ms);
        if (n <= 0) {
            r.error = "stalled";
            return false;
        }
        if (count == 2 && (p[1].revents & POLLIN)) {
            while (read(r.screen, buffer, sizeof buffer) > 0) {
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) {
                if (!sink(buffer, static_cast<size_t>(got)))
                    return false;
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                r.error = "program went away";
                return false;
            }
        }
    }
    return true;
}

bool check_log(run &r, const std::string &data) {
    // The log has the synchronising LF too, then exactly the data.
    if (read_file(r.log_path) != "\n" + data) {
        r.error = "log differs from the data";
        return false;
    }
    return true;
}

// What a transfer costs the program: taken just before the first byte and
// again after the last.
struct meter {
    const run &r;
    double cpu_start;
    io_counts io_start;
    steady::time_point begin;

    transfer finish(bool ok) const {
        transfer t;
        t.seconds = seconds_since(begin);
        t.cpu = cpu_seconds(r.target) - cpu_start;
        t.peak = peak_kib(r.target);
        io_counts io_end = read_io(r.target);
        t.reads = static_cast<double>(io_end.reads - io_start.reads);
        t.writes = static_cast<double>(io_end.writes - io_start.writes);
        t.ok = ok;
        return t;
    }
};

meter start_meter(const run &r) {
    meter m{r, cpu_seconds(r.target), read_io(r.target), {}};
    m.begin = steady::now();
    return m;
}

transfer receive(run &r, const std::string &data) {
    screen_checker checker(data, r.var);
    const meter m = start_meter(r);
    bool ok;
    {
        writer w(r.dev, data);
        ok = read_until(
            r, r.screen,
            [&](const char *b, size_t n) {
                if (checker.feed(b, n))
                    return true;
                r.error = checker.error();
                return false;
            },
            [&] { return checker.done() == data.size(); });
        ok = ok && w.ok();
    }
    return m.finish(ok);
}

transfer paste(run &r, const std::string &data) {
    size_t pos = 0;
    const meter m = start_meter(r);
    bool ok;
    {
        writer w(r.screen, data);
        ok = read_until(
            r, r.dev,
            [&](const char *b, size_t n) {
                if (n > data.size() - pos || data.compare(pos, n, b, n) != 0) {
                    r.error = "typed bytes changed on the way";
                    return false;
                }
                pos += n;
                return true;
            },
            [&] { return pos == data.size(); });
        ok = ok && w.ok();
    }
    return m.finish(ok);
}

// One piece at a time, each written only when the program has passed the
// previous one on, so the program's costs do not depend on the machine's load.
bool paced(run &r, const std::string &data) {
    const size_t piece = kib;
    if (r.dir == DIR_RX) {
        screen_checker checker(data, r.var);
        for (size_t at = 0; at < data.size(); at += piece) {
            size_t n = std::min(piece, data.size() - at);
            if (!write_all(r.dev, data.data() + at, n, stall_timeout_ms)) {
                r.error = "device write stalled";
                return false;
            }
            bool ok = read_until(
                r, r.screen,
                [&](const char *b, size_t got) {
                    if (checker.feed(b, got))
                        return true;
                    r.error = checker.error();
                    return false;
                },
                [&] { return checker.done() >= at + n; });
            if (!ok)
                return false;
        }
        return true;
    }
    size_t pos = 0;
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t n = std::min(piece, data.size() - at);
        if (!write_all(r.screen, data.data() + at, n, stall_timeout_ms)) {
            r.error = "typing stalled";
            return false;
        }
        bool ok = read_until(
            r, r.dev,
            [&](const char *b, size_t got) {
                if (got > data.size() - pos || data.compare(pos, got, b, got) != 0) {
                    r.error = "typed bytes changed on the way";
                    return false;
                }
                pos += got;
                return true;
            },
            [&] { return pos >= at + n; });
        if (!ok)
            return false;
    }
    return true;
}

struct latency {
    std::vector<double> to_screen, to_device; // microseconds
};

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
    bool keys = r.prog != PROG_CAT;
    for (int i = 0; i < samples; i++) {
        if (!one_trip(r.dev, r.screen, 'x', out.to_screen)) {
            r.error = "device-to-screen byte lost";
            return false;
        }
        usleep(500);
        if (keys && !one_trip(r.screen, r.dev, 'y', out.to_device)) {
            r.error = "key-to-device byte lost";
            return false;
        }
        usleep(500);
    }
    return true;
}

} // namespace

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

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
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
    if (ok && var.log)
        ok = check_log(r, data);
    if (!ok) {
        b.fail(r);
    } else {
        double size = static_cast<double>(data.size()) / mib;
        b.s.add(row_key(test, prog, "rate"), round, size / t.seconds);
        b.s.add(row_key(test, prog, "cpu"), round, t.cpu / size);
        b.s.add(row_key(test, prog, "rss"), round, t.peak);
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
    for (const char *what : {"screen50", "screen99", "device50", "device99"})
        for (int p = 0; p < 4; p++)
            b.s.add_ratio(row_key("latency", static_cast<program>(p), what),
                          row_key("latency", PROG_SOCAT, what));
}

} // namespace

void run_rounds(bench &b) {
    for (int round = 0; round < b.opt.rounds; round++) {
        fprintf(stderr, "round %d of %d\n", round + 1, b.opt.rounds);
        // Interleaved: every program runs each test once per round, next to
        // its baseline, in an order that turns round every round, so a change
        // in the machine's load falls on all of them alike.
        for (const auto &t : throughput_tests) {
            std::vector<program> order;
            for (int p = 0; p < 4; p++)
                if (b.found[p] && (t.baselines || p == t.base || p == PROG_VOK))
                    order.push_back(static_cast<program>(p));
            if (round % 2)
                std::reverse(order.begin(), order.end());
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
    for (const auto &t : throughput_tests)
        add_ratios(b, t.test, t.base);
    add_latency_ratios(b);
}

namespace {

unsigned long long perf_syscalls(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("raw_syscalls:sys_enter") == std::string::npos)
            continue;
        return std::stoull(line.substr(0, line.find(',')));
    }
    return 0;
}

unsigned long long callgrind_total(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            return std::stoull(line.substr(line.find(':') + 1));
    }
    return 0;
}

// Self cost of every function in a callgrind output file.
std::map<std::string, double> callgrind_functions(const std::string &path) {
    std::map<std::string, double> costs;
    std::string command = "callgrind_annotate --auto=no --threshold=100 " + path + " 2>/dev/null";
    FILE *in = popen(command.c_str(), "r");
    if (!in)
        return costs;
    char buffer[2048];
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
        number.erase(std::remove(number.begin(), number.end(), ','), number.end());
        size_t name = line.find_first_not_of(' ', end);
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
        double more = cost - (before == lo.end() ? 0 : before->second);
        if (more > 0)
            rows.push_back({more / mib_more, function});
    }
    std::sort(rows.rbegin(), rows.rend());
    std::string text;
    for (size_t i = 0; i < rows.size() && i < 10; i++) {
        char line[512];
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
    io_counts before = ok ? read_io(r.target) : io_counts{};
    ok = ok && paced(r, data);
    io_counts after = ok ? read_io(r.target) : io_counts{};
    finish(r, ok);
    if (ok && wrap == WRAP_PERF)
        count = perf_syscalls(r.wrap_out);
    if (ok && wrap == WRAP_CALLGRIND) {
        count = callgrind_total(r.wrap_out);
        if (functions)
            *functions = callgrind_functions(r.wrap_out);
    }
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
    remove_work_dir(r, b.opt);
    return ok;
}

// The difference between a long and a short run is what the extra pieces
// cost: start-up and exit fall out.
counted measure_counted(bench &b, const std::string &source, program prog, direction dir,
                        const variant &var) {
    counted c;
    size_t lo = b.opt.counted_short, hi = b.opt.counted_long;
    double pieces = static_cast<double>(hi - lo);
    unsigned long long a = 0, z = 0;
    io_counts ia, iz;
    if (counted_run(b, source, prog, dir, var, WRAP_PERF, lo, a, ia, nullptr) &&
        counted_run(b, source, prog, dir, var, WRAP_PERF, hi, z, iz, nullptr))
        c.syscalls = (static_cast<double>(z) - static_cast<double>(a)) / pieces;
    if (counted_run(b, source, prog, dir, var, WRAP_NONE, hi, a, iz, nullptr)) {
        c.reads = static_cast<double>(iz.reads) / static_cast<double>(hi);
        c.writes = static_cast<double>(iz.writes) / static_cast<double>(hi);
    }
    std::map<std::string, double> flo, fhi;
    bool profile = prog == PROG_VOK;
    if (system("command -v valgrind >/dev/null 2>&1") == 0 &&
        counted_run(b, source, prog, dir, var, WRAP_CALLGRIND, lo, a, ia,
                    profile ? &flo : nullptr) &&
        counted_run(b, source, prog, dir, var, WRAP_CALLGRIND, hi, z, iz,
                    profile ? &fhi : nullptr)) {
        c.instructions = (static_cast<double>(z) - static_cast<double>(a)) / pieces * 1024;
        if (profile)
            c.profile = profile_difference(flo, fhi, pieces / 1024);
    }
    return c;
}

} // namespace

std::vector<counted_row> count_costs(bench &b) {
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
        if (!b.found[step.prog])
            continue;
        fprintf(stderr, "counting %s %s %s\n", step.test, program_names[step.prog], step.var.name);
        const std::string &source = step.dir == DIR_TX                   ? b.typed
                                    : std::string(step.test) == "binary" ? b.binary
                                                                         : b.text;
        rows.push_back({step.test, step.prog, step.dir, step.var,
                        measure_counted(b, source, step.prog, step.dir, step.var)});
    }
    return rows;
}

} // namespace relay_bench
