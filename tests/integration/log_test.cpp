// SPDX-License-Identifier: GPL-2.0-or-later
// The session log where others can reach it: the automatic name, which
// anyone can predict to the second, and a file that grows past the limit on
// file sizes.
#include "harness.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vok_test;

namespace {

// The automatic names of the device ttyVOK0 for a stretch of seconds around
// now, in the local time the program uses.
std::vector<std::string> automatic_names(int from_s, int to_s) {
    std::vector<std::string> names;
    const time_t now = time(nullptr);
    for (int s = from_s; s <= to_s; s++) {
        const time_t then = now + s;
        struct tm tm;
        char date[32];
        strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", localtime_r(&then, &tm));
        names.push_back(std::string("vok_ttyVOK0_") + date + ".log");
    }
    return names;
}

// Bounds a stuck run only.
constexpr milliseconds flood_timeout{120000};

const char *const automatic_name_regex = "vok_ttyVOK0_[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.log";

} // namespace

namespace {

// What the test plants under the automatic names, and as whom.
enum planted { LINKS, HARD_LINKS, OWN_FILES, OWN_FIFOS, OTHERS_FILES, OTHERS_FIFOS, NOTHING };

bool planted_by_other(planted found) {
    return found == OTHERS_FILES || found == OTHERS_FIFOS;
}

// Makes each name a FIFO or a file holding `content`, as the user `uid`
// (the test's own when it is the test's uid). False when that user could
// not be had or a plant failed.
bool plant(const std::vector<std::string> &paths, bool fifo, const std::string &content,
           uid_t uid) {
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (uid != geteuid() && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(1);
        for (const auto &path : paths) {
            if (fifo) {
                if (mkfifo(path.c_str(), 0666) != 0)
                    _exit(1);
                continue;
            }
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size()))
                _exit(1);
            close(fd);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// What may be found under the names the program will use, left there by
// another user in a shared directory, or by the user's own earlier run. The
// names are planted for half a minute's worth of start times, so that the
// program cannot come too late for them however slow the machine is. Only
// a regular file of the user's own is taken (and emptied); anything else
// would hand the session to whoever put it there, or stop it.
TEST(Log, WhatIsFoundUnderTheName) {
    const uid_t other_user = 65534;
    const struct {
        const char *name;
        std::vector<std::string> args;
        planted found;
        // The reason of the refusal; nullptr when the name is taken.
        const char *refused;
        // A log reaching the victim went through a link.
        bool victim_written;
    } cases[] = {
        {"links under the automatic name",
         {"-l"},
         LINKS,
         "Too many levels of symbolic links",
         false},
        {"links under the automatic name, asked for by an empty name",
         {"--log="},
         LINKS,
         "Too many levels of symbolic links",
         false},
        // Where the system lets anyone make them, a hard link to a file of
        // the user's (made by the test here) would have it emptied.
        {"hard links under the automatic name", {"-l"}, HARD_LINKS, "File exists", false},
        // The user's own file from a run in the same second is emptied.
        {"the user's own files under the automatic name", {"-l"}, OWN_FILES, nullptr, false},
        {"the user's own FIFOs under the automatic name", {"-l"}, OWN_FIFOS, "File exists", false},
        {"another user's files under the automatic name",
         {"-l"},
         OTHERS_FILES,
         "File exists",
         false},
        {"another user's FIFOs under the automatic name",
         {"-l"},
         OTHERS_FIFOS,
         "File exists",
         false},
        // A name the user gave is the user's: a link there is followed.
        {"a link under a name given", {"--log=given.log"}, NOTHING, nullptr, true},
    };
    const std::string old_content = "the victim's own content\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (planted_by_other(c.found) && geteuid() != 0) {
            std::cout << "skipped (" << c.name << "): needs root to plant as another user\n";
            continue;
        }
        temp_dir dir;
        fake_device dev(dir);
        dir.write("victim", old_content);
        // A shared directory, as /tmp is.
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
        std::vector<std::string> paths;
        for (const auto &name : automatic_names(-1, 30))
            paths.push_back(dir.file(name));
        if (c.found == LINKS) {
            for (const auto &path : paths)
                std::filesystem::create_symlink(dir.file("victim"), path);
        } else if (c.found == HARD_LINKS) {
            for (const auto &path : paths)
                std::filesystem::create_hard_link(dir.file("victim"), path);
        } else if (c.found != NOTHING) {
            const bool fifo = c.found == OWN_FIFOS || c.found == OTHERS_FIFOS;
            ASSERT_TRUE(plant(paths, fifo, old_content,
                              planted_by_other(c.found) ? other_user : geteuid()));
        }
        if (c.victim_written)
            std::filesystem::create_symlink(dir.file("victim"), dir.file("given.log"));
        std::vector<std::string> args = c.args;
        args.push_back(dev.path());
        vok_process vok(dir, {.args = args});
        if (c.refused) {
            EXPECT_EQ(vok.wait_exit(), exited(1));
            // Before the banner: no colour prefix yet.
            EXPECT_TRUE(vok.expect_regex(
                std::string("^\r\\[") + stamp_regex + "\\] " +
                regex_quote("Error: Could not open log file ") + automatic_name_regex +
                regex_quote(std::string(" (") + c.refused + ")\033[0m" + onlcr("\r\n")) + "$"));
            EXPECT_EQ(vok.output().find("Connected"), std::string::npos) << vok.transcript();
        } else {
            ASSERT_TRUE(relaying(vok, dev));
            vok.send(quit_keys);
            EXPECT_EQ(vok.wait_exit(), exited(0));
        }
        EXPECT_EQ(dir.read("victim"), c.victim_written ? "@" : old_content);
        if (c.found == OTHERS_FILES) {
            for (const auto &path : paths) {
                struct stat st;
                ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
                EXPECT_EQ(st.st_uid, other_user) << path;
                EXPECT_EQ(st.st_size, off_t(old_content.size())) << path;
            }
        }
        if (c.found == OWN_FILES) {
            std::smatch saved;
            const std::string output = vok.output();
            ASSERT_TRUE(std::regex_search(
                output, saved,
                std::regex(std::string("Saved log to file (") + automatic_name_regex + ")")))
                << vok.transcript();
            EXPECT_EQ(dir.read(saved[1].str()), "@");
        }
    }
}

namespace {

// Children started meanwhile get `bytes` as their limit on file sizes, as
// under `ulimit -f` in the shell; the test's own limit comes back after.
class file_size_limit {
  public:
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
    }
    ~file_size_limit() { setrlimit(RLIMIT_FSIZE, &saved_); }
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit &operator=(const file_size_limit &) = delete;

  private:
    rlimit saved_{};
};

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

// Past the limit the log's writes fail: one warning, the screen goes on
// with everything, and the closing line is the usual one. Also when the
// program was started with SIGXFSZ ignored.
TEST(Log, PastTheFileSizeLimit) {
    constexpr size_t limit = 32 * 1024;
    std::string lines;
    for (int i = 0; lines.size() < 4 * limit; i++)
        lines += "line " + std::to_string(i) + " of the board's output\r\n";
    const std::string last = "the last line\r\n";
    const std::string all = lines + last;
    const std::string warning = "Warning: Could not write to log file big.log (File too large)";

    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGXFSZ ignored by the caller" : "SIGXFSZ as it comes");
        temp_dir dir;
        fake_device dev(dir);
        std::optional<vok_process> started;
        {
            file_size_limit capped(limit);
            struct sigaction ignore {
            }, saved{};
            ignore.sa_handler = SIG_IGN;
            if (ignored)
                sigaction(SIGXFSZ, &ignore, &saved);
            started.emplace(dir, vok_options{.args = {"--log=big.log", dev.path()}});
            if (ignored)
                sigaction(SIGXFSZ, &saved, nullptr);
        }
        vok_process &vok = *started;
        ASSERT_TRUE(relaying(vok, dev));
        // The board stops when the test has seen enough, or the program ended.
        std::atomic<bool> stop{false};
        std::thread board([&] {
            std::string_view rest = all;
            while (!rest.empty() && !stop)
                rest.remove_prefix(dev.offer(rest, milliseconds{100}));
        });
        const bool all_shown = vok.expect(last, flood_timeout);
        stop = true;
        board.join();
        ASSERT_TRUE(all_shown);

        EXPECT_EQ(count_of(vok.output(), warning), 1) << vok.transcript();
        // The warning's line is set into the data where it came (a warning
        // does not end the data line first); without it the screen shows
        // what the board sent, all of it.
        const std::string shown =
            std::regex_replace(vok.output(), std::regex(status_regex(warning)), "");
        EXPECT_NE(shown.find("@" + all), std::string::npos);

        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        EXPECT_TRUE(vok.expect_regex("^\n" + status_regex("Disconnected") +
                                     status_regex("Saved log to file big.log") + "$"));
        EXPECT_EQ(dir.read("big.log"), ("@" + lines).substr(0, limit));
    }
}
