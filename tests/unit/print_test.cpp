// SPDX-License-Identifier: GPL-2.0-or-later
#include "log.h"
#include "print.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the exact bytes that reach the screen for device data, status lines and local echo. The
// renderers print_hex and print_normal write single bytes, while status_print, warning_print and
// error_print wrap a message in a carriage return, the prefix from build_color_prefix, a time and
// a reset code. The two kinds meet in pending_newline, which says that a data line is still open
// when a message comes. Each test reads the output through screen.take(), which also empties the
// capture for the next step.
class Print : public testing::Test {
  protected:
    void SetUp() override {
        reset_state();
        pending_newline = false;
        color_prefix[0] = '\0';
    }
    screen_capture screen;
};

} // namespace

// Each byte becomes two lowercase digits and a space, except CR and LF, which pass through
// unchanged so that lines still break in hex mode.
TEST_F(Print, HexRendering) {
    const struct {
        unsigned char byte;
        const char *want;
    } cases[] = {
        {'A', "41 "},  {0x00, "00 "}, {0xff, "ff "}, {0xab, "ab "}, {0x7f, "7f "},
        {0x09, "09 "}, {'\r', "\r"},  {'\n', "\n"},  {0x14, "14 "}, {0x1b, "1b "},
    };
    for (const auto &c : cases) {
        print_hex(c.byte);
        EXPECT_EQ(screen.take(), c.want) << static_cast<int>(c.byte);
    }
    // Taken as unsigned char so that '\xff' becomes 255 even where plain char is signed.
    for (unsigned char c : {'A', '\0', '\xff', '\r', '\n'})
        print_hex(c);
    EXPECT_EQ(screen.take(), "41 00 ff \r\n");
}

TEST_F(Print, NormalRenderingIsTheByteItself) {
    for (unsigned char c : {'a', '\0', '\xff', '\r', '\n', '\x14'})
        print_normal(c);
    // The length is given because the text holds a NUL, at which a plain C string would end after
    // the "a".
    EXPECT_EQ(screen.take(), std::string("a\0\xff\r\n\x14", 6));
}

// Any negative color gives bold alone; zero and above is written as a palette number, so 0 is a
// real color and not "none".
TEST_F(Print, ColorPrefix) {
    const struct {
        int32_t color;
        const char *want;
    } cases[] = {
        {-1, "\033[1m"},
        {-200, "\033[1m"},
        {0, "\033[1;38;5;0m"},
        {196, "\033[1;38;5;196m"},
        {255, "\033[1;38;5;255m"},
        // Values from the configuration file are not range-checked.
        {1000, "\033[1;38;5;1000m"},
    };
    for (const auto &c : cases) {
        settings.color = c.color;
        build_color_prefix();
        EXPECT_STREQ(color_prefix, c.want) << c.color;
    }
}

TEST_F(Print, FrameBytes) {
    settings.color = 196;
    build_color_prefix();
    status_print("Connected");
    warning_print("Could not open tty device (%s)", "No such file or directory");
    error_print("Not a tty device");
    // The time changes from run to run, so both sides are masked before they are compared.
    EXPECT_EQ(mask_digits(screen.take()),
              mask_digits("\r\033[1;38;5;196m[00:00:00.000] Connected\033[0m\r\n"
                          "\r\033[1;38;5;196m[00:00:00.000] Warning: Could not open tty "
                          "device (No such file or directory)\033[0m\r\n"
                          "\r\033[1;38;5;196m[00:00:00.000] Error: Not a tty device\033[0m\r\n"));
}

// With an empty prefix the frame still ends in the reset code.
TEST_F(Print, FrameWithoutPrefixBeforeItIsBuilt) {
    status_print("set %s to %s", "DTR", "LOW");
    EXPECT_EQ(mask_digits(screen.take()), "\r[DD:DD:DD.DDD] set DTR to LOW\033[0m\r\n");
}

TEST_F(Print, MessageIsNotCutShort) {
    std::string path(1500, 'p');
    status_print("Saved log to file %s", path.c_str());
    std::string text = screen.take();
    // The search starts after the time and runs to the line end, so a message cut anywhere, or one
    // that lost its reset code, is not found.
    EXPECT_NE(text.find("] Saved log to file " + path + "\033[0m\r\n"), std::string::npos);
}

TEST_F(Print, StatusEndsAnOpenDataLineOnce) {
    // Device data "abc" without a line end.
    print_normal('a');
    print_normal('b');
    print_normal('c');
    // Set by hand here. The first status_print writes one line feed for it and clears it, so the
    // second adds none.
    pending_newline = true;
    status_print("first");
    status_print("second");
    std::string text = screen.take();
    EXPECT_EQ(mask_digits(text), "abc\n\r[DD:DD:DD.DDD] first\033[0m\r\n"
                                 "\r[DD:DD:DD.DDD] second\033[0m\r\n");
    EXPECT_FALSE(pending_newline);
}

TEST_F(Print, WarningMidLineAddsNoBreak) {
    print_normal('a');
    pending_newline = true;
    warning_print("Could not write to tty device");
    // The warning leaves the flag set, so the break is still owed and the next status message
    // writes it.
    EXPECT_TRUE(pending_newline);
    status_print("after");
    EXPECT_EQ(mask_digits(screen.take()),
              "a\r[DD:DD:DD.DDD] Warning: Could not write to tty device\033[0m\r\n"
              "\n\r[DD:DD:DD.DDD] after\033[0m\r\n");
    EXPECT_FALSE(pending_newline);
}

TEST_F(Print, LocalEcho) {
    temp_dir dir;
    const std::string log_path = dir.file("echo.log");
    settings.log = true;
    log_open(log_path.c_str());

    // Off: neither screen nor log.
    local_echo('x');
    EXPECT_EQ(screen.take(), "");

    // On: through the current renderer on screen, raw into the log.
    settings.local_echo = true;
    // Hex mode makes the two outputs differ: for 'A' the screen gets "41 " and the log the byte
    // itself.
    session.hex_mode = true;
    local_echo('A');
    local_echo('\r');
    EXPECT_EQ(screen.take(), "41 \r");
    // The echo ended in a carriage return, so no data line counts as open.
    EXPECT_FALSE(pending_newline);

    // Closed before the file is read, so that everything logged is in it.
    log_close();
    screen.take();
    // The 'x' typed while echo was off must be missing here.
    EXPECT_EQ(read_file(log_path), "A\r");
}
