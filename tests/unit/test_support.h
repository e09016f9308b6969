// SPDX-License-Identifier: GPL-2.0-or-later
// Small helpers shared by the unit tests: screen output caught in a pipe, the
// tests' scratch directory, and readers for what the program wrote.
#pragma once

#include "print.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// Points the program's screen output at a pipe for the lifetime of the object.
class screen_capture {
  public:
    screen_capture() {
        if (pipe(fds_) != 0)
            ADD_FAILURE() << "pipe: " << strerror(errno);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        screen_set_fd(fds_[1]);
    }
    ~screen_capture() {
        screen_set_fd(1);
        close(fds_[0]);
        close(fds_[1]);
    }
    screen_capture(const screen_capture &) = delete;
    screen_capture &operator=(const screen_capture &) = delete;

    // Everything written since the last call.
    std::string take() {
        screen_flush();
        std::string text;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fds_[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

  private:
    int fds_[2] = {-1, -1};
};

using vok_test::read_file;
using vok_test::temp_dir;
using vok_test::write_file;

// Clock digits change from run to run; the shape of a stamp does not. Masks
// the digits between "[" and "]", leaving escape sequences ("\033[0m") alone.
inline std::string mask_digits(std::string text) {
    bool in_stamp = false;
    for (size_t i = 0; i < text.size(); i++) {
        char &c = text[i];
        if (c == '[' && (i == 0 || text[i - 1] != '\033'))
            in_stamp = true;
        else if (c == ']')
            in_stamp = false;
        else if (in_stamp && c >= '0' && c <= '9')
            c = 'D';
    }
    return text;
}

// The messages of consecutive status frames ("\r" prefix "[" stamp "] "
// message "\033[0m\r\n"); a frame that does not have this shape fails the test.
inline std::vector<std::string> status_messages(const std::string &screen) {
    std::vector<std::string> messages;
    const std::string end = "\033[0m\r\n";
    size_t pos = 0;
    while (pos < screen.size()) {
        if (screen[pos] == '\n')
            pos++;
        size_t open = screen.find("] ", pos);
        size_t close = screen.find(end, pos);
        if (screen.compare(pos, 1, "\r") != 0 || open == std::string::npos ||
            close == std::string::npos || open > close) {
            ADD_FAILURE() << "not a status frame: " << testing::PrintToString(screen.substr(pos));
            break;
        }
        messages.push_back(screen.substr(open + 2, close - open - 2));
        pos = close + end.size();
    }
    return messages;
}
