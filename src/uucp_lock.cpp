// SPDX-License-Identifier: GPL-2.0-or-later
#include "uucp_lock.h"

#include "sys.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const system_lock_dirs[] = {"/run/lock", "/var/lock", nullptr};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

pid_t decimal_pid(std::string_view content) {
    size_t i = 0;
    while (i < content.size() && is_blank(content[i]))
        i++;
    // Wider than any pid on every architecture (long has 32 bits on some),
    // so the check below sees a number too large before it wraps.
    int64_t value = 0;
    size_t digits = 0;
    for (; i < content.size() && content[i] >= '0' && content[i] <= '9'; i++, digits++) {
        value = value * 10 + (content[i] - '0');
        if (value > INT32_MAX)
            return 0;
    }
    // Some programs put their name and user after the number.
    if (digits == 0 || (i < content.size() && !is_blank(content[i])))
        return 0;
    return static_cast<pid_t>(value);
}

// A zombie has ended; only its exit status is left for its parent to
// collect. Without /proc the answer of kill stands.
bool process_is_zombie(pid_t pid) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // "pid (name) state ...": the name may hold blanks and parentheses, but
    // is at most 16 bytes, and no later field has a parenthesis.
    char stat[128];
    const ssize_t n = read_retry(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0)
        return false;
    stat[n] = '\0';
    const char *name_end = strrchr(stat, ')');
    return name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'Z';
}

bool process_alive(pid_t pid) {
    // 0 and negative numbers would ask about whole process groups.
    if (pid <= 0)
        return false;
    // EPERM: alive, only owned by someone else.
    if (kill(pid, 0) < 0 && errno == ESRCH)
        return false;
    return !process_is_zombie(pid);
}

const char *last_part(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// Reads at most a small file's worth; a lock file is a dozen bytes. Anyone
// may create entries in the lock directory, and a lock is only ever a
// regular file: a link planted under the device's lock name is not
// followed (to a terminal it would swallow the user's type-ahead, to a
// serial port its open would raise DTR), and a FIFO is neither waited for
// nor drained.
bool read_lock_file(const char *path, char *content, size_t size, size_t &len) {
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    const ssize_t n = read_retry(fd, content, size);
    close(fd);
    if (n < 0)
        return false;
    len = static_cast<size_t>(n);
    return true;
}

bool claimed_by_other(const char *dir, const char *name) {
    if (*name == '\0')
        return false;
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/LCK..%s", dir, name) >= static_cast<int>(sizeof path))
        return false;
    char content[128];
    size_t len = 0;
    if (!read_lock_file(path, content, sizeof content, len))
        return false;
    const pid_t pid = uucp_lock_pid(std::string_view(content, len));
    // A program that took the lock and then started vok in its own place
    // hands it the port.
    return pid != getpid() && process_alive(pid);
}

const char *const *lock_dirs = system_lock_dirs;

} // namespace

void use_uucp_lock_dirs(const char *const *dirs) {
    lock_dirs = dirs;
}

pid_t uucp_lock_pid(std::string_view content) {
    // Process numbers stay below 2^22, so a binary one always has a zero
    // byte, which text never has; the binary 667697 is "10\n" and a zero.
    if (content.size() == sizeof(int32_t) && memchr(content.data(), 0, content.size())) {
        int32_t binary = 0;
        memcpy(&binary, content.data(), sizeof binary);
        return binary > 0 ? static_cast<pid_t>(binary) : 0;
    }
    return decimal_pid(content);
}

bool uucp_lock_held(const char *device, const char *const *dirs) {
    // Another program names the lock after the path it was given, which for
    // a stable link such as /dev/serial/by-id/... is usually the node behind
    // it: the same port is ttyUSB0 to one program and the link to another.
    const char *given = last_part(device);
    char resolved[PATH_MAX];
    const char *node = realpath(device, resolved) != nullptr ? last_part(resolved) : "";
    if (strcmp(node, given) == 0)
        node = "";
    for (const char *const *dir = dirs; *dir != nullptr; dir++) {
        if (claimed_by_other(*dir, given) || claimed_by_other(*dir, node))
            return true;
    }
    return false;
}

bool uucp_device_locked(const char *device) {
    return uucp_lock_held(device, lock_dirs);
}
