// SPDX-License-Identifier: GPL-2.0-or-later
#include "key_list.h"
#include "keys.h"
#include "port.h"
#include "print.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives key_command with a previous key, a current key and optional out and forward pointers, and
// checks what it returns, decides and prints. The Keys fixture resets the shared settings and
// session before each test and swaps the modem control calls for two counting stubs, so
// modem_calls shows whether a command reached the line. Tests set the globals a command reads,
// send the key, then compare the text from screen.take(), which also empties the capture for the
// next check.
int modem_calls;

// Reports every bit as clear, so a toggle starts from a low line. That is why ctrl-t d ends in
// "set DTR to HIGH" further down.
int counting_get(int, int *bits) {
    modem_calls++;
    *bits = 0;
    return 0;
}

// Shares the counter with counting_get, so a toggle that reads the bits and then writes them adds
// 2. The value written is not kept.
int counting_set(int, const int *) {
    modem_calls++;
    return 0;
}

class Keys : public testing::Test {
  protected:
    void SetUp() override {
        reset_state();
        pending_newline = false;
        // The call hands back the functions it replaces. TearDown needs them to undo the swap, or
        // later tests in the same process would still run on the stubs.
        saved_modem = use_modem_control({counting_get, counting_set});
        modem_calls = 0;
    }
    void TearDown() override {
        use_modem_control(saved_modem);
        // A test may have pointed this global at a record on its own stack. Clearing it here also
        // covers a test that an ASSERT ends early.
        config_file = nullptr;
    }

    // Runs ctrl-t followed by `key` the way the device session calls it.
    void command(unsigned char key) {
        unsigned char out = key;
        // Mirrors the caller's side of the contract: forward starts out true for anything but the
        // prefix, and key_command has to clear it for a command. Ctrl-t t is therefore no key for
        // this helper, as it leaves forward true.
        bool forward = key != key_prefix;
        key_command(key, key_prefix, &out, &forward);
        EXPECT_FALSE(forward) << key;
    }

    modem_control saved_modem{};
    screen_capture screen;
};

} // namespace

// Calls key_command directly, since command() fixes the previous key to the prefix. In "ctrl-t t",
// out starts as 't' with forward true, and the call must replace out with the prefix and leave
// forward alone.
TEST_F(Keys, ForwardDecisions) {
    const struct {
        const char *name;
        unsigned char prev;
        unsigned char key;
        unsigned char out;
        bool forward;
    } cases[] = {
        // Ordinary keys pass untouched, whatever they are.
        {"a after 0", 0, 'a', 'a', true},
        {"q after a", 'a', 'q', 'q', true},
        {"t after t", 't', 't', 't', true},
        {"q after ctrl-t with the high bit", 0x94, 'q', 'q', true},
        // The prefix itself: the caller has already cleared forward.
        {"ctrl-t after a", 'a', key_prefix, key_prefix, false},
        {"ctrl-t t sends one ctrl-t", key_prefix, 't', key_prefix, true},
        {"ctrl-t x", key_prefix, 'x', 'x', false},
        {"ctrl-t Q is not q", key_prefix, 'Q', 'Q', false},
        {"ctrl-t ctrl-t", key_prefix, key_prefix, key_prefix, false},
        {"ctrl-t 0x80", key_prefix, 0x80, 0x80, false},
        {"ctrl-t 0xff", key_prefix, 0xff, 0xff, false},
        // q and t with the high bit set are no commands.
        {"ctrl-t 0xf1", key_prefix, 0xf1, 0xf1, false},
        {"ctrl-t 0xf4", key_prefix, 0xf4, 0xf4, false},
        {"ctrl-t CR", key_prefix, '\r', '\r', false},
    };
    for (const auto &c : cases) {
        unsigned char out = c.key;
        bool forward = c.key != key_prefix;
        key_command(c.key, c.prev, &out, &forward);
        EXPECT_EQ(forward, c.forward) << c.name;
        // A key that is not forwarded has no meaningful out, so the table's value is compared only
        // when the key goes to the device.
        if (c.forward) {
            EXPECT_EQ(out, c.out) << c.name;
        }
        // Unknown commands such as ctrl-t x are swallowed without a message.
        EXPECT_EQ(screen.take(), "") << c.name;
    }
    EXPECT_EQ(modem_calls, 0);
}

// Without a device the caller has nothing to forward and passes null for both pointers. The three
// keys take the paths that would otherwise rewrite out, clear forward, or leave both as they are.
TEST_F(Keys, WaitLoopPassesNoDecisions) {
    key_command('t', key_prefix, nullptr, nullptr);
    key_command('x', key_prefix, nullptr, nullptr);
    key_command('a', 0, nullptr, nullptr);
    EXPECT_EQ(screen.take(), "");
}

// The quit and the break are decisions the loop acts on; only after the
// prefix, and the break only with a device.
TEST_F(Keys, QuitAndBreakAreLeftToTheLoop) {
    // The last column counts status messages. Ctrl-t s gives 3: the heading, the sent total and
    // the received total.
    const struct {
        const char *name;
        unsigned char prev;
        unsigned char key;
        bool connected;
        key_action action;
        size_t lines;
    } cases[] = {
        {"ctrl-t q", key_prefix, 'q', true, KEY_QUIT, 0},
        {"q alone", 'a', 'q', true, KEY_DONE, 0},
        {"ctrl-t b", key_prefix, 'b', true, KEY_BREAK, 0},
        {"ctrl-t b while waiting", key_prefix, 'b', false, KEY_DONE, 1},
        {"ctrl-t s", key_prefix, 's', true, KEY_DONE, 3},
    };
    for (const auto &c : cases) {
        // Set for each row because the break depends on it: ctrl-t b returns KEY_BREAK silently
        // when connected, but KEY_DONE with one message when not.
        session.connected = c.connected;
        EXPECT_EQ(key_command(c.key, c.prev, nullptr, nullptr), c.action) << c.name;
        EXPECT_EQ(status_messages(screen.take()).size(), c.lines) << c.name;
    }
    EXPECT_EQ(modem_calls, 0);
}

// The toggle does not remember the format it switched off. ISO8601 goes to NONE and then to
// 24HOUR, not back to ISO8601; only NONE and 24HOUR return to where they began.
TEST_F(Keys, TimestampToggle) {
    const struct {
        timestamp_type start;
        timestamp_type once;
        timestamp_type twice;
    } cases[] = {
        {TIMESTAMP_NONE, TIMESTAMP_24HOUR, TIMESTAMP_NONE},
        {TIMESTAMP_24HOUR, TIMESTAMP_NONE, TIMESTAMP_24HOUR},
        {TIMESTAMP_ISO8601, TIMESTAMP_NONE, TIMESTAMP_24HOUR},
        {TIMESTAMP_24HOUR_START, TIMESTAMP_NONE, TIMESTAMP_24HOUR},
    };
    for (const auto &c : cases) {
        settings.timestamp = c.start;
        command('T');
        EXPECT_EQ(settings.timestamp, c.once) << c.start;
        command('T');
        EXPECT_EQ(settings.timestamp, c.twice) << c.start;
    }
    EXPECT_EQ(screen.take(), "");
}

TEST_F(Keys, EchoToggle) {
    command('e');
    EXPECT_TRUE(settings.local_echo);
    command('e');
    EXPECT_FALSE(settings.local_echo);
    EXPECT_EQ(screen.take(), "");
}

TEST_F(Keys, HexToggle) {
    command('h');
    EXPECT_EQ(status_messages(screen.take()),
              std::vector<std::string>{"Switched to hexadecimal mode"});
    // 'A' is 0x41, and hexadecimal mode puts a space after each byte, hence "41 ".
    print_byte('A');
    EXPECT_EQ(screen.take(), "41 ");
    command('h');
    EXPECT_EQ(status_messages(screen.take()), std::vector<std::string>{"Switched to normal mode"});
    print_byte('A');
    EXPECT_EQ(screen.take(), "A");
}

TEST_F(Keys, CommandList) {
    command('?');
    const std::vector<std::string> want(std::begin(vok_test::key_list_lines),
                                        std::end(vok_test::key_list_lines));
    EXPECT_EQ(status_messages(screen.take()), want);
}

// Both totals lie above 32 bits. 4294967303 is 2^32 + 7, so a counter or format cut to 32 bits
// would show 7, and 5000000000 would show 705032704.
TEST_F(Keys, StatisticsAreSixtyFourBit) {
    session.tx_total = 5000000000ull;
    session.rx_total = 4294967303ull;
    command('s');
    EXPECT_EQ(status_messages(screen.take()),
              (std::vector<std::string>{"Statistics:", " Sent 5000000000 bytes",
                                        " Received 4294967303 bytes"}));
}

TEST_F(Keys, VersionAndClearScreen) {
    command('v');
    EXPECT_EQ(status_messages(screen.take()), std::vector<std::string>{"vok v" VOK_VERSION});
    command('l');
    // ESC c is the terminal's full reset. It is compared as raw output because it is no status
    // message.
    EXPECT_EQ(screen.take(), "\033c");
}

TEST_F(Keys, LineCommandsLeaveAClosedDeviceAlone) {
    // Before the first connection fd is standard input; after a failed open -1.
    for (int fd : {0, -1, 7}) {
        // The descriptor varies while connected stays false, so the commands must be held back by
        // the flag and not by a negative fd.
        session.fd = fd;
        session.connected = false;
        for (unsigned char key : {'b', 'd', 'r', 'L'})
            command(key);
    }
    EXPECT_EQ(modem_calls, 0);
    EXPECT_STREQ(fatal_error, "");
    // Discards what the refused commands printed, so that the check below sees only the message of
    // the connected ctrl-t d.
    screen.take();

    session.connected = true;
    session.fd = 42;
    command('d');
    // One get and one set. This also shows that the stubs are in place, so the zero above means
    // that no call was made.
    EXPECT_EQ(modem_calls, 2);
    EXPECT_EQ(status_messages(screen.take()), std::vector<std::string>{"set DTR to HIGH"});
}

TEST_F(Keys, ConfigurationDefaults) {
    settings.tty = "/dev/ttyUSB0";
    command('c');
    const std::vector<std::string> want = {
        "Configuraiton:",
        " TTY device: /dev/ttyUSB0",
        " Baudrate: 115200",
        " Databits: 8",
        " Flow: none",
        " Stopbits: 1",
        " Parity: none",
        " Local echo: disabled",
        " Timestamps: none",
        " Output delay: 0",
        " Auto connect: enabled",
    };
    // No path, section, map or log line appears, because none of these is set.
    EXPECT_EQ(status_messages(screen.take()), want);
}

TEST_F(Keys, ConfigurationWithFileMapAndLog) {
    char path[] = "home/.vokrc";
    char section[] = "board";
    config_file_record record{};
    record.path = path;
    record.section = section;
    config_file = &record;
    settings.tty = "/dev/ttyACM0";
    // Above INT_MAX, so printing it as a signed 32-bit number would give -1294967296.
    settings.baudrate = 3000000000u;
    settings.databits = 7;
    settings.flow = "hard";
    settings.stopbits = 2;
    settings.parity = "even";
    settings.local_echo = true;
    settings.timestamp = TIMESTAMP_ISO8601;
    settings.output_delay = -5;
    settings.no_autoconnect = true;
    settings.map = "ODELBS,INLCRNL";
    settings.log = true;
    settings.log_filename = "board.log";
    settings.color = 196;
    // Called directly and not through ctrl-t c, so the list has no heading line.
    show_configuration();
    const std::vector<std::string> want = {
        " Path: home/.vokrc",
        " Active config section: board",
        " TTY device: /dev/ttyACM0",
        " Baudrate: 3000000000",
        " Databits: 7",
        " Flow: hard",
        " Stopbits: 2",
        " Parity: even",
        " Local echo: enabled",
        " Timestamps: iso8601",
        " Output delay: -5",
        " Auto connect: disabled",
        " Map flags: ODELBS,INLCRNL",
        " Log file: board.log",
    };
    EXPECT_EQ(status_messages(screen.take()), want);

    // A path with no chosen section shows only the path.
    record.section = nullptr;
    // Turning the log off must be enough to drop its line, as log_filename still holds a name.
    settings.log = false;
    settings.map = "";
    show_configuration();
    std::vector<std::string> lines = status_messages(screen.take());
    // Of the 14 lines above, the section, map and log lines are gone, which leaves 11. ASSERT
    // stops the test here, since the indexes below would otherwise run past the end.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], " Path: home/.vokrc");
    EXPECT_EQ(lines[1], " TTY device: /dev/ttyACM0");
    EXPECT_EQ(lines[10], " Auto connect: disabled");
}
