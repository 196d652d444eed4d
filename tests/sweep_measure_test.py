#!/usr/bin/python3
"""copysweep's measurement, end to end, through test-only routines of known
behaviour (tests/sweep_known.cpp): the paired ratio of known costs, what a
batch subtracts, where the destination is placed, the checks
before timing at every placement, and the replay of a distribution.  No
timing figure is asserted beyond what the known costs fix.

Usage: sweep_measure_test.py PATH_TO_SWEEP_KNOWN
"""
import json
import math
import os
import re
import resource
import subprocess
import sys
import tempfile
import unittest

KNOWN = None
# What these tests look at is one process's: each run takes one (a test of
# --processes gives its own, which comes later and wins).
ONE_PROCESS = "--processes=1"


def run(*args, expect=0):
    """Runs sweep_known briefly; returns (JSON, records by recorder, stderr)."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "sweep.json")
        done = subprocess.run([KNOWN, ONE_PROCESS, "--benchmark_min_time=0.001", "--warmup=0",
                               "--benchmark_out=" + out, "--benchmark_out_format=json"]
                              + list(args), capture_output=True, text=True, timeout=120)
        if done.returncode != expect:
            raise AssertionError("exit %d, not %d: %s" % (done.returncode, expect, done.stderr))
        with open(out) as f:
            data = json.load(f)
    records = {}
    for line in done.stderr.splitlines():
        match = re.match(r"recorded (\w+) (.*)", line)
        if match:
            fields = dict(item.split("=", 1) for item in match[2].split(" "))
            fields["distances"] = {int(d) for d in fields["distances"].split(",") if d}
            fields["sizes"] = {int(k): int(v) for k, v in
                               (item.split(":") for item in fields["sizes"].split(",") if item)}
            records[match[1]] = fields
    return data, records, done.stderr


def rows(data):
    return {b["name"]: b for b in data["benchmarks"]}


def assert_memcpy_alike_beside(case, other, stem, options, bound):
    """memcpy's cost beside `other` (its baseline_cycles there) against its
    cost beside itself (its own row's cycles), each the median of 8
    interleaved repetitions of benchmarks `stem`: the nearer of two runs
    within `bound` or twice the repetitions' own spread (a busy machine).
    Returns the runs' ratios, or None where `other` is skipped here."""
    found = []
    for _ in range(2):
        data, _, stderr = run(*options, "--warmup=0.05",
                              "--benchmark_filter=^(memcpy|%s)/%s" % (other, stem),
                              "--benchmark_repetitions=8", "--benchmark_min_time=0.004",
                              "--benchmark_enable_random_interleaving=true")
        if "%s skipped" % other in stderr:
            return None
        by_name = rows(data)
        own = by_name["memcpy/%s_median" % stem]["cycles"]
        beside = by_name["%s/%s_median" % (other, stem)]["baseline_cycles"]
        spread = max(by_name["memcpy/%s_cv" % stem]["cycles"],
                     by_name["%s/%s_cv" % (other, stem)]["baseline_cycles"])
        found.append((beside / own, spread, own, beside))
    ratio, spread, own, beside = min(found, key=lambda f: abs(f[0] - 1))
    case.assertAlmostEqual(ratio, 1, delta=max(bound, 2 * spread),
                           msg="memcpy %.2f ticks beside itself, %.2f beside %s (runs: %s)" %
                           (own, beside, other, ", ".join("%.3f" % f[0] for f in found)))
    return found


class KnownCost(unittest.TestCase):
    def test_paired_ratio_and_core_cycles_of_add_chains(self):
        # Hot: batches of 200 calls, less a short loop of 50; cold: one call
        # less a loop of none.
        for options in ([], ["--cold"]):
            with self.subTest(options=options):
                # Batches of 0.3 ms, some of which an interrupt lengthens (or,
                # in the short loop, shortens): enough pairs that the median
                # is not one of those.
                data, _, _ = run("--sizes=0", "--baseline=Adds2000", "--benchmark_min_time=0.01",
                                 "--benchmark_filter=^Adds(2000|4000)/size:0/dst:0/", *options)
                results = rows(data)
                n = results["Adds2000/size:0/dst:0/src:0/manual_time"]
                two_n = results["Adds4000/size:0/dst:0/src:0/manual_time"]
                # Chains of 2000 and 4000 dependent adds: twice the cost, less
                # what the call adds to both.
                self.assertAlmostEqual(n["ratio_to_baseline"], 1.0, delta=0.05)
                self.assertAlmostEqual(two_n["ratio_to_baseline"], 2.0, delta=0.1)
                # 2000 core cycles more, in TSC ticks, as the calibration
                # beside them says.  (The core clock of a virtual machine
                # moves by some percent, here by up to 15% between a
                # benchmark and the calibration taken right after it.)
                per_cycle = (two_n["cycles"] - n["cycles"]) / 2000
                calibration = (n["ticks_per_core_cycle"] + two_n["ticks_per_core_cycle"]) / 2
                self.assertAlmostEqual(per_cycle / calibration, 1.0, delta=0.2)
                # And a call of the 2000 adds no less than 2000 core cycles,
                # nor much more: a batch's figure is its calls' time, whatever
                # its length, with nothing of its own left in or taken out
                # twice.  At the clock of any reading of the run (the start's
                # and each benchmark's): the host may move it between a
                # benchmark and the reading after it (1712 cycles at that
                # reading, once, in a test run).
                clocks = [float(data["context"]["calibration_tsc_ticks_per_core_cycle"]),
                          n["ticks_per_core_cycle"], two_n["ticks_per_core_cycle"]]
                self.assertGreater(n["cycles"] / min(clocks), 2000 * 0.9)
                self.assertLess(n["cycles"] / max(clocks), 2000 * 1.25)

    def test_a_batch_is_less_its_own_cost(self):
        # One call per batch (cold): without the loop of no calls subtracted
        # the readings' own cost would be in every call.
        data, _, _ = run("--cold", "--sizes=0", "--benchmark_filter=^Empty/size:0/dst:0/")
        overhead = int(data["context"]["serialisation_overhead_ticks"])
        empty = rows(data)["Empty/size:0/dst:0/src:0/manual_time"]
        self.assertLess(empty["cycles"], max(10, overhead / 2))


class Interrupted(unittest.TestCase):
    def test_a_batch_that_lost_the_core_is_timed_again_or_the_benchmark_fails(self):
        # A call that sleeps 2 ms once in 50000 calls: kept in the mean it
        # would add 2 ms / 50000, some 40 ns, to every call of an empty
        # routine.  Once in 1000 calls, many pairs but not all lose the
        # core, which the row's label says.  Once in 16 calls, no batch is
        # ever whole.
        data, _, errors = run("--sizes=0",
                              "--benchmark_filter=^(Empty|Sleeps(Rarely|Sometimes|Often))/size:0/dst:0/",
                              "--benchmark_min_time=0.02", expect=1)
        results = rows(data)
        empty = results["Empty/size:0/dst:0/src:0/manual_time"]
        rarely = results["SleepsRarely/size:0/dst:0/src:0/manual_time"]
        often = results["SleepsOften/size:0/dst:0/src:0/manual_time"]
        tsc_hz = int(data["context"]["tsc_hz"])
        self.assertGreaterEqual(rarely["interrupted_pairs"], 1)
        self.assertLess(rarely["cycles"], empty["cycles"] + 10e-9 * tsc_hz)
        self.assertNotIn("label", rarely)
        sometimes = results["SleepsSometimes/size:0/dst:0/src:0/manual_time"]
        self.assertFalse(sometimes.get("error_occurred", False))
        self.assertRegex(sometimes.get("label", ""),
                         r"^warning: \d+\.\d% of paired batches lost the core to another thread")
        self.assertTrue(often["error_occurred"])
        self.assertRegex(often["error_message"],
                         r"^interrupted: 100 tries in a row of one pair of batches were interrupted")
        self.assertIn("1 benchmark failed: SleepsOften/size:0/dst:0/src:0/manual_time", errors)


    def test_a_routine_whose_long_loops_run_slower_is_timed_not_failed(self):
        # Every batch's long loop slower per call than its short loop, as
        # no interrupt makes it: after a few tries that only the pace
        # rejects, the pace is checked no more and the benchmark has its
        # figure.
        data, _, _ = run("--sizes=2048", "--benchmark_filter=^SlowerInARow/size:2048/dst:0/src:0/")
        row = rows(data)["SlowerInARow/size:2048/dst:0/src:0/manual_time"]
        self.assertFalse(row.get("error_occurred"), row.get("error_message"))
        self.assertGreaterEqual(row["interrupted_pairs"], 10)
        self.assertGreater(row["cycles"], row["baseline_cycles"])


class Pairs(unittest.TestCase):
    def test_the_pairs_alternate_which_routine_runs_first(self):
        # RecorderA against RecorderB as the baseline: A's batch then B's,
        # B's then A's, ... so that each runs two batches in a row (but the
        # first), where pairs in one order would run one.
        data, _, stderr = run("--sizes=2048", "--baseline=RecorderB",
                              "--benchmark_filter=^RecorderA/size:2048/dst:0/src:0/")
        calls = rows(data)["RecorderA/size:2048/dst:0/src:0/manual_time"]["calls_per_batch"]
        line = next(l for l in stderr.splitlines() if l.startswith("recorders in turn: "))
        runs = [(run[0], int(run[1:])) for run in line.split(": ", 1)[1].split()]
        self.assertGreater(len(runs), 20, line[:200])
        # A batch: one untimed call, a short loop of a quarter of its calls
        # and a long loop of them and that quarter: 1.5 times its calls.
        lengths = [length for _, length in runs[2:]]
        typical = max(set(lengths), key=lengths.count)
        self.assertGreater(typical, 1.7 * calls, line[:200])
        self.assertLess(typical, 3.5 * calls, line[:200])
        self.assertGreater(lengths.count(typical), 0.8 * len(lengths), line[:200])
        self.assertEqual({who for who, _ in runs}, {"A", "B"})


class Neighbour(unittest.TestCase):
    def test_memcpy_costs_beside_non_temporal_stores_what_it_costs_beside_itself(self):
        # NtLoop's non-temporal stores take the shared destination's lines
        # out of the caches.  A hot batch that began in that state read low
        # (its short loop paid the misses, the long loop ran warm: memcpy at
        # 512 bytes 0.58 to 0.65 of its own cost) or, with one call and no
        # short loop, high (1.33 to 1.52 at 1 MiB).  With a batch that
        # starts after its own routine, 0.94 to 1.05 in most cells from 1
        # byte to 1 MiB (0.86 and 1.16 in two of 44): the nearer of two runs,
        # within 10% or twice the repetitions' spread.
        for size in (512, 1 << 20):
            with self.subTest(size=size):
                found = assert_memcpy_alike_beside(
                    self, "NtLoop", "size:%d/dst:0/src:0/manual_time" % size,
                    ["--sizes=%d" % size], 0.10)
                if found is None:
                    self.skipTest("this processor has no AVX2 for NtLoop")


class Placement(unittest.TestCase):
    SPREAD = {k * 64 for k in range(1, 64)}

    def test_the_destination_is_where_the_options_put_it(self):
        cases = [
            # options, distances of dest from source within the page, at 0/0 and 7/8
            ([], self.SPREAD | {k - 1 for k in self.SPREAD}, "spread"),
            (["--shift=320"], {320, 319}, "shift 320"),
            (["--aliased"], {0, 4095}, "shift 0"),
        ]
        for options, distances, placement in cases:
            with self.subTest(options=options):
                data, records, _ = run("--sizes=100", "--benchmark_filter=^RecorderA/", *options)
                self.assertEqual(records["RecorderA"]["distances"], distances)
                self.assertTrue(data["context"]["placement"].startswith(placement))

    def test_cold_walks_the_region_and_hot_stays(self):
        # Hot, a small copy's pairs go round 8 areas mapped apart (its
        # figure is the mean over their physical pages), a pair at a time;
        # 16384 bytes stays in one place; cold walks.
        cases = ((64, [], 8), (16384, [], 1), (64, ["--cold"], None))
        for size, options, pages in cases:
            with self.subTest(size=size, options=options):
                data, records, _ = run("--sizes=%d" % size, *options,
                                       "--benchmark_filter=^(RecorderA|memcpy)/size:%d/dst:0/"
                                       % size)
                record = records["RecorderA"]
                changes = int(record["source_changes"])
                calls = int(record["calls"])
                if pages is None:
                    self.assertGreater(changes, 50)
                else:
                    # The 8 areas (their places stay, their pages are
                    # drawn anew each time the benchmark runs); one area
                    # for 16 KiB.
                    if pages == 1:
                        self.assertEqual(int(record["source_pages"]), 1)
                    else:
                        self.assertGreaterEqual(int(record["source_pages"]), pages)
                    # A batch stays in its area: the source moves once a
                    # batch at most.
                    batch = 200 if size <= 256 else 50
                    self.assertLessEqual(changes, calls // batch + 2)
                # The baseline against itself: both batches of a pair equally
                # cold (or hot), so the ratio is near 1, not the ratio of a
                # miss to a hit.
                memcpy = rows(data)["memcpy/size:%d/dst:0/src:0/manual_time" % size]
                self.assertAlmostEqual(memcpy["ratio_to_baseline"], 1.0, delta=0.3)

    def test_wrong_copies_are_found_at_every_timed_placement(self):
        cases = [
            # routine, options, what the error says (None: no error)
            ("WritesBefore", [], "wrote 1 byte before the destination"),
            ("WritesAfter", [], "wrote 1 byte past the destination"),
            ("WrongAtShift1024", [],
             "destination at byte 1024 of its page, source at byte 0 of its page (a copy this "
             "run times): byte 99 of the destination wrong"),
            ("WrongAtShift1024", ["--shift=320"], None),
        ]
        for routine, options, message in cases:
            with self.subTest(routine=routine, options=options):
                data, _, _ = run("--sizes=100", "--benchmark_filter=^%s/size:100/dst:0/" % routine,
                                 *options, expect=0 if message is None else 1)
                bench = rows(data)["%s/size:100/dst:0/src:0/manual_time" % routine]
                if message is None:
                    self.assertFalse(bench.get("error_occurred"))
                else:
                    self.assertTrue(bench["error_occurred"])
                    # Found by the check of the run's own copies, before
                    # anything is timed.
                    self.assertIn("%s failed its checks and is not timed: count 100," % routine,
                                  bench["error_message"])
                    self.assertIn(message, bench["error_message"])


class Replay(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.two = os.path.join(self.directory.name, "two.csv")
        with open(self.two, "w") as f:
            f.write("0,1,1\n")

    def tearDown(self):
        self.directory.cleanup()

    def replay(self, *options, expect=0, routines="Recorder[AB]"):
        return run("--distribution=" + self.two,
                   "--benchmark_filter=^(%s)/dist:two/manual_time" % routines, *options, expect=expect)

    def test_a_two_size_distribution_replays_alike_for_every_routine(self):
        data, records, _ = self.replay("--seed=7")
        a, b = records["RecorderA"], records["RecorderB"]
        for record in (a, b):
            self.assertEqual(set(record["sizes"]), {1, 2})
            self.assertEqual(record["larger"], "0")
            share = record["sizes"][1] / (record["sizes"][1] + record["sizes"][2])
            self.assertAlmostEqual(share, 0.5, delta=0.03)
            # Offsets and shifts drawn too: never the source's page offset.
            self.assertGreater(len(record["distances"]), 100)
            self.assertNotIn(0, record["distances"])
        self.assertEqual(a["first_hash"], b["first_hash"])
        self.assertEqual(data["context"]["seed"], "7")
        bench = rows(data)["RecorderA/dist:two/manual_time"]
        self.assertAlmostEqual(bench["bytes_per_call"], 1.5, delta=0.03)
        # The same seed draws the same sequence; another seed another.
        _, again, _ = self.replay("--seed=7")
        _, other, _ = self.replay("--seed=8")
        self.assertEqual(again["RecorderA"]["first_hash"], a["first_hash"])
        self.assertNotEqual(other["RecorderA"]["first_hash"], a["first_hash"])

    def test_memcpy_costs_beside_another_routine_what_it_costs_beside_itself(self):
        # JumpToMemcpy is memcpy's code under another address.  Replayed
        # sizes give the call many branch histories; through one call site
        # shared by the pair, the target predictor learnt memcpy's target
        # anew after each batch of the other, and memcpy read 10 to 15%
        # dearer beside it than beside itself.
        # Separate runs read 1.009 to 1.033 here; one call site for both
        # read 1.107 to 1.14 in every run, and sites of their own without
        # changing places 0.93 to 1.13.  So: the nearer of two runs, within
        # 8% or twice the repetitions' own spread on a busy machine.
        assert_memcpy_alike_beside(self, "JumpToMemcpy", "dist:MemcpyGoogleA/manual_time",
                                   ["--distribution=MemcpyGoogleA"], 0.08)

    def test_a_wrong_copy_in_replay_is_named_with_its_size(self):
        data, _, _ = self.replay(routines="WritesAfter", expect=1)
        bench = rows(data)["WritesAfter/dist:two/manual_time"]
        self.assertTrue(bench["error_occurred"])
        self.assertRegex(bench["error_message"],
                         r"^WritesAfter failed its checks and is not timed: count [12], "
                         r"destination at byte \d+ of its page, .*\(a copy this run times\): "
                         r"wrote 1 byte past the destination")

    def test_the_latency_form_copies_where_the_throughput_form_does(self):
        # The chain from one call to the next adds a loaded byte times 0 to
        # the next call's places: the latency form calls at exactly the
        # places (destination and source) that the throughput form and the
        # check before it do, replayed or repeated.
        cases = [
            ("RecorderA/dist:two/manual", "RecorderB/dist:two/latency/manual"),
            ("RecorderA/size:64/dst:0/src:0/manual", "RecorderB/size:64/dst:0/src:0/latency"),
        ]
        for throughput, latency in cases:
            with self.subTest(latency=latency):
                _, records, _ = run("--distribution=" + self.two, "--sizes=64", "--latency=64",
                                    "--benchmark_filter=^(%s|%s)" % (throughput, latency))
                a, b = records["RecorderA"], records["RecorderB"]
                self.assertEqual(a["places"], b["places"])
                self.assertEqual(a["distances"], b["distances"])

    def test_latency_and_throughput_forms_are_both_named(self):
        data, _, _ = run("--distribution=" + self.two, "--latency=64",
                         "--benchmark_filter=^memcpy/(dist:two|size:64/dst:0/src:0/latency)")
        self.assertEqual(sorted(rows(data)),
                         ["calibration/end/manual_time", "calibration/floor/manual_time",
                          "memcpy/dist:two/latency/manual_time", "memcpy/dist:two/manual_time",
                          "memcpy/size:64/dst:0/src:0/latency/manual_time"])



class Estimate(unittest.TestCase):
    def test_a_process_costs_what_the_estimate_says_once_and_a_repetition(self):
        # A process's processor time at two minimum times, 0.002 s and 0.02
        # s of measured copying per benchmark, the least of two runs at
        # each: its cost grows by the repetition's share (the slope) over
        # what it costs once (calibration, warm-ups, checks, pages drawn:
        # the fixed cost, where the line meets no measured time).  Both
        # within a factor of two of what the context's estimate says; a
        # full warm-up before every benchmark (0.1 s) would cost the fixed
        # part six times the estimate.  (Processor time, not the clock's:
        # work beside the test on a busy machine is not counted.)
        options = ["--sizes=64,100,300,2048,5000,20000,65536,100000",
                   "--benchmark_filter=^(memcpy|MemCo2)/size:", "--processes=1"]

        def cost(min_time):
            spent = []
            for _ in range(2):
                with tempfile.TemporaryDirectory() as directory:
                    out = os.path.join(directory, "sweep.json")
                    before = resource.getrusage(resource.RUSAGE_CHILDREN)
                    done = subprocess.run([KNOWN, *options, "--benchmark_min_time=%g" % min_time,
                                           "--benchmark_out=" + out],
                                          capture_output=True, text=True, timeout=120)
                    after = resource.getrusage(resource.RUSAGE_CHILDREN)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    with open(out) as f:
                        context = json.load(f)["context"]
                spent.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
            return (min(spent), float(context["estimate_seconds_once"]),
                    float(context["estimate_seconds_a_repetition"]) / min_time)

        (short, once, slope), (long, _, _) = cost(0.002), cost(0.02)
        measured_slope = (long - short) / (0.02 - 0.002)
        measured_once = short - measured_slope * 0.002
        facts = "processor time %.2f s at 0.002 s, %.2f s at 0.02 s; once %.2f s (estimate " \
                "%.2f), %.1f s a second of measured copying (estimate %.1f)" % (
                    short, long, measured_once, once, measured_slope, slope)
        self.assertLess(abs(math.log(measured_once / once)), math.log(2), facts)
        self.assertLess(abs(math.log(measured_slope / slope)), math.log(2), facts)

if __name__ == "__main__":
    KNOWN = sys.argv.pop(1)
    unittest.main(verbosity=2)
