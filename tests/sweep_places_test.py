#!/usr/bin/python3
"""copysweep's --working-set and --threads end to end: where a recording
routine's calls went, on which CPUs and when, the names and context keys
they bring, and the one-line refusals of bad values.

Usage: sweep_places_test.py PATH_TO_COPYSWEEP PATH_TO_RECORD_ROUTINE PATH_TO_PLOT_PY
"""
import json
import statistics
import os
import subprocess
import sys
import tempfile
import unittest

COPYSWEEP = RECORD = PLOT = None
# What these tests look at is one process's: each run takes one (a test of
# --processes gives its own, which comes later and wins).
ONE_PROCESS = "--processes=1"
# The recorded size: one that the routine's checks before timing never copy.
SIZE = 1993
STRIDE = 2048  # a walk's places for SIZE: the copy and its offsets, in whole lines
TIMEOUT = 120


def recorded_run(*args):
    """A short sweep of record_copy at SIZE bytes, 0/0; its parsed JSON and
    the calls it recorded: (dest, source, cpu, tsc, thread) each."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "sweep.json")
        calls = os.path.join(directory, "calls.txt")
        env = dict(os.environ, COPYSWEEP_RECORD=calls, COPYSWEEP_RECORD_SIZE=str(SIZE))
        run = subprocess.run(
            [COPYSWEEP, ONE_PROCESS, "--routine=%s:record_copy" % RECORD, "--sizes=%d" % SIZE, "--warmup=0",
             "--benchmark_min_time=0.001", "--benchmark_filter=^record_copy/size:%d/dst:0/src:0/"
             % SIZE, "--benchmark_out=" + out] + list(args),
            capture_output=True, text=True, timeout=TIMEOUT, env=env)
        if run.returncode != 0:
            raise AssertionError("copysweep failed: %s" % run.stderr)
        with open(out) as f:
            data = json.load(f)
        with open(calls) as f:
            rows = [line.split() for line in f]
    return data, [(int(d, 16), int(s, 16), int(c), int(t, 16), int(i)) for d, s, c, t, i in rows]


def cache_bytes(level):
    """The largest data or unified cache of that level on cpu0, or None."""
    caches = "/sys/devices/system/cpu/cpu0/cache"
    found = None
    for entry in os.listdir(caches) if os.path.isdir(caches) else []:
        if not entry.startswith("index"):
            continue
        def read(key):
            with open(os.path.join(caches, entry, key)) as f:
                return f.read().strip()
        if read("type") in ("Data", "Unified") and int(read("level")) == level:
            size = read("size")
            bytes = int(size.rstrip("KMG")) << {"K": 10, "M": 20, "G": 30}.get(size[-1], 0)
            found = max(found or 0, bytes)
    return found


def descents(addresses):
    """The share of steps from one call to the next that go down."""
    steps = list(zip(addresses, addresses[1:]))
    return sum(1 for a, b in steps if b < a) / len(steps)


class WorkingSets(unittest.TestCase):
    def test_calls_walk_the_sets_region_shuffled_and_hot_ones_stay_at_one_place(self):
        l2 = cache_bytes(2)
        cases = [("64K", 65536)] + ([("L2", l2 // 2)] if l2 else [])
        for name, bytes in cases:
            with self.subTest(working_set=name):
                data, calls = recorded_run("--working-set=" + name)
                half = bytes // 2
                names = [b["name"] for b in data["benchmarks"] if b["name"].startswith("record")]
                self.assertEqual(names, ["record_copy/size:%d/dst:0/src:0/ws:%s/manual_time"
                                         % (SIZE, "65536" if name == "64K" else name)])
                self.assertEqual(data["context"]["working_set_%s_bytes"
                                                 % ("65536" if name == "64K" else name)],
                                 str(bytes))
                self.assertIn("shuffled", data["context"]["working_set"])
                sources = [c[1] for c in calls]
                dests = [c[0] for c in calls]
                # Every place of the half, one stride apart, spanning it.
                self.assertEqual(len(set(sources)), half // STRIDE)
                self.assertEqual(max(sources) - min(sources), (half // STRIDE - 1) * STRIDE)
                self.assertLess(max(dests) - min(dests), half + 4096)
                self.assertGreater(max(dests) - min(dests), half - 2 * STRIDE)
                # A walk in order would step down once per round of the places.
                self.assertGreater(descents(sources), 0.25)
                self.assertLess(descents(sources), 0.75)
        # Hot: the hot areas' one place each (8 for SIZE, their pages drawn
        # anew each time the benchmark runs), the destination within a page
        # of its source's.
        data, calls = recorded_run()
        self.assertGreaterEqual(len({c[1] for c in calls}), 8)
        for source in {c[1] for c in calls}:
            dests = [c[0] for c in calls if c[1] == source]
            self.assertLess(max(dests) - min(dests), 4096)
        row = next(b for b in data["benchmarks"] if b["name"].startswith("record"))
        self.assertEqual(row["name"], "record_copy/size:%d/dst:0/src:0/manual_time" % SIZE)
        self.assertNotIn("thread_cycles_low", row)
        self.assertNotIn("working_set", data["context"])
        self.assertNotIn("bandwidth_1_thread_bytes_per_second", data["context"])


    def test_hot_copies_land_on_pages_drawn_anew_each_time_a_benchmark_runs(self):
        # Two hot points; the recorder notes which page of the pool's memory
        # file lies behind the destination of every 256th call.  Each place
        # keeps its address, but not its page: the pages are drawn anew each
        # time a benchmark runs, so that what one draw of pages does to a
        # figure is not in every figure of the run.
        with tempfile.TemporaryDirectory() as directory:
            calls, pages = (os.path.join(directory, name) for name in ("calls", "pages"))
            env = dict(os.environ, COPYSWEEP_RECORD=calls, COPYSWEEP_RECORD_SIZE=str(SIZE),
                       COPYSWEEP_RECORD_PAGES=pages)
            run = subprocess.run(
                [COPYSWEEP, ONE_PROCESS, "--routine=%s:record_copy" % RECORD, "--sizes=%d" % SIZE,
                 "--warmup=0", "--benchmark_min_time=0.001",
                 "--benchmark_filter=^record_copy/size:%d/dst:(0/src:0|7/src:8)/" % SIZE],
                capture_output=True, text=True, timeout=TIMEOUT, env=env)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(pages) as f:
                noted = [(int(page, 16), int(inode), int(offset, 16))
                         for page, inode, offset in (line.split() for line in f)]
        pooled = [(page, inode, offset) for page, inode, offset in noted if inode]
        self.assertGreater(len(pooled), 40, noted)
        self.assertEqual(len({inode for _, inode, _ in pooled}), 1, pooled)
        behind = {}
        for page, _, offset in pooled:
            behind.setdefault(page, set()).add(offset)
        self.assertGreater(sum(len(offsets) for offsets in behind.values()), 2 * len(behind),
                           behind)

    def test_every_area_a_point_rotates_through_is_drawn_and_its_calls_land_there(self):
        # The table of draws (COPYSWEEP_DRAWS): a line each time a benchmark
        # runs, of the pool's pages behind each area it rotates through, as
        # the system maps them; the recorder notes independently the page
        # behind the destination of every 256th call.
        with tempfile.TemporaryDirectory() as directory:
            calls, pages, draws = (os.path.join(directory, name)
                                   for name in ("calls", "pages", "draws"))
            env = dict(os.environ, COPYSWEEP_RECORD=calls, COPYSWEEP_RECORD_SIZE=str(SIZE),
                       COPYSWEEP_RECORD_PAGES=pages, COPYSWEEP_DRAWS=draws)
            run = subprocess.run(
                [COPYSWEEP, ONE_PROCESS, "--routine=%s:record_copy" % RECORD,
                 "--sizes=%d,4096,65536" % SIZE, "--warmup=0", "--benchmark_min_time=0.001",
                 "--benchmark_repetitions=2",
                 "--benchmark_filter=^record_copy/size:[0-9]+/dst:0/src:0/"],
                capture_output=True, text=True, timeout=TIMEOUT, env=env)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(pages) as f:
                behind = {int(offset, 16) // 4096 for _, inode, offset in
                          (line.split() for line in f) if int(inode)}
            table = {}
            with open(draws) as f:
                for line in f:
                    name, *areas = line.rstrip("\n").split("\t")
                    drawn = []
                    for area in areas:
                        side, source, side2, dest = area.split(" ")
                        self.assertEqual((side, side2), ("source", "dest"), line)
                        drawn.append(([int(p) for p in source.split(",")],
                                      [int(p) for p in dest.split(",")]))
                    table.setdefault(name.split("/")[1], []).append(drawn)
        # Areas as the copy's size allows in 16 KiB (at most 8); none above
        # 8 KiB, whose copies stay in the first slot.  Every repetition and
        # Google Benchmark's trial of it draws.
        for size, areas in ((SIZE, 8), (4096, 4), (65536, 0)):
            runs = table["size:%d" % size]
            self.assertGreaterEqual(len(runs), 2, size)
            for drawn in runs:
                self.assertEqual(len(drawn), areas, size)
                every = [p for source, dest in drawn for p in source + dest]
                # All from the pool of 1024 pages, no page at two places.
                self.assertTrue(all(0 <= p < 1024 for p in every), drawn)
                self.assertEqual(len(every), len(set(every)), drawn)
            if areas:
                self.assertEqual(len({str(drawn) for drawn in runs}), len(runs), runs)
        # The calls went to the pages drawn for them.
        dests = {p for drawn in table["size:%d" % SIZE] for _, dest in drawn for p in dest}
        self.assertGreater(len(behind), 8, behind)
        self.assertLessEqual(behind, dests)

    def test_each_point_walks_its_own_places_after_another_at_the_same_set(self):
        # 2048 bytes has 124 places in 256 KiB, 65536 bytes 3: the second
        # point's walk and its check are its own, not the first one's.
        run = subprocess.run(
            [COPYSWEEP, ONE_PROCESS, "--working-set=512K", "--sizes=2048,65536", "--warmup=0",
             "--benchmark_min_time=0.001", "--benchmark_format=console",
             "--benchmark_filter=^memcpy/size:(2048|65536)/dst:0/src:0/ws"],
            capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        for size in (2048, 65536):
            self.assertIn("memcpy/size:%d/dst:0/src:0/ws:524288/manual_time" % size, run.stdout)


class Threads(unittest.TestCase):
    def test_repetitions_of_threads_keep_the_aggregate_rate(self):
        # A _mean or _median row of N threads is that statistic of its
        # repetitions' rates (each the threads' own rates added up), as
        # Google Benchmark takes it, not a rate of its own mean time.
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("this process may run on one core only")
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "sweep.json")
            run = subprocess.run(
                [COPYSWEEP, ONE_PROCESS, "--threads=2", "--sizes=2048", "--warmup=0",
                 "--benchmark_min_time=0.001", "--benchmark_repetitions=3",
                 "--benchmark_filter=^memcpy/size:2048/dst:0/src:0/", "--benchmark_out=" + out],
                capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(out) as f:
                rows = [r for r in json.load(f)["benchmarks"] if r["name"].startswith("memcpy/")]
        rates = [r["bytes_per_second"] for r in rows if r["run_type"] == "iteration"]
        self.assertEqual(len(rates), 3)
        aggregate = {r["aggregate_name"]: r["bytes_per_second"] for r in rows
                     if r["run_type"] == "aggregate"}
        self.assertAlmostEqual(aggregate["mean"] / statistics.fmean(rates), 1, places=6)
        self.assertAlmostEqual(aggregate["median"] / statistics.median(rates), 1, places=6)

    def test_threads_copy_at_once_each_on_a_cpu_of_its_own(self):
        allowed = os.sched_getaffinity(0)
        if len(allowed) < 2:
            self.skipTest("this process may run on one core only")
        data, calls = recorded_run("--threads=1,2")
        names = [b["name"] for b in data["benchmarks"] if b["name"].startswith("record")]
        self.assertEqual(names, ["record_copy/size:%d/dst:0/src:0/manual_time/threads:%d"
                                 % (SIZE, n) for n in (1, 2)])
        for row in data["benchmarks"]:
            if row["name"].startswith("record"):
                self.assertLessEqual(row["thread_cycles_low"], row["cycles"])
                self.assertGreaterEqual(row["thread_cycles_high"], row["cycles"])
                # The row's rate is the threads' own rates added up: never
                # below all bytes over the threads' mean time (Google
                # Benchmark's figure), equal to it on one thread.
                self.assertNotIn("threads_bytes_per_second", row)
                ratio = row["bytes_per_second"] / row["mean_time_bytes_per_second"]
                self.assertGreaterEqual(ratio, 1 - 1e-6)
                if row["name"].endswith("threads:1"):
                    self.assertAlmostEqual(ratio, 1, places=6)
        # Google Benchmark starts new threads beside the main one for every
        # run of a benchmark: each pinned to one CPU of the process's.
        threads = {}
        for dest, source, cpu, tsc, thread in calls:
            threads.setdefault(thread, []).append((cpu, tsc))
        spans = {}
        for thread, seen in threads.items():
            cpus = {cpu for cpu, _ in seen}
            self.assertEqual(len(cpus), 1, "thread %d ran on CPUs %s" % (thread, sorted(cpus)))
            self.assertLessEqual(cpus, allowed)
            spans[thread] = (cpus.pop(), min(t for _, t in seen), max(t for _, t in seen))
        overlapping = [(a, b) for a in spans for b in spans if a < b
                       and max(spans[a][1], spans[b][1]) < min(spans[a][2], spans[b][2])]
        self.assertTrue(overlapping, "no two threads copied at the same time")
        for a, b in overlapping:
            self.assertNotEqual(spans[a][0], spans[b][0], "two threads at once on one CPU")
        context = data["context"]
        self.assertEqual(context["threads"], "1,2")
        self.assertEqual(context["bandwidth_all_threads_count"], str(len(allowed)))
        for key in ("bandwidth_1_thread_bytes_per_second", "bandwidth_all_threads_bytes_per_second"):
            self.assertGreater(float(context[key]), 0)


class Plots(unittest.TestCase):
    def test_rows_of_other_sets_and_thread_counts_are_kept_apart(self):
        sys.path.insert(0, os.path.dirname(PLOT))
        from plotting.results import parse_name
        cases = [
            ("memcpy/size:2048/dst:0/src:0/manual_time",
             ("point", "memcpy", 2048, 0, 0, None, "throughput")),
            ("memcpy/size:2048/dst:0/src:0/ws:L2/manual_time",
             ("point", "memcpy ws:L2", 2048, 0, 0, None, "throughput")),
            ("memcpy/size:2048/dst:7/src:8/ws:65536/latency/manual_time/threads:4",
             ("point", "memcpy ws:65536 threads:4", 2048, 7, 8, None, "latency")),
            ("memcpy/dist:Gcc/ws:DRAM/manual_time/threads:2",
             ("dist", "memcpy ws:DRAM threads:2", "Gcc", "throughput")),
        ]
        for name, parsed in cases:
            with self.subTest(name=name):
                self.assertEqual(parse_name(name), parsed)


class Refusals(unittest.TestCase):
    def test_bad_values_are_one_line_and_exit_2(self):
        cores = len(os.sched_getaffinity(0))
        set_rule = "L1, L2, LLC, DRAM or bytes"
        thread_rule = "thread counts from 1 or all"
        cases = [
            (["--working-set=L4"], ["--working-set=L4:", "'L4' is not a number", set_rule]),
            (["--working-set=2K"], ["2048 bytes is under the minimum of 4 KiB"]),
            (["--working-set=17G"], ["past the limit of 16 GiB"]),
            (["--working-set=L1,L1"], ["L1 twice"]),
            (["--working-set=L1,"], ["empty item 2"]),
            (["--working-set=L2", "--cold"], ["cannot go with --cold"]),
            (["--working-set=L2", "--cold-bytes=8M"], ["cannot go with --cold"]),
            (["--threads=0"], ["--threads=0:", "0 threads", thread_rule]),
            (["--threads=two"], ["'two' is not a number", thread_rule]),
            (["--threads=1,2,1"], ["1 twice"]),
            (["--threads=2x"], ["junk 'x' after 2"]),
            (["--threads=%d" % (cores + 1)],
             ["--threads=%d:" % (cores + 1), "the %d cores this process may run on" % cores]),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                run = subprocess.run([COPYSWEEP, ONE_PROCESS, "--benchmark_list_tests"] + args,
                                     capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(run.returncode, 2, run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                for text in says:
                    self.assertIn(text, lines[0])


if __name__ == "__main__":
    PLOT = sys.argv.pop(3)
    RECORD = sys.argv.pop(2)
    COPYSWEEP = sys.argv.pop(1)
    unittest.main(verbosity=2)
