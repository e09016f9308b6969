// SPDX-License-Identifier: GPL-2.0-or-later
// The only translation unit that sees the kernel's termios2 record.
#include "line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace vok_test {

std::optional<line_rate> read_line_rate(int fd) {
    struct termios2 record {};
    if (ioctl(fd, TCGETS2, &record) < 0)
        return std::nullopt;
    return line_rate{(record.c_cflag & CBAUD) == BOTHER, record.c_ispeed, record.c_ospeed};
}

} // namespace vok_test
