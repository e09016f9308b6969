// SPDX-License-Identifier: GPL-2.0-or-later
// Keys that arrive together (a paste) are handled as if typed one by one:
// what goes before a command reaches the device, the screen and the counters
// before the command acts, and what follows it comes after.
#include "harness.h"

using namespace vok_test;

TEST(Paste, CommandsInThePasteKeepTheirPlace) {
    const struct {
        const char *name;
        std::vector<std::string> options;
        std::string paste;
        std::string device_gets;
        // What the screen shows after connecting, in order.
        std::vector<std::string> screen;
    } cases[] = {
        {"statistics count what went before",
         {"-e"},
         "abc\x14sdef\x14q",
         "abcdef",
         {"abc", "\n" + status_regex("Statistics:"), status_regex(" Sent 3 bytes"), "def"}},
        {"echo switched on halfway",
         {},
         "abc\x14"
         "edef\x14q",
         "abcdef",
         {"def"}},
        {"hexadecimal echo from the switch on",
         {"-e"},
         "ab\x14hab\x14q",
         "abab",
         {"ab", status_regex("Switched to hexadecimal mode"), "61 62 "}},
        {"a literal prefix inside the paste", {}, "x\x14ty\x14q", "x\x14y", {}},
        {"newline mapping between commands",
         {"-e", "-m", "ONLCRNL"},
         "a\r\x14sb\x14q",
         "a\r\nb",
         {"a\r\n", status_regex(" Sent 3 bytes"), "b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        auto args = c.options;
        args.push_back(dev.path());
        vok_process vok(dir, {.args = args});
        ASSERT_TRUE(relaying(vok, dev));
        vok.send(c.paste);
        EXPECT_EQ(vok.wait_exit(), exited(0));
        EXPECT_EQ(escape(dev.receive(c.device_gets.size())), escape(c.device_gets));
        EXPECT_EQ(escape(dev.drain()), "");
        for (const auto &piece : c.screen)
            EXPECT_TRUE(vok.expect_regex(piece.rfind("\n", 0) == 0 || piece.rfind("\r", 0) == 0
                                             ? piece
                                             : regex_quote(piece)));
    }
}
