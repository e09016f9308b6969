# SPDX-License-Identifier: GPL-2.0-or-later
"""The emulated machine and what the host holds of it: the console on which
the probe takes commands, the far ends of the ports, QMP for plugging the
adapter, and the trace in which the UART models tell what they run."""

import ctypes
import json
import lzma
import os
import pty
import re
import signal
import socket
import subprocess
import threading
import time


def uncompressed_kernel(bzimage, out):
    """The kernel inside a compressed image, as an ELF file that QEMU boots
    directly: unpacking it under emulation costs seconds."""
    data = open(bzimage, "rb").read()
    at = data.find(b"\xfd7zXZ\x00")
    while at >= 0:
        try:
            elf = lzma.LZMADecompressor().decompress(data[at:])
            if elf[:4] == b"\x7fELF":
                open(out, "wb").write(elf)
                return out
        except lzma.LZMAError:
            pass
        at = data.find(b"\xfd7zXZ\x00", at + 1)
    raise RuntimeError("no xz-packed kernel found in " + bzimage)


def hardware_kvm():
    """Only a hardware KVM module runs a stock kernel; a /dev/kvm that opens
    is not enough."""
    return os.path.exists("/dev/kvm") and any(
        os.path.isdir("/sys/module/" + m) for m in ("kvm_intel", "kvm_amd"))


def die_with_parent():
    """However the lane ends, the machine goes with it."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def connect_unix(path, timeout=30):
    end = time.monotonic() + timeout
    while True:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > end:
                raise
            time.sleep(0.02)


class FarEnd:
    """The other end of a port's line: what the guest sends is collected, what
    the host sends goes in."""

    def __init__(self, path):
        self.sock = connect_unix(path)
        self.buf = bytearray()
        self.first = self.last = None
        self.lock = threading.Condition()
        # A board's shell: what comes is sent back before more is read.
        self.echo = False
        threading.Thread(target=self._reader, daemon=True).start()

    def _reader(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            if self.echo:
                self.sock.sendall(data)
            with self.lock:
                now = time.monotonic()
                if self.first is None:
                    self.first = now
                self.last = now
                self.buf += data
                self.lock.notify_all()

    def clear(self):
        with self.lock:
            self.buf.clear()
            self.first = self.last = None

    def send(self, data):
        self.sock.sendall(data)

    def wait_for(self, text, timeout):
        end = time.monotonic() + timeout
        with self.lock:
            while text not in self.buf and time.monotonic() < end:
                self.lock.wait(0.1)
            return text in self.buf

    def wait_bytes(self, n, timeout):
        end = time.monotonic() + timeout
        with self.lock:
            while len(self.buf) < n and time.monotonic() < end:
                self.lock.wait(0.1)
            return bytes(self.buf)


class Console:
    """The probe's command line over the first 16550. Kernel messages share
    it; only lines that start with @ are the probe's."""

    def __init__(self, path, log):
        self.sock = connect_unix(path)
        self.log = log
        self.pending = b""

    def _line(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("the probe did not answer")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise EOFError("the console closed")
            self.log.write(data)
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return line.strip(b"\r").decode(errors="replace")

    def wait_for(self, word, timeout):
        while True:
            line = self._line(timeout)
            if line.startswith(word):
                return line

    def cmd(self, text, timeout=60):
        # The log shows each command before its answer.
        self.log.write(b"> " + text[:200].encode() + b"\n")
        self.sock.sendall(text.encode() + b"\n")
        while True:
            # The machine's clock may run slower than the host's.
            line = self._line(timeout * 3 + 5)
            if line.startswith("@ok") or line.startswith("@no"):
                return line.startswith("@ok"), line[4:]


class Qmp:
    def __init__(self, path):
        self.sock = connect_unix(path)
        self.file = self.sock.makefile("rwb")
        self.events = []
        self.file.readline()
        self.execute("qmp_capabilities")

    def _read(self, timeout):
        self.sock.settimeout(timeout)
        return json.loads(self.file.readline())

    def execute(self, command, timeout=30, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.file.write(json.dumps(message).encode() + b"\n")
        self.file.flush()
        while True:
            reply = self._read(timeout)
            if "event" in reply:
                self.events.append(reply["event"])
            elif "return" in reply:
                return reply["return"]
            elif "error" in reply:
                raise RuntimeError(f"{command}: {reply['error']}")

    def wait_event(self, name, timeout=30):
        end = time.monotonic() + timeout
        while name not in self.events:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no " + name)
            reply = self._read(left)
            if "event" in reply:
                self.events.append(reply["event"])
        self.events.remove(name)


class Trace:
    """QEMU's trace log: a window is the text written between two offsets."""

    def __init__(self, path):
        self.path = path

    def offset(self):
        try:
            return os.path.getsize(self.path)
        except OSError:
            return 0

    def since(self, start):
        with open(self.path, "rb") as f:
            f.seek(start)
            return f.read().decode(errors="replace")


UART_PARAMETERS = re.compile(
    r"serial_update_parameters baudrate=(\d+) parity='(.)' data=(\d+) stop=(\d+)")
UART_WRITE = re.compile(r"serial_write .*addr 0x([0-9a-f]+) val 0x([0-9a-f]+)")
FTDI_BAUD = re.compile(r"usb_serial_set_baud .*?(\d+)\s*$", re.M)
FTDI_DATA = re.compile(r"usb_serial_set_data .*?parity=(.), data=(\d+), stop=(\d+)")
FTDI_CONTROL = re.compile(r"usb_serial_handle_control .*control 0x([0-9a-f]+), value 0x([0-9a-f]+)")
# usbmon's text for the ACM class requests: the device's address, and the
# value or the data of SET_LINE_CODING (0x20) and SET_CONTROL_LINE_STATE (0x22).
ACM_LINE_CODING = re.compile(r" S Co:\d+:(\d+):0 s 21 20 0000 [0-9a-f]{4} 0007 7 = "
                             r"([0-9a-f]{8}) ([0-9a-f]{6})")
ACM_CONTROL = re.compile(r" S Co:\d+:(\d+):0 s 21 22 ([0-9a-f]{4}) ")


class Machine:
    """One boot of the test machine; always powered off by close()."""

    def __init__(self, work, kernel, initramfs):
        self.work = work
        self.held_master, held_slave = pty.openpty()
        held_path = os.ttyname(held_slave)
        accel = "kvm" if hardware_kvm() else "tcg"
        sock = lambda name: os.path.join(work, name)
        command = [
            "qemu-system-x86_64", "-M", "pc", "-accel", accel, "-m", "512", "-smp", "1",
            "-nodefaults", "-display", "none", "-no-reboot",
            "-kernel", kernel, "-initrd", initramfs,
            "-append", "console=ttyS0 loglevel=3 panic=-1",
            "-chardev", f"socket,id=con,path={sock('con')},server=on,wait=off",
            "-chardev", f"socket,id=dut,path={sock('dut')},server=on,wait=off",
            # A host pty has no modem lines: the port behind it sees CTS low.
            "-chardev", f"serial,id=held,path={held_path}",
            # Only a mux makes a break (on ctrl-a b); it has no modem lines
            # of its own either, so it gets a port of its own.
            "-chardev", f"socket,id=brk,path={sock('brk')},server=on,wait=off,mux=on",
            "-serial", "chardev:con", "-serial", "chardev:dut", "-serial", "chardev:held",
            "-serial", "chardev:brk",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", f"socket,id=ftdi,path={sock('ftdi')},server=on,wait=off",
            # QEMU makes the serial number of the port path, which changes at
            # a replug: the by-id link must keep its name, as on a real chip.
            "-device", "usb-serial,chardev=ftdi,id=adapter,bus=xhci.0,serial=lane",
            "-qmp", f"unix:{sock('qmp')},server=on,wait=off",
            "-D", sock("trace.log"),
        ]
        if accel == "tcg" and not os.environ.get("LANE_REAL_TIME"):
            # The machine's clock counts its own instructions (8 ns each), so
            # that a busy host does not stretch the times the lane measures
            # and judges. LANE_REAL_TIME=1 lets the host's load reach the
            # machine instead, as on a loaded real one.
            command += ["-icount", "shift=3,sleep=on"]
        for event in ("serial_update_parameters", "usb_serial_set_baud", "usb_serial_set_data",
                      "usb_serial_handle_control"):
            command += ["-trace", event]
        self.log = open(sock("console.log"), "wb")
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        self.started = time.monotonic()
        self.console = Console(sock("con"), self.log)
        self.dut = FarEnd(sock("dut"))
        self.ftdi = FarEnd(sock("ftdi"))
        self.brk = FarEnd(sock("brk"))
        self.qmp = Qmp(sock("qmp"))
        self.trace = Trace(sock("trace.log"))
        threading.Thread(target=self._drain_held, daemon=True).start()
        self.console.wait_for("@ready", 120)
        self.boot_seconds = time.monotonic() - self.started

    def _drain_held(self):
        while True:
            try:
                if not os.read(self.held_master, 65536):
                    return
            except OSError:
                return

    def trace_writes(self, on):
        self.qmp.execute("trace-event-set-state", name="serial_write", enable=on)

    def unplug(self):
        self.qmp.execute("device_del", id="adapter")
        self.qmp.wait_event("DEVICE_DELETED")

    def replug(self):
        self.qmp.execute("device_add", driver="usb-serial", chardev="ftdi", id="adapter",
                         bus="xhci.0", serial="lane")

    # The CDC-ACM board is a gadget in the machine, on the dummy UDC: taking
    # it off the UDC is the unplug.
    def _board_udc(self, name):
        text = (name + "\n").encode().hex()
        return self.console.cmd(f"write /sys/kernel/config/usb_gadget/board/UDC {text}")[0]

    def board_unplug(self):
        return self._board_udc("")

    def board_replug(self):
        return self._board_udc("dummy_udc.0")

    def close(self):
        try:
            self.console.cmd("bye", timeout=5)
        except Exception:
            pass
        try:
            self.qmp.execute("quit", timeout=5)
        except Exception:
            pass
        try:
            self.qemu.wait(10)
        except subprocess.TimeoutExpired:
            self.qemu.kill()
            self.qemu.wait()
