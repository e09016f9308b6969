// SPDX-License-Identifier: GPL-2.0-or-later
// libstdc++ 12's <regex> trips -Wmaybe-uninitialized inside its own
// std::function members when built with the sanitizers; the regular
// expressions are kept in this file so that only it needs the exception.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace vok_test {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

const char *const stamp_regex = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";
const char *const bold = "\033[1m";

namespace {

// How long one poll may sleep before the loop looks at the clock and the child.
constexpr milliseconds slice{20};

[[noreturn]] void fail_setup(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void set_cloexec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void close_fd(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int poll_timeout(steady::time_point until) {
    auto left = std::chrono::duration_cast<milliseconds>(until - steady::now());
    return static_cast<int>(std::clamp(left, milliseconds{0}, slice).count());
}

// Appends what `fd` has to offer without blocking. Returns false at end of
// file (a pipe whose writer is gone), true otherwise, EIO included: a pty
// master reports it while no slave is open, which is no end.
bool read_available(int fd, std::string &into) {
    char buffer[4096];
    for (;;) {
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

// Writes all of `bytes` to a non-blocking descriptor, waiting while it is full.
bool write_all(int fd, std::string_view bytes, const std::function<void()> &while_full,
               milliseconds timeout) {
    auto deadline = steady::now() + timeout;
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (steady::now() > deadline)
            return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(slice.count()));
        if (while_full)
            while_full();
    }
    return true;
}

// The program `name` as execve needs it: found in PATH unless it has a slash.
std::string find_program(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        std::string_view dir = dirs.substr(0, dirs.find(':'));
        dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

// The child's part when the program is to run as a shell's job: this
// process stays as the session leader, the program gets a process group of
// its own in the foreground. A group whose parent is outside its session is
// orphaned, and the kernel drops SIGTSTP there. The program's pid goes to
// `report`; its end is passed on as this process's own. Only
// async-signal-safe calls: the test may have threads.
template <typename start_program>
[[noreturn]] void run_as_job(int report, int terminal, start_program start) {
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
        tcsetpgrp(terminal, getpid());
        sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
        start();
    }
    setpgid(job, job);
    ssize_t ignored = ::write(report, &job, sizeof job);
    (void)ignored;
    close_range(3, ~0U, 0);
    int raw = 0;
    while (waitpid(job, &raw, 0) < 0)
        if (errno != EINTR)
            _exit(127);
    if (WIFEXITED(raw))
        _exit(WEXITSTATUS(raw));
    signal(WTERMSIG(raw), SIG_DFL);
    kill(getpid(), WTERMSIG(raw));
    _exit(127);
}

} // namespace

std::vector<std::string> test_wrapper() {
    std::vector<std::string> words;
    const char *text = getenv("VOK_TEST_WRAPPER");
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string escape(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\033':
            out += "\\033";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out;
}

std::string onlcr(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string regex_quote(std::string_view literal) {
    static const std::string_view special = "^$\\.*+?()[]{}|";
    std::string out;
    for (char c : literal) {
        if (special.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

std::string status_regex(std::string_view message, std::string_view prefix) {
    return "\r" + regex_quote(prefix) + "\\[" + stamp_regex + "\\] " + regex_quote(message) +
           regex_quote("\033[0m\r\n");
}

std::string error_line_regex(std::string_view message, std::string_view prefix) {
    return "\r" + regex_quote(prefix) + "\\[" + stamp_regex + "\\] " +
           regex_quote("Error: " + std::string(message) + "\033[0m" + onlcr("\r\n"));
}

::testing::AssertionResult full_match(std::string_view text, const std::string &pattern) {
    if (std::regex_match(text.begin(), text.end(), std::regex(pattern)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "\"" << escape(text) << "\" does not match /" << escape(pattern) << "/";
}

// ---- temp_dir

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "vok-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        fail_setup("mkdtemp " + pattern);
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string temp_dir::file(std::string_view relative) const {
    return path_ + "/" + std::string(relative);
}

void temp_dir::write(std::string_view relative, std::string_view content) const {
    fs::path target = file(relative);
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + target.string());
}

std::string temp_dir::read(std::string_view relative) const {
    std::ifstream in(file(relative), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool temp_dir::exists(std::string_view relative) const {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(file(relative), ignored));
}

std::vector<std::string> temp_dir::list() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- exit_status

exit_status exited(int code) {
    return exit_status{true, code, 0, false};
}

std::ostream &operator<<(std::ostream &out, const exit_status &status) {
    if (status.timed_out)
        out << "still running when the time ran out (killed), ";
    if (status.exited)
        return out << "exit status " << status.code;
    if (status.signal)
        return out << "killed by signal " << status.signal << " (" << strsignal(status.signal)
                   << ")";
    return out << "not ended";
}

// ---- termios helpers

bool same_modes(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string describe(const termios &modes) {
    char text[160];
    snprintf(text, sizeof text, "iflag=0%o oflag=0%o cflag=0%o lflag=0%o VMIN=%d VTIME=%d",
             modes.c_iflag, modes.c_oflag, modes.c_cflag, modes.c_lflag, modes.c_cc[VMIN],
             modes.c_cc[VTIME]);
    std::string out = text;
    out += " cc=";
    for (int i = 0; i < NCCS; ++i) {
        snprintf(text, sizeof text, "%s%02x", i ? "," : "", modes.c_cc[i]);
        out += text;
    }
    return out;
}

// ---- fake_device

fake_device::fake_device(const temp_dir &dir, std::string name) : link_(dir.file(name)) {
    open_pair();
}

fake_device::~fake_device() {
    close_fd(master_);
    close_fd(slave_);
}

void fake_device::open_pair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) < 0 || unlockpt(master_) < 0)
        fail_setup("posix_openpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0)
        fail_setup("ptsname_r");
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        fail_setup(std::string("open ") + name);
    // Raw from the start: bytes the board sends before vok has applied its
    // own settings must not be changed by the line discipline either.
    termios modes{};
    tcgetattr(slave_, &modes);
    cfmakeraw(&modes);
    tcsetattr(slave_, TCSANOW, &modes);
    set_nonblocking(master_);
    unlink(link_.c_str());
    if (symlink(name, link_.c_str()) < 0)
        fail_setup("symlink " + link_);
}

void fake_device::send(std::string_view bytes, milliseconds timeout) {
    if (!plugged()) {
        ADD_FAILURE() << "send on an unplugged device";
        return;
    }
    if (!write_all(master_, bytes, {}, timeout))
        ADD_FAILURE() << "the device could not send " << bytes.size()
                      << " bytes: " << std::strerror(errno);
}

std::string fake_device::receive(size_t n, milliseconds timeout) {
    std::string got;
    auto deadline = steady::now() + timeout;
    while (got.size() < n && plugged()) {
        char buffer[4096];
        ssize_t r = read(master_, buffer, std::min(sizeof buffer, n - got.size()));
        if (r > 0) {
            got.append(buffer, static_cast<size_t>(r));
            continue;
        }
        if (steady::now() >= deadline)
            break;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, poll_timeout(deadline)) > 0 && (p.revents & (POLLHUP | POLLERR)))
            std::this_thread::sleep_for(slice); // no slave open at the moment
    }
    return got;
}

size_t fake_device::unread() const {
    int n = 0;
    if (!plugged() || ioctl(master_, FIONREAD, &n) < 0)
        return 0;
    return static_cast<size_t>(n);
}

size_t fake_device::offer(std::string_view bytes, milliseconds wait) {
    if (!plugged())
        return 0;
    pollfd p{master_, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(wait.count()));
    ssize_t n = write(master_, bytes.data(), bytes.size());
    return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string fake_device::drain() {
    std::string got;
    if (plugged())
        read_available(master_, got);
    return got;
}

termios fake_device::modes() const {
    termios modes{};
    if (!plugged() || tcgetattr(master_, &modes) < 0)
        ADD_FAILURE() << "cannot read the device's modes: " << std::strerror(errno);
    return modes;
}

void fake_device::set_modes(const termios &modes) {
    if (!plugged() || tcsetattr(master_, TCSANOW, &modes) < 0)
        ADD_FAILURE() << "cannot set the device's modes: " << std::strerror(errno);
}

std::optional<line_rate> fake_device::rate() const {
    if (!plugged())
        return std::nullopt;
    return read_line_rate(master_);
}

void fake_device::unplug() {
    close_fd(slave_);
    close_fd(master_);
    unlink(link_.c_str());
}

void fake_device::replug() {
    unplug();
    open_pair();
}

void fake_device::hang_up_in_place() {
    int old_master = master_, old_slave = slave_;
    const std::string link = link_;
    link_ = link + ".next";
    open_pair();
    link_ = link;
    if (rename((link + ".next").c_str(), link.c_str()) < 0)
        fail_setup("rename " + link);
    close_fd(old_slave);
    close_fd(old_master);
}

// ---- vok_process

vok_process::vok_process(const temp_dir &dir, vok_options options) : dir_(dir) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) < 0)
        fail_setup("openpty");
    set_cloexec(master_);
    set_cloexec(slave_);
    set_nonblocking(master_);

    termios modes{};
    tcgetattr(slave_, &modes);
    if (options.terminal_setup) {
        options.terminal_setup(modes);
        tcsetattr(slave_, TCSANOW, &modes);
    }
    tcgetattr(slave_, &modes_before_);
    if (!options.typed_ahead.empty() &&
        ::write(master_, options.typed_ahead.data(), options.typed_ahead.size()) !=
            static_cast<ssize_t>(options.typed_ahead.size()))
        fail_setup("typing ahead");
    if (options.output_held)
        tcflow(slave_, TCOOFF);
    if (options.stdin_own_pty) {
        if (openpty(&in_master_, &in_slave_, nullptr, &modes, &size) < 0)
            fail_setup("openpty");
        set_cloexec(in_master_);
        set_cloexec(in_slave_);
        set_nonblocking(in_master_);
    }

    int err_write = slave_;
    if (!options.stderr_on_pty) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) < 0)
            fail_setup("pipe2");
        err_pipe_ = ends[0];
        err_write = ends[1];
        has_err_pipe_ = true;
        set_nonblocking(err_pipe_);
    }
    int out_write = slave_;
    if (options.out == stream_to::pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) < 0)
            fail_setup("pipe2");
        out_pipe_ = ends[0];
        out_write = ends[1];
        set_nonblocking(out_pipe_);
    } else if (options.out == stream_to::file) {
        out_file_ = dir.file(".stdout");
        out_write = open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_write < 0)
            fail_setup("open " + out_file_);
    } else if (options.out == stream_to::pty_master) {
        int screen_slave = -1;
        if (openpty(&screen_master_, &screen_slave, nullptr, nullptr, &size) < 0)
            fail_setup("openpty");
        set_cloexec(screen_master_);
        set_cloexec(screen_slave);
        // The screen's bytes reach the slave end unchanged.
        termios raw{};
        tcgetattr(screen_slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(screen_slave, TCSANOW, &raw);
        set_nonblocking(screen_slave);
        out_pipe_ = screen_slave;
        out_write = screen_master_;
    }
    stdout_copy_ = options.out == stream_to::pty ? slave_ : screen_master_;
    // Taken here, before the program can change them; the child makes its
    // standard output non-blocking itself when asked to.
    stdout_flags_before_ = stdout_flags();
    if (stdout_flags_before_ >= 0 && options.terminal_nonblocking)
        stdout_flags_before_ |= O_NONBLOCK;

    // Everything the child needs is built before the fork.
    std::vector<std::string> args = options.starter;
    for (auto &word : test_wrapper())
        args.push_back(word);
    const bool wrapped = !args.empty();
    args.push_back(options.argv0.value_or(options.binary));
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::string binary = wrapped ? find_program(args[0]) : options.binary;
    std::optional<std::string> path_override;
    if (wrapped && options.argv0 && options.argv0->find('/') == std::string::npos) {
        // The wrapper starts the program under the name it is given, looked
        // up in PATH: a link of that name in a directory put first in PATH
        // keeps argv[0] as the test chose it.
        const std::string links = dir.file(".wrapped");
        fs::create_directories(links);
        std::error_code ignored;
        fs::remove(links + "/" + *options.argv0, ignored);
        fs::create_symlink(options.binary, links + "/" + *options.argv0);
        const char *path = getenv("PATH");
        path_override = links + ":" + (path ? path : "/usr/bin:/bin");
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> overrides = {
        {"HOME", dir.path()},
        {"XDG_CONFIG_HOME", dir.file("xdg")},
        // The system's error texts are compared in English.
        {"LC_ALL", "C"},
        {"LANG", std::nullopt},
        {"LANGUAGE", std::nullopt},
    };
    if (path_override)
        overrides.emplace_back("PATH", *path_override);
    overrides.insert(overrides.end(), options.env.begin(), options.env.end());
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string_view entry = *e;
        std::string_view key = entry.substr(0, entry.find('='));
        if (std::none_of(overrides.begin(), overrides.end(),
                         [&](const auto &o) { return o.first == key; }))
            env.emplace_back(entry);
    }
    for (const auto &[key, value] : overrides) {
        std::erase_if(env, [&](const std::string &e) { return e.rfind(key + "=", 0) == 0; });
        if (value)
            env.push_back(key + "=" + *value);
    }
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const char *cwd = dir.path().c_str();
    const bool nonblocking = options.terminal_nonblocking;

    int report[2] = {-1, -1};
    if (options.job_control && pipe2(report, O_CLOEXEC) < 0)
        fail_setup("pipe2");
    const int terminal = slave_;
    auto start = [&]() {
        close_range(3, ~0U, 0);
        if (chdir(cwd) == 0)
            execve(binary.c_str(), argv.data(), envp.data());
        const char message[] = "the test harness could not start the program\n";
        ssize_t ignored = ::write(2, message, sizeof message - 1);
        (void)ignored;
        _exit(127);
    };

    child_ = fork();
    if (child_ < 0)
        fail_setup("fork");
    if (child_ == 0) {
        // Only async-signal-safe calls from here on.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
            signal(sig, SIG_DFL);
        // The signal tests end the program by signals that dump core; the
        // test's directory would only collect the files.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        setsid();
        ioctl(terminal, TIOCSCTTY, 0);
        dup2(in_slave_ >= 0 ? in_slave_ : slave_, 0);
        dup2(out_write, 1);
        dup2(err_write, 2);
        if (nonblocking)
            fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
        if (options.job_control)
            run_as_job(report[1], terminal, start);
        start();
    }
    pid_ = child_;
    if (options.job_control) {
        close(report[1]);
        ssize_t n;
        do {
            n = read(report[0], &pid_, sizeof pid_);
        } while (n < 0 && errno == EINTR);
        close(report[0]);
        if (n != sizeof pid_)
            fail_setup("starting the program as a job");
    }
    if (err_write != slave_)
        close(err_write);
    if (out_write != slave_ && out_write != screen_master_)
        close(out_write);
}

vok_process::~vok_process() {
    if (child_ > 0 && !reaped_) {
        kill_all();
        reap(true);
    }
    close_fd(master_);
    close_fd(slave_);
    close_fd(in_master_);
    close_fd(in_slave_);
    close_fd(err_pipe_);
    close_fd(out_pipe_);
    close_fd(screen_master_);
}

bool vok_process::reap(bool block) {
    if (reaped_)
        return true;
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(child_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != child_)
        return false;
    reaped_ = true;
    status_.exited = WIFEXITED(raw);
    status_.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    status_.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    drain_all();
    // A test that does not look at the status must still fail when the
    // wrapper found errors in the program.
    if (status_.exited && status_.code == wrapper_error_status && !test_wrapper().empty())
        ADD_FAILURE() << "the wrapper reported errors (exit status " << wrapper_error_status
                      << ")\n"
                      << transcript();
    return true;
}

void vok_process::drain_all() {
    // The test holds a slave descriptor of its own, so the master never
    // reports an end: reading until it is empty is enough.
    read_available(master_, output_);
    if (err_pipe_ >= 0 && !read_available(err_pipe_, errors_))
        close_fd(err_pipe_);
    if (out_pipe_ >= 0 && !read_available(out_pipe_, piped_output_))
        close_fd(out_pipe_);
}

void vok_process::pump(steady::time_point until) {
    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {master_, err_pipe_, out_pipe_})
        if (fd >= 0)
            fds[count++] = pollfd{fd, POLLIN, 0};
    poll(fds, count, poll_timeout(until));
    drain_all();
    reap(false);
}

::testing::AssertionResult vok_process::wait_for(const std::function<bool()> &found,
                                                 std::string_view what, milliseconds timeout) {
    auto deadline = steady::now() + timeout;
    for (;;) {
        if (found())
            return ::testing::AssertionSuccess();
        if (reaped_) {
            return ::testing::AssertionFailure()
                   << "the program ended (" << status_ << ") before showing " << what << "\n"
                   << transcript();
        }
        if (steady::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "no " << what << " within " << timeout.count() << " ms\n"
                   << transcript();
        }
        pump(deadline);
    }
}

::testing::AssertionResult vok_process::expect(std::string_view text, milliseconds timeout) {
    return wait_for(
        [&] {
            size_t at = output_.find(text, cursor_);
            if (at == std::string::npos)
                return false;
            cursor_ = at + text.size();
            return true;
        },
        "\"" + escape(text) + "\"", timeout);
}

::testing::AssertionResult vok_process::expect_next(std::string_view text, milliseconds timeout) {
    auto arrived = wait_for([&] { return output_.size() - cursor_ >= text.size(); },
                            std::to_string(text.size()) + " more bytes", timeout);
    if (!arrived)
        return arrived;
    if (output_.compare(cursor_, text.size(), text) != 0) {
        return ::testing::AssertionFailure()
               << "expected next: \"" << escape(text) << "\"\n"
               << "found instead: \"" << escape(output_.substr(cursor_, text.size())) << "\"\n"
               << transcript();
    }
    cursor_ += text.size();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult vok_process::expect_regex(const std::string &pattern,
                                                     milliseconds timeout) {
    const std::regex re(pattern);
    return wait_for(
        [&] {
            std::smatch m;
            auto from = output_.cbegin() + static_cast<std::ptrdiff_t>(cursor_);
            if (!std::regex_search(from, output_.cend(), m, re))
                return false;
            cursor_ += static_cast<size_t>(m.position(0) + m.length(0));
            return true;
        },
        "a match of /" + escape(pattern) + "/", timeout);
}

::testing::AssertionResult vok_process::expect_err(std::string_view text, milliseconds timeout) {
    return wait_for(
        [&] {
            size_t at = errors_.find(text, err_cursor_);
            if (at == std::string::npos)
                return false;
            err_cursor_ = at + text.size();
            return true;
        },
        "\"" + escape(text) + "\" on standard error", timeout);
}

::testing::AssertionResult vok_process::take(size_t n, std::string &bytes, milliseconds timeout) {
    auto deadline = steady::now() + timeout;
    while (output_.size() - cursor_ < n && !reaped_ && steady::now() < deadline)
        pump(deadline);
    if (output_.size() - cursor_ < n) {
        const size_t tail = std::min<size_t>(output_.size(), 300);
        return ::testing::AssertionFailure()
               << "only " << output_.size() - cursor_ << " of " << n << " bytes arrived within "
               << timeout.count() << " ms" << (reaped_ ? " (the program ended)" : "")
               << "; the last ones: \"" << escape(output_.substr(output_.size() - tail)) << "\"";
    }
    bytes = output_.substr(cursor_, n);
    cursor_ += n;
    return ::testing::AssertionSuccess();
}

void vok_process::send(std::string_view bytes, milliseconds timeout) {
    // Keep reading while the terminal's input is full, so that a program
    // blocked on its own output cannot deadlock the test.
    const int to = in_master_ >= 0 ? in_master_ : master_;
    if (!write_all(
            to, bytes, [this] { drain_all(); }, timeout))
        ADD_FAILURE() << "could not type " << bytes.size() << " bytes: " << std::strerror(errno);
}

exit_status vok_process::wait_exit(milliseconds timeout, bool reading) {
    auto deadline = steady::now() + timeout;
    while (!reap(false) && steady::now() < deadline) {
        if (reading)
            pump(deadline);
        else
            std::this_thread::sleep_for(slice);
    }
    if (!reaped_) {
        kill_all();
        reap(true);
        status_.timed_out = true;
        ADD_FAILURE() << "the program did not end within " << timeout.count() << " ms\n"
                      << transcript();
    }
    return status_;
}

void vok_process::hang_up_stdin() {
    close_fd(in_master_);
    close_fd(in_slave_);
}

void vok_process::kill_all() {
    kill(pid_, SIGKILL);
    if (child_ != pid_)
        kill(child_, SIGKILL);
}

bool vok_process::stopped() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(in, line);
    // The state follows the command name, which is in parentheses.
    size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T';
}

void vok_process::set_modes(const termios &modes) {
    if (tcsetattr(slave_, TCSANOW, &modes) < 0)
        ADD_FAILURE() << "cannot set the terminal's modes: " << std::strerror(errno);
}

bool vok_process::running() {
    return !reap(false);
}

void vok_process::collect() {
    drain_all();
    reap(false);
}

void vok_process::collect(size_t at_most) {
    if (at_most == SIZE_MAX) {
        collect();
        return;
    }
    char buffer[4096];
    const ssize_t n = at_most == 0 ? 0 : read(master_, buffer, std::min(at_most, sizeof buffer));
    if (n > 0)
        output_.append(buffer, static_cast<size_t>(n));
    reap(false);
}

int vok_process::stdout_flags() const {
    return stdout_copy_ >= 0 ? fcntl(stdout_copy_, F_GETFL) : -1;
}

size_t vok_process::screen_unread() const {
    int n = 0;
    if (ioctl(screen_master_ >= 0 ? out_pipe_ : master_, FIONREAD, &n) < 0)
        return 0;
    return static_cast<size_t>(n);
}

std::string vok_process::redirected_output() {
    drain_all();
    if (!out_file_.empty()) {
        std::ifstream in(out_file_, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }
    return piped_output_;
}

std::string vok_process::transcript() const {
    std::string text = "terminal output (" + std::to_string(output_.size()) + " bytes): \"" +
                       escape(output_) + "\"\n";
    if (has_err_pipe_)
        text += "standard error: \"" + escape(errors_) + "\"\n";
    if (!piped_output_.empty())
        text += "standard output pipe: \"" + escape(piped_output_) + "\"\n";
    return text;
}

termios vok_process::modes() const {
    termios modes{};
    if (tcgetattr(slave_, &modes) < 0)
        ADD_FAILURE() << "cannot read the terminal's modes: " << std::strerror(errno);
    return modes;
}

::testing::AssertionResult relaying(vok_process &vok, fake_device &dev) {
    if (auto connected_line = vok.expect(connected); !connected_line)
        return connected_line;
    dev.send("@");
    return vok.expect("@");
}

} // namespace vok_test
