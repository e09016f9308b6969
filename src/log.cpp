// SPDX-License-Identifier: GPL-2.0-or-later
#include "log.h"

#include "output_queue.h"
#include "print.h"
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

output_queue log_queue;

namespace {

bool log_open_failed = false;
int log_open_errno = 0;
// One warning per run of failed writes, not one per flush.
bool log_failing = false;

char *automatic_log_name() {
    char date[50];
    time_t now = time(nullptr);
    struct tm tm;
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", localtime_r(&now, &tm));
    return build_log_name(settings.tty, date);
}

// A failed write is reported and the session goes on; what did not go out
// is dropped.
void log_result(write_result result) {
    // Stopped: the way out writes what is queued.
    if (result == WRITE_PENDING || result == WRITE_STOPPED)
        return;
    if (result == WRITE_DONE) {
        log_failing = false;
        return;
    }
    int error = errno;
    output_clear(log_queue);
    if (!log_failing)
        warning_print("Could not write to log file %s (%s)",
                      settings.log_filename ? settings.log_filename : "", strerror(error));
    log_failing = true;
}

// A description of our own, non-blocking: a log that takes nothing (a FIFO
// nobody reads) is waited for where the signals are watched. A name the
// user gave is the user's: a link there is followed, a FIFO is a log.
int open_given_log(const char *name) {
    return open(name, O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
}

// The automatic name is known to the second, so anyone who can write the
// directory (/tmp) can put something there first: a link would make root's
// log overwrite what it points at, a FIFO or a file of theirs would hand
// them the session. Only a regular file of our own is taken, either made
// just now or left by a run of ours in the same second, and only then
// emptied. Anything else is "File exists": the name is someone else's.
int open_automatic_log(const char *name) {
    const int fd =
        open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    struct stat st;
    int error = EEXIST;
    // A second name of a file of ours (a hard link, where the system lets
    // anyone make one) would empty that file.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) {
        if (ftruncate(fd, 0) == 0)
            return fd;
        error = errno;
    }
    close(fd);
    errno = error;
    return -1;
}

} // namespace

char *build_log_name(const char *tty, const char *date) {
    // basename may change its argument: give it a copy.
    char *copy = strdup(tty);
    if (copy == nullptr)
        return nullptr;
    const char *base = basename(copy);
    int n = snprintf(nullptr, 0, "vok_%s_%s.log", base, date);
    char *name = n < 0 ? nullptr : static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (name)
        snprintf(name, static_cast<size_t>(n) + 1, "vok_%s_%s.log", base, date);
    free(copy);
    return name;
}

bool log_open(const char *name) {
    // An empty name (log = 1 in a profile without log-filename, or --log=)
    // would only fail to open: it means "name it for me" as well.
    const bool automatic = name == nullptr || name[0] == '\0';
    if (automatic) {
        char *built = automatic_log_name();
        if (built == nullptr) {
            log_open_errno = ENOMEM;
            log_open_failed = true;
            return false;
        }
        // Lives until exit: the listing and the closing message read it.
        settings.log_filename = built;
        name = built;
    }
    log_queue.fd = automatic ? open_automatic_log(name) : open_given_log(name);
    if (log_queue.fd < 0) {
        log_open_errno = errno;
        log_open_failed = true;
        return false;
    }
    return true;
}

void log_putc(unsigned char c) {
    log_put(&c, 1);
}

void log_put(const void *data, size_t len) {
    if (log_queue.fd >= 0 && !output_put(log_queue, data, len))
        queue_out_of_memory();
}

void log_write() {
    if (output_pending(log_queue))
        log_result(output_write(log_queue));
}

void log_flush() {
    if (log_queue.fd < 0 || !output_pending(log_queue))
        return;
    log_result(output_drain(log_queue));
}

void log_close() {
    if (settings.log && log_queue.fd >= 0) {
        log_flush();
        close(log_queue.fd);
        log_queue.fd = -1;
    }
    if (log_open_failed) {
        set_message(fatal_error, "Could not open log file %s (%s)",
                    settings.log_filename ? settings.log_filename : "", strerror(log_open_errno));
        return;
    }
    if (settings.log)
        status_print("Saved log to file %s", settings.log_filename);
}
