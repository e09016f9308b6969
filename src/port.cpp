// SPDX-License-Identifier: GPL-2.0-or-later
#include "port.h"

#include "print.h"
#include "state.h"
#include "wait.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct rate_entry {
    uint32_t rate;
    speed_t constant;
};

constexpr rate_entry rate_table[] = {
    {0, B0},
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
};

constexpr tcflag_t flag(tcflag_t f) {
    return f;
}

struct data_bits_row {
    int32_t bits;
    tcflag_t size;
};

constexpr data_bits_row data_bits_rows[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

// A named choice: the bits it sets and clears in c_cflag and c_iflag.
struct flag_choice {
    const char *name;
    tcflag_t cflag_set;
    tcflag_t cflag_clear;
    tcflag_t iflag_set;
    tcflag_t iflag_clear;
};

constexpr flag_choice flow_choices[] = {
    {"hard", CRTSCTS, 0, 0, IXON | IXOFF | IXANY},
    {"soft", 0, CRTSCTS, IXON | IXOFF, 0},
    {"none", 0, CRTSCTS, 0, IXON | IXOFF | IXANY},
};

constexpr flag_choice parity_choices[] = {
    {"odd", PARENB | PARODD, 0, 0, 0},
    {"even", PARENB, PARODD, 0, 0},
    {"none", 0, PARENB, 0, 0},
};

template <size_t n>
bool apply_choice(const flag_choice (&choices)[n], const char *name, struct termios &t) {
    for (const flag_choice &c : choices) {
        if (strcmp(c.name, name) == 0) {
            t.c_cflag = (t.c_cflag & ~c.cflag_clear) | c.cflag_set;
            t.c_iflag = (t.c_iflag & ~c.iflag_clear) | c.iflag_set;
            return true;
        }
    }
    return false;
}

// A mapping word acts either in the device's line discipline (an input flag)
// or in the relay (a flag of the session's).
struct map_word {
    const char *word;
    tcflag_t iflag;
    bool session_record::*relay_flag;
};

constexpr map_word map_words[] = {
    {"INLCR", INLCR, nullptr},
    {"IGNCR", IGNCR, nullptr},
    {"ICRNL", ICRNL, nullptr},
    {"OCRNL", 0, &session_record::map_ocrnl},
    {"ODELBS", 0, &session_record::map_odelbs},
    {"INLCRNL", 0, &session_record::map_inlcrnl},
    {"ONLCRNL", 0, &session_record::map_onlcrnl},
};

bool apply_map_word(const char *word, struct termios &t) {
    for (const map_word &m : map_words) {
        if (strcmp(m.word, word) == 0) {
            t.c_iflag |= m.iflag;
            if (m.relay_flag)
                session.*m.relay_flag = true;
            return true;
        }
    }
    return false;
}

// Applies the comma-separated mapping words; returns the first unknown word
// (pointing into `copy`), nullptr when all are known.
const char *apply_map_flags(char *copy, struct termios &t) {
    char *save = nullptr;
    for (char *word = strtok_r(copy, ",", &save); word; word = strtok_r(nullptr, ",", &save)) {
        if (!apply_map_word(word, t))
            return word;
    }
    return nullptr;
}

// The speed constants for a rate in the table; false with `reason` set when
// the C library refuses one.
bool set_speed(struct termios &t, char (&reason)[message_slot_size]) {
    speed_t speed;
    session.standard_rate = rate_constant(settings.baudrate, &speed);
    if (!session.standard_rate)
        return true;
    if (cfsetispeed(&t, speed) < 0) {
        set_message(reason, "Could not configure input speed (%s)", strerror(errno));
        return false;
    }
    if (cfsetospeed(&t, speed) < 0) {
        set_message(reason, "Could not configure output speed (%s)", strerror(errno));
        return false;
    }
    return true;
}

bool set_data_bits(struct termios &t) {
    t.c_cflag &= ~flag(CSIZE);
    for (const data_bits_row &row : data_bits_rows) {
        if (row.bits == settings.databits) {
            t.c_cflag |= row.size;
            return true;
        }
    }
    return false;
}

bool set_stop_bits(struct termios &t) {
    if (settings.stopbits != 1 && settings.stopbits != 2)
        return false;
    t.c_cflag = settings.stopbits == 2 ? t.c_cflag | CSTOPB : t.c_cflag & ~flag(CSTOPB);
    return true;
}

void make_raw(struct termios &t) {
    t.c_cflag |= CLOCAL | CREAD;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 1;
    // The record starts from zero bits, and a driver takes the characters of
    // software flow control from here: left at 0, NUL would hold the line.
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
}

int ioctl_get_lines(int fd, int *bits) {
    return ioctl(fd, TIOCMGET, bits);
}
int ioctl_set_lines(int fd, const int *bits) {
    return ioctl(fd, TIOCMSET, bits);
}

modem_control modem = {ioctl_get_lines, ioctl_set_lines};

} // namespace

modem_control use_modem_control(modem_control lines) {
    const modem_control previous = modem;
    modem = lines;
    return previous;
}

bool rate_constant(uint32_t rate, speed_t *constant) {
    for (const auto &entry : rate_table) {
        if (entry.rate == rate) {
            *constant = entry.constant;
            return true;
        }
    }
    return false;
}

const char *check_port_settings(const char **bad_flag) {
    static char reason[message_slot_size];
    struct termios &t = session.port_settings;
    memset(&t, 0, sizeof t);

    // In this order: the first invalid setting is the one reported.
    if (!set_speed(t, reason))
        return reason;
    if (!set_data_bits(t))
        return "Invalid data bits";
    if (!apply_choice(flow_choices, settings.flow, t))
        return "Invalid flow control";
    if (!set_stop_bits(t))
        return "Invalid stop bits";
    if (!apply_choice(parity_choices, settings.parity, t))
        return "Invalid parity";
    make_raw(t);

    session.map_odelbs = session.map_ocrnl = session.map_inlcrnl = session.map_onlcrnl = false;
    char *copy = strdup(settings.map);
    if (copy == nullptr)
        return "Out of memory";
    // The copy outlives this call when it holds the unknown word, so that the
    // word is shown whole, however long.
    static char *kept = nullptr;
    free(kept);
    kept = nullptr;
    const char *unknown = apply_map_flags(copy, t);
    if (unknown) {
        kept = copy;
        *bad_flag = unknown;
        return "map";
    }
    free(copy);
    return nullptr;
}

start_outcome build_port_settings() {
    const char *bad_flag = nullptr;
    const char *reason = check_port_settings(&bad_flag);
    if (reason == nullptr)
        return START_GO_ON;
    if (bad_flag) {
        printf("Error: Unknown mapping flag %s\n", bad_flag);
    } else {
        set_message(fatal_error, "%s", reason);
    }
    return START_STOP_FAILURE;
}

wait_result wait_for_drain(int fd, int ms) {
    // A line held by flow control never drains, whether or not the driver's
    // queue filled: once the queue has not moved for this long the wait
    // stops; a slow line that still moves keeps the whole bound.
    constexpr int step_ms = 10;
    constexpr int still_ms = 250;
    int queued = 0;
    int last = -1;
    int still = 0;
    for (int waited = 0; ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0; waited += step_ms) {
        still = queued == last ? still + step_ms : 0;
        last = queued;
        if (waited >= ms || still >= still_ms)
            return WAIT_GAVE_UP;
        if (!pause_ms(step_ms))
            return WAIT_STOPPED;
    }
    return WAIT_READY;
}

void send_break() {
    // Before a break the driver waits for the chip to send what it still
    // holds, with no bound (a chip whose CTS is low may never do), in a wait
    // nothing here can watch: it may take this long, the break's own quarter
    // of a second with it. Cut short, the break is not sent or ends early,
    // as one that fails.
    constexpr int break_call_ms = 1000;
    begin_bounded_call(break_call_ms);
    tcsendbreak(session.fd, 0);
    end_bounded_call();
}

void toggle_line(const char *name, int bit) {
    int bits;
    if (modem.get(session.fd, &bits) < 0) {
        set_message(fatal_error, "Could not get line state: %s", strerror(errno));
        return;
    }
    if (bits & bit) {
        bits &= ~bit;
        status_print("set %s to LOW", name);
    } else {
        bits |= bit;
        status_print("set %s to HIGH", name);
    }
    if (modem.set(session.fd, &bits) < 0)
        set_message(fatal_error, "Could not set line state: %s", strerror(errno));
}

void show_line_states() {
    int bits;
    if (modem.get(session.fd, &bits) < 0) {
        set_message(fatal_error, "Could not get line state: %s", strerror(errno));
        return;
    }
    static const struct {
        const char *name;
        int bit;
    } lines[] = {{"DTR", TIOCM_DTR}, {"RTS", TIOCM_RTS}, {"CTS", TIOCM_CTS},
                 {"DSR", TIOCM_DSR}, {"DCD", TIOCM_CAR}, {"RI ", TIOCM_RNG}};
    status_print("Line states:");
    for (const auto &line : lines)
        status_print(" %s: %s", line.name, (bits & line.bit) ? "HIGH" : "LOW");
}

line_record make_line_record(const struct termios &t, uint32_t rate, bool standard_rate) {
    line_record r{};
    // The C library marks a zero input speed with a private bit of its own,
    // which it strips before the kernel sees the record; so must we.
    constexpr tcflag_t library_input_zero = 020000000000;
    r.iflag = t.c_iflag & ~library_input_zero;
    r.oflag = t.c_oflag;
    r.cflag = t.c_cflag;
    r.lflag = t.c_lflag;
    r.line = t.c_line;
    static_assert(sizeof r.cc == sizeof t.c_cc);
    memcpy(r.cc, t.c_cc, sizeof r.cc);
    if (!standard_rate) {
        r.cflag &= ~rate_bits;
        r.cflag |= rate_in_fields;
    }
    r.ispeed = rate;
    r.ospeed = rate;
    return r;
}

bool is_pseudo_terminal_major(unsigned major) {
    // 2 and 3: the old BSD pairs; 128 to 143: the Unix 98 masters and slaves.
    return major == 2 || major == 3 || (major >= 128 && major <= 143);
}

namespace {

int data_bits(uint32_t cflag) {
    return 5 + static_cast<int>((cflag & CSIZE) / CS6);
}

const char *parity_name(uint32_t cflag) {
    if (!(cflag & PARENB))
        return "no";
    return (cflag & PARODD) ? "odd" : "even";
}

int stop_bits(uint32_t cflag) {
    return (cflag & CSTOPB) ? 2 : 1;
}

__attribute__((format(printf, 3, 4))) void add(char (*texts)[port_difference_size], int &n,
                                               const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(texts[n++], port_difference_size, format, args);
    va_end(args);
}

// A UART link holds with a few per cent between its ends, and a driver's
// divisor rarely hits the rate exactly (74880 runs as 74882): only a
// difference of more than 1 % is worth a warning.
bool rate_differs(uint32_t asked, uint32_t running) {
    const uint64_t apart = asked > running ? asked - running : running - asked;
    return apart * 100 > asked;
}

const char *flow_name(const line_record &r) {
    if (r.cflag & CRTSCTS)
        return "hard";
    return (r.iflag & (IXON | IXOFF)) ? "soft" : "no";
}

} // namespace

int port_differences(const line_record &asked, const line_record &running, bool whole_frame,
                     char (*texts)[port_difference_size]) {
    int n = 0;
    if (rate_differs(asked.ospeed, running.ospeed))
        add(texts, n, "Device runs at %u baud, not %u", running.ospeed, asked.ospeed);
    if (!whole_frame)
        return n;
    if (data_bits(running.cflag) != data_bits(asked.cflag))
        add(texts, n, "Device runs with %d data bits, not %d", data_bits(running.cflag),
            data_bits(asked.cflag));
    if (strcmp(parity_name(running.cflag), parity_name(asked.cflag)) != 0)
        add(texts, n, "Device runs with %s parity, not %s", parity_name(running.cflag),
            parity_name(asked.cflag));
    if (stop_bits(running.cflag) != stop_bits(asked.cflag))
        add(texts, n, "Device runs with %d stop bits, not %d", stop_bits(running.cflag),
            stop_bits(asked.cflag));
    if (strcmp(flow_name(running), flow_name(asked)) != 0)
        add(texts, n, "Device runs with %s flow control, not %s", flow_name(running),
            flow_name(asked));
    return n;
}

int apply_port_settings(int fd) {
    const line_record asked =
        make_line_record(session.port_settings, settings.baudrate, session.standard_rate);
    if (write_line_record(fd, asked) < 0)
        return -1;
    // The write succeeds when any one part took: only a read-back shows
    // what the driver really runs.
    line_record running;
    if (read_line_record(fd, &running) < 0)
        return 0;
    struct stat st;
    const bool real_port = fstat(fd, &st) == 0 && !is_pseudo_terminal_major(major(st.st_rdev));
    char texts[max_port_differences][port_difference_size];
    const int n = port_differences(asked, running, real_port, texts);
    for (int i = 0; i < n; i++)
        warning_print("%s", texts[i]);
    return 0;
}
