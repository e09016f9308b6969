# SPDX-License-Identifier: GPL-2.0-or-later
"""The checks on real drivers: vok runs in the test machine on the 8250
driver's 16550, on ftdi_sio's FTDI adapter and on cdc_acm's CDC-ACM board,
while the host holds the far ends of the first two, plugs the adapter and
reads the UART models' own view of the line; the board is a USB gadget in the
machine, whose far end the probe holds and whose control transfers usbmon
shows. The CH340, CP2102, PL2303 and CH343 chips of the ch341, cp210x,
pl2303 and cdc_acm drivers are emulated in the machine too (chip.cpp): their
far ends are the probe's, their logs tell what the drivers asked of them.
Prints one PASS or FAIL line per check and a closing count.

Usage: lane.py WORK-DIR KERNEL INITRAMFS [CHECK]
  CHECK: run only the rows of that check or driver (replug, cdc_acm, ...)"""

import re
import signal
import sys
import threading
import time

import machine

CTRL_T = b"\x14"
DTR, RTS, CTS, CAR, RNG, DSR, LOOP = 0x002, 0x004, 0x020, 0x040, 0x080, 0x100, 0x8000
LINE_BITS = {"DTR": DTR, "RTS": RTS, "CTS": CTS, "DSR": DSR, "DCD": CAR, "RI ": RNG}
MiB = 1 << 20

UART = {"name": "16550", "dev": "/dev/ttyS1", "kind": "uart"}
FTDI = {"name": "ftdi_sio", "dev": "/dev/ttyUSB0", "kind": "ftdi"}
ACM = {"name": "cdc_acm", "dev": "/dev/ttyACM0", "kind": "acm",
       "link": "/dev/serial/by-id/usb-vok_board_lane-if00"}
# The stock ACM function advertises no break (bmCapabilities 0x02), this
# kernel has no setting to change that, and cdc_acm sends SEND_BREAK only to
# a board that does: the board has no break row.
ACM_FRAMES = [
    # options, what SET_LINE_CODING must carry: rate, parity, data bits, stop bits
    (["-b", "9600", "-d", "7", "-p", "even", "-s", "2"], (9600, "E", 7, 2)),
    (["-b", "12345", "-d", "8", "-p", "odd", "-s", "1"], (12345, "O", 8, 1)),
    (["-b", "3000000", "-d", "5", "-p", "none", "-s", "2"], (3000000, "N", 5, 2)),
]
ACM_STOP = {0: 1, 1: 1.5, 2: 2}
ACM_PARITY = "NOEMS"
# The longest a replug may take, from the node or the link appearing to
# "Connected", as seen by the machine's own clock: the second the manual
# promises. The node watch makes it a few ms on a quiet machine, and the
# figures show that; a bound near them would fail on a loaded host, where
# the guest's clock runs on while its CPU waits to be scheduled.
RECONNECT_MS = 1000
# A 16550 on the usual clock cannot go above 115200: the driver falls back to
# the rate the port had (9600). Its divisors are whole: 12345 runs as 12800.
# The FTDI chip reaches 3 Mbit/s with eighths of a divisor.
RATES = [
    # rate, what the 16550 runs, what the FTDI chip runs
    (9600, 9600, 9600),
    (115200, 115200, 115200),
    (230400, 9600, 230769),
    (250000, 9600, 250000),
    (1000000, 9600, 1000000),
    (3000000, 9600, 3000000),
    (12345, 12800, 12345),
]
PARITY = {"none": "N", "odd": "O", "even": "E"}
# What the 8250 driver's transmit ring holds at most: a page, less the one
# byte that tells a full ring from an empty one.
UART_RING = 4095
DC1, DC3 = b"\x11", b"\x13"

# The emulated chips (tests/hardware/chip.cpp), each a gadget on a dummy UDC
# of its own; their nodes are found through their by-id links.
def chip(name, driver, udc, link):
    return {"name": name, "kind": "chip", "chip": name, "driver": driver, "udc": udc,
            "dev": None, "link": "/dev/serial/by-id/usb-vok_" + link,
            "far": f"/run/chip-{name}.tty"}


CH341 = chip("ch341", "ch341", "dummy_udc.1", "ch341_lane-if00-port0")
CP210X = chip("cp210x", "cp210x", "dummy_udc.2", "cp210x_lane-if00-port0")
PL2303 = chip("pl2303", "pl2303", "dummy_udc.3", "pl2303_lane-if00-port0")
# The CH343 identity is what lets a FunctionFS function bind cdc_acm.
CH343 = chip("ch343", "cdc_acm", "dummy_udc.4", "ch343_lane-if00")
CHIPS = [CH341, CP210X, PL2303, CH343]
# The drivers that leave XON and XOFF to the tty layer, whose stopped output
# they never look at.
CHIPS_WITHOUT_XONXOFF = [CH341, CH343]
CHIPS_WITHOUT_RTSCTS = [CH341, CH343]
ACM["far"] = "/dev/ttyGS0"
# For each rate: what each chip runs at (as the emulator decodes its
# registers) and what its driver reports in the termios record. ch341 keeps
# the rate asked whatever its divisor gives; cp210x quantises to the CP2102's
# table and stops at 1 Mbit/s; pl2303 reports its divisor's rate; the CH343
# takes the rate itself.
CHIP_RATES = {
    # rate: {chip: (runs, reports)}
    9600: {"ch341": (9615.4, 9600), "cp210x": (9600, 9600)},
    115200: {"ch341": (115384.6, 115200)},
    230400: {"ch341": (230769.2, 230400)},
    250000: {},
    1000000: {},
    3000000: {"cp210x": (1000000, 1000000)},
    12345: {"ch341": (12295.1, 12345), "cp210x": (14400, 14400), "pl2303": (12345.7, 12345)},
    74880: {"ch341": (75000.0, 74880), "cp210x": (76800, 76800), "pl2303": (74883.0, 74882)},
}
# The lane's three ACM frames and a 6-bit one. With 5 data bits, pl2303
# asks its chip for one and a half stop bits where two were asked, as a UART
# does.
CHIP_FRAMES = ACM_FRAMES + [(["-b", "9600", "-d", "6", "-p", "odd", "-s", "1"], (9600, "O", 6, 1))]
CHIP_LINE = re.compile(r"lines DTR=(\d) RTS=(\d)|event enable")
# Busy processes beside vok while a paste is unplugged: the machine's one CPU
# shared as on a loaded machine.
PASTE_LOADERS = 8
# Modem-line patterns the emulator sets: CTS, DSR, RI, DCD.
INPUT_PATTERNS = [(True, False, True, False), (False, True, False, True), (True, True, True, True),
                  (False, False, False, False)]


def pattern(n):
    return bytes(k & 0xFF for k in range(n))


class Lane:
    def __init__(self, m):
        self.m = m
        self.c = m.console
        self.passed = self.failed = 0
        self.figures = {}
        self.log_at = {}
        self.far_now = None

    # Reporting.
    def result(self, name, ok, detail=""):
        print(f"{'PASS' if ok else 'FAIL'} {name}" + (f": {detail}" if detail else ""),
              flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1

    # The probe's commands.
    def cmd(self, text, timeout=60):
        return self.c.cmd(text, timeout)

    def keys(self, data):
        return self.cmd("keys " + data.hex())

    def expect(self, text, timeout_ms=20000):
        ok, rest = self.cmd(f"expect {timeout_ms} {text.hex()}", timeout_ms / 1000)
        return ok, (int(rest) if ok else bytes.fromhex(rest))

    def count(self, text):
        return int(self.cmd("count " + text.hex())[1])

    def tail(self, n=3000):
        return bytes.fromhex(self.cmd(f"tail {n}")[1])

    def start(self, dev, options=(), uid=0):
        """vok connected and its settings applied (the version answer comes
        from the relay loop, after the settings)."""
        spawned, pid = self.cmd(f"spawn {uid} {' '.join(options)} {dev}")
        self.vok_pid = int(pid) if spawned else 0
        ok, _ = self.expect(b"Connected")
        if ok:
            self.keys(CTRL_T + b"v")
            ok, _ = self.expect(b"vok v")
        return ok

    def quit(self, timeout_ms=10000):
        self.keys(CTRL_T + b"q")
        return self.exit(timeout_ms)

    def exit(self, timeout_ms):
        ok, rest = self.cmd(f"exit {timeout_ms}", timeout_ms / 1000 + 60)
        return ok, rest

    def warnings(self, since=0):
        """The warnings printed from output offset `since` on."""
        text = bytes.fromhex(self.cmd(f"warnings {since}")[1]).decode(errors="replace")
        return text.splitlines()

    def monitored(self):
        """The board's control transfers since the last call."""
        return bytes.fromhex(self.cmd("monitored")[1]).decode(errors="replace")

    def wait_path(self, path, target=True, timeout=30):
        """Waits until `path` leads to `target`, any existing node when it is
        True, nothing when it is False."""
        end = time.monotonic() + timeout
        while True:
            found, where = self.cmd("resolve " + path)
            if (found and where == target) if isinstance(target, str) else found == target:
                return True
            if time.monotonic() > end:
                return False
            time.sleep(0.02)

    def link_of(self, driver, timeout=30):
        """The by-id link udev made for the driver's node; udev may still be
        at it after a replug."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for name in self.cmd("ls /dev/serial/by-id")[1].split():
                link = "/dev/serial/by-id/" + name
                if self.cmd("resolve " + link)[1] == driver["dev"]:
                    return link
            time.sleep(0.05)
        return None

    # The boards: plugging them, and their far ends (the host's sockets for
    # the 16550 and the FTDI adapter, the gadget's tty in the machine for
    # the CDC-ACM board).
    def chip_udc(self, driver, name):
        text = (name + "\n").encode().hex()
        return self.cmd(f"write /sys/kernel/config/usb_gadget/{driver['chip']}/UDC {text}")[0]

    def board_unplug(self, driver):
        if driver["kind"] == "chip":
            self.chip_udc(driver, "")
        elif driver["kind"] == "acm":
            self.m.board_unplug()
        else:
            self.m.unplug()

    def board_replug(self, driver):
        if driver["kind"] == "chip":
            self.chip_udc(driver, driver["udc"])
        elif driver["kind"] == "acm":
            self.m.board_replug()
        else:
            self.m.replug()

    def replug_in_order(self, drivers):
        """Each back and bound before the next, in the order of the lane's
        start, so that each gets the node it had then: the kernel gives the
        lowest one free."""
        for driver in [FTDI, ACM] + CHIPS:
            if driver not in drivers:
                continue
            self.board_replug(driver)
            if driver["kind"] == "chip":
                self.wait_path(driver["link"])
                driver["dev"] = self.cmd("resolve " + driver["link"])[1]
            else:
                self.wait_path(driver["dev"])

    def chip_log(self, driver):
        """What the emulated chip logged since the last call."""
        path = f"/run/chip-{driver['chip']}.log"
        ok, text = self.cmd(f"file {path} {self.log_at.get(path, 0)}")
        text = bytes.fromhex(text).decode(errors="replace") if ok else ""
        self.log_at[path] = self.log_at.get(path, 0) + len(text.encode())
        # What the chip runs is the last rate and frame it was given, in this
        # window or before: a driver sends nothing that would not change it.
        for rate in re.findall(r"^rate ([\d.]+)$", text, re.M):
            driver["rate"] = float(rate)
        for data, parity, stop in re.findall(r"^frame (\d)(.)([\d.]+)$", text, re.M):
            driver["frame"] = (parity, int(data), float(stop))
        return text

    def chip_log_until(self, driver, pattern, timeout=10):
        """What the chip logged from the last call until a line that matches
        `pattern`, and whether one came within `timeout` s."""
        end = time.monotonic() + timeout
        text = ""
        while True:
            text += self.chip_log(driver)
            if re.search(pattern, text, re.M):
                return True, text
            if time.monotonic() > end:
                return False, text
            time.sleep(0.05)

    def far(self, driver):
        return self.m.dut if driver["kind"] == "uart" else self.m.ftdi

    def in_machine(self, driver):
        """Whether the far end is one the probe holds, and if so made the one
        it serves."""
        if driver["kind"] not in ("acm", "chip"):
            return False
        if self.far_now != driver["far"]:
            self.cmd("far " + driver["far"])
            self.far_now = driver["far"]
        return True

    def far_send(self, driver, data):
        if self.in_machine(driver):
            self.cmd("far-send " + data.hex())
        else:
            self.far(driver).send(data)

    def far_send_pattern(self, driver, n):
        if self.in_machine(driver):
            self.cmd(f"far-pattern {n}")
        else:
            threading.Thread(target=self.far(driver).send, args=(pattern(n),), daemon=True).start()

    def far_mark(self, driver):
        """What the far end received so far is no longer looked at."""
        if self.in_machine(driver):
            self.cmd("far-mark")
        else:
            self.far(driver).clear()

    def far_expect(self, driver, text, timeout):
        if self.in_machine(driver):
            return self.cmd(f"far-expect {timeout * 1000} {text.hex()}", timeout)[0]
        return self.far(driver).wait_for(text, timeout)

    def far_got_pattern(self, driver, n, timeout, started):
        """Whether the far end received exactly the pattern since its mark,
        at what rate in KiB/s, and what came if it did not."""
        if self.in_machine(driver):
            ok, rest = self.cmd(f"far-data {n} {timeout * 1000}", timeout + 60)
            return ok, (n / max(int(rest), 1) * 1000 / 1024 if ok else 0), rest
        far = self.far(driver)
        received = far.wait_bytes(n, timeout)
        exact = received == pattern(n)
        return exact, (n / (far.last - started) / 1024 if exact else 0), \
            f"{len(received)} bytes came"

    def exchange(self, driver, label):
        """Data both ways on a connection."""
        self.far_mark(driver)
        text = f"board {label}".encode()
        self.far_send(driver, b"from " + text + b"\r\n")
        shown, _ = self.expect(b"from " + text, 10000)
        self.keys(b"to " + text)
        return shown and self.far_expect(driver, b"to " + text, 10)

    def shown_lines(self):
        self.keys(CTRL_T + b"L")
        self.expect(b" RI : ")
        self.expect(b"\r\n")
        found = re.findall(rb" (DTR|RTS|CTS|DSR|DCD|RI ): (HIGH|LOW)", self.tail(1000))
        return {k.decode(): v == b"HIGH" for k, v in found[-6:]}

    def driver_lines(self, dev):
        ok, bits = self.cmd("lines " + dev)
        bits = int(bits) if ok else 0
        return {name: bool(bits & bit) for name, bit in LINE_BITS.items()}

    # What the models and the board saw in a stretch of the trace or of
    # usbmon's text.
    def open_window(self, driver):
        if driver["kind"] == "chip":
            self.chip_log(driver)
            return None
        if driver["kind"] == "acm":
            self.monitored()
            return None
        if driver["kind"] == "uart":
            self.m.trace_writes(True)
        return self.m.trace.offset()

    def close_window(self, driver, start):
        if driver["kind"] == "chip":
            return self.chip_log(driver)
        if driver["kind"] == "acm":
            return self.monitored()
        text = self.m.trace.since(start)
        if driver["kind"] == "uart":
            self.m.trace_writes(False)
        return text

    def model_frame(self, driver, text):
        if driver["kind"] == "chip":
            if "rate" not in driver or "frame" not in driver:
                return None
            return (driver["rate"],) + driver["frame"]
        if driver["kind"] == "acm":
            found = machine.ACM_LINE_CODING.findall(text)
            if not found:
                return None
            _, rate, rest = found[-1]
            stop, parity, data = bytes.fromhex(rest)
            return (int.from_bytes(bytes.fromhex(rate), "little"), ACM_PARITY[parity], data,
                    ACM_STOP[stop])
        if driver["kind"] == "uart":
            found = machine.UART_PARAMETERS.findall(text)
            if not found:
                return None
            rate, parity, data, stop = found[-1]
            return int(rate), parity, int(data), int(stop)
        rates = re.findall(r"usb_serial_set_baud .*baud rate (\d+)", text)
        frames = re.findall(r"usb_serial_set_data .*parity (.), data bits (\d+), stop bits (\d+)",
                            text)
        if not rates or not frames:
            return None
        parity, data, stop = frames[-1]
        return int(rates[-1]), parity, int(data), int(stop)

    @staticmethod
    def line_drops(driver, text):
        """Writes that take DTR or RTS low once both were high."""
        drops, both_high = 0, False
        if driver["kind"] == "chip":
            # A chip enabled again (replugged) starts low.
            for found in CHIP_LINE.finditer(text):
                if found.group(1) is None:
                    both_high = False
                    continue
                high = found.group(1) == "1" and found.group(2) == "1"
                drops += both_high and not high
                both_high = both_high or high
        elif driver["kind"] == "acm":
            # Each board address is another device: a replugged board starts low.
            high_on = {}
            for address, value in machine.ACM_CONTROL.findall(text):
                high = (int(value, 16) & 3) == 3
                drops += high_on.get(address, False) and not high
                high_on[address] = high_on.get(address, False) or high
        elif driver["kind"] == "uart":
            for addr, val in machine.UART_WRITE.findall(text):
                if int(addr, 16) != 4:
                    continue
                high = (int(val, 16) & 3) == 3
                drops += both_high and not high
                both_high = both_high or high
        else:
            for request, value in machine.FTDI_CONTROL.findall(text):
                if int(request, 16) != 0x4001:
                    continue
                v = int(value, 16)
                low = (v & 0x100 and not v & 1) or (v & 0x200 and not v & 2)
                drops += both_high and bool(low)
                both_high = both_high or (v & 0x303) == 0x303
        return drops

    def traced_run(self, driver, options, shown):
        """Runs vok with `options` and returns the trace written meanwhile and
        the warnings it printed; ctrl-t c must go on showing `shown`, the
        setting as asked, whatever the driver made of it."""
        start = self.open_window(driver)
        ok = self.start(driver["dev"], options)
        text = self.close_window(driver, start)
        warnings = self.warnings()
        self.keys(CTRL_T + b"c")
        listed, _ = self.expect(shown.encode() + b"\x1b", 10000)
        quit_ok, how = self.quit()
        if not listed:
            how += ", ctrl-t c did not show " + shown
        return ok and quit_ok and listed, text, warnings, how

    # The checks.
    def frame(self, driver, data, parity, stop):
        name = f"{driver['name']} frame {data}{PARITY[parity]}{stop}"
        ok, text, warnings, how = self.traced_run(
            driver, ["-b", "9600", "-d", str(data), "-p", parity, "-s", str(stop)],
            f"Databits: {data}")
        seen = self.model_frame(driver, text)
        if driver["kind"] == "ftdi" and data == 6:
            # The chip has no 6-bit frame: the driver keeps the 8 bits it had.
            want_frame, want_warnings = (9600, PARITY[parity], 8, stop), [
                "Device runs with 8 data bits, not 6"]
        else:
            want_frame, want_warnings = (9600, PARITY[parity], data, stop), []
        self.result(name, ok and seen == want_frame and warnings == want_warnings,
                    f"model {seen}, warnings {warnings}, {how}")

    def rate(self, driver, rate, uart_runs, ftdi_runs):
        runs = uart_runs if driver["kind"] == "uart" else ftdi_runs
        ok, text, warnings, how = self.traced_run(driver, ["-b", str(rate)], f"Baudrate: {rate}")
        seen = self.model_frame(driver, text)
        seen_rate = seen[0] if seen else None
        # What the driver says it runs is what vok compares: the whole
        # divisor of 12345 is a rounding it does not report.
        says = runs if runs < rate * 0.9 or runs > rate * 1.1 else rate
        want = [] if says == rate else [f"Device runs at {says} baud, not {rate}"]
        close = seen_rate is not None and abs(seen_rate - runs) <= runs * 0.01
        self.result(f"{driver['name']} rate {rate}", ok and close and warnings == want,
                    f"model runs {seen_rate}, warnings {warnings}, {how}")
        self.drops_row(driver, text, f"connecting at {rate}")

    def drops_row(self, driver, text, when):
        drops = self.line_drops(driver, text)
        # usbmon's text must show the lines raised, or it shows nothing.
        raised = driver["kind"] not in ("acm", "chip") or any(
            (int(v, 16) & 3) == 3 for _, v in machine.ACM_CONTROL.findall(text)) or (
            "lines DTR=1 RTS=1" in text)
        self.result(f"{driver['name']} DTR and RTS stay high {when}", drops == 0 and raised,
                    f"{drops} drops" + ("" if raised else ", never raised"))

    def acm_frame(self, options, want):
        asked = " ".join(options)
        ok, text, warnings, how = self.traced_run(ACM, options, f"Databits: {want[2]}")
        seen = self.model_frame(ACM, text)
        self.result(f"cdc_acm {asked} reaches the board", ok and seen == want and warnings == [],
                    f"SET_LINE_CODING {seen}, warnings {warnings}, {how}")
        self.drops_row(ACM, text, f"connecting with {asked}")

    def acm_lines(self):
        """ctrl-t d and r as the board sees them, by SET_CONTROL_LINE_STATE."""
        ok = self.start(ACM["dev"])
        seen = []
        for key in b"drdr":
            self.monitored()
            self.keys(CTRL_T + bytes([key]))
            self.expect(b"set ")
            values = [int(v, 16) for _, v in machine.ACM_CONTROL.findall(self.monitored())]
            seen.append(values[-1] if values else None)
        quit_ok, how = self.quit()
        # DTR is bit 0, RTS bit 1: d, r, d, r from both high.
        self.result("cdc_acm ctrl-t d and r seen by the board", ok and quit_ok and
                    seen == [2, 0, 1, 3], f"SET_CONTROL_LINE_STATE values {seen}, {how}")

    def lines(self, driver):
        dev = driver["dev"]
        # Opening raises the lines: the driver's own view comes from a
        # descriptor opened before vok.
        self.cmd("hold " + dev)
        ok = self.start(dev)
        steps = [(b"", "as connected"), (b"d", "DTR low"), (b"r", "DTR and RTS low"),
                 (b"d", "RTS low"), (b"r", "both high again")]
        mismatches = []
        for key, what in steps:
            if key:
                self.keys(CTRL_T + key)
                self.expect(b"set ")
            shown, actual = self.shown_lines(), self.driver_lines(dev)
            if shown != actual or not shown:
                mismatches.append(f"{what}: shown {shown}, driver {actual}")
        quit_ok, how = self.quit()
        self.cmd("release " + dev)
        self.result(f"{driver['name']} ctrl-t L, d and r against the driver", ok and quit_ok and
                    not mismatches, "; ".join(mismatches) or how)

    def loopback(self, driver):
        dev = driver["dev"]
        self.cmd("hold " + dev)
        ok = self.start(dev)
        self.cmd(f"setlines {dev} {DTR | RTS | LOOP}")
        # In loopback CTS follows RTS and DSR follows DTR.
        got = [self.shown_lines()]
        self.keys(CTRL_T + b"r")
        self.expect(b"set RTS")
        got.append(self.shown_lines())
        self.keys(CTRL_T + b"d")
        self.expect(b"set DTR")
        got.append(self.shown_lines())
        self.cmd(f"setlines {dev} {DTR | RTS}")
        quit_ok, how = self.quit()
        self.cmd("release " + dev)
        want = [(True, True), (False, True), (False, False)]
        seen = [(g.get("CTS"), g.get("DSR")) for g in got]
        self.result(f"{driver['name']} ctrl-t L in loopback", ok and quit_ok and seen == want,
                    f"CTS, DSR seen {seen}")

    def break_out(self, driver):
        ok = self.start(driver["dev"])
        start = self.open_window(driver)
        self.keys(CTRL_T + b"b" + CTRL_T + b"v")
        self.expect(b"vok v")
        text = self.close_window(driver, start)
        if driver["kind"] == "uart":
            sent = any(int(a, 16) == 3 and int(v, 16) & 0x40
                       for a, v in machine.UART_WRITE.findall(text))
        else:
            sent = any(int(r, 16) == 0x4004 and int(v, 16) & 0x4000
                       for r, v in machine.FTDI_CONTROL.findall(text))
        quit_ok, how = self.quit()
        self.result(f"{driver['name']} ctrl-t b sends a break", ok and quit_ok and sent,
                    "the model saw it" if sent else "the model saw none")

    def break_in(self, driver):
        ok = self.start("/dev/ttyS3")
        self.cmd("mark")
        self.m.brk.send(b"\x01b")
        # The raw input settings turn a break into one NUL byte.
        got, _ = self.expect(b"\x00", 10000)
        quit_ok, how = self.quit()
        self.result(f"{driver['name']} a break from the far end arrives", ok and quit_ok and got,
                    how)

    def data(self, driver):
        ok = self.start(driver["dev"], ["-b", "115200"])
        self.cmd("mark")
        self.far_send_pattern(driver, MiB)
        got, elapsed = self.cmd(f"data {MiB} 240000", 300)
        rate_in = MiB / (int(elapsed) / 1000) / 1024 if got else 0
        self.result(f"{driver['name']} 1 MiB from the device, exact", ok and got,
                    f"{rate_in:.0f} KiB/s" if got else elapsed)
        self.far_mark(driver)
        started = time.monotonic()
        self.cmd(f"pattern {MiB}")
        exact, rate_out, came = self.far_got_pattern(driver, MiB, 240, started)
        quit_ok, how = self.quit()
        self.result(f"{driver['name']} 1 MiB typed to the device, exact", ok and exact and quit_ok,
                    f"{rate_out:.0f} KiB/s" if exact else f"{came}, {how}")
        self.figures[f"{driver['name']} throughput"] = f"{rate_in:.0f} KiB/s from the device, " \
                                                       f"{rate_out:.0f} KiB/s to it"

    def far_echo(self, driver, on):
        if self.in_machine(driver):
            self.cmd(f"far-echo {int(on)}")
        else:
            self.far(driver).echo = on

    def echo_paste(self, driver):
        """1 MiB pasted into a board that echoes each byte, and writes its
        echo before it reads more: every byte comes back to the screen, in
        order, while the rest of the paste still goes out."""
        ok = self.start(driver["dev"], ["-b", "115200"])
        self.far_echo(driver, True)
        self.cmd("mark")
        self.cmd(f"pattern {MiB}")
        got, rest = self.cmd(f"data {MiB} 120000", 180)
        self.far_echo(driver, False)
        quit_ok, how = self.quit()
        self.cmd("drop-keys")
        rate = MiB / (int(rest) / 1000) / 1024 if got else 0
        if got:
            self.figures[f"{driver['name']} paste echoed"] = f"{rate:.0f} KiB/s"
        self.result(f"{driver['name']} 1 MiB pasted into a board that echoes before it reads "
                    "more, all echoed", ok and got and quit_ok,
                    f"{rate:.0f} KiB/s, {how}" if got else f"{rest}, {how}")

    def held_line(self, ending):
        """`-f hard` on a port whose CTS is low: nothing typed goes out."""
        name, key, signal, paste = ending
        ok = self.start("/dev/ttyS2", ["-f", "hard"])
        self.cmd(f"paste {paste}")
        # The driver holding the whole paste, or as much as it takes: vok's
        # write then waits for room that a low CTS never makes.
        least = min(paste, UART_RING)
        held, queued = self.cmd(f"queued /dev/ttyS2 {least} 20000", 80)
        ended, how, took = self.end_by(key, signal)
        self.figures[f"held {name}"] = f"{took:.2f} s"
        self.cmd("drop-keys")
        self.result(f"16550 held by flow control: {name} ends vok", ok and held and ended,
                    f"{queued} of {least} bytes held by the driver, {how}")

    def end_by(self, key, signo):
        """Ends vok by a key (ctrl-t q) or a signal: whether it exited as it
        should (0, or 1 on a signal) with its terminal restored, how it
        ended, and how long that took."""
        t0 = time.monotonic()
        if key:
            self.keys(key)
        else:
            self.cmd(f"signal {signo}")
        got, how = self.exit(5000)
        want = "exit 0 restored" if key else "exit 1 restored"
        return got and how == want, how, time.monotonic() - t0

    def replug(self, driver, via, what):
        """Three unplugs and replugs under one run of vok, on the node or on
        the by-id link. For the link the other USB boards are away meanwhile,
        so that udev removes /dev/serial with the last link and makes it
        again: the wait must follow the path through that."""
        typing = what == "under typing"
        name = f"{driver['name']} {via} {what}"
        others = []
        path = driver["dev"]
        if via == "by-id link":
            others = [d for d in [FTDI, ACM] + CHIPS if d is not driver]
            path = self.link_of(driver)
            if path is None:
                self.result(f"{name}: the by-id link is there", False, "udev made none")
                return
            for other in others:
                self.board_unplug(other)
            for other in others:
                self.wait_path(other["dev"], False)
        # As a user in the dialout group: udev gives the new node its group a
        # moment after the node appears, and only then can vok open it.
        dialout = what == "idle"
        ok = self.start(path, uid=1000 if dialout else 0)
        fds_before = self.cmd("fds")[1]
        faults, latencies, from_node, warnings, text = [], [], [], [], ""
        for cycle in range(1, 4):
            since = int(self.cmd("size")[1])
            self.cmd("watch " + path)
            if typing:
                # Unplugged once the far end has some of the keys: vok is
                # then reading the paste and writing it to the device.
                self.far_mark(driver)
                self.cmd("paste 3000000")
                if not self.far_expect(driver, b"abcdefghijklmnopqrstuvwxyz", 20):
                    faults.append(f"cycle {cycle}: the paste never reached the far end")
            if what == "right after a device flood":
                # QEMU's FTDI model crashes when it is unplugged with host
                # data still on its way in: the flood ends as the last byte
                # is shown.
                self.cmd("mark")
                self.far_send_pattern(driver, MiB // 4)
                ok = self.cmd(f"data {MiB // 4} 120000", 180)[0] and ok
            start = self.open_window(driver)
            self.board_unplug(driver)
            gone, _ = self.expect(b"Disconnected", 20000)
            # The message comes from a check of the node: plugging in right
            # after it leaves a wait that only polls nearly a second to go.
            waiting, _ = self.expect(b"Waiting for tty device", 20000)
            removed = not others or self.wait_path("/dev/serial", False)
            self.board_replug(driver)
            back, connected_at = self.expect(b"Connected", 20000)
            appeared, usable = (int(t) for t in self.cmd("appeared")[1].split())
            self.cmd("drop-keys")
            exchanged = back and self.exchange(driver, cycle)
            text += self.close_window(driver, start)
            warnings.append(self.warnings(since))
            missed = [m for m, seen in (("Disconnected", gone), ("Waiting", waiting),
                                        ("/dev/serial removed", removed), ("Connected", back),
                                        ("data both ways", exchanged)) if not seen]
            if missed:
                faults.append(f"cycle {cycle}: no {', '.join(missed)}")
            if dialout and back and appeared >= 0:
                from_node.append(connected_at - appeared)
                appeared = max(appeared, usable) if usable >= 0 else -1
            latencies.append(connected_at - appeared if back and appeared >= 0 else None)
        fds_after = self.cmd("fds")[1]
        quit_ok, how = self.quit()
        self.far_mark(driver)
        if others:
            # Alone on the bus the device took the lowest node: it goes away
            # too, so that all come back under their usual names.
            if driver["kind"] == "chip":
                self.board_unplug(driver)
                self.wait_path(driver["dev"], False)
                others.append(driver)
            self.replug_in_order(others)
        self.result(f"{name}: unplugged and replugged 3 times, data both ways after each",
                    ok and quit_ok and not faults, "; ".join(faults + [how]))
        self.result(f"{name}: descriptors the same after the replugs",
                    int(fds_before) > 0 and fds_before == fds_after,
                    f"{fds_before} before, {fds_after} after")
        write_warnings = [w.count("Could not write to tty device") for w in warnings]
        refused = sum("Permission denied" in w for c in warnings for w in c)
        self.result(f"{name}: at most one write warning per unplug",
                    max(write_warnings) <= 1 and refused == 0 and
                    all(len(c) <= 2 for c in warnings),
                    f"write warnings per unplug {write_warnings}, "
                    f"all: {sorted(set(w for c in warnings for w in c))}")
        appearing = ("link" if others else "node") + " appearing" + (
            " in group dialout" if dialout else "")
        figures = ", ".join("none" if t is None else str(t) for t in latencies) + " ms"
        self.figures[f"replug {name}"] = f"{figures} from the {appearing} to Connected" + (
            f" ({', '.join(map(str, from_node))} ms from its appearing)" if from_node else "")
        self.result(f"{name}: Connected within {RECONNECT_MS} ms of the {appearing}",
                    None not in latencies and max(latencies) <= RECONNECT_MS, figures)
        if driver["kind"] in ("acm", "chip"):
            self.drops_row(driver, text, f"reconnecting on the {via} {what}")

    def replug_held(self):
        """The board back while vok still holds its old node: vok is stopped
        through the unplug and the replug, so cdc_acm names the board ttyACM2
        (the CH343 is ttyACM1) and the by-id link moves there before vok sees
        the hangup."""
        link = ACM["link"]
        ok = self.start(link)
        fds_before = self.cmd("fds")[1]
        self.cmd(f"signal {signal.SIGSTOP.value}")
        self.board_unplug(ACM)
        left = self.wait_path(link, False)
        self.board_replug(ACM)
        moved = self.wait_path(link, "/dev/ttyACM2")
        self.cmd(f"signal {signal.SIGCONT.value}")
        gone, gone_at = self.expect(b"Disconnected", 20000)
        back, back_at = self.expect(b"Connected", 20000)
        exchanged = back and self.exchange(ACM, "on ttyACM2")
        fds_after = self.cmd("fds")[1]
        quit_ok, how = self.quit()
        # Back to ttyACM0 for the rows that follow.
        self.board_unplug(ACM)
        self.wait_path(link, False)
        self.board_replug(ACM)
        self.wait_path(ACM["dev"])
        name = "cdc_acm replugged while vok holds the old node, on the by-id link"
        self.result(f"{name}: the link moves to ttyACM2, vok follows",
                    ok and left and moved and gone and back and exchanged and quit_ok and
                    fds_before == fds_after,
                    f"link left {left}, moved {moved}, Disconnected {gone}, Connected {back}, "
                    f"data both ways {exchanged}, descriptors {fds_before} and {fds_after}, {how}")
        latency = back_at - gone_at if gone and back else None
        self.figures[f"replug {name}"] = f"{latency} ms from Disconnected to Connected"
        self.result(f"{name}: Connected within {RECONNECT_MS} ms of Disconnected",
                    latency is not None and latency <= RECONNECT_MS, f"{latency} ms")

    def no_autoconnect(self):
        ok = self.start("/dev/ttyUSB0", ["-n"])
        self.m.unplug()
        got, how = self.exit(20000)
        said = b"Could not read from tty device" in self.tail()
        self.m.replug()
        back = self.wait_path(FTDI["dev"])
        self.result("ftdi_sio -n ends on an unplug", ok and got and how.startswith("exit 1") and
                    said and back, f"{how}, read error shown {said}, adapter back {back}")

    def listing(self):
        self.cmd("spawn 0 -L")
        got, how = self.exit(10000)
        names = [n.decode() for n in re.findall(rb"(/dev/serial/by-id/[^\r\n]+)", self.tail())]
        targets = {self.cmd("resolve " + n)[1]: n for n in names}
        runs = []
        drivers = [FTDI, ACM] + CHIPS
        for driver in drivers:
            link = targets.get(driver["dev"])
            runs.append(link is not None and self.start(link) and self.quit()[0])
        self.result("-L lists the by-id links of the FTDI adapter, the CDC-ACM board and the "
                    "four chips, and vok runs on each", got and len(names) == len(drivers) and
                    all(runs), f"{names} -> {sorted(targets)}, runs {runs}")

    # The emulated chips.
    def chip_bound(self, driver):
        ok, node = self.cmd("resolve " + driver["link"])
        name = node.rsplit("/", 1)[-1]
        _, bound = self.cmd(f"resolve /sys/class/tty/{name}/device/driver")
        driver["dev"] = node if ok else None
        self.result(f"{driver['name']} binds its driver, with a node and a by-id link",
                    ok and bound.rsplit("/", 1)[-1].startswith(driver["driver"]),
                    f"{driver['link']} -> {node}, driver {bound}")

    def chip_speed(self, dev):
        ok, speed = self.cmd("speed " + dev)
        return int(speed) if ok else None

    def chip_rate(self, driver, rate):
        runs, reports = CHIP_RATES[rate].get(driver["name"], (rate, rate))
        start = self.open_window(driver)
        ok = self.start(driver["dev"], ["-b", str(rate)])
        text = self.close_window(driver, start)
        tty = self.chip_speed(driver["dev"])
        warnings = self.warnings()
        quit_ok, how = self.quit()
        seen = self.model_frame(driver, text)
        seen_rate = seen[0] if seen else None
        # vok warns when the driver reports more than 1 % off the rate asked.
        want = [] if abs(reports - rate) <= rate * 0.01 else [
            f"Device runs at {reports} baud, not {rate}"]
        close = seen_rate is not None and abs(seen_rate - runs) <= runs * 0.001
        self.result(f"{driver['name']} rate {rate}",
                    ok and quit_ok and close and tty == reports and warnings == want,
                    f"chip runs {seen_rate}, tty reports {tty}, vok printed {warnings}, {how}")
        self.figures[f"{driver['name']} rate {rate}"] = \
            f"chip runs {seen_rate}, tty reports {tty}, vok printed {warnings or 'nothing'}"
        self.drops_row(driver, text, f"connecting at {rate}")

    def chip_frame(self, driver, options, want):
        asked = " ".join(options)
        start = self.open_window(driver)
        ok = self.start(driver["dev"], options)
        text = self.close_window(driver, start)
        warnings = self.warnings()
        quit_ok, how = self.quit()
        seen = self.model_frame(driver, text)
        runs = CHIP_RATES.get(want[0], {}).get(driver["name"], (want[0], want[0]))[0]
        stop = 1.5 if driver is PL2303 and want[2] == 5 and want[3] == 2 else want[3]
        reached = seen is not None and abs(seen[0] - runs) <= runs * 0.001 and \
            seen[1:] == (want[1], want[2], float(stop))
        # A frame the chip cannot run must be told.
        self.result(f"{driver['name']} {asked} reaches the chip",
                    ok and quit_ok and (reached or warnings != []),
                    f"chip runs {seen}, warnings {warnings}, {how}")

    def chip_keys(self, driver):
        """ctrl-t d, r and b as the chip sees them."""
        ok = self.start(driver["dev"])
        seen = []
        for key in b"drdr":
            self.chip_log(driver)
            self.keys(CTRL_T + bytes([key]))
            self.expect(b"set ")
            lines = re.findall(r"lines DTR=(\d) RTS=(\d)", self.chip_log(driver))
            seen.append(lines[-1] if lines else None)
        self.keys(CTRL_T + b"b" + CTRL_T + b"v")
        self.expect(b"vok v")
        _, text = self.chip_log_until(driver, r"^break 0$")
        breaks = re.findall(r"break (\d)", text)
        quit_ok, how = self.quit()
        self.result(f"{driver['name']} ctrl-t d, r and b seen by the chip",
                    ok and quit_ok and seen == [("0", "1"), ("0", "0"), ("1", "0"), ("1", "1")] and
                    breaks == ["1", "0"],
                    f"DTR, RTS after d, r, d, r {seen}, break {breaks}, {how}")

    def chip_inputs(self, driver):
        """ctrl-t L shows the modem lines the emulator sets. cdc_acm always
        reports CTS high: the ACM notification has no CTS."""
        ok = self.start(driver["dev"])
        self.cmd("hold " + driver["dev"])
        mismatches = []
        for cts, dsr, ri, dcd in INPUT_PATTERNS:
            bits = (CTS if cts else 0) | (DSR if dsr else 0) | (RNG if ri else 0) | \
                (CAR if dcd else 0)
            self.cmd(f"write /run/chip-{driver['chip']}.ctl {f'lines {bits}'.encode().hex()}0a")
            if driver["driver"] == "cdc_acm":
                cts = True
            want = {"CTS": cts, "DSR": dsr, "RI ": ri, "DCD": dcd}
            # The driver learns them from its next interrupt transfer.
            end = time.monotonic() + 10
            while time.monotonic() < end:
                actual = self.driver_lines(driver["dev"])
                if all(actual[k] == v for k, v in want.items()):
                    break
                time.sleep(0.05)
            shown = self.shown_lines()
            if any(shown.get(k) != v for k, v in want.items()):
                mismatches.append(f"set {want}, shown {shown}")
        self.cmd(f"write /run/chip-{driver['chip']}.ctl {b'lines 0'.hex()}0a")
        self.cmd("release " + driver["dev"])
        quit_ok, how = self.quit()
        self.result(f"{driver['name']} ctrl-t L shows the lines the chip reports",
                    ok and quit_ok and not mismatches, "; ".join(mismatches) or how)

    def chip_killed(self, driver):
        """The emulator dies under vok; a new one binds and vok goes on."""
        link = driver["link"]
        ok = self.start(link)
        killed = self.cmd("chip-kill " + driver["chip"])[0]
        gone, _ = self.expect(b"Disconnected", 20000)
        waiting, _ = self.expect(b"Waiting for tty device", 20000)
        self.cmd(f"chip-start {driver['chip']} {driver['udc']}")
        back, _ = self.expect(b"Connected", 30000)
        self.cmd("drop-keys")
        exchanged = back and self.exchange(driver, "after a new emulator")
        quit_ok, how = self.quit()
        driver["dev"] = self.cmd("resolve " + link)[1]
        self.result(f"{driver['name']} emulator killed under vok, a new one binds: vok reconnects",
                    ok and killed and gone and waiting and back and exchanged and quit_ok,
                    f"killed {killed}, Disconnected {gone}, Waiting {waiting}, Connected {back}, "
                    f"data both ways {exchanged}, {how}")

    def paste_unplug(self, driver):
        """Unplugged in the middle of a paste into a board that echoes, with
        the machine's CPU shared among busy processes: once vok is connected
        again the board gets nothing but what is typed after that. The
        emulator logs every transfer meanwhile, for the row's detail."""
        ctl = f"/run/chip-{driver['chip']}.ctl"
        link = driver["link"]
        ok = self.start(link)
        self.in_machine(driver)
        self.cmd("far-echo 1")
        self.cmd(f"write {ctl} {b'transfers 1000'.hex()}0a")
        self.chip_log(driver)
        try:
            self.cmd(f"load {PASTE_LOADERS} 60000")
            # A terminal's paste: 100 keys every 5 ms, 20000 in all.
            self.cmd("pace 100 5")
            self.far_mark(driver)
            self.cmd("paste 20000")
            # Unplugged once the board has echoed some of it, with the rest
            # still to come.
            pasting = self.far_expect(driver, b"abcdefghijklmnopqrstuvwxyz", 30)
            self.board_unplug(driver)
            gone, _ = self.expect(b"Disconnected", 30000)
            waiting, _ = self.expect(b"Waiting for tty device", 30000)
            # Every key of the paste read by the wait: its answer to ctrl-t v
            # comes after them.
            self.keys(CTRL_T + b"v")
            answered, _ = self.expect(b"vok v", 60000)
            self.cmd("pace 0 0")
            self.far_mark(driver)
            self.chip_log(driver)
            self.cmd(f"write {ctl} {b'transfers 300'.hex()}0a")
            self.cmd(f"trace-writes {self.vok_pid}")
            self.board_replug(driver)
            back, _ = self.expect(b"Connected", 30000)
            self.expect(b"\r\n", 1000)
            self.keys(b"<new>")
            # What the board got since the replug, up to what was typed.
            end = time.monotonic() + 20
            came = b""
            while b"<new>" not in came and time.monotonic() < end:
                self.cmd("settle 50")
                came = bytes.fromhex(self.cmd("far-received")[1])
            typed = b"<new>" in came
            traced = self.cmd("file /sys/kernel/debug/tracing/trace 0")[1]
        finally:
            self.cmd("trace-writes 0")
            self.cmd("unload")
            self.cmd("far-echo 0")
            self.cmd(f"write {ctl} {b'transfers 0'.hex()}0a")
        log = self.chip_log(driver)
        quit_ok, how = self.quit()
        self.cmd("drop-keys")
        driver["dev"] = self.cmd("resolve " + link)[1]
        old = came[:came.find(b"<new>")] if typed else came
        passed = ok and pasting and gone and waiting and answered and back and typed and not old \
            and quit_ok
        # What the chip got and sent from the replug on, and what vok wrote
        # to the device (ms on the same clock, bytes), when the row fails.
        transfers = [line for line in log.splitlines()
                     if line.split(" ")[0] in ("out", "in", "lost", "event", "rate")][:24]
        wrote = [f"{float(t) * 1000:.0f} {int(n, 16)}" for t, n in re.findall(
            r" (\d+\.\d+): sys_write\(fd: \w+, buf: \w+, count: (\w+)\)",
            bytes.fromhex(traced).decode(errors="replace"))][:12]
        self.result(f"{driver['name']} unplugged in a paste on a loaded machine: nothing old "
                    "reaches the board after Connected", passed,
                    f"paste echoed {pasting}, Disconnected {gone}, Waiting {waiting}, paste read "
                    f"{answered}, Connected "
                    f"{back}, typed after {typed}, {len(old)} old bytes {old[:40]!r}, {how}" +
                    ("" if passed else f"; the chip from the replug on: {'; '.join(transfers)}; "
                     f"vok wrote the device: {'; '.join(wrote) or 'nothing'}"))

    def chip_holding(self, ending):
        """A chip that still holds bytes to send (a low CTS keeps them in its
        buffer): cp210x's driver waits for it to report them sent before a
        break, with no bound, and in the close, up to half a minute. ctrl-t q
        and the ending signals must still end vok, and soon."""
        name, before, key, signo = ending
        ctl = f"/run/chip-{CP210X['chip']}.ctl"
        ok = self.start(CP210X["dev"], ["-f", "hard"])
        self.cmd(f"write {ctl} {b'holding 5'.hex()}0a")
        waiting = True
        if before:
            # The ending comes once the driver asks the chip what it holds:
            # vok's break then waits in the driver for the chip to send.
            self.chip_log(CP210X)
            self.keys(before)
            waiting, _ = self.chip_log_until(CP210X, r"^holding asked$")
        ended, how, took = self.end_by(key, signo)
        self.cmd(f"write {ctl} {b'holding 0'.hex()}0a")
        self.cmd("drop-keys")
        self.figures[f"cp210x holding, {name}"] = f"{took:.2f} s"
        self.result(f"cp210x while the chip holds bytes to send: {name} ends vok",
                    ok and waiting and ended,
                    f"{how}, {took:.2f} s" + ("" if waiting else ", the driver never asked"))

    def chip_hard(self, driver):
        """-f hard reaches a chip that has RTS/CTS handshake through its
        driver. ch341 keeps CRTSCTS in the termios record and sends the chip
        nothing, cdc_acm has no flow control at all: vok, reading the record
        back, cannot tell."""
        start = self.open_window(driver)
        ok = self.start(driver["dev"], ["-f", "hard"])
        text = self.close_window(driver, start)
        warnings = self.warnings()
        quit_ok, how = self.quit()
        flows = re.findall(r"^flow( rtscts)?", text, re.M)
        if driver in CHIPS_WITHOUT_RTSCTS:
            name = f"{driver['name']} -f hard: the driver tells the chip nothing (its fault)"
            passed = not any(flows)
        else:
            name = f"{driver['name']} -f hard reaches the chip"
            passed = bool(flows) and flows[-1] == " rtscts"
        self.result(name, ok and quit_ok and passed and warnings == [],
                    f"flow requests {[f.strip() or 'none' for f in flows]}, warnings {warnings}, "
                    f"{how}")

    def chip_soft(self, driver):
        """-f soft: a DC3 from the board holds what vok sends, a DC1 lets it go,
        and a NUL holds nothing. Only a chip that obeys XON and XOFF itself
        holds: the tty layer takes DC1 and DC3 out of what it receives, but
        ch341 and cdc_acm send on while it calls the output stopped."""
        ok = self.start(driver["dev"], ["-f", "soft"])
        self.far_mark(driver)
        self.chip_log(driver)
        # Text behind each control character: once it is shown, the tty layer
        # and the chip have had the character before it.
        self.far_send(driver, DC3 + b"<after DC3>")
        self.expect(b"<after DC3>", 10000)
        self.keys(b"held")
        # Either the far end gets the keys, or the chip took them from the
        # host and keeps them for the XON: the far end's silence counts only
        # once the chip says so.
        end = time.monotonic() + 10
        kept, came = False, b""
        while time.monotonic() < end:
            kept = kept or bool(re.search(r"^held back", self.chip_log(driver), re.M))
            came = bytes.fromhex(self.cmd("far-received")[1])
            if kept or b"held" in came:
                break
            time.sleep(0.05)
        held = kept and b"held" not in came
        self.far_send(driver, DC1)
        released = self.far_expect(driver, b"held", 10)
        self.far_send(driver, b"\x00<after NUL>")
        self.expect(b"<after NUL>", 10000)
        self.keys(b"free")
        free = self.far_expect(driver, b"free", 10)
        self.far_send(driver, DC1)
        quit_ok, how = self.quit()
        shown = self.tail()
        if driver in CHIPS_WITHOUT_XONXOFF:
            name = f"{driver['name']} -f soft: the driver sends on after a DC3 (its fault), " \
                   "a NUL holds nothing"
            passed = not held and free
        else:
            name = f"{driver['name']} -f soft: DC3 holds, DC1 releases, NUL holds nothing"
            passed = held and released and free
        # With DC1 and DC3 as its flow-control characters the tty layer takes
        # them out of the data; a NUL is data.
        nul_shown = b"\x00" in shown
        flow_shown = DC1 in shown or DC3 in shown
        self.result(name, ok and quit_ok and passed and nul_shown and not flow_shown,
                    f"held by DC3 {held}, let go by DC1 {released}, not held by NUL {free}, "
                    f"NUL shown {nul_shown}, DC1 or DC3 shown {flow_shown}, "
                    f"{how}")


def checks():
    """The table: each row a check of the lane, on each driver where it
    applies (QEMU's FTDI model has no loopback and never delivers a break;
    the board has no break, see ACM_FRAMES)."""
    rows = []
    for driver in (UART, FTDI):
        for data in (5, 6, 7, 8):
            if driver is FTDI and data == 5:
                continue  # ftdi_sio keeps 5 bits for smartcard readers; the chip has none
            for parity in PARITY:
                for stop in (1, 2):
                    rows.append((Lane.frame, driver, data, parity, stop))
        for rate in RATES:
            rows.append((Lane.rate, driver) + rate)
        rows.append((Lane.lines, driver))
        rows.append((Lane.break_out, driver))
        rows.append((Lane.data, driver))
    rows.append((Lane.echo_paste, UART))
    for options, want in ACM_FRAMES:
        rows.append((Lane.acm_frame, options, want))
    rows.append((Lane.acm_lines,))
    rows.append((Lane.data, ACM))
    rows.append((Lane.loopback, UART))
    rows.append((Lane.break_in, UART))
    # A short paste fits the driver's buffer, so the break's turn comes while
    # the driver still holds output: the break must not wait for it for ever.
    # Nor does the way out, whether or not the driver's queue filled.
    for ending in (("ctrl-t q", CTRL_T + b"q", 0, 20000), ("SIGTERM", None, 15, 20000),
                   ("SIGHUP", None, 1, 20000), ("SIGINT", None, 2, 20000),
                   ("ctrl-t b, then ctrl-t q", CTRL_T + b"b" + CTRL_T + b"q", 0, 1000),
                   ("ctrl-t q behind a short paste", CTRL_T + b"q", 0, 1000)):
        rows.append((Lane.held_line, ending))
    rows.append((Lane.listing,))
    for driver in (FTDI, ACM):
        for via in ("node", "by-id link"):
            for what in ("idle", "under typing"):
                rows.append((Lane.replug, driver, via, what))
    rows.append((Lane.replug, FTDI, "node", "right after a device flood"))
    rows.append((Lane.replug_held,))
    rows.append((Lane.no_autoconnect,))
    for driver in CHIPS:
        rows.append((Lane.data, driver))
        for rate in CHIP_RATES:
            rows.append((Lane.chip_rate, driver, rate))
        for options, want in CHIP_FRAMES:
            rows.append((Lane.chip_frame, driver, options, want))
        rows.append((Lane.chip_keys, driver))
        rows.append((Lane.chip_inputs, driver))
        rows.append((Lane.chip_hard, driver))
        rows.append((Lane.chip_soft, driver))
        for via in ("node", "by-id link"):
            rows.append((Lane.replug, driver, via, "under typing"))
        rows.append((Lane.chip_killed, driver))
    rows.append((Lane.echo_paste, CH343))
    for driver in (CH343, PL2303):
        rows.append((Lane.paste_unplug, driver))
    for ending in (("ctrl-t q", None, CTRL_T + b"q", 0),
                   ("ctrl-t b, then ctrl-t q", CTRL_T + b"b", CTRL_T + b"q", 0),
                   ("ctrl-t b, then SIGTERM", CTRL_T + b"b", None, 15)):
        rows.append((Lane.chip_holding, ending))
    return rows


def run_rows(lane, rows, only):
    """The rows whose check or driver name holds `only`, each on its own."""
    for row in rows:
        check, args = row[0], row[1:]
        drivers = " ".join(a["name"] for a in args if isinstance(a, dict))
        if only not in f"{check.__name__} {drivers}":
            continue
        try:
            check(lane, *args)
        except Exception as e:  # a broken check is a failed one; the lane goes on
            lane.result(f"{check.__name__} {args}", False, repr(e))
            if lane.m.qemu.poll() is not None:
                break


def report(lane, started):
    lane.figures["lane"] = f"{time.monotonic() - started:.0f} s"
    for name, value in lane.figures.items():
        print(f"  {name}: {value}")
    print(f"{lane.passed} passed, {lane.failed} failed")
    return 1 if lane.failed else 0


def main():
    work, kernel, initramfs = sys.argv[1:4]
    # A time-out from outside still powers the machine off through finally.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    started = time.monotonic()
    m = machine.Machine(work, kernel, initramfs)
    lane = Lane(m)
    lane.figures["boot"] = f"{m.boot_seconds:.1f} s"
    try:
        # The board's far end and its control transfers are held for the
        # whole lane; its first enumeration may still be under way.
        lane.cmd("far /dev/ttyGS0")
        lane.far_now = ACM["far"]
        lane.cmd("monitor /run/board-usbmon")
        lane.wait_path(ACM["link"])
        for driver in CHIPS:
            lane.wait_path(driver["link"])
            lane.chip_bound(driver)
        run_rows(lane, checks(), sys.argv[4] if len(sys.argv) > 4 else "")
    finally:
        m.close()
    return report(lane, started)


if __name__ == "__main__":
    sys.exit(main())
