// SPDX-License-Identifier: GPL-2.0-or-later
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Launches a program with chosen descriptors, environment and terminal, and turns its end into a
// comparable status. start_process builds an exec_plan, forks, and the child runs set_up_child and
// then execs, either directly or through run_as_job, which forks once more and reports the
// program's pid over a pipe. The caller feeds and drains the program with write_all and
// read_available, then calls reap on `child`, not `program`: for a job the program is a
// grandchild, which waitpid refuses. Setup failures before the fork throw; those in the child show
// as exit status 127.
extern char **environ;

namespace vok_test {

void fail_setup(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void set_cloexec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void make_raw(int fd) {
    termios modes{};
    if (tcgetattr(fd, &modes) == 0) {
        cfmakeraw(&modes);
        tcsetattr(fd, TCSANOW, &modes);
    }
}

void close_fd(int &fd) {
    if (fd >= 0)
        close(fd);
    // Makes a second call on the same variable harmless, where the number might by then belong to
    // another file.
    fd = -1;
}

void open_pty(int &master, int &slave, const winsize *size, const termios *modes) {
    if (openpty(&master, &slave, nullptr, modes, size) < 0)
        fail_setup("openpty");
    set_cloexec(master);
    set_cloexec(slave);
    set_nonblocking(master);
}

int poll_timeout(steady::time_point until, milliseconds slice) {
    auto left = std::chrono::duration_cast<milliseconds>(until - steady::now());
    // With a slice of 50, 120 ms left gives 50, 30 gives 30, and a deadline 5 ms past gives 0. The
    // lower bound matters because poll takes a negative timeout as forever.
    return static_cast<int>(std::clamp(left, milliseconds{0}, slice).count());
}

bool read_available(int fd, std::string &into) {
    char buffer[4096];
    for (;;) {
        // Reads until nothing is left, so `fd` must be non-blocking: a blocking one would hang
        // here once drained.
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return true;
    }
}

bool write_all(int fd, std::string_view bytes, const std::function<void()> &while_full,
               milliseconds timeout) {
    constexpr milliseconds slice{20};
    auto deadline = steady::now() + timeout;
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // Looked at only when a write made no progress, so a transfer that keeps moving may
        // outlast `timeout`.
        if (steady::now() > deadline)
            return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(slice.count()));
        // Runs after each wait of at most 20 ms, even if there is still no room. A caller can
        // drain the program's output here, without which both sides could wait on each other's
        // full buffers.
        if (while_full)
            while_full();
    }
    return true;
}

std::vector<std::string> environment_with(const environment_changes &changes) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string_view entry = *e;
        std::string_view key = entry.substr(0, entry.find('='));
        if (std::none_of(changes.begin(), changes.end(),
                         [&](const auto &c) { return c.first == key; }))
            env.emplace_back(entry);
    }
    for (const auto &[key, value] : changes) {
        // Lets the last change to a name win: A=1 then A=2 leaves only A=2. The "=" in the prefix
        // keeps a change to PATH from removing PATHX.
        std::erase_if(env, [&](const std::string &e) { return e.rfind(key + "=", 0) == 0; });
        if (value)
            env.push_back(key + "=" + *value);
    }
    return env;
}

namespace {

// The program `name` as execve needs it: found in PATH unless it has a slash.
// Looked up before the fork, where getenv and allocation are safe.
std::string find_program(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        std::string_view dir = dirs.substr(0, dirs.find(':'));
        // Drops the directory and its colon; min covers the last one, which has no colon. From
        // "a::b" come "a", an empty entry read as ".", and "b".
        dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

// The pointers borrow from `texts`, which must outlive them unchanged. The closing null is how
// execve finds the end.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> out;
    for (auto &t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Everything the child needs, built before the fork: after it, in a process
// that may have threads, only async-signal-safe calls are allowed.
struct exec_plan {
    std::string binary;
    std::vector<std::string> args, env;
    std::vector<char *> argv, envp;
    const launch &what;

    explicit exec_plan(const launch &l)
        : binary(find_program(l.program)), args(l.args), env(l.env), what(l) {
        // Points into this object's own strings, so a copied plan would still refer to the
        // original's.
        argv = pointers(args);
        envp = pointers(env);
    }

    [[noreturn]] void exec() const {
        // Must follow the dup2 calls and the job's tcsetpgrp, which use descriptors closed here.
        close_range(3, ~0U, 0);
        if (chdir(what.cwd.c_str()) == 0)
            execve(binary.c_str(), argv.data(), envp.data());
        const char message[] = "the test runner could not start the program\n";
        ssize_t ignored = ::write(2, message, sizeof message - 1);
        (void)ignored;
        // Skips exit handlers and stdio flushing, which would act on state copied from the parent.
        _exit(127);
    }
};

// Blocked and ignored signals survive execve, so the program would otherwise inherit the caller's.
void reset_signals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
}

void set_up_child(const launch &what) {
    reset_signals();
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (what.memory_cap) {
        const rlimit cap{*what.memory_cap, *what.memory_cap};
        setrlimit(RLIMIT_AS, &cap);
    }
    if (what.terminal >= 0) {
        // Has to come first: only a session leader can acquire a controlling terminal.
        setsid();
        ioctl(what.terminal, TIOCSCTTY, 0);
    }
    // The copies lack close-on-exec, so they survive the exec. For a descriptor left at -1 dup2
    // fails, and the child keeps the one it inherited.
    dup2(what.in, 0);
    dup2(what.out, 1);
    dup2(what.err, 2);
    if (what.out_nonblocking)
        fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
}

// The child's part when the program is to run as a shell's job: this
// process stays as the session leader, the program gets a process group of
// its own in the foreground. A group whose parent is outside its session is
// orphaned, and the kernel drops SIGTSTP there. The program's pid goes to
// `report`; its end is passed on as this process's own.
[[noreturn]] void run_as_job(int report, const exec_plan &plan) {
    pid_t job = fork();
    if (job < 0)
        _exit(127);
    if (job == 0) {
        setpgid(0, 0);
        // From a background group the terminal is taken only with SIGTTOU held.
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, nullptr);
        tcsetpgrp(plan.what.terminal, getpid());
        sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
        plan.exec();
    }
    // Repeats the child's own call, so the group exists before the pid is reported, whichever
    // process runs first.
    setpgid(job, job);
    ssize_t ignored = ::write(report, &job, sizeof job);
    (void)ignored;
    close_range(3, ~0U, 0);
    int raw = 0;
    // Without WUNTRACED a stopped job does not end this wait.
    while (waitpid(job, &raw, 0) < 0)
        if (errno != EINTR)
            _exit(127);
    if (WIFEXITED(raw))
        _exit(WEXITSTATUS(raw));
    // A job killed by signal 6 makes this process die of 6 too, so reap reports the same signal;
    // the exit below is reached only if that fails.
    signal(WTERMSIG(raw), SIG_DFL);
    kill(getpid(), WTERMSIG(raw));
    _exit(127);
}

pid_t read_job_pid(int report) {
    pid_t pid = -1;
    ssize_t n;
    do {
        n = read(report, &pid, sizeof pid);
    } while (n < 0 && errno == EINTR);
    if (n != sizeof pid)
        fail_setup("starting the program as a job");
    return pid;
}

} // namespace

started start_process(const launch &what) {
    const exec_plan plan(what);
    int report[2] = {-1, -1};
    if (what.as_job && pipe2(report, O_CLOEXEC) < 0)
        fail_setup("pipe2");
    started s;
    s.child = fork();
    if (s.child < 0)
        fail_setup("fork");
    if (s.child == 0) {
        set_up_child(what);
        if (what.as_job)
            run_as_job(report[1], plan);
        plan.exec();
    }
    s.program = s.child;
    if (what.as_job) {
        // Must precede the read: with this write end open, a child that died before reporting
        // would leave the read waiting forever instead of giving end of file.
        close(report[1]);
        s.program = read_job_pid(report[0]);
        close(report[0]);
    }
    return s;
}

exit_status exited(int code) {
    return exit_status{true, code, 0, false};
}

std::ostream &operator<<(std::ostream &out, const exit_status &status) {
    // A prefix, followed by how the child ended, such as "killed by signal 9".
    if (status.timed_out)
        out << "still running when the time ran out (killed), ";
    if (status.exited)
        return out << "exit status " << status.code;
    if (status.signal)
        return out << "killed by signal " << status.signal << " (" << strsignal(status.signal)
                   << ")";
    return out << "not ended";
}

bool reap(pid_t pid, exit_status &status, bool block) {
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(pid, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Covers both a child still running (0 from WNOHANG) and a failed wait; `status` is then
    // untouched. On success `timed_out` is left as the caller set it.
    if (r != pid)
        return false;
    status.exited = WIFEXITED(raw);
    status.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return true;
}

} // namespace vok_test
