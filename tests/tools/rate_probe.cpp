// SPDX-License-Identifier: GPL-2.0-or-later
// Sets a rate outside the speed table on a pseudo-terminal through the
// kernel's own record, as the program does on every device, and reads it
// back. Every Linux kernel takes it; an emulator between the program and
// the kernel may refuse the calls or drop the speed fields. Prints what it
// saw; the exit status is 0 when the rate came back.
#include "../../src/kernel_line_record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

#ifdef TCGETS2
const char *const calls = "TCGETS2/TCSETS2";
#else
const char *const calls = "TCGETS/TCSETS";
#endif

int failed(const char *what) {
    printf("%s: %s failed: %s\n", calls, what, strerror(errno));
    return 1;
}

} // namespace

int main() {
    constexpr unsigned rate = 12345;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("vok-rate-probe: pseudo-terminal");
        return 2;
    }
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        perror("vok-rate-probe: pseudo-terminal");
        return 2;
    }
    kernel_line_record record{};
    if (ioctl(slave, get_kernel_line_record, &record) < 0)
        return failed("reading the record");
    record.c_cflag = (record.c_cflag & ~CBAUD) | BOTHER;
    record.c_ispeed = rate;
    record.c_ospeed = rate;
    if (ioctl(slave, set_kernel_line_record, &record) < 0)
        return failed("writing the record");
    kernel_line_record back{};
    if (ioctl(slave, get_kernel_line_record, &back) < 0)
        return failed("reading the record back");
    const bool arbitrary = (back.c_cflag & CBAUD) == BOTHER;
    printf("%s: rate %u set, %u read back%s\n", calls, rate, static_cast<unsigned>(back.c_ospeed),
           arbitrary ? "" : ", BOTHER not kept");
    const bool kept = arbitrary && back.c_ospeed == rate;
    return kept ? 0 : 1;
}
