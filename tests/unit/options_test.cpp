// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"
#include "state.h"

#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

// Pins down which texts count as a number and what value they give. parse_integer_checked reports
// success and stores the value through its pointer, while parse_integer returns it or prints an
// error and exits with status 1. Leading blanks and a single sign are accepted, but nothing may
// follow the digits.
TEST(ParseInteger, AcceptsWholeDecimalNumbers) {
    const struct {
        const char *text;
        int32_t want;
    } cases[] = {
        {"42", 42},
        {" 42", 42},
        {"\t 8", 8},
        {"+7", 7},
        {"-1", -1},
        {"0", 0},
        {"-0", 0},
        // Decimal even with a leading zero: not octal.
        {"010", 10},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
    };
    for (const auto &c : cases) {
        // No row expects 12345, so a success that stores nothing is caught.
        int32_t value = 12345;
        EXPECT_TRUE(parse_integer_checked(c.text, &value)) << '"' << c.text << '"';
        EXPECT_EQ(value, c.want) << '"' << c.text << '"';
    }
}

TEST(ParseInteger, RejectsAnythingElse) {
    const char *const cases[] = {
        "",
        " ",
        "+",
        "-",
        "- 1",
        "12 ",
        "12\n",
        "96OO",
        "0x10",
        "1.5",
        "1e3",
        "abc",
        "4a",
        "++1",
        "+-1",
        " 1 2",
        // Does not fit 64 bits, either way.
        "9223372036854775808",
        "-9223372036854775809",
        "99999999999999999999",
    };
    for (const char *text : cases) {
        int32_t value = 0;
        EXPECT_FALSE(parse_integer_checked(text, &value)) << '"' << text << '"';
    }
}

// A value that fits 64 bits is cut, not refused: its low 32 bits are read as a signed number.
// 2147483648 is 0x80000000, which reads as INT32_MIN.
TEST(ParseInteger, CutsSixtyFourBitValuesToThirtyTwo) {
    const struct {
        const char *text;
        int32_t want;
    } cases[] = {
        {"4294967297", 1},           // 2^32 + 1
        {"4294967296", 0},           // 2^32
        {"2147483648", INT32_MIN},   // 2^31
        {"-2147483649", INT32_MAX},  // -(2^31) - 1
        {"4294967295", -1},          // 2^32 - 1
        {"9223372036854775807", -1}, // 2^63 - 1: low 32 bits all set
        {"-9223372036854775808", 0}, // -(2^63): low 32 bits clear
        {"5000000000", 705032704},   // 5e9 - 2^32
    };
    for (const auto &c : cases) {
        int32_t value = 12345;
        EXPECT_TRUE(parse_integer_checked(c.text, &value)) << c.text;
        EXPECT_EQ(value, c.want) << c.text;
    }
}

// parse_integer ends the process, so it runs in a child whose exit status and error output are
// matched.
TEST(ParseIntegerDeathTest, BadNumberPrintsErrorAndExits) {
    // The error goes to standard output; send it where the death test looks.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            parse_integer("96OO");
        },
        testing::ExitedWithCode(1), "^Error: Invalid digit\n$");
}

// Blanks and a sign must pass through the wrapper as well.
TEST(ParseInteger, GoodNumberIsReturned) {
    EXPECT_EQ(parse_integer(" -250"), -250);
}
