// SPDX-License-Identifier: GPL-2.0-or-later
#include "test_support.h"
#include "uucp_lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks how a process number is read from the content of a lock file, and how that number decides
// whether a device counts as held. The first test hands text and binary content straight to the
// parser; the others write lock files into a scratch directory and pass a null-terminated list of
// directories to the lookup. Child processes in known states supply the numbers, so a lock can
// name a process that runs, one that has ended but is not collected, or one that is gone. Binary
// content is a 32-bit number in the byte order of the machine running the tests.
std::string binary_pid(int32_t pid) {
    std::string bytes(sizeof pid, '\0');
    memcpy(bytes.data(), &pid, sizeof pid);
    return bytes;
}

enum child_state { RUNNING, ZOMBIE, REAPED };

// A process that lives until the object goes; one that has ended and whose
// exit status nobody has collected yet (a zombie, until the object goes); or
// one already gone (its number free again, as in a lock left behind by a
// crash).
struct child_process {
    // Stays -1 if fork fails, as the parent then stores its error result; the destructor tests for
    // this.
    pid_t pid = -1;
    child_state state;
    explicit child_process(child_state s) : state(s) {
        pid = fork();
        if (pid == 0) {
            if (state == RUNNING)
                pause();
            // Leaves without running the exit handlers copied from the test program or flushing
            // its buffered output a second time.
            _exit(0);
        }
        siginfo_t ended;
        // Waits until the child has really ended, while WNOWAIT leaves its exit status
        // uncollected. The number therefore stays taken until the destructor collects it.
        if (state == ZOMBIE)
            waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
        // Collecting the status releases the number, so a lock holding it names no process unless
        // the system hands the number out again.
        if (state == REAPED)
            waitpid(pid, nullptr, 0);
    }
    ~child_process() {
        // A number already collected may be another process's by now.
        if (pid > 0 && state != REAPED) {
            kill(pid, SIGKILL);
            // Collects the child after the signal so that it does not remain as a zombie; for one
            // that had already ended, the signal changes nothing and this call frees its number.
            waitpid(pid, nullptr, 0);
        }
    }
    // A copy would kill and collect the same number twice, the second time perhaps hitting an
    // unrelated process.
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;
};

} // namespace

TEST(UucpLock, ProcessNumberInTheFile) {
    const struct {
        const char *name;
        // Held as a std::string because binary numbers contain zero bytes. Four bytes alone do not
        // mean binary: "4242" is read as text. On a little-endian machine 0x000a3031 is stored as
        // '1', '0', a newline and a zero byte, and must give the whole number rather than 10.
        std::string content;
        // Zero means that the content names no usable process.
        pid_t want;
    } cases[] = {
        {"ten columns and a newline", "      4242\n", 4242},
        {"plain digits", "4242\n", 4242},
        {"no newline", "4242", 4242},
        {"name and user after the number", "  4242 term someone\n", 4242},
        {"binary", binary_pid(4242), 4242},
        {"binary that reads as digits and a newline", binary_pid(0x000a3031), 0x000a3031},
        {"binary zero", binary_pid(0), 0},
        {"binary negative", binary_pid(-2), 0},
        {"empty", "", 0},
        {"blank", "   \n", 0},
        {"words", "locked\n", 0},
        {"digits run into letters", "42ab\n", 0},
        {"zero, which would mean the whole process group", "0\n", 0},
        {"negative, which would mean every process", "        -1\n", 0},
        {"too large", "99999999999\n", 0},
        {"a zero byte after text", std::string("42\0", 3), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(uucp_lock_pid(c.content), c.want) << c.name;
}

TEST(UucpLock, WhoHoldsTheDevice) {
    temp_dir dir;
    // A stable link to the node, as in /dev/serial/by-id.
    write_file(dir.file("dev/ttyUSB7"), "");
    std::filesystem::create_directories(dir.file("dev/by-id"));
    // The relative target is resolved from the link's own directory, so dev/by-id/../ttyUSB7 leads
    // to dev/ttyUSB7.
    std::filesystem::create_symlink("../ttyUSB7", dir.file("dev/by-id/usb-Board-if00"));
    const std::string node = dir.file("dev/ttyUSB7");
    const std::string link = dir.file("dev/by-id/usb-Board-if00");

    // The three children must outlive the loop below, because the table keeps only their numbers.
    child_process live(RUNNING);
    child_process zombie(ZOMBIE);
    child_process gone(REAPED);
    const std::string live_pid = std::to_string(live.pid) + "\n";
    const std::string own_pid = std::to_string(getpid()) + "\n";

    const struct {
        const char *name;
        std::string device;
        std::string lock_dir; // "run" or "var"
        std::string lock_name;
        std::string content;
        // True only where the lock's name fits the device or the node behind it, and its number
        // belongs to a running process other than this one. Process 1 stands for another user's:
        // being refused permission to signal it must still count as alive.
        bool held;
    } cases[] = {
        {"no lock file", node, "", "", "", false},
        {"a live process", node, "run", "LCK..ttyUSB7", live_pid, true},
        {"in the second directory", node, "var", "LCK..ttyUSB7", live_pid, true},
        {"binary number", node, "run", "LCK..ttyUSB7", binary_pid(live.pid), true},
        {"another user's process", node, "run", "LCK..ttyUSB7", "1\n", true},
        {"the node behind the link given", link, "run", "LCK..ttyUSB7", live_pid, true},
        {"the link's own name", link, "run", "LCK..usb-Board-if00", live_pid, true},
        {"a process that has ended", node, "run", "LCK..ttyUSB7", std::to_string(gone.pid), false},
        {"a process that has ended, not yet reaped", node, "run", "LCK..ttyUSB7",
         std::to_string(zombie.pid) + "\n", false},
        {"this process", node, "run", "LCK..ttyUSB7", own_pid, false},
        {"no number in it", node, "run", "LCK..ttyUSB7", "locked\n", false},
        {"empty", node, "run", "LCK..ttyUSB7", "", false},
        {"zero", node, "run", "LCK..ttyUSB7", "0\n", false},
        {"another device", node, "run", "LCK..ttyUSB8", live_pid, false},
        {"a lock directory", node, "run", "LCK..ttyUSB7/x", live_pid, false},
    };
    for (const auto &c : cases) {
        // Each case starts with empty directories, or a lock from an earlier case could decide the
        // result. The last case also needs the lock name free, as it uses it for a directory.
        std::filesystem::remove_all(dir.file("run"));
        std::filesystem::remove_all(dir.file("var"));
        std::filesystem::create_directories(dir.file("run"));
        std::filesystem::create_directories(dir.file("var"));
        if (!c.lock_name.empty())
            write_file(dir.file(c.lock_dir + "/" + c.lock_name), c.content);
        // Named strings keep the text alive for as long as the pointers in dirs are used.
        const std::string run = dir.file("run"), var = dir.file("var");
        const char *const dirs[] = {run.c_str(), var.c_str(), nullptr};
        EXPECT_EQ(uucp_lock_held(c.device.c_str(), dirs), c.held) << c.name;
    }
}

TEST(UucpLock, MissingDirectoriesDevicesAndOddFiles) {
    temp_dir dir;
    const std::string missing = dir.file("no-such-dir");
    const char *const dirs[] = {missing.c_str(), nullptr};
    // A directory that does not exist counts as one without locks.
    EXPECT_FALSE(uucp_lock_held("/dev/ttyUSB0", dirs));
    // The device itself may be missing too: its given name is still checked.
    child_process live(RUNNING);
    write_file(dir.file("LCK..ttyGONE"), std::to_string(live.pid) + "\n");
    const std::string here = dir.path();
    const char *const here_dirs[] = {here.c_str(), nullptr};
    EXPECT_TRUE(uucp_lock_held(dir.file("ttyGONE").c_str(), here_dirs));
    // The list ends at once, so the live lock written above is not found.
    const char *const none[] = {nullptr};
    EXPECT_FALSE(uucp_lock_held(dir.file("ttyGONE").c_str(), none));
    // Anyone can put a FIFO under a lock name; reading it must not wait for a writer.
    ASSERT_EQ(mkfifo(dir.file("LCK..ttyFIFO").c_str(), 0600), 0);
    EXPECT_FALSE(uucp_lock_held(dir.file("ttyFIFO").c_str(), here_dirs));
}
