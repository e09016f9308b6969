// SPDX-License-Identifier: GPL-2.0-or-later
#include "devices.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <iterator>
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

namespace {

// Every directory on the way is watched for the next name appearing; the
// last one also for the node's permissions. A watched directory that goes
// (removed, renamed away) says so, and the watch moves up.
constexpr uint32_t path_events =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The directory that holds the name path[0, len) ends with, as a length:
// 0 stands for the working directory, and the root stays the root.
size_t parent_length(const char *path, size_t len) {
    while (len > 1 && path[len - 1] == '/')
        len--;
    while (len > 0 && path[len - 1] != '/')
        len--;
    while (len > 1 && path[len - 1] == '/')
        len--;
    return len;
}

// path[0, len) with the next name of path[0, full) added.
size_t child_length(const char *path, size_t len, size_t full) {
    while (len < full && path[len] == '/')
        len++;
    while (len < full && path[len] != '/')
        len++;
    return len;
}

int add_watch(int fd, char *path, size_t len) {
    if (len == 0)
        return inotify_add_watch(fd, ".", path_events);
    const char cut = path[len];
    path[len] = '\0';
    const int wd = inotify_add_watch(fd, path, path_events);
    const int error = errno;
    path[len] = cut;
    errno = error;
    return wd;
}

// The watches still needed while the path is followed anew: those of the
// last time, and those set so far.
struct watches_in_use {
    const int (&before)[node_watch_slots];
    const int (&now)[node_watch_slots];

    bool has(int wd) const {
        for (int i = 0; i < node_watch_slots; i++) {
            if (wd == before[i] || wd == now[i])
                return true;
        }
        return false;
    }
};

// A watch on the deepest directory of path[0, len) that exists (or can be
// watched); -1 when there is none. The watches other parts of the path still
// need are left in place.
int watch_nearest(int fd, char *path, size_t len, const watches_in_use &used) {
    size_t at = len;
    int wd;
    while ((wd = add_watch(fd, path, at)) < 0) {
        const size_t up = parent_length(path, at);
        if (up == at || (errno != ENOENT && errno != ENOTDIR && errno != EACCES))
            return -1;
        at = up;
    }
    // What was missing below may have appeared before this watch was set,
    // and then no event will tell.
    while (at < len) {
        const size_t down = child_length(path, at, len);
        const int deeper = add_watch(fd, path, down);
        if (deeper < 0)
            break;
        if (deeper != wd && !used.has(wd))
            inotify_rm_watch(fd, wd);
        wd = deeper;
        at = down;
    }
    return wd;
}

// One step along a chain of links: `target` (of length `len`), when it is
// a link, becomes the name it points to. False when it is no link (or is
// missing), or what it points to does not fit.
bool follow_link(char (&target)[PATH_MAX], size_t &len) {
    char link[PATH_MAX];
    const ssize_t n = readlink(target, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) == sizeof link)
        return false;
    // A relative link is read from the directory that holds it.
    const size_t dir = link[0] == '/' ? 0 : parent_length(target, len);
    const size_t slash = dir > 0 && target[dir - 1] != '/' ? 1 : 0;
    if (dir + slash + static_cast<size_t>(n) >= sizeof target)
        return false;
    if (slash)
        target[dir] = '/';
    memcpy(target + dir + slash, link, static_cast<size_t>(n));
    len = dir + slash + static_cast<size_t>(n);
    target[len] = '\0';
    return true;
}

} // namespace

node_watch open_node_watch(const char *path) {
    node_watch watch;
    watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::fill(std::begin(watch.wds), std::end(watch.wds), -1);
    follow_node_path(watch, path);
    return watch;
}

void follow_node_path(node_watch &watch, const char *path) {
    size_t len = strlen(path);
    if (watch.fd < 0 || len >= PATH_MAX)
        return;
    char name[PATH_MAX];
    memcpy(name, path, len + 1);
    int now[node_watch_slots];
    std::fill(std::begin(now), std::end(now), -1);
    const watches_in_use used{watch.wds, now};
    // The path's own directory shows the first link appearing or moving;
    // the directory of each name a link leads to shows the next link
    // re-pointed, and the last one the node appearing and getting its
    // permissions.
    int slot = 0;
    do
        now[slot++] = watch_nearest(watch.fd, name, parent_length(name, len), used);
    while (slot < node_watch_slots && follow_link(name, len));
    for (int wd : watch.wds) {
        if (wd >= 0 && std::find(std::begin(now), std::end(now), wd) == std::end(now))
            inotify_rm_watch(watch.fd, wd);
    }
    std::copy(std::begin(now), std::end(now), std::begin(watch.wds));
}

void drain_node_watch(int fd) {
    alignas(struct inotify_event) char events[4096];
    while (read(fd, events, sizeof events) > 0) {
    }
}

void close_node_watch(node_watch &watch) {
    if (watch.fd >= 0)
        close(watch.fd);
    watch.fd = -1;
    std::fill(std::begin(watch.wds), std::end(watch.wds), -1);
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
