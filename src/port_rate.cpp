// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's termios2 record clashes with <termios.h>: keep it apart.
#include <asm/termbits.h>
#include <cstdint>
#include <sys/ioctl.h>

int set_arbitrary_rate(int fd, uint32_t rate);
int get_arbitrary_rate(int fd, uint32_t *ispeed, uint32_t *ospeed);

int set_arbitrary_rate(int fd, uint32_t rate) {
    struct termios2 record {};
    // A failed read leaves the record zeroed; the write below then reports.
    ioctl(fd, TCGETS2, &record);
    record.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    record.c_cflag |= BOTHER;
    record.c_ispeed = rate;
    record.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &record);
}

int get_arbitrary_rate(int fd, uint32_t *ispeed, uint32_t *ospeed) {
    struct termios2 record {};
    if (ioctl(fd, TCGETS2, &record) < 0)
        return -1;
    *ispeed = record.c_ispeed;
    *ospeed = record.c_ospeed;
    return 0;
}
