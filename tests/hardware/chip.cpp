// SPDX-License-Identifier: GPL-2.0-or-later
// Runs inside the test machine: one USB serial chip (CH340, CP2102, PL2303
// type TA or CH343) as a FunctionFS function of a gadget on a dummy_hcd UDC,
// for the host side's real driver (ch341, cp210x, pl2303, cdc_acm) to bind.
// It answers the driver's control requests as the chip would and logs on
// standard output, one line each, what they ask of the chip: the rate it
// really runs at, the frame, DTR and RTS, break and flow control, an XOFF's
// hold and what the host sent meanwhile, and the driver asking for the count
// of bytes the chip holds. The line's far end is a pseudo-terminal, linked
// at /run/chip-NAME.tty. Commands come one a line through the FIFO
// /run/chip-NAME.ctl: "lines BITS" sets the modem lines the chip reports
// (TIOCM_CTS, TIOCM_DSR, TIOCM_RI, TIOCM_CD); "holding N" the bytes it says
// it still holds to send; "transfers N" logs the next N bulk transfers and
// the function events meanwhile, dated in ms of the monotonic clock, with
// their length and first bytes.
// Usage: chip NAME UDC   (NAME: ch341, cp210x, pl2303 or ch343)
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex state_lock;
std::condition_variable state_changed;

// What the far side of the chip's UART shows: its inputs as the lane set
// them, and whether the chip's transmitter is held by an XOFF.
struct line_state {
    int inputs = 0; // TIOCM_CTS | TIOCM_DSR | TIOCM_RI | TIOCM_CD
    unsigned notified = 0;
    unsigned changes = 1;
    bool xonxoff = false; // the chip itself obeys XON and XOFF
    unsigned char xon = 0x11, xoff = 0x13;
    bool held = false;
    // What the chip says it still holds to send, as the lane set it: bytes
    // taken from the host that a low CTS keeps in its transmit buffer.
    uint32_t holding = 0;
    // Whether the driver has asked for that count since it was set: once it
    // has, whoever called the driver waits for the chip to send.
    bool holding_asked = false;
};
line_state line;

// How many transfers are still to be logged: none by default, and never
// without a bound, as a lane row that moves a MiB would log thousands.
std::atomic<int> log_transfers{0};

void log_line(const std::string &text) {
    std::string out = text + "\n";
    ssize_t n = write(STDOUT_FILENO, out.data(), out.size());
    (void)n;
}

int64_t now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One transfer, when asked for: "out" what the host sent the chip, "in" what
// the chip sent, "lost" what it could not send.
void log_transfer(const char *way, const char *data, ssize_t n) {
    if (n < 0 || log_transfers.fetch_sub(1) <= 0) {
        log_transfers = 0;
        return;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (ssize_t k = 0; k < n && k < 32; k++) {
        const unsigned char c = static_cast<unsigned char>(data[k]);
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    log_line(std::string(way) + " " + std::to_string(now_ms()) + " " + std::to_string(n) + " " +
             hex);
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    return buffer;
}

uint32_t le32(const std::string &data, size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4 && at + k < data.size(); k++)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(data[at + k])) << (8 * k);
    return v;
}

std::string le32_bytes(uint32_t v) {
    std::string s;
    for (int k = 0; k < 4; k++)
        s += static_cast<char>((v >> (8 * k)) & 0xff);
    return s;
}

const char PARITY[] = "NOEMS";

void log_frame(int data, int parity, const char *stop) {
    log_line(format("frame %d%c%s", data, parity >= 0 && parity < 5 ? PARITY[parity] : '?', stop));
}

void log_lines(bool dtr, bool rts) {
    log_line(format("lines DTR=%d RTS=%d", dtr, rts));
}

void set_chip_flow(bool on, unsigned char xon, unsigned char xoff) {
    std::lock_guard<std::mutex> hold(state_lock);
    line.xonxoff = on;
    line.xon = xon;
    line.xoff = xoff;
    if (!on)
        line.held = false;
    state_changed.notify_all();
}

int inputs() {
    std::lock_guard<std::mutex> hold(state_lock);
    return line.inputs;
}

// One chip: its identity, its endpoints after bulk in and bulk out, and its
// answers. A request is answered by filling `reply` (IN) or taking `data`
// (OUT); false stalls it.
struct chip {
    const char *name;
    uint16_t vendor, product, device;
    bool interrupt_in;
    bool association; // an IAD after the interface: cdc_acm's way in
    chip(const char *n, uint16_t v, uint16_t p, uint16_t d, bool i, bool a)
        : name(n), vendor(v), product(p), device(d), interrupt_in(i), association(a) {}
    virtual ~chip() = default;
    virtual bool setup(const usb_ctrlrequest &r, const std::string &data, std::string &reply) = 0;
    // The interrupt packet that reports `bits` (TIOCM_*), if the chip has one.
    virtual std::string status_packet(int) { return {}; }
};

bool in(const usb_ctrlrequest &r) {
    return r.bRequestType & USB_DIR_IN;
}

struct ch341 : chip {
    unsigned char regs[256] = {};
    ch341() : chip("ch341", 0x1a86, 0x7523, 0x0264, true, false) {
        regs[0x05] = 0x01; // not in break
        regs[0x18] = 0xc3;
        regs[0x12] = 0x82;
        regs[0x13] = 0xb2;
    }
    static unsigned char status_bits(int bits) {
        return static_cast<unsigned char>(
            ((bits & TIOCM_CTS) ? 0x01 : 0) | ((bits & TIOCM_DSR) ? 0x02 : 0) |
            ((bits & TIOCM_RI) ? 0x04 : 0) | ((bits & TIOCM_CD) ? 0x08 : 0));
    }
    bool setup(const usb_ctrlrequest &r, const std::string &, std::string &reply) override {
        const unsigned value = r.wValue, index = r.wIndex;
        switch (r.bRequest) {
        case 0x5f: // READ_VERSION
            reply = std::string("\x31\x00", 2);
            return true;
        case 0xa1: // SERIAL_INIT
            return true;
        case 0x95: { // READ_REG: two registers, named in the value's bytes
            regs[0x06] = static_cast<unsigned char>(~status_bits(inputs()));
            reply = {static_cast<char>(regs[value & 0xff]), static_cast<char>(regs[value >> 8])};
            return true;
        }
        case 0x9a: { // WRITE_REG
            const unsigned a = value & 0xff, b = value >> 8;
            regs[a] = static_cast<unsigned char>(index & 0xff);
            regs[b] = static_cast<unsigned char>(index >> 8);
            if (a == 0x12 || b == 0x13) {
                const int ps = regs[0x12] & 3, fact = (regs[0x12] >> 2) & 1;
                const int div = 0x100 - regs[0x13];
                log_line(format("rate %.1f", 48e6 / ((1 << (12 - 3 * ps - fact)) * div)));
            }
            if (a == 0x18 || b == 0x18) {
                const unsigned lcr = regs[0x18];
                const int parity = !(lcr & 0x08)  ? 0
                                   : (lcr & 0x20) ? ((lcr & 0x10) ? 4 : 3)
                                                  : ((lcr & 0x10) ? 2 : 1);
                log_frame(5 + static_cast<int>(lcr & 3), parity, (lcr & 0x04) ? "2" : "1");
            }
            if (a == 0x05)
                log_line(format("break %d", !(regs[0x05] & 0x01)));
            return true;
        }
        case 0xa4: // MODEM_CTRL, active low
            log_lines(!(value & 0x20), !(value & 0x40));
            return true;
        }
        return !in(r) || (reply.assign(r.wLength, '\0'), true);
    }
    std::string status_packet(int bits) override {
        return {'\x08', '\x00', static_cast<char>(~status_bits(bits)), '\xee'};
    }
};

struct cp210x : chip {
    std::string flow = std::string(16, '\0');
    uint32_t rate = 9600;
    uint16_t line_ctl = 0x0800;
    bool dtr = false, rts = false;
    std::string chars = std::string(6, '\0');
    cp210x() : chip("cp210x", 0x10c4, 0xea60, 0x0100, false, false) {}
    void flow_changed() {
        const uint32_t hs = le32(flow, 0), replace = le32(flow, 4);
        const bool d = (hs & 3) == 1, r = ((replace >> 6) & 3) != 0;
        if (d != dtr || r != rts) {
            dtr = d;
            rts = r;
            log_lines(dtr, rts);
        }
        log_line(format("flow%s%s", (hs & 0x08) ? " rtscts" : "", (replace & 1) ? " xonxoff" : ""));
        set_chip_flow(replace & 1, static_cast<unsigned char>(chars[4]),
                      static_cast<unsigned char>(chars[5]));
    }
    bool setup(const usb_ctrlrequest &r, const std::string &data, std::string &reply) override {
        const unsigned value = r.wValue;
        if (r.bRequest == 0xff && in(r)) { // VENDOR_SPECIFIC reads
            reply.assign(r.wLength, '\0');
            if (value == 0x370b && !reply.empty())
                reply[0] = 0x02; // part number: CP2102
            return true;
        }
        switch (r.bRequest) {
        case 0x00: // IFC_ENABLE
            log_line(format("enable %u", value));
            return true;
        case 0x1e: // SET_BAUDRATE
            rate = le32(data, 0);
            log_line(format("rate %u.0", rate));
            return true;
        case 0x1d:
            reply = le32_bytes(rate);
            return true;
        case 0x03: { // SET_LINE_CTL
            line_ctl = static_cast<uint16_t>(value);
            static const char *stops[] = {"1", "1.5", "2"};
            const unsigned stop = value & 0x0f;
            log_frame(static_cast<int>((value >> 8) & 0x0f), static_cast<int>((value >> 4) & 0x0f),
                      stop < 3 ? stops[stop] : "?");
            return true;
        }
        case 0x04:
            reply = {static_cast<char>(line_ctl & 0xff), static_cast<char>(line_ctl >> 8)};
            return true;
        case 0x05: // SET_BREAK
            log_line(format("break %d", value != 0));
            return true;
        case 0x07: { // SET_MHS
            bool d = dtr, rr = rts;
            if (value & 0x100)
                d = value & 0x01;
            if (value & 0x200)
                rr = value & 0x02;
            dtr = d;
            rts = rr;
            log_lines(dtr, rts);
            return true;
        }
        case 0x08: { // GET_MDMSTS
            const int bits = inputs();
            reply = {static_cast<char>(
                (dtr ? 0x01 : 0) | (rts ? 0x02 : 0) | ((bits & TIOCM_CTS) ? 0x10 : 0) |
                ((bits & TIOCM_DSR) ? 0x20 : 0) | ((bits & TIOCM_RI) ? 0x40 : 0) |
                ((bits & TIOCM_CD) ? 0x80 : 0))};
            return true;
        }
        case 0x14: // GET_FLOW
            reply = flow;
            return true;
        case 0x13: // SET_FLOW
            flow = data;
            flow.resize(16, '\0');
            flow_changed();
            return true;
        case 0x19: // SET_CHARS
            chars = data;
            chars.resize(6, '\0');
            log_line(format("chars xon=%02x xoff=%02x", static_cast<unsigned char>(chars[4]),
                            static_cast<unsigned char>(chars[5])));
            return true;
        case 0x15: // EMBED_EVENTS
            log_line(format("events %02x", value));
            return true;
        case 0x10: { // GET_COMM_STATUS: errors, hold reasons, in queue, out queue, ...
            std::lock_guard<std::mutex> hold(state_lock);
            reply = std::string(8, '\0') + le32_bytes(0) + le32_bytes(line.holding) +
                    std::string(3, '\0');
            if (line.holding != 0 && !line.holding_asked) {
                line.holding_asked = true;
                log_line("holding asked");
            }
            return true;
        }
        }
        return !in(r) || (reply.assign(r.wLength, '\0'), true);
    }
};

// The rate in the first four bytes of a line coding: the rate itself, or
// with bit 31 set the TA's divisor, 12 MHz * 32 / (mantissa * 2^exponent).
double pl2303_rate(const std::string &coding) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(coding[k]); };
    if (!(b(3) & 0x80))
        return le32(coding, 0);
    const unsigned mantissa = b(0) | (b(1) & 0x07) << 8;
    const unsigned exponent = ((b(1) >> 4) & 0x0e) | (b(2) & 0x01);
    return 384e6 / mantissa / (1u << exponent);
}

void log_coding(const std::string &coding, bool divisors) {
    static const char *stops[] = {"1", "1.5", "2"};
    const unsigned stop = static_cast<unsigned char>(coding[4]);
    log_line(format("rate %.1f", divisors ? pl2303_rate(coding) : le32(coding, 0)));
    log_frame(static_cast<unsigned char>(coding[6]), static_cast<unsigned char>(coding[5]),
              stop < 3 ? stops[stop] : "?");
}

struct pl2303 : chip {
    unsigned char regs[256] = {};
    std::string coding = std::string("\x80\x25\x00\x00\x00\x00\x08", 7);
    pl2303() : chip("pl2303", 0x067b, 0x2303, 0x0300, true, false) {}
    bool setup(const usb_ctrlrequest &r, const std::string &data, std::string &reply) override {
        const unsigned value = r.wValue, index = r.wIndex;
        if (r.bRequestType == 0xc0 && r.bRequest == 0x01) { // vendor read
            reply = {static_cast<char>(regs[value & 0x7f])};
            return true;
        }
        if (r.bRequestType == 0x40 && r.bRequest == 0x01) { // vendor write
            regs[value & 0x7f] = static_cast<unsigned char>(index);
            if (value == 0) {
                const unsigned mode = index & 0xf0;
                log_line(mode == 0x60 ? "flow rtscts" : mode == 0xc0 ? "flow xonxoff" : "flow");
                set_chip_flow(mode == 0xc0, 0x11, 0x13);
            }
            return true;
        }
        switch (r.bRequest) {
        case 0x20: // SET_LINE
            coding = data;
            coding.resize(7, '\0');
            log_coding(coding, true);
            return true;
        case 0x21: // GET_LINE
            reply = coding;
            return true;
        case 0x22: // SET_CONTROL
            log_lines(value & 0x01, value & 0x02);
            return true;
        case 0x23: // BREAK
            log_line(format("break %d", value != 0));
            return true;
        }
        return !in(r) || (reply.assign(r.wLength, '\0'), true);
    }
    std::string status_packet(int bits) override {
        std::string p(10, '\0');
        p[0] = '\xa1';
        p[1] = '\x20';
        p[6] = 2;
        p[8] = static_cast<char>(((bits & TIOCM_CD) ? 0x01 : 0) | ((bits & TIOCM_DSR) ? 0x02 : 0) |
                                 ((bits & TIOCM_RI) ? 0x08 : 0) | ((bits & TIOCM_CTS) ? 0x80 : 0));
        return p;
    }
};

// The CH343 in cdc_acm's eyes: the standard ACM requests on one interface.
struct ch343 : chip {
    std::string coding = std::string("\x80\x25\x00\x00\x00\x00\x08", 7);
    ch343() : chip("ch343", 0x1a86, 0x55d3, 0x0442, true, true) {}
    bool setup(const usb_ctrlrequest &r, const std::string &data, std::string &reply) override {
        switch (r.bRequest) {
        case 0x20: // SET_LINE_CODING
            coding = data;
            coding.resize(7, '\0');
            log_coding(coding, false);
            return true;
        case 0x21: // GET_LINE_CODING
            reply = coding;
            return true;
        case 0x22: // SET_CONTROL_LINE_STATE
            log_lines(r.wValue & 0x01, r.wValue & 0x02);
            return true;
        case 0x23: // SEND_BREAK
            log_line(format("break %d", r.wValue != 0));
            return true;
        }
        return !in(r) || (reply.assign(r.wLength, '\0'), true);
    }
    std::string status_packet(int bits) override {
        // SERIAL_STATE: DCD, DSR, break, RI; cdc_acm has no CTS.
        const int state = ((bits & TIOCM_CD) ? 0x01 : 0) | ((bits & TIOCM_DSR) ? 0x02 : 0) |
                          ((bits & TIOCM_RI) ? 0x08 : 0);
        return {'\xa1', '\x20', 0, 0, 0, 0, 2, 0, static_cast<char>(state), 0};
    }
};

void put(std::string &out, std::initializer_list<int> bytes) {
    for (int b : bytes)
        out += static_cast<char>(b);
}

// The interface and its endpoints at one speed: bulk in, bulk out, then the
// interrupt in if the chip has one; FunctionFS numbers the files ep1... so.
std::string speed_descriptors(const chip &c, int bulk, int &count) {
    std::string d;
    const int endpoints = c.interrupt_in ? 3 : 2;
    put(d, {9, USB_DT_INTERFACE, 0, 0, endpoints, 0xff, 0, 0, 0});
    count = 1;
    if (c.association) {
        put(d, {8, USB_DT_INTERFACE_ASSOCIATION, 0, 1, 0x02, 0x02, 0x01, 0});
        count++;
    }
    put(d, {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, bulk & 0xff, bulk >> 8, 0});
    put(d, {7, USB_DT_ENDPOINT, 0x02, USB_ENDPOINT_XFER_BULK, bulk & 0xff, bulk >> 8, 0});
    count += 2;
    if (c.interrupt_in) {
        put(d, {7, USB_DT_ENDPOINT, 0x83, USB_ENDPOINT_XFER_INT, 16, 0, bulk == 64 ? 1 : 4});
        count++;
    }
    return d;
}

std::string descriptors(const chip &c) {
    int fs_count, hs_count;
    const std::string fs = speed_descriptors(c, 64, fs_count);
    const std::string hs = speed_descriptors(c, 512, hs_count);
    std::string head = le32_bytes(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    const uint32_t length = static_cast<uint32_t>(20 + fs.size() + hs.size());
    head += le32_bytes(length);
    head += le32_bytes(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    head += le32_bytes(static_cast<uint32_t>(fs_count));
    head += le32_bytes(static_cast<uint32_t>(hs_count));
    return head + fs + hs;
}

std::string strings() {
    std::string s = le32_bytes(FUNCTIONFS_STRINGS_MAGIC);
    s += le32_bytes(16);
    s += le32_bytes(0);
    s += le32_bytes(0);
    return s;
}

bool write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

void fail(const std::string &what) {
    log_line("fail " + what + ": " + strerror(errno));
    exit(1);
}

// The gadget, made once; a chip started again after one that died finds it.
void make_gadget(const chip &c, const std::string &mount_point) {
    const std::string g = std::string("/sys/kernel/config/usb_gadget/") + c.name;
    for (const std::string &dir :
         {g, g + "/strings/0x409", g + "/configs/c.1", g + "/functions/ffs." + c.name})
        if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST)
            fail("mkdir " + dir);
    write_file(g + "/idVendor", format("0x%04x", c.vendor));
    write_file(g + "/idProduct", format("0x%04x", c.product));
    write_file(g + "/bcdDevice", format("0x%04x", c.device));
    write_file(g + "/strings/0x409/manufacturer", "vok");
    write_file(g + "/strings/0x409/product", c.name);
    write_file(g + "/strings/0x409/serialnumber", "lane");
    const std::string link = g + "/configs/c.1/ffs." + c.name;
    if (symlink((g + "/functions/ffs." + c.name).c_str(), link.c_str()) < 0 && errno != EEXIST)
        fail("link the function");
    mkdir(mount_point.c_str(), 0755);
    if (mount(c.name, mount_point.c_str(), "functionfs", 0, nullptr) < 0 && errno != EBUSY)
        fail("mount functionfs");
}

// The far end's bytes to the chip's host side; with XON/XOFF on, the chip's
// own transmitter stops at an XOFF from the far end and goes on at an XON.
void far_to_host(int master, int ep_in) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            usleep(10000);
            continue;
        }
        {
            std::lock_guard<std::mutex> hold(state_lock);
            if (line.xonxoff) {
                const bool was = line.held;
                for (ssize_t k = 0; k < n; k++) {
                    const unsigned char ch = static_cast<unsigned char>(buffer[k]);
                    if (ch == line.xoff)
                        line.held = true;
                    else if (ch == line.xon)
                        line.held = false;
                }
                if (line.held != was)
                    log_line(line.held ? "xoff" : "xon");
                state_changed.notify_all();
            }
        }
        // A transfer that ends in a full packet would leave a host's longer
        // read waiting for more (cdc_acm reads two packets at a time): the
        // last byte goes as a short packet of its own, as a chip that sends
        // what its UART received would.
        const size_t whole = static_cast<size_t>(n);
        const size_t first = whole % 64 == 0 ? whole - 1 : whole;
        ssize_t w = write(ep_in, buffer, first);
        log_transfer(w < 0 ? "lost" : "in", buffer, static_cast<ssize_t>(first));
        if (first < whole) {
            w = write(ep_in, buffer + first, 1);
            log_transfer(w < 0 ? "lost" : "in", buffer + first, 1);
        }
        // An unplugged chip loses what it held.
    }
}

void host_to_far(int master, int ep_out) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(ep_out, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno != EINTR)
                usleep(10000);
            continue;
        }
        log_transfer("out", buffer, n);
        // What came in during an XOFF waits in the chip; the log tells the
        // lane that it came, so that the far end's silence means something.
        {
            std::unique_lock<std::mutex> hold(state_lock);
            if (line.held)
                log_line(format("held back %zd", n));
            state_changed.wait(hold, [] { return !line.held; });
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(master, buffer + done, static_cast<size_t>(n - done));
            if (w <= 0) {
                usleep(1000);
                continue;
            }
            done += w;
        }
    }
}

// The modem lines to the driver, each time they change: the write waits for
// the driver's next interrupt transfer, which cdc_acm, ch341 and pl2303 keep
// under way while the port is open.
void notify(chip *c, int ep_int) {
    for (;;) {
        int bits;
        {
            std::unique_lock<std::mutex> hold(state_lock);
            state_changed.wait(hold, [] { return line.notified != line.changes; });
            line.notified = line.changes;
            bits = line.inputs;
        }
        const std::string packet = c->status_packet(bits);
        while (write(ep_int, packet.data(), packet.size()) < 0) {
            usleep(20000);
            std::lock_guard<std::mutex> hold(state_lock);
            if (line.notified != line.changes)
                break;
        }
    }
}

const char *event_name(int type) {
    static const char *names[] = {"bind",  "unbind",  "enable", "disable",
                                  "setup", "suspend", "resume"};
    return type >= 0 && type <= FUNCTIONFS_RESUME ? names[type] : "?";
}

void serve_setup(chip &c, int ep0, const usb_ctrlrequest &r) {
    std::string data, reply;
    if (!in(r) && r.wLength) {
        data.resize(r.wLength);
        ssize_t n = read(ep0, data.data(), data.size());
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    const bool ok = c.setup(r, data, reply);
    if (!ok) {
        // The wrong way round is a stall.
        if (in(r)) {
            ssize_t n = read(ep0, nullptr, 0);
            (void)n;
        } else {
            ssize_t n = write(ep0, "", 0);
            (void)n;
        }
        return;
    }
    if (in(r)) {
        if (reply.size() > r.wLength)
            reply.resize(r.wLength);
        ssize_t n = write(ep0, reply.data(), reply.size());
        (void)n;
    } else if (!r.wLength) {
        ssize_t n = read(ep0, nullptr, 0);
        (void)n;
    }
}

void command(const std::string &text) {
    unsigned bits, count;
    if (sscanf(text.c_str(), "holding %u", &count) == 1) {
        std::lock_guard<std::mutex> hold(state_lock);
        line.holding = count;
        line.holding_asked = false;
        log_line(format("holding %u", count));
    }
    unsigned on;
    if (sscanf(text.c_str(), "transfers %u", &on) == 1)
        log_transfers = static_cast<int>(on);
    if (sscanf(text.c_str(), "lines %u", &bits) == 1) {
        std::lock_guard<std::mutex> hold(state_lock);
        line.inputs = static_cast<int>(bits);
        line.changes++;
        state_changed.notify_all();
        log_line(format("inputs %u", bits));
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: chip ch341|cp210x|pl2303|ch343 UDC\n");
        return 2;
    }
    const std::string name = argv[1], udc = argv[2];
    chip *c = name == "ch341"    ? static_cast<chip *>(new ch341)
              : name == "cp210x" ? static_cast<chip *>(new cp210x)
              : name == "pl2303" ? static_cast<chip *>(new pl2303)
              : name == "ch343"  ? static_cast<chip *>(new ch343)
                                 : nullptr;
    if (c == nullptr) {
        fprintf(stderr, "chip: unknown chip %s\n", argv[1]);
        return 2;
    }
    const std::string ffs = "/run/ffs-" + name;
    make_gadget(*c, ffs);

    int ep0 = open((ffs + "/ep0").c_str(), O_RDWR);
    if (ep0 < 0)
        fail("open ep0");
    const std::string d = descriptors(*c), s = strings();
    if (write(ep0, d.data(), d.size()) != static_cast<ssize_t>(d.size()))
        fail("write descriptors");
    if (write(ep0, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
        fail("write strings");
    // Non-blocking for one thing only: a write while the function is
    // disabled (unplugged) fails at once instead of waiting for the next
    // host, so that what the far end says meanwhile is lost, as a chip off
    // the bus loses it. Once enabled, a write still waits for the host.
    const int ep_in = open((ffs + "/ep1").c_str(), O_RDWR | O_NONBLOCK);
    const int ep_out = open((ffs + "/ep2").c_str(), O_RDWR);
    const int ep_int = c->interrupt_in ? open((ffs + "/ep3").c_str(), O_RDWR) : -1;
    if (ep_in < 0 || ep_out < 0 || (c->interrupt_in && ep_int < 0))
        fail("open the endpoints");

    // The far end of the line.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
        fail("make the far end");
    const std::string far = ptsname(master);
    // Held open here too, so that the far end's user may close it and come back.
    int slave = open(far.c_str(), O_RDWR | O_NOCTTY);
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    const std::string tty_link = "/run/chip-" + name + ".tty";
    unlink(tty_link.c_str());
    if (symlink(far.c_str(), tty_link.c_str()) < 0)
        fail("link the far end");
    const std::string ctl = "/run/chip-" + name + ".ctl";
    mkfifo(ctl.c_str(), 0600);
    int ctl_fd = open(ctl.c_str(), O_RDWR | O_NONBLOCK);
    if (ctl_fd < 0)
        fail("open the command FIFO");

    std::thread(far_to_host, master, ep_in).detach();
    std::thread(host_to_far, master, ep_out).detach();
    if (ep_int >= 0)
        std::thread(notify, c, ep_int).detach();

    const std::string udc_file = std::string("/sys/kernel/config/usb_gadget/") + name + "/UDC";
    if (!write_file(udc_file, udc)) {
        write_file(udc_file, "");
        if (!write_file(udc_file, udc))
            fail("bind to " + udc);
    }
    log_line("started " + far);

    std::string pending;
    for (;;) {
        struct pollfd fds[2] = {{ep0, POLLIN, 0}, {ctl_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents & POLLIN) {
            char buffer[256];
            ssize_t n;
            while ((n = read(ctl_fd, buffer, sizeof buffer)) > 0)
                pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                command(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        usb_functionfs_event events[4];
        ssize_t n = read(ep0, events, sizeof events);
        if (n <= 0)
            continue;
        for (size_t k = 0; k < static_cast<size_t>(n) / sizeof events[0]; k++) {
            const usb_functionfs_event &e = events[k];
            if (e.type != FUNCTIONFS_SETUP) {
                log_line(std::string("event ") + event_name(e.type) +
                         (log_transfers > 0 ? " " + std::to_string(now_ms()) : ""));
                if (e.type == FUNCTIONFS_ENABLE) {
                    // A new host side knows nothing of the lines yet.
                    std::lock_guard<std::mutex> hold(state_lock);
                    line.changes++;
                    line.held = false;
                    state_changed.notify_all();
                }
                continue;
            }
            serve_setup(*c, ep0, e.u.setup);
        }
    }
}
