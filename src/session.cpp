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
#include "wait.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

unsigned char prev_key = 0;
bool first_wait = true;
unsigned char wait_prev_key = 0;
int last_wait_error = 0;

// A test build reads one byte per call, so that the batched relay can be
// checked against the plain one, byte by byte, on the same scenarios.
#ifdef VOK_ONE_BYTE_RELAY
constexpr size_t device_read_size = 1;
constexpr size_t key_read_size = 1;
#else
constexpr size_t device_read_size = 16384;
constexpr size_t key_read_size = 4096;
#endif

namespace {

bool restore_registered = false;

// Set when the last session ended because the device went away: the next
// wait takes its first look at once, since the board may be back already (as
// another node behind its link). With the moment that session connected, and
// whether it was such a look that found the node for it.
bool device_lost = false;
int64_t connected_ms = 0;
bool found_at_once = false;

constexpr short readable_events = POLLIN | POLLHUP | POLLERR | POLLNVAL;

// Keys read from the terminal and not handled yet. They stay here from one
// turn of the relay to the next, and for the wait loop when a session ends,
// as they would have stayed in the terminal's own queue. Keys typed while
// the device takes nothing are read in behind them, to find a quit.
struct key_queue {
    // The search for the prefix costs more on a buffer that starts off a
    // vector boundary, and its main loop takes four vectors at a time: so
    // aligned to those, not to wherever the other variables leave it.
    alignas(128) unsigned char bytes[65536];
    size_t pos = 0;
    size_t len = 0;
};
key_queue typed;

// Set when the keys handled so far end this turn of the relay: after a key
// sent with an output delay, and after a failed device write, the one-byte
// relay looks at the device before it takes the next key.
bool turn_over = false;

// Once every key is handled the queue starts again from its beginning.
void reuse_key_queue() {
    if (typed.pos == typed.len)
        typed.pos = typed.len = 0;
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
// recorded once a pair is queued; until then every unit is one byte. Each
// unit comes from one typed key, and those keys follow one another in the
// key queue from `first_key` on: a key that queues nothing is the prefix or
// a command, and a command empties the queue before it runs.
struct transmit_queue {
    unsigned char bytes[8192];
    unsigned char unit_len[8192];
    size_t len = 0;
    size_t units = 0;
    // Bytes written so far, and bytes whose local echo is out.
    size_t sent = 0;
    size_t echoed = 0;
    size_t first_key = 0;
    bool has_pairs = false;
    bool needs_fsync = false;
};
transmit_queue tx;
bool device_syncs = true;

// The end of the unit that holds byte `offset`.
size_t unit_end(size_t offset) {
    if (!tx.has_pairs)
        return offset + 1;
    size_t end = 0;
    for (size_t unit = 0; end <= offset; unit++)
        end += tx.unit_len[unit];
    return end;
}

// How many units lie before `end`, a unit boundary.
size_t units_before(size_t end) {
    if (!tx.has_pairs)
        return end;
    size_t units = 0;
    for (size_t at = 0; at < end; at += tx.unit_len[units++]) {
    }
    return units;
}

void note_first_key(size_t key_index) {
    if (tx.units == 0)
        tx.first_key = key_index;
}

// Inlined: a pasted run comes through here once per batch.
[[gnu::always_inline]] inline void queue_keys(const unsigned char *bytes, size_t len,
                                              size_t key_index) {
    note_first_key(key_index);
    memcpy(tx.bytes + tx.len, bytes, len);
    if (tx.has_pairs)
        memset(tx.unit_len + tx.units, 1, len);
    tx.len += len;
    tx.units += len;
    tx.needs_fsync = true;
}

void queue_pair(size_t key_index) {
    note_first_key(key_index);
    if (!tx.has_pairs) {
        memset(tx.unit_len, 1, tx.units);
        tx.has_pairs = true;
    }
    tx.bytes[tx.len++] = '\r';
    tx.bytes[tx.len++] = '\n';
    tx.unit_len[tx.units++] = 2;
}

// The local echo of a unit is its bytes as sent. It is shown once the unit
// is on its way: before a wait for the device, and before a failed unit's
// warning, just as the one-by-one relay echoes each key before writing it.
void echo_through(size_t end) {
    if (!settings.local_echo || end <= tx.echoed)
        return;
    render_run(tx.bytes + tx.echoed, end - tx.echoed);
    if (settings.log)
        log_put(tx.bytes + tx.echoed, end - tx.echoed);
    tx.echoed = end;
}

// A quit typed after the keys in the transmit queue, found as the command
// filter would: a "q" right after the prefix.
bool quit_typed() {
    size_t from = tx.first_key + tx.units;
    for (size_t i = from; i < typed.len; i++) {
        if (typed.bytes[i] == 'q' && i > 0 && typed.bytes[i - 1] == key_prefix)
            return true;
    }
    return false;
}

// How long a device that takes nothing may hold back a quit typed behind
// the keys it is being sent.
constexpr int stalled_quit_ms = 500;

// While the device takes nothing (flow control held, a board that does not
// read), the screen shows what is on its way and the keyboard is still read:
// keys queue up behind those waiting, and a quit among them ends the program
// once the device has taken nothing for a while, dropping what is unsent.
bool wait_for_device_room(int fd) {
    echo_through(unit_end(tx.sent));
    screen_flush();
    log_flush();
    bool keyboard_open = true;
    for (;;) {
        struct pollfd fds[3] = {{fd, POLLOUT, 0}, {STDIN_FILENO, POLLIN, 0}, {}};
        if (!keyboard_open || typed.len == sizeof typed.bytes)
            fds[1].fd = -1;
        if (wait_ready(fds, 2, quit_typed() ? stalled_quit_ms : -1) == 0)
            exit(EXIT_SUCCESS);
        if (fds[0].revents != 0)
            return true;
        if (fds[1].revents & readable_events) {
            size_t room = sizeof typed.bytes - typed.len;
            ssize_t n = read_retry(STDIN_FILENO, typed.bytes + typed.len,
                                   room < key_read_size ? room : key_read_size);
            if (n > 0)
                typed.len += static_cast<size_t>(n);
            else if (n == 0 || errno != EAGAIN)
                keyboard_open = false; // the relay loop reports it
        }
    }
}

void reset_transmit() {
    tx.len = tx.units = tx.sent = tx.echoed = 0;
    tx.has_pairs = tx.needs_fsync = false;
}

void flush_transmit() {
    if (tx.len == 0)
        return;
    if (write_all(session.fd, tx.bytes, tx.len, tx.sent, wait_for_device_room) < 0) {
        // As the one-by-one relay: the failed unit's echo, its warning, and
        // the keys after it wait for the next turn, which looks at the
        // device first. Only they are taken back; the failed one counts.
        size_t end = unit_end(tx.sent);
        echo_through(end);
        // A driver fails writes for a while before a read shows the hangup:
        // one warning for the run, which the units before this one, written
        // whole, have ended.
        if (units_before(end) > 1)
            session.write_failing = false;
        if (!session.write_failing)
            warning_print("Could not write to tty device");
        session.write_failing = true;
        session.tx_total -= tx.len - end;
        typed.pos = tx.first_key + units_before(end);
        prev_key = typed.bytes[typed.pos - 1];
        turn_over = true;
    } else {
        session.write_failing = false;
        if (settings.local_echo)
            echo_through(tx.len);
    }
    // The key-by-key path syncs after every single-key write, failed or not.
    // A terminal driver has no sync and says so (EINVAL): once told, the
    // session stops asking, which costs a system call per batch otherwise.
    if (tx.needs_fsync && device_syncs && fsync(session.fd) < 0 && errno == EINVAL)
        device_syncs = false;
    reset_transmit();
}

void flush_outputs() {
    flush_transmit();
    screen_flush();
    log_flush();
}

void send_key(unsigned char out, size_t key_index) {
    if (out == 0x7f && session.map_odelbs)
        out = 0x08;
    else if (out == '\r' && session.map_ocrnl)
        out = '\n';

    if ((out == '\n' || out == '\r') && session.map_onlcrnl) {
        queue_pair(key_index);
        session.tx_total += 2;
    } else {
        queue_keys(&out, 1, key_index);
        session.tx_total += 1;
    }
    if (settings.output_delay > 0) {
        flush_outputs();
        delay_ms(settings.output_delay);
        turn_over = true;
    }
}

// Keys that no mapping or delay touches and that are no command go as a run:
// queued, echoed and counted exactly as one by one.
size_t send_plain_run() {
    if (prev_key == key_prefix || session.map_odelbs || session.map_ocrnl || session.map_onlcrnl ||
        settings.output_delay > 0)
        return 0;
    const unsigned char *keys = typed.bytes + typed.pos;
    size_t len = typed.len - typed.pos;
    if (len > sizeof tx.bytes - tx.len)
        len = sizeof tx.bytes - tx.len;
    const void *prefix = memchr(keys, key_prefix, len);
    size_t run =
        prefix ? static_cast<size_t>(static_cast<const unsigned char *>(prefix) - keys) : len;
    if (run == 0)
        return 0;
    queue_keys(keys, run, typed.pos);
    session.tx_total += run;
    prev_key = keys[run - 1];
    typed.pos += run;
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

bool keys_waiting() {
    return typed.pos < typed.len;
}

void queue_typed_keys(const unsigned char *keys, size_t len) {
    reuse_key_queue();
    if (len > sizeof typed.bytes - typed.len)
        len = sizeof typed.bytes - typed.len;
    if (len > 0)
        memcpy(typed.bytes + typed.len, keys, len);
    typed.len += len;
}

void handle_keys() {
    turn_over = false;
    while (typed.pos < typed.len && !turn_over) {
        if (send_plain_run() > 0)
            continue;
        // Room for a CR LF pair; a run stops short of a full queue.
        if (tx.len + 2 > sizeof tx.bytes) {
            flush_outputs();
            continue;
        }
        unsigned char key = typed.bytes[typed.pos++];
        unsigned char out = key;
        bool forward = key != key_prefix;
        if (prev_key == key_prefix) {
            // A command may print, send a break or quit: what was typed
            // before it goes out first.
            flush_outputs();
            if (turn_over)
                break;
            key_command(key, prev_key, &out, &forward);
        }
        if (forward)
            send_key(out, typed.pos - 1);
        prev_key = key;
        // With a pause after each key the device's answer comes in between:
        // one key per turn, as the one-by-one relay takes them.
        if (settings.output_delay > 0)
            turn_over = true;
    }
    flush_outputs();
}

void install_signal_handlers() {
    watch_ending_signals();
}

void delay_ms(int ms) {
    // A negative time gives no pause, as intended.
    if (ms > 0)
        pause_ms(ms);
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

// How long the driver may take to send what it holds when a session ends.
constexpr int drain_ms = 1000;

// A line held by flow control never drains, and closing a port that still
// holds output waits up to the driver's closing_wait: so the driver gets
// about a second, and what it still holds then is dropped. Only then: on a
// pseudo-terminal the queue always reads empty, and a flush would discard
// what the other side has not read yet.
void drain_device() {
    if (!wait_for_drain(session.fd, drain_ms))
        tcflush(session.fd, TCOFLUSH);
}

// Also ends every session whose device settings were saved: a session lost
// to the keyboard, or to settings the driver refused, must not leave a
// device that is still there running with ours.
void restore_device() {
    if (!session.connected)
        return;
    drain_device();
    tcsetattr(session.fd, TCSANOW, &session.saved_port_settings);
    disconnect();
}

void restore_device_at_exit() {
    begin_leaving();
    restore_device();
}

// Opens, locks and configures the device; false when the session cannot go on.
bool connect_device(bool &line_stamp_due) {
    // Without O_NONBLOCK a port whose carrier is down and whose CLOCAL is not
    // yet set would hang this open. It stays non-blocking: nothing but the
    // relay's one wait may block, and a write finds a full device by EAGAIN.
    session.fd = open(settings.tty, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (session.fd < 0) {
        set_message(connect_error, "Could not open tty device (%s)", strerror(errno));
        return false;
    }
    device_syncs = true;
    session.write_failing = false;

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
    connected_ms = monotonic_ms();
    line_stamp_due = settings.timestamp != TIMESTAMP_NONE;

    if (tcgetattr(session.fd, &session.saved_port_settings) < 0) {
        disconnect();
        return false;
    }
    device_settings_saved = 1;
    if (!restore_registered) {
        atexit(restore_device_at_exit);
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

// A read that found nothing after all (EAGAIN: the descriptor is shared, or
// non-blocking) is no failure.
bool nothing_read(ssize_t n) {
    return n < 0 && errno == EAGAIN;
}

// Keys are read in smaller batches than data: one batch becomes at most
// twice its size in the transmit queue (the CR LF mapping).
// Only called once every key read before is handled.
bool read_keys() {
    ssize_t n = read_retry(STDIN_FILENO, typed.bytes, key_read_size);
    typed.pos = 0;
    typed.len = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0 || nothing_read(n);
}

} // namespace

namespace {

// One turn's look at the device: at most `size` bytes; false when the
// session is over. Inlined: it is on the path of every received piece.
[[gnu::always_inline]] inline bool take_from_device(size_t size, bool &line_stamp_due) {
    static unsigned char received[device_read_size];
    ssize_t n = read_retry(session.fd, received, size);
    if (n > 0) {
        handle_received(received, static_cast<size_t>(n), line_stamp_due);
        screen_flush();
        log_flush();
        return true;
    }
    if (nothing_read(n))
        return true;
    set_message(connect_error, "Could not read from tty device");
    device_lost = true;
    restore_device();
    return false;
}

// The turns after a failed write or a key sent with a delay: each looks at
// the device, and takes one byte from it as the one-by-one relay would,
// before the next key.
bool finish_keys(bool &line_stamp_due) {
    while (keys_waiting()) {
        struct pollfd fds[2] = {{session.fd, POLLIN, 0}, {}};
        if (wait_ready(fds, 1, 0) > 0 && (fds[0].revents & readable_events) &&
            !take_from_device(1, line_stamp_due))
            return false;
        handle_keys();
    }
    return true;
}

} // namespace

int run_session() {
    check_signals();
    device_lost = false;
    bool line_stamp_due = false;
    if (!connect_device(line_stamp_due))
        return 1;
    // Keys and device data both waiting with a delay after each key: one
    // byte from the device, then a key, as one by one.
    const size_t size_beside_keys = settings.output_delay > 0 ? 1 : device_read_size;

    struct pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {session.fd, POLLIN, 0}, {}};
    if (keys_waiting() && !finish_keys(line_stamp_due))
        return 1;
    for (;;) {
        if (wait_ready(fds, 2, -1) <= 0)
            continue;
        const bool keyboard = fds[0].revents & readable_events;
        if ((fds[1].revents & readable_events) &&
            !take_from_device(keyboard ? size_beside_keys : device_read_size, line_stamp_due))
            return 1;
        if (keyboard) {
            if (!read_keys()) {
                set_message(connect_error, "Could not read from stdin");
                restore_device();
                return 1;
            }
            handle_keys();
            if (keys_waiting() && !finish_keys(line_stamp_due))
                return 1;
        }
    }
}

namespace {

// The pace of the wait's looks at a node that is not there, or that exists
// but failed to connect.
constexpr int look_interval_ms = 1000;

// When the wait takes its first look. Start-up looks at once, and so does
// the wait after a device that went away; after a failed connection the
// interval is kept. A node that opens and fails at once would be tried in a
// spin: when the lost session itself came from such a look and lasted less
// than an interval, the look waits for the rest of it.
int first_look_ms() {
    if (first_wait)
        return 0;
    if (!device_lost)
        return look_interval_ms;
    const int64_t since = monotonic_ms() - connected_ms;
    if (!found_at_once || since >= look_interval_ms)
        return 0;
    return static_cast<int>(look_interval_ms - since);
}

} // namespace

void wait_for_device() {
    // The path's directories wake the wait when the node appears or gets its
    // permissions; the timer stays as the floor.
    node_watch watch = open_node_watch(settings.tty);
    struct pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {watch.fd, POLLIN, 0}, {}};
    struct pollfd &keyboard = fds[0];
    int64_t held_since = -1;
    // A node refused at start-up was there before the program: no udev is
    // about to set its group, so the refusal is reported at once.
    int64_t refusal_grace_ms = first_wait ? 0 : 1000;
    int timeout = first_look_ms();
    bool at_once = device_lost && (timeout == 0 || keys_waiting());
    first_wait = false;
    device_lost = false;
    for (;;) {
        // Keys a session left unhandled come first, one per turn, as they
        // would from the terminal.
        const bool keys_left = keys_waiting();
        keyboard.fd = keys_left ? -1 : STDIN_FILENO;
        int n = wait_ready(fds, 2, keys_left ? 0 : timeout);
        timeout = look_interval_ms;
        // A key changes nothing on the way to the node; an event or the
        // timer may have.
        const bool watch_woke = n > 0 && fds[1].revents != 0;
        if (watch_woke)
            drain_node_watch(watch.fd);
        if (watch_woke || n == 0)
            follow_node_path(watch, settings.tty);
        unsigned char key;
        bool got_key = false;
        if (keys_left) {
            key = typed.bytes[typed.pos++];
            got_key = true;
        } else if (n > 0 && (keyboard.revents & readable_events)) {
            ssize_t r = read_retry(STDIN_FILENO, &key, 1);
            if (r <= 0 && !nothing_read(r)) {
                set_message(fatal_error, "Could not read from stdin");
                exit(EXIT_FAILURE);
            }
            got_key = r > 0;
        }
        if (got_key) {
            key_command(key, wait_prev_key, nullptr, nullptr);
            wait_prev_key = key;
        }

        // Looked at after the watches have moved: what appeared before a
        // watch was set is seen here, what comes later wakes the wait.
        int error = access(settings.tty, R_OK) == 0 ? 0 : errno;
        if (report_node_error(error, last_wait_error, monotonic_ms(), held_since,
                              refusal_grace_ms)) {
            warning_print("Could not open tty device (%s)", strerror(error));
            status_print("Waiting for tty device..");
        }
        refusal_grace_ms = 1000;
        if (error == 0) {
            found_at_once = at_once;
            close_node_watch(watch);
            return;
        }
        at_once = false;
    }
}
