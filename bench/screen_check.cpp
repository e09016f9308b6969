// SPDX-License-Identifier: GPL-2.0-or-later
#include "screen_check.h"

#include <cstdio>
#include <cstring>

namespace relay_bench {

// Compares the screen with the expected data byte by byte, keeping its place between calls, so a
// stamp or hexadecimal form split over two reads is still followed. feed_one hands bytes inside a
// stamp to feed_stamp and matches the others against data_. pos_ counts confirmed data bytes, not
// screen bytes, and a checker serves one stream, as nothing resets it.
bool screen_checker::feed(const char *bytes, size_t size) {
    for (size_t i = 0; i < size; i++)
        if (!feed_one(static_cast<unsigned char>(bytes[i])))
            return false;
    return true;
}

bool screen_checker::fail(const std::string &what) {
    char where[64];
    snprintf(where, sizeof where, " at data byte %zu", pos_);
    error_ = what + where;
    return false;
}

bool screen_checker::feed_one(unsigned char b) {
    if (pos_ >= data_.size())
        return fail("extra byte on the screen");
    if (in_stamp_)
        return feed_stamp(b);
    unsigned char expected = static_cast<unsigned char>(data_[pos_]);
    // Empty lines carry no stamp: "a\n\nb" is expected to have two, before a and before b.
    bool starts_line = line_start() && expected != '\n' && expected != '\r';
    if (var_.stamps && b == 0x1b && starts_line && !stamped_) {
        in_stamp_ = true;
        stamp_.assign(1, static_cast<char>(b));
        return true;
    }
    if (var_.stamps && starts_line && !stamped_)
        return fail("missing line stamp");
    if (var_.hex && expected != '\n' && expected != '\r') {
        // One data byte takes three screen bytes: 0x41 must arrive as "41 ", and pos_ moves only
        // after the space.
        char form[4];
        snprintf(form, sizeof form, "%02x ", expected);
        if (b != static_cast<unsigned char>(form[hex_index_]))
            return fail("wrong hexadecimal form");
        if (++hex_index_ < 3)
            return true;
        hex_index_ = 0;
    } else if (b != expected) {
        return fail("changed byte");
    }
    pos_++;
    stamped_ = false;
    return true;
}

// The stamp: colour prefix, "[", the time, "] ", attribute reset.
bool screen_checker::feed_stamp(unsigned char b) {
    stamp_.push_back(static_cast<char>(b));
    const std::string reset = "\033[0m";
    if (stamp_.size() > 64)
        return fail("line stamp too long");
    if (stamp_.size() < reset.size() + 4 ||
        stamp_.compare(stamp_.size() - reset.size(), reset.size(), reset) != 0)
        return true;
    // In "\033[33m[12:30] \033[0m" open is 4 and close is 11, so the time checked below is at 6 to
    // 10.
    size_t open = stamp_.find("m[");
    size_t close = stamp_.rfind("] \033[0m");
    if (stamp_.compare(0, 2, "\033[") != 0 || open == std::string::npos ||
        close == std::string::npos || close <= open + 2)
        return fail("malformed line stamp");
    for (size_t i = open + 2; i < close; i++)
        if (!strchr("0123456789:.-T", stamp_[i]))
            return fail("malformed line stamp");
    in_stamp_ = false;
    stamped_ = true;
    stamps_++;
    return true;
}

} // namespace relay_bench
