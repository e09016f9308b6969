// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the real vok binary on a pseudo-terminal the test owns, with a pty pair
// standing in for the serial device, and records everything the program says.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "line_rate.h"
#include "process.h"
#include "temp_dir.h"

namespace vok_test {

// Machines running the suite are shared and noisy: every wait is long, and
// a wait that runs out is a failure, never a measurement.
constexpr milliseconds default_timeout{10000};

// Printable form of raw bytes for failure messages: \r, \n, \t, \033, \\ and
// \xNN for the rest of the unprintable ones.
std::string escape(std::string_view bytes);

// What a terminal with output processing on (OPOST|ONLCR) makes of text: each
// LF becomes CR LF. Plain lines printed before raw mode, and the error line
// printed after the terminal was restored, reach the pty master this way.
std::string onlcr(std::string_view text);

// `literal` with every ECMAScript special character escaped.
std::string regex_quote(std::string_view literal);

// The time stamp of status lines and of received lines: HH:MM:SS.mmm.
extern const char *const stamp_regex;

// The colour prefix used when no colour is chosen.
extern const char *const bold;

// A complete status line, "\r<prefix>[<stamp>] <message>\033[0m\r\n", as a
// regular expression; the message is taken literally.
std::string status_regex(std::string_view message, std::string_view prefix = bold);

// The error line of the exit chain, "Error: <message>" in the status frame, as
// it reaches the pty: it is printed after the terminal got its output
// processing back, so its final LF arrives as CR LF.
std::string error_line_regex(std::string_view message, std::string_view prefix = bold);

// Whether all of `text` matches the ECMAScript expression `pattern`; the
// failure message shows the text escaped.
::testing::AssertionResult full_match(std::string_view text, const std::string &pattern);

// A pty pair posing as a serial device, reached by vok through a symbolic link
// in the test's directory. The test holds the master: what it writes there is
// what the board sends, what it reads there is what vok sent.
//
// The test also keeps one slave descriptor open while the device is plugged:
// without it the master reports EIO whenever vok has the slave closed (between
// sessions, after exit), which would make reading it racy. Unplugging closes
// that descriptor together with the master, so vok really sees a hang-up.
class fake_device {
  public:
    explicit fake_device(const temp_dir &dir, std::string name = "ttyVOK0");
    ~fake_device();
    fake_device(const fake_device &) = delete;
    fake_device &operator=(const fake_device &) = delete;

    // The link that vok is given as its device.
    const std::string &path() const { return link_; }
    bool plugged() const { return master_ >= 0; }
    // The board's end, for callers that wait on it together with other ends.
    int master_fd() const { return master_; }

    // Bytes the board transmits.
    void send(std::string_view bytes, milliseconds timeout = default_timeout);
    // As much of `bytes` as the pair takes, after waiting up to `wait` for
    // room; the number of bytes taken. For floods that must stop on demand.
    size_t offer(std::string_view bytes, milliseconds wait);
    // How many bytes vok sent that the board has not read: while the test
    // reads nothing, this stops growing once the pair takes no more.
    size_t unread() const;
    // Collects exactly n bytes that vok sent, or fewer when the time runs out.
    std::string receive(size_t n, milliseconds timeout = default_timeout);
    // Whatever vok sent that has not been read yet, without waiting: after
    // the program has exited this is everything it still wrote.
    std::string drain();

    // The pair's line settings as vok left them (read through the master,
    // which on Linux reports the slave's record).
    termios modes() const;
    void set_modes(const termios &modes);
    std::optional<line_rate> rate() const;

    // Removes the link and closes both ends, as pulling out an adapter does:
    // once the program can see the hang-up, the node is gone.
    void unplug();
    // A new pair behind the same link.
    void replug();
    // A new pair put behind the link before the old one hangs up, so that
    // the link never goes missing: a node that opens and fails at once.
    void hang_up_in_place();

  private:
    void open_pair();

    std::string link_;
    int master_ = -1;
    int slave_ = -1;
};

// The device's settings with ones the program would never choose, so that a
// missing restore shows.
termios unusual_modes(const fake_device &dev);

// Where standard output goes: the terminal (normal), a pipe or a file, so
// that it is not a terminal, or the master of a pty pair of its own (as a
// program driving vok gives it), whose slave end the test reads.
enum class stream_to { pty, pipe, file, pty_master };

struct vok_options {
    std::vector<std::string> args{};
    // Extra environment on top of the test's own; nullopt removes a variable.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{};
    stream_to out = stream_to::pty;
    // Standard error on its own pipe (so tests can tell the streams apart) or
    // on the pty together with standard output.
    bool stderr_on_pty = false;
    // argv[0]; the binary's path when absent.
    std::optional<std::string> argv0{};
    // The program to run: the real one unless a test needs a test build.
    std::string binary = VOK_BINARY;
    // Adjusts the terminal's modes before the program starts.
    std::function<void(termios &)> terminal_setup{};
    // Keys typed before the program starts, already waiting when it first
    // reads (a terminal in canonical mode holds them until a line end).
    std::string typed_ahead{};
    // Standard input on a pty of its own that is not the controlling
    // terminal, so that hang_up_stdin() ends the input without a SIGHUP
    // while the output stays readable.
    bool stdin_own_pty = false;
    // Started as a shell starts a job: in a process group of its own, in the
    // foreground of a session whose leader is its parent (and stays until it
    // ends), so that SIGTSTP really stops it.
    bool job_control = false;
    // The terminal's file description left non-blocking, as another program
    // sharing it may leave it.
    bool terminal_nonblocking = false;
    // The terminal's output suspended before the program starts, as ctrl-s
    // on a cooked terminal does: every write to it waits until ctrl-q.
    bool output_held = false;
    // A command that starts the program (and the wrapper) in turn, such as
    // setpriv or unshare: given the program and its arguments at the end.
    std::vector<std::string> starter{};
};

// The command that prefixes the program, from the environment variable
// VOK_TEST_WRAPPER split at spaces (for example a memory checker); empty
// when unset.
std::vector<std::string> test_wrapper();
// The exit status a wrapper is told to use for errors it finds
// (valgrind --error-exitcode=99); the program itself never exits with it.
constexpr int wrapper_error_status = 99;

// The program under test, started at construction in its own session with the
// pty as controlling terminal, standard input and (normally) standard output.
// Its working directory is the test's directory, and HOME and
// XDG_CONFIG_HOME point into it, so no real configuration file is ever read.
class vok_process {
  public:
    vok_process(const temp_dir &dir, vok_options options);
    // Kills a child that is still running.
    ~vok_process();
    vok_process(const vok_process &) = delete;
    vok_process &operator=(const vok_process &) = delete;

    // Waits until `text` appears in the pty output after the previous match,
    // and moves past it. On failure the message shows everything read.
    ::testing::AssertionResult expect(std::string_view text,
                                      milliseconds timeout = default_timeout);
    // Waits until `text` follows the previous match immediately, and moves
    // past it; anything else in its place is a failure.
    ::testing::AssertionResult expect_next(std::string_view text,
                                           milliseconds timeout = default_timeout);
    // The same with an ECMAScript regular expression; "^" anchors it at the
    // end of the previous match.
    ::testing::AssertionResult expect_regex(const std::string &pattern,
                                            milliseconds timeout = default_timeout);
    // Waits for text on the standard error pipe (its own search position).
    ::testing::AssertionResult expect_err(std::string_view text,
                                          milliseconds timeout = default_timeout);

    // Waits until n bytes follow the previous match, moves past them and
    // stores them in `bytes`. The failure message stays short, so it suits
    // floods of megabytes.
    ::testing::AssertionResult take(size_t n, std::string &bytes,
                                    milliseconds timeout = default_timeout);

    // Keys typed on the terminal.
    void send(std::string_view bytes, milliseconds timeout = default_timeout);
    // With stdin_own_pty: closes that pty, so the program's standard input is
    // hung up and reads return end of file.
    void hang_up_stdin();

    // Waits for the program to end, reading its output meanwhile (or not,
    // for a terminal that takes nothing). A program still running when the
    // time runs out is killed and the test fails.
    exit_status wait_exit(milliseconds timeout = default_timeout, bool reading = true);
    bool running();
    // Takes whatever the program has written so far and notices its end,
    // without waiting: for callers that wait on terminal_fd() themselves.
    // With `at_most`, a terminal that takes only that much (0: nothing).
    void collect();
    void collect(size_t at_most);
    int terminal_fd() const { return master_; }
    // Stopped by a signal (SIGSTOP, SIGTSTP, SIGTTOU) and not yet continued.
    bool stopped() const;
    // Waits until `found` holds, reading the program's output meanwhile.
    ::testing::AssertionResult wait_for(const std::function<bool()> &found, std::string_view what,
                                        milliseconds timeout = default_timeout);

    // The file status flags of the description handed over as standard
    // output (the terminal's, or the pty master's); -1 for a pipe or a file.
    int stdout_flags() const;
    // The same, as they were before the program started: read after the
    // start, they may already be the program's own.
    int stdout_flags_before() const { return stdout_flags_before_; }
    // How many bytes the program wrote to its screen (the terminal, or the
    // slave end of the pty master) that the test has not read yet.
    size_t screen_unread() const;

    // Everything read from the pty, from the stderr pipe, and from the
    // redirected standard output (pipe, file or the pty master's slave end).
    const std::string &output() const { return output_; }
    const std::string &errors() const { return errors_; }
    std::string redirected_output();
    // Output and errors, escaped, for failure messages.
    std::string transcript() const;

    // The terminal's modes just before the start, and now.
    const termios &modes_before() const { return modes_before_; }
    termios modes() const;
    // Sets the terminal's modes from outside, as a shell does while its job
    // is stopped.
    void set_modes(const termios &modes);

    pid_t pid() const { return pid_; }

  private:
    // The steps of the start, in their order.
    void open_terminal(const vok_options &options);
    int open_error_stream(const vok_options &options);
    int open_standard_output(const vok_options &options);
    void note_stdout_flags(const vok_options &options);
    environment_changes command_line(const vok_options &options, launch &what) const;
    void close_child_ends(const launch &what);

    // Reads whatever arrives until `until`, and notices the child's end.
    void pump(std::chrono::steady_clock::time_point until);
    void drain_all();
    bool reap(bool block);
    void kill_all();

    const temp_dir &dir_;
    std::string out_file_;
    int master_ = -1;
    int slave_ = -1;
    int in_master_ = -1;
    int in_slave_ = -1;
    int err_pipe_ = -1;
    int out_pipe_ = -1;
    // The description handed over as standard output, when the test keeps it.
    int stdout_copy_ = -1;
    int stdout_flags_before_ = -1;
    int screen_master_ = -1;
    // The program, and the process waited for: the same one except for a
    // job, whose parent stands in for the shell.
    pid_t pid_ = -1;
    pid_t child_ = -1;
    bool has_err_pipe_ = false;
    bool reaped_ = false;
    exit_status status_;
    termios modes_before_{};
    std::string output_;
    std::string errors_;
    std::string piped_output_;
    size_t cursor_ = 0;
    size_t err_cursor_ = 0;
};

// Terminal modes worth comparing: flags, control characters and speeds.
bool same_modes(const termios &a, const termios &b);
std::string describe(const termios &modes);

// The end of the status line a device session starts with, and the keys
// that quit.
inline constexpr const char *connected = "Connected\033[0m\r\n";
inline constexpr const char *quit_keys = "\x14q";

// Waits for "Connected", then passes one byte from the device to the
// screen: a relayed byte proves the session has applied its port settings.
::testing::AssertionResult relaying(vok_process &vok, fake_device &dev);

} // namespace vok_test
