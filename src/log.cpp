// SPDX-License-Identifier: GPL-2.0-or-later
#include "log.h"

#include "print.h"
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libgen.h>

bool log_open_failed = false;

namespace {

FILE *log_file = nullptr;
int log_open_errno = 0;
unsigned char log_buffer[16384];
size_t log_len = 0;

char *automatic_log_name() {
    char date[50];
    time_t now = time(nullptr);
    struct tm tm;
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", localtime_r(&now, &tm));
    return build_log_name(settings.tty, date);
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
    if (name == nullptr || name[0] == '\0') {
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
    log_file = fopen(name, "w+");
    if (log_file == nullptr) {
        log_open_errno = errno;
        log_open_failed = true;
        exit(EXIT_FAILURE);
    }
    setvbuf(log_file, nullptr, _IONBF, 0);
}

void log_putc(unsigned char c) {
    if (log_file == nullptr)
        return;
    if (log_len == sizeof log_buffer)
        log_flush();
    log_buffer[log_len++] = c;
}

void log_put(const void *data, size_t len) {
    if (log_file == nullptr)
        return;
    if (log_len + len > sizeof log_buffer) {
        log_flush();
        if (len > sizeof log_buffer) {
            fwrite(data, 1, len, log_file);
            return;
        }
    }
    memcpy(log_buffer + log_len, data, len);
    log_len += len;
}

void log_flush() {
    if (log_file == nullptr || log_len == 0)
        return;
    // Write errors on the log are not reported: the session goes on.
    fwrite(log_buffer, 1, log_len, log_file);
    log_len = 0;
}

void log_close() {
    if (settings.log && log_file) {
        log_flush();
        fclose(log_file);
        log_file = nullptr;
    }
    if (log_open_failed) {
        set_message(fatal_error, "Could not open log file %s (%s)",
                    settings.log_filename ? settings.log_filename : "", strerror(log_open_errno));
        return;
    }
    if (settings.log)
        status_print("Saved log to file %s", settings.log_filename);
}
