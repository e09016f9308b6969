// SPDX-License-Identifier: GPL-2.0-or-later
#include "log.h"

#include "output_queue.h"
#include "print.h"
#include "state.h"
#include "wait.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libgen.h>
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
    if (result == WRITE_PENDING)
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

void log_open(const char *name) {
    // An empty name (log = 1 in a profile without log-filename, or --log=)
    // would only fail to open: it means "name it for me" as well.
    const bool automatic = name == nullptr || name[0] == '\0';
    if (automatic) {
        char *built = automatic_log_name();
        if (built == nullptr) {
            log_open_errno = ENOMEM;
            log_open_failed = true;
            exit(EXIT_FAILURE);
        }
        // Lives until exit: the listing and the closing message read it.
        settings.log_filename = built;
        name = built;
    }
    // A description of our own, non-blocking: a log that takes nothing (a
    // FIFO nobody reads) is waited for where the signals are watched.
    int flags = O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC;
    // The automatic name is known to the second, so anyone who can write
    // the directory can put a link there first, and root's log would then
    // overwrite whatever it points at. A name the user gave is followed.
    if (automatic)
        flags |= O_NOFOLLOW;
    log_queue.fd = open(name, flags, 0666);
    if (log_queue.fd < 0) {
        log_open_errno = errno;
        log_open_failed = true;
        exit(EXIT_FAILURE);
    }
}

void log_putc(unsigned char c) {
    log_put(&c, 1);
}

void log_put(const void *data, size_t len) {
    if (log_queue.fd >= 0)
        output_put(log_queue, data, len);
}

void log_write() {
    if (output_pending(log_queue))
        log_result(output_write(log_queue));
}

void log_flush() {
    if (log_queue.fd < 0 || !output_pending(log_queue))
        return;
    write_result result = output_write(log_queue);
    while (result == WRITE_PENDING) {
        if (!wait_writable(log_queue.fd)) {
            errno = EAGAIN;
            result = WRITE_FAILED;
            break;
        }
        result = output_write(log_queue);
    }
    log_result(result);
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
