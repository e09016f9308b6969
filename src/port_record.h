// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's termios2 record in plain types: <termios.h> and the kernel's
// headers cannot meet in one file, yet the session builds this record from
// the one and writes it through the other.
#pragma once

#include <cstdint>

constexpr int line_record_cc_size = 19;
// The kernel's BOTHER, which <termios.h> does not give: the speed fields
// carry the rate itself.
constexpr uint32_t rate_in_fields = 0010000;
constexpr uint32_t rate_bits = 0010017;

struct line_record {
    uint32_t iflag;
    uint32_t oflag;
    uint32_t cflag;
    uint32_t lflag;
    uint8_t line;
    uint8_t cc[line_record_cc_size];
    uint32_t ispeed;
    uint32_t ospeed;
};

// One TCSETS2 / TCGETS2 call each; -1 with errno set on failure.
int write_line_record(int fd, const line_record &record);
int read_line_record(int fd, line_record *record);
