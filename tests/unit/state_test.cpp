// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"
#include "state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Covers the conversion between words and timestamp types, the cutting of long text in a message
// slot, and the return of the shared state to its defaults. The tests work on globals (settings,
// session and the message buffers), so each one writes or resets what it checks and none relies on
// another having run before it. Parsing is checked along two paths with one table: the setter that
// changes settings, and the plain parser that reports whether the word was known.
TEST(TimestampType, WordsGiveTypes) {
    const struct {
        const char *word;
        timestamp_type want;
        bool warns;
    } cases[] = {
        {nullptr, TIMESTAMP_24HOUR, false},
        {"24hour-start", TIMESTAMP_24HOUR_START, false},
        {"iso8601", TIMESTAMP_ISO8601, false},
        // Only the two words above are known; no word turns stamps off.
        {"24hour", TIMESTAMP_24HOUR, true},
        {"none", TIMESTAMP_24HOUR, true},
        {"ISO8601", TIMESTAMP_24HOUR, true},
        {"24hour-start ", TIMESTAMP_24HOUR, true},
        {"", TIMESTAMP_24HOUR, true},
    };
    const std::string warning =
        "Warning: Unknown timestamp type, falling back to '24hour' default format\n";
    for (const auto &c : cases) {
        const char *shown = c.word ? c.word : "(absent)";
        testing::internal::CaptureStdout();
        // No case expects TIMESTAMP_NONE, so the check below proves that the setter stores a type
        // even for an absent or unknown word.
        settings.timestamp = TIMESTAMP_NONE;
        set_timestamp_from_text(c.word);
        std::string printed = testing::internal::GetCapturedStdout();
        timestamp_type type;
        // The parser must fill in type even when it returns false: for "none" the result is false
        // and type is still TIMESTAMP_24HOUR.
        EXPECT_EQ(timestamp_type_from_text(c.word, type), !c.warns) << shown;
        EXPECT_EQ(type, c.want) << shown;
        EXPECT_EQ(settings.timestamp, c.want) << shown;
        EXPECT_EQ(printed, c.warns ? warning : "") << shown;
    }
}

TEST(TimestampType, Names) {
    const struct {
        uint32_t type;
        const char *want;
    } cases[] = {
        {TIMESTAMP_NONE, "none"},
        {TIMESTAMP_24HOUR, "24hour"},
        {TIMESTAMP_24HOUR_START, "24hour-start"},
        {TIMESTAMP_ISO8601, "iso8601"},
        {4, "unknown"},
        {7, "unknown"},
        {0xffffffffu, "unknown"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(timestamp_type_name(c.type), c.want) << c.type;
}

TEST(MessageSlot, LongTextIsCutTo999Characters) {
    std::string text(1500, 'x');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>('a' + i % 26);
    // The repeating alphabet makes a shifted or wrongly cut copy show up: the last character kept
    // is at index 998, and 998 % 26 = 10 gives 'k'.
    set_message(fatal_error, "%s", text.c_str());
    EXPECT_EQ(std::string(fatal_error), text.substr(0, 999));

    // A later message replaces the earlier one rather than adding to it.
    set_message(fatal_error, "Could not get line state: %s", "gone");
    EXPECT_STREQ(fatal_error, "Could not get line state: gone");
}

TEST(State, ResetRestoresDefaults) {
    // These values all differ from the defaults expected below, so a reset that skipped one of
    // them would fail.
    settings.baudrate = 9600;
    settings.timestamp = TIMESTAMP_ISO8601;
    session.standard_rate = false;
    session.rx_total = 99;
    strcpy(connect_error, "old");
    reset_state();
    EXPECT_EQ(settings.baudrate, 115200u);
    EXPECT_EQ(settings.databits, 8);
    EXPECT_STREQ(settings.flow, "none");
    EXPECT_EQ(settings.stopbits, 1);
    EXPECT_STREQ(settings.parity, "none");
    EXPECT_EQ(settings.timestamp, TIMESTAMP_NONE);
    EXPECT_EQ(settings.color, -1);
    EXPECT_STREQ(settings.tty, "");
    EXPECT_STREQ(settings.map, "");
    ASSERT_NE(settings.log_filename, nullptr);
    EXPECT_STREQ(settings.log_filename, "");
    EXPECT_TRUE(session.standard_rate);
    EXPECT_EQ(session.rx_total, 0u);
    EXPECT_EQ(session.fd, 0);
    EXPECT_STREQ(connect_error, "");
}
