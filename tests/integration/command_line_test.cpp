// SPDX-License-Identifier: GPL-2.0-or-later
// What the command line alone decides: the usage, the informational options
// and the argument errors. None of these may touch the terminal's modes.
#include "harness.h"

#include <filesystem>

using namespace vok_test;

namespace {

// A name that is not the binary's own, so the usage line must use argv[0].
const std::string program = "vok-under-test";

// The expected text must match the program's output byte for byte, down to the blank line at the
// end. Only argv0 varies, so a changed option or default in the program's help has to be changed
// here too.
std::string usage_text(const std::string &argv0) {
    return "Usage: " + argv0 +
           " [<options>] <tty-device>\n"
           "\n"
           "Options:\n"
           "  -b, --baudrate <bps>        Baud rate (default: 115200)\n"
           "  -d, --databits 5|6|7|8      Data bits (default: 8)\n"
           "  -f, --flow hard|soft|none   Flow control (default: none)\n"
           "  -s, --stopbits 1|2          Stop bits (default: 1)\n"
           "  -p, --parity odd|even|none  Parity (default: none)\n"
           "  -o, --output-delay <ms>     Output delay (default: 0)\n"
           "  -n, --no-autoconnect        Disable automatic connect\n"
           "  -e, --local-echo            Enable local echo\n"
           "  -t, --timestamp[=<format>]  Enable timestamp (default: 24hour)\n"
           "  -L, --list-devices          List available serial devices\n"
           "  -l, --log[=<filename>]      Log to file\n"
           "  -m, --map <flags>           Map special characters\n"
           "  -c, --color <code>          Colorize vok text\n"
           "  -v, --version               Display version\n"
           "  -h, --help                  Display help\n"
           "\n"
           "See the man page for more details.\n"
           "\n"
           "In session, press ctrl-t q to quit.\n"
           "\n";
}

// Cases are filled in by position, so the order of the fields matters. The program's own name is
// not part of args; check_plain passes it separately as argv0.
struct plain_case {
    const char *name;
    std::vector<std::string> args;
    // Written with a bare \n, which check_plain turns into the terminal's \r\n through onlcr.
    std::string output; // on standard output, before any raw mode
    int status;
};

// Runs one case to its end and checks everything a user could see: the text
// on the terminal, silence on standard error, the status and the modes.
void check_plain(const plain_case &c) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    vok_process vok(dir, {.args = c.args, .argv0 = program});
    // Waiting for the exit comes first, so that the output and modes checked below are final. The
    // EXPECT checks do not return on failure, so one bad case still lets the rest run.
    EXPECT_EQ(vok.wait_exit(), exited(c.status));
    // Both sides are escaped, so that a mismatch in control bytes such as \r or \033 can be read
    // in the failure message.
    EXPECT_EQ(escape(vok.output()), escape(onlcr(c.output)));
    EXPECT_EQ(escape(vok.errors()), "");
    EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before())) << describe(vok.modes());
}

} // namespace

TEST(CommandLine, UsageAndHelp) {
    // An empty command line is a request for help with status 0, while options without a device
    // are an error: see "no device" below, where -e alone ends with 1.
    const plain_case cases[] = {
        {"no arguments at all", {}, usage_text(program), 0},
        {"-h", {"-h"}, usage_text(program), 0},
        {"--help, even with a device", {"--help", "ttyS0"}, usage_text(program), 0},
    };
    for (const auto &c : cases)
        check_plain(c);
}

// These errors are expected on standard output, since check_plain demands an empty standard error.
// The two numbers lie just outside the signed 64-bit range: 9223372036854775808 is 2^63, one above
// the largest value, and -9223372036854775809 is one below the smallest. The unknown-argument
// message puts a space after each word, hence the one before its \n.
TEST(CommandLine, ArgumentErrors) {
    const plain_case cases[] = {
        {"letters O in a rate", {"-b", "96OO", "ttyS0"}, "Error: Invalid digit\n", 1},
        {"empty rate", {"--baudrate=", "ttyS0"}, "Error: Invalid digit\n", 1},
        {"rate past 64 bits", {"-b", "9223372036854775808", "ttyS0"}, "Error: Invalid digit\n", 1},
        {"delay below 64 bits",
         {"-o", "-9223372036854775809", "ttyS0"},
         "Error: Invalid digit\n",
         1},
        {"blanks only", {"-d", "  ", "ttyS0"}, "Error: Invalid digit\n", 1},
        {"a sign alone", {"-s", "+", "ttyS0"}, "Error: Invalid digit\n", 1},
        {"text after the digits", {"-o", "10ms", "ttyS0"}, "Error: Invalid digit\n", 1},
        {"colour one past the last", {"-c", "256", "ttyS0"}, "Error: Invalid color code\n", 1},
        {"no device", {"-e"}, "Error: Missing device name\n", 1},
        {"two extra arguments", {"ttyS0", "one", "two"}, "Error: Unknown argument one two \n", 1},
        // An optional value must be attached: iso8601 becomes the device.
        {"detached timestamp value",
         {"-t", "iso8601", "ttyS0"},
         "Error: Unknown argument ttyS0 \n",
         1},
    };
    for (const auto &c : cases)
        check_plain(c);
}

// Unlike the errors above, these leave standard output empty, so check_plain does not fit and the
// checks are spelled out.
TEST(CommandLine, OptionParserDiagnosticsGoToStandardError) {
    const struct {
        std::vector<std::string> args;
        std::string diagnostic;
    } cases[] = {
        {{"--bogus", "ttyS0"}, "vok: unrecognized option '--bogus'\n"},
        {{"-x", "ttyS0"}, "vok: invalid option -- 'x'\n"},
        {{"ttyS0", "-b"}, "vok: option requires an argument -- 'b'\n"},
        {{"ttyS0", "--map"}, "vok: option '--map' requires an argument\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.diagnostic);
        temp_dir dir;
        // The diagnostics begin with the name the program was started under, so argv0 has to be
        // "vok" to match the "vok: " prefix in the table.
        vok_process vok(dir, {.args = c.args, .argv0 = "vok"});
        EXPECT_EQ(vok.wait_exit(), exited(1));
        EXPECT_EQ(escape(vok.errors()), escape(c.diagnostic));
        EXPECT_EQ(escape(vok.output()), "");
        EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before())) << describe(vok.modes());
    }
}

TEST(CommandLine, NegativeColourListsAllColours) {
    std::string list = "Available color codes:\n";
    // Codes 0 to 255 are listed, which agrees with 256 being refused in ArgumentErrors. Code 7,
    // for example, gives " \033[1;38;5;7mThis is color code 7\033[0m\n".
    for (int code = 0; code < 256; ++code)
        list += " \033[1;38;5;" + std::to_string(code) + "mThis is color code " +
                std::to_string(code) + "\033[0m\n";
    check_plain({"-c -1", {"-c", "-1"}, list, 0});
}

TEST(CommandLine, VersionComesFirst) {
    temp_dir dir;
    vok_process vok(dir, {.args = {"-v"}});
    EXPECT_EQ(vok.wait_exit(), exited(0));
    // VOK_VERSION must be a string literal, because it is joined to its neighbours at compile
    // time. The \r that onlcr adds counts in the size used for the cut below.
    const std::string first_line = onlcr("vok v" VOK_VERSION "\n");
    // Only the first line is compared, so whatever follows it may change freely. Output shorter
    // than that line fails the comparison rather than throwing.
    EXPECT_EQ(escape(vok.output().substr(0, first_line.size())), escape(first_line));
    EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before())) << describe(vok.modes());
}

TEST(CommandLine, ListingIgnoresOtherArguments) {
    // The cases expect an empty listing, which holds only where no serial device is present, so
    // the test is skipped before any process starts.
    if (std::filesystem::exists("/dev/serial/by-id"))
        GTEST_SKIP() << "this machine has serial devices; the listing would not be empty";
    // The listing wins wherever its option stands, and the extra word "more" brings no
    // unknown-argument error.
    const plain_case cases[] = {
        {"-L alone", {"-L"}, "", 0},
        {"-L with extra arguments", {"-L", "ttyS0", "more"}, "", 0},
        {"--list-devices after a device", {"ttyS0", "--list-devices"}, "", 0},
    };
    for (const auto &c : cases)
        check_plain(c);
}
