// SPDX-License-Identifier: GPL-2.0-or-later
// Hostile command lines and configuration files against the real binary.
// Every case must end with its own message and exit status: no signal, no
// hang, no stray output. Errors in the arguments or the file are found before
// the terminal is touched, so most cases run with plain pipes; cases that get
// as far as opening the device run under a pseudo-terminal.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vok_test::exit_status;
using vok_test::temp_dir;

// Generous: the machine is shared. A case that takes this long has hung.
constexpr auto run_limit = 60s;

// An absolute path whose directory does not exist either, so opening it fails with "No such file
// or directory" whatever devices the machine has.
const std::string missing_device = "/nonexistent-vok-dir/ttyUSB9";
// 102400 bytes, below the 128 KiB that Linux allows for a single argument string. A longer one
// would make execve fail, and the program would not start at all.
const std::string kb100(100 * 1024, 'x');

// The separator belongs to the piece, so it also ends the result: repeat("x ", 3) gives "x x x "
// with the last blank, just as the program's list of unknown arguments ends.
std::string repeat(const std::string &piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; i++)
        out += piece;
    return out;
}

// A key sent once the output shows `wait_for` (after the previous step's match).
struct step {
    std::string wait_for;
    std::string send;
};

struct run_result {
    std::string out; // standard output (and standard error under a pty)
    std::string err;
    exit_status status;
};

// One start of the program. The builders below fill this by position, so a new or moved field
// means changing each of their return lines.
struct invocation {
    std::vector<std::string> args;
    // Unset means that no file is written, which differs from a file that is empty.
    std::optional<std::string> config;
    bool pty = false;
    // Carried out by run_with_pty only; the runner with pipes gives the program no input and
    // ignores them.
    std::vector<step> steps;
    // Changes the name the program sees as argv[0]. The file executed is VOK_BINARY either way.
    std::optional<std::string> argv0;
};

// HOME and XDG_CONFIG_HOME point into the run's directory, which is the
// working directory, so relative device paths never reach a real file; the
// environment is only this, so nothing of the caller's reaches the program.
vok_test::launch vok_launch(const temp_dir &box, const invocation &inv) {
    vok_test::launch what;
    what.program = VOK_BINARY;
    what.args = {inv.argv0.value_or(VOK_BINARY)};
    what.args.insert(what.args.end(), inv.args.begin(), inv.args.end());
    what.env = {
        "HOME=" + box.file("home"),
        "XDG_CONFIG_HOME=" + box.file("xdg"),
        "PATH=/usr/bin:/bin",
        "LC_ALL=C",
        "TERM=dumb",
    };
    what.cwd = box.path();
#ifndef VOK_NO_MEMORY_CAP
    what.memory_cap = 1ul << 30;
#endif
    return what;
}

// Cut off at zero because poll takes a negative timeout as "wait forever". With 1500 ms left it
// gives 1500; two seconds past the deadline it gives 0, and poll returns at once.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void finish(pid_t pid, run_result &r) {
    if (r.status.timed_out)
        kill(pid, SIGKILL);
    vok_test::reap(pid, r.status, true);
}

// Standard input on /dev/null, both outputs on pipes read to their end.
run_result run_with_pipes(const temp_dir &box, const invocation &inv) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    vok_test::launch what = vok_launch(box, inv);
    what.in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    what.out = out_pipe[1];
    what.err = err_pipe[1];
    const pid_t pid = vok_test::start_process(what).child;
    close(what.in);
    close(out_pipe[1]);
    close(err_pipe[1]);
    run_result r;
    auto deadline = std::chrono::steady_clock::now() + run_limit;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        int ready = poll(fds, 2, remaining_ms(deadline));
        if (ready == 0) {
            r.status.timed_out = true;
            break;
        }
        if (ready < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    finish(pid, r);
    return r;
}

// Everything on one pty, the keys of `inv.steps` typed as their text shows.
run_result run_with_pty(const temp_dir &box, const invocation &inv) {
    // Output post-processing off from the start: the program restores the
    // terminal before its last line, and the line must reach us as written.
    int master = -1, slave = -1;
    vok_test::open_pty(master, slave, &vok_test::screen_size);
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave, TCSANOW, &t);
    }
    vok_test::launch what = vok_launch(box, inv);
    what.in = what.out = what.err = what.terminal = slave;
    const pid_t pid = vok_test::start_process(what).child;
    // Ours closed, the master reports EIO once the program has closed its
    // side of the terminal.
    close(slave);
    run_result r;
    auto deadline = std::chrono::steady_clock::now() + run_limit;
    size_t next_step = 0, searched_from = 0;
    for (;;) {
        if (next_step < inv.steps.size()) {
            size_t at = r.out.find(inv.steps[next_step].wait_for, searched_from);
            if (at != std::string::npos) {
                searched_from = at + inv.steps[next_step].wait_for.size();
                const std::string &keys = inv.steps[next_step].send;
                if (write(master, keys.data(), keys.size()) < 0)
                    break;
                next_step++;
                continue;
            }
        }
        struct pollfd fd = {master, POLLIN, 0};
        int ready = poll(&fd, 1, remaining_ms(deadline));
        if (ready == 0) {
            r.status.timed_out = true;
            break;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        char buf[65536];
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            break; // EIO: the program has closed its side of the terminal.
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    finish(pid, r);
    return r;
}

run_result run(const invocation &inv) {
    temp_dir box("vok-robust");
    std::filesystem::create_directories(box.file("home"));
    std::filesystem::create_directories(box.file("xdg/vok"));
    if (inv.config)
        box.write_config(*inv.config);
    return inv.pty ? run_with_pty(box, inv) : run_with_pipes(box, inv);
}

// What a case must produce.
struct expectation {
    // The usual outcome is a refusal, so status 1 is the default; cases that end well set 0.
    int status = 1;
    // Unset means no comparison, while an empty string demands that nothing at all was printed.
    std::optional<std::string> exact; // the whole of standard output
    // Empty switches this check off, so a case that clears it must say what it wants in another
    // field.
    std::string ends_with;            // the last bytes of standard output
    // Each piece may appear anywhere; their order is not checked.
    std::vector<std::string> contains;
    std::optional<std::string> starts_with;
    bool stderr_used = false; // the option parser's diagnostic
};

// The name becomes part of the test's name, so it must be unique within its suite and made of
// letters, digits and underscores as gtest requires.
struct hostile_case {
    std::string name;
    invocation inv;
    expectation want;
};

// The error reporter's line; before the colour prefix is built it has none.
std::string error_line(const std::string &message) {
    // Starts at the bracket that closes the time stamp, because the time before it differs from
    // run to run. The text is compared from there up to the colour reset and the line end.
    return "] Error: " + message + "\033[0m\r\n";
}

// Valid settings reach the terminal setup: with standard input on /dev/null
// that is where the program stops.
expectation accepted_without_terminal() {
    // Proves that the options passed every check: the program got as far as reading the terminal
    // settings, which fails on /dev/null.
    expectation e;
    e.ends_with = error_line("Saving current stdin settings failed");
    return e;
}

// Valid settings under a terminal: the banner, then the device cannot be opened.
expectation opened_missing(const std::string &reason = "No such file or directory") {
    expectation e;
    // The banner pieces are checked separately from the last line, which leaves room for output
    // before and between them. A case may add further pieces to the list.
    e.contains = {"] vok v" VOK_VERSION "\033[0m\r\n", "] Press ctrl-t q to quit\033[0m\r\n"};
    e.ends_with = error_line("Could not open tty device (" + reason + ")");
    return e;
}

// For messages printed bare, without stamp or colour: the whole of standard output must equal the
// text.
expectation plain(const std::string &text, int status = 1) {
    expectation e;
    e.exact = text;
    e.status = status;
    return e;
}

expectation fatal(const std::string &message) {
    expectation e;
    e.ends_with = error_line(message);
    // The bracket directly after the CR means that no colour sequence stands between them, so the
    // error came before the prefix was built.
    e.starts_with = "\r[";
    return e;
}

// The wording comes from the C library's option parser, so it is enough that standard error has
// something and standard output nothing.
expectation diagnostic() {
    expectation e;
    e.exact = "";
    e.stderr_used = true;
    return e;
}

invocation cmdline(std::vector<std::string> args) {
    return {std::move(args), {}, false, {}, {}};
}

// Command line plus -n and a device that does not exist, under a terminal.
invocation session(std::vector<std::string> args, std::optional<std::string> config = {}) {
    // With -n the missing device ends the program with an error; without it the program would wait
    // for the device until the time limit.
    args.push_back("-n");
    args.push_back(missing_device);
    return {std::move(args), std::move(config), true, {}, {}};
}

// For settings that are refused before a terminal is needed, so pipes are enough and -n is not.
invocation with_config(std::string config, std::vector<std::string> args) {
    return {std::move(args), std::move(config), false, {}, {}};
}

// Unlike session(), this adds no device: the caller's argument is what the patterns are matched
// against, so it must be chosen to fit the configuration.
invocation with_config_pty(std::string config, std::vector<std::string> args) {
    args.push_back("-n");
    return {std::move(args), std::move(config), true, {}, {}};
}

// Makes output readable in failure messages: "\r[" becomes "\x0d[". The loop uses unsigned char,
// as a negative char would be widened and printed with too many digits.
std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text.substr(0, 400)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    // Only the first 400 bytes are shown, followed by the true length: kb100 ends in "... (102400
    // bytes)".
    return text.size() > 400 ? out + "... (" + std::to_string(text.size()) + " bytes)" : out;
}

void check(const run_result &r, const expectation &want) {
    ASSERT_FALSE(r.status.timed_out)
        << "no end within the time limit; output so far: " << printable(r.out);
    ASSERT_EQ(r.status.signal, 0) << "killed by signal " << strsignal(r.status.signal)
                                  << "; output " << printable(r.out) << " / " << printable(r.err);
    EXPECT_EQ(r.status.code, want.status) << printable(r.out) << " / " << printable(r.err);
    if (want.exact) {
        EXPECT_TRUE(r.out == *want.exact)
            << "got " << printable(r.out) << "\nwant " << printable(*want.exact);
    }
    if (!want.ends_with.empty()) {
        bool ends = r.out.size() >= want.ends_with.size() &&
                    r.out.compare(r.out.size() - want.ends_with.size(), std::string::npos,
                                  want.ends_with) == 0;
        EXPECT_TRUE(ends) << "got "
                          << printable(r.out.size() > 300 ? r.out.substr(r.out.size() - 300)
                                                          : r.out)
                          << "\nwant the end " << printable(want.ends_with);
    }
    if (want.starts_with) {
        EXPECT_EQ(r.out.rfind(*want.starts_with, 0), 0u) << printable(r.out);
    }
    for (const auto &piece : want.contains)
        EXPECT_NE(r.out.find(piece), std::string::npos)
            << "missing " << printable(piece) << " in " << printable(r.out);
    if (want.stderr_used) {
        EXPECT_FALSE(r.err.empty());
    } else if (!r.err.empty()) {
        ADD_FAILURE() << "unexpected standard error: " << printable(r.err);
    }
}

// Keeps gtest from dumping the 100 kB arguments as bytes.
[[maybe_unused]] void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.name;
}

// Has no state of its own; it ties the rows of both suites, command lines and configuration files,
// to the one test body below.
class hostile : public ::testing::TestWithParam<hostile_case> {};

TEST_P(hostile, EndsWithItsOwnMessage) {
    const hostile_case &c = GetParam();
    check(run(c.inv), c.want);
}

std::string name_of(const ::testing::TestParamInfo<hostile_case> &info) {
    return info.param.name;
}

// ---- command lines ----------------------------------------------------------

std::vector<hostile_case> command_line_cases() {
    const std::string invalid_digit = "Error: Invalid digit\n";
    std::vector<hostile_case> cases = {
        // Long texts: each is handled whole or refused, never cut into garbage.
        {"LongDevicePath", session({}, {}), opened_missing("File name too long")},
        {"LongFlow", cmdline({"-f", kb100, "dev"}), fatal("Invalid flow control")},
        {"LongParity", cmdline({"--parity", kb100, "dev"}), fatal("Invalid parity")},
        {"LongMapFlag", cmdline({"-m", kb100, "dev"}),
         plain("Error: Unknown mapping flag " + kb100 + "\n")},
        {"LongDigits", cmdline({"-b", std::string(100 * 1024, '9'), "dev"}), plain(invalid_digit)},
        {"LongUnknownArguments", cmdline({"dev", kb100, kb100}),
         plain("Error: Unknown argument " + kb100 + " " + kb100 + " \n")},
        {"ThousandsOfArguments", cmdline([] {
             // Builds "dev" followed by 3000 times "x". The first is taken as the device, so the
             // message lists just the 3000, each followed by a blank.
             std::vector<std::string> a = {"dev"};
             a.insert(a.end(), 3000, "x");
             return a;
         }()),
         plain("Error: Unknown argument " + repeat("x ", 3000) + "\n")},
        // Empty values.
        {"EmptyBaudrate", cmdline({"-b", "", "dev"}), plain(invalid_digit)},
        {"EmptyBaudrateAttached", cmdline({"--baudrate=", "dev"}), plain(invalid_digit)},
        {"EmptyDatabits", cmdline({"-d", "", "dev"}), plain(invalid_digit)},
        {"EmptyStopbits", cmdline({"--stopbits=", "dev"}), plain(invalid_digit)},
        {"EmptyOutputDelay", cmdline({"-o", "", "dev"}), plain(invalid_digit)},
        {"EmptyColor", cmdline({"-c", "", "dev"}), plain(invalid_digit)},
        {"BlanksOnlyNumber", cmdline({"-b", "   ", "dev"}), plain(invalid_digit)},
        {"SignOnlyNumber", cmdline({"-d", "-", "dev"}), plain(invalid_digit)},
        {"EmptyFlow", cmdline({"-f", "", "dev"}), fatal("Invalid flow control")},
        {"EmptyParity", cmdline({"-p", "", "dev"}), fatal("Invalid parity")},
        {"EmptyMap", session({"-m", ""}), opened_missing()},
        {"EmptyDeviceArgument", cmdline({""}), plain("Error: Missing device name\n")},
        {"EmptyTimestampWord", cmdline({"--timestamp=", "dev"}),
         [] {
             // An unknown word is no error: the warning comes first and the run then goes on to
             // the terminal setup, so both ends of the output are checked.
             expectation e = accepted_without_terminal();
             e.starts_with =
                 "Warning: Unknown timestamp type, falling back to '24hour' default format\n";
             return e;
         }()},
        // Out of range. Accepted numbers are cut to 32 bits.
        {"BaudrateBeyond64Bits", cmdline({"-b", "99999999999999999999", "dev"}),
         plain(invalid_digit)},
        {"NegativeBeyond64Bits", cmdline({"-o", "-99999999999999999999", "dev"}),
         plain(invalid_digit)},
        {"DatabitsNine", cmdline({"-d", "9", "dev"}), fatal("Invalid data bits")},
        {"DatabitsCutToEight", session({"-d", "4294967304"}), opened_missing()},
        {"StopbitsZero", cmdline({"-s", "0", "dev"}), fatal("Invalid stop bits")},
        {"StopbitsHuge", cmdline({"-s", "2147483649", "dev"}), fatal("Invalid stop bits")},
        {"Color256", cmdline({"-c", "256", "dev"}), plain("Error: Invalid color code\n")},
        {"ColorCutAbove255", cmdline({"-c", "99999999999", "dev"}),
         plain("Error: Invalid color code\n")},
        {"ColorCutToMinusOne", cmdline({"-c", "4294967295", "dev"}),
         [] {
             // 4294967295 is 2^32 - 1, which becomes -1 when cut to a signed 32-bit number. That
             // value asks for the colour list, so the run ends with status 0.
             expectation e;
             e.status = 0;
             e.starts_with = "Available color codes:\n";
             e.ends_with = " \033[1;38;5;255mThis is color code 255\033[0m\n";
             return e;
         }()},
        {"ColorCutToZero", session({"-c", "4294967296"}),
         [] {
             // 4294967296 is 2^32 and becomes 0, a valid colour that must appear in the prefix. In
             // the same way the data bits 4294967304 above are 2^32 + 8 and count as 8.
             expectation e = opened_missing();
             e.contains.push_back("\r\033[1;38;5;0m[");
             return e;
         }()},
        {"NegativeOutputDelay", session({"-o", "-5"}), opened_missing()},
        {"HugeOutputDelay", session({"-o", "2147483647"}), opened_missing()},
        {"MapOfCommasOnly", session({"-m", ",,,,"}), opened_missing()},
        {"MapLowerCaseAfterCommas", cmdline({"-m", "INLCR,,inlcr", "dev"}),
         plain("Error: Unknown mapping flag inlcr\n")},
        {"BaudrateCutToZero", session({"-b", "4294967296"}), opened_missing()},
        {"BaudrateMinusOne", session({"-b", "-1"}), opened_missing()},
        // Option parser errors: getopt_long's diagnostic only.
        {"UnknownLongOption", cmdline({"--bogus", "dev"}), diagnostic()},
        {"UnknownShortOption", cmdline({"-x", "dev"}), diagnostic()},
        {"MissingValueAtEnd", cmdline({"dev", "-b"}), diagnostic()},
        {"AmbiguousAbbreviation", cmdline({"--lo", "dev"}), diagnostic()},
        // Texts that look like formats are data.
        {"FormatDevicePath",
         {{"-n", "/nonexistent-vok-dir/%n%s%s%x"}, {}, true, {}, {}},
         opened_missing()},
        {"FormatUnknownArguments", cmdline({"dev", "%n", "%s%s"}),
         plain("Error: Unknown argument %n %s%s \n")},
        {"FormatProgramName",
         [] {
             // With no arguments the program prints its usage and ends with status 0. The usage
             // line carries argv[0], which must come out letter by letter.
             invocation inv = cmdline({});
             inv.argv0 = "%n%s%s";
             return inv;
         }(),
         [] {
             expectation e;
             e.status = 0;
             e.starts_with = "Usage: %n%s%s [<options>] <tty-device>\n";
             return e;
         }()},
        {"ListDevicesIgnoresGarbage", cmdline({"-L", kb100, "--", "-b", ""}),
         [] {
             // The list depends on the machine's devices, so its text is not compared; status 0
             // and a silent standard error are required.
             expectation e;
             e.status = 0;
             return e;
         }()},
    };
    // Replaces the device that session() appended to the first row, so LongDevicePath has to stay
    // first. The name of 102400 letters exceeds the system's limit, hence "File name too long"
    // instead of "No such file or directory".
    cases[0].inv.args.back() = "/" + std::string(100 * 1024, 'd');
    return cases;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, hostile, ::testing::ValuesIn(command_line_cases()), name_of);

// ---- configuration files ----------------------------------------------------

std::string sections(size_t count, const std::string &body) {
    // The body must end with a newline, or the next header would land on its last line.
    // sections(2, "k = v\n") gives "[s0]\nk = v\n[s1]\nk = v\n".
    std::string text;
    for (size_t i = 0; i < count; i++)
        text += "[s" + std::to_string(i) + "]\n" + body;
    return text;
}

// Many rows use "databits = 9" as a marker. The value is refused, so "Invalid data bits" proves
// that its section was read and chosen, while reaching the missing device proves that it was not.
std::vector<hostile_case> config_cases() {
    const std::string board = "[board]\npattern = board\n";
    // The length is given because the text contains NUL bytes; without it the string would end at
    // the first one, after 5 of the 20 bytes.
    std::string binary_junk("\x01\x02\xff\xfe\n\0\0\0\n=\x7f\x80\n\xc3(\n \t\r\n", 20);
    std::vector<hostile_case> cases = {
        {"LongValueLine", with_config(board + "flow = " + kb100 + "\n", {"board"}),
         fatal("Invalid flow control")},
        {"LongCommentLineBeforeSection",
         with_config("#" + kb100 + "\n" + board + "databits = 9\n", {"board"}),
         fatal("Invalid data bits")},
        {"LongSectionName",
         with_config("[" + kb100 + "]\npattern = board\ndatabits = 9\n", {"board"}),
         fatal("Invalid data bits")},
        {"LongTtyTemplate",
         with_config_pty(board + "tty = /nonexistent-vok-dir/" + kb100 + "\n", {"board"}),
         [] {
             // Whether the parser keeps the whole line or cuts it, the path
             // cannot exist.
             expectation e = opened_missing();
             // The reason in parentheses depends on the length of the path that is left, so the
             // exact ending is dropped and the message is checked up to the bracket.
             e.ends_with.clear();
             e.contains.push_back("] Error: Could not open tty device (");
             return e;
         }()},
        {"BinaryBytesBeforeSection", with_config(binary_junk + board + "databits = 9\n", {"board"}),
         fatal("Invalid data bits")},
        {"BinaryBytesOnly", with_config_pty(binary_junk + binary_junk, {missing_device}),
         opened_missing()},
        {"NulCutsPattern",
         with_config_pty(std::string("[board]\npattern = bo\0ard\ndatabits = 9\n", 38), {"board"}),
         opened_missing()},
        {"ThousandsOfSectionsLastMatchWins",
         with_config_pty(sections(5000, "pattern = dev([0-9]+)\ndatabits = 9\n") +
                             "[last]\npattern = dev([0-9]+)\ndatabits = 7\n"
                             "tty = /nonexistent-vok-dir/%s\n",
                         {"dev3"}),
         opened_missing()},
        {"ThousandsOfSectionsNoneMatches",
         with_config_pty(sections(5000, "pattern = other\ndatabits = 9\n"), {missing_device}),
         opened_missing()},
        {"PatternsThatDoNotCompile",
         with_config("[a]\npattern = (\n[b]\npattern = a{2,1}\n[c]\npattern = [z-a]\n" + board +
                         "databits = 9\n",
                     {"board"}),
         [] {
             // Patterns that fail to compile are reported and passed over, and the board section
             // after them still takes effect. The reports come first, so the start that fatal()
             // set is replaced.
             expectation e = fatal("Invalid data bits");
             e.starts_with = "reg error: ";
             return e;
         }()},
        {"CatastrophicLookingPatterns",
         with_config_pty("[a]\npattern = (a*)*b\n[b]\npattern = (a+)+$x\n"
                         "[c]\npattern = ^(([a-z])+.)+[A-Z]([a-z])+$\n[d]\npattern = (a|aa)+b\n"
                         "databits = 9\n",
                         {std::string(30000, 'a')}),
         opened_missing("File name too long")},
        {"BadBaudrateKey", with_config(board + "baudrate = 99999999999999999999\n", {"board"}),
         plain("Error: Invalid digit\n")},
        {"EmptyBaudrateKey", with_config(board + "baudrate =\n", {"board"}),
         plain("Error: Invalid digit\n")},
        {"HugeNumbersInOtherKeys",
         with_config_pty(board + "output-delay = -99999\ncolor = 99999999\n" +
                             "tty = " + missing_device + "\n",
                         {"board"}),
         [] {
             // The file's colour is not range-checked: it goes into the prefix.
             expectation e = opened_missing();
             // The number goes into the escape sequence as the file has it, whereas -c refuses 256
             // on the command line.
             e.contains.push_back("\r\033[1;38;5;99999999m[");
             return e;
         }()},
        {"KeysBeforeAnySectionWithoutMatch",
         with_config_pty("databits = 9\nflow = bogus\n", {missing_device}), opened_missing()},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ConfigFile, hostile, ::testing::ValuesIn(config_cases()), name_of);

// glibc's regcomp needs memory exponential in a run of repetitions; with the
// memory capped it must report the pattern, not die.
TEST(ConfigFileMemory, ExplosivePatternIsReported) {
#ifdef VOK_NO_MEMORY_CAP
    // Without the cap, compiling this pattern could take memory without bound, so the test is left
    // out.
    GTEST_SKIP() << "sanitizer build: no memory cap";
#endif
    // The letter "a" followed by 40 plus signs. The section also has a refused setting, so
    // reaching the device shows that a pattern that failed to compile does not choose its section.
    invocation inv = with_config_pty("[a]\npattern = a" + std::string(40, '+') + "\ndatabits = 9\n",
                                     {missing_device});
    expectation e = opened_missing();
    e.starts_with = "reg error: ";
    check(run(inv), e);
}

// A back reference is the user's own pattern and goes to the matcher as it
// is: here it chooses its section, whose bad setting then stops the program.
TEST(ConfigFileMemory, BackReferenceChoosesItsSection) {
    // The doubled backslash puts \1 into the file: the group takes "dev" and the reference demands
    // it again, so "devdev" matches. The refused data bits then make the match visible.
    invocation inv = with_config_pty("[a]\npattern = (dev)\\1\ndatabits = 9\n", {"devdev"});
    check(run(inv), fatal("Invalid data bits"));
}

// ---- tty templates are literal text ---------------------------------------

struct template_case {
    // The pattern and tty go into the configuration file, the argument on the command line, and
    // `shown` is the device path expected in the listing.
    std::string name, pattern, argument, tty, shown;
};

class tty_template : public ::testing::TestWithParam<template_case> {};

// The device path as the settings listing shows it, while the program waits
// for the (missing) device.
TEST_P(tty_template, ShownLiterally) {
    const template_case &c = GetParam();
    invocation inv = {{c.argument},
                      "[t]\npattern = " + c.pattern + "\ntty = " + c.tty + "\n",
                      true,
                      {{"Waiting for tty device..", "\x14"
                                                    "c"},
                       {"Auto connect: ", "\x14"
                                          "q"}},
                      {}};
    run_result r = run(inv);
    ASSERT_FALSE(r.status.timed_out) << printable(r.out);
    ASSERT_EQ(r.status.signal, 0);
    EXPECT_EQ(r.status.code, 0) << printable(r.out);
    EXPECT_NE(r.out.find("]  TTY device: " + c.shown + "\033[0m\r\n"), std::string::npos)
        << printable(r.out);
    EXPECT_NE(r.out.find("]  Active config section: t\033[0m\r\n"), std::string::npos);
}

std::string template_name(const ::testing::TestParamInfo<template_case> &info) {
    return info.param.name;
}

// In the TwoPercentS row the group matches just "7" of "dev7x", yet "7x" is put in, since the text
// runs on to the end of the argument. The last row checks that inserted text is not searched for
// conversions again.
INSTANTIATE_TEST_SUITE_P(
    ConfigFile, tty_template,
    ::testing::Values(
        // Only the first "%s" takes the captured text (from the group to the
        // end of the argument); every other conversion stays as written.
        template_case{"PercentN", "dev([0-9]+)", "dev7", "/nonexistent-vok/%n%s",
                      "/nonexistent-vok/%n7"},
        template_case{"TwoPercentS", "dev([0-9]+)", "dev7x", "/nonexistent-vok/%s%s",
                      "/nonexistent-vok/7x%s"},
        template_case{"ConversionsAfterHole", "dev([0-9]+)", "dev12", "/nonexistent-vok/%s-%d%x%n",
                      "/nonexistent-vok/12-%d%x%n"},
        // Without "%s" the template is used unchanged, doubled percent included.
        template_case{"NoHole", "board", "board", "/nonexistent-vok/%n%%%d",
                      "/nonexistent-vok/%n%%%d"},
        template_case{"CapturedLooksLikeFormat", "x(.+)", "x%n%s", "/nonexistent-vok/%s",
                      "/nonexistent-vok/%n%s"}),
    template_name);

} // namespace
