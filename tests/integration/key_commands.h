// SPDX-License-Identifier: GPL-2.0-or-later
// What the key commands print, as regular expressions for vok_process, and a
// way to know that the program has read every key typed so far.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "harness.h"

namespace vok_test {

inline constexpr const char *version_keys = "\x14v";

// The prefix and one command key; "\x14e" would read as one hex escape.
inline std::string ctrl_t(char key) {
    return std::string("\x14") + key;
}

// A status line whose stamp is given as a regular expression: ISO 8601 stamps
// change the frame of every status line, not just of data lines.
std::string status_regex_stamped(std::string_view message, std::string_view stamp);

// The stamp of status lines under --timestamp=iso8601.
extern const char *const iso_stamp_regex;

// The fifteen lines of ctrl-t ?.
std::string key_list_regex();

// The version line of ctrl-t v: typed after a command that should print
// nothing, it must follow the previous output directly.
std::string version_regex(std::string_view stamp = stamp_regex);

// The values of the settings listing; defaults are those of a run with only
// a device argument.
struct listing_values {
    std::string path;
    std::optional<std::string> section{};
    std::string tty;
    std::string baudrate = "115200";
    std::string databits = "8";
    std::string flow = "none";
    std::string stopbits = "1";
    std::string parity = "none";
    std::string local_echo = "disabled";
    std::string timestamps = "none";
    std::string output_delay = "0";
    std::string auto_connect = "enabled";
    std::optional<std::string> map{};
    // A regular expression, so that a built name can be matched.
    std::optional<std::string> log_file_regex{};
};

// ctrl-t c: the heading and every line, nothing left out or added.
std::string listing_regex(const listing_values &values, std::string_view stamp = stamp_regex);

// Types `keys` behind ctrl-t v and waits for the version line, which shows
// that the whole write has reached the terminal's input queue; then waits
// until the program has read that queue empty. Needed before a change of the
// device when the keys must belong to the loop that runs now.
::testing::AssertionResult type_and_await_reading(vok_process &vok, std::string_view keys);

// The program's standard input, opened anew (without becoming our
// controlling terminal); -1 on failure.
int open_program_terminal(const vok_process &vok);

} // namespace vok_test
