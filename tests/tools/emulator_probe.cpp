// SPDX-License-Identifier: GPL-2.0-or-later
// What an emulator between the tests and the kernel may not pass on, each
// of which every Linux kernel does: a rate outside the speed table set on a
// pseudo-terminal through the kernel's own record (as the program sets it
// on every device) and read back; a cap on the address space (which the
// tests put on the program); and a timer's signal that says it is the
// timer's (the program tells its own timer from a signal sent by someone
// else that way). Prints a line for each; the exit status has bit 0 set
// when the rate did not come back, bit 1 when the cap was not kept, bit 2
// when the timer's signal did not say so.
#include "../../src/kernel_line_record.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#ifdef TCGETS2
const char *const calls = "TCGETS2/TCSETS2";
#else
const char *const calls = "TCGETS/TCSETS";
#endif

bool failed(const char *what) {
    printf("rate record: %s: %s failed: %s\n", calls, what, strerror(errno));
    return false;
}

bool rate_kept() {
    constexpr unsigned rate = 12345;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return failed("opening a pseudo-terminal");
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0)
        return failed("opening a pseudo-terminal");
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
    printf("rate record: %s: rate %u set, %u read back%s\n", calls, rate,
           static_cast<unsigned>(back.c_ospeed), arbitrary ? "" : ", BOTHER not kept");
    return arbitrary && back.c_ospeed == rate;
}

bool cap_kept() {
    const pid_t child = fork();
    if (child == 0) {
        const rlimit cap = {256ul << 20, 256ul << 20};
        setrlimit(RLIMIT_AS, &cap);
        // Kept where the compiler must store it, or it could take the
        // allocation as granted without making it.
        static void *volatile block;
        block = malloc(1ul << 30);
        _exit(block == nullptr ? 0 : 1);
    }
    int status = 0;
    const bool kept = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                      WEXITSTATUS(status) == 0;
    printf("address-space cap: 256 MiB, a 1 GiB allocation %s\n", kept ? "refused" : "granted");
    return kept;
}

bool timer_told() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    timer_t timer;
    const itimerspec soon = {{0, 0}, {0, 1000000}};
    siginfo_t info{};
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
        timer_settime(timer, 0, &soon, nullptr) != 0 || sigwaitinfo(&alarm, &info) != SIGALRM) {
        printf("timer signal: %s\n", strerror(errno));
        return false;
    }
    printf("timer signal: si_code %d, SI_TIMER is %d\n", info.si_code, SI_TIMER);
    return info.si_code == SI_TIMER;
}

} // namespace

int main() {
    const bool rate = rate_kept();
    const bool cap = cap_kept();
    const bool timer = timer_told();
    return (rate ? 0 : 1) | (cap ? 0 : 2) | (timer ? 0 : 4);
}
