#!/usr/bin/python3
"""copysweep with routines of the user's own (--routine, --check): each fault
of tests/check_routines.c named by --check as what it is, the options that
cannot be loaded, a right routine timed beside memcpy with its file's hash,
and a wrong one left out of a run that goes on.

Usage: sweep_routines_test.py PATH_TO_COPYSWEEP PATH_TO_CHECK_ROUTINES_SO
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

COPYSWEEP = LIBRARY = FAILING_CALLS = None
# What these tests look at is one process's: each run takes one (a test of
# --processes gives its own, which comes later and wins).
ONE_PROCESS = "--processes=1"
TIMEOUT = 120


def copysweep(*args):
    return subprocess.run([COPYSWEEP, ONE_PROCESS] + list(args), capture_output=True, text=True,
                          timeout=TIMEOUT)


class Check(unittest.TestCase):
    def test_each_fault_is_named_by_what_it_is(self):
        # (symbol and flag, what the first failure says; None: passes)
        cases = [
            ("good_bytes", None),
            ("good_move:memmove", None),
            ("one_byte_long", "count 0, destination offset 0, source offset 0: wrote 1 byte "
                              "past the destination"),
            ("short_by_one", "count 1, destination offset 0, source offset 0: byte 0 of the "
                             "destination wrong"),
            ("writes_before", "count 0, destination offset 0, source offset 0: wrote 1 byte "
                              "before the destination"),
            ("reads_past", "reads past the source (SIGSEGV)"),
            # Wrong only where a wide routine's alignment would branch, or
            # where a read runs from one page into the next.
            ("long_in_upper_half_line", "count 0, destination offset 32, source offset 32: "
                                        "wrote 1 byte past the destination"),
            ("short_in_upper_half_32", "count 1, destination offset 16, source offset 16: "
                                       "byte 0 of the destination wrong"),
            ("reads_whole_blocks", "source offset 63: reads past the source (SIGSEGV)"),
            ("short_across_a_page", "count 2, destination offset 63, source offset 0: byte 1 of "
                                    "the destination wrong"),
            # What ends the check's process, named with the case under way.
            ("exits_at_300", "count 300, destination offset 0, source offset 44: called exit(0)"),
            ("aborts_at_17", "count 17, destination offset 0, source offset 0: ended by SIGABRT"),
            ("hangs_at_5", "count 5, destination offset 0, source offset 0: did not return "
                           "within 2 s (it hangs)"),
            ("wrong_return", "count 0, destination offset 0, source offset 0: did not return "
                             "the destination"),
            ("writes_far_past", "count 0, destination offset 0, source offset 0: writes past "
                                "the destination (SIGSEGV)"),
            ("clobbers_rbx", "changed rbx"),
            ("clobbers_rbp", "changed rbp"),
            ("clobbers_r12", "changed r12"),
            ("clobbers_r13", "changed r13"),
            ("clobbers_r14", "changed r14"),
            ("clobbers_r15", "changed r15"),
            ("leaves_direction_flag", "left the direction flag set"),
            # MXCSR put back to its power-on value: the check calls with
            # another (rounding toward zero), so that this shows.
            ("resets_mxcsr", "count 0, destination offset 0, source offset 0: changed MXCSR"),
            # Slow at first (seconds), each case quick: no hang.
            ("starts_slowly", None),
            ("long_when_overlapping:memmove", "overlap, destination 1 byte after the source: "
                                              "count 2, destination offset 1, source offset 0: "
                                              "byte 2 from the destination wrong"),
            ("short_at_a_page_from_its_start", "count 4096, destination offset 18, source "
                                               "offset 6: byte 4095 of the destination wrong"),
            ("forward_move:memmove", "overlap, destination 1 byte after the source: count 2"),
            # Without :memmove an overlap is not asked of it.
            ("forward_move", None),
        ]
        for routine, failure in cases:
            with self.subTest(routine=routine):
                run = copysweep("--check", "--routine=%s:%s" % (LIBRARY, routine))
                name = routine.split(":")[0]
                lines = run.stdout.splitlines()
                self.assertEqual(run.returncode, 0 if failure is None else 1, run.stdout + run.stderr)
                head = re.match(r"^(\S+): (passed|FAILED), (\d+)( of (\d+))? cases in [0-9.]+ s, "
                                r"(\d+) failed$", lines[0])
                self.assertIsNotNone(head, lines)
                self.assertEqual(head.group(1), name)
                cases, failed = int(head.group(3)), int(head.group(6))
                if failure is None:
                    self.assertEqual((head.group(2), head.group(4), failed), ("passed", None, 0))
                    continue
                self.assertEqual(head.group(2), "FAILED")
                self.assertTrue(lines[1].startswith("  first failure: "), lines)
                self.assertIn(failure, lines[1])
                # A check cut short says how far it got, and why.
                if head.group(4):
                    self.assertLess(cases, int(head.group(5)))
                    self.assertTrue(failed == 1000 or failed == 1, lines)
                    self.assertEqual("  warning: stopped after 1000 failures" in lines,
                                     failed == 1000, lines)
                self.assertGreaterEqual(cases, failed)

    def test_a_check_without_memory_fails_as_its_own_failure_not_the_routines(self):
        # The check's buffers cannot be mapped (a no-access mapping of 80 KiB
        # and its two guard pages fails): the check fails at once, with no
        # case run, and names the memory, not an exit of the routine.
        environment = dict(os.environ, LD_PRELOAD=FAILING_CALLS,
                           FAILING_CALL="map:%d" % (22 * 4096))
        run = subprocess.run([COPYSWEEP, ONE_PROCESS, "--check",
                              "--routine=%s:good_bytes" % LIBRARY], capture_output=True,
                             text=True, timeout=TIMEOUT, env=environment)
        lines = run.stdout.splitlines()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertRegex(lines[0], r"^good_bytes: FAILED, 0 of \d+ cases in [0-9.]+ s, 1 failed$")
        self.assertEqual(lines[1:], ["  first failure: no memory for the check's buffers"])

    def test_a_routines_lingering_child_neither_fails_it_nor_outlives_the_check(self):
        with tempfile.TemporaryDirectory() as directory:
            pid_file = os.path.join(directory, "child")
            env = dict(os.environ, LINGERING_PID_FILE=pid_file)
            run = subprocess.run([COPYSWEEP, "--check",
                                  "--routine=%s:forks_a_lingering_child" % LIBRARY],
                                 capture_output=True, text=True, timeout=TIMEOUT, env=env)
            # The child sleeps 20 s holding the check's output open: the
            # check is not held up by it.
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertRegex(run.stdout, r"^forks_a_lingering_child: passed, ")
            with open(pid_file) as f:
                child = int(f.read())
            try:
                with open("/proc/%d/status" % child) as f:
                    state = f.read()
            except FileNotFoundError:
                state = "gone"
            self.assertTrue(state == "gone" or "State:\tZ" in state,
                            "the routine's child outlived the check: " + state[:200])

    def test_upper_ymm_state_left_in_use_is_a_warning(self):
        with open("/proc/cpuinfo") as f:
            if " avx " not in f.read():
                self.skipTest("no AVX here")
        for routine, warned in (("leaves_upper_ymm", True), ("good_bytes", False)):
            with self.subTest(routine=routine):
                run = copysweep("--check", "--routine=%s:%s" % (LIBRARY, routine))
                self.assertEqual(run.returncode, 0, run.stdout)
                self.assertEqual("warning: leaves the upper YMM state in use" in run.stdout,
                                 warned, run.stdout)


class Options(unittest.TestCase):
    def test_a_bare_file_name_is_the_file_in_the_working_directory(self):
        # Not a library of that name on the library path: a copy of the
        # routines named as the C library loads as itself.
        with tempfile.TemporaryDirectory() as directory:
            shutil.copy(LIBRARY, os.path.join(directory, "libc.so.6"))
            run = subprocess.run([COPYSWEEP, "--check", "--routine=libc.so.6:good_bytes"],
                                 capture_output=True, text=True, timeout=TIMEOUT, cwd=directory)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertTrue(run.stdout.startswith("good_bytes: passed, "), run.stdout)

    def test_a_routine_that_cannot_be_loaded_is_one_line_and_exit_2(self):
        cases = [
            (["--routine=/nonexistent/lib.so:f"], "cannot open /nonexistent/lib.so: No such file"),
            (["--routine=%s:no_such_symbol" % LIBRARY], "no symbol no_such_symbol in "),
            (["--routine=%s:good_bytes=memcpy" % LIBRARY], "the name memcpy is a built-in"),
            (["--routine=%s:good_bytes" % LIBRARY, "--routine=%s:good_move=good_bytes" % LIBRARY],
             "the name good_bytes is taken by --routine="),
            (["--routine=nocolon"], "--routine=nocolon: no PATH:SYMBOL"),
            (["--routine=%s:9lives" % LIBRARY], "'9lives' is not a symbol"),
            (["--routine=%s:good_move:memmove" % LIBRARY[:-1]], "cannot open %s: No such file"
             % LIBRARY[:-1]),
            (["--routine=%s:good_move:memmov" % LIBRARY], "unknown flag :memmov (the one flag "
             "is :memmove)"),
            (["--routine=%s:good_bytes=a b" % LIBRARY], "'a b' is not a name"),
            (["--routine"], "--routine needs a value"),
            (["--check=yes"], "--check takes no value"),
            (["/etc/passwd"], "unknown option"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                run = copysweep(*args, "--benchmark_filter=^memcpy/size:2048/dst:0/src:0/")
                self.assertEqual(run.returncode, 2, run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith("copysweep: "), lines[0])
                self.assertIn(says, lines[0])


class Timed(unittest.TestCase):
    def run_json(self, *args, expect=0):
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "run.json")
            run = copysweep("--benchmark_min_time=0.001", "--warmup=0",
                            "--benchmark_out=" + out, *args)
            self.assertEqual(run.returncode, expect, run.stderr)
            with open(out) as f:
                return json.load(f), run.stderr

    def test_a_right_routine_is_timed_beside_memcpy_with_its_files_hash(self):
        data, _ = self.run_json("--routine=%s:good_bytes=bytes" % LIBRARY, "--sizes=64",
                                "--distribution=Gcc",
                                "--benchmark_filter=^(bytes|memcpy)/(size:64/dst:0|dist:Gcc/man)")
        rows = {b["name"]: b for b in data["benchmarks"]}
        for name in ("bytes/size:64/dst:0/src:0/manual_time", "bytes/dist:Gcc/manual_time"):
            self.assertFalse(rows[name].get("error_occurred"), name)
            self.assertGreater(rows[name]["cycles"], 0)
            self.assertGreater(rows[name]["ratio_to_baseline"], 0)
        with open(LIBRARY, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.assertRegex(data["context"]["routine_bytes"],
                         r"^%s:good_bytes, sha256 %s, [1-9]\d* checked cases passed$"
                         % (LIBRARY, digest))

    def test_a_run_of_processes_checks_a_loaded_routine_once(self):
        # The run checks its sampled cases before its first process; each
        # process takes that check for the file of that hash, checks the
        # copies it times, and says so in its context (the same in every
        # process: no routine_bytes_by_process).
        data, errors = self.run_json("--processes=2", "--routine=%s:good_bytes=bytes" % LIBRARY,
                                     "--sizes=64", "--benchmark_filter=^bytes/size:64/dst:0/")
        with open(LIBRARY, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.assertRegex(data["context"]["routine_bytes"],
                         r"^%s:good_bytes, sha256 %s, [1-9]\d* checked cases passed \(checked "
                         r"once for the run, before its first process; this process checked the "
                         r"[1-9]\d* copies it times\)$" % (LIBRARY, digest))
        self.assertNotIn("routine_bytes_by_process", data["context"])
        self.assertEqual(data["context"]["processes"], "2")

    def test_a_loaded_routine_can_be_the_baseline(self):
        data, _ = self.run_json("--routine=%s:good_bytes" % LIBRARY, "--baseline=good_bytes",
                                "--sizes=64", "--benchmark_filter=^good_bytes/size:64/dst:0/")
        row = next(b for b in data["benchmarks"] if b["name"].startswith("good_bytes/"))
        self.assertEqual(data["context"]["baseline"], "good_bytes")
        self.assertAlmostEqual(row["ratio_to_baseline"], 1.0, delta=0.3)

    def test_a_wrong_routine_is_not_timed_and_the_run_ends_in_1(self):
        # The check's sampled cases find the first two; the last two are
        # wrong only at a size that the check samples not, but the run times.
        # (One of them in a run of two processes, where each process checks.)
        for routine, size, processes, failure in (
                ("short_by_one", 64, 1, "count 1, destination offset 0, source offset 0: byte 0 "
                                        "of the destination wrong"),
                ("exits_at_300", 64, 1, "count 300, destination offset 0, source offset 44: "
                                        "called exit(0)"),
                ("clobbers_r12_above_100000", 200000, 2,
                 "count 200000, destination at byte 64 of its page, source at byte 0 of its page "
                 "(a copy this run times): changed r12"),
                ("leaves_direction_flag_at_777", 777, 1,
                 "count 777, destination at byte 64 of its page, source at byte 0 of its page "
                 "(a copy this run times): left the direction flag set")):
            processes = "--processes=%d" % processes
            with self.subTest(routine=routine, processes=processes):
                data, errors = self.run_json(
                    "--routine=%s:%s" % (LIBRARY, routine), "--sizes=%d" % size, processes,
                    "--benchmark_filter=^(%s|memcpy)/size:%d/dst:0/" % (routine, size),
                    expect=1)
                rows = [b for b in data["benchmarks"] if b["run_type"] == "iteration"
                        and not b["name"].startswith("calibration/")]
                # memcpy timed; the routine's benchmarks end in its failure.
                for row in rows:
                    theirs = row["name"].startswith(routine + "/")
                    self.assertEqual(row.get("error_occurred", False), theirs, row)
                    if theirs:
                        self.assertEqual(row["error_message"], "%s failed its checks and is "
                                         "not timed: %s" % (routine, failure))
                self.assertEqual(sorted(set(r["name"].split("/")[0] for r in rows)),
                                 sorted({routine, "memcpy"}))
                self.assertIn("copysweep: %s failed its checks and is not timed: %s"
                              % (routine, failure), errors)
                self.assertEqual(errors.count("failed its checks and is not timed"), 1,
                                 errors)
                self.assertTrue(data["context"]["routine_" + routine].endswith(
                    ", failed its checks and not timed: " + failure), data["context"])
        # A crash that only timing meets (a batch repeats its call): that
        # routine's benchmarks end in the signal, the rest are timed and written.
        # (In a process of a run of two: the process goes on, and so does the run.)
        for processes in ("--processes=2",):
            with self.subTest(routine="crashes_when_repeated", processes=processes):
                data, errors = self.run_json(
                    "--routine=%s:crashes_when_repeated" % LIBRARY, "--sizes=64", processes,
                    "--benchmark_filter=^(crashes_when_repeated|memcpy)/size:64/", expect=1)
                rows = [b for b in data["benchmarks"] if b["run_type"] == "iteration"]
                crashed = [r for r in rows if r["name"].startswith("crashes_when_repeated/")]
                self.assertEqual(len(crashed), 2 * int(processes[-1]), rows)
                for row in crashed:
                    self.assertTrue(row.get("error_occurred"), row)
                    self.assertIn("crashes_when_repeated crashed while timed, on SIGSEGV",
                                  row["error_message"])
                timed = [r for r in rows if r["name"].startswith("memcpy/")]
                self.assertEqual(len(timed), 2 * int(processes[-1]), rows)
                self.assertTrue(all(r["cycles"] > 0 and not r.get("error_occurred")
                                    for r in timed), timed)
                self.assertIn("copysweep: crashes_when_repeated crashed while timed, on SIGSEGV",
                              errors)
        # A filter that matches it alone: its failure, exit 1.
        data, errors = self.run_json("--routine=%s:short_by_one" % LIBRARY, "--sizes=64",
                                     "--benchmark_filter=^short_by_one/", expect=1)
        self.assertTrue(all(b.get("error_occurred") for b in data["benchmarks"]
                            if not b["name"].startswith("calibration/")), data)
        # As the baseline it leaves nothing to time.
        run = copysweep("--routine=%s:short_by_one" % LIBRARY, "--baseline=short_by_one",
                        "--sizes=64")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("copysweep: --baseline=short_by_one failed its checks and is not timed: "
                      "count 1", run.stderr)


if __name__ == "__main__":
    # The preloaded library of tests/failing_calls.c, from the build.
    FAILING_CALLS = os.environ["FAILING_CALLS"]
    LIBRARY = os.path.abspath(sys.argv.pop(2))
    COPYSWEEP = sys.argv.pop(1)
    unittest.main(verbosity=2)
