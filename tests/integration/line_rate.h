// SPDX-License-Identifier: GPL-2.0-or-later
// The speed fields of a tty, as the kernel keeps them. Kept apart from
// <termios.h>, whose definitions clash with the kernel's own
// <asm/termbits.h>.
#pragma once

#include <cstdint>
#include <optional>

namespace vok_test {

struct line_rate {
    bool arbitrary = false; // BOTHER in the speed bits of c_cflag
    uint32_t ispeed = 0;
    uint32_t ospeed = 0;
};

// The kernel's record of `fd` (TCGETS2, or TCGETS on powerpc); absent when
// the call fails.
std::optional<line_rate> read_line_rate(int fd);

} // namespace vok_test
