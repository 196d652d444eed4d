#!/usr/bin/python3
"""copysweep end to end: short real sweeps read back from their JSON, its
exit status and messages, aggregates read back, an interrupted run, the cold
region, the check that marks a wrong copy as an error, and the plots.

Usage: sweep_test.py PATH_TO_COPYSWEEP PATH_TO_SWEEP_BROKEN PATH_TO_PLOT_PY
"""
import ctypes
import json
import math
import re
import os
import resource
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

COPYSWEEP = BROKEN = PLOT = None
# What these tests look at is one process's: each run takes one (a test of
# --processes gives its own, which comes later and wins).
ONE_PROCESS = "--processes=1"
CONTEXT_KEYS = ["serialisation", "tsc_hz", "tsc_step_ticks", "serialisation_overhead_ticks", "compiler",
                "invariant_tsc", "hypervisor", "placement", "buffers", "processor_features",
                "routines_skipped",
                "baseline", "ntloop_store_bytes", "warmup_seconds", "timing",
                "calibration_floor_ticks_per_call", "calibration_tsc_ticks_per_core_cycle",
                "calibration_linearity_error", "store_limit_width_bytes",
                "store_limit_core_cycles_2048"]
QUICK = "--benchmark_min_time=0.001"
ONE = "--benchmark_filter=^memcpy/size:2048/dst:0/src:0/"
# The longest an end-to-end run of these tests takes; a hang fails fast.
TIMEOUT = 120


# Google Benchmark's console, each row as it is done, where a test reads the
# rows as they come (the default is copysweep's compact table at the end).
VERBOSE = "--benchmark_format=console"


def sweep(program, *args, stderr=False, console=False):
    """Runs a sweep with a short minimum time; returns its parsed JSON (and
    its stderr, with stderr=True; and its stdout, with console=True)."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "sweep.json")
        run = subprocess.run([program, QUICK, ONE_PROCESS, "--benchmark_out=" + out,
                              "--benchmark_out_format=json"] + list(args),
                             capture_output=True, text=True, timeout=TIMEOUT)
        if run.returncode != 0:
            raise AssertionError("%s failed: %s" % (program, run.stderr))
        with open(out) as f:
            data = json.load(f)
        return ((data, run.stderr) + ((run.stdout,) if console else ()) if stderr or console
                else data)


def t_975(df):
    return {1: 12.706, 2: 4.303, 3: 3.182, 4: 2.776}[df]


def features_here(context):
    """What the run says this processor runs, less what the environment's
    COPYSWEEP_HWCAPS takes away: (AVX2, AVX-512F)."""
    offered = context["processor_features"].split()
    mask = os.environ.get("COPYSWEEP_HWCAPS", "").split(",")
    avx2 = "avx2" in offered and "-avx2" not in mask
    return avx2, avx2 and "avx512f" in offered and "-avx512f" not in mask


def assert_features_followed(test, data, stderr):
    """The routines run and skipped, the widest store, NtLoop's width and
    the context as the processor's features and the mask decide them; each
    routine left out named once on stderr, after the context's lines and
    before the calibration's."""
    context = data["context"]
    avx2, avx512 = features_here(context)
    needs = {"Avx2Loop": avx2, "NtLoop": avx2, "Avx512Loop": avx512}
    run = {b["name"].split("/")[0] for b in data["benchmarks"]}
    skipped = [name for name, runs in needs.items() if not runs]
    for name, runs in needs.items():
        test.assertEqual(name in run, runs, (name, context["processor_features"]))
    test.assertEqual(sorted(re.findall(r"(\w+) \(", context["routines_skipped"])), sorted(skipped))
    if not skipped:
        test.assertEqual(context["routines_skipped"], "none")
    test.assertEqual(int(context["store_limit_width_bytes"]), 64 if avx512 else 32 if avx2 else 16)
    test.assertEqual(int(context["ntloop_store_bytes"]), 64 if avx512 else 32)
    test.assertEqual("COPYSWEEP_HWCAPS" in os.environ, "hwcaps" in context)
    lines = stderr.splitlines()
    calibration = next(i for i, line in enumerate(lines) if line.startswith("calibration: "))
    for name in skipped:
        said = [i for i, line in enumerate(lines) if line.startswith("copysweep: %s skipped: " % name)]
        test.assertEqual(len(said), 1, stderr)
        test.assertLess(said[0], calibration, stderr)


def size_of(name):
    """The size:N of a benchmark name."""
    return int(next(part for part in name.split("/") if part.startswith("size:"))[5:])


def wrong_copy_reported(test, data):
    """The broken routine's row is an error naming it, the run went on."""
    results = {b["name"]: b for b in data["benchmarks"]}
    broken = results["Broken/size:2048/dst:7/src:8/manual_time"]
    test.assertTrue(broken["error_occurred"])
    # Its copies at the plan's places fail the check before anything is timed.
    test.assertRegex(broken["error_message"], r"^Broken failed its checks and is not timed: "
                     r"count 2048, destination at byte \d+ of its page, source at byte 8 of its "
                     r"page \(a copy this run times\): byte 2047 of the destination wrong$")
    good = results["memcpy/size:2048/dst:7/src:8/manual_time"]
    test.assertFalse(good.get("error_occurred"))
    test.assertGreater(good["cycles"], 0)


SIZES = "1 GiB = 1073741824"
# (program, arguments, how it runs, exit status, what the last line of stderr
# says, check of the --benchmark_out JSON or None).  How it runs:
#   "option"  an option's value: a listing (--benchmark_list_tests) under a
#             1 GiB address-space limit, so that a value wrongly accepted
#             ends at once, not in a sweep or a huge region;
#   "pipe", "full", "closed"  a real run, its standard output a pipe,
#             /dev/full or closed;
#   "unstartable"  a real run whose exec of a program fails (the library of
#             tests/failing_calls.c preloaded).
EXIT_CASES = [
    ("copysweep", ["--grid=lots"], "option", 2, ["--grid=lots:", "'lots' is not a size", SIZES],
     None),
    ("copysweep", ["--grid=64+1"], "option", 2, ["--grid=64+1:", "junk '+1' after 64", SIZES],
     None),
    ("copysweep", ["--grid="], "option", 2, ["--grid=:", "empty list", SIZES], None),
    ("copysweep", ["--grid=0x40000001"], "option", 2,
     ["--grid=0x40000001:", "past the limit", SIZES], None),
    ("copysweep", ["--grid=-64"], "option", 2, ["--grid=-64:", "negative", SIZES], None),
    ("copysweep", ["--sizes=1,,2"], "option", 2, ["--sizes=1,,2:", "empty item 2", SIZES], None),
    ("copysweep", ["--shift=4096"], "option", 2, ["--shift=4096:", "0 to 4095"], None),
    ("copysweep", ["--offsets=7/16"], "option", 2, ["--offsets=7/16:", "0 to 15"], None),
    ("copysweep", ["--cold-bytes=512K"], "option", 2, ["--cold-bytes=512K:", "1M to 16G"], None),
    ("copysweep", ["--warmup=1e3"], "option", 2, ["--warmup=1e3:", "0 to 10"], None),
    ("copysweep", ["--warmup=1.2.3"], "option", 2, ["--warmup=1.2.3:", "not a decimal"], None),
    ("copysweep", ["--warmup=."], "option", 2, ["--warmup=.:", "'.' is not a decimal"], None),
    ("copysweep", ["--warmup="], "option", 2, ["--warmup=:", "is not a decimal"], None),
    ("copysweep", ["--cold-bytes=17G"], "option", 2,
     ["--cold-bytes=17G:", "past the limit of 16 GiB"], None),
    ("copysweep", ["--frobnicate"], "option", 2, ["unknown option --frobnicate"], None),
    ("copysweep", ["--benchmark_out_format=xml"], "option", 2,
     ["--benchmark_out_format=xml:", "console, json or csv"], None),
    # Options that contradict each other, or say nothing.
    ("copysweep", ["--aliased", "--shift=5"], "option", 2,
     ["--aliased --shift=5:", "--aliased is --shift=0"], None),
    ("copysweep", ["--shift=5", "--aliased"], "option", 2,
     ["--aliased --shift=5:", "--aliased is --shift=0"], None),
    ("copysweep", ["--benchmark_out="], "option", 2, ["--benchmark_out=:", "no file named"],
     None),
    ("copysweep", ["--benchmark_out_format=json"], "option", 2,
     ["--benchmark_out_format=json:", "no --benchmark_out=FILE"], None),
    ("copysweep", ["--benchmark_filter=["], "option", 2,
     ["--benchmark_filter=[:", "not a regular expression"], None),
    # Distributions and the baseline, checked before anything is timed.
    ("copysweep", ["--distribution=/nonexistent/x.csv"], "option", 2,
     ["--distribution=/nonexistent/x.csv:", "cannot open"], None),
    ("copysweep", ["--distribution=/dev/null"], "option", 2, ["/dev/null: empty"], None),
    ("copysweep", ["--distribution=NoSuchName"], "option", 2,
     ["no shipped distribution named \"NoSuchName\"", "MemcpyGoogleA"], None),
    ("copysweep", ["--baseline=nosuch"], "option", 2,
     ["--baseline=nosuch names no routine", "memcpy"], None),
    # Values at their limits are taken.
    ("copysweep", ["--sizes=0,0x1000", "--latency=64", "--shift=4095", "--offsets=15/15",
                   "--shift-sweep=2048:7/8", "--seed=0xffffffffffffffff", "--warmup=10",
                   "--cold-bytes=1M", "--benchmark_out_format=csv", "--benchmark_out=/dev/null",
                   "--distribution=Gcc",
                   "--benchmark_repetitions=1", "--benchmark_min_time=0.000001"], "option", 0, [],
     None),
    # Google Benchmark's counts and times, which it would abort on or take.
    ("copysweep", ["--benchmark_repetitions=-3"], "option", 2,
     ["--benchmark_repetitions=-3:", "negative", "1 to 1000000"], None),
    ("copysweep", ["--benchmark_repetitions=0"], "option", 2,
     ["--benchmark_repetitions=0:", "no repetitions"], None),
    ("copysweep", ["--benchmark_min_time=-1"], "option", 2,
     ["--benchmark_min_time=-1:", "negative", "above 0"], None),
    ("copysweep", ["--benchmark_min_time=0"], "option", 2,
     ["--benchmark_min_time=0:", "no time"], None),
    # Google Benchmark's values that it would take as true or answer with its
    # help and exit status 0.
    ("copysweep", ["--benchmark_time_unit=years"], "option", 2,
     ["--benchmark_time_unit=years:", "'years' is not a time unit", "ns, us, ms or s"], None),
    ("copysweep", ["--benchmark_enable_random_interleaving=maybe"], "option", 2,
     ["'maybe' is not a truth value", "true or false"], None),
    ("copysweep", ["--benchmark_color=maybe"], "option", 2,
     ["--benchmark_color=maybe:", "auto, true or false"], None),
    ("copysweep", ["--benchmark_counters_tabular=x"], "option", 2,
     ["--benchmark_counters_tabular=x:", "'x' is not a truth value"], None),
    ("copysweep", ["--benchmark_report_aggregates_only=perhaps"], "option", 2,
     ["'perhaps' is not a truth value"], None),
    ("copysweep", ["--benchmark_min_warmup_time=abc"], "option", 2,
     ["'abc' is not a decimal"], None),
    ("copysweep", ["--benchmark_context=abc"], "option", 2, ["'abc' is not KEY=VALUE"], None),
    ("copysweep", ["--v=abc"], "option", 2, ["--v=abc:", "'abc' is not a number"], None),
    ("copysweep", ["--benchmark_list_tests=maybe"], "option", 2,
     ["--benchmark_list_tests=maybe:", "'maybe' is not a truth value"], None),
    ("copysweep", ["--benchmark_context==x"], "option", 2, ["'=x' is not KEY=VALUE"], None),
    ("copysweep", ["--benchmark_context=a=1,"], "option", 2, ["'' is not KEY=VALUE"], None),
    ("copysweep", ["--benchmark_time_unit=us", "--benchmark_time_unit=s",
                   "--benchmark_time_unit=ms", "--benchmark_time_unit=ns",
                   "--benchmark_color=no", "--benchmark_color=auto", "--benchmark_color=yes",
                   "--benchmark_counters_tabular=on", "--benchmark_list_tests=No",
                   "--benchmark_context=a=1,b=2"], "option", 0, [], None),
    # Options that nothing in the run would read.
    ("copysweep", ["--sizes=64", "--offsets=3/4"], "option", 2,
     ["--offsets applies to replayed distributions", "replays none"], None),
    ("copysweep", ["--grid=64", "--seed=5"], "option", 2,
     ["--seed applies to replayed distributions"], None),
    ("copysweep", ["--benchmark_filter=^nothing$"], "pipe", 2,
     ["no benchmark matches --benchmark_filter=^nothing$"], None),
    ("copysweep", ["--processes=0"], "option", 2, ["--processes=0:", "no processes", "1 to 100"],
     None),
    ("copysweep", ["--processes=101"], "option", 2, ["--processes=101:", "past the limit"], None),
    ("copysweep", ["--processes=2", "--threads=2"], "option", 2,
     ["--processes=2 with --threads", "--processes=1"], None),
    ("copysweep", ["--processes=2", "--benchmark_filter=^nothing$"], "pipe", 2,
     ["no benchmark matches --benchmark_filter=^nothing$"], None),
    ("copysweep", [ONE], "full", 1, ["stdout: No space left on device"], None),
    # Its processes cannot be started (exec fails): said once, and none tried after.
    ("copysweep", ["--processes=2", ONE], "unstartable", 1,
     ["cannot start a process: Permission denied"], None),
    ("copysweep", [ONE], "closed", 1, ["stdout: Bad file descriptor"], None),
    ("copysweep", [ONE, "--benchmark_out=/dev/full"], "pipe", 1,
     ["--benchmark_out=/dev/full: No space left on device"], None),
    ("sweep_broken", ["--benchmark_filter=^(Broken|memcpy)/size:2048/dst:7/src:8/"], "pipe", 1,
     ["1 benchmark failed: Broken/size:2048/dst:7/src:8/manual_time"], wrong_copy_reported),
    ("sweep_broken", ["--processes=2", "--benchmark_filter=^(Broken|memcpy)/size:2048/dst:7/src:8/"],
     "pipe", 1, ["1 benchmark failed: Broken/size:2048/dst:7/src:8/manual_time"],
     wrong_copy_reported),
]


def child_of(pid):
    """The process whose parent is pid (the one a run of processes has under
    way)."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                return int(entry)
    raise AssertionError("no process of %d" % pid)


def close_stdout():
    os.close(1)


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


class Sweep(unittest.TestCase):
    def test_what_the_processor_runs_follows_its_features_and_the_mask(self):
        # The routines that features decide, with the widest store: the
        # processor's own, or (under COPYSWEEP_HWCAPS) less.
        data, stderr = sweep(COPYSWEEP, "--sizes=2048", "--benchmark_filter="
                             "^(Avx2Loop|Avx512Loop|NtLoop|memcpy)/size:2048/dst:0/|^calibration/",
                             stderr=True)
        assert_features_followed(self, data, stderr)
        # Taking a feature away, on top of whatever the environment takes.
        given = os.environ.get("COPYSWEEP_HWCAPS")
        for mask in ("-avx512f", "-avx2"):
            with self.subTest(mask=mask):
                os.environ["COPYSWEEP_HWCAPS"] = mask + ("," + given if given else "")
                try:
                    data, stderr = sweep(COPYSWEEP, "--sizes=2048", "--benchmark_filter="
                                         "^(Avx2Loop|Avx512Loop|NtLoop)/size:2048/dst:0/|^calib",
                                         stderr=True)
                    assert_features_followed(self, data, stderr)
                finally:
                    if given is None:
                        del os.environ["COPYSWEEP_HWCAPS"]
                    else:
                        os.environ["COPYSWEEP_HWCAPS"] = given
        # Bad values, and a routine left out ahead of an error: one line.
        for mask, says in (("+avx2", '"+avx2" does not take a feature away'),
                           ("-avx512", '"-avx512" names no feature'),
                           ("-erms", '"-erms" names no feature'),
                           ("-avx2,", "an empty item")):
            with self.subTest(mask=mask):
                run = subprocess.run([COPYSWEEP, ONE_PROCESS, ONE], capture_output=True, text=True,
                                     timeout=TIMEOUT, env=dict(os.environ, COPYSWEEP_HWCAPS=mask))
                self.assertEqual(run.returncode, 2, run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith("copysweep: COPYSWEEP_HWCAPS=%s: " % mask))
                self.assertIn(says, lines[0])
                self.assertTrue(lines[0].endswith("; known: -avx2, -avx512f"), lines[0])
        for args in (["--benchmark_filter=^nothing$"], ["--check", "--routine=/nonexistent:f"]):
            with self.subTest(args=args):
                run = subprocess.run([COPYSWEEP] + args, capture_output=True, text=True,
                                     timeout=TIMEOUT,
                                     env=dict(os.environ, COPYSWEEP_HWCAPS="-avx2"))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)

    def test_short_sweep_reports_every_benchmark_with_its_cycles_and_context(self):
        data, stderr = sweep(COPYSWEEP, "--benchmark_filter="
                             "^(MemCo2|memcpy)/size:2048/dst:(0|7)/src:(0|8)/manual|^calibration/",
                             stderr=True)
        names = [b["name"] for b in data["benchmarks"]]
        expected = ["calibration/floor/manual_time"]
        for routine in ("MemCo2", "memcpy"):
            expected += ["%s/size:2048/dst:0/src:0/manual_time" % routine,
                         "%s/size:2048/dst:7/src:8/manual_time" % routine]
        self.assertEqual(names, expected + ["calibration/end/manual_time"])
        for bench in data["benchmarks"]:
            self.assertFalse(bench.get("error_occurred"), bench["name"])
            self.assertGreater(bench["ticks_per_core_cycle"], 0, bench["name"])
            if not bench["name"].startswith("calibration/"):
                self.assertGreater(bench["cycles"], 0, bench["name"])
                self.assertGreater(bench["bytes_per_cycle"], 0, bench["name"])
                self.assertGreater(bench["real_time"], 0, bench["name"])
                self.assertGreater(bench["ratio_to_baseline"], 0, bench["name"])
        end = data["benchmarks"][-1]
        self.assertLessEqual(end["ticks_per_core_cycle_low"], end["ticks_per_core_cycle_high"])
        self.assertIn("calibration_drift", end)
        for key in CONTEXT_KEYS:
            self.assertIn(key, data["context"])
        self.assertEqual(data["context"]["serialisation"], "lfence")
        self.assertGreater(int(data["context"]["tsc_hz"]), 10 ** 8)
        self.assertIn(data["context"]["ntloop_store_bytes"], ("32", "64"))
        # The store limit as the machine allows it: from half its stores a
        # cycle at the widest width (two a cycle at most) to a few cycles
        # each.
        width = int(data["context"]["store_limit_width_bytes"])
        self.assertIn(width, (16, 32, 64))
        limit = float(data["context"]["store_limit_core_cycles_2048"])
        self.assertGreater(limit, 0.8 * 2048 / (2 * width))
        self.assertLess(limit, 4 * 2048 / width)
        # Measured again at the end, within the same bounds, and the move
        # between the two as the row says it.
        self.assertAlmostEqual(end["store_limit_core_cycles_start"], limit, delta=0.006)
        last = end["store_limit_core_cycles_end"]
        # Each in core cycles: its ticks over the ticks per core cycle
        # measured beside it.
        context = data["context"]
        self.assertAlmostEqual(
            float(context["store_limit_ticks_2048"]) /
            float(context["calibration_tsc_ticks_per_core_cycle"]) / limit, 1, delta=0.002)
        self.assertAlmostEqual(end["store_limit_ticks_end"] / end["ticks_per_core_cycle"] / last,
                               1, delta=1e-4)
        self.assertGreater(last, 0.8 * 2048 / (2 * width))
        self.assertLess(last, 4 * 2048 / width)
        self.assertAlmostEqual(end["store_limit_moved"], abs(last - limit) / limit, delta=1e-3)
        # The end's label holds the run's verdicts, a line each, as the
        # console said them at the end; the store limit's warning there when
        # its move passes its limit, and only then.
        label = end.get("label", "")
        lines = label.split("\n")
        self.assertEqual(len(lines), end["verdicts"], label)
        for line in lines:
            self.assertRegex(line, r"^(ok|note|warning|spoilt): ")
            self.assertIn("copysweep: " + line, stderr.splitlines())
        self.assertEqual("the store limit moved" in label, end["store_limit_moved"] > 0.10, label)
        self.assertEqual("a spoilt reading" in label,
                         end["ticks_per_core_cycle_spoilt"] > 0
                         or end["store_limit_core_cycles_spoilt"] > 0, label)
        if os.path.exists("/lib64/ld-linux-x86-64.so.2"):
            for key in ("glibc_rep_movsb_threshold_bytes", "glibc_non_temporal_threshold_bytes"):
                self.assertGreater(int(data["context"][key]), 0, key)

    def test_options_choose_serialisation_and_placement(self):
        data = sweep(COPYSWEEP, "--serialise=cpuid", "--aliased", "--cold", "--sizes=100",
                     "--benchmark_filter=^MemCoP4/")
        # The filter keeps the calibration's benchmarks, first and last.
        self.assertEqual([b["name"] for b in data["benchmarks"]],
                         ["calibration/floor/manual_time",
                          "MemCoP4/size:100/dst:0/src:0/manual_time",
                          "MemCoP4/size:100/dst:7/src:8/manual_time",
                          "calibration/end/manual_time"])
        self.assertEqual(data["context"]["serialisation"], "cpuid")
        self.assertTrue(data["context"]["placement"].startswith("shift 0"))
        self.assertTrue(data["context"]["buffers"].startswith("cold"))
        self.assertFalse(any(b.get("error_occurred") for b in data["benchmarks"]))

    def test_exit_status_and_its_one_line_for_bad_values_lost_output_and_failures(self):
        programs = {"copysweep": COPYSWEEP, "sweep_broken": BROKEN}
        for program, args, stdout, status, says, check in EXIT_CASES:
            with self.subTest(program=program, args=args, stdout=stdout), \
                    tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "sweep.json")
                command = [programs[program], QUICK, ONE_PROCESS, VERBOSE] + args
                if check:
                    command.append("--benchmark_out=" + out)
                if stdout == "option":
                    command.append("--benchmark_list_tests")
                before = {"closed": close_stdout, "option": limit_memory}.get(stdout)
                environment = None
                if stdout == "unstartable":
                    environment = dict(os.environ, LD_PRELOAD=os.environ["FAILING_CALLS"],
                                       FAILING_CALL="exec")
                with open("/dev/full", "w") as full:
                    run = subprocess.run(
                        command, stdout=full if stdout == "full" else subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True, timeout=TIMEOUT, preexec_fn=before,
                        env=environment)
                lines = run.stderr.splitlines()
                self.assertEqual(run.returncode, status, run.stderr)
                if status == 0:
                    self.assertIn("/size:0/dst:0/src:0/", run.stdout)
                    continue
                self.assertTrue(lines, "nothing on stderr")
                for text in says:
                    self.assertIn(text, lines[-1])
                if stdout == "option":
                    # A bad option: refused before anything else is said.
                    self.assertEqual(len(lines), 1, run.stderr)
                if "--processes=2" in args:
                    # A run of processes says it once, not once a process.
                    self.assertEqual(sum(says[0] in line for line in lines), 1, run.stderr)
                if check:
                    with open(out) as f:
                        check(self, json.load(f))

    def test_rows_and_aggregates_hold_one_statistic_with_its_interval(self):
        # Four repetitions: an even count, whose median is the mean of two.
        data = sweep(COPYSWEEP, "--benchmark_repetitions=4",
                     "--benchmark_filter=^(memcpy|MemCo2)/size:(64|2048)/dst:7/src:8/|^calibration/end")
        runs = {}
        for bench in data["benchmarks"]:
            if not bench["name"].startswith("calibration/"):
                runs.setdefault(bench["run_name"], []).append(bench)
        self.assertEqual(len(runs), 4)
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
        for name, rows in runs.items():
            repetitions = [r for r in rows if r["run_type"] == "iteration"]
            aggregates = {r["aggregate_name"]: r for r in rows if r["run_type"] == "aggregate"}
            self.assertEqual(len(repetitions), 4, name)
            # No aggregate picks a repetition by the routine's own speed.
            self.assertEqual(set(aggregates), {"mean", "median", "stddev", "cv"}, name)
            cycles = [r["cycles"] for r in repetitions]
            self.assertAlmostEqual(aggregates["mean"]["cycles"] / statistics.mean(cycles), 1, 9)
            self.assertAlmostEqual(
                aggregates["median"]["cycles"] / statistics.median(cycles), 1, 9)
            size = size_of(name)
            for row in repetitions + [aggregates["mean"], aggregates["median"]]:
                seconds = row["real_time"] * scale[row["time_unit"]]
                with self.subTest(row=row["name"], repetition=row.get("repetition_index")):
                    # The ratio is the row's cycles over its baseline's,
                    # inside its interval, as the cycles are inside theirs.
                    self.assertAlmostEqual(
                        row["ratio_to_baseline"] * row["baseline_cycles"] / row["cycles"], 1, 9)
                    self.assertLessEqual(row["ratio_low"], row["ratio_to_baseline"])
                    self.assertGreaterEqual(row["ratio_high"], row["ratio_to_baseline"])
                    self.assertLessEqual(row["cycles_low"], row["cycles"])
                    self.assertGreaterEqual(row["cycles_high"], row["cycles"])
                    self.assertLess(row["ratio_high"] / row["ratio_low"], 2)
                    self.assertAlmostEqual(row["bytes_per_cycle"] * row["cycles"] / size, 1, 9)
                    self.assertAlmostEqual(row["bytes_per_second"] * seconds / size, 1, 6)
            # Over the repetitions the interval is as wide as their spread
            # says: it holds their geometric mean, and the _stddev row has no
            # spread of interval bounds.
            mean = aggregates["mean"]
            geometric = statistics.geometric_mean(r["ratio_to_baseline"] for r in repetitions)
            self.assertLessEqual(mean["ratio_low"], geometric * 1.000001, name)
            self.assertGreaterEqual(mean["ratio_high"], geometric / 1.000001, name)
            self.assertNotIn("ratio_low", aggregates["stddev"])
        # The run has one end: every row of the calibration at the end holds
        # the same figure.
        ends = [b for b in data["benchmarks"] if b["name"].startswith("calibration/end")
                and b["run_type"] == "iteration"]
        self.assertEqual(len(ends), 4)
        self.assertEqual(len({b["ticks_per_core_cycle"] for b in ends}), 1, ends)

    def test_a_run_of_processes_reports_each_once_per_process_and_over_them(self):
        for processes, repetitions in ((3, 1), (2, 2)):
            with self.subTest(processes=processes, repetitions=repetitions):
                data, stderr, shown = sweep(
                    COPYSWEEP, "--processes=%d" % processes,
                    "--benchmark_repetitions=%d" % repetitions, "--sizes=64,2048",
                    "--benchmark_filter=^(memcpy|MemCo2)/size:(64|2048)/dst:7/src:8/|^calibration/",
                    "--benchmark_format=json", console=True)
                # The console shows the aggregates, with the file's figures.
                console = {b["name"]: b for b in json.loads(shown)["benchmarks"]}
                self.assertTrue(console)
                for bench in data["benchmarks"]:
                    if bench["run_type"] == "aggregate":
                        self.assertEqual(console[bench["name"]].get("ratio_high"),
                                         bench.get("ratio_high"), bench["name"])
                    else:
                        self.assertNotIn(bench["name"], console)
                self.assertEqual(data["context"]["processes"], str(processes))
                self.assertIn("process_rule", data["context"])
                # Each process calibrated on its own, and said so once.
                said = [line for line in stderr.splitlines() if ": calibration: " in line]
                self.assertEqual([line.split(": calibration")[0] for line in said],
                                 ["copysweep: process %d of %d" % (i + 1, processes)
                                  for i in range(processes)], stderr)
                runs = {}
                for bench in data["benchmarks"]:
                    runs.setdefault(bench["run_name"], []).append(bench)
                self.assertEqual(len(runs), 6, list(runs))
                for name, rows in runs.items():
                    own = [r for r in rows if r["run_type"] == "iteration"]
                    aggregates = {r["aggregate_name"]: r for r in rows if r["run_type"] == "aggregate"}
                    self.assertEqual([r["process"] for r in own], list(range(processes)), name)
                    self.assertEqual(set(aggregates), {"mean", "median", "stddev", "cv"}, name)
                    if name.startswith("calibration/"):
                        continue
                    # Figures of separate measurements, not copies of one.
                    self.assertEqual(len({r["cycles"] for r in own}), processes, name)
                    mean = aggregates["mean"]
                    self.assertAlmostEqual(mean["cycles"] / statistics.mean(
                        r["cycles"] for r in own), 1, 9)
                    # The interval over the processes: Student's t on the
                    # logarithms of their ratios, about the row's own.
                    logs = [math.log(r["ratio_to_baseline"]) for r in own]
                    half = t_975(processes - 1) * statistics.stdev(logs) / math.sqrt(processes)
                    self.assertAlmostEqual(math.log(mean["ratio_high"] / mean["ratio_to_baseline"]),
                                           half, 6, name)
                    self.assertAlmostEqual(math.log(mean["ratio_to_baseline"] / mean["ratio_low"]),
                                           half, 6, name)

    def test_a_signal_ends_a_run_of_processes_with_what_they_finished(self):
        # A signal sent to the run alone reaches the process under way, which
        # ends after its benchmark; the run reports what every process
        # finished and ends as that process did.  One that ends the process
        # under way at once (sent to it) is named as well.
        for sent, status, to in ((signal.SIGINT, 130, "run"), (signal.SIGTERM, 143, "run"),
                                 (signal.SIGHUP, 129, "run"), (signal.SIGKILL, 137, "process"),
                                 (signal.SIGSEGV, 139, "process")):
            with self.subTest(signal=sent), tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "run.json")
                with subprocess.Popen(
                        [COPYSWEEP, "--processes=3", "--benchmark_min_time=0.05", "--warmup=0",
                         "--sizes=64,128,256,512,1024,2048,4096,8192",
                         "--benchmark_filter=^memcpy/size:[0-9]+/dst:0/", "--benchmark_out=" + out],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as process:
                    lines = []
                    for line in process.stderr:
                        lines.append(line)
                        if line.startswith("copysweep: process 2 of 3: calibration"):
                            break
                    time.sleep(0.3)
                    if to == "run":
                        process.send_signal(sent)
                    else:
                        with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
                            os.kill(int(f.read().split()[0]), sent)
                    lines += process.stderr.readlines()
                    process.wait(timeout=TIMEOUT)
                self.assertEqual(process.returncode, status, "".join(lines))
                # The process the signal ended part-way is left out, and said
                # so: every benchmark of the file is the first process's.
                self.assertRegex(lines[-1], r"^copysweep: %s: the run ended in process 2 of 3; "
                                 % sent.name + (r"process 2, which the signal ended part-way, "
                                                r"is left out; " if to == "run" else ""))
                with open(out) as f:
                    data = json.load(f)
                own = [b for b in data["benchmarks"] if b["name"].startswith("memcpy/")]
                self.assertEqual(len(own), 8, own)
                self.assertEqual({b["process"] for b in own}, {0})
                self.assertFalse(any(b.get("error_occurred") for b in data["benchmarks"]))
                self.assertEqual(data["context"]["processes"], "1")

    def test_the_console_is_a_table_per_band_with_the_files_figures_and_no_context(self):
        # Two processes: the console's table at the end holds each routine's
        # _mean row (one benchmark a band here, so its geometric mean is
        # that row), the baseline named; stderr holds no context, only a
        # calibration line a process and the run's verdicts.
        data, stderr, stdout = sweep(COPYSWEEP, "--processes=2", "--sizes=2048,64",
                                     "--benchmark_filter=^(MemCo2|memcpy)/size:(64|2048)/dst:0/",
                                     console=True)
        rows = {b["name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "mean"}
        lines = stdout.splitlines()
        self.assertLessEqual(max(len(line) for line in lines), 100, stdout)
        for band, size in (("up to 64 bytes", 64), ("above 1 KiB to 64 KiB", 2048)):
            at = lines.index("throughput, " + band)
            for offset, routine in ((1, "MemCo2"), (2, "memcpy")):
                row = rows["%s/size:%d/dst:0/src:0/manual_time_mean" % (routine, size)]
                self.assertEqual(lines[at + offset].split(), [routine] + (
                    "%.3f (%.3f to %.3f) %.1f ticks" % (
                        row["ratio_to_baseline"], row["ratio_low"], row["ratio_high"],
                        row["cycles"])).split() + ["(the", "baseline)"] * (routine == "memcpy"))
        self.assertNotIn("Run on", stderr)
        self.assertNotIn("serialisation:", stderr)
        said = [line for line in stderr.splitlines() if ": calibration: " in line]
        self.assertEqual(len(said), 2, stderr)
        end = next(b for b in data["benchmarks"] if b["name"] == "calibration/end/manual_time_mean")
        for line in end["label"].split("\n"):
            self.assertIn("copysweep: " + line, stderr.splitlines())

    def test_a_run_of_processes_under_signals_it_leaves_alone_or_cannot_pass_on(self):
        # (what, the signal the run starts with ignored, the process during
        # which the action comes, the action, exit status, processes whose
        # rows the file holds)
        cases = [
            # (nohup) The run and its processes leave it ignored.
            ("SIGHUP ignored by the parent", signal.SIGHUP, 2, "SIGHUP to the run", 0, {0, 1}),
            # (the system's out-of-memory killer) The run ends as that
            # process did, with what the others finished.
            ("the process under way killed", None, 2, "SIGKILL to the process", 137, {0}),
            # A terminal's SIGINT (not sent by kill) is not passed on: the
            # process under way had its own and finishes its benchmark; the
            # series then ends before another one starts.
            ("a SIGINT not sent by kill", None, 1, "queued SIGINT to the run", 130, {0}),
        ]
        libc = ctypes.CDLL(None, use_errno=True)
        for what, ignored, during, action, status, ran in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "run.json")
                ignore = (lambda: signal.signal(ignored, signal.SIG_IGN)) if ignored else None
                with subprocess.Popen(
                        [COPYSWEEP, "--processes=2", "--benchmark_min_time=0.05", "--warmup=0",
                         "--sizes=64,2048",
                         "--benchmark_filter=^memcpy/size:[0-9]+/dst:0/", "--benchmark_out=" + out],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                        preexec_fn=ignore) as process:
                    watchdog = threading.Timer(TIMEOUT, process.kill)
                    watchdog.start()
                    try:
                        lines = []
                        for line in process.stderr:
                            lines.append(line)
                            if line.startswith("copysweep: process %d of 2: calibration" % during):
                                break
                        time.sleep(0.3)
                        if action == "SIGHUP to the run":
                            process.send_signal(signal.SIGHUP)
                        elif action == "SIGKILL to the process":
                            os.kill(child_of(process.pid), signal.SIGKILL)
                        else:
                            self.assertEqual(libc.sigqueue(process.pid, signal.SIGINT,
                                                           ctypes.c_void_p(0)), 0)
                        lines += process.stderr.readlines()
                        process.wait()
                    finally:
                        watchdog.cancel()
                self.assertEqual(process.returncode, status, "".join(lines[-3:]))
                with open(out) as f:
                    data = json.load(f)
                own = [b for b in data["benchmarks"]
                       if b["name"].startswith("memcpy/") and b["run_type"] == "iteration"]
                self.assertEqual({b["process"] for b in own}, ran)
                self.assertEqual(len(own), 2 * len(ran))
                self.assertFalse(any("process %d of 2: calibration" % (during + 1) in line
                                     for line in lines), "".join(lines[-3:]))

    def test_a_closed_pipe_ends_the_run_with_its_file_complete(self):
        # copysweep | head: the reader goes after the first row; the run ends
        # after the benchmark under way, says the output was lost, and its
        # file holds what finished.
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "sweep.json")
            with subprocess.Popen(
                    [COPYSWEEP, ONE_PROCESS, "--benchmark_min_time=0.02",
                     "--benchmark_filter=^memcpy/size:", "--benchmark_out=" + out,
                     VERBOSE],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as process:
                for line in process.stdout:
                    if line.startswith("memcpy/"):
                        break
                process.stdout.close()
                errors = process.stderr.read()
                process.wait(timeout=TIMEOUT)
            self.assertEqual(process.returncode, 1, errors)
            self.assertIn("copysweep: cannot write", errors)
            with open(out) as f:
                names = [b["name"] for b in json.load(f)["benchmarks"]]
            self.assertGreater(len(names), 0)

    def test_a_run_of_processes_writes_its_file_whole_whatever_becomes_of_stdout(self):
        # copysweep | head over processes, the reader gone before the report
        # begins: the file holds every benchmark's rows and aggregates, as a
        # run without the pipe writes; the console alone is lost, and said
        # (exit 1).
        filter_ = "^(memcpy|MemCo2)/size:(64|4096)/|^calibration/"
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "sweep.json")
            with subprocess.Popen(
                    [COPYSWEEP, QUICK, "--processes=2", "--sizes=64,4096",
                     "--benchmark_filter=" + filter_, "--benchmark_out=" + out],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as process:
                process.stdout.close()
                errors = process.stderr.read()
                process.wait(timeout=TIMEOUT)
            self.assertEqual(process.returncode, 1, errors)
            self.assertEqual(errors.splitlines()[-1],
                             "copysweep: cannot write the results to stdout: Broken pipe")
            with open(out) as f:
                rows = json.load(f)["benchmarks"]
            self.assertEqual(os.listdir(directory), ["sweep.json"])
        names = {b["run_name"] for b in rows}
        self.assertEqual(names, {"%s/size:%d/dst:%s/manual_time" % (r, n, d)
                                 for r in ("memcpy", "MemCo2") for n in (64, 4096)
                                 for d in ("0/src:0", "7/src:8")}
                         | {"calibration/floor/manual_time", "calibration/end/manual_time"})
        for name in names:  # both processes and the aggregates over them
            kinds = sorted(b.get("aggregate_name", "") for b in rows if b["run_name"] == name)
            self.assertEqual(kinds, ["", "", "cv", "mean", "median", "stddev"], name)
        # A device is written as it is, never replaced by a file.
        run = subprocess.run([COPYSWEEP, QUICK, ONE_PROCESS, "--sizes=64",
                              "--benchmark_filter=^memcpy/size:64/dst:0/",
                              "--benchmark_out=/dev/null"],
                             capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

    def test_a_full_disk_leaves_the_previous_file_or_a_whole_one(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare to mount a small tmpfs of its own")
        filter_ = "^(memcpy|MemCo2)/size:(64|4096)/|^calibration/"
        # Where the disk is full, and what the run must leave and say.
        cases = [
            ("output", "cannot write --benchmark_out=%(disk)s/sweep.json: No space left on "
                       "device; the file is left as it was", "previous"),
            ("TMPDIR", "(under TMPDIR): No space left on device", "whole"),
        ]
        for full, says, leaves in cases:
            with self.subTest(full=full), tempfile.TemporaryDirectory() as directory:
                disk = os.path.join(directory, "disk")
                os.mkdir(disk)
                out = os.path.join(disk if full == "output" else directory, "sweep.json")
                kept = os.path.join(directory, "kept")
                # In a mount namespace of its own: two pages of tmpfs, one of
                # them taken by the previous file; afterwards its files are
                # copied out before the namespace (and the mount) goes.
                # (TMPDIR: one page, less than a process's rows.)
                size = "8k" if full == "output" else "4k"
                script = ('mount -t tmpfs -o size=%s tmpfs "$1" && printf previous > "$2" && '
                          'TMPDIR="$1" "$3" %s --processes=2 --sizes=64,4096 '
                          '"--benchmark_filter=%s" "--benchmark_out=$2"; status=$?; '
                          'cp "$2" "$4"; ls -A "$1" > "$4.list"; exit $status'
                          % (size, QUICK, filter_))
                run = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", disk, out,
                                      COPYSWEEP, kept], capture_output=True, text=True,
                                     timeout=TIMEOUT)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertTrue(any(says % {"disk": disk} in line
                                    for line in run.stderr.splitlines()), run.stderr)
                with open(kept) as f:
                    text = f.read()
                if leaves == "previous":
                    self.assertEqual(text, "previous")
                    with open(kept + ".list") as f:
                        self.assertEqual(f.read().split(), ["sweep.json"])
                else:
                    # Each process's rows up to where its file filled, its
                    # last line (cut there) left out; the run says so.
                    self.assertIsInstance(json.loads(text)["benchmarks"], list)
                    self.assertIn("processes: 2 of 2 ran, each only part-way", run.stderr)

    def test_signal_ends_the_run_after_the_benchmark_under_way(self):
        listed = subprocess.run([COPYSWEEP, ONE_PROCESS, "--benchmark_list_tests",
                                 "--benchmark_filter=^memcpy/size:"],
                                capture_output=True, text=True, timeout=TIMEOUT).stdout.split()
        self.assertGreater(len(listed), 20)
        # (SIGHUP: the terminal closed or the ssh session dropped.)
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "sweep.json")
                # (A background job of a shell ignores SIGINT, which
                # copysweep then leaves ignored: the child gets the default.)
                with subprocess.Popen(
                        [COPYSWEEP, ONE_PROCESS, "--benchmark_min_time=0.02",
                         "--benchmark_filter=^memcpy/size:", "--benchmark_out=" + out,
                     VERBOSE],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as process:
                    watchdog = threading.Timer(TIMEOUT, process.kill)
                    watchdog.start()
                    try:
                        shown = []
                        for line in process.stdout:
                            if line.startswith("memcpy/"):
                                shown.append(line.split()[0])
                                break
                        process.send_signal(sig)
                        rest = process.stdout.read()
                        errors = process.stderr.read()
                        process.wait()
                    finally:
                        watchdog.cancel()
                shown += [line.split()[0] for line in rest.splitlines()
                          if line.startswith("memcpy/")]
                self.assertEqual(process.returncode, status, errors)
                self.assertIn(sig.name, errors.splitlines()[-1])
                with open(out) as f:
                    names = [b["name"] for b in json.load(f)["benchmarks"]]
                # What finished, in the order listed, as on the display (the
                # calibration's first benchmark, which the filter keeps,
                # before memcpy's).
                self.assertLess(len(names), len(listed))
                self.assertEqual(names, listed[:len(names)])
                self.assertEqual(names[0], "calibration/floor/manual_time")
                self.assertEqual(names[1:], shown)

    def test_signals_a_second_one_an_ignored_one_and_one_among_repetitions(self):
        # (signals sent after the first result line, SIGINT ignored by the
        # parent, extra arguments, exit status, every benchmark run)
        cases = [
            ("a second SIGINT ends at once", [signal.SIGINT, signal.SIGINT], False,
             ["--benchmark_min_time=5", "--benchmark_filter=^memcpy/size:(0|1)/dst:0/"],
             -signal.SIGINT, False),
            ("SIGINT ignored by the parent stays ignored", [signal.SIGINT], True,
             ["--benchmark_filter=^memcpy/size:(0|1|3|7)/dst:0/"], 0, True),
            ("SIGINT among repetitions: the benchmark's repetitions and aggregates end it",
             [signal.SIGINT], False,
             ["--benchmark_repetitions=3", "--benchmark_min_time=0.05",
              "--benchmark_filter=^memcpy/size:(0|1|3|7)/dst:0/"], 130, False),
        ]
        for what, signals, ignored, args, status, complete in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "sweep.json")
                handler = signal.SIG_IGN if ignored else signal.SIG_DFL
                with subprocess.Popen(
                        [COPYSWEEP, ONE_PROCESS, QUICK, VERBOSE, "--benchmark_out=" + out] + args,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                        preexec_fn=lambda: signal.signal(signal.SIGINT, handler)) as process:
                    watchdog = threading.Timer(TIMEOUT, process.kill)
                    watchdog.start()
                    try:
                        # The second SIGINT comes inside the first benchmark
                        # (once the results file holds the run's context),
                        # the others after the first result.
                        # The file grows beside its place until it is whole.
                        growing = "%s.copysweep-%d.tmp" % (out, process.pid)
                        if status < 0:
                            while process.poll() is None:
                                if os.path.exists(growing):
                                    with open(growing) as f:
                                        if '"benchmarks"' in f.read():
                                            break
                                time.sleep(0.05)
                            time.sleep(0.3)
                        else:
                            # Among repetitions: once the first benchmark's
                            # aggregates are out on the console and in the
                            # file, so that the signal comes while a later
                            # one's repetitions run.
                            among = "--benchmark_repetitions=3" in args
                            for line in process.stdout:
                                if line.startswith("memcpy/") and (
                                        not among or "manual_time_cv" in line):
                                    break
                            while among and process.poll() is None:
                                with open(growing) as f:
                                    if '"aggregate_name": "cv"' in f.read():
                                        break
                                time.sleep(0.001)
                        sent = time.monotonic()
                        for sig in signals:
                            process.send_signal(sig)
                            time.sleep(0.2)
                        process.stdout.read()
                        errors = process.stderr.read()
                        process.wait()
                    finally:
                        watchdog.cancel()
                self.assertEqual(process.returncode, status, errors)
                if status < 0:
                    # Well before the 5 s benchmark under way would end.
                    self.assertLess(time.monotonic() - sent, 3)
                    continue
                with open(out) as f:
                    rows = json.load(f)["benchmarks"]
                names = {row["run_name"] for row in rows
                         if row.get("run_name", "").startswith("memcpy/")}
                self.assertEqual(len(names) == 4, complete, sorted(names))
                for name in names:
                    kinds = [row.get("aggregate_name", "") for row in rows
                             if row.get("run_name") == name]
                    if "--benchmark_repetitions=3" in args:
                        self.assertEqual(kinds.count(""), 3, name)
                        self.assertIn("mean", kinds, name)
                        self.assertIn("median", kinds, name)

    def test_progress_on_a_terminal_only_and_an_estimate_before_a_long_run(self):
        # A run of some seconds: on a pseudo-terminal its stderr holds the
        # progress line, rewritten in place and gone at the end; on a pipe,
        # or with --quiet, there is none.
        # Ten benchmarks of 0.21 s of measured copying each: longer than the 2 s
        # after which the line shows, however fast the machine; and the
        # calibration's two, which the filter keeps.
        args = [COPYSWEEP, ONE_PROCESS, "--benchmark_min_time=0.21", "--warmup=0",
                "--sizes=65536,65600,65700,65800,65900", "--benchmark_filter=^memcpy/"]
        for extra, terminal, shown in (([], True, True), (["--quiet"], True, False),
                                       ([], False, False)):
            with self.subTest(extra=extra, terminal=terminal):
                if terminal:
                    parent, child = os.openpty()
                    run = subprocess.Popen(args + extra, stdout=subprocess.DEVNULL, stderr=child)
                    os.close(child)
                    chunks = []
                    while True:
                        try:
                            chunk = os.read(parent, 4096)
                        except OSError:
                            break
                        if not chunk:
                            break
                        chunks.append(chunk)
                    os.close(parent)
                    self.assertEqual(run.wait(timeout=TIMEOUT), 0)
                    errors = b"".join(chunks).decode()
                else:
                    done = subprocess.run(args + extra, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
                    self.assertEqual(done.returncode, 0)
                    errors = done.stderr
                self.assertEqual(bool(re.search(r"\r\033\[Kcopysweep: [1-9]\d? of 12 benchmarks done, "
                                                r"\d+ s so far, about \d+ s left", errors)),
                                 shown, errors)
                # Drawn while benchmarks remain: none after the last.
                self.assertNotIn("12 of 12 benchmarks done", errors)
                if shown:
                    # Cleared at the end, before anything else is written.
                    last = errors[errors.rindex("benchmarks done"):]
                    self.assertRegex(last, r"^benchmarks done, \d+ s so far, about \d+ s left"
                                           r"\r\033\[K")
        # Before a run that would last long: one line with the estimate, for
        # every benchmark of a 10-size grid of the routines this processor
        # runs and the calibration's two, in one process or in each of four.
        listed = subprocess.run([COPYSWEEP, ONE_PROCESS, "--grid=1", "--benchmark_list_tests"],
                                capture_output=True, text=True, timeout=TIMEOUT).stdout.split()
        benchmarks = 10 * len([name for name in listed if not name.startswith("calibration/")]) + 2
        for processes, said in ((ONE_PROCESS, ""), ("--processes=4", " in 4 processes")):
            with subprocess.Popen([COPYSWEEP, processes, QUICK, "--grid=1,2,3,4,5,6,7,8,9,10"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True) as process:
                line = process.stderr.readline()
                process.send_signal(signal.SIGINT)
                process.stderr.read()
                process.wait(timeout=TIMEOUT)
            self.assertRegex(line, r"^copysweep: %d benchmarks%s, about \d+(\.\d)? min, with \d+ "
                                   r"MiB of buffers \(--quiet: no progress line\)$"
                             % (benchmarks, said))

    def test_cold_region_is_four_last_level_caches_or_cold_bytes(self):
        caches = "/sys/devices/system/cpu/cpu0/cache"
        if not os.path.isdir(caches):
            self.skipTest("no " + caches)
        levels = []
        for entry in os.listdir(caches):
            if not entry.startswith("index"):
                continue
            def read(key):
                with open(os.path.join(caches, entry, key)) as f:
                    return f.read().strip()
            if read("type") in ("Data", "Unified"):
                size = read("size")
                shift = {"K": 10, "M": 20, "G": 30}.get(size[-1], 0)
                levels.append((int(read("level")), int(size.rstrip("KMG")) << shift))
        last_level_mib = max(levels)[1] >> 20
        for args, mib in ((["--cold"], 4 * last_level_mib), (["--cold-bytes=8M"], 8)):
            with self.subTest(args=args):
                data = sweep(COPYSWEEP, *args, "--sizes=100",
                             "--benchmark_filter=^MemCoP4/size:100/dst:0/")
                self.assertTrue(data["context"]["buffers"].startswith(
                    "cold: %d MiB" % mib), data["context"]["buffers"])

    def test_copies_at_the_farthest_place_stay_inside_their_areas(self):
        # Each area lies between no-access pages, so that a copy or its
        # canaries past the end fault.  The farthest places: a page-sized
        # copy at offset 7 (and 15) at every shift up to 4032, hot and cold,
        # and a replay of one size whose every call is at shift 4032 and
        # offsets 15/15, over all its places.
        with tempfile.TemporaryDirectory() as directory:
            one = os.path.join(directory, "one.csv")
            with open(one, "w") as f:
                f.write(",".join(["0"] * 4196 + ["1"]) + "\n")
            cases = [
                ["--sizes=4096", "--benchmark_filter=^memcpy/size:4096/dst:7/"],
                ["--sizes=4096", "--cold-bytes=1M", "--benchmark_filter=^memcpy/size:4096/dst:7/"],
                ["--grid=8192", "--shift=4032", "--benchmark_filter=^memcpy/size:8192/dst:15/src:0/"],
                ["--distribution=" + one, "--shift=4032", "--offsets=15/15",
                 "--benchmark_filter=^memcpy/dist:one/manual"],
            ]
            for args in cases:
                with self.subTest(args=args):
                    data = sweep(COPYSWEEP, *args)
                    self.assertFalse(any(b.get("error_occurred") for b in data["benchmarks"]))


class Plots(unittest.TestCase):
    def test_plot_draws_heatmap_size_curves_and_relative_plot(self):
        data = sweep(COPYSWEEP, "--grid=64", "--sizes=16,64,256,1024",
                     "--benchmark_filter=^(MemCoP4|memcpy)/")
        with tempfile.TemporaryDirectory() as directory:
            source = os.path.join(directory, "sweep.json")
            with open(source, "w") as f:
                json.dump(data, f)
            run = subprocess.run([sys.executable, PLOT, source, "--out", directory],
                                 capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(run.returncode, 0, run.stderr)
            for name in ("heatmap-64.png", "sizes.png", "relative.png"):
                path = os.path.join(directory, name)
                self.assertIn("wrote " + path, run.stdout)
                with open(path, "rb") as png:
                    self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n", name)
                self.assertGreater(os.path.getsize(path), 10000, name)


if __name__ == "__main__":
    PLOT = sys.argv.pop(3)
    BROKEN = sys.argv.pop(2)
    COPYSWEEP = sys.argv.pop(1)
    unittest.main(verbosity=2)
