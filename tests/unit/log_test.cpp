// SPDX-License-Identifier: GPL-2.0-or-later
#include "log.h"
#include "print.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

// Checks how a log gets its name, how bytes reach the file, and what is reported on closing or on
// a failed open. The LogName tests call build_log_name alone with a fixed date, while the Log
// fixture gives each test its own directory and screen capture with logging switched on. A session
// goes through log_open, log_put or log_putc, and log_close, whose message takes the name from
// settings.log_filename, so tests that pass their own path set that field before closing.
TEST(LogName, BuiltFromDeviceAndDate) {
    const char *date = "2022-03-04T05:06:07";
    const struct {
        const char *tty;
        const char *want;
    } cases[] = {
        {"/dev/ttyUSB0", "vok_ttyUSB0_2022-03-04T05:06:07.log"},
        {"ttyS1", "vok_ttyS1_2022-03-04T05:06:07.log"},
        {"/dev/serial/by-id/usb-FTDI_X-if00", "vok_usb-FTDI_X-if00_2022-03-04T05:06:07.log"},
        {"/dev/ttyACM0/", "vok_ttyACM0_2022-03-04T05:06:07.log"},
    };
    for (const auto &c : cases) {
        char *name = build_log_name(c.tty, date);
        EXPECT_STREQ(name, c.want) << c.tty;
        // The name is allocated with malloc and belongs to the caller.
        free(name);
    }
    // The device text itself is not changed by taking its last component.
    char tty[] = "/dev/ttyUSB0";
    free(build_log_name(tty, date));
    EXPECT_STREQ(tty, "/dev/ttyUSB0");
}

TEST(LogName, LongDeviceNameIsNotCut) {
    // The full name comes to 4 + 600 + 1 + 19 + 4 = 628 characters, which a fixed buffer of a few
    // hundred bytes would cut. No file is made from it.
    const std::string device(600, 'u');
    char *name = build_log_name(("/dev/" + device).c_str(), "2022-03-04T05:06:07");
    EXPECT_EQ(std::string(name), "vok_" + device + "_2022-03-04T05:06:07.log");
    free(name);
}

namespace {

class Log : public testing::Test {
  protected:
    void SetUp() override {
        reset_state();
        // Must follow reset_state(), which would otherwise undo it.
        settings.log = true;
        pending_newline = false;
    }
    temp_dir dir;
    screen_capture screen;
};

} // namespace

TEST_F(Log, BytesReachTheFileAndItIsOverwritten) {
    const std::string path = dir.file("session.log");
    // Longer than the 7 bytes logged below, so a file opened without being truncated would keep a
    // tail of the old text.
    write_file(path, "old content that is longer");
    // A path given to log_open must win over this setting.
    settings.log_filename = "ignored";
    log_open(path.c_str());
    log_putc('a');
    // A zero byte is logged like any other, so the expected string below needs its explicit length
    // of 7.
    log_putc('\0');
    log_put("[x] ", 4);
    log_putc('\n');
    settings.log_filename = path.c_str();
    log_close();
    EXPECT_EQ(read_file(path), std::string("a\0[x] \n", 7));
    EXPECT_EQ(status_messages(screen.take()),
              std::vector<std::string>{"Saved log to file " + path});
    EXPECT_STREQ(fatal_error, "");
}

TEST_F(Log, AutomaticNameInTheCurrentDirectory) {
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    settings.tty = "/dev/ttyUSB0";
    log_open(nullptr);
    // Copied, because the buffer behind the setting is freed before the test ends.
    const std::string name = settings.log_filename;
    // vok_ttyUSB0_YYYY-MM-DDTHH:MM:SS.log
    EXPECT_EQ(mask_digits("[" + name + "]"), "[vok_ttyUSBD_DDDD-DD-DDTDD:DD:DD.log]") << name;
    log_putc('z');
    log_close();
    std::filesystem::current_path(previous);
    // The working directory is already restored, so the relative name has to be looked up in the
    // temporary one.
    EXPECT_EQ(read_file(dir.file(name)), "z");
    EXPECT_EQ(status_messages(screen.take()),
              std::vector<std::string>{"Saved log to file " + name});
    // The built name lives until exit in the program; here the test ends first.
    free(const_cast<char *>(settings.log_filename));
    settings.log_filename = "";
}

// A long session's log outgrows what a 32-bit file offset reaches (2 GiB)
// on every architecture. The file is made sparse up to there, not written.
TEST_F(Log, GrowsPastTwoGibibytes) {
    const std::string path = dir.file("long.log");
    log_open(path.c_str());
    // The four bytes start at offset 2147483646, cross INT32_MAX and end the file at 2147483650
    // bytes, which is INT32_MAX + 3. The seek has to come before log_put, while nothing has been
    // queued.
    ASSERT_EQ(lseek(log_queue.fd, INT32_MAX - 1, SEEK_SET), INT32_MAX - 1);
    log_put("abcd", 4);
    settings.log_filename = path.c_str();
    log_close();
    EXPECT_EQ(std::filesystem::file_size(path), uintmax_t{INT32_MAX} + 3);
    EXPECT_EQ(status_messages(screen.take()),
              std::vector<std::string>{"Saved log to file " + path});
    EXPECT_STREQ(fatal_error, "");
}

TEST_F(Log, NothingWrittenWhileClosed) {
    // Logging is on but no file was opened: the byte must be dropped without an error.
    log_putc('x');
    settings.log = false;
    log_close();
    EXPECT_EQ(screen.take(), "");
    EXPECT_STREQ(fatal_error, "");
}

namespace {

void report_fatal_error() {
    fprintf(stderr, "reported: %s", fatal_error);
}

} // namespace

TEST_F(Log, OpenFailureIsReportedAtExit) {
    const std::string path = dir.file("missing/x.log");
    // The statement runs in a child process. Handlers run in reverse order of registration, so
    // log_close goes first and must leave fatal_error as the failed open set it;
    // report_fatal_error then prints it to stderr, where the anchored pattern allows no other
    // text.
    EXPECT_EXIT(
        {
            atexit(report_fatal_error);
            atexit(log_close);
            settings.log_filename = path.c_str();
            // As main does: the open decides, its caller leaves.
            exit(log_open(path.c_str()) ? 0 : 1);
        },
        testing::ExitedWithCode(1),
        "^reported: Could not open log file .*/missing/x\\.log \\(No such file or directory\\)$");
}
