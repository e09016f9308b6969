// SPDX-License-Identifier: GPL-2.0-or-later
// libstdc++ 12's <regex> trips -Wmaybe-uninitialized inside its own
// std::function members when built with the sanitizers; the regular
// expressions are kept in this file so that only it needs the exception.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vok_test {

namespace fs = std::filesystem;

// Holds no anchors or groups, so it can be pasted into a larger pattern. It checks shape, not
// range: 12:34:56.789 and 99:99:99.999 both match.
const char *const stamp_regex = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";
const char *const bold = "\033[1m";

namespace {

// How long one poll may sleep before the loop looks at the clock and the child.
constexpr milliseconds slice{20};

} // namespace

// Splits on whitespace alone, with no quoting, so "valgrind -q" gives two words and a path with a
// space in it cannot be expressed. An unset or blank variable gives an empty vector, which callers
// take as "no wrapper".
std::vector<std::string> test_wrapper() {
    std::vector<std::string> words;
    const char *text = getenv("VOK_TEST_WRAPPER");
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string escape(std::string_view bytes) {
    std::string out;
    // The byte must be unsigned here: as a negative char, 0xff would fail the range test but then
    // print as \xffffffff rather than \xff.
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\033':
            out += "\\033";
            break;
        // Doubling the backslash keeps the result unambiguous: a real newline shows as \n, while a
        // backslash followed by an n shows as \\n.
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out;
}

// Mirrors the terminal's ONLCR output processing, which puts a carriage return before every
// newline, even one that already has it: "\r\n" becomes "\r\r\n".
std::string onlcr(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Puts a backslash before each character that has a meaning in an ECMAScript pattern, so "1.5"
// becomes "1\.5" and no longer matches "1x5".
std::string regex_quote(std::string_view literal) {
    static const std::string_view special = "^$\\.*+?()[]{}|";
    std::string out;
    for (char c : literal) {
        if (special.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// Only the time stamp stays a live pattern; prefix and message are quoted and match literally. The
// closing colour reset needs quoting as well, because its '[' would otherwise open a character
// class.
std::string status_regex(std::string_view message, std::string_view prefix) {
    return "\r" + regex_quote(prefix) + "\\[" + stamp_regex + "\\] " + regex_quote(message) +
           regex_quote("\033[0m\r\n");
}

// Differs from status_regex in the "Error: " before the message and in the line end: passing
// "\r\n" through onlcr makes the pattern demand "\r\r\n".
std::string error_line_regex(std::string_view message, std::string_view prefix) {
    return "\r" + regex_quote(prefix) + "\\[" + stamp_regex + "\\] " +
           regex_quote("Error: " + std::string(message) + "\033[0m" + onlcr("\r\n"));
}

::testing::AssertionResult full_match(std::string_view text, const std::string &pattern) {
    // regex_match has to consume the whole text, so stray bytes before or after the expected ones
    // make this fail, where regex_search would pass over them.
    if (std::regex_match(text.begin(), text.end(), std::regex(pattern)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "\"" << escape(text) << "\" does not match /" << escape(pattern) << "/";
}

// ---- termios helpers

bool same_modes(const termios &a, const termios &b) {
    // Compared member by member, since comparing raw memory would also compare any padding. The
    // speeds go through their accessors because their place inside the structure depends on the
    // platform.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string describe(const termios &modes) {
    char text[160];
    snprintf(text, sizeof text, "iflag=0%o oflag=0%o cflag=0%o lflag=0%o VMIN=%d VTIME=%d",
             modes.c_iflag, modes.c_oflag, modes.c_cflag, modes.c_lflag, modes.c_cc[VMIN],
             modes.c_cc[VTIME]);
    std::string out = text;
    out += " cc=";
    for (int i = 0; i < NCCS; ++i) {
        // The separator goes before each entry but the first, giving a list such as "03,1c,7f".
        // The buffer is free for reuse because its earlier content was copied into out.
        snprintf(text, sizeof text, "%s%02x", i ? "," : "", modes.c_cc[i]);
        out += text;
    }
    return out;
}

// ---- fake_device

fake_device::fake_device(const temp_dir &dir, std::string name) : link_(dir.file(name)) {
    // link_ must already be set at this point, because open_pair creates the symlink under that
    // name.
    open_pair();
}

fake_device::~fake_device() {
    close_fd(master_);
    close_fd(slave_);
}

// Makes a new pty and points link_ at its slave node. It overwrites master_ and slave_ without
// closing them, so a caller that still has a pair open must close it first or keep the old
// descriptors.
void fake_device::open_pair() {
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and O_CLOEXEC keeps
    // this descriptor from surviving an exec, where a leftover master would hold off the hang-up
    // that unplug relies on. The slave can be opened only after unlockpt.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) < 0 || unlockpt(master_) < 0)
        fail_setup("posix_openpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0)
        fail_setup("ptsname_r");
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        fail_setup(std::string("open ") + name);
    // Raw from the start: bytes the board sends before vok has applied its
    // own settings must not be changed by the line discipline either.
    termios modes{};
    tcgetattr(slave_, &modes);
    cfmakeraw(&modes);
    tcsetattr(slave_, TCSANOW, &modes);
    // receive, drain and offer read or write until the kernel has nothing more to give or take; on
    // a blocking master they would hang instead of returning.
    set_nonblocking(master_);
    // symlink refuses to replace an existing name, so an earlier link has to go first. The result
    // is ignored because on the first call there is normally nothing to remove.
    unlink(link_.c_str());
    if (symlink(name, link_.c_str()) < 0)
        fail_setup("symlink " + link_);
}

void fake_device::send(std::string_view bytes, milliseconds timeout) {
    if (!plugged()) {
        ADD_FAILURE() << "send on an unplugged device";
        return;
    }
    if (!write_all(master_, bytes, {}, timeout))
        ADD_FAILURE() << "the device could not send " << bytes.size()
                      << " bytes: " << std::strerror(errno);
}

// Returns at most n bytes, and fewer if the time runs out or the device is unplugged. A short
// result is not reported as a failure here, so the caller has to check the length.
std::string fake_device::receive(size_t n, milliseconds timeout) {
    std::string got;
    auto deadline = steady::now() + timeout;
    while (got.size() < n && plugged()) {
        char buffer[4096];
        // Never asks for more than is still wanted, so later bytes stay queued for the next call.
        // For n = 5000 the first read may take 4096 bytes and the following one at most 904.
        ssize_t r = read(master_, buffer, std::min(sizeof buffer, n - got.size()));
        if (r > 0) {
            got.append(buffer, static_cast<size_t>(r));
            // The clock is consulted only once a read comes back without data, so bytes already
            // queued are collected even with a timeout of zero.
            continue;
        }
        if (steady::now() >= deadline)
            break;
        pollfd p{master_, POLLIN, 0};
        // poll returns at once for as long as a hang-up condition lasts, so without this sleep the
        // loop would spin until the deadline.
        if (poll(&p, 1, poll_timeout(deadline, slice)) > 0 && (p.revents & (POLLHUP | POLLERR)))
            std::this_thread::sleep_for(slice); // no slave open at the moment
    }
    return got;
}

size_t fake_device::unread() const {
    int n = 0;
    if (!plugged() || ioctl(master_, FIONREAD, &n) < 0)
        return 0;
    return static_cast<size_t>(n);
}

// Makes a single write and tells how much of it was accepted, which may be only part; send is the
// one that insists on all bytes. The result of poll is not needed: if there is still no room, the
// non-blocking write fails and the answer is 0.
size_t fake_device::offer(std::string_view bytes, milliseconds wait) {
    if (!plugged())
        return 0;
    pollfd p{master_, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(wait.count()));
    ssize_t n = write(master_, bytes.data(), bytes.size());
    return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string fake_device::drain() {
    std::string got;
    if (plugged())
        read_available(master_, got);
    return got;
}

// On Linux a termios request on a pty master acts on the slave's settings, so this shows what the
// program has applied to its device. After a failure the returned structure is all zeroes, and the
// test has already been marked as failed.
termios fake_device::modes() const {
    termios modes{};
    if (!plugged() || tcgetattr(master_, &modes) < 0)
        ADD_FAILURE() << "cannot read the device's modes: " << std::strerror(errno);
    return modes;
}

void fake_device::set_modes(const termios &modes) {
    if (!plugged() || tcsetattr(master_, TCSANOW, &modes) < 0)
        ADD_FAILURE() << "cannot set the device's modes: " << std::strerror(errno);
}

std::optional<line_rate> fake_device::rate() const {
    if (!plugged())
        return std::nullopt;
    return read_line_rate(master_);
}

void fake_device::unplug() {
    // The link goes first. Closing the master wakes the program's reads
    // before the kernel takes the pty's node away, and a program that looks
    // at once, as the wait after a lost device does, could still find the
    // node: its look would then depend on how far this thread had got, not
    // on what the test did.
    unlink(link_.c_str());
    close_fd(slave_);
    close_fd(master_);
}

// The new pty may get another node name. Only the link's name stays the same, so a program has to
// open the link again to reach the new device.
void fake_device::replug() {
    unplug();
    open_pair();
}

// Replaces the device while its name stays present throughout: a program holding the old pty sees
// it hang up, yet opening the link already leads to the new one. This is the opposite of unplug,
// where the name disappears first.
void fake_device::hang_up_in_place() {
    // open_pair overwrites both members, so these copies are the only way left to close the old
    // pair.
    int old_master = master_, old_slave = slave_;
    const std::string link = link_;
    // open_pair links whatever link_ names, so the new pty is first built under a temporary name
    // and the live link stays untouched until the rename.
    link_ = link + ".next";
    open_pair();
    link_ = link;
    // rename replaces the old link in one step, so there is no moment at which the name is
    // missing. It has to come before the closes below, or a program woken by the hang-up could
    // reopen the dead node.
    if (rename((link + ".next").c_str(), link.c_str()) < 0)
        fail_setup("rename " + link);
    close_fd(old_slave);
    close_fd(old_master);
}

// ---- vok_process

vok_process::vok_process(const temp_dir &dir, vok_options options) : dir_(dir) {
    // The terminal comes first because the steps below use slave_ as the default for input, output
    // and errors.
    open_terminal(options);
    launch what;
    what.in = in_slave_ >= 0 ? in_slave_ : slave_;
    what.out = open_standard_output(options);
    what.err = open_error_stream(options);
    // Must follow open_standard_output, which sets the descriptor the flags are read from, and
    // precede start_process, after which the program could already have changed them.
    note_stdout_flags(options);
    what.terminal = slave_;
    what.cwd = dir.path();
    what.out_nonblocking = options.terminal_nonblocking;
    what.as_job = options.job_control;
    // command_line also fills in what.args and what.program, so this line settles both the command
    // and its environment.
    what.env = environment_with(command_line(options, what));
    const started program = start_process(what);
    // child_ is the process this object waits for and pid_ is the program itself. They can differ,
    // which is why kill_all signals both while reap collects only child_.
    child_ = program.child;
    pid_ = program.program;
    // Only now may the test drop its copies, since the program has to inherit them first.
    close_child_ends(what);
}

// The terminal the program runs on, its modes as the test wants them, and
// standard input's own pty when asked for.
void vok_process::open_terminal(const vok_options &options) {
    open_pty(master_, slave_, &screen_size);
    termios modes{};
    tcgetattr(slave_, &modes);
    if (options.terminal_setup) {
        options.terminal_setup(modes);
        tcsetattr(slave_, TCSANOW, &modes);
    }
    // Read back from the terminal rather than copied from modes, because tcsetattr can succeed
    // after applying only part of a request.
    tcgetattr(slave_, &modes_before_);
    // Written before the program exists, so the bytes are already waiting when it starts and were
    // processed under the modes set above. A partial write counts as a setup failure, as the test
    // would otherwise run with truncated input.
    if (!options.typed_ahead.empty() &&
        ::write(master_, options.typed_ahead.data(), options.typed_ahead.size()) !=
            static_cast<ssize_t>(options.typed_ahead.size()))
        fail_setup("typing ahead");
    // Suspends output on the terminal, so what the program writes is held back until the flow is
    // switched on again.
    if (options.output_held)
        tcflow(slave_, TCOOFF);
    if (options.stdin_own_pty)
        open_pty(in_master_, in_slave_, &screen_size, &modes);
}

// Standard error's end for the child: the terminal, or a pipe of its own.
int vok_process::open_error_stream(const vok_options &options) {
    if (options.stderr_on_pty)
        return slave_;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        fail_setup("pipe2");
    err_pipe_ = ends[0];
    // Remembered apart from err_pipe_, which drain_all may close when the stream ends; transcript
    // must still show the collected errors after that.
    has_err_pipe_ = true;
    set_nonblocking(err_pipe_);
    return ends[1];
}

// Standard output's end for the child, as options.out says.
int vok_process::open_standard_output(const vok_options &options) {
    switch (options.out) {
    case stream_to::pty:
        // The test keeps a descriptor for the same open terminal, so that stdout_flags can later
        // see flag changes made by the program.
        stdout_copy_ = slave_;
        return slave_;
    case stream_to::pipe: {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) < 0)
            fail_setup("pipe2");
        out_pipe_ = ends[0];
        set_nonblocking(out_pipe_);
        return ends[1];
    }
    case stream_to::file: {
        // Nothing is gathered in memory for this case; redirected_output reads the file back when
        // asked.
        out_file_ = dir_.file(".stdout");
        int fd = open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            fail_setup("open " + out_file_);
        return fd;
    }
    case stream_to::pty_master: {
        // The usual roles are swapped: the program writes to the master and the test reads the
        // screen from the slave. Storing the slave in out_pipe_ lets pump and drain_all treat it
        // like an ordinary pipe.
        int screen_slave = -1;
        open_pty(screen_master_, screen_slave, &screen_size);
        // The master stays blocking: it is the program's, handed over as a
        // terminal's would be. The screen's bytes reach the slave end unchanged.
        fcntl(screen_master_, F_SETFL, fcntl(screen_master_, F_GETFL) & ~O_NONBLOCK);
        make_raw(screen_slave);
        set_nonblocking(screen_slave);
        out_pipe_ = screen_slave;
        stdout_copy_ = screen_master_;
        return screen_master_;
    }
    }
    return slave_;
}

// Taken here, before the program can change them; the child makes its
// standard output non-blocking itself when asked to.
void vok_process::note_stdout_flags(const vok_options &options) {
    stdout_flags_before_ = stdout_flags();
    if (stdout_flags_before_ >= 0 && options.terminal_nonblocking)
        stdout_flags_before_ |= O_NONBLOCK;
}

// The program, its arguments and any wrapper or starter before it; the
// environment changes the test's directory and the wrapper need.
environment_changes vok_process::command_line(const vok_options &options, launch &what) const {
    // The order is starter, wrapper words, program name, arguments. With starter {"nice"} and
    // wrapper "valgrind -q" the command begins: nice valgrind -q, then the name of the program.
    what.args = options.starter;
    for (auto &word : test_wrapper())
        what.args.push_back(word);
    const bool wrapped = !what.args.empty();
    what.args.push_back(options.argv0.value_or(options.binary));
    what.args.insert(what.args.end(), options.args.begin(), options.args.end());
    // Run directly, the binary's path and argv[0] are independent, so a test may pick any argv0.
    // With something in front, the first word is what gets executed and the program is found
    // through its name in the list.
    what.program = wrapped ? what.args[0] : options.binary;
    environment_changes changes = {
        {"HOME", dir_.path()},
        {"XDG_CONFIG_HOME", dir_.file("xdg")},
        // The system's error texts are compared in English.
        {"LC_ALL", "C"},
        {"LANG", std::nullopt},
        {"LANGUAGE", std::nullopt},
    };
    if (wrapped && options.argv0 && options.argv0->find('/') == std::string::npos) {
        // The wrapper starts the program under the name it is given, looked
        // up in PATH: a link of that name in a directory put first in PATH
        // keeps argv[0] as the test chose it.
        const std::string links = dir_.file(".wrapped");
        fs::create_directories(links);
        std::error_code ignored;
        // A previous process started in the same directory may have left this link, and
        // create_symlink throws if the name exists. The link being absent is the normal case,
        // hence the ignored error.
        fs::remove(links + "/" + *options.argv0, ignored);
        fs::create_symlink(options.binary, links + "/" + *options.argv0);
        const char *path = getenv("PATH");
        changes.emplace_back("PATH", links + ":" + (path ? path : "/usr/bin:/bin"));
    }
    changes.insert(changes.end(), options.env.begin(), options.env.end());
    return changes;
}

// The child's ends of the pipes and the file are its own now.
void vok_process::close_child_ends(const launch &what) {
    // The test's copy of a pipe's write end has to go, or the read end would never report end of
    // file. slave_ and screen_master_ are spared because this object goes on using them.
    if (what.err != slave_)
        close(what.err);
    if (what.out != slave_ && what.out != screen_master_)
        close(what.out);
}

vok_process::~vok_process() {
    // The program is killed and collected before any descriptor is closed, because reap still
    // drains the remaining output through them.
    if (child_ > 0 && !reaped_) {
        kill_all();
        reap(true);
    }
    close_fd(master_);
    close_fd(slave_);
    close_fd(in_master_);
    close_fd(in_slave_);
    close_fd(err_pipe_);
    close_fd(out_pipe_);
    close_fd(screen_master_);
}

// Returns true once the child has been collected, and may be called again freely after that: the
// stored status is kept and no second wait is made on a process id the system may have reused.
bool vok_process::reap(bool block) {
    if (reaped_)
        return true;
    if (!vok_test::reap(child_, status_, block))
        return false;
    reaped_ = true;
    // Output written just before the exit can still sit in the terminal or the pipes. Reading it
    // here means that whoever sees reaped_ afterwards also has the complete output.
    drain_all();
    // A test that does not look at the status must still fail when the
    // wrapper found errors in the program.
    if (status_.exited && status_.code == wrapper_error_status && !test_wrapper().empty())
        ADD_FAILURE() << "the wrapper reported errors (exit status " << wrapper_error_status
                      << ")\n"
                      << transcript();
    return true;
}

void vok_process::drain_all() {
    // The test holds a slave descriptor of its own, so the master never
    // reports an end: reading until it is empty is enough.
    read_available(master_, output_);
    if (err_pipe_ >= 0 && !read_available(err_pipe_, errors_))
        close_fd(err_pipe_);
    if (out_pipe_ >= 0 && !read_available(out_pipe_, piped_output_))
        close_fd(out_pipe_);
}

// One round of waiting: sleeps until something is readable or the slice is over, then reads
// everything and checks on the child. An exit need not make a descriptor readable, so the slice
// also bounds how late it is noticed.
void vok_process::pump(steady::time_point until) {
    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {master_, err_pipe_, out_pipe_})
        if (fd >= 0)
            fds[count++] = pollfd{fd, POLLIN, 0};
    poll(fds, count, poll_timeout(until, slice));
    drain_all();
    reap(false);
}

::testing::AssertionResult vok_process::wait_for(const std::function<bool()> &found,
                                                 std::string_view what, milliseconds timeout) {
    auto deadline = steady::now() + timeout;
    for (;;) {
        // Tested before the exit and the deadline, so text that arrived together with the
        // program's end, or in the last round, still counts. With a timeout of zero it is tested
        // once against the output collected so far.
        if (found())
            return ::testing::AssertionSuccess();
        if (reaped_) {
            return ::testing::AssertionFailure()
                   << "the program ended (" << status_ << ") before showing " << what << "\n"
                   << transcript();
        }
        if (steady::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "no " << what << " within " << timeout.count() << " ms\n"
                   << transcript();
        }
        pump(deadline);
    }
}

::testing::AssertionResult vok_process::expect(std::string_view text, milliseconds timeout) {
    // Searches from cursor_ and moves it past the match, so successive calls must match in order
    // but may skip text in between. In "abcabc", expect("bc") finds 1 and leaves the cursor at 3;
    // a second call finds 4 and leaves it at 6.
    return wait_for(
        [&] {
            size_t at = output_.find(text, cursor_);
            if (at == std::string::npos)
                return false;
            cursor_ = at + text.size();
            return true;
        },
        "\"" + escape(text) + "\"", timeout);
}

::testing::AssertionResult vok_process::expect_next(std::string_view text, milliseconds timeout) {
    // Unlike expect, no bytes may be skipped: the text has to start exactly at the cursor. On a
    // mismatch the cursor stays where it was.
    auto arrived = wait_for([&] { return output_.size() - cursor_ >= text.size(); },
                            std::to_string(text.size()) + " more bytes", timeout);
    if (!arrived)
        return arrived;
    if (output_.compare(cursor_, text.size(), text) != 0) {
        return ::testing::AssertionFailure()
               << "expected next: \"" << escape(text) << "\"\n"
               << "found instead: \"" << escape(output_.substr(cursor_, text.size())) << "\"\n"
               << transcript();
    }
    cursor_ += text.size();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult vok_process::expect_regex(const std::string &pattern,
                                                     milliseconds timeout) {
    // Compiled once outside the lambda, which runs again after every round of pumping.
    const std::regex re(pattern);
    return wait_for(
        [&] {
            std::smatch m;
            auto from = output_.cbegin() + static_cast<std::ptrdiff_t>(cursor_);
            // The search sees only what has arrived so far, so an open-ended pattern can match
            // early: [0-9]+ may settle for "12" while the 3 of "123" is still on its way. Patterns
            // should finish with something definite.
            if (!std::regex_search(from, output_.cend(), m, re))
                return false;
            // position counts from the start of the search, not of output_, so the sum is added to
            // the cursor. A match at 4 of length 3 moves it on by 7.
            cursor_ += static_cast<size_t>(m.position(0) + m.length(0));
            return true;
        },
        "a match of /" + escape(pattern) + "/", timeout);
}

::testing::AssertionResult vok_process::expect_err(std::string_view text, milliseconds timeout) {
    // Standard error has a cursor of its own, so these calls say nothing about the order relative
    // to terminal output. With stderr_on_pty the text arrives in output_ instead, and expect is
    // the call to use.
    return wait_for(
        [&] {
            size_t at = errors_.find(text, err_cursor_);
            if (at == std::string::npos)
                return false;
            err_cursor_ = at + text.size();
            return true;
        },
        "\"" + escape(text) + "\" on standard error", timeout);
}

::testing::AssertionResult vok_process::take(size_t n, std::string &bytes, milliseconds timeout) {
    auto deadline = steady::now() + timeout;
    while (output_.size() - cursor_ < n && !reaped_ && steady::now() < deadline)
        pump(deadline);
    if (output_.size() - cursor_ < n) {
        // Transfers can be large, so the message shows just the last 300 bytes instead of the full
        // transcript. On failure neither bytes nor the cursor is changed.
        const size_t tail = std::min<size_t>(output_.size(), 300);
        return ::testing::AssertionFailure()
               << "only " << output_.size() - cursor_ << " of " << n << " bytes arrived within "
               << timeout.count() << " ms" << (reaped_ ? " (the program ended)" : "")
               << "; the last ones: \"" << escape(output_.substr(output_.size() - tail)) << "\"";
    }
    bytes = output_.substr(cursor_, n);
    cursor_ += n;
    return ::testing::AssertionSuccess();
}

void vok_process::send(std::string_view bytes, milliseconds timeout) {
    // Keep reading while the terminal's input is full, so that a program
    // blocked on its own output cannot deadlock the test.
    const int to = in_master_ >= 0 ? in_master_ : master_;
    if (!write_all(
            to, bytes, [this] { drain_all(); }, timeout))
        ADD_FAILURE() << "could not type " << bytes.size() << " bytes: " << std::strerror(errno);
}

// With reading set to false the output is left unread while waiting, so a program blocked on a
// full terminal stays blocked. Whatever remains is still collected when the child is reaped.
exit_status vok_process::wait_exit(milliseconds timeout, bool reading) {
    auto deadline = steady::now() + timeout;
    while (!reap(false) && steady::now() < deadline) {
        if (reading)
            pump(deadline);
        else
            std::this_thread::sleep_for(slice);
    }
    if (!reaped_) {
        kill_all();
        reap(true);
        // Set after reap, which fills in status_ from the killed process.
        status_.timed_out = true;
        ADD_FAILURE() << "the program did not end within " << timeout.count() << " ms\n"
                      << transcript();
    }
    return status_;
}

void vok_process::hang_up_stdin() {
    close_fd(in_master_);
    close_fd(in_slave_);
}

void vok_process::kill_all() {
    kill(pid_, SIGKILL);
    if (child_ != pid_)
        kill(child_, SIGKILL);
}

bool vok_process::stopped() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(in, line);
    // The state follows the command name, which is in parentheses.
    size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T';
}

void vok_process::set_modes(const termios &modes) {
    if (tcsetattr(slave_, TCSANOW, &modes) < 0)
        ADD_FAILURE() << "cannot set the terminal's modes: " << std::strerror(errno);
}

// More than a query: if the child has ended, this collects its status and its last output.
bool vok_process::running() {
    return !reap(false);
}

void vok_process::collect() {
    drain_all();
    reap(false);
}

void vok_process::collect(size_t at_most) {
    if (at_most == SIZE_MAX) {
        collect();
        return;
    }
    char buffer[4096];
    // One read of at most 4096 bytes, even if 10000 are allowed; with 0 only the child is checked.
    // This lets a test act as a slow terminal, but once the child is found to have ended, reap
    // reads all the rest.
    const ssize_t n = at_most == 0 ? 0 : read(master_, buffer, std::min(at_most, sizeof buffer));
    if (n > 0)
        output_.append(buffer, static_cast<size_t>(n));
    reap(false);
}

int vok_process::stdout_flags() const {
    // Status flags such as O_NONBLOCK belong to the open file description, which an inherited
    // descriptor shares, so a change made by the program is visible through the test's own copy.
    return stdout_copy_ >= 0 ? fcntl(stdout_copy_, F_GETFL) : -1;
}

size_t vok_process::screen_unread() const {
    int n = 0;
    // When the program writes to a pty master, its screen is read from the slave end kept in
    // out_pipe_, so the count has to come from there.
    if (ioctl(screen_master_ >= 0 ? out_pipe_ : master_, FIONREAD, &n) < 0)
        return 0;
    return static_cast<size_t>(n);
}

// Gives everything written since the start on each call: the file is read again from its
// beginning, and the pipe's bytes are accumulated rather than consumed.
std::string vok_process::redirected_output() {
    drain_all();
    if (!out_file_.empty()) {
        std::ifstream in(out_file_, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }
    return piped_output_;
}

std::string vok_process::transcript() const {
    std::string text = "terminal output (" + std::to_string(output_.size()) + " bytes): \"" +
                       escape(output_) + "\"\n";
    if (has_err_pipe_)
        text += "standard error: \"" + escape(errors_) + "\"\n";
    if (!piped_output_.empty())
        text += "standard output pipe: \"" + escape(piped_output_) + "\"\n";
    return text;
}

termios vok_process::modes() const {
    termios modes{};
    if (tcgetattr(slave_, &modes) < 0)
        ADD_FAILURE() << "cannot read the terminal's modes: " << std::strerror(errno);
    return modes;
}

::testing::AssertionResult relaying(vok_process &vok, fake_device &dev) {
    // The connected line alone does not show that data flows, so a byte is then sent from the
    // device and awaited on the terminal. expect looks only past that line, so an earlier "@"
    // cannot satisfy it.
    if (auto connected_line = vok.expect(connected); !connected_line)
        return connected_line;
    dev.send("@");
    return vok.expect("@");
}

// Builds on the device's current modes and only returns the result; the caller applies it with
// set_modes.
termios unusual_modes(const fake_device &dev) {
    termios own = dev.modes();
    cfsetispeed(&own, B4800);
    cfsetospeed(&own, B4800);
    own.c_cflag |= CSTOPB | PARODD | HUPCL;
    own.c_iflag |= IXANY;
    // VTIME counts tenths of a second, so this is half a second.
    own.c_cc[VTIME] = 5;
    return own;
}

} // namespace vok_test
