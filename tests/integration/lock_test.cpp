// SPDX-License-Identifier: GPL-2.0-or-later
// Lock files of other serial programs, seen by the program itself: a live
// owner keeps it off the device, a dead one does not, and it writes none;
// what is not a regular file is not a lock.
#include "harness.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace vok_test;

namespace {

std::string node_name(const std::string &link) {
    char resolved[PATH_MAX];
    if (realpath(link.c_str(), resolved) == nullptr)
        return "";
    const std::string node = resolved;
    return node.substr(node.rfind('/') + 1);
}

} // namespace

TEST(UucpLock, AnotherProgramsLockFile) {
    // This test process is alive and is not the program under test.
    const std::string live = std::to_string(getpid()) + "\n";
    const struct {
        const char *name;
        bool by_node; // named after the pty behind the link, not the link
        std::string content;
        bool refused;
    } cases[] = {
        {"named after the path given", false, "      " + live, true},
        {"named after the node behind it", true, live, true},
        {"left by a process that has ended", false, "  99999999\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        const std::string lock_dir = dir.file("lock");
        const std::string name = c.by_node ? node_name(dev.path()) : "ttyVOK0";
        ASSERT_FALSE(name.empty());
        dir.write("lock/LCK.." + name, c.content);

        vok_process vok(dir, {.args = {dev.path()},
                              .env = {{"VOK_TEST_LOCK_DIR", lock_dir}},
                              .binary = VOK_LOCK_DIRS_BINARY});
        if (c.refused) {
            EXPECT_EQ(vok.wait_exit(), exited(1));
            EXPECT_TRUE(
                vok.expect_regex(error_line_regex("Device file is locked by another process")));
            EXPECT_EQ(vok.output().find("Connected"), std::string::npos) << escape(vok.output());
        } else {
            ASSERT_TRUE(vok.expect(connected));
            vok.send(quit_keys);
            EXPECT_EQ(vok.wait_exit(), exited(0));
        }
        // Another program's file is left as it was, and nothing is added.
        EXPECT_EQ(dir.read("lock/LCK.." + name), c.content);
        std::error_code ignored;
        size_t entries = 0;
        for (auto it = std::filesystem::directory_iterator(lock_dir, ignored);
             it != std::filesystem::directory_iterator(); ++it)
            entries++;
        EXPECT_EQ(entries, 1u);
    }
}

namespace {

enum planted_kind { LINK_TO_LOCK_FILE, LINK_TO_TERMINAL, LINK_TO_DEVICE, FIFO, DEVICE_NODE };

// A terminal of the test's own, holding one line for whoever reads it, as
// a serial port or a console that someone points a lock name at.
struct terminal_with_line {
    int master = -1;
    int slave = -1;
    explicit terminal_with_line(const std::string &line) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
            ADD_FAILURE() << "openpty: " << strerror(errno);
            return;
        }
        EXPECT_EQ(write(master, line.data(), line.size()), ssize_t(line.size()));
    }
    ~terminal_with_line() {
        close(master);
        close(slave);
    }
    terminal_with_line(const terminal_with_line &) = delete;
    terminal_with_line &operator=(const terminal_with_line &) = delete;
    // The line, when nobody took it meanwhile.
    std::string unread() const {
        fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
        char buffer[64];
        ssize_t n = read(slave, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }
};

bool can_make_device_nodes() {
    temp_dir dir;
    return mknod(dir.file("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
}

} // namespace

// Anyone may put entries in the lock directory. Only a regular file is a
// lock: nothing else is followed, waited for or read, and what it holds
// (a terminal's type-ahead, a FIFO's bytes) is left for its owner.
TEST(UucpLock, PlantedEntriesAreNotLocks) {
    const std::string live = std::to_string(getpid()) + "\n";
    const bool nodes = can_make_device_nodes();
    const struct {
        const char *name;
        planted_kind kind;
    } cases[] = {
        {"a link to a live process's lock file", LINK_TO_LOCK_FILE},
        {"a link to the user's terminal, with a number typed ahead", LINK_TO_TERMINAL},
        {"a link to another terminal holding a number", LINK_TO_DEVICE},
        {"a FIFO holding a number", FIFO},
        {"a device node of the user's terminal, with a number typed ahead", DEVICE_NODE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == DEVICE_NODE && !nodes) {
            std::cout << "skipped (no right to make device nodes here): " << c.name << "\n";
            continue;
        }
        temp_dir dir;
        fake_device dev(dir);
        std::filesystem::create_directories(dir.file("lock"));
        const std::string lock = dir.file("lock/LCK..ttyVOK0");
        terminal_with_line other(live);
        int fifo = -1;
        switch (c.kind) {
        case LINK_TO_LOCK_FILE:
            dir.write("elsewhere/LCK..ttyVOK0", live);
            std::filesystem::create_symlink(dir.file("elsewhere/LCK..ttyVOK0"), lock);
            break;
        case LINK_TO_TERMINAL:
            std::filesystem::create_symlink("/dev/tty", lock);
            break;
        case LINK_TO_DEVICE:
            std::filesystem::create_symlink(ptsname(other.master), lock);
            break;
        case FIFO:
            ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
            // Read and write: open at once, and the bytes stay while it is.
            fifo = open(lock.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_EQ(write(fifo, live.data(), live.size()), ssize_t(live.size()));
            break;
        case DEVICE_NODE:
            // /dev/tty's numbers: whoever opens it gets their own terminal.
            ASSERT_EQ(mknod(lock.c_str(), S_IFCHR | 0600, makedev(5, 0)), 0);
            break;
        }

        // -n: the wait for the device that comes first otherwise would read
        // a key typed ahead.
        vok_process vok(dir, {.args = {"-n", dev.path()},
                              .env = {{"VOK_TEST_LOCK_DIR", dir.file("lock")}},
                              .binary = VOK_LOCK_DIRS_BINARY});
        const bool typed_ahead = c.kind == LINK_TO_TERMINAL || c.kind == DEVICE_NODE;
        if (typed_ahead)
            vok.send(live);
        const auto connected_and_relaying = relaying(vok, dev);
        EXPECT_TRUE(connected_and_relaying);
        if (!connected_and_relaying) {
            close(fifo);
            continue;
        }
        if (typed_ahead) {
            EXPECT_EQ(escape(dev.receive(live.size())), escape(live));
        }
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        if (c.kind == LINK_TO_DEVICE) {
            EXPECT_EQ(escape(other.unread()), escape(live));
        }
        if (c.kind == FIFO) {
            char buffer[64];
            const ssize_t n = read(fifo, buffer, sizeof buffer);
            EXPECT_EQ(escape(n > 0 ? std::string(buffer, static_cast<size_t>(n)) : ""),
                      escape(live));
            close(fifo);
        }
    }
}
