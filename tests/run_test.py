#!/usr/bin/env python3
"""End-to-end runs of the built copybench: the whole output byte for byte,
the key wait with standard input at /dev/null, a pipe and a terminal, the
terminal restored when a signal ends the wait, signals ignored by the
parent left ignored, and output that fails.

A run prints a cell every few milliseconds, so every wait for its output
gives up once the output has stalled for STALL_SECONDS, or as soon as the
run waits for its key without the awaited bytes: a run that stops short of
them fails in seconds, not at CTest's timeout.

Usage: run_test.py PATH_TO_COPYBENCH
"""
import concurrent.futures
import fcntl
import os
import pty
import re
import select
import signal
import subprocess
import sys
import termios
import time
import types
import unittest

from code_sizes import code_sizes

COPYBENCH = None

COLUMNS = [
    # name, description 1, description 2, routine symbol (None: the library)
    ("_imp__strcpy", "CRT", "strcpy", None),
    ("MemCo1", "rep movsd", "dest-al", "MemCo1"),
    ("MemCo2", "movdqa", "psllq", "MemCo2"),
    ("MemCoC3", "lps+hps", "src+dest", "MemCoC3"),
    ("MemCoP4", "movdqa", "dest-al", "MemCoP4"),
    ("MemCoC2", "movdqa", "src-al", "MemCoC2"),
    ("MemCoL", "Vortel", "library", "MemCoL"),
]
LABELS = ["2048, d0s0-0", "2048, d1s1-0", "2048, d7s7-0", "2048, d7s8-1", "2048, d7s9-2",
          "2048, d8s7+1", "2048, d8s8-0", "2048, d8s9-1", "2048, d9s7+2", "2048, d9s8+1",
          "2048, d9s9-0", "2048, d15s15"]
OK_TEXT = b"\r\n\n--- ok ---\r"

# No output for this long means the run has stopped, even on a loaded
# machine; a whole run alone takes about two seconds.
STALL_SECONDS = 10
# The longest a run may take, its output coming or not.
RUN_SECONDS = 60


# The one line a run may write to standard error: where the serialising CPUID
# varies too much for the cells (a virtual machine's hypervisor exit).
WARNING = (r"copybench: warning: the serialising CPUID varies too much here for the cells to be "
           r"measurements: an empty 50-pass loop reads [1-9][0-9]* ticks, and a routine of no "
           r"work reads ([1-9][0-9]*) ticks per call below its median \(limit 4\); copysweep, "
           r"which serialises with LFENCE, measures this machine")


def check_errors(self, errors, line_end=b"\n"):
    """Standard error holds nothing or the warning alone, its figure past the
    limit it names."""
    if errors == b"":
        return
    text = errors.decode()
    match = re.fullmatch(WARNING + re.escape(line_end.decode()), text)
    self.assertIsNotNone(match, text)
    self.assertGreater(int(match[1]), 4)


def cell(text):
    return (" " + text.rjust(8)[:8]).encode()


def expected_header():
    sizes = code_sizes(COPYBENCH, [c[3] for c in COLUMNS if c[3]])
    lines = [
        ("Algo", [c[0] for c in COLUMNS]),
        ("Description", [c[1] for c in COLUMNS]),
        ("", [c[2] for c in COLUMNS]),
        ("Code size", [str(sizes[c[3]]) if c[3] else "?" for c in COLUMNS]),
    ]
    header = b""
    for label, cells in lines:
        header += b" \r\n" + label.ljust(12).encode() + b"".join(cell(t[:8]) for t in cells)
    return header + b" \r\n" + b"-" * 75


def expected_processor_line():
    """The brand as the kernel reports it, and the SSE level from the flags."""
    brand, flags = "", set()
    with open("/proc/cpuinfo") as info:
        for line in info:
            key, _, value = line.partition(":")
            if key.strip() == "model name" and not brand:
                brand = value.strip()
            if key.strip() == "flags" and not flags:
                flags = set(value.split())
    level = sum(flag in flags for flag in ("sse", "sse2", "pni", "ssse3"))
    return brand, level


class WholeOutput(unittest.TestCase):
    def test_output_is_the_table_byte_for_byte(self):
        with subprocess.Popen([COPYBENCH], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as proc:
            try:
                out = read_until(proc, None)
                self.assertEqual(proc.wait(timeout=10), 0)
                check_errors(self, proc.stderr.read())
            finally:
                proc.kill()
        check_whole_output(self, out)


def check_whole_output(self, out):
    """The processor line, fourteen CRs, the header with the code sizes of
    COPYBENCH as built, twelve rows of seven cells, the closing bytes."""
    # Processor line: the brand, maybe trailing spaces, the level.
    brand, level = expected_processor_line()
    crs = out.index(b"\r" * 14)
    line = out[:crs].decode()
    self.assertTrue(line.startswith(brand), line)
    self.assertRegex(line[len(brand):], r"^ * \(SSE%d\)\r\n$" % level)
    rest = out[crs + 14:]
    self.assertFalse(rest.startswith(b"\r"), "exactly fourteen CRs")

    header = expected_header()
    self.assertEqual(rest[:len(header)], header)
    rest = rest[len(header):]

    closing = b"\r\n" + OK_TEXT + b"\r\n"
    self.assertTrue(rest.endswith(closing), rest[-40:])
    rows = rest[:-len(closing)]
    row_size = 3 + 12 + 9 * len(COLUMNS)
    self.assertEqual(len(rows), row_size * len(LABELS))
    for index, label in enumerate(LABELS):
        row = rows[index * row_size:(index + 1) * row_size]
        self.assertEqual(row[:15], b" \r\n" + label.encode())
        for column in range(len(COLUMNS)):
            text = row[15 + 9 * column:24 + 9 * column].decode()
            self.assertRegex(text, r"^ +-?[0-9]+$", "%s column %d" % (label, column + 1))


def read_until(proc, marker):
    """Reads the output of proc until marker shows up (None: until the
    output ends); returns it all.  Fails once the output stalls for
    STALL_SECONDS, or at once when proc stops to wait for input (it has
    reached its key wait) before the marker came, or when the run takes
    RUN_SECONDS."""
    data = b""
    start = last = time.monotonic()
    while marker is None or marker not in data:
        now = time.monotonic()
        stalled = now - last > STALL_SECONDS
        waiting = now - last > 0.5 and waits_for_input(proc.pid)
        if stalled or waiting or now - start > RUN_SECONDS:
            raise AssertionError("waiting for %r: %s, after %r" % (
                marker if marker is not None else "the end",
                "no output for %d s" % STALL_SECONDS if stalled else
                "the run waits for input" if waiting else
                "no end after %d s" % RUN_SECONDS, data[-40:]))
        if not select.select([proc.stdout], [], [], 0.1)[0]:
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            if marker is None:
                return data
            raise AssertionError("output ended before %r, after %r" % (marker, data[-40:]))
        data += chunk
        last = time.monotonic()
    return data


def waits_for_input(pid):
    """Whether process pid is blocked in read or poll, as copybench is only
    at its key wait."""
    try:
        with open("/proc/%d/syscall" % pid) as call:
            number = call.read().split()[0]
    except (OSError, IndexError):
        return False
    return number in ("0", "7", "271")  # read, poll, ppoll


class KeyWait(unittest.TestCase):
    def test_pipe_ends_the_wait_at_its_first_byte(self):
        with subprocess.Popen([COPYBENCH], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE) as proc:
            try:
                read_until(proc, OK_TEXT)
                time.sleep(0.3)
                self.assertIsNone(proc.poll(), "waits for its key")
                proc.stdin.write(b"k")
                proc.stdin.flush()
                self.assertEqual(proc.wait(timeout=10), 0)
                self.assertEqual(proc.stdout.read(), b"\r\n")
            finally:
                proc.kill()

    def test_closed_input_ends_the_wait(self):
        run = subprocess.run([COPYBENCH], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             timeout=RUN_SECONDS, preexec_fn=lambda: os.close(0))
        self.assertEqual(run.returncode, 0)

    def test_terminal_ends_on_any_key_consumes_it_and_keeps_its_settings(self):
        # Ctrl-C, Ctrl-\\, Ctrl-Z, Ctrl-S and Ctrl-Q are keys like any other:
        # no signal keys and no flow control during the wait.
        keys = [b"k", b"\x03", b"\x1c", b"\x1a", b"\x13", b"\x11"]
        results = in_parallel(lambda key: self.run_on_terminal(key=key), keys)
        for key, run in zip(keys, results):
            with self.subTest(key=key):
                self.assertEqual(run.lflag & (termios.ICANON | termios.ECHO | termios.ISIG), 0)
                self.assertEqual(run.code, 0)
                self.assertEqual(run.tail, b"\r\n")
                self.assertTrue(run.settings_kept)
                self.assertEqual(run.left, b"", "the key is consumed")

    def test_termination_signal_restores_the_terminal_and_ends_as_the_signal(self):
        results = in_parallel(lambda number: self.run_on_terminal(signal_number=number),
                              TERMINATION_SIGNALS)
        for number, run in zip(TERMINATION_SIGNALS, results):
            with self.subTest(signal=number.name):
                self.assertEqual(run.code, -number)
                self.assertEqual(run.tail, b"")
                self.assertTrue(run.settings_kept)

    def test_termination_signal_ignored_at_start_stays_ignored(self):
        # Ignored by the parent (nohup, a shell's background job): no
        # handler for it during the wait, where it then does nothing; the
        # other three are caught as ever, and the key ends the run.
        results = in_parallel(
            lambda number: self.run_on_terminal(key=b"k", signal_number=number, ignored=True),
            TERMINATION_SIGNALS)
        for number, run in zip(TERMINATION_SIGNALS, results):
            with self.subTest(signal=number.name):
                self.assertEqual(run.dispositions, {other: "ignored" if other == number
                                                    else "caught"
                                                    for other in TERMINATION_SIGNALS})
                self.assertTrue(run.waited_through_signal, "the signal ended the wait")
                self.assertEqual(run.code, 0)
                self.assertEqual(run.tail, b"\r\n")
                self.assertTrue(run.settings_kept)

    def run_on_terminal(self, key=None, signal_number=None, ignored=False):
        """Runs copybench on a terminal of its own (with signal_number
        ignored from the start when ignored is true), types early input
        during the run, then at the key wait sends the signal, if any, and
        the key, if any.  Returns the exit status (code), the output after
        "--- ok ---" (tail), whether the terminal settings are as before
        (settings_kept), the local flags (lflag) and the termination
        signals' dispositions (dispositions) during the wait, whether the
        wait outlasted the signal (waited_through_signal), and what input
        is left unread (left)."""
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if ignored:
                signal.signal(signal_number, signal.SIG_IGN)

        run = types.SimpleNamespace(waited_through_signal=None)
        try:
            with subprocess.Popen([COPYBENCH], stdin=slave, stdout=subprocess.PIPE,
                                  preexec_fn=own_terminal) as proc:
                try:
                    os.write(master, b"early\n")  # typed during the run: discarded
                    read_until(proc, OK_TEXT)
                    time.sleep(0.3)
                    self.assertIsNone(proc.poll(), "keys typed during the run do not count")
                    run.lflag = termios.tcgetattr(slave)[3]
                    run.dispositions = signal_dispositions(proc.pid)
                    if signal_number is not None:
                        proc.send_signal(signal_number)
                    if key is not None:
                        if signal_number is not None:
                            time.sleep(0.3)
                            run.waited_through_signal = proc.poll() is None
                        os.write(master, key)
                    run.code = proc.wait(timeout=10)
                    run.tail = proc.stdout.read()
                finally:
                    proc.kill()
            run.settings_kept = termios.tcgetattr(slave) == before
            # Whatever input is still queued, readable without a line end.
            raw = termios.tcgetattr(slave)
            raw[3] &= ~termios.ICANON
            raw[6][termios.VMIN], raw[6][termios.VTIME] = 0, 0
            termios.tcsetattr(slave, termios.TCSANOW, raw)
            run.left = os.read(slave, 100) if select.select([slave], [], [], 0.2)[0] else b""
            return run
        finally:
            os.close(master)
            os.close(slave)


TERMINATION_SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT]


def signal_dispositions(pid):
    """Each termination signal of process pid: "ignored", "caught" or
    "default", from its /proc status."""
    masks = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("SigIgn", "SigCgt"):
                masks[name] = int(value, 16)
    dispositions = {}
    for number in TERMINATION_SIGNALS:
        bit = 1 << (number - 1)
        dispositions[number] = ("ignored" if masks["SigIgn"] & bit else
                                "caught" if masks["SigCgt"] & bit else "default")
    return dispositions


def in_parallel(action, items):
    """action(item) for every item, each in a thread of its own; results in
    the order of items."""
    with concurrent.futures.ThreadPoolExecutor(len(items)) as pool:
        return list(pool.map(action, items))


class FailedOutput(unittest.TestCase):
    def test_refused_output_ends_the_run_at_once_with_code_1(self):
        def run_with(stdout_setup):
            start = time.monotonic()
            run = subprocess.run([COPYBENCH], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 timeout=RUN_SECONDS, **stdout_setup)
            return run, time.monotonic() - start

        with open("/dev/full", "wb") as full:
            cases = [("/dev/full", {"stdout": full}),
                     ("closed", {"stdout": subprocess.DEVNULL,
                                 "preexec_fn": lambda: os.close(1)})]
            for what, setup in cases:
                with self.subTest(stdout=what):
                    run, seconds = run_with(setup)
                    self.assertEqual(run.returncode, 1)
                    lines = run.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, run.stderr)
                    self.assertRegex(lines[0], r"^copybench: cannot write to standard output: \S")
                    self.assertLess(seconds, 1.0, "ends before measuring")

    def test_reader_closing_the_pipe_ends_the_run_by_sigpipe(self):
        proc = subprocess.Popen([COPYBENCH], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        proc.stdout.read(1)
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=RUN_SECONDS), -signal.SIGPIPE)
        check_errors(self, proc.stderr.read())
        proc.stderr.close()


if __name__ == "__main__":
    COPYBENCH = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
