// SPDX-License-Identifier: GPL-2.0-or-later
// Keys that arrive together (a paste) are handled as if typed one by one:
// what goes before a command reaches the device, the screen and the counters
// before the command acts, and what follows it comes after. And a paste into
// a board that talks back meanwhile does not starve it.
#include "board.h"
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

// A paste into a board that talks back while it takes the keys: the device
// is read between turns of keys, so the board's echo is all on the screen,
// whether it waits for room (a shell that echoes before it reads more) or
// cannot wait (a UART whose echo is lost when it finds no room).
TEST(Paste, BoardsThatEchoGetThePasteThrough) {
    const struct {
        const char *name;
        board_kind kind;
        size_t size;
    } cases[] = {
        {"a shell that echoes before it reads more", board_kind::echoes_first, 1u << 20},
        {"a UART that paces its echo at 100 KB/s", board_kind::paced_uart, 200000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fake_device dev(dir);
        vok_process vok(dir, {.args = {dev.path()}});
        ASSERT_TRUE(relaying(vok, dev));
        board b(c.kind, 100000);
        const std::string keys = letters(c.size);
        ASSERT_TRUE(play_board(
            vok, dev, b, keys,
            [&](const std::string &taken) { return taken.size() == keys.size() && b.quiet(); },
            milliseconds{120000}));
        EXPECT_EQ(b.lost(), 0u);
        std::string echoed;
        ASSERT_TRUE(vok.take(keys.size(), echoed, milliseconds{60000}));
        EXPECT_TRUE(echoed == keys) << "the echo differs from the paste";
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
    }
}

// While an output delay paces a paste, the device is read whole: what the
// board says is on the screen while the keys still go out.
TEST(Paste, BoardAnswersDuringADelayedPaste) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {"-o", "10", dev.path()}});
    ASSERT_TRUE(relaying(vok, dev));
    const std::string keys = letters(1000);
    vok.send(keys);
    ASSERT_EQ(dev.receive(1), "a");
    const std::string answer = std::string(20000, 'R');
    dev.send(answer);
    std::string shown;
    ASSERT_TRUE(vok.take(answer.size(), shown));
    EXPECT_TRUE(shown == answer);
    // The keys are still going: the pause paced them, not the screen.
    const size_t sent = 1 + dev.drain().size();
    EXPECT_LT(sent, keys.size());
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    RecordProperty("keys_out_when_answer_shown", static_cast<int>(sent));
}
