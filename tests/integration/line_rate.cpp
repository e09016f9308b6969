// SPDX-License-Identifier: GPL-2.0-or-later
// The only translation unit that sees the kernel's own record.
#include "line_rate.h"

// The program's own choice of record, so that the two read one and the same.
#include "../../src/kernel_line_record.h"

namespace vok_test {

std::optional<line_rate> read_line_rate(int fd) {
    kernel_line_record record{};
    if (ioctl(fd, get_kernel_line_record, &record) < 0)
        return std::nullopt;
    return line_rate{(record.c_cflag & CBAUD) == BOTHER, record.c_ispeed, record.c_ospeed};
}

} // namespace vok_test
