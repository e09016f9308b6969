// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into the program under test: counts the bytes it reads from and
// writes to the terminal and the device, and publishes what each poll waits
// for, in the record the runner maps (turns.h). It sits in front of the
// library that makes device writes fail, so a write cut short there counts
// as short here.
#include "turns.h"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using read_call = ssize_t (*)(int, void *, size_t);
using write_call = ssize_t (*)(int, const void *, size_t);
using poll_call = int (*)(pollfd *, nfds_t, int);

read_call real_read = nullptr;
write_call real_write = nullptr;
poll_call real_poll = nullptr;
vok_turns::record *shared = nullptr;
const char *device_link = nullptr;
dev_t terminal_rdev = 0;

void find_calls() {
    real_read = reinterpret_cast<read_call>(dlsym(RTLD_NEXT, "read"));
    real_write = reinterpret_cast<write_call>(dlsym(RTLD_NEXT, "write"));
    real_poll = reinterpret_cast<poll_call>(dlsym(RTLD_NEXT, "poll"));
}

__attribute__((constructor)) void map_record() {
    find_calls();
    device_link = getenv(vok_turns::device_variable);
    struct stat in;
    if (fstat(STDIN_FILENO, &in) == 0 && S_ISCHR(in.st_mode))
        terminal_rdev = in.st_rdev;
    const char *path = getenv(vok_turns::file_variable);
    const int fd = path ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0)
        return;
    void *at = mmap(nullptr, sizeof(vok_turns::record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (at != MAP_FAILED)
        shared = static_cast<vok_turns::record *>(at);
}

enum class kind { other, terminal, device };

// Looked up on every call: descriptors are reused, and the device is
// replaced behind its link at every replug.
kind kind_of(int fd) {
    struct stat of_fd;
    if (fd < 0 || fstat(fd, &of_fd) != 0 || !S_ISCHR(of_fd.st_mode))
        return kind::other;
    if (terminal_rdev != 0 && of_fd.st_rdev == terminal_rdev)
        return kind::terminal;
    struct stat of_device;
    if (device_link && stat(device_link, &of_device) == 0 && of_fd.st_rdev == of_device.st_rdev)
        return kind::device;
    return kind::other;
}

void count(int fd, ssize_t n, std::atomic<uint64_t> &on_terminal,
           std::atomic<uint64_t> &on_device) {
    if (n <= 0 || shared == nullptr)
        return;
    const int saved = errno;
    switch (kind_of(fd)) {
    case kind::terminal:
        on_terminal += static_cast<uint64_t>(n);
        break;
    case kind::device:
        on_device += static_cast<uint64_t>(n);
        break;
    case kind::other:
        break;
    }
    errno = saved;
}

uint32_t waited_for(const pollfd *fds, nfds_t n) {
    uint32_t events = 0;
    for (nfds_t i = 0; i < n; i++) {
        if (fds[i].fd < 0)
            continue;
        const bool in = fds[i].events & POLLIN, out = fds[i].events & POLLOUT;
        switch (kind_of(fds[i].fd)) {
        case kind::terminal:
            events |= (in ? vok_turns::TERMINAL_IN : 0) | (out ? vok_turns::TERMINAL_OUT : 0);
            break;
        case kind::device:
            events |= (in ? vok_turns::DEVICE_IN : 0) | (out ? vok_turns::DEVICE_OUT : 0);
            break;
        case kind::other:
            events |= out ? vok_turns::OTHER_OUT : 0;
            break;
        }
    }
    return events;
}

} // namespace

extern "C" ssize_t read(int fd, void *data, size_t len) {
    if (real_read == nullptr)
        find_calls();
    const ssize_t n = real_read(fd, data, len);
    if (shared)
        count(fd, n, shared->terminal_read, shared->device_read);
    return n;
}

extern "C" ssize_t write(int fd, const void *data, size_t len) {
    if (real_write == nullptr)
        find_calls();
    const ssize_t n = real_write(fd, data, len);
    if (shared)
        count(fd, n, shared->terminal_written, shared->device_written);
    return n;
}

extern "C" int poll(pollfd *fds, nfds_t n, int timeout) {
    if (real_poll == nullptr)
        find_calls();
    if (shared == nullptr)
        return real_poll(fds, n, timeout);
    const int saved = errno;
    shared->events = waited_for(fds, n);
    shared->timeout = timeout;
    shared->polls++;
    shared->in_poll = 1;
    errno = saved;
    int ready = real_poll(fds, n, timeout);
    if (ready == 0 && timeout > 0 && shared->hold_timeouts &&
        shared->answered < shared->device_written) {
        while (shared->hold_timeouts && shared->answered < shared->device_written)
            usleep(100);
        // What the board answered meanwhile is seen before the timer acts.
        ready = real_poll(fds, n, 0);
    }
    const int after = errno;
    shared->in_poll = 0;
    errno = after;
    return ready;
}
