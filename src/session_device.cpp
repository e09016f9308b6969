// SPDX-License-Identifier: GPL-2.0-or-later
// Session area: the device's open, lock, configure and restore.
#include "session.h"

#include "port.h"
#include "print.h"
#include "state.h"
#include "uucp_lock.h"
#include "wait.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool restore_registered = false;

// Whether the device may have a sync: a terminal driver has none and says
// so (EINVAL), and once told the session stops asking.
bool device_syncs = true;

// How long the driver may take to send what it holds when a session ends.
constexpr int drain_ms = 1000;

// A line held by flow control never drains, and closing a port that still
// holds output waits up to the driver's closing_wait: so the driver gets
// about a second, and what it still holds then is dropped. Only then: on a
// pseudo-terminal the queue always reads empty, and a flush would discard
// what the other side has not read yet.
// False when its wait stopped the program.
bool drain_device() {
    // A line whose stall ended the program has had its wait already.
    const wait_result drained =
        wait_for_drain(session.fd, found_stalled(session.fd) ? 0 : drain_ms);
    if (drained == WAIT_GAVE_UP)
        tcflush(session.fd, TCOFLUSH);
    return drained != WAIT_STOPPED;
}

void restore_device_at_exit() {
    begin_leaving();
    restore_device();
}

} // namespace

void disconnect() {
    if (!session.connected)
        return;
    status_print("Disconnected");
    device_settings_saved = 0;
    flock(session.fd, LOCK_UN);
    // A driver whose chip reports bytes it has not sent waits for them in
    // the close, up to its closing_wait (half a minute for USB adapters): a
    // chip held by a low CTS never sends them. The close takes at most a
    // second; what the chip holds then is dropped.
    constexpr int close_ms = 1000;
    begin_bounded_call(close_ms);
    close(session.fd);
    end_bounded_call();
    session.connected = false;
}

// Also ends every session whose device settings were saved: a session lost
// to the keyboard, or to settings the driver refused, must not leave a
// device that is still there running with ours.
bool restore_device() {
    if (!session.connected)
        return true;
    // Stopped: the device stays as it is for the way out, whose restore
    // does all of this again, after the reason is shown.
    if (!drain_device())
        return false;
    tcsetattr(session.fd, TCSANOW, &session.saved_port_settings);
    disconnect();
    return true;
}

// Every write of single keys is followed by a sync, failed or not (a CR LF
// pair alone is not); asking a driver known to have none would cost a
// system call per batch.
void sync_device() {
    if (device_syncs && fsync(session.fd) < 0 && errno == EINVAL)
        device_syncs = false;
}

bool connect_device(loop_end &why) {
    // Without O_NONBLOCK a port whose carrier is down and whose CLOCAL is not
    // yet set would hang this open. It stays non-blocking: nothing but the
    // relay's waits may block, and a write finds a full device by EAGAIN.
    session.fd = open(settings.tty, O_RDWR | O_NOCTTY | O_NONBLOCK);
    why = LOOP_ENDED;
    if (session.fd < 0) {
        set_message(connect_error, "Could not open tty device (%s)", strerror(errno));
        return false;
    }
    device_syncs = true;
    session.write_failing = false;

    // Either ends the program; the descriptor goes with it.
    why = LOOP_FAILED;
    if (!isatty(session.fd)) {
        set_message(fatal_error, "Not a tty device");
        return false;
    }
    const bool flock_held = flock(session.fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
    if (flock_held || uucp_device_locked(settings.tty)) {
        set_message(fatal_error, "Device file is locked by another process");
        return false;
    }
    why = LOOP_ENDED;
    tcflush(session.fd, TCIOFLUSH);
    status_print("Connected");
    session.connected = true;
    note_session_connected();
    start_line_stamps(settings.timestamp != TIMESTAMP_NONE);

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
        if (!restore_device())
            why = LOOP_STOPPED;
        return false;
    }
    return true;
}
