// SPDX-License-Identifier: GPL-2.0-or-later
#include "matcher.h"

#include "sys.h"
#include "timestamp.h"
#include "wait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool match_here_only = false;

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

} // namespace

void stop_matcher() {
    if (matcher.pid <= 0)
        return;
    close(matcher.socket);
    kill(matcher.pid, SIGKILL);
    while (waitpid(matcher.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    matcher = {};
}

namespace {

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
wait_result send_request(const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = send(matcher.socket, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            const wait_result waited =
                errno == EAGAIN ? wait_writable(matcher.socket) : WAIT_GAVE_UP;
            if (waited != WAIT_READY)
                return waited;
        }
    }
    return WAIT_READY;
}

enum matcher_reply : uint32_t { ANSWERED, NO_MATCHER, MATCHER_LOST, MATCHER_STOPPED };

// One message, so that the child wakes once; WAIT_GAVE_UP when no child
// took it.
wait_result send_match_request(const char *pattern, const char *arg) {
    const size_t lens[2] = {strlen(pattern), strlen(arg)};
    const size_t size = sizeof lens + lens[0] + lens[1] + 2;
    char *request = static_cast<char *>(malloc(size));
    if (request == nullptr)
        return WAIT_GAVE_UP;
    memcpy(request, lens, sizeof lens);
    memcpy(request + sizeof lens, pattern, lens[0] + 1);
    memcpy(request + sizeof lens + lens[0] + 1, arg, lens[1] + 1);
    const wait_result sent = send_request(request, size);
    free(request);
    return sent;
}

matcher_reply ask_matcher(const char *pattern, const char *arg, match_answer &answer) {
    // A child that went while idle never saw the request: a new one does.
    wait_result sent = WAIT_GAVE_UP;
    for (int attempt = 0; attempt < 2 && sent == WAIT_GAVE_UP; attempt++) {
        if (matcher.pid <= 0 && !start_matcher())
            return NO_MATCHER;
        sent = send_match_request(pattern, arg);
        if (sent == WAIT_GAVE_UP)
            stop_matcher();
    }
    if (sent != WAIT_READY)
        return sent == WAIT_STOPPED ? MATCHER_STOPPED : NO_MATCHER;
    struct pollfd fds[2] = {{matcher.socket, POLLIN, 0}, {}};
    int ready;
    while ((ready = wait_ready(fds, 1, -1)) == 0) {
    }
    if (ready == wait_stopped)
        return MATCHER_STOPPED;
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

} // namespace

void match_patterns_here(bool here) {
    match_here_only = here;
}

// A pattern that does not compile chooses nothing: the user has been told
// why, and guessing a section for a broken pattern could open the wrong port.
pattern_match pattern_matches(const char *pattern, const char *arg, regoff_t *group_start) {
    // A stop that came before, in a write of stdio's (a broken pattern's
    // report on a held screen), is not waited out by a match, which may take
    // minutes here and whose signal has been taken already.
    if (waits_stopped())
        return PATTERN_STOPPED;
    match_answer answer{};
    const matcher_reply reply = match_here_only ? NO_MATCHER : ask_matcher(pattern, arg, answer);
    if (reply == MATCHER_STOPPED)
        return PATTERN_STOPPED;
    if (reply == MATCHER_LOST)
        return PATTERN_OTHER;
    if (reply == NO_MATCHER) {
        answer = {};
        match_guarded(pattern, arg, answer);
    }
    if (answer.compile_error != 0) {
        printf("reg error: %s\n", answer.error_text);
        return PATTERN_OTHER;
    }
    const regmatch_t *match = answer.match;
    bool chosen =
        answer.match_result == 0 && match[1].rm_so >= 0 && match[1].rm_eo > match[1].rm_so;
    if (!chosen)
        return PATTERN_OTHER;
    *group_start = match[1].rm_so;
    return PATTERN_MATCHED;
}
