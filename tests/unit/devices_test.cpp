// SPDX-License-Identifier: GPL-2.0-or-later
#include "devices.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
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
