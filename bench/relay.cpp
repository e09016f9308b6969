// SPDX-License-Identifier: GPL-2.0-or-later
// Relay benchmark: moves data through a pty pair (the board) into a program
// running on a pty of its own (the screen), and typed data the other way, for
// vok and for baseline programs measured in the same run.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef VOK_BINARY
// Default for the --vok option; a definition given on the compiler's command line takes its place.
#define VOK_BINARY "vok"
#endif

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr size_t kib = 1024;
constexpr size_t mib = 1024 * 1024;
// The control code of a letter is its low five bits: 'T' is 0x54, and 0x54 & 0x1f is 0x14. It is
// typed before 'h' and 'q' to give vok a command.
constexpr unsigned char ctrl_t = 0x14;

// Generous: machines are shared, and valgrind starts slowly.
constexpr int ready_timeout_ms = 60000;
// Limits a pause, not a whole transfer: read_until starts a new wait for every chunk, and
// write_all starts counting again after each byte it gets out.
constexpr int stall_timeout_ms = 60000;

// The steady clock does not jump when the wall clock is set, so a run that spans such a change
// still gets a true duration.
double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// ---------------------------------------------------------------- options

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

// An empty text gives no parts. An empty field in the middle is kept as an empty string, while a
// trailing comma adds nothing: "a,,b" gives three parts, "a," gives one.
std::vector<std::string> split_commas(const std::string &text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
        parts.push_back(part);
    return parts;
}

// Arguments are handled from left to right and later ones win: "--full --mib 4" moves 4 MiB,
// "--mib 4 --full" moves 16. A false return makes main print the help and exit with 2.
bool parse_options(int argc, char **argv, bench_options &opt) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Takes the argument after the current option and moves i onto it, so that the loop does
        // not read the value as an option of its own.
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
            opt.counted = true;
            opt.throughput = false;
        } else if (arg == "--mib") {
            opt.rx_bytes = std::stoul(value()) * mib;
        } else if (arg == "--paste-kib") {
            opt.paste_bytes = std::stoul(value()) * kib;
        } else if (arg == "--rounds") {
            // At least one round, and below at least one sample, so that there is something to
            // take a median of.
            opt.rounds = std::max(1, std::stoi(value()));
        } else if (arg == "--latency") {
            opt.latency_samples = std::max(1, std::stoi(value()));
        } else if (arg == "--pieces") {
            auto parts = split_commas(value());
            if (parts.size() != 2)
                return false;
            opt.counted_short = std::stoul(parts[0]);
            opt.counted_long = std::stoul(parts[1]);
            // measure_counted divides by the difference of the two sizes, which are unsigned:
            // equal ones would give a division by zero, and a smaller second one would wrap to a
            // huge number.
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

// ---------------------------------------------------------------- data

// Deterministic, so every program and every round moves the same bytes.
struct xorshift {
    // Must not start at zero, because shifts and exclusive-ors of zero give zero for ever. The
    // callers use the seeds 1, 2 and 3.
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Printable lines of 1 to 120 characters, each ended by LF, like a board's log.
// Free of control characters so that no program's command key or the
// terminal's flow control can take a byte away.
std::string make_text(size_t size, uint64_t seed) {
    // The result has exactly `size` bytes and, unless it is empty, ends in LF. When just one byte
    // is left for the last line, that line is a bare LF.
    xorshift rng{seed};
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        // The remainder is 0 to 119, so the length is 1 to 120. The characters below run from ' '
        // (32) to 32 + 94 = 126, which is '~'.
        size_t length = 1 + rng.next() % 120;
        // The "+ 1" keeps room for the LF: with size 10 and a length of 120 the loop stops after
        // nine characters, and the LF makes ten.
        for (size_t i = 0; i < length && text.size() + 1 < size; i++)
            text.push_back(static_cast<char>(' ' + rng.next() % 95));
        text.push_back('\n');
    }
    return text;
}

// Any byte value can occur here, control characters included, so this data is sent only from the
// device to the screen. Typed into a program it could trigger that program's command key.
std::string make_binary(size_t size, uint64_t seed) {
    xorshift rng{seed};
    std::string data(size, '\0');
    for (auto &c : data)
        c = static_cast<char>(rng.next() >> 24);
    return data;
}

// ---------------------------------------------------------------- what runs

enum program : int { PROG_CAT, PROG_SOCAT, PROG_PICOCOM, PROG_VOK };
// Indexed by the enum above, so both must keep the same order, as must bench::found. The loops
// over 0 to 3 count on four entries, and main's loop over the baselines counts on vok being the
// last.
const char *const program_names[] = {"cat", "socat", "picocom", "vok"};

// RX: device to screen. TX: typed on the screen, to the device. BOTH: latency.
enum direction : int { DIR_RX, DIR_TX, DIR_BOTH };

// perf runs the program as a child process, while callgrind runs it inside the process that was
// forked. start() therefore has to look for the program's own process id only under perf.
enum wrapper : int { WRAP_NONE, WRAP_PERF, WRAP_CALLGRIND };

// One way to run vok. `stamps` and `log` become command line options, while `hex` is switched on
// by keys once the program is up. The checker needs `stamps` and `hex` to know what the screen
// must show; `name` is only a label.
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

// An empty --only list lets every program through; otherwise the name must match exactly. vok is
// looked up by its path, the baselines through the shell's search path.
bool program_found(program prog, const bench_options &opt) {
    if (!opt.only.empty() &&
        std::find(opt.only.begin(), opt.only.end(), program_names[prog]) == opt.only.end())
        return false;
    if (prog == PROG_VOK)
        return access(opt.vok.c_str(), X_OK) == 0;
    // "command -v" is built into the shell and returns 0 when the name can be run, so nothing is
    // started just to find out whether it exists.
    std::string command = std::string("command -v ") + program_names[prog] + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// The baselines that do not set up their own terminal get a raw one, so the
// line discipline adds nothing to their output; vok and picocom set theirs.
bool sets_own_terminal(program prog) {
    return prog == PROG_PICOCOM || prog == PROG_VOK;
}

// Builds the command without any wrapper; start() puts perf or valgrind in front. picocom and vok
// relay both ways at once, so their arguments do not depend on the direction.
std::vector<std::string> program_argv(program prog, direction dir, const variant &var,
                                      const std::string &link, const std::string &log_path,
                                      const bench_options &opt) {
    switch (prog) {
    case PROG_CAT:
        // For typing, cat gets no file: it copies its input to its output, and start() connects
        // that output to the device. In the other two cases it reads the device, so it can only
        // carry data towards the screen.
        return dir == DIR_TX ? std::vector<std::string>{"cat"}
                             : std::vector<std::string>{"cat", link};
    case PROG_SOCAT:
        // With -u socat copies from its first address to its second only, so the order of the two
        // addresses sets the direction.
        if (dir == DIR_RX)
            return {"socat", "-u", "FILE:" + link + ",raw", "STDOUT"};
        if (dir == DIR_TX)
            return {"socat", "-u", "STDIN", "FILE:" + link + ",raw"};
        return {"socat", "STDIO", "FILE:" + link + ",raw"};
    case PROG_PICOCOM:
        return {"picocom", link};
    case PROG_VOK: {
        std::vector<std::string> args{opt.vok, "-n"};
        if (var.stamps)
            args.push_back("-t");
        // The option and its path form one argument, with no space between them.
        if (var.log)
            args.push_back("-l" + log_path);
        args.push_back(link);
        return args;
    }
    }
    return {};
}

// ---------------------------------------------------------------- ptys and processes

void set_raw(int fd) {
    // Without raw mode the line discipline would change the data, for example by turning LF into
    // CR LF on output, or by echoing input. When fd is not a terminal, tcgetattr fails and nothing
    // is changed.
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

// Reads the flags first and adds one, since F_SETFL replaces the whole set.
void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Everything that belongs to one start of one program. The order of use is start, make_ready, the
// transfer, finish, then reading any files the program left, and remove_work_dir last. When a step
// fails, `error` says why.
struct run {
    program prog = PROG_CAT;
    direction dir = DIR_RX;
    variant var = plain;
    wrapper wrap = WRAP_NONE;
    fs::path dir_path;
    std::string link, log_path, stderr_path, wrap_out;
    int dev = -1;       // device master: the board's side
    int dev_slave = -1; // held open so the raw settings stay on the device
    int screen = -1;    // screen master: what the user's terminal emulator reads
    pid_t pid = -1;     // the process forked (the program, or its wrapper)
    pid_t target = -1;  // the program itself
    struct rusage usage {};
    int status = 0;
    // Once the process has been waited for, its number may be given to another process, so
    // finish() sends no signal after this is set.
    bool reaped = false;
    std::string error;
};

// Every run gets a directory of its own, so that link, log and counter files of different runs
// cannot mix. Without a directory nothing can be measured, and the program exits with 2.
fs::path make_work_dir() {
    std::string pattern = (fs::temp_directory_path() / "vok-bench-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
    // zero.
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        perror("mkdtemp");
        exit(2);
    }
    return fs::path(buffer.data());
}

// Finds the program that perf starts. perf needs a moment to fork, so this asks up to 2000 times
// with 1 ms between tries, about two seconds, and returns -1 if no child shows up.
pid_t child_of(pid_t pid) {
    for (int i = 0; i < 2000; i++) {
        // Opened anew on each try, because a stream that has met the end of an empty list would
        // not read again.
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
        long child = 0;
        if (in >> child)
            return static_cast<pid_t>(child);
        usleep(1000);
    }
    return -1;
}

// Creates both pty pairs, links the device to a fixed name in the work directory and starts the
// program on the screen. On a false return r.pid is still -1, so a following finish() only closes
// the descriptors that r holds.
bool start(run &r, const bench_options &opt) {
    r.dir_path = make_work_dir();
    r.link = (r.dir_path / "board").string();
    r.log_path = (r.dir_path / "session.log").string();
    r.stderr_path = (r.dir_path / "stderr.txt").string();
    r.wrap_out = (r.dir_path / (r.wrap == WRAP_PERF ? "perf.txt" : "callgrind.out")).string();

    int screen_slave = -1;
    // 24 rows and 80 columns. A new pty has a size of zero by zero unless one is given.
    struct winsize size = {24, 80, 0, 0};
    if (openpty(&r.dev, &r.dev_slave, nullptr, nullptr, nullptr) < 0 ||
        openpty(&r.screen, &screen_slave, nullptr, nullptr, &size) < 0) {
        r.error = std::string("openpty: ") + strerror(errno);
        return false;
    }
    // Done before the program starts, so the device is raw from the first byte even for a program
    // that leaves its settings alone, such as cat.
    set_raw(r.dev_slave);
    if (!sets_own_terminal(r.prog))
        set_raw(screen_slave);
    char name[256];
    if (ttyname_r(r.dev_slave, name, sizeof name) != 0 || symlink(name, r.link.c_str()) < 0) {
        r.error = std::string("device link: ") + strerror(errno);
        return false;
    }

    std::vector<std::string> args = program_argv(r.prog, r.dir, r.var, r.link, r.log_path, opt);
    // "--" ends the wrapper's own options, so that a "-t" or "-l" meant for the program is not
    // taken by perf or valgrind. With "-x," perf separates its fields by commas, which is the form
    // perf_syscalls reads.
    if (r.wrap == WRAP_PERF)
        args.insert(args.begin(), {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o",
                                   r.wrap_out, "--"});
    else if (r.wrap == WRAP_CALLGRIND)
        args.insert(args.begin(), {"valgrind", "--tool=callgrind", "-q",
                                   "--callgrind-out-file=" + r.wrap_out, "--"});
    // execvp wants an array of pointers ending in a null one. The pointers lead into the strings
    // of `args`, which must not be changed or moved from here on.
    std::vector<char *> cargs;
    for (auto &a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);

    // The program's messages go to a file instead of the screen, where they would mix with the
    // data being checked. describe_failure and the notes quote from it.
    int err = open(r.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    r.pid = fork();
    if (r.pid < 0) {
        r.error = std::string("fork: ") + strerror(errno);
        return false;
    }
    // From here to _exit is the child. setsid detaches it from the benchmark's terminal and makes
    // it a session leader, which it must be before TIOCSCTTY can give it the screen as its
    // controlling terminal.
    if (r.pid == 0) {
        setsid();
        ioctl(screen_slave, TIOCSCTTY, 0);
        dup2(screen_slave, 0);
        // cat knows no output file, so its standard output is the device itself. O_NOCTTY keeps
        // the device from becoming the controlling terminal.
        if (r.prog == PROG_CAT && r.dir == DIR_TX) {
            int out = open(r.link.c_str(), O_WRONLY | O_NOCTTY);
            dup2(out, 1);
        } else {
            dup2(screen_slave, 1);
        }
        dup2(err, 2);
        // Must come after the dup2 calls, because it closes the descriptors they copy from.
        // Without it the program would inherit the pty masters, and a copy of a master left open
        // in the program would keep that pty from being hung up.
        closefrom(3);
        if (chdir(r.dir_path.c_str()) < 0)
            _exit(126);
        // Returns only if the program could not be started. 126 and 127 are the codes a shell uses
        // for such cases. _exit leaves out the exit handlers and the unwritten stdio buffers
        // copied from the parent.
        execvp(cargs[0], cargs.data());
        _exit(127);
    }
    close(err);
    // The program now holds the only copies of the screen's slave side. When it exits, reading the
    // master fails instead of waiting, which is how a program that dies is noticed before the
    // timeout.
    close(screen_slave);
    // The loops that drain the screen read until read() returns nothing more. On a blocking
    // descriptor they would hang there.
    set_nonblocking(r.dev);
    set_nonblocking(r.screen);
    // CPU time, memory and read counts come from /proc and must be those of the program, not of
    // perf. The same number is used for the signals in finish().
    r.target = r.wrap == WRAP_PERF ? child_of(r.pid) : r.pid;
    return true;
}

// Waits for the child without blocking, so that it can do something in between and give up in
// time. A false return means it is still running and can be waited for again.
bool reap(run &r, int timeout_ms) {
    auto begin = steady::now();
    while (!r.reaped) {
        pid_t got = wait4(r.pid, &r.status, WNOHANG, &r.usage);
        if (got == r.pid) {
            r.reaped = true;
            break;
        }
        if (seconds_since(begin) * 1000 > timeout_ms)
            return false;
        // Keep the screen drained: a program blocked on a full terminal never exits.
        char sink[65536];
        while (read(r.screen, sink, sizeof sink) > 0) {
        }
        usleep(2000);
    }
    return true;
}

// Ends the program gently first, since perf and callgrind write their totals only on the way out.
// `quit_by_keys` is false after a failed run, when the program may no longer listen to its keys;
// then it gets SIGTERM.
void finish(run &r, bool quit_by_keys) {
    if (r.pid > 0 && !r.reaped) {
        // picocom answers SIGTERM by signalling its whole process group, which
        // would take a wrapping perf with it: it leaves by its keys, C-a C-x.
        if (quit_by_keys && r.prog == PROG_VOK) {
            const char keys[] = {static_cast<char>(ctrl_t), 'q'};
            [[maybe_unused]] ssize_t n = write(r.screen, keys, sizeof keys);
        } else if (quit_by_keys && r.prog == PROG_PICOCOM) {
            const char keys[] = {0x01, 0x18};
            [[maybe_unused]] ssize_t n = write(r.screen, keys, sizeof keys);
        } else if (r.target > 0) {
            // The test matters: child_of returns -1 when it finds nothing, and kill(-1, ...) would
            // signal every process this user may signal.
            kill(r.target, SIGTERM);
        }
        if (!reap(r, ready_timeout_ms)) {
            // The program goes first and then the wrapper, as killing only perf could leave the
            // program running. Without a wrapper both numbers are the same, and the second signal
            // does no harm because the process has not been waited for yet.
            kill(r.target > 0 ? r.target : r.pid, SIGKILL);
            kill(r.pid, SIGKILL);
            reap(r, ready_timeout_ms);
        }
    }
    // Comes after the waiting, because reap still reads the screen. Setting -1 makes a second call
    // harmless and matches the state of descriptors that were never opened.
    for (int *fd : {&r.dev, &r.dev_slave, &r.screen})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void remove_work_dir(const run &r, const bench_options &opt) {
    if (opt.keep) {
        fprintf(stderr, "kept %s\n", r.dir_path.c_str());
        return;
    }
    std::error_code ec;
    // With an error code the removal does not throw, so a file that cannot be deleted does not end
    // the whole benchmark.
    fs::remove_all(r.dir_path, ec);
}

// Reads the stderr file, so it has to be called before remove_work_dir. At most the first 400
// bytes are quoted.
std::string describe_failure(const run &r) {
    std::string text = std::string(program_names[r.prog]) + " " + r.var.name + ": " + r.error;
    std::string err = read_file(r.stderr_path);
    if (!err.empty())
        text += "\n    stderr: " + err.substr(0, 400);
    return text;
}

// Reads fd until `pattern` has arrived after `pos` in `seen`, which keeps
// everything read; `pos` moves past the match.
bool wait_for(int fd, std::string &seen, size_t &pos, const std::string &pattern, int timeout_ms) {
    auto begin = steady::now();
    for (;;) {
        // Searches all text kept since `pos`, so a pattern split over two reads is still found. An
        // empty pattern matches at once, which is what cat and socat get for want of a ready line.
        size_t at = seen.find(pattern, pos);
        if (at != std::string::npos) {
            pos = at + pattern.size();
            return true;
        }
        // The time left is worked out anew on every pass, so output that keeps trickling in
        // without the pattern cannot stretch the wait beyond the limit.
        int left = timeout_ms - static_cast<int>(seconds_since(begin) * 1000);
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        // Neither a timeout nor an interrupted poll is judged here; the next pass finds out
        // whether any time is left.
        if (poll(&p, 1, left) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            seen.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
    }
}

// Gives up after `timeout_ms` without progress, or as soon as `stop` is set.
bool write_all(int fd, const char *data, size_t size, int timeout_ms,
               const std::atomic<bool> *stop = nullptr) {
    // Milliseconds since the last byte went out, counted in steps of 100.
    int waited = 0;
    while (size > 0) {
        if (stop && *stop)
            return false;
        // May take only part of the data, or fail with EAGAIN when the pty is full because the
        // program is not reading. In the second case the poll below waits for room.
        ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            waited = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        struct pollfd p = {fd, POLLOUT, 0};
        // Only polls that ran out add to the count. With 60000 ms that is 600 of them in a row,
        // and any written byte starts the count again.
        if (poll(&p, 1, 100) == 0 && (waited += 100) >= timeout_ms)
            return false;
    }
    return true;
}

// Brings the program to the point where data can flow: its own ready line,
// hexadecimal mode if asked for, then one LF through each direction used, so
// that everything the screen shows from then on is the data.
bool make_ready(run &r) {
    std::string seen;
    size_t pos = 0;
    // The markers reach to the end of the line, including the colour reset and CR LF. A shorter
    // one would leave the rest of the line to be taken for data.
    const char *marker = r.prog == PROG_VOK       ? "Connected\033[0m\r\n"
                         : r.prog == PROG_PICOCOM ? "Terminal ready\r\n"
                                                  : "";
    if (!wait_for(r.screen, seen, pos, marker, ready_timeout_ms)) {
        r.error = "no ready line";
        return false;
    }
    if (r.var.hex) {
        // Has to be done before the LF goes through, because the program's answer is text on the
        // screen and would otherwise arrive among the data.
        const char keys[] = {static_cast<char>(ctrl_t), 'h'};
        if (!write_all(r.screen, keys, 2, ready_timeout_ms) ||
            !wait_for(r.screen, seen, pos, "Switched to hexadecimal mode\033[0m\r\n",
                      ready_timeout_ms)) {
            r.error = "no hexadecimal mode";
            return false;
        }
    }
    // After this LF the screen is at the start of a line, which is what screen_checker assumes for
    // the first data byte. It also shows that the program has opened the device and is relaying.
    if (r.dir != DIR_TX) {
        if (!write_all(r.dev, "\n", 1, ready_timeout_ms) ||
            !wait_for(r.screen, seen, pos, "\n", ready_timeout_ms)) {
            r.error = "no first byte on the screen";
            return false;
        }
    }
    // cat reads only the device in a latency run, so a typed key would not come through and the
    // wait would end in a timeout.
    if (r.dir != DIR_RX && !(r.prog == PROG_CAT && r.dir == DIR_BOTH)) {
        std::string dev_seen;
        size_t dev_pos = 0;
        if (!write_all(r.screen, "\n", 1, ready_timeout_ms) ||
            !wait_for(r.dev, dev_seen, dev_pos, "\n", ready_timeout_ms)) {
            r.error = "no first key on the device";
            return false;
        }
    }
    return true;
}

// CPU time (user + system) of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    // The first number in schedstat is the time on the CPU in nanoseconds, far finer than the
    // clock ticks in stat. The second file is read only where the first gives no number.
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    if (sched >> ns)
        return static_cast<double>(ns) / 1e9;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in brackets and may itself contain spaces and brackets, so the
    // fields are counted from the last closing one.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return 0;
    // Skipping ") " leads to the third field, hence the count from 3. Fields 14 and 15 are the
    // user and system time in clock ticks; at 100 ticks a second a sum of 250 is 2.5 s.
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
    // Only works while the program is running, since an exited process has no memory lines in its
    // status. NAN stands for "not known" and is printed as a dash.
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

// syscr and syscw count calls, not bytes. If the file cannot be read, both counts stay zero.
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
    // Keeps a reference to the data, not a copy, so the string must outlive the checker.
    screen_checker(const std::string &data, const variant &var) : data_(data), var_(var) {}

    // Takes the stream in chunks of any size, as the state between two bytes is kept in the
    // members. Stops at the first byte that does not fit, and error() then tells which.
    bool feed(const char *bytes, size_t size) {
        for (size_t i = 0; i < size; i++)
            if (!feed_one(static_cast<unsigned char>(bytes[i])))
                return false;
        return true;
    }
    // Counts bytes of the data, not of the screen: a stamp does not move it, and a byte in
    // hexadecimal form counts only after its third character.
    size_t done() const { return pos_; }
    size_t stamps() const { return stamps_; }
    const std::string &error() const { return error_; }

  private:
    // Returns false every time, so that a caller can report and leave in one statement.
    bool fail(const std::string &what) {
        char where[64];
        snprintf(where, sizeof where, " at data byte %zu", pos_);
        error_ = what + where;
        return false;
    }

    // Byte 0 counts as a line start because make_ready has sent an LF just before the data.
    bool line_start() const { return pos_ == 0 || data_[pos_ - 1] == '\n'; }

    bool feed_one(unsigned char b) {
        // Apart from finding surplus output, this keeps the index into the data below in range.
        if (pos_ >= data_.size())
            return fail("extra byte on the screen");
        if (in_stamp_)
            return feed_stamp(b);
        unsigned char expected = static_cast<unsigned char>(data_[pos_]);
        // A line that is empty or begins with CR gets no stamp; the stamp belongs before the first
        // other character.
        bool starts_line = line_start() && expected != '\n' && expected != '\r';
        // The test of stamped_ tells the two kinds of ESC apart: the first one at a line start
        // opens the stamp, while one after a finished stamp is compared as data.
        if (var_.stamps && b == 0x1b && starts_line && !stamped_) {
            in_stamp_ = true;
            stamp_.assign(1, static_cast<char>(b));
            return true;
        }
        if (var_.stamps && starts_line && !stamped_)
            return fail("missing line stamp");
        // CR and LF are shown as themselves even in hexadecimal mode. Any other byte takes three
        // characters on the screen: 0x41 becomes "41 ", and hex_index_ runs through 0, 1 and 2
        // before the data position moves on.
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
        // The stamp has been used up by this byte, so the next line must bring its own.
        stamped_ = false;
        return true;
    }

    // The stamp: colour prefix, "[", the time, "] ", attribute reset.
    bool feed_stamp(unsigned char b) {
        stamp_.push_back(static_cast<char>(b));
        const std::string reset = "\033[0m";
        // If the closing reset never came, the stamp would swallow all the data that follows; the
        // limit turns that into an early failure.
        if (stamp_.size() > 64)
            return fail("line stamp too long");
        // Not complete yet. The least length of 8 bytes keeps an opening colour sequence that
        // looks like the reset from being taken for the end.
        if (stamp_.size() < reset.size() + 4 ||
            stamp_.compare(stamp_.size() - reset.size(), reset.size(), reset) != 0)
            return true;
        // For ESC "[2m[12:34:56] " ESC "[0m" the "m[" is at index 3 and the "] " at 13, so the
        // time fills 5 to 12. An empty time is rejected. Only the form is checked, not whether the
        // time is right.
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
    // True between the end of a stamp and the first character of its line.
    bool stamped_ = false;
    size_t stamps_ = 0;
    std::string stamp_;
    std::string error_;
};

// ---------------------------------------------------------------- transfers

struct transfer {
    // `cpu` is in seconds and `peak` in KiB. The call counts are doubles because they are only
    // used in divisions.
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
    double peak = NAN;
    double reads = 0, writes = 0; // read and write calls during the transfer
};

// Writes `data` to fd from a thread of its own, so reading never waits on writing.
class writer {
  public:
    // The thread starts at once and uses `data` by reference, so the string must stay unchanged
    // until the writer is gone.
    writer(int fd, const std::string &data)
        : thread_([this, fd, &data] {
              ok_ = write_all(fd, data.data(), data.size(), stall_timeout_ms);
          }) {}
    // Leaving the scope waits for the thread. After a failed read this can last until write_all
    // gives up, since nobody empties the other end any more.
    ~writer() { thread_.join(); }
    bool ok() const { return ok_; }

  private:
    // Declared before the thread, because members are initialised in this order and the thread may
    // store its result straight away.
    std::atomic<bool> ok_{true};
    std::thread thread_;
};

// Reads fd into `sink` until `enough` says so; false on a stall or a fault.
template <class sink_fn, class enough_fn>
bool read_until(run &r, int fd, sink_fn sink, enough_fn enough) {
    // Large and therefore not on the stack. It is static, so this function must not be run from
    // two threads at a time.
    static char buffer[1 << 18];
    while (!enough()) {
        // While the device is being read, the screen is watched too: a program that echoes or
        // prints there would block on a full terminal and stop passing data on.
        struct pollfd p[2] = {{fd, POLLIN, 0}, {r.screen, POLLIN, 0}};
        int count = fd == r.screen ? 1 : 2;
        int n = poll(p, count, stall_timeout_ms);
        if (n <= 0) {
            r.error = "stalled";
            return false;
        }
        if (count == 2 && (p[1].revents & POLLIN)) {
            // What the screen shows during typing is thrown away. The shared buffer is free at
            // this point, as the data of `fd` is read only afterwards.
            while (read(r.screen, buffer, sizeof buffer) > 0) {
            }
        }
        // A hang-up or an error also leads to a read. That fetches what is still waiting, and then
        // its failure ends the loop, which would otherwise spin on a poll that returns at once.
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

// To be called after finish(), when the program has exited and has nothing left to write to its
// log.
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

    // Stops the clock first, so that reading /proc does not count as transfer time. The program
    // must still be running, as its memory peak is gone once it has exited.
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

// The clock is set last for the same reason: opening the files in /proc happens before the time
// starts.
meter start_meter(const run &r) {
    meter m{r, cpu_seconds(r.target), read_io(r.target), {}};
    m.begin = steady::now();
    return m;
}

// Sends the data from a second thread while this one checks the screen. Done one after the other
// it would lock up as soon as the data no longer fits into the pty buffers.
transfer receive(run &r, const std::string &data) {
    screen_checker checker(data, r.var);
    const meter m = start_meter(r);
    bool ok;
    {
        // The inner block makes the writer's thread end before the totals are taken.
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

// The way back: writes to the screen master as a keyboard would and compares what arrives at the
// device. A typed byte must come through unaltered, so no checker is needed.
transfer paste(run &r, const std::string &data) {
    size_t pos = 0;
    const meter m = start_meter(r);
    bool ok;
    {
        writer w(r.screen, data);
        ok = read_until(
            r, r.dev,
            [&](const char *b, size_t n) {
                // The length test catches surplus bytes. As pos does not pass the end of the data,
                // the subtraction cannot wrap.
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
    // Takes no writer thread: a piece is written in full before reading starts. 2500 bytes go as
    // 1024, 1024 and 452.
    const size_t piece = kib;
    if (r.dir == DIR_RX) {
        // One checker serves all pieces, since a line, and with it the state of its stamp, may run
        // across the border between two of them.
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
    // The same for typing. `pos` counts what the device has received, and a piece is through when
    // it reaches the end of that piece.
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

// `to_device` stays empty for cat, which carries nothing in that direction.
struct latency {
    std::vector<double> to_screen, to_device; // microseconds
};

// Times a single byte from the write until it has been read at the other end. Exactly that one
// byte must come back; an additional one would mean the program adds output of its own.
bool one_trip(int from, int to, char byte, std::vector<double> &samples) {
    auto begin = steady::now();
    if (write(from, &byte, 1) != 1)
        return false;
    struct pollfd p = {to, POLLIN, 0};
    if (poll(&p, 1, stall_timeout_ms) <= 0)
        return false;
    char got[64];
    ssize_t n = read(to, got, sizeof got);
    // Stored before the byte is checked, but a wrong byte fails the whole run, and latency_run
    // then drops all its samples.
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
        // The pause lies between two measurements and is part of neither.
        usleep(500);
        if (keys && !one_trip(r.screen, r.dev, 'y', out.to_device)) {
            r.error = "key-to-device byte lost";
            return false;
        }
        usleep(500);
    }
    return true;
}

// ---------------------------------------------------------------- results

double median(std::vector<double> v) {
    // Takes a copy, so sorting does not disturb the caller's order. With an even count it is the
    // mean of the middle two: 1, 2, 4, 10 gives 3.
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Picks a measured value and does not interpolate. For 50 samples the 99th percentile is at
// ceil(49.5) - 1 = 49, the largest one.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t index = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(v.size()))) - 1;
    return v[std::min(index, v.size() - 1)];
}

// One value per round for each measured quantity of each row.
struct series {
    // Row key, then round, then value. A failed run leaves its round out, so rounds must be
    // matched by number and not by position.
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
        // Stays valid while add() inserts the ratios, because a map does not move its elements.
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
    // Indexed by `program`.
    bool found[4] = {};
    std::string text, binary, typed;
    series s;
    std::vector<std::string> failures;
    // Things worth telling that do not make the benchmark fail, unlike `failures`, which turn the
    // exit status into 1.
    std::vector<std::string> notes;

    // Shows the failure at once and keeps it for the end of the report. It needs the work
    // directory, so it has to come before its removal.
    void fail(const run &r) {
        failures.push_back(describe_failure(r));
        fprintf(stderr, "FAILED %s\n", failures.back().c_str());
    }
};

// Gives "text/vok/rate", for example. With an empty last part it gives "text/vok/", to which the
// report adds the quantity itself.
std::string row_key(const char *test, program prog, const char *what) {
    return std::string(test) + "/" + program_names[prog] + "/" + what;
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
    // The program has to be gone before its log is compared, and this also runs after a failed
    // start to close what was opened.
    finish(r, ok);
    if (ok && var.log)
        ok = check_log(r, data);
    // A failed run stores no values at all, so its round takes no part in medians and ratios.
    if (!ok) {
        b.fail(r);
    } else {
        double size = static_cast<double>(data.size()) / mib;
        b.s.add(row_key(test, prog, "rate"), round, size / t.seconds);
        b.s.add(row_key(test, prog, "cpu"), round, t.cpu / size);
        b.s.add(row_key(test, prog, "rss"), round, t.peak);
        // KiB moved per read call: 2 MiB in 512 reads is 4. A program that reads in small portions
        // shows up here.
        b.s.add(row_key(test, prog, "read-size"), round, size * kib / t.reads);
        // Stored as writes per read, not as a number of calls.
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

// socat is the base here because it relays in both directions; cat has no values for the way to
// the device.
void add_latency_ratios(bench &b) {
    for (const char *what : {"screen50", "screen99", "device50", "device99"})
        for (int p = 0; p < 4; p++)
            b.s.add_ratio(row_key("latency", static_cast<program>(p), what),
                          row_key("latency", PROG_SOCAT, what));
}

struct test_row {
    const char *test;
    // The program that the ratios of this test are taken against. It runs the test even when
    // `baselines` is false.
    program base;
    direction dir;
    variant var;
    bool baselines; // whether the other programs run it too
    // A pointer to a member, since this table is a constant while the data is made later, in main.
    const std::string bench::*data;
};

const test_row throughput_tests[] = {
    {"text", PROG_CAT, DIR_RX, plain, true, &bench::text},
    {"binary", PROG_CAT, DIR_RX, plain, true, &bench::binary},
    {"text -t", PROG_CAT, DIR_RX, stamped, false, &bench::text},
    {"text -l", PROG_CAT, DIR_RX, logged, false, &bench::text},
    {"binary hex", PROG_CAT, DIR_RX, hexadecimal, false, &bench::binary},
    {"paste", PROG_SOCAT, DIR_TX, plain, true, &bench::typed},
};

// Runs all tests and then the latency of every program found, once per round. The ratios come
// last, when the values of all rounds are there.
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
            // Even rounds go cat, socat, picocom, vok, odd ones the other way round.
            if (round % 2)
                std::reverse(order.begin(), order.end());
            // Only vok knows the variants. A baseline runs plain even in the "-t" or "hex" test,
            // so vok is compared with a cat run made right beside it.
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

// ---------------------------------------------------------------- counted costs

struct counted {
    double instructions = NAN; // per MiB
    double syscalls = NAN;     // per 1 KiB piece
    double reads = NAN, writes = NAN;
    std::string profile; // for vok: where its instructions go
};

// The count is the first field of the line that names the event. Zero means there was no such
// line, and counted_run turns that into a note.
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

// Only a line that begins with one of the two words counts. The number after the colon is the
// total for the whole run, start-up included.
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
    // A threshold of 100 percent asks for all functions, not just the costly ones: a function
    // missing from one list would look as if it had cost nothing in that run.
    std::string command = "callgrind_annotate --auto=no --threshold=100 " + path + " 2>/dev/null";
    FILE *in = popen(command.c_str(), "r");
    if (!in)
        return costs;
    char buffer[2048];
    bool table = false;
    while (fgets(buffer, sizeof buffer, in)) {
        std::string line = buffer;
        // Numbers in the part above this heading are not function costs, so lines are taken only
        // from here on.
        if (line.find("file:function") != std::string::npos) {
            table = true;
            continue;
        }
        size_t first = line.find_first_not_of(' ');
        if (!table || first == std::string::npos ||
            !isdigit(static_cast<unsigned char>(line[first])))
            continue;
        size_t end = line.find(' ', first);
        // A row such as "1,234,567 (12.3%) file.c:name [object]" gives "1234567" once the commas
        // are gone. The percentage, where there is one, is skipped next.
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
        // Adds up instead of assigning, because two rows can have the same name after the object
        // file has been cut off.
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
        // A function that the short run did not list counts as zero there.
        auto before = lo.find(function);
        double more = cost - (before == lo.end() ? 0 : before->second);
        // Start-up work costs the same in both runs and drops out, which leaves the functions
        // whose cost grows with the data.
        if (more > 0)
            rows.push_back({more / mib_more, function});
    }
    // Sorting from the back puts the largest cost first.
    std::sort(rows.rbegin(), rows.rend());
    std::string text;
    for (size_t i = 0; i < rows.size() && i < 10; i++) {
        char line[512];
        // 3,000,000 more instructions over 0.25 MiB is shown as 12.000 M/MiB.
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
    // On a false return `count` and `io` hold nothing usable, so the callers look at the result
    // first.
    run r;
    r.prog = prog;
    r.dir = dir;
    r.var = var;
    r.wrap = wrap;
    // The source must hold at least this many KiB, or the run would be shorter than the caller
    // divides by. main sees to that.
    std::string data = source.substr(0, std::min(source.size(), pieces * kib));
    bool ok = start(r, b.opt) && make_ready(r);
    // Read after make_ready and again before finish, so that neither starting nor quitting is in
    // the difference.
    io_counts before = ok ? read_io(r.target) : io_counts{};
    ok = ok && paced(r, data);
    io_counts after = ok ? read_io(r.target) : io_counts{};
    finish(r, ok);
    // The wrapper's file is complete only after finish() has waited for it to exit.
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
    // With the defaults, 64 and 320 pieces, 256 more pieces make the difference: if the long run
    // needs 768 more calls, that is 3 per piece. When the short run fails, the long one is not
    // started and the result stays NAN.
    if (counted_run(b, source, prog, dir, var, WRAP_PERF, lo, a, ia, nullptr) &&
        counted_run(b, source, prog, dir, var, WRAP_PERF, hi, z, iz, nullptr))
        c.syscalls = (static_cast<double>(z) - static_cast<double>(a)) / pieces;
    // Needs no second run to subtract, as these counts already leave out start-up. They are
    // therefore divided by all pieces of the run.
    if (counted_run(b, source, prog, dir, var, WRAP_NONE, hi, a, iz, nullptr)) {
        c.reads = static_cast<double>(iz.reads) / static_cast<double>(hi);
        c.writes = static_cast<double>(iz.writes) / static_cast<double>(hi);
    }
    std::map<std::string, double> flo, fhi;
    bool profile = prog == PROG_VOK;
    // A machine without valgrind is no failure; the instruction columns just show a dash.
    if (system("command -v valgrind >/dev/null 2>&1") == 0 &&
        counted_run(b, source, prog, dir, var, WRAP_CALLGRIND, lo, a, ia,
                    profile ? &flo : nullptr) &&
        counted_run(b, source, prog, dir, var, WRAP_CALLGRIND, hi, z, iz,
                    profile ? &fhi : nullptr)) {
        // The difference per piece of 1 KiB, times 1024, is the cost per MiB.
        c.instructions = (static_cast<double>(z) - static_cast<double>(a)) / pieces * 1024;
        if (profile)
            c.profile = profile_difference(flo, fhi, pieces / 1024);
    }
    return c;
}

struct counted_row {
    const char *test;
    program prog;
    direction dir;
    variant var;
    counted result;
};

// ---------------------------------------------------------------- report

std::string fmt(double v, const char *format) {
    // A value that was never measured is NAN and stays so through every division and scaling, so
    // this one test covers all columns. `format` must take exactly one double.
    if (std::isnan(v))
        return "-";
    char text[64];
    snprintf(text, sizeof text, format, v);
    return text;
}

struct verdict {
    std::string name;
    // The limit may be fixed or, for some counted costs, what socat needed in the same session.
    double value, limit;
    bool at_least; // value must be >= limit, else <=
};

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
            std::string key = row_key(t.test, prog, "");
            // Without a rate the program was not run in this test or failed in every round, and
            // gets no line.
            if (!b.s.has(key + "rate"))
                continue;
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
    // Gives NAN when vok or its baseline has no value, and the target is then shown as "n/a".
    auto ratio = [&](const char *test, const char *what) {
        return b.s.med(row_key(test, PROG_VOK, what) + "-ratio");
    };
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
    double rss = b.s.med(row_key("text", PROG_VOK, "rss"));
    double picocom_rss = b.s.med(row_key("text", PROG_PICOCOM, "rss"));
    // Unlike the other ratios, this divides two medians and is not taken round by round.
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
        // The base is found by test and direction only, so the "-t" row of vok is compared with
        // plain cat. Baselines find themselves and show 1.00.
        const counted *base = nullptr;
        program base_prog = r.dir == DIR_RX ? PROG_CAT : PROG_SOCAT;
        for (const auto &o : rows)
            if (o.dir == r.dir && o.prog == base_prog && strcmp(o.test, r.test) == 0)
                base = &o.result;
        double ir = base ? r.result.instructions / base->instructions : NAN;
        double sr = base ? r.result.syscalls / base->syscalls : NAN;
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
    // Returns a pointer into `rows`, valid as long as no row is added. A program that was not run
    // gives null, and its targets are left out of the list.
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
        if (socat_rx)
            v.push_back({"counted: instructions/MiB vs socat", vok_rx->instructions,
                         socat_rx->instructions, false});
    }
    if (vok_t)
        v.push_back({"counted -t: instructions/MiB", vok_t->instructions, 7e6, false});
    if (vok_tx && socat_tx)
        v.push_back(
            {"counted paste: system calls vs socat", vok_tx->syscalls, socat_tx->syscalls, false});
}

void print_verdicts(const std::vector<verdict> &v) {
    printf("\nTargets for vok:\n\n");
    for (const auto &x : v) {
        // NAN has to be tested first: every comparison with it is false, so a missing value would
        // be reported as "MISSED".
        const char *state = std::isnan(x.value) || std::isnan(x.limit)               ? "n/a"
                            : (x.at_least ? x.value >= x.limit : x.value <= x.limit) ? "met"
                                                                                     : "MISSED";
        // Limits from 1000 up are instruction counts and are shown in millions, both sides alike:
        // 7e6 appears as 7.000M.
        bool big = std::fabs(x.limit) >= 1000;
        printf("  %-40s %12s %s %-12s %s\n", x.name.c_str(),
               fmt(big ? x.value / 1e6 : x.value, big ? "%.3fM" : "%.3f").c_str(),
               x.at_least ? ">=" : "<=",
               fmt(big ? x.limit / 1e6 : x.limit, big ? "%.3fM" : "%.2f").c_str(), state);
    }
}

} // namespace

// Exits with 2 for bad arguments, with 1 if any run failed and with 0 otherwise. A missed target
// is only printed and does not change the status.
int main(int argc, char **argv) {
    bench b;
    if (!parse_options(argc, argv, b.opt)) {
        print_help(argv[0]);
        return 2;
    }
    // A write to a closed pipe then returns an error instead of ending the benchmark. Ignored
    // signals stay ignored across exec, so the measured programs start in that state too.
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
    b.typed = make_text(std::max(b.opt.paste_bytes, b.opt.counted_long * kib), 3);

    std::vector<verdict> verdicts;
    if (b.opt.throughput) {
        // The paste test sends exactly the size asked for, although the string was made long
        // enough for the counted runs as well.
        b.typed.resize(b.opt.paste_bytes);
        run_rounds(b);
        print_throughput(b);
        throughput_verdicts(b, verdicts);
        // Cutting the string may have dropped the part the counted runs need, so it is made again
        // from the same seed.
        b.typed = make_text(std::max(b.opt.paste_bytes, b.opt.counted_long * kib), 3);
    }
    if (b.opt.counted) {
        // With "--pieces 64,4096" the long run needs 4 MiB while the default text has 2, so longer
        // data is made here. Nothing else uses the old strings after this point.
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
            fprintf(stderr, "counting %s %s %s\n", step.test, program_names[step.prog],
                    step.var.name);
            // All three choices are strings of `b`, so the reference binds to one of them without
            // copying megabytes.
            const std::string &source = step.dir == DIR_TX                   ? b.typed
                                        : std::string(step.test) == "binary" ? b.binary
                                                                             : b.text;
            rows.push_back({step.test, step.prog, step.dir, step.var,
                            measure_counted(b, source, step.prog, step.dir, step.var)});
        }
        print_counted(rows, b);
        counted_verdicts(rows, verdicts);
    }
    // Without vok there is nothing to hold against the targets.
    if (b.found[PROG_VOK])
        print_verdicts(verdicts);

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
