// SPDX-License-Identifier: GPL-2.0-or-later
// A simulated embedded board behind a pseudo-terminal, so vok can be tried and
// tested without hardware: boot log, prompt, echo, a few line commands.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) {
    stop_signal = sig;
}

// Like a board whose USB bridge resets it when the port is opened, the boot
// log follows every new open; the pause lets the terminal finish its own
// set-up (it flushes the line right after opening).
constexpr long boot_delay_ms = 250;
// While nobody holds the slave, the master reports a hang-up at once, so the
// presence of a peer is checked at this pace instead of by waiting on it.
constexpr int idle_poll_ms = 100;
constexpr size_t max_line = 200;
constexpr size_t flood_refill = 4096;
constexpr size_t flood_line_len = 64;
constexpr unsigned long max_flood_kib = 1024 * 1024;
constexpr unsigned long max_unplug_s = 3600;

const char prompt[] = "sim> ";

struct pty_pair {
    int master = -1;
    std::string slave;
};

struct board_state {
    pty_pair pair;
    bool peer = false;
    bool booted = false;
    timespec boot_due{};
    timespec boot_time{};
    std::string out;
    std::string line;
    bool after_cr = false;
    uint64_t flood_lines_left = 0;
    uint64_t flood_line_no = 0;
    unsigned long unplug_s = 0;
    bool unplug_pending = false;
    bool quit_pending = false;
};

timespec now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

long ms_between(const timespec &from, const timespec &to) {
    return (to.tv_sec - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

timespec after_ms(const timespec &from, long ms) {
    timespec ts = from;
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000;
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000;
    }
    return ts;
}

std::string default_link() {
    const char *base = getenv("XDG_RUNTIME_DIR");
    if (base == nullptr || *base == '\0')
        base = "/tmp";
    return std::string(base) + "/vok-sim-board-" + std::to_string(getuid()) + "/tty";
}

bool open_pair(pty_pair &pair) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("vok-sim-board: posix_openpt");
        return false;
    }
    char name[128];
    if (grantpt(fd) < 0 || unlockpt(fd) < 0 || ptsname_r(fd, name, sizeof name) != 0) {
        perror("vok-sim-board: pseudo-terminal set-up");
        close(fd);
        return false;
    }
    // The slave's modes outlive this open because the master keeps the pair
    // alive; raw mode stops the line discipline from altering board bytes.
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave < 0 || tcgetattr(slave, &tio) < 0) {
        perror("vok-sim-board: slave");
        if (slave >= 0)
            close(slave);
        close(fd);
        return false;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(slave, TCSANOW, &tio);
    close(slave);
    pair.master = fd;
    pair.slave = name;
    return true;
}

// The link is replaced in one rename so a terminal polling it never sees a
// half-made entry.
bool publish_link(const std::string &link, const std::string &target) {
    std::string tmp = link + ".new" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) < 0 || rename(tmp.c_str(), link.c_str()) < 0) {
        fprintf(stderr, "vok-sim-board: cannot create link %s (%s)\n", link.c_str(),
                strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Only our own link is removed: another board may have taken the path since.
void remove_link(const std::string &link, const std::string &target) {
    char buf[256];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return;
    buf[n] = '\0';
    if (target == buf)
        unlink(link.c_str());
}

bool peer_present(int master) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 0) < 0)
        return false;
    return (p.revents & POLLHUP) == 0;
}

void queue_boot(board_state &b) {
    b.out += "\r\n"
             "vok-sim-board 1.0 (simulated hardware)\r\n"
             "cpu: sim0 @ 48 MHz, ram: 64 KiB\r\n"
             "uart0: 115200 8N1, console\r\n"
             "boot: ok\r\n"
             "Type 'help' for commands.\r\n";
    b.out += prompt;
    b.boot_time = now();
}

bool parse_count(const std::string &text, unsigned long max, unsigned long &value) {
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    value = strtoul(text.c_str(), nullptr, 10);
    return value <= max;
}

void queue_flood_lines(board_state &b) {
    static const char filler[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    while (b.flood_lines_left > 0 && b.out.size() < flood_refill) {
        b.flood_line_no++;
        char text[flood_line_len + 1];
        int n = snprintf(text, sizeof text, "%08" PRIu64 " ", b.flood_line_no);
        // Each line shifts the filler, so a dropped or doubled piece shows.
        for (size_t i = n; i < flood_line_len - 2; i++)
            text[i] = filler[(i + b.flood_line_no) % (sizeof filler - 1)];
        text[flood_line_len - 2] = '\r';
        text[flood_line_len - 1] = '\n';
        b.out.append(text, flood_line_len);
        if (--b.flood_lines_left == 0)
            b.out += prompt;
    }
}

void run_command(board_state &b, const std::string &line) {
    size_t space = line.find(' ');
    std::string word = line.substr(0, space);
    std::string arg;
    if (space != std::string::npos) {
        size_t first = line.find_first_not_of(' ', space);
        if (first != std::string::npos)
            arg = line.substr(first, line.find_last_not_of(' ') - first + 1);
    }
    unsigned long n = 0;
    if (word.empty()) {
    } else if (word == "help") {
        b.out += "commands:\r\n"
                 "  help       this list\r\n"
                 "  uptime     time since boot\r\n"
                 "  bytes      send every byte value 0-255 once\r\n"
                 "  flood N    send N KiB of numbered lines\r\n"
                 "  unplug S   vanish for S seconds\r\n"
                 "  quit       power off\r\n";
    } else if (word == "uptime") {
        long ms = ms_between(b.boot_time, now());
        char text[64];
        snprintf(text, sizeof text, "up %ld.%03ld s\r\n", ms / 1000, ms % 1000);
        b.out += text;
    } else if (word == "bytes") {
        for (int v = 0; v < 256; v++)
            b.out += static_cast<char>(v);
        b.out += "\r\n";
    } else if (word == "flood" && parse_count(arg, max_flood_kib, n) && n > 0) {
        b.flood_lines_left = n * 1024 / flood_line_len;
        b.flood_line_no = 0;
        return;
    } else if (word == "flood") {
        b.out += "usage: flood N   (N KiB, 1-1048576)\r\n";
    } else if (word == "unplug" && parse_count(arg, max_unplug_s, n)) {
        b.out += "unplugging for " + std::to_string(n) + " s\r\n";
        b.unplug_s = n;
        b.unplug_pending = true;
        return;
    } else if (word == "unplug") {
        b.out += "usage: unplug S   (seconds, 0-3600)\r\n";
    } else if (word == "quit") {
        b.out += "power off\r\n";
        b.quit_pending = true;
        return;
    } else {
        b.out += "unknown command: " + word + " (try help)\r\n";
    }
    b.out += prompt;
}

void handle_byte(board_state &b, unsigned char c) {
    bool was_cr = b.after_cr;
    b.after_cr = false;
    if (c == '\r' || (c == '\n' && !was_cr)) {
        // A terminal that sends CR LF for Enter gets one command, not two.
        b.after_cr = c == '\r';
        b.out += "\r\n";
        std::string line;
        line.swap(b.line);
        size_t start = line.find_first_not_of(' ');
        run_command(b, start == std::string::npos ? std::string() : line.substr(start));
    } else if (c == '\n') {
    } else if (c == 0x03) {
        b.line.clear();
        b.flood_lines_left = 0;
        b.out += "^C\r\n";
        b.out += prompt;
    } else if (c == 0x08 || c == 0x7f) {
        if (!b.line.empty()) {
            b.line.pop_back();
            b.out += "\b \b";
        }
    } else if (c >= 0x20 && c < 0x7f) {
        if (b.line.size() < max_line) {
            b.line += static_cast<char>(c);
            b.out += static_cast<char>(c);
        } else {
            b.out += '\a';
        }
    }
}

// Commands typed before the output of the previous one is out are still
// handled in order, since everything goes through one queue.
bool read_input(board_state &b) {
    unsigned char buf[256];
    ssize_t n = read(b.pair.master, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    for (ssize_t i = 0; i < n && !b.unplug_pending && !b.quit_pending; i++)
        handle_byte(b, buf[i]);
    return true;
}

bool write_output(board_state &b) {
    ssize_t n = write(b.pair.master, b.out.data(), b.out.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n < 0)
        return false;
    b.out.erase(0, n);
    return true;
}

void reset_peer(board_state &b) {
    b.peer = false;
    b.booted = false;
    b.out.clear();
    b.line.clear();
    b.after_cr = false;
    b.flood_lines_left = 0;
}

void track_peer(board_state &b) {
    bool present = peer_present(b.pair.master);
    if (present && !b.peer) {
        reset_peer(b);
        b.peer = true;
        b.boot_due = after_ms(now(), boot_delay_ms);
    } else if (!present && b.peer) {
        reset_peer(b);
    }
}

int poll_timeout(const board_state &b) {
    if (!b.peer)
        return idle_poll_ms;
    if (!b.booted)
        return static_cast<int>(std::max(0L, ms_between(now(), b.boot_due)));
    return -1;
}

// One round of the board: wait for the line, then take input and send output.
void step(board_state &b, const sigset_t &wait_mask) {
    track_peer(b);
    pollfd p{b.pair.master, 0, 0};
    if (b.peer)
        p.events = static_cast<short>(POLLIN | (b.out.empty() ? 0 : POLLOUT));
    int ms = poll_timeout(b);
    timespec timeout{ms / 1000, (ms % 1000) * 1000000L};
    int r = ppoll(&p, b.peer ? 1 : 0, ms < 0 ? nullptr : &timeout, &wait_mask);
    if (r < 0 || !b.peer)
        return;
    if (!b.booted && ms_between(b.boot_due, now()) >= 0) {
        queue_boot(b);
        b.booted = true;
    }
    bool ok = true;
    if (p.revents & POLLIN)
        ok = read_input(b);
    if (ok && (p.revents & POLLOUT))
        ok = write_output(b);
    if (!ok || (p.revents & POLLHUP))
        reset_peer(b);
    queue_flood_lines(b);
}

// Gives the last words ("power off", "unplugging") a chance to reach the
// terminal; a peer that does not read them does not hold the board up.
void drain(board_state &b, const sigset_t &wait_mask) {
    timespec deadline = after_ms(now(), 2000);
    while (b.peer && !b.out.empty() && !stop_signal && ms_between(now(), deadline) > 0) {
        pollfd p{b.pair.master, POLLOUT, 0};
        timespec timeout{0, 50 * 1000000L};
        if (ppoll(&p, 1, &timeout, &wait_mask) > 0 && !write_output(b))
            break;
    }
    // Closing the master hangs the slave up, which throws away what the peer
    // has not read yet; wait (briefly) until its input queue is empty.
    if (!b.peer)
        return;
    int slave = open(b.pair.slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0)
        return;
    // The bytes reach the slave's queue through a kernel work item, so an
    // empty queue right after the write does not mean they were read.
    timespec settle{0, 100 * 1000000L};
    ppoll(nullptr, 0, &settle, &wait_mask);
    int unread = 0;
    while (!stop_signal && ms_between(now(), deadline) > 0 && ioctl(slave, TIOCINQ, &unread) == 0 &&
           unread > 0) {
        timespec pause{0, 20 * 1000000L};
        ppoll(nullptr, 0, &pause, &wait_mask);
    }
    close(slave);
}

void sleep_unless_stopped(unsigned long seconds, const sigset_t &wait_mask) {
    timespec deadline = after_ms(now(), static_cast<long>(seconds) * 1000);
    while (!stop_signal) {
        long left = ms_between(now(), deadline);
        if (left <= 0)
            return;
        timespec timeout{left / 1000, (left % 1000) * 1000000L};
        ppoll(nullptr, 0, &timeout, &wait_mask);
    }
}

bool plug_in(board_state &b, const std::string &link) {
    if (!open_pair(b.pair))
        return false;
    if (!publish_link(link, b.pair.slave)) {
        close(b.pair.master);
        b.pair.master = -1;
        return false;
    }
    printf("vok-sim-board: serial line at %s (%s)\n", link.c_str(), b.pair.slave.c_str());
    fflush(stdout);
    return true;
}

void unplug(board_state &b, const std::string &link) {
    remove_link(link, b.pair.slave);
    close(b.pair.master);
    b.pair.master = -1;
    reset_peer(b);
}

int run_board(const std::string &link) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigset_t wait_mask;
    // Signals are let in only while waiting, so a stop is never missed
    // between the check of the flag and the wait.
    sigprocmask(SIG_BLOCK, &blocked, &wait_mask);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    board_state b;
    if (!plug_in(b, link))
        return 1;
    while (!stop_signal) {
        step(b, wait_mask);
        if (b.quit_pending) {
            drain(b, wait_mask);
            break;
        }
        if (b.unplug_pending) {
            drain(b, wait_mask);
            unplug(b, link);
            printf("vok-sim-board: unplugged for %lu s\n", b.unplug_s);
            fflush(stdout);
            b.unplug_pending = false;
            sleep_unless_stopped(b.unplug_s, wait_mask);
            if (stop_signal)
                return 0;
            if (!plug_in(b, link))
                return 1;
        }
    }
    unplug(b, link);
    return 0;
}

void usage(FILE *to) {
    fprintf(to,
            "Usage: vok-sim-board [--link PATH]\n"
            "Simulates a small board on a pseudo-terminal and publishes it at PATH\n"
            "(default %s).\n"
            "Board commands: help, uptime, bytes, flood N, unplug S, quit.\n",
            default_link().c_str());
}

} // namespace

int main(int argc, char **argv) {
    std::string link;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--link" && i + 1 < argc) {
            link = argv[++i];
        } else if (a.rfind("--link=", 0) == 0) {
            link = a.substr(7);
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 1;
        }
    }
    if (link.empty()) {
        link = default_link();
        std::string dir = link.substr(0, link.rfind('/'));
        if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
            fprintf(stderr, "vok-sim-board: cannot create %s (%s)\n", dir.c_str(), strerror(errno));
            return 1;
        }
        // In a shared /tmp someone else may have made the directory first.
        struct stat st {};
        if (lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
            fprintf(stderr, "vok-sim-board: %s is not a directory of this user\n", dir.c_str());
            return 1;
        }
    }
    return run_board(link);
}
