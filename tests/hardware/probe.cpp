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
#include <sys/stat.h>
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
    // Where each read of the output ended and when: a text is dated by the
    // read that brought its last byte, however late it is asked for.
    std::vector<std::pair<size_t, int64_t>> arrivals;
    size_t mark = 0;
    int64_t first_after_mark = -1;
    std::string keys;
    size_t keys_sent = 0;
    // A paste as a terminal's would come: `pace_bytes` keys every `pace_ms`
    // ms at most; 0 sends as fast as vok takes them.
    size_t pace_bytes = 0;
    int pace_ms = 0;
    int64_t next_keys_ms = 0;
    int status = 0;
    bool reaped = true;
};

vok_run vok;
std::map<std::string, int> held;

// A path watched for coming back: every directory on the way that exists is
// watched, so that the path is seen whatever udev removes and makes again.
// /dev is watched too, for the group that udev gives a link's target.
// Times are those of now_ms().
struct path_watch {
    int fd = -1;
    std::string path;
    bool present = false;
    int64_t appeared = -1;
    int64_t usable = -1;
};
path_watch watched;

// The far end of a board that lives in this machine (the gadget's tty): what
// it receives is kept, what it is to send goes out as it can. A hangup
// (the board unplugged) closes it; it is opened again at once, as a program
// that serves the line would, so that the board's side is ready at replug.
struct far_end {
    std::string dev;
    int fd = -1;
    std::string received;
    size_t mark = 0;
    std::string out;
    size_t sent = 0;
    int reopened = 0;
    // A board's shell: every byte received is sent back, and nothing more
    // is read while its echo waits to go.
    bool echo = false;
};
far_end far;
// The far ends not in use: only one is served at a time, the others keep
// their descriptors and what they received.
std::map<std::string, far_end> parked;

// usbmon's text for one bus: only the class requests to an interface (the
// ACM control transfers) are kept.
int monitor_fd = -1;
std::string monitor_pending;
std::string monitored;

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

// A file time (the real-time clock) on the monotonic clock of now_ms().
int64_t stamp_ms(const struct timespec &t) {
    struct timespec real, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t offset = (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1000 +
                           (real.tv_nsec - mono.tv_nsec) / 1000000;
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000 - offset;
}

// When the path came back and when udev gave it group dialout with read and
// write. On one emulated CPU vok may run before this probe is woken, so the
// file's own times date the events: the node's or the link's modification
// time its creation, the node's change time its last chown or chmod. The
// earlier of that and the moment seen here counts, since the tty driver may
// move a node's modification time on at its first write.
void arm_watch() {
    const uint32_t events = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;
    inotify_add_watch(watched.fd, "/dev", events);
    for (size_t slash = watched.path.find('/', 1); slash != std::string::npos;
         slash = watched.path.find('/', slash + 1))
        if (inotify_add_watch(watched.fd, watched.path.substr(0, slash).c_str(), events) < 0)
            break;
    struct stat st;
    const bool present = lstat(watched.path.c_str(), &st) == 0;
    if (present && !watched.present && watched.appeared < 0)
        watched.appeared = std::min(now_ms(), stamp_ms(st.st_mtim));
    watched.present = present;
    if (watched.appeared >= 0 && watched.usable < 0 && stat(watched.path.c_str(), &st) == 0 &&
        st.st_gid == 20 && (st.st_mode & 060) == 060)
        watched.usable = std::min(now_ms(), stamp_ms(st.st_ctim));
}

void read_watch() {
    alignas(struct inotify_event) char buffer[4096];
    bool any = false;
    while (read(watched.fd, buffer, sizeof buffer) > 0)
        any = true;
    // Looked at again after every event, with watches on directories that
    // have just been made.
    if (any)
        arm_watch();
}

void watch(const std::string &path) {
    if (watched.fd >= 0)
        close(watched.fd);
    watched = path_watch{};
    watched.path = path;
    watched.fd = inotify_init1(IN_NONBLOCK);
    struct stat st;
    watched.present = lstat(path.c_str(), &st) == 0;
    arm_watch();
    reply(watched.fd < 0 ? "@no " + std::string(strerror(errno)) : "@ok");
}

void open_far() {
    far.fd = open(far.dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (far.fd < 0)
        return;
    struct termios t;
    if (tcgetattr(far.fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL;
        tcsetattr(far.fd, TCSANOW, &t);
    }
}

// The next piece of what is queued for `fd`; the queue empties once all went.
void send_some(int fd, std::string &out, size_t &sent) {
    ssize_t n = write(fd, out.data() + sent, std::min<size_t>(out.size() - sent, 4096));
    if (n > 0)
        sent += static_cast<size_t>(n);
    if (sent == out.size()) {
        out.clear();
        sent = 0;
    }
}

void keep_far_open() {
    if (!far.dev.empty() && far.fd < 0)
        open_far();
}

// Whether the far end reads now: a board that echoes reads no more until
// its echo went.
short far_events() {
    const bool sending = far.sent < far.out.size();
    return static_cast<short>((far.echo && sending ? 0 : POLLIN) | (sending ? POLLOUT : 0));
}

void serve_far(short revents) {
    if (revents & POLLIN) {
        char buffer[65536];
        ssize_t n = read(far.fd, buffer, sizeof buffer);
        if (n > 0) {
            far.received.append(buffer, static_cast<size_t>(n));
            if (far.echo)
                far.out.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EAGAIN)
            revents |= POLLHUP;
    }
    if (revents & POLLOUT)
        send_some(far.fd, far.out, far.sent);
    if (revents & (POLLHUP | POLLERR)) {
        close(far.fd);
        far.fd = -1;
        far.reopened++;
        keep_far_open();
    }
}

void read_monitor() {
    char buffer[65536];
    ssize_t n;
    while ((n = read(monitor_fd, buffer, sizeof buffer)) > 0) {
        monitor_pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = monitor_pending.find('\n')) != std::string::npos;) {
            const std::string line = monitor_pending.substr(0, end + 1);
            monitor_pending.erase(0, end + 1);
            if (line.find(" S Co:") != std::string::npos &&
                line.find(" s 21 ") != std::string::npos)
                monitored += line;
        }
    }
}

// Whether keys may go to vok now; if not, `timeout` is cut to when they may.
bool keys_due(int &timeout) {
    if (vok.keys_sent >= vok.keys.size())
        return false;
    if (vok.pace_bytes == 0)
        return true;
    const int64_t left = vok.next_keys_ms - now_ms();
    if (left <= 0)
        return true;
    if (timeout < 0 || left < timeout)
        timeout = static_cast<int>(left);
    return false;
}

void send_keys() {
    const size_t left = vok.keys.size() - vok.keys_sent;
    const size_t piece =
        vok.pace_bytes == 0 ? std::min<size_t>(left, 4096) : std::min(left, vok.pace_bytes);
    ssize_t n = write(vok.master, vok.keys.data() + vok.keys_sent, piece);
    if (n > 0)
        vok.keys_sent += static_cast<size_t>(n);
    // What the terminal did not take of a piece goes with the next one.
    vok.next_keys_ms = now_ms() + vok.pace_ms;
    if (vok.keys_sent == vok.keys.size()) {
        vok.keys.clear();
        vok.keys_sent = 0;
    }
}

// Moves bytes between vok and this side for up to `timeout` ms: its output
// is always read, so that it never waits on its screen. The watch, the far
// end and usbmon are served on the way.
void pump(int timeout) {
    keep_far_open();
    struct pollfd fds[4] = {{vok.master, POLLIN, 0},
                            {watched.fd, POLLIN, 0},
                            {far.fd, far_events(), 0},
                            {monitor_fd, POLLIN, 0}};
    if (keys_due(timeout))
        fds[0].events |= POLLOUT;
    if (poll(fds, 4, timeout) <= 0) {
        reap(false);
        return;
    }
    if (fds[1].revents & POLLIN)
        read_watch();
    if (fds[2].revents)
        serve_far(fds[2].revents);
    if (fds[3].revents & POLLIN)
        read_monitor();
    if (fds[0].revents & POLLIN) {
        char buffer[65536];
        ssize_t n = read(vok.master, buffer, sizeof buffer);
        if (n > 0) {
            if (vok.output.size() <= vok.mark && vok.first_after_mark < 0)
                vok.first_after_mark = now_ms();
            vok.output.append(buffer, static_cast<size_t>(n));
            vok.arrivals.emplace_back(vok.output.size(), now_ms());
        }
    }
    if (fds[0].revents & POLLOUT)
        send_keys();
    if (fds[0].revents & (POLLHUP | POLLERR))
        reap(false);
}

int64_t arrival(size_t end) {
    auto it = std::lower_bound(vok.arrivals.begin(), vok.arrivals.end(),
                               std::make_pair(end, int64_t{INT64_MIN}));
    return it == vok.arrivals.end() ? now_ms() : it->second;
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
    if (uid != 0 && fchown(slave, uid, 20) < 0) {
        reply("@no fchown " + std::string(strerror(errno)));
        close(slave);
        return;
    }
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

// Waits up to `timeout` ms for `text` in `buffer` after `mark` and moves the
// mark past it; on failure replies with what came instead.
bool await_text(const std::string &buffer, size_t &mark, const std::string &text, int timeout) {
    const int64_t end = now_ms() + timeout;
    for (;;) {
        size_t at = buffer.find(text, mark);
        if (at != std::string::npos) {
            mark = at + text.size();
            return true;
        }
        if (now_ms() >= end) {
            reply("@no " + to_hex(buffer.substr(mark).substr(0, 2000)));
            return false;
        }
        pump(10);
    }
}

// The next `n` bytes of `buffer` after `mark` must be the pattern, in order
// and complete; on failure replies with the fault.
bool await_pattern(const std::string &buffer, size_t &mark, size_t n, int timeout) {
    const int64_t end = now_ms() + timeout;
    while (buffer.size() - mark < n && now_ms() < end)
        pump(50);
    const size_t got = std::min(n, buffer.size() - mark);
    for (size_t k = 0; k < got; k++) {
        if (static_cast<unsigned char>(buffer[mark + k]) != pattern_byte(k)) {
            reply("@no byte " + std::to_string(k) + " differs");
            return false;
        }
    }
    if (got < n) {
        reply("@no " + std::to_string(got) + " of " + std::to_string(n) + " bytes came");
        return false;
    }
    mark += n;
    return true;
}

void expect(int timeout, const std::string &text) {
    if (await_text(vok.output, vok.mark, text, timeout)) {
        vok.first_after_mark = -1;
        reply("@ok " + std::to_string(arrival(vok.mark)));
    }
}

void expect_data(size_t n, int timeout) {
    if (await_pattern(vok.output, vok.mark, n, timeout)) {
        const int64_t elapsed = now_ms() - vok.first_after_mark;
        vok.first_after_mark = -1;
        reply("@ok " + std::to_string(elapsed));
    }
}

// The far end's counterparts.
void expect_far(int timeout, const std::string &text) {
    if (await_text(far.received, far.mark, text, timeout))
        reply("@ok");
}

void far_data(size_t n, int timeout) {
    const int64_t start = now_ms();
    if (await_pattern(far.received, far.mark, n, timeout))
        reply("@ok " + std::to_string(now_ms() - start));
}

// The warnings printed from `from` on, one a line: the output may hold far
// more data than the console could carry back.
std::string warnings_since(size_t from) {
    static const std::string word = "Warning: ";
    std::string found;
    for (size_t at = vok.output.find(word, from); at != std::string::npos;
         at = vok.output.find(word, at + 1)) {
        const size_t text = at + word.size();
        found += vok.output.substr(text, vok.output.find('\033', text) - text) + "\n";
    }
    return found;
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

// The emulated chips, started by init or here; their pid files name them.
pid_t chip_pid(const std::string &name) {
    pid_t pid = -1;
    if (FILE *f = fopen(("/run/chip-" + name + ".pid").c_str(), "r")) {
        if (fscanf(f, "%d", &pid) != 1)
            pid = -1;
        fclose(f);
    }
    return pid;
}

// Gone once it is no process or a zombie (of init's, or reaped here).
bool process_gone(pid_t pid) {
    waitpid(pid, nullptr, WNOHANG);
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return true;
    char state = 'R';
    if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1)
        state = 'R';
    fclose(f);
    return state == 'Z' || state == 'X';
}

void kill_chip(const std::string &name) {
    const pid_t pid = chip_pid(name);
    if (pid <= 0 || kill(pid, SIGKILL) < 0) {
        reply("@no no chip " + name);
        return;
    }
    const int64_t end = now_ms() + 10000;
    while (!process_gone(pid) && now_ms() < end)
        pump(20);
    reply(process_gone(pid) ? "@ok" : "@no it lives");
}

void start_chip(const std::string &name, const std::string &udc) {
    const std::string log = "/run/chip-" + name + ".log";
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        for (int k = 3; k < 1024; k++)
            close(k);
        execl("/bin/chip", "chip", name.c_str(), udc.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (FILE *f = fopen(("/run/chip-" + name + ".pid").c_str(), "w")) {
        fprintf(f, "%d\n", pid);
        fclose(f);
    }
    reply("@ok " + std::to_string(pid));
}

// Processes that keep the machine's one CPU busy, as other work on a loaded
// machine would: each ends by itself after `ms`, whatever the lane does.
std::vector<pid_t> loaders;

void load(long n, long ms) {
    for (long k = 0; k < n; k++) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(static_cast<unsigned>(ms / 1000 + 2));
            const int64_t end = now_ms() + ms;
            while (now_ms() < end) {
            }
            _exit(0);
        }
        if (pid > 0)
            loaders.push_back(pid);
    }
    reply("@ok " + std::to_string(loaders.size()));
}

void unload() {
    for (pid_t pid : loaders) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    loaders.clear();
    reply("@ok");
}

// The kernel's record of vok's own writes to descriptors past the standard
// three (the device), dated on the monotonic clock as the chips log: what vok
// wrote and when, beside what a chip got. Off for pid 0.
bool trace_writes(pid_t pid) {
    const std::string tracing = "/sys/kernel/debug/tracing/";
    const std::string event = tracing + "events/syscalls/sys_enter_write/";
    auto put = [](const std::string &path, const std::string &text, int flags = 0) {
        int fd = open(path.c_str(), O_WRONLY | flags);
        const bool ok =
            fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            close(fd);
        return ok;
    };
    bool ok = put(event + "enable", "0");
    // Its screen may have a descriptor of its own past the three: left out.
    std::string filter = "common_pid == " + std::to_string(pid) + " && fd > 2";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fds.c_str())) {
        while (struct dirent *e = readdir(d)) {
            char target[PATH_MAX];
            const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("/dev/pts/", 0) == 0)
                filter += " && fd != " + std::string(e->d_name);
        }
        closedir(d);
    }
    if (pid > 0)
        ok = ok && put(tracing + "trace_clock", "mono") && put(event + "filter", filter) &&
             put(tracing + "trace", "", O_TRUNC) && put(event + "enable", "1");
    return ok;
}

// The termios record as the driver keeps it, whatever rate it holds. A
// second descriptor leaves the lines and settings as they are.
struct driver_record {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line, c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

bool read_record(const std::string &dev, driver_record &record) {
    int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const bool ok = fd >= 0 && ioctl(fd, _IOR('T', 0x2A, record), &record) == 0;
    if (!ok)
        reply("@no " + std::string(strerror(errno)));
    if (fd >= 0)
        close(fd);
    return ok;
}

// Waits up to `timeout` ms for the driver of `dev` to hold at least `least`
// bytes it has not sent (TIOCOUTQ counts the tty's, whoever opened it), while
// keys go on to vok; replies with the count either way.
void await_queued(const std::string &dev, int least, int timeout) {
    int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reply("@no " + std::string(strerror(errno)));
        return;
    }
    const int64_t end = now_ms() + timeout;
    int queued = -1;
    while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued < least && now_ms() < end)
        pump(10);
    close(fd);
    reply((queued >= least ? "@ok " : "@no ") + std::to_string(queued));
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
    } else if (cmd == "pace") {
        vok.pace_bytes = static_cast<size_t>(num(0));
        vok.pace_ms = static_cast<int>(num(1));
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
    } else if (cmd == "queued") {
        await_queued(arg(0), static_cast<int>(num(1)), static_cast<int>(num(2)));
    } else if (cmd == "speed") {
        driver_record record{};
        if (read_record(arg(0), record))
            reply("@ok " + std::to_string(record.c_ospeed));
    } else if (cmd == "settings") {
        // The whole record, rates included, to compare before and after a
        // run of vok.
        driver_record record{};
        if (read_record(arg(0), record))
            reply("@ok " +
                  to_hex(std::string(reinterpret_cast<const char *>(&record), sizeof record)));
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
        if (watched.fd >= 0)
            read_watch();
        reply("@ok " + std::to_string(watched.appeared) + " " + std::to_string(watched.usable));
    } else if (cmd == "size") {
        reply("@ok " + std::to_string(vok.output.size()));
    } else if (cmd == "warnings") {
        reply("@ok " + to_hex(warnings_since(static_cast<size_t>(num(0)))));
    } else if (cmd == "far") {
        if (far.dev != arg(0)) {
            if (!far.dev.empty())
                parked[far.dev] = std::move(far);
            auto it = parked.find(arg(0));
            if (it != parked.end()) {
                far = std::move(it->second);
                parked.erase(it);
            } else {
                far = far_end{};
                far.dev = arg(0);
            }
        }
        keep_far_open();
        reply(far.fd < 0 ? "@no " + std::string(strerror(errno)) : "@ok");
    } else if (cmd == "far-send") {
        far.out += from_hex(arg(0));
        reply("@ok");
    } else if (cmd == "far-pattern") {
        for (long k = 0; k < num(0); k++)
            far.out += static_cast<char>(pattern_byte(static_cast<size_t>(k)));
        reply("@ok");
    } else if (cmd == "far-echo") {
        far.echo = num(0) != 0;
        reply("@ok");
    } else if (cmd == "far-mark") {
        far.mark = far.received.size();
        reply("@ok");
    } else if (cmd == "far-expect") {
        expect_far(static_cast<int>(num(0)), from_hex(arg(1)));
    } else if (cmd == "far-data") {
        far_data(static_cast<size_t>(num(0)), static_cast<int>(num(1)));
    } else if (cmd == "far-received") {
        // What came since the mark, as far as the console carries it.
        reply("@ok " + to_hex(far.received.substr(far.mark).substr(0, 4000)));
    } else if (cmd == "far-reopened") {
        reply("@ok " + std::to_string(far.reopened));
    } else if (cmd == "monitor") {
        if (monitor_fd >= 0)
            close(monitor_fd);
        monitor_fd = open(arg(0).c_str(), O_RDONLY | O_NONBLOCK);
        monitored.clear();
        monitor_pending.clear();
        reply(monitor_fd < 0 ? "@no " + std::string(strerror(errno)) : "@ok");
    } else if (cmd == "monitored") {
        if (monitor_fd >= 0)
            read_monitor();
        reply("@ok " + to_hex(monitored));
        monitored.clear();
    } else if (cmd == "write") {
        const std::string text = from_hex(arg(1));
        int fd = open(arg(0).c_str(), O_WRONLY);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            reply("@no " + std::string(strerror(errno)));
        else
            reply("@ok");
        if (fd >= 0)
            close(fd);
    } else if (cmd == "ls") {
        std::string names;
        if (DIR *d = opendir(arg(0).c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    names += std::string(e->d_name) + " ";
            closedir(d);
            reply("@ok " + names);
        } else {
            reply("@no " + std::string(strerror(errno)));
        }
    } else if (cmd == "resolve") {
        char path[PATH_MAX];
        if (realpath(arg(0).c_str(), path) == nullptr)
            reply("@no " + std::string(strerror(errno)));
        else
            reply("@ok " + std::string(path));
    } else if (cmd == "file") {
        // A file from an offset on, as a log that grows is read.
        std::string text;
        if (FILE *f = fopen(arg(0).c_str(), "rb")) {
            fseek(f, num(1), SEEK_SET);
            char buffer[4096];
            for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
                text.append(buffer, n);
            fclose(f);
            reply("@ok " + to_hex(text));
        } else {
            reply("@no " + std::string(strerror(errno)));
        }
    } else if (cmd == "chip-kill") {
        kill_chip(arg(0));
    } else if (cmd == "chip-start") {
        start_chip(arg(0), arg(1));
    } else if (cmd == "trace-writes") {
        reply(trace_writes(static_cast<pid_t>(num(0))) ? "@ok"
                                                       : "@no " + std::string(strerror(errno)));
    } else if (cmd == "load") {
        load(num(0), num(1));
    } else if (cmd == "unload") {
        unload();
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
        keep_far_open();
        struct pollfd fds[5] = {{STDIN_FILENO, POLLIN, 0},
                                {vok.master, POLLIN, 0},
                                {watched.fd, POLLIN, 0},
                                {far.fd, far_events(), 0},
                                {monitor_fd, POLLIN, 0}};
        int timeout = 100;
        if (keys_due(timeout))
            fds[1].events |= POLLOUT;
        poll(fds, 5, timeout);
        // Paced keys become due without an event.
        if (fds[1].revents || fds[2].revents || fds[3].revents || fds[4].revents ||
            vok.keys_sent < vok.keys.size())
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
