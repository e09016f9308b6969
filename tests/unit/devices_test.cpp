// SPDX-License-Identifier: GPL-2.0-or-later
#include "devices.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> listing(const std::string &dir) {
    testing::internal::CaptureStdout();
    list_devices(dir.c_str());
    std::string text = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n');
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

TEST(Devices, ListsEveryLink) {
    scratch_dir dir;
    // Targets are not checked: a dangling link is listed as well.
    ASSERT_EQ(symlink("../../ttyUSB0", dir.file("usb-FTDI_A-if00-port0").c_str()), 0);
    ASSERT_EQ(symlink("../../ttyACM0", dir.file("usb-Board_B-if00").c_str()), 0);
    const std::string prefix = dir.path() + "/";
    EXPECT_EQ(listing(prefix), (std::vector<std::string>{prefix + "usb-Board_B-if00",
                                                         prefix + "usb-FTDI_A-if00-port0"}));
}

TEST(Devices, NothingForAnEmptyOrMissingDirectory) {
    scratch_dir dir;
    EXPECT_TRUE(listing(dir.path() + "/").empty());
    EXPECT_TRUE(listing(dir.file("by-id/")).empty());
}

TEST(NodeWatch, WakesWhenTheNodeAppearsOrChanges) {
    scratch_dir dir;
    const std::string node = dir.file("ttyUSB0");
    const int watch = watch_node_directory(node.c_str());
    ASSERT_GE(watch, 0);
    auto woken = [&] {
        struct pollfd p = {watch, POLLIN, 0};
        const bool readable = poll(&p, 1, 10000) == 1;
        drain_node_watch(watch);
        return readable;
    };
    { std::ofstream(node).put('x'); }
    EXPECT_TRUE(woken()) << "node created";
    // Drained: nothing more until the next change.
    struct pollfd idle = {watch, POLLIN, 0};
    EXPECT_EQ(poll(&idle, 1, 0), 0);
    ASSERT_EQ(chmod(node.c_str(), 0660), 0);
    EXPECT_TRUE(woken()) << "permissions changed";
    close(watch);

    EXPECT_EQ(watch_node_directory(dir.file("gone/ttyUSB0").c_str()), -1);
}

TEST(NodeWatch, RefusalRightAfterTheNodeAppearedIsHeldBack) {
    // Each step: the check's error (0 when the node can be used), the time in
    // ms, and whether the wait reports it.
    struct step {
        int error;
        int64_t now;
        bool reported;
    };
    const struct {
        const char *what;
        int first_error;
        std::vector<step> steps;
    } cases[] = {
        {"missing, then usable", 0, {{ENOENT, 0, true}, {ENOENT, 1000, false}, {0, 1500, false}}},
        {"udev sets the group in time",
         0,
         {{ENOENT, 0, true}, {EACCES, 100, false}, {EACCES, 150, false}, {0, 160, false}}},
        {"the group never comes",
         0,
         {{ENOENT, 0, true},
          {EACCES, 100, false},
          {EACCES, 1099, false},
          {EACCES, 1100, true},
          {EACCES, 2100, false}}},
        // Right after a session the wait may first see the new node.
        {"node back before the first check",
         0,
         {{EACCES, 0, false}, {0, 40, false}, {ENOENT, 50, true}}},
        {"refused from the start",
         0,
         {{EACCES, 0, false}, {EACCES, 999, false}, {EACCES, 1000, true}, {EACCES, 2000, false}}},
        {"node gone again while held",
         0,
         {{ENOENT, 0, true},
          {EACCES, 100, false},
          {ENOENT, 200, false},
          {EACCES, 300, false},
          {EACCES, 1299, false},
          {EACCES, 1300, true}}},
        {"reported again after a connection", ENOENT, {{0, 0, false}, {ENOENT, 10, true}}},
        {"other errors are not held", ENOENT, {{EIO, 0, true}}},
    };
    for (const auto &c : cases) {
        int last_error = c.first_error;
        int64_t held_since = -1;
        int i = 0;
        for (const auto &s : c.steps) {
            EXPECT_EQ(report_node_error(s.error, last_error, s.now, held_since, 1000), s.reported)
                << c.what << ", step " << i++;
        }
    }
}
