// The kernel's termios2 record clashes with <termios.h>: keep it apart.
#include <asm/termbits.h>
#include <cstdint>
#include <sys/ioctl.h>

int set_arbitrary_rate(int fd, uint32_t rate);
int get_arbitrary_rate(int fd, uint32_t *ispeed, uint32_t *ospeed);

int set_arbitrary_rate(int fd, uint32_t rate) {
    struct termios2 tio {};
    // A failed read leaves the record zeroed; the write below then reports.
    ioctl(fd, TCGETS2, &tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &tio);
}

int get_arbitrary_rate(int fd, uint32_t *ispeed, uint32_t *ospeed) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) < 0)
        return -1;
    *ispeed = tio.c_ispeed;
    *ospeed = tio.c_ospeed;
    return 0;
}
