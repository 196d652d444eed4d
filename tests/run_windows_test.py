#!/usr/bin/env python3
"""End-to-end runs of the Windows build under Wine: the whole output byte for
byte, with standard input from /dev/null, and the key wait ended by one byte
through a pipe.  Standard output goes to a file: Wine's console would
rewrite the bytes.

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


def run_into_file(stdin):
    """Starts copybench.exe with its output going to a temporary file."""
    out = tempfile.TemporaryFile()
    proc = subprocess.Popen([WINE_RUN, run_test.COPYBENCH], stdin=stdin, stdout=out,
                            stderr=subprocess.DEVNULL)
    return proc, out


def contents(out):
    out.seek(0)
    return out.read()


class WholeOutput(unittest.TestCase):
    def test_output_is_the_table_byte_for_byte(self):
        proc, out = run_into_file(subprocess.DEVNULL)
        with out:
            self.assertEqual(proc.wait(timeout=300), 0)
            run_test.check_whole_output(self, contents(out))


class KeyWait(unittest.TestCase):
    def test_pipe_ends_the_wait_at_its_first_byte(self):
        proc, out = run_into_file(subprocess.PIPE)
        with out:
            try:
                deadline = time.monotonic() + 300
                while run_test.OK_TEXT not in contents(out):
                    self.assertIsNone(proc.poll(), "ended before the key wait")
                    self.assertLess(time.monotonic(), deadline, "no key wait")
                    time.sleep(0.2)
                time.sleep(0.5)
                self.assertIsNone(proc.poll(), "waits for its key")
                proc.stdin.write(b"k")
                proc.stdin.flush()
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertTrue(contents(out).endswith(run_test.OK_TEXT + b"\r\n"))
            finally:
                proc.kill()
                proc.stdin.close()


if __name__ == "__main__":
    WINE_RUN = sys.argv.pop(1)
    run_test.COPYBENCH = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
