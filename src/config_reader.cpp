// SPDX-License-Identifier: GPL-2.0-or-later
#include "config_reader.h"

#include "wait.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Read in pieces, each after the wait has seen it readable.
struct file_reader {
    int fd;
    char buffer[4096];
    size_t start = 0;
    size_t len = 0;
    bool ended = false;
    bool stopped = false;
    const bool *stop;
};

bool fill(file_reader &r) {
    while (!r.ended) {
        struct pollfd fds[2] = {{r.fd, POLLIN, 0}, {}};
        if (wait_ready(fds, 1, -1) == wait_stopped) {
            r.stopped = r.ended = true;
            break;
        }
        ssize_t n = read(r.fd, r.buffer, sizeof r.buffer);
        if (n > 0) {
            r.start = 0;
            r.len = static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        r.ended = true;
    }
    return false;
}

// The reader inih calls for each line, with fgets' contract: at most num - 1
// bytes, up to and including a line end; null at the end of the file.
char *read_line(char *line, int num, void *stream) {
    file_reader &r = *static_cast<file_reader *>(stream);
    if (r.stop && *r.stop)
        return nullptr;
    int n = 0;
    while (n < num - 1 && (r.start < r.len || fill(r))) {
        char c = r.buffer[r.start++];
        line[n++] = c;
        if (c == '\n')
            break;
    }
    // Stopped: not even the line begun goes to the handler.
    if (n == 0 || r.stopped)
        return nullptr;
    line[n] = '\0';
    return line;
}

// A device or a socket is no configuration: opening a device can already
// change it (a modem's lines), /dev/zero would be read for ever and a
// terminal would hand over whatever is typed there. A FIFO is read as a file.
bool may_be_configuration(mode_t mode) {
    return !S_ISCHR(mode) && !S_ISBLK(mode) && !S_ISSOCK(mode);
}

} // namespace

int parse_config_file(const char *path, ini_handler handler, void *user, const bool *stop) {
    struct stat st;
    if (stat(path, &st) < 0 || !may_be_configuration(st.st_mode))
        return -1;
    file_reader reader{};
    reader.stop = stop;
    reader.fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (reader.fd < 0)
        return -1;
    // Looked at again: the name may lead elsewhere since.
    if (fstat(reader.fd, &st) < 0 || !may_be_configuration(st.st_mode)) {
        close(reader.fd);
        return -1;
    }
    int result = ini_parse_stream(read_line, &reader, handler, user);
    close(reader.fd);
    return reader.stopped ? config_read_stopped : result;
}
