// SPDX-License-Identifier: GPL-2.0-or-later
#include "devices.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

void list_devices(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    while (struct dirent *entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        printf("%s%s\n", dir, entry->d_name);
    }
    closedir(d);
}

int watch_node_directory(const char *path) {
    std::string dir(path);
    const size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -1;
    if (inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void drain_node_watch(int fd) {
    alignas(struct inotify_event) char events[4096];
    while (read(fd, events, sizeof events) > 0) {
    }
}

bool report_node_error(int error, int &last_error, int64_t now_ms, int64_t &held_since_ms,
                       int64_t grace_ms) {
    if (error == 0)
        last_error = 0;
    if (error == last_error) {
        held_since_ms = -1;
        return false;
    }
    if (error == EACCES || error == EPERM) {
        if (held_since_ms < 0)
            held_since_ms = now_ms;
        if (now_ms - held_since_ms < grace_ms)
            return false;
    }
    held_since_ms = -1;
    last_error = error;
    return true;
}
