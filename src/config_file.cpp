// SPDX-License-Identifier: GPL-2.0-or-later
#include "config_file.h"

#include "options.h"
#include "state.h"
#include "sys.h"
#include "wait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ini.h>
#include <regex.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

bool match_patterns_here = false;

namespace {

// An empty XDG_CONFIG_HOME counts as unset, as the XDG convention has it.
// HOME is taken as it is: unset gives no candidate, empty gives "/.vokrc".
const char *xdg_dir() {
    const char *value = getenv("XDG_CONFIG_HOME");
    return value && value[0] != '\0' ? value : nullptr;
}

char *join_path(const char *dir, const char *rest) {
    size_t len = strlen(dir) + strlen(rest) + 1;
    char *path = static_cast<char *>(malloc(len));
    if (path)
        snprintf(path, len, "%s%s", dir, rest);
    return path;
}

char *copy_text(const char *text) {
    char *copy = strdup(text);
    if (copy == nullptr) {
        perror("vok");
        exit(EXIT_FAILURE);
    }
    return copy;
}

void replace_text(char **field, char *value) {
    free(*field);
    *field = value;
}

// What regcomp and regexec say of one pattern.
struct match_answer {
    int compile_error;
    char error_text[128];
    int match_result;
    regmatch_t match[2];
};

void match_here(const char *pattern, const char *arg, match_answer &answer) {
    regex_t re{};
    answer.compile_error = regcomp(&re, pattern, REG_EXTENDED);
    if (answer.compile_error != 0) {
        regerror(answer.compile_error, &re, answer.error_text, sizeof answer.error_text);
        return;
    }
    answer.match_result = regexec(&re, arg, 2, answer.match, 0);
    regfree(&re);
}

// Patterns are compiled and matched by a child process, one for the whole
// choice of the section: a pattern with back references can take minutes to
// match a long argument (and a run of repetitions long to compile), and the
// ending signals must act meanwhile, as everywhere. The child has its own
// copy of everything, so whatever it does leaves the program as it was, and
// the program only waits for each answer in the wait that watches the
// signals. Where no child can be had (fork refused) the pattern is matched
// here, under the guard below. A child that dies during a match (killed by
// the user tired of waiting, or by the system) leaves that pattern
// unmatched: running the same match here would only wait as long again.
struct matcher_process {
    pid_t pid = -1;
    int socket = -1;
};
matcher_process matcher;

void stop_matcher() {
    if (matcher.pid <= 0)
        return;
    close(matcher.socket);
    kill(matcher.pid, SIGKILL);
    while (waitpid(matcher.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    matcher = {};
}

bool receive_all(int fd, void *data, size_t len) {
    char *p = static_cast<char *>(data);
    while (len > 0) {
        const ssize_t n = read_retry(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A request: the two lengths, then the pattern and the argument, each with
// its NUL. The child waits for none but its parent, and exits when it goes.
[[noreturn]] void serve_matches(int fd) {
    for (;;) {
        size_t lens[2];
        if (!receive_all(fd, lens, sizeof lens))
            _exit(EXIT_SUCCESS);
        char *texts = static_cast<char *>(malloc(lens[0] + lens[1] + 2));
        if (texts == nullptr || !receive_all(fd, texts, lens[0] + lens[1] + 2))
            _exit(EXIT_FAILURE);
        match_answer answer{};
        match_here(texts, texts + lens[0] + 1, answer);
        free(texts);
        // _exit everywhere: the exit handlers and stdio buffers are the
        // program's. MSG_NOSIGNAL: a parent gone is no reason for SIGPIPE.
        if (send(fd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer)
            _exit(EXIT_FAILURE);
    }
}

bool start_matcher() {
    static bool stop_registered = false;
    if (!stop_registered)
        stop_registered = atexit(stop_matcher) == 0;
    int ends[2];
    if (!stop_registered || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
        return false;
    const pid_t parent = getpid();
    // Before the terminal and the device are touched: the handlers the child
    // inherits have nothing to put back.
    const pid_t pid = fork();
    if (pid == 0) {
        // Not a minute of matching for a program that is gone: a deadly
        // signal ends it without its exit handlers.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(EXIT_FAILURE);
        close(ends[0]);
        serve_matches(ends[1]);
    }
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return false;
    }
    matcher = {pid, ends[0]};
    return true;
}

// MSG_NOSIGNAL: a child that died gives EPIPE here, not a deadly SIGPIPE.
bool send_request(const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = send(matcher.socket, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && (errno != EAGAIN || !wait_writable(matcher.socket))) {
            return false;
        }
    }
    return true;
}

enum matcher_reply : uint32_t { ANSWERED, NO_MATCHER, MATCHER_LOST };

// One message, so that the child wakes once; false when no child took it.
bool send_match_request(const char *pattern, const char *arg) {
    const size_t lens[2] = {strlen(pattern), strlen(arg)};
    const size_t size = sizeof lens + lens[0] + lens[1] + 2;
    char *request = static_cast<char *>(malloc(size));
    if (request == nullptr)
        return false;
    memcpy(request, lens, sizeof lens);
    memcpy(request + sizeof lens, pattern, lens[0] + 1);
    memcpy(request + sizeof lens + lens[0] + 1, arg, lens[1] + 1);
    const bool sent = send_request(request, size);
    free(request);
    return sent;
}

matcher_reply ask_matcher(const char *pattern, const char *arg, match_answer &answer) {
    // A child that went while idle never saw the request: a new one does.
    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; attempt++) {
        if (matcher.pid <= 0 && !start_matcher())
            return NO_MATCHER;
        sent = send_match_request(pattern, arg);
        if (!sent)
            stop_matcher();
    }
    if (!sent)
        return NO_MATCHER;
    struct pollfd fds[2] = {{matcher.socket, POLLIN, 0}, {}};
    while (wait_ready(fds, 1, -1) == 0) {
    }
    if (receive_all(matcher.socket, &answer, sizeof answer))
        return ANSWERED;
    stop_matcher();
    return MATCHER_LOST;
}

// A match here cannot wait on the signals' descriptor. For its length the
// ending signals go to this handler instead, which shows their message and
// ends the program at once. That is safe: it runs only while the
// configuration is read, before the terminal, the device or the log are
// touched, so the exit chain has nothing to put back and _exit loses
// nothing (stdout is flushed before). The handler calls only clock_gettime,
// write and _exit, and reads only what was prepared before the match: the
// match itself may be inside malloc.
long local_offset_s = 0;

void append_text(char *out, size_t size, size_t &len, const char *text) {
    for (; *text != '\0' && len < size; text++)
        out[len++] = *text;
}

// `value`'s last `digits` digits at out[0, digits).
void put_digits(char *out, long value, int digits) {
    for (int d = digits - 1; d >= 0; d--) {
        out[d] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// The status line an ending signal prints at this point, as the status
// frame makes it before the colour prefix exists: "\r[HH:MM:SS.mmm] ", the
// message, "\033[0m\r\n"; `offset_s` is the local time's offset from UTC.
size_t signal_status_line(char *out, size_t size, const char *message, const struct timespec &now,
                          long offset_s) {
    const long long day_s =
        ((static_cast<long long>(now.tv_sec) + offset_s) % 86400 + 86400) % 86400;
    char stamp[] = "\r[HH:MM:SS.mmm] ";
    put_digits(stamp + 2, static_cast<long>(day_s / 3600), 2);
    put_digits(stamp + 5, static_cast<long>(day_s / 60 % 60), 2);
    put_digits(stamp + 8, static_cast<long>(day_s % 60), 2);
    put_digits(stamp + 11, now.tv_nsec / 1000000, 3);
    size_t len = 0;
    append_text(out, size, len, stamp);
    append_text(out, size, len, message);
    append_text(out, size, len, "\033[0m\r\n");
    return len;
}

void on_signal_while_matching(int signo) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[128];
    const size_t len =
        signal_status_line(line, sizeof line, ending_signal_message(signo), now, local_offset_s);
    ssize_t ignored = write(STDOUT_FILENO, line, len);
    (void)ignored;
    _exit(EXIT_FAILURE);
}

void match_guarded(const char *pattern, const char *arg, match_answer &answer) {
    fflush(stdout);
    const time_t now = time(nullptr);
    struct tm tm;
    local_offset_s = localtime_r(&now, &tm) ? tm.tm_gmtoff : 0;
    const int ending[] = {SIGHUP, SIGTERM, SIGINT};
    struct sigaction action {};
    action.sa_handler = on_signal_while_matching;
    sigfillset(&action.sa_mask);
    struct sigaction previous[3];
    sigset_t unblocked, mask;
    sigemptyset(&unblocked);
    for (int i = 0; i < 3; i++) {
        sigaction(ending[i], nullptr, &previous[i]);
        // One ignored by the caller (nohup) stays ignored.
        if (previous[i].sa_handler == SIG_IGN)
            continue;
        sigaction(ending[i], &action, nullptr);
        sigaddset(&unblocked, ending[i]);
    }
    // A signal that came before is delivered here, at once.
    sigprocmask(SIG_UNBLOCK, &unblocked, &mask);
    match_here(pattern, arg, answer);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    for (int i = 0; i < 3; i++)
        sigaction(ending[i], &previous[i], nullptr);
}

// A pattern that does not compile chooses nothing: the user has been told
// why, and guessing a section for a broken pattern could open the wrong port.
bool pattern_matches(const char *pattern, const char *arg, regoff_t *group_start) {
    match_answer answer{};
    const matcher_reply reply =
        match_patterns_here ? NO_MATCHER : ask_matcher(pattern, arg, answer);
    if (reply == MATCHER_LOST)
        return false;
    if (reply == NO_MATCHER) {
        answer = {};
        match_guarded(pattern, arg, answer);
    }
    if (answer.compile_error != 0) {
        printf("reg error: %s\n", answer.error_text);
        return false;
    }
    const regmatch_t *match = answer.match;
    bool chosen =
        answer.match_result == 0 && match[1].rm_so >= 0 && match[1].rm_eo > match[1].rm_so;
    if (chosen)
        *group_start = match[1].rm_so;
    return chosen;
}

int choose_section(void *, const char *section, const char *name, const char *value) {
    if (strcmp(name, "pattern") != 0)
        return 1;
    if (strcmp(value, config_file->arg) == 0) {
        replace_text(&config_file->section, copy_text(section));
        return 1;
    }
    regoff_t start;
    if (pattern_matches(value, config_file->arg, &start)) {
        replace_text(&config_file->captured, copy_text(config_file->arg + start));
        replace_text(&config_file->section, copy_text(section));
    }
    return 1;
}

// Keys whose values become text owned by config_file and shown by settings.
bool apply_text_key(const char *name, const char *value) {
    static const struct {
        const char *key;
        char *config_file_record::*field;
        const char *settings_record::*setting;
    } text_keys[] = {
        {"flow", &config_file_record::flow, &settings_record::flow},
        {"parity", &config_file_record::parity, &settings_record::parity},
        {"log-filename", &config_file_record::log_filename, &settings_record::log_filename},
        {"map", &config_file_record::map, &settings_record::map},
    };
    for (const auto &k : text_keys) {
        if (strcmp(name, k.key) == 0) {
            replace_text(&(config_file->*k.field), copy_text(value));
            settings.*k.setting = config_file->*k.field;
            return true;
        }
    }
    return false;
}

int apply_key(void *, const char *section, const char *name, const char *value) {
    if (section[0] != '\0' && strcmp(section, config_file->section) != 0)
        return 1;
    if (strcmp(name, "tty") == 0) {
        replace_text(&config_file->tty, expand_tty_template(value, config_file->captured));
        settings.tty = config_file->tty;
    } else if (strcmp(name, "baudrate") == 0) {
        settings.baudrate = static_cast<uint32_t>(parse_integer(value));
    } else if (strcmp(name, "databits") == 0) {
        settings.databits = atoi(value);
    } else if (strcmp(name, "stopbits") == 0) {
        settings.stopbits = atoi(value);
    } else if (strcmp(name, "output-delay") == 0) {
        settings.output_delay = atoi(value);
    } else if (strcmp(name, "no-autoconnect") == 0) {
        settings.no_autoconnect = atoi(value) != 0;
    } else if (strcmp(name, "log") == 0) {
        settings.log = atoi(value) != 0;
    } else if (strcmp(name, "local-echo") == 0) {
        settings.local_echo = atoi(value) != 0;
    } else if (strcmp(name, "timestamp") == 0) {
        settings.timestamp = timestamp_type_from_text(value);
    } else if (strcmp(name, "color") == 0) {
        settings.color = atoi(value);
    } else {
        apply_text_key(name, value);
    }
    return 1;
}

// The file read through the one signal-aware wait: a FIFO (whose open would
// block until a writer comes, and whose writer may never stop) must not keep
// the user from ending the program.
struct file_reader {
    int fd;
    char buffer[4096];
    size_t start = 0;
    size_t len = 0;
    bool ended = false;
};

bool fill(file_reader &r) {
    while (!r.ended) {
        struct pollfd fds[2] = {{r.fd, POLLIN, 0}, {}};
        wait_ready(fds, 1, -1);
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
    int n = 0;
    while (n < num - 1 && (r.start < r.len || fill(r))) {
        char c = r.buffer[r.start++];
        line[n++] = c;
        if (c == '\n')
            break;
    }
    if (n == 0)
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

// ini_parse with the file opened and read as above; -1 when it cannot be
// opened, as there, or is no configuration.
int parse_file(const char *path, ini_handler handler) {
    struct stat st;
    if (stat(path, &st) < 0 || !may_be_configuration(st.st_mode))
        return -1;
    file_reader reader{};
    reader.fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (reader.fd < 0)
        return -1;
    // Looked at again: the name may lead elsewhere since.
    if (fstat(reader.fd, &st) < 0 || !may_be_configuration(st.st_mode)) {
        close(reader.fd);
        return -1;
    }
    int result = ini_parse_stream(read_line, &reader, handler, nullptr);
    close(reader.fd);
    return result;
}

} // namespace

char *config_choose_path() {
    const char *xdg = xdg_dir();
    const char *home = getenv("HOME");
    if (xdg) {
        char *path = join_path(xdg, "/vok/vokrc");
        if (path && access(path, F_OK) == 0)
            return path;
        free(path);
    }
    if (home == nullptr)
        return nullptr;
    char *path = join_path(home, "/.config/vok/vokrc");
    if (path && access(path, F_OK) == 0)
        return path;
    free(path);
    return join_path(home, "/.vokrc");
}

char *expand_tty_template(const char *pattern, const char *captured) {
    // User text: copied piece by piece, never used as a format.
    const char *hole = strstr(pattern, "%s");
    if (hole == nullptr)
        return copy_text(pattern);
    const char *fill = captured ? captured : "";
    size_t head = static_cast<size_t>(hole - pattern);
    size_t fill_len = strlen(fill);
    size_t tail = strlen(hole + 2);
    char *result = static_cast<char *>(malloc(head + fill_len + tail + 1));
    if (result == nullptr) {
        perror("vok");
        exit(EXIT_FAILURE);
    }
    memcpy(result, pattern, head);
    memcpy(result + head, fill, fill_len);
    memcpy(result + head + fill_len, hole + 2, tail + 1);
    return result;
}

void config_load(int argc, char **argv) {
    config_file = static_cast<config_file_record *>(calloc(1, sizeof *config_file));
    if (config_file == nullptr) {
        perror("vok");
        exit(EXIT_FAILURE);
    }
    config_file->path = config_choose_path();

    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-') {
            config_file->arg = argv[i];
            break;
        }
    }
    if (config_file->arg == nullptr || config_file->path == nullptr)
        return;

    // A missing or unreadable file simply chooses nothing, as does a device.
    parse_file(config_file->path, choose_section);
    stop_matcher();
    if (config_file->section == nullptr)
        return;

    int result = parse_file(config_file->path, apply_key);
    if (result < 0) {
        fprintf(stderr, "Error: unable to parse configuration file (%d)\n", result);
        exit(EXIT_FAILURE);
    }
}

void config_cleanup() {
    if (config_file == nullptr)
        return;
    char *config_file_record::*owned[] = {
        &config_file_record::tty,          &config_file_record::flow, &config_file_record::parity,
        &config_file_record::log_filename, &config_file_record::map,  &config_file_record::captured,
        &config_file_record::section,      &config_file_record::path,
    };
    for (auto field : owned)
        free(config_file->*field);
    free(config_file);
    config_file = nullptr;
}
