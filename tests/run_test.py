#!/usr/bin/env python3
"""End-to-end runs of the built copybench: the whole output byte for byte,
the key wait with standard input at /dev/null, a pipe and a terminal, the
terminal restored when a signal ends the wait, and output that fails.

Usage: run_test.py PATH_TO_COPYBENCH
"""
import concurrent.futures
import fcntl
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time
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
        run = subprocess.run([COPYBENCH], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, b"")
        check_whole_output(self, run.stdout)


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


def read_until(stream_fd, marker, seconds):
    """Reads the process's output until marker shows up; returns it all."""
    data = b""
    deadline = time.monotonic() + seconds
    while marker not in data:
        if time.monotonic() > deadline:
            raise AssertionError("no %r within %s s" % (marker, seconds))
        chunk = os.read(stream_fd, 65536)
        if not chunk:
            raise AssertionError("output ended before %r" % marker)
        data += chunk
    return data


class KeyWait(unittest.TestCase):
    def test_pipe_ends_the_wait_at_its_first_byte(self):
        with subprocess.Popen([COPYBENCH], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE) as proc:
            try:
                read_until(proc.stdout.fileno(), OK_TEXT, 120)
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
                             timeout=120, preexec_fn=lambda: os.close(0))
        self.assertEqual(run.returncode, 0)

    def test_terminal_ends_on_any_key_consumes_it_and_keeps_its_settings(self):
        # Ctrl-C, Ctrl-\\, Ctrl-Z, Ctrl-S and Ctrl-Q are keys like any other:
        # no signal keys and no flow control during the wait.
        keys = [b"k", b"\x03", b"\x1c", b"\x1a", b"\x13", b"\x11"]
        results = in_parallel(lambda key: self.run_on_terminal(key=key), keys)
        for key, (code, tail, settings_kept, lflag, left) in zip(keys, results):
            with self.subTest(key=key):
                self.assertEqual(lflag & (termios.ICANON | termios.ECHO | termios.ISIG), 0)
                self.assertEqual(code, 0)
                self.assertEqual(tail, b"\r\n")
                self.assertTrue(settings_kept)
                self.assertEqual(left, b"", "the key is consumed")

    def test_termination_signal_restores_the_terminal_and_ends_as_the_signal(self):
        signals = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT]
        results = in_parallel(lambda number: self.run_on_terminal(signal_number=number),
                              signals)
        for number, (code, tail, settings_kept, _, _) in zip(signals, results):
            with self.subTest(signal=number.name):
                self.assertEqual(code, -number)
                self.assertEqual(tail, b"")
                self.assertTrue(settings_kept)

    def run_on_terminal(self, key=None, signal_number=None):
        """Runs copybench on a terminal of its own, types early input during
        the run, then at the key wait sends the key or the signal.  Returns
        the exit status, the output after "--- ok ---", whether the terminal
        settings are as before, the local flags during the wait, and what
        input is left unread."""
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        try:
            with subprocess.Popen([COPYBENCH], stdin=slave, stdout=subprocess.PIPE,
                                  preexec_fn=own_terminal) as proc:
                try:
                    os.write(master, b"early\n")  # typed during the run: discarded
                    read_until(proc.stdout.fileno(), OK_TEXT, 120)
                    time.sleep(0.3)
                    self.assertIsNone(proc.poll(), "keys typed during the run do not count")
                    lflag = termios.tcgetattr(slave)[3]
                    if key is not None:
                        os.write(master, key)
                    else:
                        proc.send_signal(signal_number)
                    code = proc.wait(timeout=10)
                    tail = proc.stdout.read()
                finally:
                    proc.kill()
            settings_kept = termios.tcgetattr(slave) == before
            # Whatever input is still queued, readable without a line end.
            raw = termios.tcgetattr(slave)
            raw[3] &= ~termios.ICANON
            raw[6][termios.VMIN], raw[6][termios.VTIME] = 0, 0
            termios.tcsetattr(slave, termios.TCSANOW, raw)
            left = os.read(slave, 100) if select.select([slave], [], [], 0.2)[0] else b""
            return code, tail, settings_kept, lflag, left
        finally:
            os.close(master)
            os.close(slave)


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
                                 timeout=120, **stdout_setup)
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
        self.assertEqual(proc.wait(timeout=120), -signal.SIGPIPE)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()


if __name__ == "__main__":
    COPYBENCH = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
