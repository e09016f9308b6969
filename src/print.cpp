// SPDX-License-Identifier: GPL-2.0-or-later
#include "print.h"

#include "log.h"
#include "output_queue.h"
#include "state.h"
#include "sys.h"
#include "timestamp.h"
#include "wait.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

output_queue screen_queue{.fd = 1};

namespace {

// Formats a message into `stack` when it fits, else into a malloc'd buffer
// that the caller frees; returns the text (nullptr on a formatting error).
char *format_message(char *stack, size_t size, const char *format, va_list args, char **heap) {
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(stack, size, format, copy);
    va_end(copy);
    *heap = nullptr;
    if (n < 0)
        return nullptr;
    if (static_cast<size_t>(n) < size)
        return stack;
    *heap = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (*heap == nullptr)
        return nullptr;
    vsnprintf(*heap, static_cast<size_t>(n) + 1, format, args);
    return *heap;
}

void put_text(const char *text) {
    screen_put(text, strlen(text));
}

void framed_print(bool is_status, const char *kind, const char *format, va_list args) {
    char stack[1024];
    char *heap;
    const char *message = format_message(stack, sizeof stack, format, args, &heap);
    const char *stamp = timestamp_now();

    // Text printed with stdio before raw mode must come out before ours.
    fflush(stdout);
    if (is_status && pending_newline)
        put_text("\n");
    put_text("\r");
    put_text(color_prefix);
    put_text("[");
    put_text(stamp ? stamp : "--:--:--.---");
    put_text("] ");
    put_text(kind);
    put_text(message ? message : "");
    put_text("\033[0m\r\n");
    if (is_status)
        pending_newline = false;
    free(heap);
}

} // namespace

void queue_out_of_memory() {
    // Going on would drop bytes unseen: the program ends and says why, once
    // what is queued has gone out. On the way out, what finds no room is
    // dropped, like what an output does not take in time.
    if (leaving_began())
        return;
    set_message(fatal_error, "Out of memory");
    exit(EXIT_FAILURE);
}

void build_color_prefix() {
    if (settings.color < 0)
        snprintf(color_prefix, sizeof color_prefix, "\033[1m");
    else
        snprintf(color_prefix, sizeof color_prefix, "\033[1;38;5;%dm", settings.color);
}

void status_print(const char *format, ...) {
    va_list args;
    va_start(args, format);
    framed_print(true, "", format, args);
    va_end(args);
}

void warning_print(const char *format, ...) {
    va_list args;
    va_start(args, format);
    framed_print(false, "Warning: ", format, args);
    va_end(args);
}

void error_print(const char *message) {
    status_print("Error: %s", message);
}

bool screen_flush() {
    // A terminal that went away is reported by the hang-up signal, not here;
    // what it did not take is dropped.
    const write_result result = output_drain(screen_queue);
    if (result == WRITE_STOPPED)
        return false;
    if (result != WRITE_DONE)
        output_clear(screen_queue);
    return true;
}

void screen_set_fd(int fd) {
    screen_flush();
    screen_queue.fd = fd;
}

namespace {

// Set once a write of stdio's stopped the program: the step that printed
// goes on to its end, and main then leaves as it would have at once, so
// what the step prints after the stop is never shown.
bool stdio_stopped = false;

// Standard output's stdio stream, written through the screen's queue: the
// help, the listings and the errors of start-up wait for a terminal that
// takes nothing where the signals are watched, not in a blocking write.
ssize_t write_stdio(void *, const char *data, size_t len) {
    if (!stdio_stopped) {
        screen_put(data, len);
        stdio_stopped = !screen_flush();
    }
    return static_cast<ssize_t>(len);
}

// An unbuffered stdio stream onto the screen's queue.
FILE *screen_stream() {
    FILE *stream = fopencookie(nullptr, "w", {nullptr, write_stdio, nullptr, nullptr});
    if (stream != nullptr)
        setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

} // namespace

void screen_take_stdio(bool with_stderr) {
    if (FILE *stream = screen_stream()) {
        fflush(stdout);
        stdout = stream;
    }
    if (!with_stderr)
        return;
    if (FILE *stream = screen_stream()) {
        fflush(stderr);
        stderr = stream;
    }
}

void print_normal(unsigned char c) {
    if (screen_queue.len == screen_queue.capacity && output_room(screen_queue, 1) == nullptr) {
        queue_out_of_memory();
        return;
    }
    screen_queue.bytes[screen_queue.len++] = c;
}

namespace {

const char hex_digits[] = "0123456789abcdef";

// Room for `len` more bytes in the screen queue.
unsigned char *screen_room(size_t len) {
    if (screen_queue.capacity - screen_queue.len >= len)
        return screen_queue.bytes + screen_queue.len;
    unsigned char *room = output_room(screen_queue, len);
    if (room == nullptr)
        queue_out_of_memory();
    return room;
}

} // namespace

void print_hex(unsigned char c) {
    print_hex_run(&c, 1);
}

void print_hex_run(const unsigned char *data, size_t len) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = data[i];
        unsigned char *p = screen_room(3);
        if (p == nullptr)
            return;
        if (c == '\n' || c == '\r') {
            *p = c;
            screen_queue.len += 1;
        } else {
            p[0] = static_cast<unsigned char>(hex_digits[c >> 4]);
            p[1] = static_cast<unsigned char>(hex_digits[c & 0xf]);
            p[2] = ' ';
            screen_queue.len += 3;
        }
    }
}

void print_bytes(const unsigned char *data, size_t len) {
    if (session.hex_mode)
        print_hex_run(data, len);
    else
        screen_put(data, len);
}

void local_echo(unsigned char c) {
    local_echo_bytes(&c, 1);
}

void local_echo_bytes(const unsigned char *data, size_t len) {
    if (!settings.local_echo)
        return;
    print_bytes(data, len);
    if (settings.log)
        log_put(data, len);
}
