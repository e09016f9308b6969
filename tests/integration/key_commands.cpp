// SPDX-License-Identifier: GPL-2.0-or-later
#include "key_commands.h"
#include "key_list.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace vok_test {

std::string key_list_regex() {
    // Each piece runs from its opening CR to its closing LF and they are joined with nothing
    // between, so output that slips in between two lines breaks the match.
    std::string all;
    for (const char *line : key_list_lines)
        all += status_regex(line);
    return all;
}

const char *const iso_stamp_regex =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

std::string status_regex_stamped(std::string_view message, std::string_view stamp) {
    // The message is quoted but the stamp goes in as it is, because it is itself an expression; a
    // literal stamp would need quoting by the caller.
    return "\r" + regex_quote(bold) + "\\[" + std::string(stamp) + "\\] " + regex_quote(message) +
           regex_quote("\033[0m\r\n");
}

std::string version_regex(std::string_view stamp) {
    return status_regex_stamped("vok v" VOK_VERSION, stamp);
}

std::string listing_regex(const listing_values &v, std::string_view stamp) {
    auto line = [&](const std::string &message) { return status_regex_stamped(message, stamp); };
    std::string all = line("Configuraiton:") + line(" Path: " + v.path);
    // An absent value adds no line, and as the lines adjoin, a section line printed anyway makes
    // the match fail.
    if (v.section)
        all += line(" Active config section: " + *v.section);
    all += line(" TTY device: " + v.tty) + line(" Baudrate: " + v.baudrate) +
           line(" Databits: " + v.databits) + line(" Flow: " + v.flow) +
           line(" Stopbits: " + v.stopbits) + line(" Parity: " + v.parity) +
           line(" Local echo: " + v.local_echo) + line(" Timestamps: " + v.timestamps) +
           line(" Output delay: " + v.output_delay) + line(" Auto connect: " + v.auto_connect);
    if (v.map)
        all += line(" Map flags: " + *v.map);
    if (v.log_file_regex) {
        // The frame is spelled out here because status_regex_stamped would quote the expression
        // and match it literally. The two spaces are the frame's own and the one that indents each
        // entry.
        all += "\r" + regex_quote(bold) + "\\[" + std::string(stamp) +
               "\\]  Log file: " + *v.log_file_regex + regex_quote("\033[0m\r\n");
    }
    return all;
}

int open_program_terminal(const vok_process &vok) {
    const std::string path = "/proc/" + std::to_string(vok.pid()) + "/fd/0";
    // Opening the /proc entry makes a new file description, so O_NONBLOCK does not touch the one
    // the program reads from.
    return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

::testing::AssertionResult type_and_await_reading(vok_process &vok, std::string_view keys) {
    vok.send(version_keys + std::string(keys));
    if (auto shown = vok.expect_regex(version_regex()); !shown)
        return shown;
    const int fd = open_program_terminal(vok);
    if (fd < 0)
        return ::testing::AssertionFailure()
               << "cannot open the program's terminal: " << std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + default_timeout;
    // If the first ioctl fails this stays -1, and a later failure or the deadline leaves a
    // positive count, so only a queue seen empty passes the check below.
    int queued = -1;
    while (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds{10});
    close(fd);
    if (queued != 0)
        return ::testing::AssertionFailure() << queued << " typed bytes still unread\n"
                                             << vok.transcript();
    return ::testing::AssertionSuccess();
}

} // namespace vok_test
