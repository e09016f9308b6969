// SPDX-License-Identifier: GPL-2.0-or-later
#include "config_file.h"
#include "matcher.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// Checks how a device template is filled in, which configuration file is chosen, and how the
// profile picked by the command line ends up in the program's settings. Most tests go through the
// fixture's load(), which clears the previous state, writes a file under a scratch HOME and runs
// config_load on a made-up command line. Results are read back from the globals `config_file` and
// `settings`, so the cleanup and reset between loads are what keep the cases apart. Patterns are
// matched in this process unless a test switches to the matcher process, and messages are checked
// by capturing standard output.
TEST(TtyTemplate, FirstPercentSIsReplaced) {
    const struct {
        const char *pattern;
        const char *captured;
        const char *want;
    } cases[] = {
        {"/dev/ttyUSB%s", "2", "/dev/ttyUSB2"},
        {"/dev/ttyUSB%s", "12x", "/dev/ttyUSB12x"},
        {"/dev/ttyACM0", "2", "/dev/ttyACM0"},
        {"/dev/tty%sS", "1", "/dev/tty1S"},
        {"%s", "abc", "abc"},
        {"/dev/%s%s", "x", "/dev/x%s"},
        {"/dev/%n%s", "3", "/dev/%n3"},
        {"/dev/%%", "3", "/dev/%%"},
        {"/dev/%%%s", "3", "/dev/%%3"},
        {"/dev/%d", "3", "/dev/%d"},
        {"/dev/%", "3", "/dev/%"},
        // A captured text is user text too: not a format either.
        {"/dev/%s", "%s%n", "/dev/%s%n"},
        {"/dev/ttyUSB%s", nullptr, "/dev/ttyUSB"},
        {"", "2", ""},
    };
    // Only the first "%s" is special and everything else is copied as it stands: "/dev/%%%s" with
    // "3" gives "/dev/%%3", both leading percent signs kept. A null capture counts as empty text.
    // The result belongs to the caller, who frees it.
    for (const auto &c : cases) {
        char *got = expand_tty_template(c.pattern, c.captured);
        EXPECT_STREQ(got, c.want) << c.pattern;
        free(got);
    }
}

namespace {

// HOME and XDG_CONFIG_HOME point into a scratch directory for every test.
class ConfigFile : public testing::Test {
  protected:
    void SetUp() override {
        reset_state();
        // A process per load would be most of the time of these tests; the
        // matcher process has tests of its own below.
        match_patterns_here(true);
        home = dir.file("home");
        xdg = dir.file("xdg");
        // The environment belongs to the whole process, so both variables are set anew for each
        // test, overwriting what the user or an earlier test left there.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    }
    void TearDown() override {
        config_cleanup();
        // The switch is process-wide too; tests outside this fixture get the matcher process
        // again.
        match_patterns_here(false);
    }

    // Writes `text` as the file of the last candidate and loads it for `args`.
    void load(const std::string &text, std::vector<const char *> args) {
        // A test may call this many times. The old record is released and the settings go back to
        // their defaults first, so a key missing from the new file cannot seem set by an earlier
        // one.
        config_cleanup();
        reset_state();
        // This candidate is chosen only while the two before it do not exist, so a test using
        // load() must not create them.
        write_file(home + "/.vokrc", text);
        args.insert(args.begin(), "vok");
        // The array is a member so that it outlives this call. Its closing null is not counted:
        // {"usb2"} becomes "vok", "usb2", null with a count of 2.
        argv.assign(args.begin(), args.end());
        argv.push_back(nullptr);
        config_load(static_cast<int>(args.size()), const_cast<char **>(argv.data()));
    }

    // "(none)" stands for a missing record as well as for a record without a section, so tables
    // can compare plain strings without a null check.
    std::string section() const {
        return config_file && config_file->section ? config_file->section : "(none)";
    }
    std::string captured() const {
        return config_file && config_file->captured ? config_file->captured : "(none)";
    }

    temp_dir dir;
    std::string home, xdg;
    std::vector<const char *> argv;
};

} // namespace

TEST_F(ConfigFile, PathCandidates) {
    const std::string xdg_file = xdg + "/vok/vokrc";
    const std::string config_file_path = home + "/.config/vok/vokrc";
    const std::string dot_file = home + "/.vokrc";
    // The rows give the order of preference: the XDG file, then the one under .config, then
    // ~/.vokrc. The last is returned even when no file exists, as the first row shows.
    const struct {
        std::vector<std::string> present;
        std::string want;
    } cases[] = {
        {{}, dot_file},
        {{dot_file}, dot_file},
        {{config_file_path, dot_file}, config_file_path},
        {{xdg_file, config_file_path, dot_file}, xdg_file},
        {{xdg_file}, xdg_file},
    };
    for (const auto &c : cases) {
        // Files of the row before must go, or one with higher preference would still win.
        std::filesystem::remove_all(home);
        std::filesystem::remove_all(xdg);
        for (const auto &path : c.present)
            write_file(path, "");
        char *got = config_choose_path();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), c.want);
        free(got);
    }
}

TEST_F(ConfigFile, LoadRecordsThePathEvenWithoutAFile) {
    std::vector<const char *> args = {"vok", "/dev/ttyUSB0", nullptr};
    config_load(2, const_cast<char **>(args.data()));
    ASSERT_NE(config_file, nullptr);
    ASSERT_NE(config_file->path, nullptr);
    EXPECT_EQ(std::string(config_file->path), home + "/.vokrc");
    // The device argument alone makes no section: the record is there, but nothing was chosen.
    EXPECT_EQ(config_file->section, nullptr);
}

TEST_F(ConfigFile, ProfileChoice) {
    const std::string board = "[board]\npattern = board\nbaudrate = 9600\ntty = /dev/ttyACM0\n";
    const std::string usb = "[usb]\npattern = usb([0-9]+)\ntty = /dev/ttyUSB%s\n";
    // The loader compares the first argument that does not start with a dash with each section's
    // pattern, as plain text or as a regular expression. It does not apply the options itself, so
    // "-b 19200" after "board" leaves the file's 9600 in place.
    const struct {
        const char *name;
        std::string file;
        std::vector<const char *> args;
        std::string section;
        // The capture runs from the start of the group to the end of the argument, not to the end
        // of the group: bo(a)rd on "board" gives "ard", and usb([0-9]+) on "usb12x" gives "12x".
        // An exact match captures nothing itself but leaves an earlier capture: dev([0-9]+) takes
        // "7" from "dev7", and the later section with the pattern dev7 uses it for /dev/ttyS7.
        std::string captured;
        std::string tty;
        // 115200 is the default, so in rows without a match it shows that no key was applied, not
        // even one standing before the first section.
        uint32_t baudrate;
    } cases[] = {
        {"exact", board, {"board"}, "board", "(none)", "/dev/ttyACM0", 9600},
        {"exact, after options", board, {"-e", "board"}, "board", "(none)", "/dev/ttyACM0", 9600},
        {"device first, options after",
         board,
         {"board", "-b", "19200"},
         "board",
         "(none)",
         "/dev/ttyACM0",
         9600},
        // The scan does not know which options take a value.
        {"option value taken as argument",
         board,
         {"-b", "9600", "board"},
         "(none)",
         "(none)",
         "",
         115200},
        {"exact is exact", board, {"board2"}, "(none)", "(none)", "", 115200},
        {"no argument", board, {"-e"}, "(none)", "(none)", "", 115200},
        {"regex", usb, {"usb2"}, "usb", "2", "/dev/ttyUSB2", 115200},
        {"regex, capture to the end", usb, {"usb12x"}, "usb", "12x", "/dev/ttyUSB12x", 115200},
        {"regex matches anywhere", usb, {"myusb2x"}, "usb", "2x", "/dev/ttyUSB2x", 115200},
        {"regex without digits", usb, {"usbx"}, "(none)", "(none)", "", 115200},
        {"regex is case-sensitive", usb, {"USB2"}, "(none)", "(none)", "", 115200},
        {"anchored regex",
         "[a]\npattern = ^usb([0-9]+)$\ntty = /dev/ttyUSB%s\n",
         {"myusb2"},
         "(none)",
         "(none)",
         "",
         115200},
        {"group must capture text",
         "[a]\npattern = usb([0-9]*)\ntty = x%s\n",
         {"usbq"},
         "(none)",
         "(none)",
         "",
         115200},
        {"no group, no choice",
         "[a]\npattern = usb[0-9]+\ntty = x\n",
         {"usb1"},
         "(none)",
         "(none)",
         "",
         115200},
        {"no match reads nothing",
         "baudrate = 1200\n" + board,
         {"/dev/ttyS0"},
         "(none)",
         "(none)",
         "",
         115200},
        {"keys before a section apply to the profile",
         "baudrate = 1200\ntty = /dev/ttyS9\n" + usb,
         {"usb3"},
         "usb",
         "3",
         "/dev/ttyUSB3",
         1200},
        {"other sections are not applied",
         board + "[other]\nbaudrate = 2400\n",
         {"board"},
         "board",
         "(none)",
         "/dev/ttyACM0",
         9600},
        {"last match wins",
         "[a]\npattern = board\nbaudrate = 1200\n[b]\npattern = bo(a)rd\nbaudrate = 2400\n",
         {"board"},
         "b",
         "ard",
         "",
         2400},
        {"an exact match keeps the earlier capture",
         "[r]\npattern = dev([0-9]+)\n[e]\npattern = dev7\ntty = /dev/ttyS%s\n",
         {"dev7"},
         "e",
         "7",
         "/dev/ttyS7",
         115200},
        {"a later key wins",
         board + "baudrate = 57600\n",
         {"board"},
         "board",
         "(none)",
         "/dev/ttyACM0",
         57600},
    };
    for (const auto &c : cases) {
        // Each row starts from fresh settings, so the order of the rows does not matter.
        load(c.file, c.args);
        EXPECT_EQ(section(), c.section) << c.name;
        EXPECT_EQ(captured(), c.captured) << c.name;
        EXPECT_STREQ(settings.tty, c.tty.c_str()) << c.name;
        EXPECT_EQ(settings.baudrate, c.baudrate) << c.name;
    }
}

TEST_F(ConfigFile, KeyConversions) {
    load("[b]\npattern = b\n"
         "databits =  7x\nstopbits = 2\nflow = hard\nparity = odd\noutput-delay = -20\n"
         "no-autoconnect = 3\nlocal-echo = 1\ntimestamp = iso8601\nlog-filename = b.log\n"
         "map = ODELBS,INLCRNL\ncolor = 300\nlog = yes\nunknown-key = 5\n",
         {"b"});
    // Numbers are read from the front: the extra space before "7x" is skipped and the "x" after it
    // dropped.
    EXPECT_EQ(settings.databits, 7);
    EXPECT_EQ(settings.stopbits, 2);
    EXPECT_STREQ(settings.flow, "hard");
    EXPECT_STREQ(settings.parity, "odd");
    EXPECT_EQ(settings.output_delay, -20);
    EXPECT_TRUE(settings.no_autoconnect);
    EXPECT_TRUE(settings.local_echo);
    EXPECT_EQ(settings.timestamp, TIMESTAMP_ISO8601);
    EXPECT_STREQ(settings.log_filename, "b.log");
    EXPECT_STREQ(settings.map, "ODELBS,INLCRNL");
    // The loader stores the number as given, without holding it to a range. The unknown key at the
    // end of the file does not disturb the others.
    EXPECT_EQ(settings.color, 300);
    // Only a non-zero number switches a flag on.
    EXPECT_FALSE(settings.log);

    const struct {
        const char *value;
        bool on;
    } flags[] = {{"1", true},  {"yes", false}, {"0", false},
                 {"-1", true}, {" 2", true},   {"true", false}};
    // Both flags get the same value, to show that they share one rule: "-1" and " 2" are non-zero
    // numbers, while "yes" and "true" have no digits and leave the flag off.
    for (const auto &f : flags) {
        load(std::string("[b]\npattern = b\nlog = ") + f.value + "\nno-autoconnect = " + f.value +
                 "\n",
             {"b"});
        EXPECT_EQ(settings.log, f.on) << f.value;
        EXPECT_EQ(settings.no_autoconnect, f.on) << f.value;
    }
}

TEST_F(ConfigFile, TimestampKeyWarnsForUnknownWords) {
    testing::internal::CaptureStdout();
    load("[b]\npattern = b\ntimestamp = none\n", {"b"});
    std::string printed = testing::internal::GetCapturedStdout();
    // "none" is not a word this key knows, so it does not turn timestamps off but selects the
    // 24-hour format like any other unknown word.
    EXPECT_EQ(settings.timestamp, TIMESTAMP_24HOUR);
    EXPECT_EQ(printed,
              "Warning: Unknown timestamp type, falling back to '24hour' default format\n");
}

// Reported alike wherever the pattern is compiled.
TEST_F(ConfigFile, BrokenPatternIsReportedAndChoosesNothing) {
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "matched here" : "matcher process");
        // This has to come before load(), which does the matching; TearDown sets the default
        // again.
        match_patterns_here(here);
        testing::internal::CaptureStdout();
        // The group is never closed, so the pattern does not compile, although "usb2" would fit
        // the intended one.
        load("[bad]\npattern = usb([0-9]+\ntty = /dev/ttyUSB%s\nbaudrate = 1200\n", {"usb2"});
        std::string printed = testing::internal::GetCapturedStdout();
        // rfind from position 0 can match only at the start, so this tests the prefix. The text
        // after it comes from the regex library and varies, so only its form is checked: one line,
        // ended by a newline.
        EXPECT_EQ(printed.rfind("reg error: ", 0), 0u) << printed;
        // Fatal, because back() on an empty string is undefined.
        ASSERT_FALSE(printed.empty());
        EXPECT_EQ(printed.back(), '\n');
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        // The fixed part is 12 characters long, so the whole line may have at most 139.
        EXPECT_LE(printed.size(), std::string("reg error: \n").size() + 127);
        EXPECT_EQ(section(), "(none)");
        EXPECT_STREQ(settings.tty, "");
        EXPECT_EQ(settings.baudrate, 115200u);
    }
}

TEST_F(ConfigFile, BrokenPatternDoesNotStopLaterOnes) {
    testing::internal::CaptureStdout();
    load("[bad]\npattern = (\n[good]\npattern = usb([0-9]+)\nbaudrate = 1200\n", {"usb2"});
    // The message has a test of its own; it is captured here only to keep it out of the test
    // output.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(section(), "good");
    EXPECT_EQ(settings.baudrate, 1200u);
}

// Back references are the user's to use: the pattern goes to the matcher as
// written (the process's or the one here alike), and a backslash inside a bracket expression stays
// an ordinary character.
TEST_F(ConfigFile, BackReferencesChooseTheirSection) {
    // A match is again captured from the group to the end: in "myaabaa" the group takes "aa", "b"
    // follows and \1 repeats "aa", giving "aabaa". In the last two rows \1 is no back reference:
    // the bracket holds a backslash and a "1", and the doubled backslash stands for a literal one
    // before "1".
    const struct {
        const char *pattern, *arg, *section, *captured;
    } cases[] = {
        {"(dev)\\1", "devdev", "x", "devdev"},   {"(dev)\\1", "devdav", "(none)", "(none)"},
        {"my(a+)b\\1", "myaabaa", "x", "aabaa"}, {"(a)[[:alpha:]]\\1", "aba", "x", "aba"},
        {"x[\\1]y(b)", "x1yb", "x", "b"},        {"x\\\\1(b)", "x\\1b", "x", "b"},
    };
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "matched here" : "matcher process");
        match_patterns_here(here);
        for (const auto &c : cases) {
            testing::internal::CaptureStdout();
            load(std::string("[x]\npattern = ") + c.pattern + "\n", {c.arg});
            // Silence shows that the pattern compiled, so a row expecting "(none)" failed to match
            // and was not rejected.
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.pattern;
            EXPECT_EQ(section(), c.section) << c.pattern;
            EXPECT_EQ(captured(), c.captured) << c.pattern;
            config_cleanup();
        }
    }
}

// HOME is used as it is; only an empty XDG_CONFIG_HOME counts as unset.
TEST_F(ConfigFile, PathFromTheEnvironmentAsItIs) {
    const struct {
        const char *name;
        const char *home; // nullptr: unset
        const char *xdg;  // nullptr: unset
        const char *want; // nullptr: no path at all
    } cases[] = {
        {"HOME unset", nullptr, nullptr, nullptr},
        {"HOME empty", "", nullptr, "/.vokrc"},
        {"XDG_CONFIG_HOME empty", "h", "", "h/.vokrc"},
        {"XDG_CONFIG_HOME alone, its file missing", nullptr, "x", nullptr},
    };
    for (const auto &c : cases) {
        // These changes need no undoing here, as SetUp sets both variables again before the next
        // test of this fixture.
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        if (c.xdg)
            setenv("XDG_CONFIG_HOME", c.xdg, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // With an empty HOME the second candidate is an absolute path at the root of the file
        // system, outside the scratch directory, where a real file would be chosen instead.
        if (c.home && c.home[0] == '\0' && access("/.config/vok/vokrc", F_OK) == 0)
            continue; // this machine has a file there of its own
        char *got = config_choose_path();
        // A null result is turned into "(none)" on both sides, since a std::string cannot be made
        // from a null pointer.
        EXPECT_EQ(got ? std::string(got) : "(none)", c.want ? c.want : "(none)") << c.name;
        free(got);
    }
}

TEST_F(ConfigFile, CleanupLeavesNoRecord) {
    load("[board]\npattern = board\ntty = /dev/ttyACM0\nflow = soft\n", {"board"});
    // Without a record at this point the check after the cleanup would prove nothing.
    ASSERT_NE(config_file, nullptr);
    config_cleanup();
    EXPECT_EQ(config_file, nullptr);
    // A second cleanup (the exit handler after a test's own) is harmless.
    config_cleanup();
}

// The keys after a bad baudrate are neither applied nor heard from, as where
// the program stops at once; the loader leaves the stop to its caller.
TEST_F(ConfigFile, BadBaudrateStops) {
    // The rate is written with two letters O, not zeros. The keys after it are there as traces:
    // going on would print a warning for "bogus" and change the data bits from 8 to 7.
    write_file(home + "/.vokrc",
               "[board]\npattern = board\nbaudrate = 96OO\ntimestamp = bogus\ndatabits = 7\n");
    const char *args[] = {"vok", "-h", "board", nullptr};
    testing::internal::CaptureStdout();
    // config_load is called directly because load() drops its result. The dash in "-h" makes the
    // scan pass over it, so "board" still picks the profile.
    EXPECT_EQ(config_load(3, const_cast<char **>(args)), START_STOP_FAILURE);
    // The whole output is compared, so a timestamp warning after the error would fail the test.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Invalid digit\n");
    EXPECT_EQ(settings.databits, 8);
    EXPECT_EQ(settings.baudrate, 115200u);
}
