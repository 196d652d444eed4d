#!/usr/bin/env python3
"""copysweep.exe end to end under Wine: a short run's JSON (and plot.py
reading it), a run of two processes, errors as one line with exit 2, a
routine that copies wrong left untimed with exit 1, Ctrl-C's complete JSON
with exit 130, and --check of routines of a DLL that keep the Win64
convention or break it one way each (windows_routines.S).  A run that
Wine reports as crashed fails, whatever its exit status.

Usage: sweep_windows_test.py WINE_RUN COPYSWEEP_EXE ROUTINES_DLL PLOT_PY
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

WINE_RUN = COPYSWEEP = DLL = PLOT = None
# Debian's Python, which has matplotlib.
SYSTEM_PYTHON = "/usr/bin/python3"
CRASH = re.compile(rb"Unhandled exception|Unhandled page fault|starting debugger|wine: ")
# A short run: two routines at one size, a brief minimum time.
SHORT = ["--sizes=2048", "--benchmark_min_time=0.002",
         "--benchmark_filter=^(MemCo1|memcpy)/"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(args, timeout=120):
    """copysweep.exe with args, from the DLL's folder; (status, out, err)."""
    proc = subprocess.run([WINE_RUN, COPYSWEEP] + args, cwd=os.path.dirname(DLL),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


class Case(unittest.TestCase):
    def assertNoCrash(self, err):
        self.assertIsNone(CRASH.search(err), err[-600:])

    def assertOneErrorLine(self, err):
        self.assertNoCrash(err)
        lines = err.split(b"\r\n")
        self.assertEqual(lines[-1], b"", err)
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[0].startswith(b"copysweep: "), err)


class ShortRun(Case):
    def test_json_rows_pair_with_memcpy_and_plot_reads_them(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "run.json")
            status, _, err = run(SHORT + ["--processes=1", "--benchmark_out=" + out,
                                          "--benchmark_out_format=json"])
            self.assertNoCrash(err)
            self.assertEqual(status, 0, err[-600:])
            with open(out) as f:
                data = json.load(f)
            context = data["context"]
            self.assertGreater(int(context["tsc_hz"]), 0)
            self.assertIn("the system counts no context switches", context["timing"])
            rows = {b["name"]: b for b in data["benchmarks"]}
            for routine in ("MemCo1", "memcpy"):
                for offsets in ("dst:0/src:0", "dst:7/src:8"):
                    row = rows["%s/size:2048/%s/manual_time" % (routine, offsets)]
                    self.assertNotIn("error_occurred", row)
                    self.assertGreater(row["cycles"], 0)
                    self.assertLessEqual(row["ratio_low"], row["ratio_to_baseline"])
                    self.assertLessEqual(row["ratio_to_baseline"], row["ratio_high"])
                    if routine == "memcpy":
                        # memcpy against itself: the pairs agree.
                        self.assertAlmostEqual(row["ratio_to_baseline"], 1.0, delta=0.1)
            plots = os.path.join(tmp, "plots")
            proc = subprocess.run([SYSTEM_PYTHON, PLOT, out, "--out", plots, "--html"],
                                  capture_output=True, timeout=120)
            self.assertEqual(proc.returncode, 0, proc.stderr[-600:])
            made = os.listdir(plots)
            self.assertIn("index.html", made)
            self.assertTrue(any(name.endswith(".png") for name in made), made)

    def test_two_processes_report_rows_over_both(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "run.json")
            status, _, err = run(SHORT + ["--processes=2", "--benchmark_out=" + out,
                                          "--benchmark_out_format=json"])
            self.assertNoCrash(err)
            self.assertEqual(status, 0, err[-600:])
            self.assertIn(b"processes: 2 of 2 ran", err)
            with open(out) as f:
                data = json.load(f)
            self.assertIn("process_rule", data["context"])
            means = [b for b in data["benchmarks"]
                     if b["name"] == "memcpy/size:2048/dst:0/src:0/manual_time_mean"]
            self.assertEqual(len(means), 1)
            processes = [b["process"] for b in data["benchmarks"]
                         if b["name"] == "memcpy/size:2048/dst:0/src:0/manual_time"]
            self.assertEqual(sorted(processes), [0, 1])


class Help(Case):
    def test_help_says_what_windows_does_not_build(self):
        status, out, err = run(["--help"])
        self.assertNoCrash(err)
        self.assertEqual(status, 0, err)
        text = b" ".join(out.split())
        self.assertIn(b"(libcopytrace, an LD_PRELOAD library) is Linux's and not built here", text)
        self.assertIn(b"--routine is a DLL", text)


class Errors(Case):
    def test_a_bad_option_is_one_line_and_exit_2(self):
        for args in (["--sizes=abc"], ["--processes=0"], ["--frobnicate"],
                     ["--routine=nothere.dll:GoodCopy"],
                     ["--routine=%s:NoSuchSymbol" % os.path.basename(DLL)]):
            with self.subTest(args=args):
                status, _, err = run(args)
                self.assertEqual(status, 2, err)
                self.assertOneErrorLine(err)

    def test_a_routine_that_copies_wrong_is_not_timed_and_exit_1(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "run.json")
            spec = "--routine=%s:MissesLastByte" % os.path.basename(DLL)
            status, _, err = run(["--sizes=2048", "--processes=1", "--benchmark_min_time=0.002",
                                  "--benchmark_filter=^(MissesLastByte|memcpy)/", spec,
                                  "--benchmark_out=" + out, "--benchmark_out_format=json"])
            self.assertNoCrash(err)
            self.assertEqual(status, 1, err[-600:])
            self.assertIn(b"MissesLastByte failed its checks and is not timed", err)
            with open(out) as f:
                rows = {b["name"]: b for b in json.load(f)["benchmarks"]}
            # Its benchmarks end in its failure; memcpy's are timed.
            for name, row in rows.items():
                self.assertEqual(bool(row.get("error_occurred")),
                                 name.startswith("MissesLastByte/"), row)
            self.assertIn("memcpy/size:2048/dst:0/src:0/manual_time", rows)


class Interrupt(Case):
    def test_ctrl_c_ends_after_a_benchmark_with_the_file_complete(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "run.json")
            errors_path = os.path.join(tmp, "err")
            with open(errors_path, "wb") as errors:
                proc = subprocess.Popen(
                    [WINE_RUN, COPYSWEEP, "--sizes=2048,4096,8192,16384,32768,65536",
                     "--processes=1", "--benchmark_min_time=0.3", "--benchmark_out=" + out,
                     "--benchmark_out_format=json"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
            try:
                # The calibration line comes just before the first benchmark.
                start = time.monotonic()
                while b"calibration:" not in read(errors_path):
                    self.assertIsNone(proc.poll(), read(errors_path)[-600:])
                    self.assertLess(time.monotonic() - start, 60)
                    time.sleep(0.1)
                time.sleep(1.0)
                # Wine turns SIGINT into the console's Ctrl-C event.
                proc.send_signal(signal.SIGINT)
                status = proc.wait(timeout=60)
            finally:
                proc.kill()
            err = read(errors_path)
            self.assertNoCrash(err)
            self.assertEqual(status, 130, err[-600:])
            self.assertRegex(err, rb"copysweep: SIGINT: ended after \d+ benchmarks")
            with open(out) as f:
                data = json.load(f)
            self.assertTrue(data["benchmarks"])
            self.assertLess(len(data["benchmarks"]), 6 * 12)


class Check(Case):
    def test_the_check_names_what_each_faulty_routine_breaks(self):
        dll = os.path.basename(DLL)
        status, out, err = run(["--check", "--routine=%s:GoodCopy" % dll])
        self.assertNoCrash(err)
        self.assertEqual(status, 0, out + err)
        self.assertRegex(out, rb"^GoodCopy: passed, \d+ cases")
        # The check runs in a process of its own: an exit or a hang there
        # is named, and copysweep.exe goes on to report it.
        faults = {
            "ChangesXmm6": rb"changed xmm6",
            "ChangesRsi": rb"changed rsi",
            "MissesLastByte": rb"byte 0 of the destination wrong",
            "WritesPastEnd": rb"wrote 1 byte past the destination",
            "WritesShadow": rb"wrote the caller's stack above its shadow space",
            "ReadsPastSource": rb"reads past the source \(access violation\)",
            "CallsExit": rb"count 0, destination offset 0, source offset 0: called exit\(3\)",
            "Hangs": rb"did not return within \d+ s \(it hangs\)",
        }
        for symbol, named in faults.items():
            with self.subTest(symbol=symbol):
                status, out, err = run(["--check", "--routine=%s:%s" % (dll, symbol)])
                self.assertNoCrash(err)
                self.assertEqual(status, 1, out + err)
                self.assertIn(symbol.encode() + b": FAILED", out)
                first = re.search(rb"first failure: ([^\r\n]*)", out)
                self.assertIsNotNone(first, out)
                self.assertRegex(first.group(1), named + rb"$")


if __name__ == "__main__":
    WINE_RUN, COPYSWEEP, DLL, PLOT = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
