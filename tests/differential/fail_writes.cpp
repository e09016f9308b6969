// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into the program under test: writes to the device fail at fixed
// places of the byte stream the device receives, whatever the sizes of the
// writes. A write that reaches past such a place is cut short there, and the
// write that starts at it fails once with EIO. A relay that writes key by key
// and one that writes whole batches thus meet each failure at the same key.
//
// VOK_FAIL_DEVICE names the device (a link is fine); VOK_FAIL_AT lists the
// places as byte offsets, ascending, separated by commas.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using write_call = ssize_t (*)(int, const void *, size_t);

write_call real_write = nullptr;
const char *device = nullptr;
constexpr size_t max_places = 64;
size_t places[max_places];
size_t place_count = 0;
size_t next_place = 0;
size_t offset = 0;

__attribute__((constructor)) void read_places() {
    real_write = reinterpret_cast<write_call>(dlsym(RTLD_NEXT, "write"));
    device = getenv("VOK_FAIL_DEVICE");
    const char *text = getenv("VOK_FAIL_AT");
    while (text && *text && place_count < max_places) {
        char *end = nullptr;
        places[place_count++] = strtoul(text, &end, 10);
        text = *end == ',' ? end + 1 : nullptr;
    }
}

// Looked up on every write: the device may be replaced behind its link.
bool is_device(int fd) {
    if (fd <= STDERR_FILENO || !device)
        return false;
    struct stat of_fd, of_device;
    return fstat(fd, &of_fd) == 0 && S_ISCHR(of_fd.st_mode) && stat(device, &of_device) == 0 &&
           of_fd.st_rdev == of_device.st_rdev;
}

} // namespace

extern "C" ssize_t write(int fd, const void *data, size_t len) {
    if (!is_device(fd) || next_place == place_count)
        return real_write(fd, data, len);
    if (places[next_place] == offset) {
        next_place++;
        errno = EIO;
        return -1;
    }
    if (places[next_place] < offset + len)
        len = places[next_place] - offset;
    ssize_t n = real_write(fd, data, len);
    if (n > 0)
        offset += static_cast<size_t>(n);
    return n;
}
