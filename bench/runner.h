// SPDX-License-Identifier: GPL-2.0-or-later
// The bench's runs: the board's pty pair, the program (vok or a baseline) on
// a screen pty of its own, brought to where data can flow, and ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "temp_dir.h"

#ifndef VOK_BINARY
#define VOK_BINARY "vok"
#endif

namespace relay_bench {

using vok_test::read_file;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr size_t kib = 1024;
constexpr size_t mib = 1024 * 1024;
constexpr unsigned char ctrl_t = 0x14;

// Generous: machines are shared, and valgrind starts slowly.
constexpr int ready_timeout_ms = 60000;
constexpr int stall_timeout_ms = 60000;

double seconds_since(steady::time_point start);

struct bench_options {
    size_t rx_bytes = 2 * mib;
    size_t paste_bytes = 256 * kib;
    int rounds = 1;
    int latency_samples = 200;
    bool counted = false;
    bool throughput = true;
    size_t counted_short = 64; // pieces in the shorter counted run
    size_t counted_long = 320; // pieces in the longer one; the difference is what counts
    std::string vok = VOK_BINARY;
    std::vector<std::string> only; // program names to run; empty: all found
    bool keep = false;
};

enum program : int { PROG_CAT, PROG_SOCAT, PROG_PICOCOM, PROG_VOK };
inline constexpr const char *program_names[] = {"cat", "socat", "picocom", "vok"};

// RX: device to screen. TX: typed on the screen, to the device. BOTH: latency.
enum direction : int { DIR_RX, DIR_TX, DIR_BOTH };

enum wrapper : int { WRAP_NONE, WRAP_PERF, WRAP_CALLGRIND };

struct variant {
    const char *name;
    bool stamps;
    bool log;
    bool hex;
};

constexpr variant plain{"plain", false, false, false};
constexpr variant stamped{"-t", true, false, false};
constexpr variant logged{"-l", false, true, false};
constexpr variant hexadecimal{"hex", false, false, true};

struct run {
    program prog = PROG_CAT;
    direction dir = DIR_RX;
    variant var = plain;
    wrapper wrap = WRAP_NONE;
    std::unique_ptr<vok_test::temp_dir> work;
    std::string link, log_path, stderr_path, wrap_out;
    int dev = -1;       // device master: the board's side
    int dev_slave = -1; // held open so the raw settings stay on the device
    int screen = -1;    // screen master: what the user's terminal emulator reads
    pid_t pid = -1;     // the process forked (the program, or its wrapper)
    pid_t target = -1;  // the program itself
    bool reaped = false;
    std::string error;
};

bool program_found(program prog, const bench_options &opt);
bool start(run &r, const bench_options &opt);
// Brings the program to the point where data can flow: its own ready line,
// hexadecimal mode if asked for, then one LF through each direction used, so
// that everything the screen shows from then on is the data.
bool make_ready(run &r);
void finish(run &r, bool quit_by_keys);
void remove_work_dir(run &r, const bench_options &opt);
std::string describe_failure(const run &r);

// Gives up after `timeout_ms` without progress, or as soon as `stop` is set.
bool write_all(int fd, const char *data, size_t size, int timeout_ms,
               const std::atomic<bool> *stop = nullptr);

} // namespace relay_bench
