// SPDX-License-Identifier: GPL-2.0-or-later
#include "scenario.h"

#include "harness.h"

#include <algorithm>
#include <random>

namespace vok_diff {

namespace {

constexpr const char *log_option = "-lvok.log";
constexpr const char *fifo_log_option = "-lvok.fifo";

// The engine's output is fixed by the standard, unlike the library's
// distributions, so a seed names the same scenario everywhere.
class random_source {
  public:
    explicit random_source(uint32_t seed) : engine_(seed) {}
    size_t below(size_t n) { return n == 0 ? 0 : engine_() % n; }
    size_t between(size_t low, size_t high) { return low + below(high - low + 1); }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <typename T> const T &pick(const std::vector<T> &items) {
        return items[below(items.size())];
    }

  private:
    std::mt19937 engine_;
};

// Every key command but q, which would end the session at a different place
// whenever a relay is still busy; the q that ends a scenario is the runner's.
const std::vector<std::string> commands = {"s", "e", "h", "T", "t", "v", "?",
                                           "x", "c", "L", "l", "b", "d", "r"};

// Keys as typed and pasted: text, line ends, erasing keys, bytes above 0x7f,
// and commands among them. A 'q' never follows ctrl-t, as said above.
std::string make_keys(random_source &rng, size_t len, unsigned command_percent) {
    static const std::string lower = "abcdefghijklmnopqrstuvwxyz";
    static const std::string other = "ABCXYZ0189 .,:-";
    std::string keys;
    while (keys.size() < len) {
        size_t roll = rng.below(100);
        if (roll < command_percent) {
            keys += '\x14';
            if (rng.chance(10))
                keys += '\x14'; // the second prefix is itself a command key
            keys += rng.pick(commands);
        } else if (roll < 60) {
            keys += lower[rng.below(lower.size())];
        } else if (roll < 75) {
            keys += other[rng.below(other.size())];
        } else if (roll < 85) {
            keys += rng.chance(50) ? '\r' : '\n';
        } else if (roll < 90) {
            keys += rng.chance(50) ? '\x7f' : '\x08';
        } else {
            keys += static_cast<char>(rng.chance(50) ? 0x00 : rng.between(0x80, 0xff));
        }
    }
    return keys;
}

// What a board prints: lines ended every way, the command prefix, NUL, 0xff.
std::string make_burst(random_source &rng) {
    size_t len = rng.chance(15) ? rng.between(2000, 40000) : rng.between(1, 200);
    static const std::string special = {'\r', '\n', '\x14', '\0', '\xff'};
    std::string bytes;
    for (size_t i = 0; i < len; i++) {
        size_t roll = rng.below(100);
        if (roll < 20)
            bytes += special[rng.below(special.size())];
        else if (roll < 25)
            bytes += static_cast<char>(rng.below(256));
        else
            bytes += static_cast<char>(rng.between('a', 'z'));
    }
    return bytes;
}

// Roughly how many bytes a paste sends to the device, for choosing where
// failures and pulls fall. Commands send at most one byte; mappings may add
// some, which only moves the places a little.
size_t sent_estimate(std::string_view keys) {
    size_t n = 0;
    for (size_t i = 0; i < keys.size(); i++) {
        if (keys[i] == '\x14')
            i++;
        else
            n++;
    }
    return n;
}

void choose_options(random_source &rng, scenario &s) {
    if (rng.chance(60))
        s.options.push_back("-e");
    if (rng.chance(50))
        s.options.push_back(log_option);
    static const std::vector<std::string> stamps = {"", "", "-t", "-t24hour-start", "-tiso8601"};
    if (const std::string &stamp = rng.pick(stamps); !stamp.empty())
        s.options.push_back(stamp);
    static const std::vector<std::string> maps = {"INLCR",  "IGNCR",   "ICRNL",  "OCRNL",
                                                  "ODELBS", "INLCRNL", "ONLCRNL"};
    std::string map;
    for (const auto &flag : maps)
        if (rng.chance(25))
            map += (map.empty() ? "" : ",") + flag;
    if (!map.empty()) {
        s.options.push_back("-m");
        s.options.push_back(map);
    }
}

enum class flavour { plain, delayed, answering, pulled, stalled, echoing, paced };

flavour choose_flavour(random_source &rng, const feature_set &features) {
    std::vector<flavour> open = {flavour::plain};
    if (features.delays)
        open.push_back(flavour::delayed);
    if (features.answers)
        open.push_back(flavour::answering);
    if (features.pulls)
        open.push_back(flavour::pulled);
    if (features.stalls)
        open.push_back(flavour::stalled);
    if (features.boards) {
        open.push_back(flavour::echoing);
        open.push_back(flavour::paced);
    }
    return rng.pick(open);
}

// Pastes and bursts in any order.
void add_traffic(random_source &rng, scenario &s, size_t max_paste) {
    size_t count = rng.between(2, 6);
    for (size_t i = 0; i < count; i++) {
        if (rng.chance(55))
            s.steps.push_back({step_kind::paste, make_keys(rng, rng.between(1, max_paste), 12)});
        else
            s.steps.push_back({step_kind::burst, make_burst(rng)});
    }
}

void add_stall(random_source &rng, scenario &s) {
    s.steps.push_back({step_kind::stall});
    // More than the line holds (about 12 KiB written in large pieces, 20 KiB
    // byte by byte), so that either relay blocks in its write.
    s.steps.push_back({step_kind::paste, make_keys(rng, rng.between(24000, 40000), 0)});
    if (rng.chance(60))
        s.steps.push_back({step_kind::paste, make_keys(rng, rng.between(1, 200), 10)});
    s.steps.push_back({step_kind::resume});
}

// The screen or the log stops taking bytes while pastes, bursts and key
// commands come; then it takes them again. A held screen may also come while
// the device is missing: keys typed there only reach the command filter.
void add_output_stall(random_source &rng, scenario &s, bool log) {
    if (log) {
        std::erase(s.options, std::string(log_option));
        s.options.push_back(fifo_log_option);
        s.fifo_log = true;
    }
    const bool waiting = !log && s.autoconnect && rng.chance(25);
    if (waiting)
        s.steps.push_back({step_kind::unplug});
    s.steps.push_back({log ? step_kind::hold_log : step_kind::hold_screen});
    if (waiting) {
        s.steps.push_back({step_kind::paste, make_keys(rng, rng.between(1, 30), 30)});
    } else if (rng.chance(50)) {
        // Either keys or the board's bytes behind the held output, not both:
        // once it takes bytes again the relay gives each its turn, and where
        // one turn gives way to the other depends on how much room the
        // output makes at a time, which no read size decides.
        const size_t count = rng.between(2, 6);
        for (size_t i = 0; i < count; i++)
            s.steps.push_back({step_kind::burst, make_burst(rng)});
    } else {
        const size_t count = rng.between(2, 6);
        for (size_t i = 0; i < count; i++)
            s.steps.push_back({step_kind::paste, make_keys(rng, rng.between(1, 300), 12)});
        // Only keys while the screen trickles: the terminal's buffer then
        // takes what it has room for, and where a relay stops reading the
        // device would depend on the sizes of its writes.
        if (!log && rng.chance(50)) {
            s.steps.push_back({step_kind::trickle_screen});
            s.steps.push_back({step_kind::paste, make_keys(rng, rng.between(1, 100), 12)});
        }
    }
    s.steps.push_back({log ? step_kind::release_log : step_kind::release_screen});
    if (waiting)
        s.steps.push_back({step_kind::replug});
}

// Pastes into a board that talks back while it takes them, and what it
// prints by itself in between. Its echo and the keys' local echo, or the
// output of a command, would meet at places that depend on timing: so
// neither.
void add_talking_board(random_source &rng, scenario &s, vok_test::board_kind kind,
                       size_t max_paste) {
    s.board = kind;
    std::erase(s.options, std::string("-e"));
    size_t count = rng.between(1, 4);
    for (size_t i = 0; i < count; i++) {
        if (rng.chance(75))
            s.steps.push_back({step_kind::paste, make_keys(rng, rng.between(1, max_paste), 0)});
        else
            s.steps.push_back({step_kind::burst, make_burst(rng)});
    }
}

void add_pull(random_source &rng, scenario &s) {
    std::string keys = make_keys(rng, rng.between(6, 25), 8);
    size_t sent = sent_estimate(keys);
    s.steps.push_back({step_kind::paste, keys, rng.between(1, std::max<size_t>(sent, 1))});
}

void add_failures(random_source &rng, scenario &s) {
    size_t total = 0;
    for (const auto &st : s.steps)
        if (st.kind == step_kind::paste)
            total += sent_estimate(st.bytes);
    size_t count = rng.between(1, 4);
    for (size_t i = 0; i < count && total > 0; i++)
        s.failing_writes.push_back(rng.below(total));
    std::sort(s.failing_writes.begin(), s.failing_writes.end());
    s.failing_writes.erase(std::unique(s.failing_writes.begin(), s.failing_writes.end()),
                           s.failing_writes.end());
}

} // namespace

bool leave_out(std::string_view words, feature_set &features) {
    while (!words.empty()) {
        std::string_view word = words.substr(0, words.find(','));
        words.remove_prefix(std::min(words.size(), word.size() + 1));
        if (word == "delays")
            features.delays = false;
        else if (word == "answers")
            features.answers = false;
        else if (word == "pulls")
            features.pulls = false;
        else if (word == "failures")
            features.failures = false;
        else if (word == "stalls")
            features.stalls = false;
        else if (word == "boards")
            features.boards = false;
        else if (!word.empty())
            return false;
    }
    return true;
}

scenario make_scenario(uint32_t seed, const feature_set &features) {
    random_source rng(seed);
    scenario s;
    s.seed = seed;
    choose_options(rng, s);
    switch (choose_flavour(rng, features)) {
    case flavour::plain:
        add_traffic(rng, s, 300);
        if (rng.chance(30)) {
            s.autoconnect = rng.chance(70);
            s.steps.push_back({step_kind::unplug});
            if (s.autoconnect) {
                s.steps.push_back({step_kind::replug});
                add_traffic(rng, s, 100);
            }
        }
        break;
    case flavour::delayed:
        s.output_delay = static_cast<int>(rng.between(1, 5));
        add_traffic(rng, s, 40);
        break;
    case flavour::answering:
        // The pause after each key ends only once the board has answered it
        // (the record's held timeouts), however late the runner is.
        s.output_delay = static_cast<int>(rng.between(60, 100));
        s.board = vok_test::board_kind::answers;
        add_traffic(rng, s, 15);
        break;
    case flavour::pulled:
        s.output_delay = static_cast<int>(rng.between(60, 100));
        if (rng.chance(50))
            s.board = vok_test::board_kind::answers;
        s.autoconnect = rng.chance(50);
        add_traffic(rng, s, 15);
        add_pull(rng, s);
        if (s.autoconnect) {
            if (rng.chance(50)) // typed while waiting for the device
                s.steps.push_back({step_kind::paste, make_keys(rng, rng.between(1, 10), 30)});
            s.steps.push_back({step_kind::replug});
            add_traffic(rng, s, 15);
        }
        break;
    case flavour::echoing:
        // More than the line holds, so that the board waits on its echo.
        add_talking_board(rng, s, vok_test::board_kind::echoes_first, 60000);
        break;
    case flavour::paced:
        // Less than the line holds: what finds no room would be lost at a
        // place that depends on timing.
        add_talking_board(rng, s, vok_test::board_kind::paced_uart, 16000);
        break;
    case flavour::stalled: {
        // 0: the device; 1: the screen; 2: the log.
        const size_t what = rng.below(3);
        if (rng.chance(50))
            add_traffic(rng, s, 100);
        if (what == 0)
            add_stall(rng, s);
        else
            add_output_stall(rng, s, what == 2);
        if (rng.chance(50))
            add_traffic(rng, s, 100);
        break;
    }
    }
    // A failed write's warning among the board's echo would fall where
    // timing puts it.
    if (features.failures && s.board != vok_test::board_kind::echoes_first &&
        s.board != vok_test::board_kind::paced_uart && rng.chance(35))
        add_failures(rng, s);
    if (s.output_delay != 0) {
        s.options.push_back("-o");
        s.options.push_back(std::to_string(s.output_delay));
    }
    if (!s.autoconnect)
        s.options.push_back("-n");
    return s;
}

std::string log_name(const scenario &s) {
    if (s.fifo_log)
        return fifo_log_option + 2;
    bool logs = std::find(s.options.begin(), s.options.end(), log_option) != s.options.end();
    return logs ? std::string(log_option + 2) : std::string();
}

std::string describe(const scenario &s) {
    using vok_test::escape;
    std::string text = "seed " + std::to_string(s.seed) + ": vok";
    for (const auto &option : s.options)
        text += " " + option;
    text += " <device>";
    if (s.board == vok_test::board_kind::answers)
        text += "; the board answers each lower-case letter";
    else if (s.board == vok_test::board_kind::echoes_first)
        text += "; the board echoes each byte before it reads more";
    else if (s.board == vok_test::board_kind::paced_uart)
        text += "; the board paces its echo and loses what finds no room";
    if (!s.failing_writes.empty()) {
        text += "; device writes fail at offsets";
        for (size_t offset : s.failing_writes)
            text += " " + std::to_string(offset);
    }
    text += "\n";
    static const char *const names[] = {
        "paste",       "burst",          "stall",          "resume",   "unplug",     "replug",
        "hold screen", "trickle screen", "release screen", "hold log", "release log"};
    for (const auto &st : s.steps) {
        text += "  ";
        text += names[static_cast<int>(st.kind)];
        if (!st.bytes.empty()) {
            const size_t shown = 160;
            text += " (" + std::to_string(st.bytes.size()) + " bytes) \"" +
                    escape(st.bytes.substr(0, shown)) + (st.bytes.size() > shown ? "..." : "") +
                    "\"";
        }
        if (st.pull_after)
            text += ", the device pulled after " + std::to_string(*st.pull_after) + " of its bytes";
        text += "\n";
    }
    return text;
}

} // namespace vok_diff
