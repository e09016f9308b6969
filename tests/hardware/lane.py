# SPDX-License-Identifier: GPL-2.0-or-later
"""The checks on real drivers: vok runs in the test machine on the 8250
driver's 16550 and on ftdi_sio's FTDI adapter, while the host holds the far
ends, plugs the adapter and reads the UART models' own view of the line.
Prints one PASS or FAIL line per check and a closing count.

Usage: lane.py WORK-DIR KERNEL INITRAMFS [CHECK]   (CHECK: run only the rows of that name)"""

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


def pattern(n):
    return bytes(k & 0xFF for k in range(n))


class Lane:
    def __init__(self, m):
        self.m = m
        self.c = m.console
        self.passed = self.failed = 0
        self.figures = {}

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
        self.cmd(f"spawn {uid} {' '.join(options)} {dev}")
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

    def warnings(self):
        text = self.tail(100000)
        return [w.decode() for w in re.findall(rb"Warning: ([^\x1b]*)", text)]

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

    # What the models saw in a stretch of the trace.
    def model_frame(self, driver, text):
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
        if driver["kind"] == "uart":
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
        if driver["kind"] == "uart":
            self.m.trace_writes(True)
        start = self.m.trace.offset()
        ok = self.start(driver["dev"], options)
        text = self.m.trace.since(start)
        if driver["kind"] == "uart":
            self.m.trace_writes(False)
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
        drops = self.line_drops(driver, text)
        self.result(f"{driver['name']} DTR and RTS stay high connecting at {rate}", drops == 0,
                    f"{drops} drops")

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
        if driver["kind"] == "uart":
            self.m.trace_writes(True)
        ok = self.start(driver["dev"])
        start = self.m.trace.offset()
        self.keys(CTRL_T + b"b" + CTRL_T + b"v")
        self.expect(b"vok v")
        text = self.m.trace.since(start)
        if driver["kind"] == "uart":
            self.m.trace_writes(False)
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
        far = self.m.dut if driver["kind"] == "uart" else self.m.ftdi
        ok = self.start(driver["dev"], ["-b", "115200"])
        self.cmd("mark")
        sender = threading.Thread(target=far.send, args=(pattern(MiB),), daemon=True)
        sender.start()
        got, elapsed = self.cmd(f"data {MiB} 240000", 300)
        rate_in = MiB / (int(elapsed) / 1000) / 1024 if got else 0
        self.result(f"{driver['name']} 1 MiB from the device, exact", ok and got,
                    f"{rate_in:.0f} KiB/s" if got else elapsed)
        far.clear()
        started = time.monotonic()
        self.cmd(f"pattern {MiB}")
        received = far.wait_bytes(MiB, 240)
        exact = received == pattern(MiB)
        rate_out = MiB / (far.last - started) / 1024 if exact else 0
        quit_ok, how = self.quit()
        self.result(f"{driver['name']} 1 MiB typed to the device, exact", ok and exact and quit_ok,
                    f"{rate_out:.0f} KiB/s" if exact else f"{len(received)} bytes came, {how}")
        self.figures[f"{driver['name']} throughput"] = f"{rate_in:.0f} KiB/s from the device, " \
                                                       f"{rate_out:.0f} KiB/s to it"

    def held_line(self, ending):
        """`-f hard` on a port whose CTS is low: nothing typed goes out."""
        name, key, signal, paste = ending
        ok = self.start("/dev/ttyS2", ["-f", "hard"])
        self.cmd(f"paste {paste}")
        self.cmd("settle 500")
        t0 = time.monotonic()
        if key:
            self.keys(key)
        else:
            self.cmd(f"signal {signal}")
        got, how = self.exit(5000)
        self.figures[f"held {name}"] = f"{time.monotonic() - t0:.2f} s"
        want = "exit 0 restored" if key else "exit 1 restored"
        self.cmd("drop-keys")
        self.result(f"16550 held by flow control: {name} ends vok", ok and got and how == want,
                    how)

    def wait_node(self, timeout=30):
        end = time.monotonic() + timeout
        while not self.cmd("resolve /dev/ttyUSB0")[0]:
            if time.monotonic() > end:
                return False
            time.sleep(0.1)
        return True

    def unplug(self, what):
        typing = what == "under typing"
        # As a user in the dialout group: udev gives the new node its group a
        # moment after the node appears.
        ok = self.start("/dev/ttyUSB0", uid=1000 if what == "idle" else 0)
        fds_before = self.cmd("fds")[1]
        self.cmd("watch /dev/ttyUSB0")
        if typing:
            self.cmd("paste 3000000")
            self.cmd("settle 300")
        if what == "right after a device flood":
            # QEMU's FTDI model crashes when it is unplugged with host data
            # still on its way in: the flood ends as the last byte is shown.
            self.cmd("mark")
            self.m.ftdi.send(pattern(MiB // 4))
            ok = self.cmd(f"data {MiB // 4} 120000", 180)[0] and ok
        self.m.unplug()
        gone, _ = self.expect(b"Disconnected", 20000)
        # The message comes from a check of the node: plugging in right
        # after it leaves a wait that only polls nearly a second to go.
        waiting, _ = self.expect(b"Waiting for tty device", 20000)
        self.m.replug()
        back, connected_at = self.expect(b"Connected", 20000)
        appeared = int(self.cmd("appeared")[1])
        self.cmd("drop-keys")
        self.keys(CTRL_T + b"v")
        self.expect(b"vok v")
        fds_after = self.cmd("fds")[1]
        warnings = self.warnings()
        quit_ok, how = self.quit()
        self.m.ftdi.clear()
        self.result(f"ftdi_sio unplug and replug {what}",
                    ok and gone and waiting and back and quit_ok,
                    how)
        self.result(f"ftdi_sio descriptors after a replug {what}",
                    int(fds_before) > 0 and fds_before == fds_after,
                    f"{fds_before} before, {fds_after} after")
        write_warnings = warnings.count("Could not write to tty device")
        refused = sum("Permission denied" in w for w in warnings)
        self.result(f"ftdi_sio warnings on a replug {what}",
                    write_warnings <= 1 and refused == 0 and len(warnings) <= 2,
                    f"{len(warnings)} warnings: {sorted(set(warnings))}")
        if back and appeared >= 0:
            latency = connected_at - appeared
            self.figures[f"reconnect {what}"] = f"{latency} ms from the node to Connected"
            self.result(f"ftdi_sio connects as the node appears {what}", latency < 500,
                        f"{latency} ms")
        else:
            self.result(f"ftdi_sio connects as the node appears {what}", False, "no reconnect")

    def no_autoconnect(self):
        ok = self.start("/dev/ttyUSB0", ["-n"])
        self.m.unplug()
        got, how = self.exit(20000)
        said = b"Could not read from tty device" in self.tail()
        self.m.replug()
        back = self.wait_node()
        self.result("ftdi_sio -n ends on an unplug", ok and got and how.startswith("exit 1") and
                    said and back, how)

    def listing(self):
        self.cmd("spawn 0 -L")
        got, how = self.exit(10000)
        names = [n.decode() for n in re.findall(rb"(/dev/serial/by-id/[^\r\n]+)", self.tail())]
        target = self.cmd("resolve " + names[0])[1] if names else ""
        connected = bool(names) and self.start(names[0])
        if connected:
            connected = self.quit()[0]
        self.result("ftdi_sio -L lists the by-id link, and vok runs on it",
                    got and target == "/dev/ttyUSB0" and connected, f"{names} -> {target}")


def checks():
    """The table: each row a check of the lane, on both drivers where it
    applies (QEMU's FTDI model has no loopback and never delivers a break)."""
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
    rows.append((Lane.loopback, UART))
    rows.append((Lane.break_in, UART))
    # A short paste fits the driver's buffer, so the break's turn comes while
    # the driver still holds output: the break must not wait for it for ever.
    for ending in (("ctrl-t q", CTRL_T + b"q", 0, 20000), ("SIGTERM", None, 15, 20000),
                   ("SIGHUP", None, 1, 20000), ("SIGINT", None, 2, 20000),
                   ("ctrl-t b, then ctrl-t q", CTRL_T + b"b" + CTRL_T + b"q", 0, 1000)):
        rows.append((Lane.held_line, ending))
    rows.append((Lane.listing,))
    for what in ("idle", "under typing", "right after a device flood"):
        rows.append((Lane.unplug, what))
    rows.append((Lane.no_autoconnect,))
    return rows


def main():
    work, kernel, initramfs = sys.argv[1:4]
    # A time-out from outside still powers the machine off through finally.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    started = time.monotonic()
    m = machine.Machine(work, kernel, initramfs)
    lane = Lane(m)
    lane.figures["boot"] = f"{m.boot_seconds:.1f} s"
    try:
        only = sys.argv[4] if len(sys.argv) > 4 else ""
        for row in checks():
            check, args = row[0], row[1:]
            if only not in check.__name__:
                continue
            try:
                check(lane, *args)
            except Exception as e:  # a broken check is a failed one; the lane goes on
                lane.result(f"{check.__name__} {args}", False, repr(e))
                if m.qemu.poll() is not None:
                    break
    finally:
        m.close()
    lane.figures["lane"] = f"{time.monotonic() - started:.0f} s"
    for name, value in lane.figures.items():
        print(f"  {name}: {value}")
    print(f"{lane.passed} passed, {lane.failed} failed")
    return 1 if lane.failed else 0


if __name__ == "__main__":
    sys.exit(main())
