// SPDX-License-Identifier: GPL-2.0-or-later
// Lock files of other serial programs, seen by the program itself: a live
// owner keeps it off the device, a dead one does not, and it writes none.
#include "harness.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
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
