# SPDX-License-Identifier: GPL-2.0-or-later
"""The lane on a real arm64 kernel: vok runs in QEMU's `virt` machine on the
amba-pl011 driver's PL011 (ttyAMA0), the UART of the Raspberry Pi, while the
host holds the far end of its line and reads from QEMU's trace what the
model's registers are given. The probe's console is virtio's hvc0, so the
PL011 is vok's alone. The rows and their report are the amd64 lane's.

Usage: arm64.py WORK-DIR KERNEL INITRAMFS [CHECK]
  CHECK: run only the rows of that check (rate, frame, ...)"""

import os
import re
import signal
import subprocess
import sys
import time

import lane
import machine

PL011 = {"name": "pl011", "dev": "/dev/ttyAMA0", "kind": "uart"}
# The clock the device tree gives the PL011 (apb-pclk). QEMU's model is not
# told it and traces a rate of 0: what the line runs follows from the
# divisor the driver writes, in 64ths, against this clock.
CLOCK = 24000000
# rate asked: what the PL011 runs, what the driver reports in the termios
# record. The driver rounds the divisor to the nearest 64th and reports the
# rate asked; it takes nothing above a sixteenth of the clock (1.5 Mbaud)
# and falls back to 9600 instead, which it reports.
RATES = {
    9600: (9600, 9600),
    115200: (115246.1, 115200),
    230400: (230215.8, 230400),
    250000: (250000, 250000),
    460800: (461538.5, 460800),
    921600: (923076.9, 921600),
    1000000: (1000000, 1000000),
    1500000: (1500000, 1500000),
    12345: (12345.7, 12345),
    3000000: (9600, 9600),
}
DIVISOR = re.compile(r"pl011_baudrate_change .*ibrd: (\d+), fbrd: (\d+)")
# Writes to UARTLCR_H, the frame and the break.
LINE_CONTROL = re.compile(r"pl011_write addr 0x0*2c value 0x([0-9a-f]+)")
LCRH_BRK, LCRH_PEN, LCRH_EPS, LCRH_STP2 = 0x01, 0x02, 0x04, 0x08
# termios c_cflag bits, as arm64 has them.
CSIZE, CSTOPB, PARENB, PARODD = 0o60, 0o100, 0o400, 0o1000


class Arm64Machine(machine.Machine):
    """One boot of the arm64 machine; the host's side is the amd64 lane's."""

    def __init__(self, work, kernel, initramfs):
        self.work = work
        sock = lambda name: os.path.join(work, name)
        command = [
            "qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-accel", "tcg",
            "-m", "512", "-smp", "1", "-nodefaults", "-display", "none", "-no-reboot",
            "-kernel", kernel, "-initrd", initramfs,
            "-append", "console=hvc0 loglevel=3 panic=-1",
            "-device", "virtio-serial-device",
            "-chardev", f"socket,id=con,path={sock('con')},server=on,wait=off",
            "-device", "virtconsole,chardev=con",
            "-chardev", f"socket,id=dut,path={sock('dut')},server=on,wait=off",
            "-serial", "chardev:dut",
            "-qmp", f"unix:{sock('qmp')},server=on,wait=off",
            "-D", sock("trace.log"), "-trace", "pl011_baudrate_change",
        ]
        if not os.environ.get("LANE_REAL_TIME"):
            # As on amd64: the machine's clock counts its own instructions,
            # so that a busy host slows the lane down without the probe's
            # bounds running out.
            command += ["-icount", "shift=3,sleep=on"]
        self.log = open(sock("console.log"), "wb")
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=machine.die_with_parent)
        self.started = time.monotonic()
        self.console = machine.Console(sock("con"), self.log)
        self.dut = machine.FarEnd(sock("dut"))
        self.qmp = machine.Qmp(sock("qmp"))
        self.trace = machine.Trace(sock("trace.log"))
        self.console.wait_for("@ready", 120)
        self.boot_seconds = time.monotonic() - self.started

    def trace_writes(self, on):
        self.qmp.execute("trace-event-set-state", name="pl011_write", enable=on)


def frame_of(lcrh):
    parity = "N" if not lcrh & LCRH_PEN else "E" if lcrh & LCRH_EPS else "O"
    return parity, 5 + (lcrh >> 5 & 3), 2 if lcrh & LCRH_STP2 else 1


def runs(rate):
    return RATES.get(rate, (rate, rate))[0]


class Pl011Lane(lane.Lane):
    def model_frame(self, driver, text):
        """The rate and frame the PL011 was last given in `text`."""
        divisors = DIVISOR.findall(text)
        frames = LINE_CONTROL.findall(text)
        if not divisors or not frames:
            return None
        ibrd, fbrd = (int(d) for d in divisors[-1])
        quot = ibrd * 64 + fbrd
        rate = round(CLOCK * 4 / quot, 1) if quot else None
        return (rate,) + frame_of(int(frames[-1], 16))

    def record(self, dev):
        ok, text = self.cmd("settings " + dev)
        return bytes.fromhex(text) if ok else b""

    @staticmethod
    def record_frame(record):
        """The rate and frame a termios record asks the PL011 for. The probe
        sends arm64's termios2: four flag words, the line discipline, 19
        control characters, then the input and the output rate."""
        cflag = int.from_bytes(record[8:12], "little")
        ospeed = int.from_bytes(record[40:44], "little")
        parity = "N" if not cflag & PARENB else "O" if cflag & PARODD else "E"
        return (runs(ospeed), parity, 5 + ((cflag & CSIZE) >> 4), 2 if cflag & CSTOPB else 1)

    @staticmethod
    def close_to(seen, want):
        return seen is not None and seen[0] is not None and \
            abs(seen[0] - want[0]) <= want[0] * 0.0001 and seen[1:] == tuple(want[1:])

    # The checks.
    def connect(self, driver):
        """ttyAMA0 is the PL011 on amba-pl011, and not the kernel's console."""
        _, bound = self.cmd("resolve /sys/class/tty/ttyAMA0/device/driver")
        _, consoles = self.cmd("file /proc/consoles 0")
        consoles = bytes.fromhex(consoles).decode(errors="replace").split()
        _, uart = self.cmd("file /proc/tty/driver/ttyAMA 0")
        uart = re.findall(r"uart:(\S+ rev\d+)", bytes.fromhex(uart).decode(errors="replace"))
        ok = self.start(driver["dev"])
        exchanged = ok and self.exchange(driver, "on the PL011")
        quit_ok, how = self.quit()
        self.result("pl011 is amba-pl011's ttyAMA0, not the console: vok connects, data both ways",
                    bound.endswith("/uart-pl011") and uart == ["PL011 rev1"] and
                    "ttyAMA0" not in consoles and ok and exchanged and quit_ok,
                    f"driver {bound}, {uart}, consoles {consoles[:1]}, data both ways "
                    f"{exchanged}, {how}")

    def rate(self, driver, rate):
        want_runs, reports = RATES[rate]
        start = self.open_window(driver)
        ok = self.start(driver["dev"], ["-b", str(rate)])
        seen = self.model_frame(driver, self.close_window(driver, start))
        # While vok runs: at its exit the record is the one it found.
        tty = self.chip_speed(driver["dev"])
        warnings = self.warnings()
        # ctrl-t c goes on showing the rate asked, whatever the driver made of it.
        self.keys(lane.CTRL_T + b"c")
        listed, _ = self.expect(f"Baudrate: {rate}\x1b".encode(), 10000)
        quit_ok, how = self.quit()
        ok = ok and listed and quit_ok
        want = [] if reports == rate else [f"Device runs at {reports} baud, not {rate}"]
        self.result(f"pl011 rate {rate}",
                    ok and self.close_to(seen, (want_runs, "N", 8, 1)) and tty == reports and
                    warnings == want,
                    f"PL011 runs {seen and seen[0]}, tty reports {tty}, vok printed {warnings}, "
                    f"{how}")
        self.figures[f"pl011 rate {rate}"] = \
            f"PL011 runs {seen and seen[0]}, tty reports {tty}, vok printed {warnings or 'nothing'}"

    def frame(self, driver, options, want):
        asked = " ".join(options)
        rate, parity, data, stop = want
        ok, text, warnings, how = self.traced_run(driver, options, f"Databits: {data}")
        seen = self.model_frame(driver, text)
        reports = RATES.get(rate, (rate, rate))[1]
        want_warnings = [] if reports == rate else [f"Device runs at {reports} baud, not {rate}"]
        self.result(f"pl011 {asked} reaches the PL011",
                    ok and self.close_to(seen, (runs(rate), parity, data, stop)) and
                    warnings == want_warnings,
                    f"PL011 runs {seen}, warnings {warnings}, {how}")

    def break_out(self, driver):
        """ctrl-t b as the line carries it: the PL011's break bit set, then
        cleared. QEMU passes no break on to a socket, so the host's end
        sees none."""
        ok = self.start(driver["dev"])
        start = self.open_window(driver)
        self.keys(lane.CTRL_T + b"b" + lane.CTRL_T + b"v")
        self.expect(b"vok v")
        text = self.close_window(driver, start)
        quit_ok, how = self.quit()
        breaks = [int(v, 16) & LCRH_BRK for v in LINE_CONTROL.findall(text)]
        sent = 1 in breaks and 0 in breaks[breaks.index(1):]
        self.result("pl011 ctrl-t b sends a break", ok and quit_ok and sent,
                    f"break bit written {breaks}, {how}")

    def settings_back(self, driver):
        """At the exit the driver's record is the one vok found, and the
        PL011 runs its rate and frame again."""
        dev = driver["dev"]
        before = self.record(dev)
        start = self.open_window(driver)
        options = ["-b", "230400", "-d", "7", "-p", "even", "-s", "2"]
        ok = self.start(dev, options)
        during = self.record(dev)
        quit_ok, how = self.quit()
        after = self.record(dev)
        seen = self.model_frame(driver, self.close_window(driver, start))
        want = self.record_frame(before) if before else None
        self.result("pl011 settings put back at exit",
                    ok and quit_ok and before and during != before and after == before and
                    self.close_to(seen, want),
                    f"record {'kept' if after == before else 'changed'}, PL011 runs {seen} "
                    f"after, {want} before, {how}")


def checks():
    # The settings first, while the driver holds those of the boot.
    rows = [(Pl011Lane.connect, PL011), (Pl011Lane.settings_back, PL011), (Pl011Lane.data, PL011)]
    for rate in RATES:
        rows.append((Pl011Lane.rate, PL011, rate))
    for options, want in lane.CHIP_FRAMES:
        rows.append((Pl011Lane.frame, PL011, options, want))
    rows += [(Pl011Lane.break_out, PL011), (Pl011Lane.lines, PL011)]
    return rows


def main():
    work, kernel, initramfs = sys.argv[1:4]
    # A time-out from outside still powers the machine off through finally.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    started = time.monotonic()
    m = Arm64Machine(work, kernel, initramfs)
    pl011 = Pl011Lane(m)
    pl011.figures["boot"] = f"{m.boot_seconds:.1f} s"
    try:
        lane.run_rows(pl011, checks(), sys.argv[4] if len(sys.argv) > 4 else "")
    finally:
        m.close()
    return lane.report(pl011, started)


if __name__ == "__main__":
    sys.exit(main())
