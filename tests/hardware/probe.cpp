// SPDX-License-Identifier: GPL-2.0-or-later
// Runs inside the test machine: starts vok on a pseudo-terminal of its own
// and does what the host asks over the console, one command a line, one
// reply a line ("@ok ..." or "@no ..."). The host holds the far ends of the
// ports; this side sees what the user and the driver see.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

int64_t now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct vok_run {
    pid_t pid = -1;
    int master = -1;
    struct termios initial {};
    std::string output;
    size_t mark = 0;
    int64_t first_after_mark = -1;
    std::string keys;
    size_t keys_sent = 0;
    int status = 0;
    bool reaped = true;
};

vok_run vok;
std::map<std::string, int> held;
int watch_fd = -1;
std::string watch_name;
int64_t appeared = -1;

void reply(const std::string &text) {
    std::string line = text + "\r\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno != EINTR)
            return;
        if (n > 0)
            done += static_cast<size_t>(n);
    }
}

std::string to_hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string from_hex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Byte k of a transfer: every value in turn.
unsigned char pattern_byte(size_t k) {
    return static_cast<unsigned char>(k & 0xff);
}

void reap(bool block) {
    if (vok.reaped)
        return;
    int status;
    if (waitpid(vok.pid, &status, block ? 0 : WNOHANG) == vok.pid) {
        vok.status = status;
        vok.reaped = true;
    }
}

void read_watch() {
    alignas(struct inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(watch_fd, buffer, sizeof buffer)) > 0) {
        for (char *p = buffer; p < buffer + n;) {
            auto *event = reinterpret_cast<struct inotify_event *>(p);
            if (event->len && watch_name == event->name && appeared < 0)
                appeared = now_ms();
            p += sizeof(struct inotify_event) + event->len;
        }
    }
}

// Moves bytes between vok and this side for up to `timeout` ms: its output
// is always read, so that it never waits on its screen.
void pump(int timeout) {
    struct pollfd fds[2] = {{vok.master, POLLIN, 0}, {watch_fd, POLLIN, 0}};
    if (vok.keys_sent < vok.keys.size())
        fds[0].events |= POLLOUT;
    if (poll(fds, 2, timeout) <= 0) {
        reap(false);
        return;
    }
    if (fds[1].revents & POLLIN)
        read_watch();
    if (fds[0].revents & POLLIN) {
        char buffer[65536];
        ssize_t n = read(vok.master, buffer, sizeof buffer);
        if (n > 0) {
            if (vok.output.size() <= vok.mark && vok.first_after_mark < 0)
                vok.first_after_mark = now_ms();
            vok.output.append(buffer, static_cast<size_t>(n));
        }
    }
    if (fds[0].revents & POLLOUT) {
        ssize_t n = write(vok.master, vok.keys.data() + vok.keys_sent,
                          std::min<size_t>(vok.keys.size() - vok.keys_sent, 4096));
        if (n > 0)
            vok.keys_sent += static_cast<size_t>(n);
        if (vok.keys_sent == vok.keys.size()) {
            vok.keys.clear();
            vok.keys_sent = 0;
        }
    }
    if (fds[0].revents & (POLLHUP | POLLERR))
        reap(false);
}

void stop_vok() {
    if (vok.reaped)
        return;
    kill(vok.pid, SIGKILL);
    reap(true);
}

void spawn(uid_t uid, const std::vector<std::string> &args) {
    stop_vok();
    if (vok.master >= 0)
        close(vok.master);
    vok = vok_run{};
    int slave;
    struct winsize size = {24, 80, 0, 0};
    if (openpty(&vok.master, &slave, nullptr, nullptr, &size) < 0) {
        reply("@no openpty " + std::string(strerror(errno)));
        return;
    }
    // As a user who sends binary data would have it: with IXON the terminal
    // itself takes ctrl-s and ctrl-q out of what is typed.
    tcgetattr(slave, &vok.initial);
    vok.initial.c_iflag &= ~static_cast<tcflag_t>(IXON);
    tcsetattr(slave, TCSANOW, &vok.initial);
    if (uid != 0)
        fchown(slave, uid, 20);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        if (uid != 0) {
            // The group that udev gives serial ports, as on a desktop.
            gid_t dialout = 20;
            if (setgroups(1, &dialout) < 0 || setgid(dialout) < 0 || setuid(uid) < 0)
                _exit(126);
        }
        setenv("HOME", "/tmp", 1);
        setenv("TERM", "vt100", 1);
        std::vector<char *> argv;
        static char name[] = "vok";
        argv.push_back(name);
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/bin/vok", argv.data());
        _exit(127);
    }
    close(slave);
    fcntl(vok.master, F_SETFL, O_NONBLOCK);
    vok.pid = pid;
    vok.reaped = false;
    reply("@ok " + std::to_string(pid));
}

void expect(int timeout, const std::string &text) {
    const int64_t end = now_ms() + timeout;
    for (;;) {
        size_t at = vok.output.find(text, vok.mark);
        if (at != std::string::npos) {
            vok.mark = at + text.size();
            vok.first_after_mark = -1;
            reply("@ok " + std::to_string(now_ms()));
            return;
        }
        if (now_ms() >= end) {
            reply("@no " + to_hex(vok.output.substr(vok.mark).substr(0, 2000)));
            return;
        }
        pump(10);
    }
}

// The next `n` bytes of output must be the pattern, in order and complete.
void expect_data(size_t n, int timeout) {
    const int64_t end = now_ms() + timeout;
    while (vok.output.size() - vok.mark < n && now_ms() < end)
        pump(50);
    const size_t got = std::min(n, vok.output.size() - vok.mark);
    for (size_t k = 0; k < got; k++) {
        if (static_cast<unsigned char>(vok.output[vok.mark + k]) != pattern_byte(k)) {
            reply("@no byte " + std::to_string(k) + " differs");
            return;
        }
    }
    if (got < n) {
        reply("@no " + std::to_string(got) + " of " + std::to_string(n) + " bytes came");
        return;
    }
    const int64_t elapsed = now_ms() - vok.first_after_mark;
    vok.mark += n;
    vok.first_after_mark = -1;
    reply("@ok " + std::to_string(elapsed));
}

void wait_exit(int timeout) {
    const int64_t end = now_ms() + timeout;
    while (!vok.reaped && now_ms() < end)
        pump(20);
    std::string verdict = vok.reaped ? "@ok" : "@no";
    stop_vok();
    // The terminal vok leaves behind is the one it was given, or it is not.
    struct termios left {};
    tcgetattr(vok.master, &left);
    const bool restored = left.c_lflag == vok.initial.c_lflag &&
                          left.c_iflag == vok.initial.c_iflag &&
                          left.c_oflag == vok.initial.c_oflag;
    std::string how = WIFEXITED(vok.status) ? "exit " + std::to_string(WEXITSTATUS(vok.status))
                                            : "signal " + std::to_string(WTERMSIG(vok.status));
    reply(verdict + " " + how + (restored ? " restored" : " raw"));
}

int count_fds() {
    std::string dir = "/proc/" + std::to_string(vok.pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

void watch(const std::string &path) {
    if (watch_fd >= 0)
        close(watch_fd);
    const size_t slash = path.find_last_of('/');
    watch_name = path.substr(slash + 1);
    appeared = -1;
    watch_fd = inotify_init1(IN_NONBLOCK);
    if (inotify_add_watch(watch_fd, path.substr(0, slash).c_str(), IN_CREATE) < 0)
        reply("@no " + std::string(strerror(errno)));
    else
        reply("@ok");
}

int held_fd(const std::string &dev) {
    auto it = held.find(dev);
    return it == held.end() ? -1 : it->second;
}

void run(const std::string &line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> args;
    for (std::string a; in >> a;)
        args.push_back(a);
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    auto num = [&](size_t i) { return std::stol(arg(i)); };

    if (cmd == "spawn") {
        spawn(static_cast<uid_t>(num(0)), std::vector<std::string>(args.begin() + 1, args.end()));
    } else if (cmd == "keys") {
        vok.keys += from_hex(arg(0));
        reply("@ok");
    } else if (cmd == "paste") {
        for (long i = 0; i < num(0); i++)
            vok.keys += static_cast<char>('a' + i % 26);
        reply("@ok");
    } else if (cmd == "pattern") {
        // The command prefix in the data goes as its own key command.
        for (long k = 0; k < num(0); k++) {
            vok.keys += static_cast<char>(pattern_byte(static_cast<size_t>(k)));
            if (pattern_byte(static_cast<size_t>(k)) == 0x14)
                vok.keys += 't';
        }
        reply("@ok");
    } else if (cmd == "unsent") {
        reply("@ok " + std::to_string(vok.keys.size() - vok.keys_sent));
    } else if (cmd == "drop-keys") {
        vok.keys.clear();
        vok.keys_sent = 0;
        reply("@ok");
    } else if (cmd == "expect") {
        expect(static_cast<int>(num(0)), from_hex(arg(1)));
    } else if (cmd == "mark") {
        vok.mark = vok.output.size();
        vok.first_after_mark = -1;
        reply("@ok");
    } else if (cmd == "data") {
        expect_data(static_cast<size_t>(num(0)), static_cast<int>(num(1)));
    } else if (cmd == "settle") {
        const int64_t end = now_ms() + num(0);
        while (now_ms() < end)
            pump(static_cast<int>(end - now_ms()));
        reply("@ok");
    } else if (cmd == "count") {
        const std::string text = from_hex(arg(0));
        int n = 0;
        for (size_t at = vok.output.find(text); at != std::string::npos;
             at = vok.output.find(text, at + 1))
            n++;
        reply("@ok " + std::to_string(n));
    } else if (cmd == "tail") {
        const size_t n = std::min(vok.output.size(), static_cast<size_t>(num(0)));
        reply("@ok " + to_hex(vok.output.substr(vok.output.size() - n)));
    } else if (cmd == "exit") {
        wait_exit(static_cast<int>(num(0)));
    } else if (cmd == "signal") {
        kill(vok.pid, static_cast<int>(num(0)));
        reply("@ok");
    } else if (cmd == "fds") {
        reply("@ok " + std::to_string(count_fds()));
    } else if (cmd == "hold") {
        int fd = open(arg(0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            reply("@no " + std::string(strerror(errno)));
            return;
        }
        held[arg(0)] = fd;
        reply("@ok");
    } else if (cmd == "release") {
        close(held_fd(arg(0)));
        held.erase(arg(0));
        reply("@ok");
    } else if (cmd == "lines") {
        int bits = 0;
        if (ioctl(held_fd(arg(0)), TIOCMGET, &bits) < 0)
            reply("@no " + std::string(strerror(errno)));
        else
            reply("@ok " + std::to_string(bits));
    } else if (cmd == "setlines") {
        int bits = static_cast<int>(num(1));
        if (ioctl(held_fd(arg(0)), TIOCMSET, &bits) < 0)
            reply("@no " + std::string(strerror(errno)));
        else
            reply("@ok");
    } else if (cmd == "watch") {
        watch(arg(0));
    } else if (cmd == "appeared") {
        if (watch_fd >= 0)
            read_watch();
        reply("@ok " + std::to_string(appeared));
    } else if (cmd == "resolve") {
        char path[PATH_MAX];
        if (realpath(arg(0).c_str(), path) == nullptr)
            reply("@no " + std::string(strerror(errno)));
        else
            reply("@ok " + std::string(path));
    } else if (cmd == "now") {
        reply("@ok " + std::to_string(now_ms()));
    } else if (cmd == "bye") {
        stop_vok();
        reply("@ok");
        exit(0);
    } else {
        reply("@no unknown command " + cmd);
    }
}

} // namespace

int main() {
    struct termios console;
    if (tcgetattr(STDIN_FILENO, &console) == 0) {
        console.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
        console.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
        tcsetattr(STDIN_FILENO, TCSANOW, &console);
    }
    signal(SIGPIPE, SIG_IGN);
    reply("@ready");
    std::string pending;
    for (;;) {
        struct pollfd fds[3] = {
            {STDIN_FILENO, POLLIN, 0}, {vok.master, POLLIN, 0}, {watch_fd, POLLIN, 0}};
        if (vok.keys_sent < vok.keys.size())
            fds[1].events |= POLLOUT;
        poll(fds, 3, 100);
        if (fds[1].revents || fds[2].revents)
            pump(0);
        reap(false);
        if (!(fds[0].revents & POLLIN))
            continue;
        char buffer[4096];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                run(line);
        }
    }
}
