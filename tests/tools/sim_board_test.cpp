// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated board seen from the terminal's side: its link, its line
// handling, raw bytes, unplugging and a clean stop.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
// Shared, busy machines: waits are long, and only bound a hang.
constexpr auto patience = std::chrono::seconds(20);
const std::string prompt = "sim> ";

using vok_test::temp_dir;

// `done` is polled about every 20 ms and not called again once it has returned true, so it may
// have a side effect, such as reaping a child. It is tried before the clock is looked at, so a
// condition that already holds succeeds at once.
bool wait_until(const std::function<bool()> &done) {
    auto deadline = clock_type::now() + patience;
    while (!done()) {
        if (clock_type::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// lstat does not follow the link, so a link whose terminal has gone still counts as present.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

struct board_process {
    pid_t pid = -1;
    std::string link;
    explicit board_process(const temp_dir &dir) : link(dir.path() + "/tty") {
        pid = fork();
        if (pid == 0) {
            int out = open((dir.path() + "/board.out").c_str(), O_WRONLY | O_CREAT, 0600);
            dup2(out, 1);
            dup2(out, 2);
            // execl returns only on failure. The child then leaves through _exit, which skips the
            // exit handlers and buffers it shares with the test process, and 127 shows up in
            // wait_exit.
            execl(SIM_BOARD_BINARY, SIM_BOARD_BINARY, "--link", link.c_str(), (char *)nullptr);
            _exit(127);
        }
    }
    // Returns the exit status, or -1 when the board did not end in time.
    int wait_exit() {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the board still runs, and its pid just once, when it
        // has been reaped.
        bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended)
            return -1;
        // A reaped pid may be given to another process, so it is forgotten here and the destructor
        // sends no signal to it.
        pid = -1;
        // A death by signal is told apart from a normal exit: SIGTERM, 15 on Linux, gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~board_process() {
        // This also covers a failed fork: kill with pid -1 would signal every process the user may
        // signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct line_end {
    int fd = -1;
    std::string pending;
    explicit line_end(const std::string &path) {
        // The outcome is not looked at: if the link never came, open fails and `fd` stays
        // negative, which the tests assert on. O_NOCTTY keeps the line from becoming the test's
        // controlling terminal.
        wait_until([&] { return exists(path); });
        fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    }
    ~line_end() {
        if (fd >= 0)
            close(fd);
    }
    // A fatal assertion leaves only the function it stands in, so after a short write the test is
    // marked failed but its body goes on.
    void send(const std::string &text) const {
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    }
    // Reads until `count` bytes are there (or the wait runs out) and hands
    // them over; whatever came after stays for the next call.
    std::string take(size_t count) {
        fill([&] { return pending.size() >= count; });
        // substr takes what there is when fewer than `count` bytes came, so the caller's
        // comparison fails with the partial text on show.
        std::string got = pending.substr(0, count);
        pending.erase(0, got.size());
        return got;
    }
    // Reads until `marker` has arrived and hands over everything up to it.
    std::string take_through(const std::string &marker) {
        fill([&] { return pending.find(marker) != std::string::npos; });
        size_t at = pending.find(marker);
        // Without the marker everything pending is handed over, so a failure message shows what
        // did arrive.
        size_t end = at == std::string::npos ? pending.size() : at + marker.size();
        std::string got = pending.substr(0, end);
        pending.erase(0, end);
        return got;
    }
    // `done` is asked before the first read, since an earlier call may have left enough in
    // `pending`. Each poll lasts at most 100 ms so that the deadline is looked at again; end of
    // input or a read error ends the wait early.
    void fill(const std::function<bool()> &done) {
        auto deadline = clock_type::now() + patience;
        while (!done() && clock_type::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            pending.append(buf, n);
        }
    }
};

TEST(SimBoard, BootsToPromptAndEditsTheLine) {
    temp_dir dir;
    board_process board(dir);
    line_end line(board.link);
    ASSERT_GE(line.fd, 0) << strerror(errno);
    std::string boot = line.take_through(prompt);
    EXPECT_NE(boot.find("vok-sim-board"), std::string::npos) << boot;
    EXPECT_EQ(boot.substr(boot.size() - prompt.size()), prompt);

    // The rows share one board and run in order, each starting at the prompt the one before left.
    // In the third row two backspaces rub out "ab" and the third, on an empty line, echoes
    // nothing. The literal after \x7f is split because "c" would otherwise be read as another hex
    // digit.
    const struct {
        const char *typed;
        const char *shown;
    } cases[] = {
        {"\n", "\r\nsim> "},
        {"ab\x7f"
         "c\r",
         "ab\b \bc\r\nunknown command: ac (try help)\r\nsim> "},
        {"ab\x08\x08\x08x\r", "ab\b \b\b \bx\r\nunknown command: x (try help)\r\nsim> "},
        {"\r", "\r\nsim> "},
        // CR LF is one Enter: a second prompt before "y" would show here.
        {"\r\ny\r", "\r\nsim> y\r\nunknown command: y (try help)\r\nsim> "},
        {"ab\x03", "ab^C\r\nsim> "},
        {"  uptime \r", "  uptime \r\nup "},
    };
    for (const auto &c : cases) {
        line.send(c.typed);
        // Only as many bytes as expected are taken, so surplus output would shift the next row.
        // The last row stops after "up " because the time that follows varies.
        EXPECT_EQ(line.take(strlen(c.shown)), c.shown) << c.typed;
    }
}

TEST(SimBoard, BytesSendsEveryValueOnceUnaltered) {
    temp_dir dir;
    board_process board(dir);
    line_end line(board.link);
    ASSERT_GE(line.fd, 0) << strerror(errno);
    line.take_through(prompt);
    line.send("bytes\r");
    std::string all;
    for (int v = 0; v < 256; v++)
        all += static_cast<char>(v);
    // The values include line feed, carriage return and the control characters, so any translation
    // on the line would change the text or its length: 7 + 256 + 2 + 5 = 270 bytes.
    std::string want = "bytes\r\n" + all + "\r\n" + prompt;
    EXPECT_EQ(line.take(want.size()), want);
}

TEST(SimBoard, FloodSendsNumberedLinesOfTheAskedSize) {
    temp_dir dir;
    board_process board(dir);
    line_end line(board.link);
    ASSERT_GE(line.fd, 0) << strerror(errno);
    line.take_through(prompt);
    line.send("flood 2\r");
    ASSERT_EQ(line.take(strlen("flood 2\r\n")), "flood 2\r\n");
    std::string data = line.take(2048);
    ASSERT_EQ(data.size(), 2048u);
    // 64-byte lines, numbered from 1, so 2 KiB is lines 1 to 32.
    for (int n = 1; n <= 32; n++) {
        std::string one = data.substr((n - 1) * 64, 64);
        char number[16];
        snprintf(number, sizeof number, "%08d ", n);
        EXPECT_EQ(one.substr(0, 9), number) << one;
        EXPECT_EQ(one.substr(62), "\r\n") << one;
    }
    // The prompt coming right after the 2048 bytes shows that no further line was sent.
    EXPECT_EQ(line.take(prompt.size()), prompt);
}

TEST(SimBoard, UnplugRemovesTheLinkAndComesBack) {
    temp_dir dir;
    board_process board(dir);
    line_end line(board.link);
    ASSERT_GE(line.fd, 0) << strerror(errno);
    line.take_through(prompt);

    // Events queue up, so a short absence cannot slip between two looks.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch has to be in place before the command goes out, or the removal could be missed. A
    // link renamed into place is reported as moved, not created, hence both events.
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);
    line.send("unplug 1\r");
    // The echo "unplug 1" ends in a digit, so the marker "s\r\n" is first found at the end of the
    // answer.
    EXPECT_EQ(line.take_through("s\r\n"), "unplug 1\r\nunplugging for 1 s\r\n");

    bool gone = false;
    bool back = false;
    auto deadline = clock_type::now() + patience;
    while (!back && clock_type::now() < deadline) {
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        alignas(inotify_event) char buf[4096];
        ssize_t n = read(watch, buf, sizeof buf);
        // One read can return several records of different lengths; `len` counts the name with its
        // padding, so the next record starts after the header plus `len`.
        for (ssize_t at = 0; at < n;) {
            auto *ev = reinterpret_cast<inotify_event *>(buf + at);
            if (ev->len > 0 && strcmp(ev->name, "tty") == 0) {
                // An appearance counts only after a removal, so both flags together prove the
                // order.
                if (ev->mask & IN_DELETE)
                    gone = true;
                else if (gone)
                    back = true;
            }
            at += sizeof(inotify_event) + ev->len;
        }
    }
    close(watch);
    EXPECT_TRUE(gone);
    ASSERT_TRUE(back);

    line_end again(board.link);
    ASSERT_GE(again.fd, 0) << strerror(errno);
    std::string boot = again.take_through(prompt);
    EXPECT_NE(boot.find("vok-sim-board"), std::string::npos) << boot;
}

TEST(SimBoard, StopsCleanlyAndRemovesTheLink) {
    const struct {
        int sig;
        const char *typed;
    } cases[] = {{SIGINT, nullptr}, {SIGTERM, nullptr}, {0, "quit\r"}};
    for (const auto &c : cases) {
        temp_dir dir;
        board_process board(dir);
        // A signal sent before the link is there could reach the child before the board is ready
        // to handle it.
        ASSERT_TRUE(wait_until([&] { return exists(board.link); }));
        if (c.typed != nullptr) {
            line_end line(board.link);
            line.take_through(prompt);
            line.send(c.typed);
            EXPECT_EQ(line.take_through("off\r\n"), "quit\r\npower off\r\n");
        } else {
            kill(board.pid, c.sig);
        }
        // Zero also rules out a board simply killed by the signal, which wait_exit would report as
        // 128 plus its number.
        EXPECT_EQ(board.wait_exit(), 0) << c.sig;
        EXPECT_FALSE(exists(board.link)) << c.sig;
    }
}

} // namespace
