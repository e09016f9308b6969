// SPDX-License-Identifier: GPL-2.0-or-later
#include "runner.h"

#include "turns_view.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vok_diff {

namespace {

using steady = std::chrono::steady_clock;
using vok_test::milliseconds;

// Generous: the machines running this are shared. Running out is recorded as
// a step after which the program did not come to rest. Time only bounds the
// waits: a step ends on what the program is seen to do, never on a quiet
// moment, which a busy machine ends early. A step's limit counts from the
// last byte the program moved: an emulated machine takes more than a minute
// over a long paste that an echoing board answers byte by byte to the
// one-byte relay. The cap still gives a program that never stops moving
// bytes its verdict within ctest's time.
constexpr milliseconds settle_limit{60000};
constexpr milliseconds settle_cap{240000};
constexpr milliseconds session_limit{30000};
// How often the runner looks at the program's record while nothing it
// watches moves: the program going into its wait wakes nobody.
constexpr milliseconds turn_wait{2};

size_t occurrences(const std::string &text, std::string_view what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

// How many of the board's bytes reach the program: the device's line
// discipline drops a CR under IGNCR (the -m flag of that name sets it), and
// the flow control characters under IXON.
size_t delivered(std::string_view bytes, int master) {
    termios modes{};
    if (bytes.empty() || tcgetattr(master, &modes) < 0)
        return bytes.size();
    size_t n = 0;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if ((modes.c_iflag & IGNCR) && b == '\r')
            continue;
        if ((modes.c_iflag & IXON) && (b == modes.c_cc[VSTART] || b == modes.c_cc[VSTOP]))
            continue;
        n++;
    }
    return n;
}

// Keys the terminal keeps for its own flow control: they never reach the
// program.
size_t flow_keys(std::string_view keys) {
    return static_cast<size_t>(std::count(keys.begin(), keys.end(), '\x13') +
                               std::count(keys.begin(), keys.end(), '\x11'));
}

std::string masked(std::string text, const std::string &dir) {
    for (size_t at; (at = text.find(dir)) != std::string::npos;)
        text.replace(at, dir.size(), "<dir>");
    // HH:MM:SS.mmm, with the date in front for the ISO form.
    auto digits = [&](size_t at, std::string_view shape) {
        if (at + shape.size() > text.size())
            return false;
        for (size_t i = 0; i < shape.size(); i++) {
            unsigned char c = static_cast<unsigned char>(text[at + i]);
            if (shape[i] == 'd' ? !isdigit(c) : c != static_cast<unsigned char>(shape[i]))
                return false;
        }
        return true;
    };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (digits(i, "dddd-dd-ddTdd:dd:dd.ddd")) {
            out += "<stamp>";
            i += 23;
        } else if (digits(i, "dd:dd:dd.ddd")) {
            out += "<stamp>";
            i += 12;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string counter_lines(const std::string &screen) {
    std::string lines;
    for (size_t at = 0; (at = screen.find("]  ", at)) != std::string::npos;) {
        size_t end = screen.find('\033', at);
        std::string_view line(screen.data() + at + 3,
                              (end == std::string::npos ? screen.size() : end) - at - 3);
        if (line.starts_with("Sent ") || line.starts_with("Received "))
            lines += std::string(line) + "\n";
        at += 3;
    }
    return lines;
}

vok_test::vok_options start_options(const scenario &s, const programs &with,
                                    const vok_test::fake_device &dev,
                                    const vok_test::turns_record &turns) {
    vok_test::vok_options options{.args = s.options, .stderr_on_pty = true, .binary = with.binary};
    options.args.push_back(dev.path());
    if (s.failing_writes.empty()) {
        options.env = turns.env(dev.path());
        return options;
    }
    std::string places;
    for (size_t offset : s.failing_writes)
        places += (places.empty() ? "" : ",") + std::to_string(offset);
    // The record's library comes first, so that it counts what the failing
    // writes let through.
    options.env = turns.env(dev.path(), with.fail_writes);
    options.env.push_back({"VOK_FAIL_DEVICE", dev.path()});
    options.env.push_back({"VOK_FAIL_AT", places});
    return options;
}

// The FIFO a scenario's log goes to, made before the program opens it; the
// user's end of it, or -1.
int open_fifo_log(const scenario &s, const vok_test::temp_dir &dir) {
    if (!s.fifo_log)
        return -1;
    const std::string path = dir.file(log_name(s));
    if (mkfifo(path.c_str(), 0600) < 0)
        return -1;
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// How much of the screen a trickling terminal takes per turn.
constexpr size_t trickle_bytes = 256;

enum class screen_pace { all, nothing, trickle };

// The user at the terminal and the board on the line, served from one loop:
// whatever either side can take or has to give moves at every turn.
class rig {
  public:
    rig(const scenario &s, const programs &with)
        : dev_(dir_), log_fd_(open_fifo_log(s, dir_)), turns_(dir_),
          vok_(dir_, start_options(s, with, dev_, turns_)), board_(s.board) {
        // A runner made slow on purpose, in the batched run only: a step
        // whose outcome hangs on the runner's speed then differs.
        if (const char *lag = getenv("VOK_DIFFERENTIAL_LAG_MS");
            lag && with.binary != VOK_ONE_BYTE_BINARY)
            lag_ms_ = atoi(lag);
        if (vok_turns::record *r = turns_.get())
            r->hold_timeouts = 1;
        wait_for_session("start");
    }
    ~rig() {
        if (log_fd_ >= 0)
            close(log_fd_);
    }
    rig(const rig &) = delete;
    rig &operator=(const rig &) = delete;

    void play(const step &st);
    observation finish(const scenario &s);

  private:
    void turn(milliseconds wait);
    void type_keys();
    void take_from_line();
    void send_from_board();
    void read_log();
    size_t sessions() const;
    size_t disconnects() const;
    // Everything the program has read and written, for a step still under way.
    uint64_t bytes_moved() const;
    const char *busy();
    void settle(const std::string &after);
    void wait_for_session(const std::string &after);
    void pull();

    vok_test::temp_dir dir_;
    vok_test::fake_device dev_;
    int log_fd_;
    vok_test::turns_record turns_;
    vok_test::vok_process vok_;
    vok_test::board board_;
    std::string keys_;      // typed, not yet taken by the terminal
    size_t keys_given_ = 0; // taken by the terminal, for the program
    std::string to_send_;   // the scenario's bursts, not yet taken by the line
    // What the line discipline passes on of what the line took.
    size_t delivered_in_session_ = 0;
    std::string device_; // everything the board took
    size_t taken_in_session_ = 0;
    // The program's counts for the device when the current device came.
    uint64_t device_read_before_ = 0;
    uint64_t device_written_before_ = 0;
    size_t disconnects_due_ = 0;
    std::optional<size_t> pull_after_;
    bool reading_ = true;
    screen_pace screen_ = screen_pace::all;
    bool screen_stopped_ = false;
    bool log_reading_ = true;
    std::string log_; // what the FIFO log gave
    std::vector<std::string> stuck_;
    int lag_ms_ = 0; // after each turn that finds the board's line with bytes
};

void rig::turn(milliseconds wait) {
    pollfd fds[2] = {
        {vok_.terminal_fd(), static_cast<short>(POLLIN | (keys_.empty() ? 0 : POLLOUT)), 0},
        {dev_.master_fd(), 0, 0}};
    if (reading_ && board_.read_limit(steady::now()) > 0)
        fds[1].events |= POLLIN;
    if (!to_send_.empty() || !board_.due(steady::now()).empty())
        fds[1].events |= POLLOUT;
    poll(fds, dev_.plugged() ? 2 : 1, static_cast<int>(wait.count()));
    if (lag_ms_ > 0 && dev_.plugged() && (fds[1].revents & POLLIN))
        usleep(static_cast<useconds_t>(lag_ms_) * 1000);
    type_keys();
    vok_.collect(screen_ == screen_pace::all       ? SIZE_MAX
                 : screen_ == screen_pace::trickle ? trickle_bytes
                                                   : 0);
    if (log_reading_)
        read_log();
    take_from_line();
    send_from_board();
    // The board has now answered what it took; a line not read, or gone,
    // holds nothing up.
    if (vok_turns::record *r = turns_.get())
        r->answered =
            reading_ && dev_.plugged() ? device_written_before_ + taken_in_session_ : UINT64_MAX;
}

void rig::read_log() {
    char buffer[65536];
    for (ssize_t n; log_fd_ >= 0 && (n = read(log_fd_, buffer, sizeof buffer)) > 0;)
        log_.append(buffer, static_cast<size_t>(n));
}

void rig::type_keys() {
    while (!keys_.empty()) {
        ssize_t n = write(vok_.terminal_fd(), keys_.data(), keys_.size());
        if (n <= 0)
            return;
        keys_given_ += static_cast<size_t>(n) - flow_keys({keys_.data(), static_cast<size_t>(n)});
        keys_.erase(0, static_cast<size_t>(n));
    }
}

void rig::take_from_line() {
    while (reading_ && dev_.plugged() && board_.read_limit(steady::now()) > 0) {
        char buffer[4096];
        size_t want = std::min(sizeof buffer, board_.read_limit(steady::now()));
        // A pull falls between two keys: nothing after the chosen byte is taken.
        if (pull_after_)
            want = std::min(want, *pull_after_ - taken_in_session_);
        ssize_t n = want == 0 ? 0 : read(dev_.master_fd(), buffer, want);
        if (want > 0 && n <= 0)
            return;
        std::string_view got(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        device_ += got;
        taken_in_session_ += got.size();
        board_.took(got, steady::now());
        if (pull_after_ && taken_in_session_ >= *pull_after_)
            pull();
    }
}

void rig::send_from_board() {
    if (!dev_.plugged())
        return;
    if (!to_send_.empty()) {
        ssize_t n = write(dev_.master_fd(), to_send_.data(), to_send_.size());
        if (n > 0) {
            delivered_in_session_ +=
                delivered({to_send_.data(), static_cast<size_t>(n)}, dev_.master_fd());
            to_send_.erase(0, static_cast<size_t>(n));
        }
    }
    if (const std::string_view out = board_.due(steady::now()); !out.empty()) {
        ssize_t n = write(dev_.master_fd(), out.data(), out.size());
        if (n > 0)
            delivered_in_session_ +=
                delivered(out.substr(0, static_cast<size_t>(n)), dev_.master_fd());
        board_.sent(n > 0 ? static_cast<size_t>(n) : 0);
    }
}

void rig::pull() {
    // A session that was on ends: its "Disconnected" is what the program
    // owes then.
    if (dev_.plugged() && sessions() > disconnects())
        disconnects_due_ = disconnects() + 1;
    dev_.unplug();
    pull_after_.reset();
    to_send_.clear();
    board_.clear();
}

size_t rig::sessions() const {
    return occurrences(vok_.output(), vok_test::connected);
}

uint64_t rig::bytes_moved() const {
    const vok_turns::record *r = turns_.get();
    return r == nullptr
               ? 0
               : r->terminal_read + r->device_read + r->terminal_written + r->device_written;
}

size_t rig::disconnects() const {
    return occurrences(vok_.output(), "Disconnected\033[0m\r\n");
}

// Why the program has not come to rest, or nullptr once it has: it waits in
// poll, with no timer while a session is on (and none run out while it
// waits for the device), for nothing the runner still
// owes it (keys, the board's bytes) and for no room the runner is about to
// make (a screen, a line or a log that is read), and the runner has taken
// everything it wrote to the screen and the line.
const char *rig::busy() {
    if (!vok_.running())
        return nullptr;
    if (disconnects_due_ > disconnects())
        return "no \"Disconnected\" for the pulled device";
    const std::optional<vok_test::wait_view> v = vok_test::current_wait(turns_.get());
    if (!v)
        return "not waiting in poll";
    // While waiting for the device a timer always runs, for the next look;
    // one that has run out is a look about to be taken, which may report.
    if (sessions() > disconnects() ? v->timeout >= 0 : v->timeout == 0)
        return "a timer runs";
    const size_t keys_owed = keys_given_ + keys_.size() - flow_keys(keys_);
    if ((v->events & vok_turns::TERMINAL_IN) && v->terminal_read < keys_owed)
        return "keys not read";
    if (dev_.plugged() && !board_.quiet())
        return "the board has more to say";
    if ((v->events & vok_turns::DEVICE_IN) && dev_.plugged() &&
        v->device_read - device_read_before_ <
            delivered_in_session_ + delivered(to_send_, dev_.master_fd()))
        return "the board's bytes not read";
    if ((v->events & vok_turns::TERMINAL_OUT) && !screen_stopped_)
        return "a screen that is read is full";
    if ((v->events & vok_turns::DEVICE_OUT) && reading_)
        return "a line that is read is full";
    if ((v->events & vok_turns::OTHER_OUT) && log_reading_)
        return "a log that is read is full";
    if (vok_.output().size() != v->terminal_written)
        return "screen bytes on their way";
    if (reading_ && dev_.plugged() &&
        taken_in_session_ != v->device_written - device_written_before_)
        return "device bytes on their way";
    return nullptr;
}

void rig::settle(const std::string &after) {
    const auto cap = steady::now() + settle_cap;
    auto limit = steady::now() + settle_limit;
    uint64_t moved = bytes_moved();
    for (;;) {
        turn(turn_wait);
        const char *why = busy();
        if (why == nullptr)
            return;
        if (const uint64_t now_moved = bytes_moved(); now_moved != moved) {
            moved = now_moved;
            limit = std::min(cap, steady::now() + settle_limit);
        }
        if (steady::now() > limit) {
            stuck_.push_back(after + " (" + why + ")");
            return;
        }
    }
}

// A byte from the board once the session has started proves that the
// session has applied its port settings: mappings hold from there on.
void rig::wait_for_session(const std::string &after) {
    const size_t before = vok_.output().empty() ? 0 : sessions();
    const auto limit = steady::now() + session_limit;
    while (sessions() <= before && vok_.running()) {
        if (steady::now() > limit) {
            stuck_.push_back(after + " (no session)");
            return;
        }
        turn(turn_wait);
    }
    to_send_ += "@";
    settle(after);
}

void rig::play(const step &st) {
    if (!vok_.running())
        return;
    switch (st.kind) {
    case step_kind::paste:
        keys_ += st.bytes;
        if (st.pull_after)
            pull_after_ = taken_in_session_ + *st.pull_after;
        settle("paste");
        if (pull_after_) { // fewer bytes went out than the scenario thought
            pull();
            settle("pull");
        }
        break;
    case step_kind::burst:
        to_send_ += st.bytes;
        settle("burst");
        break;
    case step_kind::stall:
        reading_ = false;
        break;
    case step_kind::resume:
        reading_ = true;
        settle("resume");
        break;
    case step_kind::unplug:
        pull();
        settle("unplug");
        break;
    case step_kind::replug:
        dev_.replug();
        taken_in_session_ = delivered_in_session_ = 0;
        // The program reads and writes nothing of a device between two.
        if (const vok_turns::record *r = turns_.get()) {
            device_read_before_ = r->device_read;
            device_written_before_ = r->device_written;
        }
        wait_for_session("replug");
        break;
    case step_kind::hold_screen:
        // ctrl-s: the terminal takes nothing at once. A pty nobody reads
        // would take more or less, as the sizes of the writes fill its
        // buffer, and the relays would stop at different bytes.
        keys_ += "\x13";
        screen_stopped_ = true;
        break;
    case step_kind::trickle_screen:
        keys_ += "\x11";
        screen_stopped_ = false;
        screen_ = screen_pace::trickle;
        settle("trickle screen");
        break;
    case step_kind::release_screen:
        if (screen_stopped_)
            keys_ += "\x11";
        screen_stopped_ = false;
        screen_ = screen_pace::all;
        settle("release screen");
        break;
    case step_kind::hold_log:
        log_reading_ = false;
        break;
    case step_kind::release_log:
        log_reading_ = true;
        settle("release log");
        break;
    }
}

observation rig::finish(const scenario &s) {
    reading_ = log_reading_ = true;
    screen_ = screen_pace::all;
    if (screen_stopped_)
        keys_ += "\x11";
    screen_stopped_ = false;
    if (vok_.running()) {
        settle("the last step");
        keys_ += "\x14s";
        settle("statistics");
        keys_ += "\x14q";
    }
    const auto limit = steady::now() + settle_limit;
    while (vok_.running() && steady::now() < limit)
        turn(turn_wait);
    observation seen;
    seen.status = vok_.wait_exit(milliseconds{1000});
    take_from_line();
    read_log();
    seen.screen = masked(vok_.output(), dir_.path());
    seen.device = device_;
    if (s.fifo_log)
        seen.log = masked(log_, dir_.path());
    else if (std::string name = log_name(s); !name.empty())
        seen.log = masked(dir_.read(name), dir_.path());
    seen.counters = counter_lines(seen.screen);
    seen.stuck = stuck_;
    return seen;
}

std::string first_difference(const std::string &what, const std::string &a, const std::string &b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        at++;
    const size_t line = static_cast<size_t>(std::count(a.begin(), a.begin() + at, '\n')) + 1;
    const size_t from = at > 60 ? at - 60 : 0;
    auto around = [&](const std::string &text) {
        if (from >= text.size())
            return std::string("(ends here)");
        return vok_test::escape(text.substr(from, at - from)) + " >>> " +
               vok_test::escape(text.substr(at, 100)) + (at + 100 < text.size() ? "..." : "");
    };
    std::ostringstream out;
    out << what << " differs at byte " << at << " (line " << line << "; " << a.size() << " against "
        << b.size() << " bytes):\n"
        << "    batched:  " << around(a) << "\n"
        << "    one-byte: " << around(b) << "\n";
    return out.str();
}

std::string stuck_text(const std::vector<std::string> &steps) {
    std::string text;
    for (const auto &st : steps)
        text += (text.empty() ? "" : ", ") + st;
    return text;
}

} // namespace

observation run_scenario(const scenario &s, const programs &with) {
    rig r(s, with);
    for (const auto &st : s.steps)
        r.play(st);
    return r.finish(s);
}

std::string compare(const observation &batched, const observation &one_byte) {
    std::string report;
    if (batched.counters != one_byte.counters)
        report += first_difference("counters", batched.counters, one_byte.counters);
    if (batched.status != one_byte.status) {
        std::ostringstream out;
        out << "exit: batched " << batched.status << ", one-byte " << one_byte.status << "\n";
        report += out.str();
    }
    if (batched.device != one_byte.device)
        report += first_difference("device bytes", batched.device, one_byte.device);
    if (batched.log != one_byte.log)
        report += first_difference("log", batched.log, one_byte.log);
    if (batched.screen != one_byte.screen)
        report += first_difference("screen", batched.screen, one_byte.screen);
    if (!batched.stuck.empty() || !one_byte.stuck.empty())
        report += "did not come to rest: batched after [" + stuck_text(batched.stuck) +
                  "], one-byte after [" + stuck_text(one_byte.stuck) + "]\n";
    return report;
}

} // namespace vok_diff
