// SPDX-License-Identifier: GPL-2.0-or-later
// The seam that makes device writes fail must fail them by their place in the
// byte stream, whether the keys go out one by one or as one write; otherwise
// the scenarios with failing writes would compare nothing. Both builds also
// warn once per run of failed writes.
#include "harness.h"

using namespace vok_test;

namespace {

size_t write_warnings(const vok_process &vok) {
    size_t warnings = 0;
    for (size_t at = 0;
         (at = vok.output().find("Could not write to tty device", at)) != std::string::npos; at++)
        warnings++;
    return warnings;
}

vok_options failing_at(const fake_device &dev, const char *places, const char *binary) {
    return {.args = {dev.path()},
            .env = {{"LD_PRELOAD", VOK_FAIL_WRITES},
                    {"VOK_FAIL_DEVICE", dev.path()},
                    {"VOK_FAIL_AT", places},
                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
            .binary = binary};
}

} // namespace

TEST(FailWrites, FailByStreamOffset) {
    const struct {
        const char *places;
        const char *keys;
        const char *device_gets;
        size_t warnings;
    } cases[] = {
        {"0", "abc", "bc", 1},    // the very first write
        {"2", "abcd", "abd", 1},  // a batch cut short at the place
        {"0,2", "abcd", "bc", 2}, // the retry after a failure counts from there
        {"1,2", "abcd", "ac", 2}, // next to each other: each fails a write
        {"0,0", "abc", "c", 1},   // two failures in a row are one run
        {"9", "abc", "abc", 0},   // never reached
    };
    for (const char *binary : {VOK_BINARY, VOK_ONE_BYTE_BINARY}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(binary) + " failing at " + c.places);
            temp_dir dir;
            fake_device dev(dir);
            vok_process vok(dir, failing_at(dev, c.places, binary));
            ASSERT_TRUE(relaying(vok, dev));
            vok.send(std::string(c.keys) + "\x14s");
            ASSERT_TRUE(vok.expect(" Sent " + std::to_string(strlen(c.keys)) + " bytes"));
            EXPECT_EQ(dev.receive(strlen(c.device_gets)), c.device_gets);
            vok.send(quit_keys);
            EXPECT_EQ(vok.wait_exit(), exited(0));
            EXPECT_EQ(dev.drain(), "");
            EXPECT_EQ(write_warnings(vok), c.warnings);
        }
    }
}

// A device that comes back is a new run: its first failed write is warned
// about even though no write went through in between.
TEST(FailWrites, NewSessionWarnsAgain) {
    for (const char *binary : {VOK_BINARY, VOK_ONE_BYTE_BINARY}) {
        SCOPED_TRACE(binary);
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(dir, failing_at(dev, "0,0,0", binary));
        ASSERT_TRUE(relaying(vok, dev));
        vok.send("ab\x14s");
        ASSERT_TRUE(vok.expect(" Sent 2 bytes"));
        EXPECT_EQ(write_warnings(vok), 1u);
        dev.replug();
        ASSERT_TRUE(vok.expect("Disconnected"));
        ASSERT_TRUE(relaying(vok, dev));
        vok.send("cd\x14s");
        ASSERT_TRUE(vok.expect(" Sent 4 bytes"));
        EXPECT_EQ(dev.receive(1), "d");
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        EXPECT_EQ(write_warnings(vok), 2u);
    }
}
