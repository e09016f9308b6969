// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's termios2 record clashes with <termios.h>: keep it apart.
#include "port_record.h"

#include <asm/termbits.h>
#include <cstddef>
#include <cstring>
#include <sys/ioctl.h>

// Moves a line_record to and from the kernel's termios2 by plain memcpy, so the build must stop
// here when size, ispeed offset or rate constants differ.
static_assert(rate_in_fields == BOTHER && rate_bits == CBAUD);
static_assert(line_record_cc_size == NCCS);
static_assert(offsetof(line_record, ispeed) == offsetof(termios2, c_ispeed));
static_assert(sizeof(line_record) == sizeof(termios2));

int write_line_record(int fd, const line_record &record) {
    struct termios2 kernel;
    memcpy(&kernel, &record, sizeof kernel);
    return ioctl(fd, TCSETS2, &kernel);
}

int read_line_record(int fd, line_record *record) {
    struct termios2 kernel {};
    // On failure the caller's record stays untouched, and errno is the ioctl's own.
    if (ioctl(fd, TCGETS2, &kernel) < 0)
        return -1;
    memcpy(record, &kernel, sizeof *record);
    return 0;
}
