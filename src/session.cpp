// SPDX-License-Identifier: GPL-2.0-or-later
#include "session.h"

#include "devices.h"
#include "keys.h"
#include "log.h"
#include "port.h"
#include "print.h"
#include "state.h"
#include "sys.h"
#include "timestamp.h"
#include "uucp_lock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

unsigned char prev_key = 0;
bool first_wait = true;
unsigned char wait_prev_key = 0;
int last_wait_error = 0;

namespace {

bool restore_registered = false;
volatile sig_atomic_t received_signal = 0;
// From the first wait on, the ending signals are blocked except inside the
// wait itself, so one is never missed between a check of the flag and the
// next wait. Start-up stays interruptible: a signal then is recorded and
// reported at the first wait.
sigset_t ending_signals;
sigset_t wait_mask;
bool signals_blocked = false;

void record_signal(int signo) {
    received_signal = signo;
}

void leave_on_signal() {
    switch (received_signal) {
    case 0:
        return;
    case SIGHUP:
        status_print("Received hangup signal!");
        break;
    case SIGTERM:
        status_print("Received terminate signal!");
        break;
    default:
        status_print("Received interrupt signal!");
        break;
    }
    exit(EXIT_FAILURE);
}

// A failed wait that a signal interrupted is not a failure: the caller goes
// back to the top of its loop.
int wait_readable(struct pollfd *fds, nfds_t count, const struct timespec *timeout) {
    if (!signals_blocked) {
        sigprocmask(SIG_BLOCK, &ending_signals, nullptr);
        signals_blocked = true;
    }
    leave_on_signal();
    int n = ppoll(fds, count, timeout, &wait_mask);
    if (n < 0) {
        if (errno == EINTR) {
            leave_on_signal();
            return 0;
        }
        set_message(fatal_error, "select() failed (%s)", strerror(errno));
        exit(EXIT_FAILURE);
    }
    return n;
}

constexpr short readable_events = POLLIN | POLLHUP | POLLERR | POLLNVAL;

// Also ends every session whose device settings were saved: a session lost
// to the keyboard, or to settings the driver refused, must not leave a
// device that is still there running with ours.
void restore_device() {
    if (!session.connected)
        return;
    tcsetattr(session.fd, TCSANOW, &session.saved_port_settings);
    disconnect();
}

void render_run(const unsigned char *data, size_t len) {
    if (session.print_byte == print_normal)
        screen_put(data, len);
    else if (session.print_byte == print_hex)
        print_hex_run(data, len);
    else
        for (size_t i = 0; i < len; i++)
            session.print_byte(data[i]);
}

// Bytes forwarded to the device, written in one call when the batch ends or
// before a command runs. Each unit is what one write would have carried:
// one key, or the CR LF pair of the newline mapping. Unit lengths are only
// recorded once a pair is queued; until then every unit is one byte.
struct transmit_queue {
    unsigned char bytes[8192];
    unsigned char unit_len[8192];
    size_t len = 0;
    size_t units = 0;
    bool has_pairs = false;
    bool needs_fsync = false;
};
transmit_queue tx;
bool device_syncs = true;

size_t unit_length(size_t unit) {
    return tx.has_pairs ? tx.unit_len[unit] : 1;
}

void queue_keys(const unsigned char *bytes, size_t len) {
    memcpy(tx.bytes + tx.len, bytes, len);
    if (tx.has_pairs)
        memset(tx.unit_len + tx.units, 1, len);
    tx.len += len;
    tx.units += len;
    tx.needs_fsync = true;
}

void queue_pair() {
    if (!tx.has_pairs) {
        memset(tx.unit_len, 1, tx.units);
        tx.has_pairs = true;
    }
    tx.bytes[tx.len++] = '\r';
    tx.bytes[tx.len++] = '\n';
    tx.unit_len[tx.units++] = 2;
}

void flush_transmit() {
    if (tx.len == 0)
        return;
    size_t written = 0;
    if (write_all(session.fd, tx.bytes, tx.len, &written) < 0) {
        // Report as the key-by-key writes would: a warning for the unit that
        // failed, then each later unit tried, and reported, on its own.
        size_t offset = 0, unit = 0;
        while (unit < tx.units && offset + unit_length(unit) <= written)
            offset += unit_length(unit++);
        warning_print("Could not write to tty device");
        offset += unit_length(unit++);
        for (; unit < tx.units; offset += unit_length(unit++)) {
            if (write_all(session.fd, tx.bytes + offset, unit_length(unit)) < 0)
                warning_print("Could not write to tty device");
        }
    }
    // The key-by-key path syncs after every single-key write, failed or not.
    // A terminal driver has no sync and says so (EINVAL): once told, the
    // session stops asking, which costs a system call per batch otherwise.
    if (tx.needs_fsync && device_syncs && fsync(session.fd) < 0 && errno == EINVAL)
        device_syncs = false;
    tx.len = tx.units = 0;
    tx.has_pairs = tx.needs_fsync = false;
}

void flush_outputs() {
    flush_transmit();
    screen_flush();
    log_flush();
}

void send_key(unsigned char out) {
    if (out == 0x7f && session.map_odelbs)
        out = 0x08;
    else if (out == '\r' && session.map_ocrnl)
        out = '\n';

    if ((out == '\n' || out == '\r') && session.map_onlcrnl) {
        local_echo('\r');
        local_echo('\n');
        queue_pair();
        session.tx_total += 2;
    } else {
        local_echo(out);
        queue_keys(&out, 1);
        session.tx_total += 1;
    }
    if (settings.output_delay != 0) {
        flush_outputs();
        delay_ms(settings.output_delay);
    }
}

// Keys that no mapping or delay touches and that are no command go as a run:
// echoed, logged, queued and counted exactly as one by one.
size_t send_plain_run(const unsigned char *keys, size_t len) {
    if (prev_key == key_prefix || session.map_odelbs || session.map_ocrnl || session.map_onlcrnl ||
        settings.output_delay != 0)
        return 0;
    const void *prefix = memchr(keys, key_prefix, len);
    size_t run =
        prefix ? static_cast<size_t>(static_cast<const unsigned char *>(prefix) - keys) : len;
    if (run == 0)
        return 0;
    if (settings.local_echo) {
        render_run(keys, run);
        if (settings.log)
            log_put(keys, run);
    }
    queue_keys(keys, run);
    session.tx_total += run;
    prev_key = keys[run - 1];
    return run;
}

void render_line_end(unsigned char c) {
    if (c == '\n' && session.map_inlcrnl) {
        session.print_byte('\r');
        session.print_byte('\n');
    } else {
        session.print_byte(c);
    }
}

void print_line_stamp(const char *stamp, size_t len) {
    // The whole frame in one piece: this runs once per received line.
    size_t prefix_len = strlen(color_prefix);
    char frame[color_prefix_size + timestamp_size + 8];
    char *p = frame;
    memcpy(p, color_prefix, prefix_len);
    p += prefix_len;
    *p++ = '[';
    memcpy(p, stamp, len);
    p += len;
    memcpy(p, "] \033[0m", 6);
    p += 6;
    screen_put(frame, static_cast<size_t>(p - frame));
    if (settings.log) {
        frame[prefix_len + 1 + len + 2] = '\0';
        log_put(frame + prefix_len, len + 3);
    }
}

} // namespace

void handle_received(const unsigned char *data, size_t len, bool &line_stamp_due) {
    if (len == 0)
        return;
    session.rx_total += len;
    pending_newline = true;
    const bool stamps_on = settings.timestamp != TIMESTAMP_NONE;

    if (!line_stamp_due && !stamps_on && !session.map_inlcrnl) {
        render_run(data, len);
        if (settings.log)
            log_put(data, len);
        return;
    }

    size_t i = 0;
    while (i < len) {
        if (line_stamp_due) {
            unsigned char c = data[i];
            const char *stamp = nullptr;
            size_t stamp_len = 0;
            if (c != '\n' && c != '\r')
                stamp = timestamp_now(&stamp_len);
            if (stamp) {
                print_line_stamp(stamp, stamp_len);
                line_stamp_due = false;
            } else {
                // CR and LF never take a stamp; the next byte may.
                render_line_end(c);
                if (settings.log)
                    log_putc(c);
                i++;
                continue;
            }
        }
        // Up to the line end nothing but the bytes themselves is shown.
        const void *found = memchr(data + i, '\n', len - i);
        size_t end =
            found ? static_cast<size_t>(static_cast<const unsigned char *>(found) - data) : len;
        render_run(data + i, end - i);
        if (settings.log)
            log_put(data + i, end - i);
        i = end;
        if (found) {
            render_line_end('\n');
            if (settings.log)
                log_putc('\n');
            if (stamps_on)
                line_stamp_due = true;
            i++;
        }
    }
}

void handle_keys(const unsigned char *keys, size_t len) {
    for (size_t i = 0; i < len;) {
        size_t run = send_plain_run(keys + i, len - i);
        if (run > 0) {
            i += run;
            continue;
        }
        unsigned char key = keys[i++];
        unsigned char out = key;
        bool forward = key != key_prefix;
        if (prev_key == key_prefix) {
            // A command may print, send a break or quit: what was typed
            // before it goes out first.
            flush_outputs();
            key_command(key, prev_key, &out, &forward);
        }
        if (forward)
            send_key(out);
        prev_key = key;
    }
    flush_outputs();
}

void install_signal_handlers() {
    static const int ending[] = {SIGHUP, SIGTERM, SIGINT};
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    sigemptyset(&ending_signals);
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    for (int signo : ending) {
        sigaction(signo, &action, nullptr);
        sigaddset(&ending_signals, signo);
        sigdelset(&wait_mask, signo);
    }
}

void delay_ms(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    // A negative time is refused by nanosleep: no pause, as intended.
    nanosleep(&ts, nullptr);
}

void disconnect() {
    if (!session.connected)
        return;
    status_print("Disconnected");
    device_settings_saved = 0;
    flock(session.fd, LOCK_UN);
    close(session.fd);
    session.connected = false;
}

namespace {

// Opens, locks and configures the device; false when the session cannot go on.
bool connect_device(bool &line_stamp_due) {
    // Without O_NONBLOCK a port whose carrier is down and whose CLOCAL is not
    // yet set would hang this open; the descriptor is blocking afterwards.
    session.fd = open(settings.tty, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (session.fd < 0) {
        set_message(connect_error, "Could not open tty device (%s)", strerror(errno));
        return false;
    }
    device_syncs = true;
    int flags = fcntl(session.fd, F_GETFL);
    if (flags >= 0)
        fcntl(session.fd, F_SETFL, flags & ~O_NONBLOCK);

    if (!isatty(session.fd)) {
        set_message(fatal_error, "Not a tty device");
        exit(EXIT_FAILURE);
    }
    const bool flock_held = flock(session.fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
    if (flock_held || uucp_lock_held(settings.tty, uucp_lock_dirs)) {
        set_message(fatal_error, "Device file is locked by another process");
        exit(EXIT_FAILURE);
    }
    tcflush(session.fd, TCIOFLUSH);
    status_print("Connected");
    session.connected = true;
    line_stamp_due = settings.timestamp != TIMESTAMP_NONE;

    if (tcgetattr(session.fd, &session.saved_port_settings) < 0) {
        disconnect();
        return false;
    }
    device_settings_saved = 1;
    if (!restore_registered) {
        atexit(restore_device);
        restore_registered = true;
    }
    // The rate goes in the same call as the rest: a driver shown a zero
    // speed on the way drops DTR and RTS, which resets many boards.
    if (apply_port_settings(session.fd) < 0) {
        // A rate outside the table is what a driver most likely refuses:
        // name it, as when the rate went in a call of its own.
        set_message(connect_error,
                    session.standard_rate ? "Could not apply port settings (%s)"
                                          : "Could not set baudrate speed (%s)",
                    strerror(errno));
        restore_device();
        return false;
    }
    return true;
}

} // namespace

// A test build reads one byte per call, so that the batched relay can be
// checked against the plain one, byte by byte, on the same scenarios.
#ifdef VOK_ONE_BYTE_RELAY
constexpr size_t device_read_size = 1;
constexpr size_t key_read_size = 1;
#else
constexpr size_t device_read_size = 16384;
// Keys are read in smaller batches than data: one batch becomes at most
// twice its size in the transmit queue (the CR LF mapping).
constexpr size_t key_read_size = 4096;
#endif

int run_session() {
    bool line_stamp_due = false;
    if (!connect_device(line_stamp_due))
        return 1;

    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {session.fd, POLLIN, 0}};
    static unsigned char received[device_read_size];
    static unsigned char keys[key_read_size];
    for (;;) {
        if (wait_readable(fds, 2, nullptr) <= 0)
            continue;
        if (fds[1].revents & readable_events) {
            ssize_t n = read_retry(session.fd, received, sizeof received);
            if (n <= 0) {
                set_message(connect_error, "Could not read from tty device");
                restore_device();
                return 1;
            }
            handle_received(received, static_cast<size_t>(n), line_stamp_due);
            screen_flush();
            log_flush();
        }
        if (fds[0].revents & readable_events) {
            ssize_t n = read_retry(STDIN_FILENO, keys, sizeof keys);
            if (n <= 0) {
                set_message(connect_error, "Could not read from stdin");
                restore_device();
                return 1;
            }
            handle_keys(keys, static_cast<size_t>(n));
        }
    }
}

void wait_for_device() {
    // The node's directory wakes the wait when the node appears or gets its
    // permissions; the timer stays as the floor.
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0},
                            {watch_node_directory(settings.tty), POLLIN, 0}};
    struct pollfd &keyboard = fds[0];
    int64_t held_since = -1;
    for (;;) {
        struct timespec timeout = {1, 0};
        if (first_wait) {
            timeout = {0, 1000};
            first_wait = false;
        }
        int n = wait_readable(fds, 2, &timeout);
        if (n > 0 && fds[1].revents)
            drain_node_watch(fds[1].fd);
        if (n > 0 && (keyboard.revents & readable_events)) {
            unsigned char key;
            if (read_retry(STDIN_FILENO, &key, 1) <= 0) {
                set_message(fatal_error, "Could not read from stdin");
                exit(EXIT_FAILURE);
            }
            key_command(key, wait_prev_key, nullptr, nullptr);
            wait_prev_key = key;
        }

        int error = access(settings.tty, R_OK) == 0 ? 0 : errno;
        if (report_node_error(error, last_wait_error, monotonic_ms(), held_since, 1000)) {
            warning_print("Could not open tty device (%s)", strerror(error));
            status_print("Waiting for tty device..");
        }
        if (error == 0) {
            close(fds[1].fd);
            return;
        }
    }
}
