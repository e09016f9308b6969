// SPDX-License-Identifier: GPL-2.0-or-later
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "process.h"

namespace relay_bench {

// Runs one program between two pseudo-terminals, one standing for the device and one for the
// screen. start comes first, as it fills in the descriptors, paths and process ids the rest depend
// on. make_ready then talks through the two master ends until bytes are known to pass, and finish
// ends the process and closes the descriptors. describe_failure reads the stderr text from the
// work directory, so it has to run before remove_work_dir. start and make_ready return false on
// failure and put the reason in r.error.
double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

bool program_found(program prog, const bench_options &opt) {
    if (!opt.only.empty() &&
        std::find(opt.only.begin(), opt.only.end(), program_names[prog]) == opt.only.end())
        return false;
    // vok is given as a path, so it is tested directly: a bare name is looked for in the current
    // directory, not along PATH as the baselines are.
    if (prog == PROG_VOK)
        return access(opt.vok.c_str(), X_OK) == 0;
    std::string command = std::string("command -v ") + program_names[prog] + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

namespace {

// The baselines that do not set up their own terminal get a raw one, so the
// line discipline adds nothing to their output; vok and picocom set theirs.
bool sets_own_terminal(program prog) {
    return prog == PROG_PICOCOM || prog == PROG_VOK;
}

std::vector<std::string> program_argv(program prog, direction dir, const variant &var,
                                      const std::string &link, const std::string &log_path,
                                      const bench_options &opt) {
    switch (prog) {
    case PROG_CAT:
        // Typing into cat needs no file argument: it copies standard input to standard output,
        // which start opens on the device link.
        return dir == DIR_TX ? std::vector<std::string>{"cat"}
                             : std::vector<std::string>{"cat", link};
    case PROG_SOCAT:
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
        if (var.log)
            args.push_back("-l" + log_path);
        args.push_back(link);
        return args;
    }
    }
    return {};
}

// Finds the program that a wrapper has forked. The fork may not have happened yet, so the list is
// read afresh about every millisecond, 2000 times at most, before giving up with -1.
pid_t child_of(pid_t pid) {
    for (int i = 0; i < 2000; i++) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
        long child = 0;
        if (in >> child)
            return static_cast<pid_t>(child);
        usleep(1000);
    }
    return -1;
}

bool reap(run &r, int timeout_ms) {
    auto begin = steady::now();
    vok_test::exit_status ignored;
    while (!r.reaped) {
        if (vok_test::reap(r.pid, ignored, false)) {
            // Remembered so that finish sends no signal to a pid the system may have given to
            // another process.
            r.reaped = true;
            break;
        }
        if (seconds_since(begin) * 1000 > timeout_ms)
            return false;
        // Keep the screen drained: a program blocked on a full terminal never exits.
        char sink[65536];
        // Ends when read has nothing more to give, which relies on a non-blocking screen
        // descriptor: a blocking one would hang here and the timeout would not be looked at again.
        while (read(r.screen, sink, sizeof sink) > 0) {
        }
        usleep(2000);
    }
    return true;
}

// Reads fd until `pattern` has arrived after `pos` in `seen`, which keeps
// everything read; `pos` moves past the match.
bool wait_for(int fd, std::string &seen, size_t &pos, const std::string &pattern, int timeout_ms) {
    auto begin = steady::now();
    for (;;) {
        // The search covers all text kept since pos, so a pattern split over two reads is still
        // found. An empty pattern matches at once, before anything is read.
        size_t at = seen.find(pattern, pos);
        if (at != std::string::npos) {
            pos = at + pattern.size();
            return true;
        }
        int left = timeout_ms - static_cast<int>(seconds_since(begin) * 1000);
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the time left decides whether
        // to give up.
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

} // namespace

bool start(run &r, const bench_options &opt) {
    try {
        r.work = std::make_unique<vok_test::temp_dir>("vok-bench");
    } catch (const std::exception &e) {
        r.error = e.what();
        return false;
    }
    const fs::path dir = r.work->path();
    r.link = (dir / "board").string();
    r.log_path = (dir / "session.log").string();
    r.stderr_path = (dir / "stderr.txt").string();
    r.wrap_out = (dir / (r.wrap == WRAP_PERF ? "perf.txt" : "callgrind.out")).string();

    int screen_slave = -1;
    try {
        vok_test::open_pty(r.dev, r.dev_slave, nullptr);
        vok_test::open_pty(r.screen, screen_slave, &vok_test::screen_size);
    } catch (const std::exception &e) {
        r.error = e.what();
        return false;
    }
    // Done before the launch, so that the first bytes through the device already meet the raw
    // settings.
    vok_test::make_raw(r.dev_slave);
    if (!sets_own_terminal(r.prog))
        vok_test::make_raw(screen_slave);
    char name[256];
    if (ttyname_r(r.dev_slave, name, sizeof name) != 0 || symlink(name, r.link.c_str()) < 0) {
        r.error = std::string("device link: ") + strerror(errno);
        return false;
    }

    vok_test::launch what;
    what.args = program_argv(r.prog, r.dir, r.var, r.link, r.log_path, opt);
    if (r.wrap == WRAP_PERF)
        what.args.insert(what.args.begin(), {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter",
                                             "-o", r.wrap_out, "--"});
    else if (r.wrap == WRAP_CALLGRIND)
        // Per instruction, so that bench/instr-counts can tell a check that
        // runs once per line from a register copy that does.
        what.args.insert(what.args.begin(),
                         {"valgrind", "--tool=callgrind", "-q", "--dump-instr=yes",
                          "--callgrind-out-file=" + r.wrap_out, "--"});
    // Taken after the wrapper's words are put in front, so a wrapped run executes perf or
    // valgrind, not the program itself.
    what.program = what.args[0];
    what.env = vok_test::environment_with({});
    what.cwd = dir.string();
    what.terminal = what.in = screen_slave;
    // The link is opened here because cat has no argument for an output file. O_NOCTTY keeps the
    // device from becoming the bench's controlling terminal.
    what.out = r.prog == PROG_CAT && r.dir == DIR_TX
                   ? open(r.link.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)
                   : screen_slave;
    what.err = open(r.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    try {
        r.pid = vok_test::start_process(what).child;
    } catch (const std::exception &e) {
        r.error = e.what();
    }
    // These closes also run when the launch failed. The bench must not hold the screen's slave
    // end, or reads on the master would not report that the program has gone.
    close(what.err);
    if (what.out != screen_slave)
        close(what.out);
    close(screen_slave);
    if (r.pid < 0)
        return false;
    // perf forks the program, so the measured process is its child; valgrind runs the program
    // inside its own process, so there the two ids are the same.
    r.target = r.wrap == WRAP_PERF ? child_of(r.pid) : r.pid;
    return true;
}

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
            // The signal goes to the program, not to perf, which then sees its child end and can
            // write its counts. The test above matters because kill with -1 would signal every
            // process the user may signal.
            kill(r.target, SIGTERM);
        }
        if (!reap(r, ready_timeout_ms)) {
            // The program is killed before its wrapper, since killing perf alone could leave the
            // program running.
            kill(r.target > 0 ? r.target : r.pid, SIGKILL);
            kill(r.pid, SIGKILL);
            reap(r, ready_timeout_ms);
        }
    }
    // Setting each descriptor to -1 lets finish run after a partly failed start, or twice, without
    // closing a number that is now used elsewhere.
    for (int *fd : {&r.dev, &r.dev_slave, &r.screen})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void remove_work_dir(run &r, const bench_options &opt) {
    if (opt.keep && r.work) {
        r.work->keep();
        fprintf(stderr, "kept %s\n", r.work->path().c_str());
    }
    r.work.reset();
}

std::string describe_failure(const run &r) {
    std::string text = std::string(program_names[r.prog]) + " " + r.var.name + ": " + r.error;
    std::string err = read_file(r.stderr_path);
    if (!err.empty())
        text += "\n    stderr: " + err.substr(0, 400);
    return text;
}

bool write_all(int fd, const char *data, size_t size, int timeout_ms,
               const std::atomic<bool> *stop) {
    // Milliseconds of silence since the last progress, not total time: with a limit of 60000, it
    // takes 600 empty polls of 100 ms in a row to give up, however long the whole write lasts.
    int waited = 0;
    while (size > 0) {
        if (stop && *stop)
            return false;
        ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            waited = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // Waiting in short slices lets a stop request be noticed within about 100 ms even when the
        // descriptor stays full.
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 100) == 0 && (waited += 100) >= timeout_ms)
            return false;
    }
    return true;
}

bool make_ready(run &r) {
    std::string seen;
    size_t pos = 0;
    // cat and socat print no ready line, so their empty marker passes at once and the line feeds
    // below are the first proof that they are running.
    const char *marker = r.prog == PROG_VOK       ? "Connected\033[0m\r\n"
                         : r.prog == PROG_PICOCOM ? "Terminal ready\r\n"
                                                  : "";
    if (!wait_for(r.screen, seen, pos, marker, ready_timeout_ms)) {
        r.error = "no ready line";
        return false;
    }
    if (r.var.hex) {
        const char keys[] = {static_cast<char>(ctrl_t), 'h'};
        if (!write_all(r.screen, keys, 2, ready_timeout_ms) ||
            !wait_for(r.screen, seen, pos, "Switched to hexadecimal mode\033[0m\r\n",
                      ready_timeout_ms)) {
            r.error = "no hexadecimal mode";
            return false;
        }
    }
    if (r.dir != DIR_TX) {
        if (!write_all(r.dev, "\n", 1, ready_timeout_ms) ||
            !wait_for(r.screen, seen, pos, "\n", ready_timeout_ms)) {
            r.error = "no first byte on the screen";
            return false;
        }
    }
    // cat started for both directions only reads the device and would never pass a key on, so it
    // is left out.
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

} // namespace relay_bench
