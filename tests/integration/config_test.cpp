// SPDX-License-Identifier: GPL-2.0-or-later
// Profiles in the configuration file: which argument chooses which section,
// the device path built from it, the order against the command line, where
// the file is looked for, and a file that goes away between its two readings.
#include "key_commands.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace vok_test;

namespace {

// Every "@" becomes the test's directory.
std::string in_dir(std::string_view text, const temp_dir &dir) {
    std::string out;
    for (char c : text) {
        if (c == '@')
            out += dir.path();
        else
            out += c;
    }
    return out;
}

// The configuration file made a FIFO, so that the test writes it while the
// program reads.
std::string config_fifo(const temp_dir &dir) {
    const std::string fifo = dir.file(config_path);
    std::filesystem::create_directories(std::filesystem::path(fifo).parent_path());
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    return fifo;
}

// The writing end of a FIFO, once the program has opened it to read it.
int open_writer(const std::string &fifo) {
    int writer = -1;
    const auto deadline = std::chrono::steady_clock::now() + default_timeout;
    while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
        // Without a reader yet this fails with ENXIO instead of blocking.
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            std::this_thread::sleep_for(milliseconds{10});
    }
    return writer;
}

} // namespace

TEST(Config, ProfileChosenByTheArgument) {
    // The key before the first section applies to every chosen profile.
    const std::string file = "stopbits = 2\n"
                             "[board]\n"
                             "pattern = board\n"
                             "tty = @/ttyVOK0\n"
                             "baudrate = 9600\n"
                             "[usb]\n"
                             "pattern = usb([0-9]+)\n"
                             "tty = @/ttyUSB%s\n"
                             "[lit]\n"
                             "pattern = lit\n"
                             "tty = @/x%n%d%%\n"
                             "[exact]\n"
                             "pattern = exact\n"
                             "tty = @/ttyE%s\n"
                             "[twice]\n"
                             "pattern = two([0-9])\n"
                             "tty = @/t%s_%s\n";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string device; // the fake device's name in the test's directory
        std::string tty;    // as listed
        std::optional<std::string> section;
        uint32_t rate;
        std::string stopbits;
    } cases[] = {
        {"exact pattern", {"board"}, "ttyVOK0", "@/ttyVOK0", "board", 9600, "2"},
        {"option after the profile wins",
         {"board", "-b", "19200"},
         "ttyVOK0",
         "@/ttyVOK0",
         "board",
         19200,
         "2"},
        // The profile argument is the first word without a dash: 19200.
        {"option before the profile",
         {"-b", "19200", "board"},
         "board",
         "board",
         std::nullopt,
         19200,
         "1"},
        {"captured digits", {"usb2"}, "ttyUSB2", "@/ttyUSB2", "usb", 115200, "2"},
        {"captured to the end of the argument",
         {"myusb2x"},
         "ttyUSB2x",
         "@/ttyUSB2x",
         "usb",
         115200,
         "2"},
        {"other conversions stay literal", {"lit"}, "x%n%d%%", "@/x%n%d%%", "lit", 115200, "2"},
        {"nothing captured", {"exact"}, "ttyE", "@/ttyE", "exact", 115200, "2"},
        {"only the first %s is filled", {"two3"}, "t3_%s", "@/t3_%s", "twice", 115200, "2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        dir.write(config_path, in_dir(file, dir));
        fake_device dev(dir, c.device);
        vok_process vok(dir, {.args = c.args});
        ASSERT_TRUE(vok.expect(connected));
        // "Connected" comes before the settings are applied, a relayed byte
        // after.
        dev.send("@");
        ASSERT_TRUE(vok.expect_next("@"));
        const auto rate = dev.rate();
        ASSERT_TRUE(rate.has_value());
        EXPECT_EQ(rate->ospeed, c.rate);

        listing_values expected{.path = dir.file(config_path),
                                .section = c.section,
                                .tty = in_dir(c.tty, dir),
                                .baudrate = std::to_string(c.rate),
                                .stopbits = c.stopbits};
        vok.send(ctrl_t('c'));
        EXPECT_TRUE(vok.expect_regex("^\n" + listing_regex(expected)));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
    }
}

// The file is read before any option is looked at.
TEST(Config, BadRateInTheProfileStopsEvenTheHelp) {
    temp_dir dir;
    dir.write(config_path, "[board]\npattern = board\nbaudrate = 96OO\n");
    vok_process vok(dir, {.args = {"-h", "board"}});
    EXPECT_EQ(vok.wait_exit(), exited(1));
    EXPECT_EQ(escape(vok.output()), escape(onlcr("Error: Invalid digit\n")));
    EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before())) << describe(vok.modes());
}

// A configuration path that leads to a device or a socket is no file to
// read: as for one that cannot be read, no profile is chosen and the program
// goes on with the command line. A link to /dev/zero would be read for ever.
TEST(Config, DeviceOrSocketIsNoConfiguration) {
    namespace fs = std::filesystem;
    const struct {
        const char *name;
        std::function<bool(const std::string &)> make;
    } cases[] = {
        {"a link to /dev/zero",
         [](const std::string &path) { return symlink("/dev/zero", path.c_str()) == 0; }},
        {"a link to /dev/null",
         [](const std::string &path) { return symlink("/dev/null", path.c_str()) == 0; }},
        {"a block device",
         [](const std::string &path) {
             // Only root makes device nodes; a loop device's numbers, unused.
             return mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;
         }},
        {"a socket",
         [](const std::string &path) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             if (path.size() >= sizeof address.sun_path)
                 return false;
             memcpy(address.sun_path, path.c_str(), path.size() + 1);
             const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             const bool bound =
                 fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
             if (fd >= 0)
                 close(fd);
             return bound;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string config = dir.file(config_path);
        fs::create_directories(fs::path(config).parent_path());
        if (!c.make(config)) {
            std::cout << "skipped (" << c.name << ": " << std::strerror(errno) << ")\n";
            continue;
        }
        fake_device dev(dir);
        vok_process vok(dir, {.args = {dev.path()}});
        ASSERT_TRUE(vok.expect_regex("^" + status_regex("vok v" VOK_VERSION)));
        ASSERT_TRUE(vok.expect(connected));
        vok.send(ctrl_t('c'));
        EXPECT_TRUE(vok.expect_regex("^" + listing_regex({.path = config, .tty = dev.path()})));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
    }
}

// A FIFO gives its content to the first reading only; unlinked before the
// writer closes, it is gone for the second.
TEST(Config, FileThatCannotBeReadWhenItsKeysAreApplied) {
    temp_dir dir;
    const std::string fifo = config_fifo(dir);
    vok_process vok(dir, {.args = {"board"}});
    const int writer = open_writer(fifo);
    ASSERT_GE(writer, 0) << "the program never opened its configuration file";
    const std::string content = "[board]\npattern = board\nbaudrate = 9600\n";
    EXPECT_EQ(write(writer, content.data(), content.size()), ssize_t(content.size()));
    unlink(fifo.c_str());
    close(writer);

    EXPECT_EQ(vok.wait_exit(), exited(1));
    EXPECT_EQ(escape(vok.errors()), escape("Error: unable to parse configuration file (-1)\n"));
    EXPECT_EQ(escape(vok.output()), "");
}

TEST(Config, WhereTheFileIsLookedFor) {
    const std::string home_config = ".config/vok/vokrc";
    const struct {
        const char *name;
        std::vector<std::string> files;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::string path; // "@" is the test's directory
    } cases[] = {
        {"no file anywhere", {}, {}, "@/.vokrc"},
        {"under HOME's .config", {home_config}, {}, "@/.config/vok/vokrc"},
        {"XDG_CONFIG_HOME first", {config_path, home_config}, {}, "@/xdg/vok/vokrc"},
        {"XDG_CONFIG_HOME unset",
         {config_path, home_config},
         {{"XDG_CONFIG_HOME", {}}},
         "@/.config/vok/vokrc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        for (const auto &f : c.files)
            dir.write(f, "");
        const std::string path = in_dir(c.path, dir);
        fake_device dev(dir);
        vok_process vok(dir, {.args = {dev.path()}, .env = c.env});
        ASSERT_TRUE(vok.expect(connected));
        vok.send(ctrl_t('c'));
        EXPECT_TRUE(vok.expect_regex("^" + status_regex("Configuraiton:") +
                                     status_regex(" Path: " + path) +
                                     status_regex(" TTY device: " + dev.path())));
        vok.send(quit_keys);
        EXPECT_EQ(vok.wait_exit(), exited(0));
    }
}

// Without HOME there is no place to look: the listing names no path.
TEST(Config, WithoutHomeNoPathIsListed) {
    temp_dir dir;
    fake_device dev(dir);
    vok_process vok(dir, {.args = {dev.path()}, .env = {{"HOME", std::nullopt}}});
    ASSERT_TRUE(vok.expect(connected));
    vok.send(ctrl_t('c'));
    EXPECT_TRUE(vok.expect_regex("^" + status_regex("Configuraiton:") +
                                 status_regex(" TTY device: " + dev.path())));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

TEST(Config, PatternThatDoesNotCompileChoosesNothing) {
    temp_dir dir;
    dir.write(config_path, in_dir("[bad]\npattern = usb(\ntty = @/ttyVOK0\n", dir));
    // Chosen, the section would lead to ttyVOK0, which is missing.
    fake_device dev(dir, "usb2");
    vok_process vok(dir, {.args = {"usb2"}});
    // Printed plainly, before the terminal is raw.
    EXPECT_TRUE(vok.expect_regex("^reg error: [^\r\n]+\r\n" + status_regex("vok v" VOK_VERSION)));
    ASSERT_TRUE(vok.expect(connected));
    vok.send(ctrl_t('c'));
    EXPECT_TRUE(
        vok.expect_regex("^" + listing_regex({.path = dir.file(config_path), .tty = "usb2"})));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
}

namespace {

// How the program is started so that it has no matcher process: no process
// may be added for its user. Root is not bound by that limit, so a run as
// root goes on as the unprivileged 65534, which must then reach the test's
// directory.
std::vector<std::string> without_processes(const temp_dir &dir, const std::string &fifo) {
    std::vector<std::string> starter = {"prlimit", "--nproc=1"};
    if (geteuid() == 0) {
        EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
        EXPECT_EQ(chmod(fifo.c_str(), 0666), 0);
        starter.insert(starter.end(),
                       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    return starter;
}

// Takes about a minute to fail on 120 a's: exponential in the argument.
const char *const slow_profile = "[slow]\npattern = ^(a*)*(a*)*\\1\\2\\1\\2b$\n";

// Whether the process is busy: running, and with a good part of a second of
// processor time used. Running is not enough: under a wrapper a child just
// forked runs for a while before it reads its request, and only the match
// takes that much time.
bool busy(pid_t pid) {
    const long enough_ticks = sysconf(_SC_CLK_TCK) * 3 / 10;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // After the name in parentheses: state, then ten fields, then the user
    // and system times.
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string state, skip;
    long user = 0, system = 0;
    fields >> state;
    for (int i = 0; i < 10; i++)
        fields >> skip;
    return fields >> user >> system && state == "R" && user + system >= enough_ticks;
}

// The process `candidate` names, once it is busy (matching rather than
// waiting for a request); -1 when none is seen busy in time.
pid_t seen_busy(const std::function<pid_t()> &candidate) {
    const auto deadline = std::chrono::steady_clock::now() + default_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const pid_t pid = candidate(); pid > 0 && busy(pid))
            return pid;
        std::this_thread::sleep_for(milliseconds{10});
    }
    return -1;
}

// The program's child (its matcher), once it is busy.
pid_t busy_child(pid_t parent) {
    const std::string children =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    return seen_busy([&] {
        std::ifstream list(children);
        pid_t child = -1;
        return list >> child ? child : -1;
    });
}

} // namespace

// Matching a pattern with back references is exponential in the argument.
// The ending signals do not wait for it, whether the match runs in a process
// of its own or, where none can be started, in the program, and nothing of
// the match is left running.
TEST(Config, SignalWhileMatchingAPattern) {
    const struct {
        const char *name;
        int signal; // 0: ctrl-c typed
        const char *message;
    } cases[] = {
        {"ctrl-c", 0, "Received interrupt signal!"},
        {"SIGTERM", SIGTERM, "Received terminate signal!"},
        {"SIGHUP", SIGHUP, "Received hangup signal!"},
    };
    const std::string content = slow_profile;
    for (const bool matcher : {true, false}) {
        // Valgrind 3.19 ends itself with SIGSEGV at the next allocation once
        // a fork has been refused under it: the runs without a wrapper cover
        // the program without a matcher process.
        if (!matcher && !test_wrapper().empty())
            continue;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (matcher ? "" : ", no matcher process"));
            temp_dir dir;
            // Given through a FIFO, so that the test knows when the program
            // has its signals in hand and is about to match.
            const std::string fifo = config_fifo(dir);
            vok_process vok(dir, {.args = {std::string(120, 'a')},
                                  .starter = matcher ? std::vector<std::string>{}
                                                     : without_processes(dir, fifo)});
            const int writer = open_writer(fifo);
            ASSERT_GE(writer, 0) << "the program never opened its configuration file";
            EXPECT_EQ(write(writer, content.data(), content.size()), ssize_t(content.size()));
            close(writer);
            // In the match: its process, or the program itself where none
            // can be started.
            ASSERT_GT(matcher ? busy_child(vok.pid()) : seen_busy([&] { return vok.pid(); }), 0)
                << "no match seen at work";

            if (c.signal != 0)
                kill(vok.pid(), c.signal);
            else
                vok.send("\x03");
            EXPECT_EQ(vok.wait_exit(), exited(1));
            // The status line, in the terminal's own modes (output
            // processing on), after the terminal's echo of a ctrl-c.
            EXPECT_TRUE(vok.expect_regex(
                regex_quote("\r[") + stamp_regex +
                regex_quote(std::string("] ") + c.message + "\033[0m" + onlcr("\r\n")) + "$"));
            // The program led its process group: none of it is left.
            EXPECT_EQ(kill(-vok.pid(), 0), -1);
            EXPECT_EQ(errno, ESRCH);
            EXPECT_TRUE(same_modes(vok.modes(), vok.modes_before()));
        }
    }
}

// A matcher killed from outside (the user tired of waiting, the system short
// of memory) leaves its pattern unmatched: the program goes on with the
// command line at once instead of running the same match itself.
TEST(Config, MatcherKilledFromOutside) {
    temp_dir dir;
    const std::string fifo = config_fifo(dir);
    const std::string arg(120, 'a');
    vok_process vok(dir, {.args = {arg}});
    const int writer = open_writer(fifo);
    ASSERT_GE(writer, 0) << "the program never opened its configuration file";
    const std::string content = slow_profile;
    EXPECT_EQ(write(writer, content.data(), content.size()), ssize_t(content.size()));
    close(writer);
    const pid_t matcher = busy_child(vok.pid());
    ASSERT_GT(matcher, 0) << "no matcher seen at work";
    kill(matcher, SIGKILL);

    // No profile: the argument is the device, which is missing.
    EXPECT_TRUE(vok.expect("Waiting for tty device..\033[0m\r\n"));
    vok.send(quit_keys);
    EXPECT_EQ(vok.wait_exit(), exited(0));
    EXPECT_EQ(vok.output().find("Error"), std::string::npos) << vok.transcript();
}
