// SPDX-License-Identifier: GPL-2.0-or-later
#include "port.h"
#include "print.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks how the program turns its settings into a terminal record, how it drives the modem lines,
// and how it compares a running device with what was asked. Settings go in through the shared
// globals `settings` and `session`: check_port_settings fills session.port_settings and the
// mapping flags from them, and make_line_record turns that result into the line_record given to a
// device. The modem tests swap a fake get and set pair in for the real calls, so no hardware is
// needed, while one test applies a record to a real pseudo-terminal. As the globals outlive a
// test, state is reset before each test or table row that builds settings.
class PortSettings : public testing::Test {
  protected:
    // The table tests below also call this for each row, so a row never inherits the settings or
    // the record of the row before it.
    void SetUp() override {
        reset_state();
        // Left-overs must not leak into the record or the mapping flags.
        memset(&session.port_settings, 0xff, sizeof session.port_settings);
        // Starting from true makes an expected false meaningful: a check that only ever sets
        // flags, and never clears them, fails here.
        session.map_odelbs = session.map_ocrnl = session.map_inlcrnl = session.map_onlcrnl = true;
    }
};

// The bits of c_cflag that describe the frame and the line handling. The speed bits are left out
// because they are compared on their own through CBAUD.
constexpr tcflag_t frame_bits = CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS | CLOCAL | CREAD;

} // namespace

TEST_F(PortSettings, ValidSettingsGiveTheRecord) {
    const struct {
        uint32_t baudrate;
        int32_t databits;
        const char *flow;
        int32_t stopbits;
        const char *parity;
        speed_t speed;
        // Tells rate 0 from a rate without a constant. B0 is itself zero, so 0 and 12345 both
        // leave the speed bits zero, and only this flag differs between their rows.
        bool standard_rate;
        tcflag_t cflag;
        tcflag_t iflag;
    } cases[] = {
        {9600, 8, "none", 1, "none", B9600, true, CS8 | CLOCAL | CREAD, 0},
        {115200, 7, "none", 2, "even", B115200, true, CS7 | CSTOPB | PARENB | CLOCAL | CREAD, 0},
        {19200, 5, "none", 1, "odd", B19200, true, CS5 | PARENB | PARODD | CLOCAL | CREAD, 0},
        {4800, 6, "hard", 1, "none", B4800, true, CS6 | CRTSCTS | CLOCAL | CREAD, 0},
        {57600, 8, "soft", 1, "none", B57600, true, CS8 | CLOCAL | CREAD, IXON | IXOFF},
        {0, 8, "none", 1, "none", B0, true, CS8 | CLOCAL | CREAD, 0},
        {50, 8, "none", 1, "none", B50, true, CS8 | CLOCAL | CREAD, 0},
        {4000000, 8, "none", 1, "none", B4000000, true, CS8 | CLOCAL | CREAD, 0},
        // Rates without a constant leave the speed bits zero for the session.
        {12345, 8, "none", 1, "none", 0, false, CS8 | CLOCAL | CREAD, 0},
        {4000001, 8, "none", 1, "none", 0, false, CS8 | CLOCAL | CREAD, 0},
        {9601, 8, "none", 1, "none", 0, false, CS8 | CLOCAL | CREAD, 0},
    };
    for (const auto &c : cases) {
        // Fills the record with 0xff again, so that the zero fields expected below must have been
        // written by this row's check.
        SetUp();
        settings.baudrate = c.baudrate;
        settings.databits = c.databits;
        settings.flow = c.flow;
        settings.stopbits = c.stopbits;
        settings.parity = c.parity;
        const char *bad_flag = nullptr;
        // A null return means that all settings were accepted.
        EXPECT_EQ(check_port_settings(&bad_flag), nullptr) << c.baudrate;
        const struct termios &t = session.port_settings;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.baudrate;
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baudrate;
        // Looks at the raw bits as well as the getters above, since the record is later built from
        // c_cflag.
        EXPECT_EQ(t.c_cflag & CBAUD, c.speed) << c.baudrate;
        EXPECT_EQ(session.standard_rate, c.standard_rate) << c.baudrate;
        EXPECT_EQ(t.c_cflag & frame_bits, c.cflag) << c.baudrate;
        // The C library's speed setters may leave a mark of their own in
        // c_iflag (glibc does for B0); nothing else may be set.
        struct termios marks {};
        // For a rate without a constant `marks` stays all zero, so c_iflag must then match the row
        // exactly.
        if (c.standard_rate) {
            cfsetispeed(&marks, c.speed);
            cfsetospeed(&marks, c.speed);
        }
        EXPECT_EQ(t.c_iflag, c.iflag | marks.c_iflag) << c.baudrate;
        EXPECT_EQ(t.c_oflag, 0u) << c.baudrate;
        EXPECT_EQ(t.c_lflag, 0u) << c.baudrate;
        // With VMIN 1 and VTIME 0 a blocking read returns as soon as one byte is there and no
        // timer runs. The 0xff filling would otherwise ask for 255 bytes.
        EXPECT_EQ(t.c_cc[VMIN], 1) << c.baudrate;
        EXPECT_EQ(t.c_cc[VTIME], 0) << c.baudrate;
        // With soft flow control the driver pauses on these: DC1 and DC3, never NUL.
        EXPECT_EQ(t.c_cc[VSTART], 0x11) << c.baudrate;
        EXPECT_EQ(t.c_cc[VSTOP], 0x13) << c.baudrate;
        // No row sets a map, so the default from reset_state must leave all four mappings off.
        EXPECT_FALSE(session.map_odelbs || session.map_ocrnl || session.map_inlcrnl ||
                     session.map_onlcrnl)
            << c.baudrate;
    }
}

// INLCR, IGNCR and ICRNL become bits of c_iflag for the driver, while the other four words become
// flags in the session. Empty words between commas are skipped. Words must match whole: INLCRNL
// begins with INLCR, yet its row expects no INLCR bit.
TEST_F(PortSettings, MapWords) {
    const struct {
        const char *map;
        tcflag_t iflag;
        bool ocrnl, odelbs, inlcrnl, onlcrnl;
    } cases[] = {
        {"", 0, false, false, false, false},
        {",", 0, false, false, false, false},
        {",,,", 0, false, false, false, false},
        {"INLCR", INLCR, false, false, false, false},
        {"IGNCR", IGNCR, false, false, false, false},
        {"ICRNL", ICRNL, false, false, false, false},
        {"OCRNL", 0, true, false, false, false},
        {"ODELBS", 0, false, true, false, false},
        {"INLCRNL", 0, false, false, true, false},
        {"ONLCRNL", 0, false, false, false, true},
        {"INLCR,,IGNCR", INLCR | IGNCR, false, false, false, false},
        {"INLCR,ONLCRNL", INLCR, false, false, false, true},
        {",ICRNL,ODELBS,", ICRNL, false, true, false, false},
        {"INLCR,IGNCR,ICRNL,OCRNL,ODELBS,INLCRNL,ONLCRNL", INLCR | IGNCR | ICRNL, true, true, true,
         true},
    };
    for (const auto &c : cases) {
        SetUp();
        // Soft flow control puts IXON and IXOFF into the same field, so the rows also show that
        // map bits are added to it and do not replace what is there.
        settings.flow = "soft";
        settings.map = c.map;
        const char *bad_flag = nullptr;
        EXPECT_EQ(check_port_settings(&bad_flag), nullptr) << c.map;
        EXPECT_EQ(session.port_settings.c_iflag, c.iflag | IXON | IXOFF) << c.map;
        EXPECT_EQ(session.map_ocrnl, c.ocrnl) << c.map;
        EXPECT_EQ(session.map_odelbs, c.odelbs) << c.map;
        EXPECT_EQ(session.map_inlcrnl, c.inlcrnl) << c.map;
        EXPECT_EQ(session.map_onlcrnl, c.onlcrnl) << c.map;
    }
    // The map text itself is left as it was given.
    EXPECT_STREQ(settings.map, "INLCR,IGNCR,ICRNL,OCRNL,ODELBS,INLCRNL,ONLCRNL");
}

// The settings are checked in a fixed order: data bits, flow, stop bits, parity, map. Rows with
// several bad values mend them one at a time from the front, so {8, "none", 3, "ODD", "inlcr"}
// must name the stop bits. Words are case-sensitive, and a blank after a comma belongs to the
// word, which is why " IGNCR" is unknown.
TEST_F(PortSettings, FirstInvalidSettingIsReported) {
    const struct {
        int32_t databits;
        const char *flow;
        int32_t stopbits;
        const char *parity;
        const char *map;
        // For an unknown map word the reason is just "map", and the word itself comes back through
        // bad_flag.
        const char *reason;
        // Null means that the row does not look at the out-parameter.
        const char *bad_flag;
    } cases[] = {
        {9, "HARD", 3, "ODD", "inlcr", "Invalid data bits", nullptr},
        {4, "none", 1, "none", "", "Invalid data bits", nullptr},
        {0, "none", 1, "none", "", "Invalid data bits", nullptr},
        {8, "HARD", 3, "ODD", "inlcr", "Invalid flow control", nullptr},
        {8, "", 1, "none", "", "Invalid flow control", nullptr},
        {8, "hardware", 1, "none", "", "Invalid flow control", nullptr},
        {8, "none", 3, "ODD", "inlcr", "Invalid stop bits", nullptr},
        {8, "none", 0, "none", "", "Invalid stop bits", nullptr},
        {8, "none", 2, "ODD", "inlcr", "Invalid parity", nullptr},
        {8, "none", 1, "Even", "", "Invalid parity", nullptr},
        {8, "none", 1, "none", "inlcr", "map", "inlcr"},
        {8, "none", 1, "none", "INLCR,Onlcrnl,bogus", "map", "Onlcrnl"},
        {8, "none", 1, "none", "INLCR, IGNCR", "map", " IGNCR"},
        {8, "none", 1, "none", "INLCRNLX", "map", "INLCRNLX"},
    };
    for (const auto &c : cases) {
        SetUp();
        settings.databits = c.databits;
        settings.flow = c.flow;
        settings.stopbits = c.stopbits;
        settings.parity = c.parity;
        settings.map = c.map;
        const char *bad_flag = nullptr;
        const char *reason = check_port_settings(&bad_flag);
        // Stops the whole test, since without a reason there is nothing to compare below.
        ASSERT_NE(reason, nullptr) << c.reason;
        EXPECT_STREQ(reason, c.reason);
        if (c.bad_flag) {
            EXPECT_STREQ(bad_flag, c.bad_flag) << c.map;
        }
    }
}

// The builder only decides: the unknown word is told at once, any other
// reason left for the report at exit, and the caller ends the program.
TEST_F(PortSettings, BuildingTellsTheOutcome) {
    const struct {
        const char *map;
        int32_t databits;
        start_outcome want;
        // What must have gone to stdout during the call, and what must be left in fatal_error for
        // later. A failing row fills one of the two, never both.
        const char *printed, *fatal;
    } cases[] = {
        {"ODELBS", 8, START_GO_ON, "", ""},
        {"INLCR,inlcr", 8, START_STOP_FAILURE, "Error: Unknown mapping flag inlcr\n", ""},
        // The frame is checked before the map, so the map's word is not told.
        {"inlcr", 9, START_STOP_FAILURE, "", "Invalid data bits"},
    };
    for (const auto &c : cases) {
        reset_state();
        // Emptied by hand so that a text found after the call was put there by this row.
        fatal_error[0] = '\0';
        settings.baudrate = 9600;
        settings.map = c.map;
        settings.databits = c.databits;
        // The capture has to start before the call and be fetched after it in every round, as
        // gtest allows one stdout capture at a time.
        testing::internal::CaptureStdout();
        EXPECT_EQ(build_port_settings(), c.want) << c.map;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.map;
        EXPECT_STREQ(fatal_error, c.fatal) << c.map;
    }
    EXPECT_EQ(cfgetospeed(&session.port_settings), B9600);
}

namespace {

// Plays the device's line register: fake_get reads it and a successful fake_set replaces it.
int fake_bits;
// Zero lets the call succeed; any other value makes it fail with that errno.
int fake_get_errno;
int fake_set_errno;
// Descriptors of reads and writes together, in call order.
std::vector<int> seen_fds;
int set_calls;

// Fails the way an ioctl does, with -1 and errno set, and then leaves *bits untouched.
int fake_get(int fd, int *bits) {
    seen_fds.push_back(fd);
    if (fake_get_errno) {
        errno = fake_get_errno;
        return -1;
    }
    *bits = fake_bits;
    return 0;
}

// Counts the attempt before it may fail, so set_calls of zero proves that no write was even tried.
// A failed write leaves fake_bits as it was.
int fake_set(int fd, const int *bits) {
    seen_fds.push_back(fd);
    set_calls++;
    if (fake_set_errno) {
        errno = fake_set_errno;
        return -1;
    }
    fake_bits = *bits;
    return 0;
}

// Installs the fakes for the length of one test. The pair in use is global, so the former one is
// kept in `saved` and put back afterwards; otherwise later tests in the same process would still
// reach the fakes.
class ModemLines : public testing::Test {
  protected:
    void SetUp() override {
        reset_state();
        saved = use_modem_control({fake_get, fake_set});
        fake_bits = 0;
        fake_get_errno = fake_set_errno = 0;
        seen_fds.clear();
        set_calls = 0;
        // Never opened: the fakes only record the number, which lets a test see that the session's
        // descriptor was used.
        session.fd = 42;
        session.connected = true;
        // An open data line would put a line break in front of the first status message.
        pending_newline = false;
    }
    void TearDown() override { use_modem_control(saved); }

    modem_control saved{};
    screen_capture screen;
};

} // namespace

// Each toggle reads the lines, flips one bit and writes all of them back, and the message names
// the new state. The first row starts with DTR and RTS up: the first toggle leaves RTS alone, the
// second brings DTR back.
TEST_F(ModemLines, ToggleTwiceReturnsToFirstState) {
    const struct {
        const char *name;
        int bit;
        int initial;
        const char *first;
        const char *second;
    } cases[] = {
        {"DTR", TIOCM_DTR, TIOCM_DTR | TIOCM_RTS, "set DTR to LOW", "set DTR to HIGH"},
        {"DTR", TIOCM_DTR, TIOCM_RTS | TIOCM_CTS, "set DTR to HIGH", "set DTR to LOW"},
        {"RTS", TIOCM_RTS, TIOCM_DTR, "set RTS to HIGH", "set RTS to LOW"},
        {"RTS", TIOCM_RTS, TIOCM_RTS, "set RTS to LOW", "set RTS to HIGH"},
    };
    for (const auto &c : cases) {
        fake_bits = c.initial;
        toggle_line(c.name, c.bit);
        // The exclusive or flips the one bit and demands that the others stay: RTS | CTS with DTR
        // toggled gives DTR | RTS | CTS.
        EXPECT_EQ(fake_bits, c.initial ^ c.bit) << c.first;
        toggle_line(c.name, c.bit);
        EXPECT_EQ(fake_bits, c.initial) << c.first;
        EXPECT_EQ(status_messages(screen.take()), (std::vector<std::string>{c.first, c.second}));
    }
    // Four rows of two toggles, each with one read and one write, make 16 calls, all on descriptor
    // 42.
    EXPECT_EQ(seen_fds, std::vector<int>(16, 42));
    EXPECT_STREQ(fatal_error, "");
}

// The order of the lines is fixed and does not depend on which bits are set. TIOCM_CAR is shown as
// DCD and TIOCM_RNG as RI.
TEST_F(ModemLines, LineStatesInOrder) {
    const struct {
        int bits;
        std::vector<std::string> want;
    } cases[] = {
        {TIOCM_DTR | TIOCM_CTS | TIOCM_RNG,
         {"Line states:", " DTR: HIGH", " RTS: LOW", " CTS: HIGH", " DSR: LOW", " DCD: LOW",
          " RI : HIGH"}},
        {TIOCM_RTS | TIOCM_DSR | TIOCM_CAR,
         {"Line states:", " DTR: LOW", " RTS: HIGH", " CTS: LOW", " DSR: HIGH", " DCD: HIGH",
          " RI : LOW"}},
        {0,
         {"Line states:", " DTR: LOW", " RTS: LOW", " CTS: LOW", " DSR: LOW", " DCD: LOW",
          " RI : LOW"}},
    };
    for (const auto &c : cases) {
        fake_bits = c.bits;
        show_line_states();
        EXPECT_EQ(status_messages(screen.take()), c.want) << c.bits;
    }
    // Showing the states must only read; a write could change what the other end sees.
    EXPECT_EQ(set_calls, 0);
}

TEST_F(ModemLines, FailedReadPrintsNothing) {
    fake_get_errno = EIO;
    // Built with strerror, since the wording belongs to the C library.
    const std::string want = std::string("Could not get line state: ") + strerror(EIO);
    toggle_line("DTR", TIOCM_DTR);
    EXPECT_EQ(fatal_error, want);
    // Without a good read the other lines' states are unknown, so writing would risk changing them
    // too.
    EXPECT_EQ(set_calls, 0);
    // Cleared so that the second comparison proves show_line_states reports the failure itself.
    fatal_error[0] = '\0';
    show_line_states();
    EXPECT_EQ(fatal_error, want);
    EXPECT_EQ(screen.take(), "");
}

// The message is printed before the write is tried, so it is on the screen even when the write
// then fails; the failure shows up in fatal_error alone.
TEST_F(ModemLines, FailedWriteAfterTheMessage) {
    fake_get_errno = 0;
    fake_set_errno = ENOTTY;
    fake_bits = 0;
    toggle_line("RTS", TIOCM_RTS);
    EXPECT_EQ(status_messages(screen.take()), std::vector<std::string>{"set RTS to HIGH"});
    EXPECT_EQ(fatal_error, std::string("Could not set line state: ") + strerror(ENOTTY));
}

namespace {

// Builds a record the way the program does, from settings through the check. What is not passed in
// keeps its default from reset_state. Callers may also use it only for its effect on the session,
// as the pseudo-terminal test does.
line_record record_for(uint32_t rate, int32_t databits, const char *parity) {
    reset_state();
    settings.baudrate = rate;
    settings.databits = databits;
    settings.parity = parity;
    const char *bad_flag = nullptr;
    // Not an ASSERT, which gtest allows only in functions returning void.
    EXPECT_EQ(check_port_settings(&bad_flag), nullptr);
    // The rate is passed beside the termios, whose speed bits cannot express a rate such as 12345.
    return make_line_record(session.port_settings, rate, session.standard_rate);
}

} // namespace

TEST(LineRecord, CarriesTheRateInTheSameRecord) {
    // The speed bits and their values are the architecture's own (powerpc
    // numbers them apart from the rest): the C library's CBAUD and speed
    // constants, and the kernel's BOTHER for a rate without one.
    EXPECT_EQ(rate_bits, uint32_t{CBAUD});
    const struct {
        uint32_t rate;
        uint32_t rate_bits;
    } cases[] = {
        {9600, B9600},
        {4000000, B4000000},
        {0, B0},
        {250000, rate_in_fields},
        {12345, rate_in_fields},
        {9601, rate_in_fields},
        {4000001, rate_in_fields},
    };
    for (const auto &c : cases) {
        const line_record r = record_for(c.rate, 7, "even");
        EXPECT_EQ(r.cflag & CBAUD, c.rate_bits) << c.rate;
        // The number itself is carried for every rate, also where a constant already stands in the
        // speed bits.
        EXPECT_EQ(r.ispeed, c.rate) << c.rate;
        EXPECT_EQ(r.ospeed, c.rate) << c.rate;
        // The frame and the raw modes travel with the rate.
        EXPECT_EQ(r.cflag & ~uint32_t{CBAUD}, uint32_t(CS7 | PARENB | CLOCAL | CREAD)) << c.rate;
        // This holds for rate 0 too, so a mark that the speed setters leave in the termios does
        // not reach the record.
        EXPECT_EQ(r.iflag, 0u) << c.rate;
        EXPECT_EQ(r.oflag | r.lflag, 0u) << c.rate;
        EXPECT_EQ(r.cc[VMIN], 1) << c.rate;
        EXPECT_EQ(r.cc[VTIME], 0) << c.rate;
    }
}

TEST(LineRecord, DifferencesFromWhatWasAsked) {
    const line_record asked = record_for(230400, 7, "even");
    // Derives a running record from the asked one, clearing bits before setting others. Clearing
    // CSIZE | PARENB and setting CS8 turns seven bits with even parity into eight with none. Only
    // ospeed changes, so the rate warnings come from that field.
    auto with = [&](uint32_t speed, uint32_t clear, uint32_t set) {
        line_record r = asked;
        r.ospeed = speed;
        r.cflag = (r.cflag & ~clear) | set;
        return r;
    };
    const struct {
        const char *what;
        line_record running;
        // False for a pseudo-terminal: frame differences are then not told, but a wrong rate still
        // is.
        bool whole_frame;
        // The expected messages in order: rate, data bits, parity, stop bits, flow. For the rate,
        // 1 % of 230400 is 2304, so 232704 and 228096 are still silent and one baud further out is
        // told.
        std::vector<std::string> texts;
    } cases[] = {
        {"all taken", asked, true, {}},
        {"rate refused", with(9600, 0, 0), true, {"Device runs at 9600 baud, not 230400"}},
        {"rate refused, pty", with(9600, 0, 0), false, {"Device runs at 9600 baud, not 230400"}},
        // A divisor's rounding inside 1 % is no warning; one step past it is.
        {"2304 off", with(232704, 0, 0), true, {}},
        {"2304 under", with(228096, 0, 0), true, {}},
        {"2305 off", with(232705, 0, 0), true, {"Device runs at 232705 baud, not 230400"}},
        {"2305 under", with(228095, 0, 0), true, {"Device runs at 228095 baud, not 230400"}},
        // What a pseudo-terminal does to every frame.
        {"pty frame", with(230400, CSIZE | PARENB, CS8), false, {}},
        {"frame refused",
         with(230400, CSIZE | PARENB, CS8),
         true,
         {"Device runs with 8 data bits, not 7", "Device runs with no parity, not even"}},
        {"parity sense", with(230400, 0, PARODD), true, {"Device runs with odd parity, not even"}},
        {"stop bits", with(230400, 0, CSTOPB), true, {"Device runs with 2 stop bits, not 1"}},
        {"flow", with(230400, 0, CRTSCTS), true, {"Device runs with hard flow control, not no"}},
        {"everything",
         with(0, CSIZE | PARENB, CS5 | CSTOPB | CRTSCTS),
         true,
         {"Device runs at 0 baud, not 230400", "Device runs with 5 data bits, not 7",
          "Device runs with no parity, not even", "Device runs with 2 stop bits, not 1",
          "Device runs with hard flow control, not no"}},
    };
    for (const auto &c : cases) {
        // The caller provides the room: one fixed-size text for each possible difference. Only the
        // first n are filled, so the rest must not be read.
        char texts[max_port_differences][port_difference_size];
        const int n = port_differences(asked, c.running, c.whole_frame, texts);
        EXPECT_EQ(std::vector<std::string>(texts, texts + n), c.texts) << c.what;
    }
}

// The numbers sit at the edges of the accepted ranges: 127 and 144 fall just outside the block
// that holds 128, 136 and 143, and 4 comes right after 2 and 3.
TEST(LineRecord, PseudoTerminalsAreToldFromPorts) {
    const struct {
        unsigned major;
        bool pseudo;
    } cases[] = {
        {136, true},  {143, true}, {128, true},  {3, true},    {2, true},    {127, false},
        {144, false}, {4, false},  {188, false}, {166, false}, {204, false}, {5, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_pseudo_terminal_major(c.major), c.pseudo) << c.major;
}

TEST(LineRecord, PseudoTerminalTakesTheRecordSilently) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    screen_capture screen;
    // The returned record is not needed; the call prepares the settings and session that
    // apply_port_settings works from.
    record_for(12345, 7, "even");
    EXPECT_EQ(apply_port_settings(slave), 0);
    EXPECT_EQ(screen.take(), "");
    line_record running{};
    // Reads back from the kernel what the terminal really holds, so a rate without a constant must
    // have survived the whole way.
    ASSERT_EQ(read_line_record(slave, &running), 0);
    EXPECT_EQ(running.ospeed, 12345u);
    EXPECT_EQ(running.ispeed, 12345u);
    close(slave);
    close(master);
    // The number no longer names an open descriptor, so applying must report failure.
    EXPECT_EQ(apply_port_settings(slave), -1);
}
