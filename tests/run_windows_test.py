#!/usr/bin/env python3
"""End-to-end runs of the Windows build under Wine: the whole output byte for
byte, with standard input from /dev/null, the key wait ended by one byte
through a pipe, and output that fails.  Standard output goes to a file:
Wine's console would rewrite the bytes.

Every wait for the output gives up once the file has not grown for
STALL_SECONDS (Wine's start included), so that a run that stops short of
what is awaited fails in seconds, not at CTest's timeout.

Usage: run_windows_test.py WINE_RUN PATH_TO_COPYBENCH_EXE
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

import run_test

WINE_RUN = None

# No new output for this long means the run has stopped, even on a loaded
# machine; a whole run under Wine takes about five seconds.
STALL_SECONDS = 15
# The longest a run may take, its output growing or not.
RUN_SECONDS = 120


def run_into_file(stdin, stderr=subprocess.DEVNULL):
    """Starts copybench.exe with its output going to a temporary file."""
    out = tempfile.TemporaryFile()
    proc = subprocess.Popen([WINE_RUN, run_test.COPYBENCH], stdin=stdin, stdout=out,
                            stderr=stderr)
    return proc, out


def contents(out):
    """The file's bytes so far.  The child writes through the same open file
    and so at the same file offset: a seek here would move its next write
    (to the start, over what is there), so the file is read with pread,
    which leaves the offset alone."""
    return os.pread(out.fileno(), os.fstat(out.fileno()).st_size, 0)


def await_output(test, proc, out, marker=None):
    """Waits until the output holds marker (None: until proc has ended) and
    returns the output.  Fails when proc ends before the marker, when the
    output stalls for STALL_SECONDS, or when the run takes RUN_SECONDS."""
    start = last = time.monotonic()
    size = 0
    while True:
        ended = proc.poll() is not None
        data = contents(out)
        if (marker is None and ended) or (marker is not None and marker in data):
            return data
        test.assertFalse(ended, "ended before %r, after %r" % (marker, data[-40:]))
        now = time.monotonic()
        if len(data) != size:
            size, last = len(data), now
        test.assertLess(now - last, STALL_SECONDS,
                        "no output for %d s, after %r" % (STALL_SECONDS, data[-40:]))
        test.assertLess(now - start, RUN_SECONDS, "no end after %d s" % RUN_SECONDS)
        time.sleep(0.1)


class WholeOutput(unittest.TestCase):
    def test_output_is_the_table_byte_for_byte(self):
        with tempfile.TemporaryFile() as errors:
            proc, out = run_into_file(subprocess.DEVNULL, errors)
            with out:
                try:
                    data = await_output(self, proc, out)
                    self.assertEqual(proc.wait(), 0)
                    run_test.check_whole_output(self, data)
                finally:
                    proc.kill()
            run_test.check_errors(self, contents(errors), b"\r\n")


class KeyWait(unittest.TestCase):
    def test_pipe_ends_the_wait_at_its_first_byte(self):
        proc, out = run_into_file(subprocess.PIPE)
        with out:
            try:
                await_output(self, proc, out, run_test.OK_TEXT)
                # The byte comes a second later: the wait must have lasted.
                time.sleep(1.0)
                self.assertIsNone(proc.poll(), "waits for its key")
                proc.stdin.write(b"k")
                proc.stdin.flush()
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertTrue(contents(out).endswith(run_test.OK_TEXT + b"\r\n"))
            finally:
                proc.kill()
                proc.stdin.close()


class FailedOutput(unittest.TestCase):
    def test_refused_output_ends_the_run_with_code_1_and_one_line(self):
        with open("/dev/full", "wb") as full:
            cases = [("/dev/full", {"stdout": full}),
                     ("closed", {"stdout": subprocess.DEVNULL,
                                 "preexec_fn": lambda: os.close(1)})]
            for what, setup in cases:
                with self.subTest(stdout=what):
                    run = subprocess.run([WINE_RUN, run_test.COPYBENCH],
                                         stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         timeout=RUN_SECONDS, **setup)
                    self.assertEqual(run.returncode, 1)
                    lines = run.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, run.stderr)
                    self.assertRegex(lines[0], r"^copybench: cannot write to standard output: \S")


if __name__ == "__main__":
    WINE_RUN = sys.argv.pop(1)
    run_test.COPYBENCH = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
