#!/usr/bin/env python3
"""End-to-end runs of the built copybench: the whole output byte for byte,
and the key wait with standard input at /dev/null, a pipe and a terminal.

Usage: run_test.py PATH_TO_COPYBENCH
"""
import fcntl
import os
import pty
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
        out = run.stdout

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

    def test_terminal_ends_on_a_key_and_keeps_its_settings(self):
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        with subprocess.Popen([COPYBENCH], stdin=slave, stdout=subprocess.PIPE,
                              preexec_fn=own_terminal) as proc:
            try:
                os.write(master, b"early\n")  # typed during the run: discarded
                read_until(proc.stdout.fileno(), OK_TEXT, 120)
                time.sleep(0.3)
                self.assertIsNone(proc.poll(), "keys typed during the run do not end the wait")
                lflag = termios.tcgetattr(slave)[3]
                self.assertEqual(lflag & (termios.ICANON | termios.ECHO | termios.ISIG), 0)
                os.write(master, b"\x03")  # Ctrl-C is a key like any other
                self.assertEqual(proc.wait(timeout=10), 0)
                self.assertEqual(proc.stdout.read(), b"\r\n")
                self.assertEqual(termios.tcgetattr(slave), before)
            finally:
                proc.kill()
        os.close(master)
        os.close(slave)


if __name__ == "__main__":
    COPYBENCH = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
