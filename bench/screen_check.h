// SPDX-License-Identifier: GPL-2.0-or-later
// The check of every run's screen: what the program shows must be the data
// itself, its hexadecimal form, or the data with one line stamp before the
// first character of every line.
#pragma once

#include <cstddef>
#include <string>

#include "runner.h"

namespace relay_bench {

// Follows the screen stream piece by piece, however the pieces fall.
class screen_checker {
  public:
    screen_checker(const std::string &data, const variant &var) : data_(data), var_(var) {}

    // False at the first byte that is not what the data asks for; error() says why.
    bool feed(const char *bytes, size_t size);
    size_t done() const { return pos_; }
    size_t stamps() const { return stamps_; }
    const std::string &error() const { return error_; }

  private:
    bool fail(const std::string &what);
    bool line_start() const { return pos_ == 0 || data_[pos_ - 1] == '\n'; }
    bool feed_one(unsigned char b);
    bool feed_stamp(unsigned char b);

    const std::string &data_;
    variant var_;
    size_t pos_ = 0;
    int hex_index_ = 0;
    bool in_stamp_ = false;
    bool stamped_ = false;
    size_t stamps_ = 0;
    std::string stamp_;
    std::string error_;
};

} // namespace relay_bench
