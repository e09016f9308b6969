// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's termios2 record in plain types: <termios.h> and the kernel's
// headers cannot meet in one file, yet the session builds this record from
// the one and writes it through the other.
#pragma once

#include <cstdint>

// Room for the control characters of any kernel (19 on most, 23 on mips)
// and of the C library's record (32), which is copied in whole.
constexpr int line_record_cc_size = 32;
// The kernel's BOTHER, which <termios.h> does not give: the speed fields
// carry the rate itself. Its CBAUD, the bits that hold a speed constant.
// Both differ on powerpc.
extern const uint32_t rate_in_fields;
extern const uint32_t rate_bits;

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

// One call each (TCSETS2 / TCGETS2, or powerpc's TCSETS / TCGETS); -1 with
// errno set on failure.
int write_line_record(int fd, const line_record &record);
int read_line_record(int fd, line_record *record);
