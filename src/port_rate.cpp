// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's record clashes with <termios.h>: keep it apart. Its layout
// differs by architecture (mips has more control characters and puts them
// elsewhere, powerpc has its own record and numbers), so it is copied a
// field at a time.
#include "kernel_line_record.h"
#include "port_record.h"

#include <cstring>

const uint32_t rate_in_fields = BOTHER;
const uint32_t rate_bits = CBAUD;

static_assert(sizeof(kernel_line_record::c_cc) <= line_record_cc_size);
static_assert(sizeof(kernel_line_record::c_iflag) == sizeof(line_record::iflag) &&
              sizeof(kernel_line_record::c_cflag) == sizeof(line_record::cflag) &&
              sizeof(kernel_line_record::c_ospeed) == sizeof(line_record::ospeed) &&
              sizeof(kernel_line_record::c_line) == sizeof(line_record::line));
static_assert(BOTHER != 0 && (BOTHER & ~CBAUD) == 0);

int write_line_record(int fd, const line_record &record) {
    kernel_line_record kernel{};
    kernel.c_iflag = record.iflag;
    kernel.c_oflag = record.oflag;
    kernel.c_cflag = record.cflag;
    kernel.c_lflag = record.lflag;
    kernel.c_line = record.line;
    memcpy(kernel.c_cc, record.cc, sizeof kernel.c_cc);
    kernel.c_ispeed = record.ispeed;
    kernel.c_ospeed = record.ospeed;
    return ioctl(fd, set_kernel_line_record, &kernel);
}

int read_line_record(int fd, line_record *record) {
    kernel_line_record kernel{};
    if (ioctl(fd, get_kernel_line_record, &kernel) < 0)
        return -1;
    *record = line_record{};
    record->iflag = kernel.c_iflag;
    record->oflag = kernel.c_oflag;
    record->cflag = kernel.c_cflag;
    record->lflag = kernel.c_lflag;
    record->line = kernel.c_line;
    memcpy(record->cc, kernel.c_cc, sizeof kernel.c_cc);
    record->ispeed = kernel.c_ispeed;
    record->ospeed = kernel.c_ospeed;
    return 0;
}
