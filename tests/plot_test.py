#!/usr/bin/python3
"""plot.py on every kind of file copysweep writes, and on files it cannot use.

The fixtures are real short copysweep runs (a grid at one size and at three,
a one-size curve, repetitions with and without aggregates, a run with the
test-only wrong routine, replayed distributions with latency and a distance
sweep, copybench's rows, one routine alone, a run ended by SIGINT),
unreadable files, copybench's rows with values that are not numbers, and
small made-up runs for the figures and the report.  One table of cases:
for each, plot.py's exit status, the files it must write (and says it
wrote), and its stderr.

Usage: plot_test.py PATH_TO_COPYSWEEP PATH_TO_SWEEP_BROKEN PATH_TO_PLOT_PY
"""
import html
import importlib.util
import json
import math
import os
import re
import shutil
import signal
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import unittest

COPYSWEEP = BROKEN = PLOT = None
# What these tests look at is one process's: each run takes one (a test of
# --processes gives its own, which comes later and wins).
ONE_PROCESS = "--processes=1"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILTER = "--benchmark_filter=^(MemCo2|memcpy)/"
TABLE_ROWS = [(0, 0), (1, 1), (7, 7), (7, 8), (7, 9), (8, 7), (8, 8), (8, 9), (9, 7), (9, 8),
              (9, 9), (15, 15)]

# The real runs: fixture name, program, arguments.
RUNS = [
    ("grid64", "copysweep", ["--grid=64", FILTER]),
    ("grid3", "copysweep", ["--grid=16,64,2048", FILTER]),
    ("curve1", "copysweep", ["--sizes=100", FILTER]),
    ("repetitions", "copysweep", ["--sizes=16,256", "--benchmark_repetitions=3", FILTER]),
    ("aggregates", "copysweep", ["--sizes=16,256", "--benchmark_repetitions=3",
                                 "--benchmark_report_aggregates_only=true", FILTER]),
    ("broken", "broken", ["--benchmark_filter=^(Broken|MemCo2|memcpy)/size:2048/"]),
    ("replay", "copysweep", ["--distribution=MemcpyGoogleA,Uniform384To4096",
                             "--latency=16,2048", "--shift-sweep=2048:7/8", FILTER]),
    ("table", "copysweep", ["--benchmark_filter=^(MemCo2|memcpy)/size:2048/|^calibration/"]),
    # (Google Benchmark's console: the rows as they are done.)
    ("interrupted", "interrupted", ["--benchmark_filter=^MemCo1/", "--benchmark_format=console"]),
    # Copybench's rows, a curve at 16 bytes and latency, without memcpy's.
    ("one-routine", "copysweep", ["--benchmark_filter=^MemCo2/size:(16|2048)/"]),
    # One point at two working sets, and on one and two threads (the
    # bandwidth ceiling measured first).
    ("working-sets", "copysweep", ["--working-set=L1,DRAM", "--sizes=2048",
                                   "--benchmark_filter=^(MemCo2|memcpy)/size:2048/dst:0/src:0/"]),
    # (Two threads where this process may run on two CPUs: copysweep refuses
    # more threads than its CPUs.)
    ("threads", "copysweep", ["--threads=1,2" if len(os.sched_getaffinity(0)) > 1 else "--threads=1",
                              "--sizes=2048", "--benchmark_filter=^(MemCo2|"
                              "memcpy)/size:2048/dst:0/src:0/manual_time"]),
]
# The widest a figure may be and still read in the report (which shows it
# at most 1400 pixels wide): those of one column of panels and a legend.
READABLE_WIDTH = 1600


# The benchmark of copybench's rows that the spoiled fixtures change, and how.
SPOILED_ROW = "MemCo2/size:2048/dst:7/src:8/manual_time"
SPOILED = {
    "cycles-string": lambda row: row.update(cycles="abc"),
    "cycles-nan": lambda row: row.update(cycles=float("nan")),
    "ratio-infinite": lambda row: row.update(ratio_to_baseline=float("inf")),
    "no-real-time": lambda row: row.pop("real_time"),
    "all-spoiled": lambda row: row.update(cycles=None),
}


def sweep(directory, name, program, args):
    out = os.path.join(directory, name + ".json")
    command = [BROKEN if program == "broken" else COPYSWEEP, ONE_PROCESS, "--benchmark_min_time=0.001",
               "--warmup=0", "--benchmark_out=" + out, "--benchmark_out_format=json"] + args
    if program == "interrupted":
        # SIGINT once three benchmarks are done: the file holds what finished.
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True) as process:
            done = 0
            for line in process.stdout:
                done += line.startswith("MemCo1/")
                if done == 3:
                    process.send_signal(signal.SIGINT)
                    break
            process.stdout.read()
            if process.wait(timeout=120) != 130:
                raise AssertionError("interrupted copysweep: exit %d" % process.returncode)
        return out
    run = subprocess.run(command, capture_output=True, text=True, timeout=300)
    # The broken routine's wrong copies end the run with exit status 1.
    if run.returncode != (1 if program == "broken" else 0):
        raise AssertionError("%s %s: exit %d: %s" % (program, args, run.returncode, run.stderr))
    return out


def spoiled(value):
    """plot.py's line for the spoiled benchmark of copybench's rows."""
    return (r"skipped 1 benchmark with a value that is not a finite number: "
            r"MemCo2/size:2048/dst:7/src:8 \(%s\)$" % value)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s is not a PNG" % path)
    return struct.unpack(">II", head[16:24])


def lab(colour):
    """CIELAB (D65) of a colour matplotlib can read."""
    import matplotlib.colors
    rgb = [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
           for c in matplotlib.colors.to_rgb(colour)]
    x = (0.4124 * rgb[0] + 0.3576 * rgb[1] + 0.1805 * rgb[2]) / 0.95047
    y = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]
    z = (0.0193 * rgb[0] + 0.1192 * rgb[1] + 0.9505 * rgb[2]) / 1.08883
    f = [t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116 for t in (x, y, z)]
    return 116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])


def colour_difference(one, two):
    """CIEDE2000: how far apart two colours look (about 2: barely; 15 and
    more: told apart at a glance)."""
    (l1, a1, b1), (l2, a2, b2) = lab(one), lab(two)
    mean_c = (math.hypot(a1, b1) + math.hypot(a2, b2)) / 2
    g = 0.5 * (1 - math.sqrt(mean_c ** 7 / (mean_c ** 7 + 25 ** 7)))
    a1, a2 = (1 + g) * a1, (1 + g) * a2
    c1, c2 = math.hypot(a1, b1), math.hypot(a2, b2)
    h1, h2 = (math.degrees(math.atan2(b, a)) % 360 for a, b in ((a1, b1), (a2, b2)))
    dh = 0.0 if c1 * c2 == 0 else (h2 - h1 if abs(h2 - h1) <= 180 else
                                   h2 - h1 - 360 if h2 > h1 else h2 - h1 + 360)
    dl, dc = l2 - l1, c2 - c1
    dhh = 2 * math.sqrt(c1 * c2) * math.sin(math.radians(dh / 2))
    ml, mc = (l1 + l2) / 2, (c1 + c2) / 2
    mh = (h1 + h2 if c1 * c2 == 0 else (h1 + h2) / 2 if abs(h1 - h2) <= 180 else
          (h1 + h2 + 360) / 2 if h1 + h2 < 360 else (h1 + h2 - 360) / 2)
    t = (1 - 0.17 * math.cos(math.radians(mh - 30)) + 0.24 * math.cos(math.radians(2 * mh))
         + 0.32 * math.cos(math.radians(3 * mh + 6)) - 0.20 * math.cos(math.radians(4 * mh - 63)))
    sl = 1 + 0.015 * (ml - 50) ** 2 / math.sqrt(20 + (ml - 50) ** 2)
    sc, sh = 1 + 0.045 * mc, 1 + 0.015 * mc * t
    rt = (-math.sin(math.radians(60 * math.exp(-((mh - 275) / 25) ** 2)))
          * 2 * math.sqrt(mc ** 7 / (mc ** 7 + 25 ** 7)))
    return math.sqrt((dl / sl) ** 2 + (dc / sc) ** 2 + (dhh / sh) ** 2
                     + rt * (dc / sc) * (dhh / sh))


def legibility_problems(figure, least_difference):
    """What a reader could not make out in a finished figure (as saved):
    two tick labels of one axis or colour bar that touch (rotated labels,
    which lean past each other by design, aside); a log axis with fewer
    than two labels on its values' axis; an axis of ratios to the baseline that is not
    logarithmic; two entries of a legend in colours closer than
    least_difference."""
    figure.draw_without_rendering()
    renderer = figure.canvas.get_renderer()
    problems = []
    for ax in figure.axes:
        for axis, horizontal in ((ax.xaxis, True), (ax.yaxis, False)):
            labels = [t for t in axis.get_majorticklabels()
                      if t.get_text() and t.get_visible() and not t.get_rotation()]
            lo, hi = sorted(ax.get_xlim() if horizontal else ax.get_ylim())
            inside = [t for t, at in zip(axis.get_majorticklabels(), axis.get_majorticklocs())
                      if lo <= at <= hi]
            labels = [t for t in labels if t in inside]
            boxes = sorted((t.get_window_extent(renderer) for t in labels),
                           key=lambda b: b.x0 if horizontal else b.y0)
            for one, two in zip(boxes, boxes[1:]):
                if (two.x0 < one.x1) if horizontal else (two.y0 < one.y1):
                    problems.append("%r: tick labels touch on %s" % (
                        ax.get_title() or ax.get_ylabel(), "x" if horizontal else "y"))
                    break
            # A log axis of values (the y axes; a size axis of one size
            # names that one) names at least two.
            if not horizontal and axis.get_scale() == "log" and len(labels) < 2:
                problems.append("%r: a log axis with %d label(s)" % (
                    ax.get_title() or ax.get_ylabel(), len(labels)))
        if "relative to" in ax.get_ylabel() and ax.get_yscale() != "log":
            problems.append("%r: ratios on a %s axis" % (ax.get_title(), ax.get_yscale()))
    for legend in figure.legends + [ax.get_legend() for ax in figure.axes if ax.get_legend()]:
        handles = getattr(legend, "legend_handles", None) or legend.legendHandles
        named = [(t.get_text(), h.get_color()) for t, h in zip(legend.get_texts(), handles)
                 if hasattr(h, "get_color")]
        for i, (one, c1) in enumerate(named):
            for two, c2 in named[i + 1:]:
                if colour_difference(c1, c2) < least_difference:
                    problems.append("%s and %s in colours %.1f apart" % (
                        one, two, colour_difference(c1, c2)))
    return problems


def load_plot_module():
    spec = importlib.util.spec_from_file_location("plot", PLOT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Kept:
    """In place of plot.py's Figures: keeps each figure, open, to look into."""

    def __init__(self):
        self.figures = {}
        self.shown = []

    def save(self, figure, stem, caption):
        self.figures[stem] = figure


def made_up_row(name, cycles, ratio=None, **counters):
    """One iteration row of a copysweep file."""
    row = dict(name=name + "/manual_time", run_name=name + "/manual_time",
               run_type="iteration", real_time=1.0, cycles=cycles, **counters)
    if ratio is not None:
        row["ratio_to_baseline"] = ratio
    return row


def made_up_run(ratios, repetitions=1, finished=True, context=None):
    """A copysweep file of made-up rows: {benchmark without its routine:
    {routine: ratio to memcpy, or one per repetition}}, each routine's
    ticks ten times its ratio; the calibration's rows before and after,
    or (finished False) before alone."""
    rows = [made_up_row("calibration/floor", 4.5)]
    for benchmark, routines in ratios.items():
        for routine, ratio in routines.items():
            each = ratio if isinstance(ratio, list) else [ratio] * repetitions
            rows += [made_up_row("%s/%s" % (routine, benchmark), 10 * r, r,
                                 repetitions=len(each), repetition_index=i)
                     for i, r in enumerate(each)]
    if finished:
        rows.append(made_up_row("calibration/end", None, ticks_per_core_cycle=0.5,
                                ticks_per_core_cycle_low=0.5, ticks_per_core_cycle_high=0.5,
                                calibration_drift=0.0))
        del rows[-1]["cycles"]
    return {"context": dict({"baseline": "memcpy"}, **(context or {})), "benchmarks": rows}


def aggregate_row(name, kind, cycles, ratio, repetitions):
    """One of Google Benchmark's aggregate rows of a copysweep benchmark."""
    return dict(name="%s/manual_time_%s" % (name, kind), run_name=name + "/manual_time",
                run_type="aggregate", aggregate_name=kind, repetitions=repetitions,
                real_time=1.0, cycles=cycles, ratio_to_baseline=ratio)


def compared_rows(name, how):
    """The rows of one benchmark for a comparison, its ticks held as `how`
    says, and its ratio to memcpy its ticks over 20 (memcpy's own: 1):
      ("interval", ticks, share): one row, with copysweep's 95% interval
          (cycles_low, cycles_high, ratio_low, ratio_high) that share
          either side;
      ("range", ticks, low, high): likewise from low to high;
      ("plain", ticks): one row, no interval;
      (form, [ticks per repetition]): "aggregates", the repetitions and
          Google Benchmark's aggregate rows (and a _min row far off, which
          is not read); "repetitions", those alone; "aggregates only", the
          mean, median, stddev and cv rows alone."""
    scale = 1.0 if name.startswith("memcpy/") else 1 / 20.0
    form = how[0]
    if form in ("interval", "range", "plain"):
        ticks = how[1]
        low, high = ((ticks * (1 - how[2]), ticks * (1 + how[2])) if form == "interval" else
                     how[2:] if form == "range" else (None, None))
        row = made_up_row(name, ticks, ticks * scale)
        if low is not None:
            row.update(cycles_low=low, cycles_high=high, ratio_low=low * scale,
                       ratio_high=high * scale)
        return [row]
    each = how[1]
    mean, sd = statistics.mean(each), statistics.stdev(each)
    rows = [made_up_row(name, t, t * scale, repetitions=len(each), repetition_index=i)
            for i, t in enumerate(each)]
    aggregates = [aggregate_row(name, kind, value, value * scale, len(each))
                  for kind, value in (("mean", mean), ("median", statistics.median(each)),
                                      ("stddev", sd))]
    aggregates.append(aggregate_row(name, "cv", sd / mean, sd / mean, len(each)))
    return {"aggregates": rows + aggregates + [aggregate_row(name, "min", 1.0, 1.0, len(each))],
            "repetitions": rows, "aggregates only": aggregates}[form]


def compared_run(benchmarks, context=None, errors=()):
    """A copysweep file of made-up rows: {benchmark: how (compared_rows)},
    the benchmarks of `errors` ended in an error."""
    rows = [made_up_row("calibration/floor", 4.5)]
    for name, how in benchmarks.items():
        rows += compared_rows(name, how)
    rows += [dict(name=name + "/manual_time", run_name=name + "/manual_time",
                  run_type="iteration", error_occurred=True, error_message="wrong copy")
             for name in errors]
    return {"context": dict({"baseline": "memcpy", "host_name": "vm", "num_cpus": 15,
                             "tsc_hz": "2596120111", "tsc_step_ticks": "26"}, **(context or {})),
            "benchmarks": rows}


def process_rows(name, ticks, clock, ratios, processes=4):
    """One benchmark of a run of processes as copysweep writes it: a row per
    process (its ticks per call, the TSC ticks per core cycle read beside
    it, its ratio to memcpy; memcpy's own rows without one) and the _mean
    row, whose intervals are t-intervals over the processes."""
    baseline = name.startswith("memcpy/")
    rows = []
    for i in range(processes):
        row = made_up_row(name, ticks[i], None if baseline else ratios[i],
                          ticks_per_core_cycle=clock[i], repetitions=processes,
                          repetition_index=i)
        rows.append(row)
    half = {2: 12.706, 3: 4.303, 4: 3.182}[processes] / math.sqrt(processes)
    mean = aggregate_row(name, "mean", statistics.mean(ticks), statistics.mean(ratios), processes)
    mean.update(cycles_low=mean["cycles"] - half * statistics.stdev(ticks),
                cycles_high=mean["cycles"] + half * statistics.stdev(ticks),
                ticks_per_core_cycle=statistics.mean(clock))
    if baseline:
        del mean["ratio_to_baseline"]
    else:
        mean.update(ratio_low=mean["ratio_to_baseline"] - half * statistics.stdev(ratios),
                    ratio_high=mean["ratio_to_baseline"] + half * statistics.stdev(ratios))
    return rows + [mean]


def processes_run(seed, shift=None, clock=0.63, processes=4, host=None):
    """A default-like run of processes: 3 routines and memcpy at 40 sizes,
    each process's ticks and ratios 1% apart at random (drawn from `seed`),
    its clock `clock` within 0.5%; shift {routine: factor} of its core
    cycles (and of its ratio to memcpy, which is not shifted); host
    {routine: factor} of its core cycles alone, as where the machine ran
    the routine and memcpy beside it slower."""
    rng = random.Random(seed)
    shift = shift or {}
    host = host or {}
    rows = []
    for routine, cost in (("MemCo2", 2.0), ("Avx2Loop", 1.0), ("Planted", 1.5), ("memcpy", 1.0)):
        for size in range(1, 41):
            factor = shift.get(routine, 1.0)
            clocks = [clock * rng.gauss(1, 0.005) for _ in range(processes)]
            cycles = [40.0 * size ** 0.5 * cost * factor * host.get(routine, 1.0) *
                      rng.gauss(1, 0.01) for _ in range(processes)]
            ratios = [cost * factor * rng.gauss(1, 0.01) for _ in range(processes)]
            rows += process_rows("%s/size:%d/dst:0/src:0" % (routine, size),
                                 [c * k for c, k in zip(cycles, clocks)], clocks, ratios,
                                 processes)
    return {"context": {"baseline": "memcpy", "host_name": "vm", "num_cpus": 15,
                        "tsc_hz": "2596120111", "processes": str(processes)},
            "benchmarks": rows}


def number_of_processes(path):
    """The processes a file's context names (1 where it names none)."""
    with open(path) as f:
        return int(json.load(f)["context"].get("processes", 1))


def one_process_note(paths):
    """What a comparison says of the runs of one process among its two
    (paths); None of none."""
    if not paths:
        return None
    who = ("%s is one process: its intervals" % paths[0] if len(paths) == 1 else
           "%s and %s are each one process: their intervals" % tuple(paths))
    return who + (" do not cover another process's figure; changes within \u00b15% are not "
                  "called")


def table_of(path):
    """compare.txt's table: {benchmark: {column: cell}}, and its lines."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("benchmark  "))
    heading = re.split(r"\s{2,}", lines[start])
    rows = {}
    for line in lines[start + 1:]:
        if not line:
            break
        cells = re.split(r"\s{2,}", line)
        rows[cells[0]] = dict(zip(heading, cells))
    return rows, lines


class Rules(unittest.TestCase):
    """The rules that need no run of copysweep."""

    def test_the_baselines_own_ratio_is_one(self):
        # The baseline paired with itself reads a little off 1 (two batches
        # of one routine differ); its ratio to itself is 1 all the same.
        plot = load_plot_module()
        run = plot.Run(made_up_run({"size:2048/dst:0/src:0": {"memcpy": 1.03, "MemCo2": 2.0},
                                    "size:64/dst:7/src:8": {"memcpy": 0.96, "MemCo2": 1.5}}),
                       "x.json", "median", None)
        ratios = {key: run.ratio(key, run.points) for key in run.points}
        self.assertEqual(sorted(round(r, 9) for k, r in ratios.items() if k[0] == "memcpy"),
                         [1.0, 1.0])
        self.assertEqual(sorted(round(r, 9) for k, r in ratios.items() if k[0] == "MemCo2"),
                         [1.5, 2.0])

    def test_students_t_is_the_tables_at_any_degrees_of_freedom(self):
        # Student's t at 97.5%: the three decimals of the printed table to
        # 30 degrees, then to six places (what a merge of many processes
        # and a comparison of many repetitions take).
        sys.path.insert(0, os.path.dirname(PLOT))
        from plotting.change import t_975
        cases = [(1, 12.7062, 5e-4), (2, 4.3027, 5e-4), (10, 2.2281, 5e-4), (30, 2.0423, 5e-4),
                 (31, 2.039513, 5e-6), (35, 2.030108, 5e-6), (40, 2.021075, 5e-6),
                 (60, 2.000298, 5e-6), (120, 1.979930, 5e-6), (1000, 1.962339, 5e-6)]
        for df, t, within in cases:
            self.assertAlmostEqual(t_975(df), t, delta=within, msg=df)


class Plot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="plot_test.")
        cls.files = {name: sweep(cls.directory, name, program, args)
                     for name, program, args in RUNS}
        d = cls.directory
        for name, text in (("empty", ""), ("not-json", "copysweep results\n"),
                           ("other-program", json.dumps({"context": {}, "benchmarks": [
                               {"name": "BM_Sort/1024", "run_name": "BM_Sort/1024",
                                "real_time": 5.0}]})),
                           ("not-benchmarks", "[1, 2, 3]"),
                           # copysweep's --benchmark_out_format=csv, and a string left open
                           ("csv", "name,iterations,real_time,cpu_time,time_unit\n"
                                   '"memcpy/size:64/manual_time",1,2,3,ns\n'),
                           ("unterminated", '{"context": {"host_name": "a')):
            cls.files[name] = os.path.join(d, name + ".json")
            with open(cls.files[name], "w") as f:
                f.write(text)
        with open(cls.files["grid64"]) as f:
            whole = f.read()
        cls.files["truncated"] = os.path.join(d, "truncated.json")
        with open(cls.files["truncated"], "w") as f:
            f.write(whole[:len(whole) // 2])
        # copybench's rows with one benchmark's value spoiled, and with all.
        with open(cls.files["table"]) as f:
            table = json.load(f)
        for name, spoil in SPOILED.items():
            spoilt = json.loads(json.dumps(table))
            for row in spoilt["benchmarks"]:
                if row["name"] == SPOILED_ROW or (name == "all-spoiled"
                                                  and not row["name"].startswith("calibration")):
                    spoil(row)
            cls.files[name] = os.path.join(d, name + ".json")
            with open(cls.files[name], "w") as f:
                json.dump(spoilt, f)
        cls.files["missing"] = os.path.join(d, "missing.json")
        cls.files["a-file"] = os.path.join(d, "a-file")
        with open(cls.files["a-file"], "w") as f:
            f.write("not a folder\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def errors_in(self, fixture):
        with open(self.files[fixture]) as f:
            return sum(1 for b in json.load(f)["benchmarks"] if b.get("error_occurred"))

    def plot(self, fixture, args, out):
        return subprocess.run([sys.executable, PLOT, self.files[fixture], "--out", out] + args,
                              capture_output=True, text=True, timeout=300)

    def test_every_file_plots_or_fails_in_one_line(self):
        # Wherever a routine has a ratio to the baseline, findings.png too.
        grid = lambda *sizes: {"%sheatmap-%d.png" % (p, s) for s in sizes  # noqa: E731
                               for p in ("", "relative-")} | {"findings.png"}
        curves = {"sizes.png", "relative.png", "findings.png"}
        replay = {"sizes.png", "relative.png", "shift.png", "distributions.png",
                  "distribution-sizes.png", "findings.png"}
        # fixture, options, exit status, files written, stderr (a regular
        # expression for its one line; None: nothing)
        cases = [
            ("grid64", [], 0, grid(64), None),
            ("grid64", ["--shared-scale", "--core-cycles", "--statistic=mean"], 0, grid(64), None),
            ("grid3", [], 0, grid(16, 64, 2048) | curves, None),
            ("curve1", [], 0, curves, None),
            ("repetitions", ["--statistic=mean"], 0, curves, None),
            ("aggregates", [], 0, curves, None),
            ("aggregates", ["--statistic=mean", "--svg"], 0,
             curves | {n.replace(".png", ".svg") for n in curves}, None),
            ("broken", [], 0, curves, r"skipped %d benchmarks with errors: "
                                      r"Broken/size:2048/dst:0/src:0, .*byte 2047 of the destination wrong"
                                      % self.errors_in("broken")),
            ("replay", [], 0, replay, None),
            ("replay", ["--html"], 0, replay | {"index.html"}, None),
            ("table", [], 0, curves, None),
            # Relative views from the rows' ratios, with no row of memcpy.
            ("one-routine", [], 0, curves, None),
            ("interrupted", [], 0, curves, None),
            ("interrupted", ["--baseline=MemCo1"], 0, {"sizes.png"}, None),
            # Findings are of hot buffers: a run of working sets alone has none.
            ("working-sets", ["--html"], 0, curves - {"findings.png"}
             | {"working-sets.png", "index.html"}, None),
            ("threads", [], 0, curves | {"threads.png"}, None),
            # Bad input: one line naming it, exit 2.
            ("table", ["--baseline=memmove"], 2, set(),
             r"--baseline memmove: no routine of that name in .*table\.json; the baselines "
             r"it has: MemCo2, memcpy \(the run's own\)$"),
            ("interrupted", ["--baseline=nope"], 2, set(),
             r"--baseline nope: .* the baselines it has: MemCo1, memcpy \(the run's own\)$"),
            ("table", ["--distributions", "/nonexistent/folder"], 2, set(),
             r"--distributions /nonexistent/folder: no such folder$"),
            ("table", ["--distributions", self.files["a-file"]], 2, set(),
             r"--distributions .*a-file: not a folder$"),
            ("all-spoiled", [], 2, set(), r"all-spoiled\.json holds no copy result with finite "
                                          r"values: MemCo2/size:2048/dst:0/src:0 \(cycles null\)"),
            # A value that is not a finite number: that benchmark skipped and
            # named with its field, the rest drawn.
            ("cycles-string", [], 0, curves, spoiled(r'cycles "abc"')),
            ("cycles-nan", [], 0, curves, spoiled(r"cycles NaN")),
            ("ratio-infinite", [], 0, curves, spoiled(r"ratio_to_baseline Infinity")),
            ("no-real-time", [], 0, curves, spoiled(r"no real_time")),
            ("empty", [], 2, set(), r"empty\.json is empty"),
            ("truncated", [], 2, set(), r"truncated\.json is not JSON or is cut short"),
            ("not-json", [], 2, set(), r"not-json\.json is not JSON"),
            ("csv", [], 2, set(), r"csv\.json is CSV, not JSON: plot\.py reads copysweep's "
                                  r"JSON \(--benchmark_out_format=json\)$"),
            ("unterminated", [], 2, set(), r"unterminated\.json is not JSON or is cut short: "
                                           r"Unterminated string starting at line 1 column 27$"),
            ("not-benchmarks", [], 2, set(), r"not Google Benchmark JSON"),
            ("other-program", [], 2, set(), r"other-program\.json holds no copysweep results"),
            ("missing", [], 2, set(), r"cannot read .*missing\.json: No such file"),
        ]
        for fixture, args, status, files, stderr in cases:
            with self.subTest(fixture=fixture, args=args):
                out = tempfile.mkdtemp(dir=self.directory)
                run = self.plot(fixture, args, out)
                self.assertNotIn("Traceback", run.stderr)
                self.assertEqual(run.returncode, status, run.stderr)
                wrote = [line[len("wrote "):] for line in run.stdout.splitlines()]
                self.assertEqual(sorted(wrote), sorted(os.path.join(out, f) for f in files))
                self.assertEqual(sorted(os.listdir(out)), sorted(files))
                for name in files:
                    if name.endswith(".png"):
                        width, height = png_size(os.path.join(out, name))
                        self.assertTrue(300 < width < 4000 and 300 < height < 8000,
                                        "%s: %d x %d" % (name, width, height))
                        if not name.startswith(("heatmap", "relative-heatmap")):
                            self.assertLessEqual(width, READABLE_WIDTH, name)
                if stderr is None:
                    self.assertEqual(run.stderr, "")
                else:
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertRegex(run.stderr, "^plot.py: .*" + stderr)

    def test_ctrl_c_says_the_files_it_finished(self):
        out = tempfile.mkdtemp(dir=self.directory)
        process = subprocess.Popen([sys.executable, PLOT, self.files["replay"], "--out", out,
                                    "--html"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        deadline = time.monotonic() + 120
        # Once a second file is begun, the first is whole.
        while len(os.listdir(out)) < 2 and process.poll() is None:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=120)
        if process.returncode == 0:
            self.skipTest("plot.py finished before the signal")
        self.assertEqual(process.returncode, 130, stderr)
        wrote = [line[len("wrote "):] for line in stdout.splitlines()]
        self.assertTrue(wrote, stdout)
        for path in wrote:  # each whole: a PNG to its last chunk
            with open(path, "rb") as f:
                data = f.read()
            self.assertTrue(not path.endswith(".png") or data[-8:-4] == b"IEND", path)
        self.assertRegex(stderr, r"^plot\.py: SIGINT: stopped after %d files; those listed are "
                                 r"complete\n$" % len(wrote))

    def test_output_folder_that_cannot_be_made_is_one_line_and_exit_2(self):
        run = self.plot("curve1", [], os.path.join(self.files["a-file"], "plots"))
        self.assertEqual(run.returncode, 2)
        self.assertRegex(run.stderr, r"^plot.py: cannot make the folder .*a-file/plots: "
                                     r"Not a directory\n$")
        self.assertEqual(run.stdout, "")

    def test_statistic_of_repetitions_agrees_with_google_benchmarks_aggregates(self):
        # The repetitions alone, reduced by plot.py, against Google
        # Benchmark's own aggregate rows of the same run; bytes per tick
        # always from the value's own ticks.
        plot = load_plot_module()
        with open(self.files["repetitions"]) as f:
            data = json.load(f)
        aggregates = {(b["run_name"], b["aggregate_name"]): b["cycles"]
                      for b in data["benchmarks"] if b["run_type"] == "aggregate" and "cycles" in b}
        iterations = dict(data, benchmarks=[b for b in data["benchmarks"]
                                            if b["run_type"] == "iteration"])
        checked = 0
        for statistic in ("median", "mean"):
            for source in (data, iterations):
                run = plot.Run(source, "repetitions.json", statistic, None)
                for (routine, size, dst, src, shift, mode), value in run.points.items():
                    name = "%s/size:%d/dst:%d/src:%d/manual_time" % (routine, size, dst, src)
                    self.assertAlmostEqual(value.cycles, aggregates[(name, statistic)], places=6)
                    self.assertAlmostEqual(value.bytes_per_cycle, size / value.cycles)
                    checked += 1
        self.assertEqual(checked, 2 * 2 * 2 * 2 * 2)  # 2 statistics, 2 files, 2 routines, 2 sizes, 2 pairs

    def test_report_holds_the_twelve_rows_verdicts_and_every_figure_and_nothing_remote(self):
        with open(self.files["table"]) as f:
            rows = {b["run_name"]: b for b in json.load(f)["benchmarks"]}
        # The ratio in each cell: copysweep's paired ratio to its own
        # baseline (memcpy) where it is the one asked for, else ticks over
        # the baseline's ticks.
        for baseline, other in (("memcpy", "MemCo2"), ("MemCo2", "memcpy")):
            with self.subTest(baseline=baseline):
                out = tempfile.mkdtemp(dir=self.directory)
                run = self.plot("table", ["--html", "--baseline=" + baseline], out)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(os.path.join(out, "index.html")) as f:
                    page = f.read()
                table = re.search(r"<caption>TSC ticks per call at 2048 bytes, throughput.*?"
                                  r"</table>", page, re.S).group(0)
                found = re.findall(r"<tr><th>2048, d(\d+)s(\d+)</th>(.*?)</tr>", table, re.S)
                self.assertEqual([(int(d), int(s)) for d, s, _ in found], TABLE_ROWS)
                for d, s, cells in found:
                    values = dict(zip(("MemCo2", "memcpy"),
                                      re.findall(r"<td[^>]*>([^<]*)</td>", cells)))
                    name = "%%s/size:2048/dst:%s/src:%s/manual_time" % (d, s)
                    mine, base = rows[name % other], rows[name % baseline]
                    ratio = mine.get("ratio_to_baseline") if baseline == "memcpy" else None
                    if ratio is None:
                        ratio = mine["cycles"] / base["cycles"]
                    self.assertEqual(values[other], "%.1f  (%.2f)" % (mine["cycles"], ratio))
                    self.assertEqual(values[baseline], "%.1f  (1.00)" % base["cycles"])
                self.assertRegex(page, r'<span class="(ok|warning)">\1</span>: linearity error '
                                       r'\d+\.\d%')
                # One floor: the verdict's figure is the calibration table's,
                # calibration/floor's row (the context's start-of-run median
                # is another measurement).
                floor = "%.2f" % rows["calibration/floor/manual_time"]["cycles"]
                self.assertRegex(page, r"</span>: calibration floor %s TSC ticks per call" % floor)
                self.assertRegex(page, r'<td class="key">floor</td><td>%s TSC ticks per call'
                                 % floor)
                self.assertNotIn("Partial run", page)
                images = re.findall(r'<img src="([^"]+)"', page)
                self.assertEqual(sorted(images),
                                 sorted(n for n in os.listdir(out) if n.endswith(".png")))
                self.assertNotRegex(page, r"(?i)https?:|<script|<link|@import")

    def test_a_filtered_complete_run_is_no_partial_one_and_shows_its_own_verdicts(self):
        # A filter keeps the calibration: the run is whole, its page says
        # what the filter left out and gives the verdicts the file holds,
        # line for line; a run that a signal ended is partial.
        plot = load_plot_module()
        for name, partial in (("one-routine", False), ("interrupted", True)):
            with self.subTest(name=name):
                with open(self.files[name]) as f:
                    data = json.load(f)
                names = {b["run_name"] for b in data["benchmarks"]}
                self.assertIn("calibration/floor/manual_time", names)
                self.assertEqual("calibration/end/manual_time" in names, not partial)
                out = tempfile.mkdtemp(dir=self.directory)
                run = plot.Run(data, os.path.join(out, "x.json"), "median", None)
                plot.write_report(run, plot.Unit(run, False), plot.Figures(out, False), out)
                with open(os.path.join(out, "index.html")) as f:
                    page = html.unescape(f.read())
                self.assertEqual("Partial run" in page, partial)
                said = [t for v, t in plot.verdicts(run) if v == "note"
                        and t.startswith("a filtered run: --benchmark_filter=^MemCo")]
                self.assertEqual(len(said), 1, plot.verdicts(run))
                if partial:
                    continue
                self.assertRegex(said[0], r"ran 16 of the \d+ planned benchmarks and left out "
                                          r"\d+, every one of [^;]*\bmemcpy\b")
                end = next(b for b in data["benchmarks"]
                           if b["run_name"] == "calibration/end/manual_time")
                lines = end["label"].split("\n")
                self.assertEqual(len(lines), end["verdicts"])
                self.assertEqual(["%s: %s" % pair for pair in plot.own_verdicts(run)], lines)
                for line in lines:
                    kind, _, text = line.partition(": ")
                    self.assertIn('<span class="%s">%s</span>: %s' % (kind, kind, text), page)

    def test_verdicts_follow_their_thresholds(self):
        plot = load_plot_module()
        with open(self.files["curve1"]) as f:
            data = json.load(f)
        # A file of an older copysweep: no verdicts of its own, and (its
        # filter having left the calibration out) no calibration rows.
        data["benchmarks"] = [b for b in data["benchmarks"]
                              if not b["name"].startswith("calibration/")]

        def end(**counters):
            # The row of the calibration copysweep measures again at the end.
            return dict(name="calibration/end/manual_time", run_name="calibration/end/manual_time",
                        run_type="iteration", **counters)

        # context changed, end-of-run row, the verdict and the start of its text
        cases = [
            ({"calibration_linearity_error": "0.004"}, None, "ok", "linearity error 0.4%"),
            ({"calibration_linearity_error": "0.05"}, None, "warning",
             "linearity error 5.0%, above 2%"),
            # Either way: a long batch dearer per call than a short one is as
            # wrong as one cheaper, and the limit is where the warning starts.
            ({"calibration_linearity_error": "-0.05"}, None, "warning",
             "linearity error 5.0%, above 2%"),
            ({"calibration_linearity_error": "-0.004"}, None, "ok", "linearity error 0.4%"),
            ({"calibration_linearity_error": "0.021"}, None, "warning",
             "linearity error 2.1%, above 2%"),
            ({"calibration_linearity_error": "-0.019"}, None, "ok", "linearity error 1.9%"),
            # A run of processes: its context is the first one's; a later
            # process past the limit is a warning of its own.
            ({"calibration_linearity_error": "0.002",
              "calibration_linearity_error_by_process": "0.002; 0.001; 0.258"}, None, "warning",
             "linearity error 25.8% in process 2, above 2%"),
            ({"calibration_drift": "0.01"}, None, "ok", "drift 1.0%"),
            ({"calibration_drift": "-0.06"}, None, "warning", "drift 6.0% between"),
            ({}, end(calibration_drift=0.045), "warning", "drift 4.5% between"),
            ({}, end(calibration_drift=0.02, label="speed held"), "ok", "drift 2.0%"),
            ({}, end(store_limit_moved=0.27, store_limit_core_cycles_start=33.1,
                     store_limit_core_cycles_end=42.0), "warning",
             "store limit 27.0% apart at the start and at the end (33.1 and 42.0"),
            ({}, end(store_limit_moved=0.02), "ok", "store limit 2.0% apart"),
            ({}, end(store_limit_moved=0.102), "warning", "store limit 10.2% apart"),
            ({}, end(store_limit_moved=0.098), "ok", "store limit 9.8% apart"),
            ({}, end(label="warning: speed moved 4.5% between the start and the end"), "warning",
             "copysweep: speed moved 4.5%"),
            ({"calibration_floor_ticks_per_call": "25"}, None, "warning",
             "calibration floor 25.00"),
            ({"calibration_tsc_ticks_per_core_cycle": "0.8",
              "calibration_tsc_ticks_per_core_cycle_min": "0.76",
              "calibration_tsc_ticks_per_core_cycle_max": "0.84"}, None, "warning",
             "0.8000 TSC ticks per core cycle"),
            ({"calibration_tsc_ticks_per_core_cycle": "0.8"},
             end(ticks_per_core_cycle_low=0.799, ticks_per_core_cycle_high=0.801), "ok",
             "0.8000 TSC ticks per core cycle"),
            ({"calibration_warning": "speed moved"}, None, "warning", "copysweep: speed moved"),
            ({"process_warning": "store limit above the processes' median"}, None, "warning",
             "merged processes: store limit above"),
            ({"invariant_tsc": "no"}, None, "warning", "the TSC is not invariant"),
            ({"distribution_lost_gzip": "the recording left out 95.0% of its calls (38 of 40, "
                                        "larger than 65536 bytes); this replays the rest"}, None,
             "warning", "distribution gzip: the recording left out 95.0% of its calls"),
            # What the run was and where: processes, routines left out.
            ({"processes": "3"}, None, "ok", "3 processes: each benchmark's figure"),
            ({"processes": "1"}, None, "note", "one process: its intervals"),
            ({"routines_skipped": "Avx512Loop (this processor has no AVX-512F)",
              "processor_features": "sse3 avx2"}, None, "note",
             "routines not run here: Avx512Loop (this processor has no AVX-512F); the "
             "processor's features: sse3 avx2"),
            ({"routines_skipped": "none", "processor_features": "sse3 avx2 avx512f"}, None,
             "ok", "every routine ran; the processor's features: sse3 avx2 avx512f"),
            ({"hwcaps": "COPYSWEEP_HWCAPS=-avx2: ..."}, None, "note",
             "run as if the processor lacked features: COPYSWEEP_HWCAPS=-avx2"),
        ]
        for change, end_row, verdict, text in cases:
            with self.subTest(change=change, end=end_row):
                run = plot.Run(dict(data, context=dict(data["context"], **change),
                                    benchmarks=data["benchmarks"] + [end_row] * bool(end_row)),
                               "x.json", "median", None)
                found = [v for v, t in plot.verdicts(run) if t.startswith(text)]
                self.assertEqual(found, [verdict], plot.verdicts(run))

    def test_a_run_of_processes_is_judged_process_by_process(self):
        # A process whose speed moved is named although the mean of the
        # processes' drifts is under the limit; a run of processes names its
        # rows' count as processes.
        plot = load_plot_module()
        with open(self.files["curve1"]) as f:
            data = json.load(f)
        rows = [b for b in data["benchmarks"] if not b["name"].startswith("calibration/end")]
        name = "calibration/end/manual_time"
        ends = [dict(name=name, run_name=name, run_type="iteration", process=p,
                     calibration_drift=d, repetitions=4) for p, d in enumerate((0.0, 0.054, 0.0, 0.0))]
        mean = dict(name=name + "_mean", run_name=name, run_type="aggregate",
                    aggregate_name="mean", calibration_drift=0.0135)
        repetitions = [{k: v for k, v in end.items() if k != "process"} for end in ends]
        for processes, said in (("4", True), ("1", False)):
            with self.subTest(processes=processes):
                run = plot.Run(dict(data, context=dict(data["context"], processes=processes),
                                    benchmarks=rows + (ends if said else repetitions) + [mean]),
                               "x.json", "mean", None)
                texts = [t for v, t in plot.verdicts(run) if v == "warning"]
                self.assertEqual(any(t.startswith("drift 5.4% in process 1 between") for t in texts),
                                 said, texts)
                self.assertIn("4 processes" if said else "4 repetitions", run.describe())

    def test_heatmap_scale_ends_before_a_lone_outlier_only(self):
        plot = load_plot_module()
        ramp = [20.0 + i for i in range(256)]
        # cells, how many lie above and below the colour scale (clipped):
        # outliers alone, up to 2% of the cells
        cases = [
            (ramp, 0, 0),
            (ramp[:255] + [5000.0], 1, 0),
            ([50.0] + [100.0 + i % 3 for i in range(255)], 0, 1),
            ([1.0, 1.1, 9.0, 9.5, 10.0] * 50, 0, 0),
            ([1.0] * 200 + [2.0] * 56, 0, 0),
            ([1.0] * 250 + [2.0] * 6, 0, 0),
            ([1.0] * 251 + [2.0] * 5, 5, 0),
            ([7.0] * 256, 0, 0),
        ]
        for cells, above, below in cases:
            with self.subTest(cells=cells[:3] + cells[-2:]):
                low, high = plot.colour_limits(cells)
                self.assertLess(low, high)
                self.assertEqual(sum(1 for c in cells if c > high), above)
                self.assertEqual(sum(1 for c in cells if c < low), below)
                # The cells within the scale span it.
                inside = [c for c in cells if low <= c <= high]
                self.assertLessEqual(high - max(inside), 0.01 * (max(inside) - min(inside)) + 0.1)

    def test_heatmap_puts_each_cell_at_its_destination_row_and_source_column(self):
        plot = load_plot_module()
        # One slow cell, destination 3 and source 12, in a 16 x 16 grid.
        rows = [{"name": "MemCo2/size:64/dst:%d/src:%d/manual_time" % (d, s),
                 "run_type": "iteration", "real_time": 1.0,
                 "cycles": 100.0 if (d, s) == (3, 12) else 10.0}
                for d in range(16) for s in range(16)]
        run = plot.Run({"context": {}, "benchmarks": rows}, "x.json", "median", None)
        kept = Kept()
        plot.draw_heatmaps(run, plot.Unit(run, False), False, kept)
        stem, figure = list(kept.figures.items())[0]
        self.assertEqual(stem, "heatmap-64")
        ax = figure.axes[0]
        self.assertEqual((ax.get_ylabel(), ax.get_xlabel()), ("destination offset", "source offset"))
        grid = ax.images[0].get_array()
        self.assertEqual(grid[3][12], 100.0)
        self.assertEqual(grid[12][3], 10.0)
        plot.plt.close("all")

    def test_colours_follow_the_registry(self):
        plot = load_plot_module()
        with open(os.path.join(ROOT, "copy", "registry.h")) as f:
            registry = re.findall(r'^ *\{"(\w+)", &', f.read(), re.M)
        self.assertEqual(list(plot.ROUTINES), registry + ["memcpy", "memmove"])
        # Every two colours told apart at a glance (MemCoL's brown and a
        # second brown for NtLoop were 13.5 apart).
        palette = plot.COLOURS + plot.EXTRA_COLOURS
        closest = min((colour_difference(a, b), a, b) for i, a in enumerate(palette)
                      for b in palette[i + 1:])
        self.assertGreaterEqual(closest[0], plot.COLOUR_DISTANCE, closest)
        self.assertGreaterEqual(plot.COLOUR_DISTANCE, 15)
        run = plot.Run({"context": {}, "benchmarks": [
            {"name": "%s/size:8/dst:0/src:0/manual_time" % r, "run_type": "iteration",
             "real_time": 1.0, "cycles": 1.0} for r in ("Zeta", "memcpy", "Broken", "MemCo2")]},
            "x.json", "median", None)
        self.assertEqual(run.order, ["MemCo2", "memcpy", "Broken", "Zeta"])
        self.assertEqual(run.colours["MemCo2"], plot.COLOURS[1])
        self.assertEqual(len(set(run.colours.values())), 4)

    def test_relative_views_come_from_the_rows_ratios_without_the_baselines_rows(self):
        plot = load_plot_module()
        with open(self.files["one-routine"]) as f:
            rows = {b["run_name"]: b for b in json.load(f)["benchmarks"]}
        run = plot.Run({"context": {"baseline": "memcpy"}, "benchmarks": list(rows.values())},
                       "one-routine.json", "median", None)
        self.assertEqual(run.order, ["MemCo2"])
        kept = Kept()
        plot.draw_relative(run, kept)
        bars, *curves = kept.figures["relative"].axes
        self.assertEqual(
            sorted(round(bar.get_y() + bar.get_height(), 9) for bar in bars.patches),
            sorted(round(rows["MemCo2/size:2048/dst:%d/src:%d/manual_time" % pair]
                         ["ratio_to_baseline"], 9) for pair in TABLE_ROWS))
        # A curve per offset pair and mode, each point a row's ratio.
        for ax in curves:
            line, = ax.get_lines()[:1]
            for size, ratio in zip(line.get_xdata(), line.get_ydata()):
                title = re.match(r"destination offset (\d+), source offset (\d+), (\w+)",
                                 ax.get_title()).groups()
                name = "MemCo2/size:%d/dst:%s/src:%s%s/manual_time" % (
                    size, title[0], title[1], "/latency" if title[2] == "latency" else "")
                self.assertAlmostEqual(ratio, rows[name]["ratio_to_baseline"])
        self.assertEqual(len(curves), 3)
        plot.plt.close("all")

    def test_report_opens_with_what_the_run_found(self):
        plot = load_plot_module()
        ratios = {"size:16/dst:0/src:0": {"memcpy": 1.0, "Avx2Loop": 0.8, "MemCo2": 1.5},
                  "size:2048/dst:0/src:0": {"memcpy": 1.0, "Avx2Loop": 1.25, "MemCo2": 2.2}}
        repeated = dict(ratios, **{"size:2048/dst:0/src:0": {
            "memcpy": [1.0] * 3, "Avx2Loop": [1.25] * 3, "MemCo2": [2.0, 2.2, 2.4]}})
        small = ("<strong>Up to 64 bytes</strong> <span class=\"detail\">(1 configuration: 16 "
                 "bytes, offset 0/0; the call itself, the floor of 4.5 TSC ticks, is in each "
                 "figure and draws ratios towards 1; the host's state moves whole runs of "
                 "copies this small: compare them over several runs; %s)</span>: Avx2Loop is "
                 "fastest, at 0.80 times memcpy's "
                 "time; MemCo2 takes 1.50 times as long as memcpy.")
        large = ("<strong>Above 1 KiB to 64 KiB</strong> <span class=\"detail\">(1 "
                 "configuration: 2 KiB, offset 0/0; %s)</span>: none is faster than memcpy, the "
                 "baseline; Avx2Loop takes 1.25 times as long as memcpy, MemCo2 2.20.")
        # the file, what the findings must say, what the page must not hold
        cases = [
            (made_up_run(ratios), [small % "one repetition", large % "one repetition",
                                   "<strong>Lower is better</strong>"], ["Partial run"]),
            # MemCo2 at 2048 bytes: 2.0 to 2.4 about its median 2.2, 18%.
            (made_up_run(repeated, repetitions=3),
             [large % "3 repetitions: each routine's figure here moved by at most 18% between "
                      "them"], ["Partial run", "one repetition"]),
            (made_up_run(ratios, finished=False),
             ['<p class="partial"><strong>Partial run</strong>: the file has calibration/floor, '
              "copysweep's first benchmark, but not calibration/end, its last: the run ended "
              "early (interrupted). It holds 6 benchmarks", small % "one repetition"], []),
        ]
        for data, said, unsaid in cases:
            with self.subTest(said=said[0][:60]):
                # Each ratio's interval 2% either way: each routine surely apart.
                for row in data["benchmarks"]:
                    if row.get("ratio_to_baseline"):
                        row.update(ratio_low=row["ratio_to_baseline"] / 1.02,
                                   ratio_high=row["ratio_to_baseline"] * 1.02)
                out = tempfile.mkdtemp(dir=self.directory)
                run = plot.Run(data, os.path.join(out, "x.json"), "median", None)
                plot.write_report(run, plot.Unit(run, False), plot.Figures(out, False), out)
                with open(os.path.join(out, "index.html")) as f:
                    page = html.unescape(f.read())
                found = page[page.index("<h2>What the run found"):page.index("<h2>Verdicts")]
                for text in said:
                    self.assertIn(text, page[:page.index("<h2>Verdicts")])
                for text in unsaid:
                    self.assertNotIn(text, found)
                # The findings come first: no section before them.
                self.assertEqual(page.index("<h2>"), page.index("<h2>What the run found"))
                self.assertEveryColourHasALegend(page)

    def assertEveryColourHasALegend(self, page):
        """Each class the page colours something with is named in its legend."""
        legend = page[page.index("<h2>Colours on this page"):]
        legend = legend[:legend.index("</ul>")]
        used = set(re.findall(r'class="(slower|faster|ok|warning|note|partial)"', page))
        self.assertTrue(used)
        for name in used:
            self.assertRegex(legend, r'class="(swatch )?%s"' % name, name)

    def test_a_loaded_routine_is_listed_and_drawn_in_a_colour_of_its_own(self):
        plot = load_plot_module()
        where = "/tmp/mine.so:my_copy, sha256 %s, 1234 checked cases passed" % ("ab" * 32)
        data = made_up_run({"size:%d/dst:0/src:0" % size: {
            r: 1.0 + i / 4 for i, r in enumerate(("memcpy", "MemCo2", "Mine", "Zeta"))}
            for size in (16, 256)}, context={"routine_Mine": where})
        out = tempfile.mkdtemp(dir=self.directory)
        run = plot.Run(data, os.path.join(out, "x.json"), "median", None)
        plot.write_report(run, plot.Unit(run, False), plot.Figures(out, False), out)
        with open(os.path.join(out, "index.html")) as f:
            page = f.read()
        self.assertRegex(page, r'<th style="color:%s">Mine</th><td class="text">/tmp/mine\.so:'
                               r'my_copy</td><td class="key">%s</td><td class="text">1234 '
                               r'checked cases passed</td>' % (run.colours["Mine"], "ab" * 32))
        kept = Kept()
        plot.draw_size_curves(run, plot.Unit(run, False), kept)
        figure = kept.figures["sizes"]
        handles = getattr(figure.legends[0], "legend_handles", None)  # matplotlib 3.7 on
        legend = {text.get_text(): handle.get_color() for text, handle in
                  zip(figure.legends[0].get_texts(), handles or figure.legends[0].legendHandles)}
        self.assertEqual(sorted(legend), sorted(["memcpy", "MemCo2", "Mine", "Zeta"]))
        self.assertEqual(len(set(legend.values())), 4)
        lines = {line.get_color() for line in figure.axes[0].get_lines()}
        self.assertIn(legend["Mine"], lines)
        plot.plt.close("all")

    def test_figures_read_as_drawn(self):
        plot = load_plot_module()
        unit = lambda run: plot.Unit(run, False)  # noqa: E731
        folder = tempfile.mkdtemp(dir=self.directory)
        recorded = os.path.join(folder, "recorded-elsewhere.csv")
        with open(recorded, "w") as f:
            f.write(",".join(["0"] * 8 + ["3"] + ["0"] * 7 + ["1"]) + "\n")

        def relative_heatmap(figure):
            # One diverging scale for all panels, centred on 1.
            images = [ax.images[0] for ax in figure.axes if ax.images]
            self.assertEqual(len(images), 2)
            self.assertEqual(len({id(image.norm) for image in images}), 1)
            norm = images[0].norm
            self.assertAlmostEqual(norm.vmin * norm.vmax, 1.0)
            self.assertAlmostEqual(float(norm(1.0)), 0.5)
            self.assertLess(float(norm(1.3)), float(norm(10.0)))
            self.assertGreaterEqual(norm.vmax, 10.0)

        def ratio_bars(figure):
            # On a log axis about 1, every bar standing from 1 to its ratio,
            # the farthest (10) within the axis and not flattening the
            # nearest (1.2): its bar at least a tenth of the axis tall.
            ax = figure.axes[0]
            self.assertEqual(ax.get_yscale(), "log")
            low, high = ax.get_ylim()
            self.assertLess(low, 1 / 1.1)
            self.assertGreater(high, 10.0)
            tops = sorted(round(bar.get_y() + bar.get_height(), 9) for bar in ax.patches)
            self.assertEqual({round(bar.get_y(), 9) for bar in ax.patches}, {1.0})
            self.assertEqual(tops, sorted([1.2] * 12 + [2.0] * 12 + [4.0] * 6 + [10.0] * 6))
            # (on a linear axis to 10, 2% of it)
            self.assertGreater(math.log(1.2) / math.log(high / low), 0.05)
            self.assertFalse(ax.texts)

        def size_labels(figure):
            figure.draw_without_rendering()
            renderer = figure.canvas.get_renderer()
            for ax in figure.axes:
                if ax.get_xlabel() != "size (bytes)":
                    continue
                self.assertEqual(list(ax.get_xticks()), [1, 31, 33, 255, 4096, 1048576])
                boxes = [tick.label1.get_window_extent(renderer)
                         for tick in ax.xaxis.get_major_ticks() if tick.label1.get_text()]
                self.assertGreaterEqual(len(boxes), 5)
                for left, right in zip(boxes, boxes[1:]):
                    self.assertLess(left.x1, right.x0)

        def plain_ticks(figure):
            figure.draw_without_rendering()
            ax = figure.axes[0]
            labels = [t.get_text() for t in ax.get_yticklabels() + ax.get_yticklabels(minor=True)]
            self.assertIn("20", labels)
            self.assertFalse([t for t in labels if "$" in t or "10^" in t], labels)

        def replayed_sizes(figure):
            ax = figure.axes[0]
            self.assertEqual(ax.get_xlim()[0], 0)
            self.assertEqual([t.get_text() for t in ax.get_legend().get_texts()], ["two"])
            # The whole curve: its last step (a quarter of the calls, at 16
            # bytes, the file's largest size) well inside the axis, and the
            # curve at 1 from there to the axis's end.
            line, = ax.get_lines()[:1]
            xs, ys = list(line.get_xdata()), list(line.get_ydata())
            self.assertEqual(ys[-1], 1.0)
            self.assertEqual(xs[-1], ax.get_xlim()[1])
            self.assertGreaterEqual(ax.get_xlim()[1], 2 * 16)
            self.assertAlmostEqual(ys[xs.index(15)], 0.75)
            self.assertEqual(ys[xs.index(16)], 1.0)

        def shift_title(figure):
            title = " ".join(t.get_text() for t in figure.texts)
            self.assertNotIn("placement spread", title)
            self.assertIn("each point at its own distance", title)

        grid = {"size:64/dst:%d/src:%d" % (d, s): {"memcpy": 1.0, "Avx2Loop": 1.3,
                                                   "MemCoC3": 10.0}
                for d in range(16) for s in range(16)}
        rows = {"size:2048/dst:%d/src:%d" % pair: {
            "memcpy": 1.0, "Avx2Loop": 1.2, "MemCo2": 2.0, "MemCoC3": 10.0 if i % 2 else 4.0}
            for i, pair in enumerate(TABLE_ROWS)}
        crowded = {"size:%d/dst:0/src:0" % size: {"memcpy": 1.0, "MemCo2": 2.0}
                   for size in (1, 31, 33, 255, 4096, 1048576)}
        latency = {"size:%d/dst:0/src:0/latency" % size: {"memcpy": ticks / 10}
                   for size, ticks in ((16, 11), (64, 15), (256, 30), (2048, 45))}
        replay = {"dist:two": {"memcpy": 1.0, "MemCo2": 2.0}}
        shifts = {"size:2048/dst:7/src:8/shift:%d" % shift: {"memcpy": 1.0}
                  for shift in (0, 64, 128)}
        # the fault, its made-up run, how it is drawn, the figure, the check
        cases = [
            ("relative heatmaps share a scale", grid,
             lambda run, kept: plot.draw_heatmaps(run, unit(run), False, kept),
             "relative-heatmap-64", relative_heatmap),
            ("ratios stand from 1 on a log axis", rows,
             lambda run, kept: plot.draw_relative(run, kept), "relative", ratio_bars),
            ("size labels do not collide", crowded,
             lambda run, kept: plot.draw_size_curves(run, unit(run), kept), "sizes", size_labels),
            ("log ticks read as numbers", latency,
             lambda run, kept: plot.draw_size_curves(run, unit(run), kept), "sizes", plain_ticks),
            ("replayed sizes from 0 and from the file copysweep names", replay,
             lambda run, kept: plot.draw_distribution_sizes(run, [], kept),
             "distribution-sizes", replayed_sizes),
            ("a shift sweep's title says what it pins", shifts,
             lambda run, kept: plot.draw_shifts(run, unit(run), kept), "shift", shift_title),
        ]
        for name, ratios, draw, stem, check in cases:
            with self.subTest(name):
                data = made_up_run(ratios, context={"distribution_file_two": recorded,
                                                    "placement": "spread: batches rotate"})
                run = plot.Run(data, os.path.join(folder, "x.json"), "median", None)
                kept = Kept()
                draw(run, kept)
                check(kept.figures[stem])
                plot.plt.close("all")

    def test_every_figure_of_real_runs_reads_at_a_glance(self):
        plot = load_plot_module()
        # The check itself must see each fault: labels that touch, a log
        # axis of one label, ratios on a linear axis, two near colours.
        figure, (left, right) = plot.plt.subplots(1, 2, figsize=(6, 3))
        left.plot([1, 2], [1, 2], color="#8c564b", label="MemCoL")
        left.plot([1, 2], [2, 1], color="#b15928", label="NtLoop")
        left.set_xticks([1.0, 1.01, 2.0], ["1.00", "1.01", "2.00"])
        left.set_ylabel("ticks relative to memcpy")
        right.set_yscale("log")
        right.set_ylim(30, 300)
        right.set_yticks([100], ["100"])
        right.yaxis.set_minor_locator(plot.plt.NullLocator())
        figure.legend()
        faults = legibility_problems(figure, plot.COLOUR_DISTANCE)
        for expected in ("tick labels touch on x", "a log axis with 1 label",
                         "ratios on a linear axis", "MemCoL and NtLoop in colours"):
            self.assertTrue(any(expected in p for p in faults), (expected, faults))
        plot.plt.close("all")
        unit = lambda run: plot.Unit(run, False)  # noqa: E731
        draws = [
            lambda run, kept: plot.draw_findings(run, kept),
            lambda run, kept: plot.draw_size_curves(run, unit(run), kept),
            lambda run, kept: plot.draw_working_sets(run, unit(run), kept),
            lambda run, kept: plot.draw_threads(run, unit(run), kept),
            lambda run, kept: plot.draw_relative(run, kept),
            lambda run, kept: plot.draw_heatmaps(run, unit(run), False, kept),
            lambda run, kept: plot.draw_shifts(run, unit(run), kept),
            lambda run, kept: plot.draw_distributions(run, unit(run), kept),
            lambda run, kept: plot.draw_distribution_sizes(run, [], kept),
        ]
        drawn = set()
        for fixture in ("grid3", "replay", "table", "working-sets", "threads", "repetitions"):
            with open(self.files[fixture]) as f:
                run = plot.Run(json.load(f), self.files[fixture], "median", None)
            kept = Kept()
            for draw in draws:
                draw(run, kept)
            for stem, figure in kept.figures.items():
                with self.subTest(fixture=fixture, figure=stem):
                    self.assertEqual(legibility_problems(figure, plot.COLOUR_DISTANCE), [])
                drawn.add(stem.split("-")[0] if stem.startswith("heatmap") else stem)
            plot.plt.close("all")
        # Every kind of figure was looked at.
        self.assertLessEqual({"findings", "sizes", "working-sets", "threads", "relative",
                              "heatmap", "relative-heatmap-2048", "shift", "distributions",
                              "distribution-sizes"}, drawn)

    def test_the_reports_words_on_the_ratio_are_the_runs_own(self):
        plot = load_plot_module()
        # A real run: the report quotes how its context says the ratio was
        # made, and what that says holds for its rows (the routine's mean
        # ticks per call over the baseline's in the same pairs).
        with open(self.files["table"]) as f:
            data = json.load(f)
        clauses = [c.strip() for c in data["context"]["timing"].split(";")
                   if "ratio_to_baseline" in c]
        self.assertEqual(clauses, ["cycles and baseline_cycles: their means per call, "
                                   "ratio_to_baseline the one over the other"])
        rows = [b for b in data["benchmarks"] if "ratio_to_baseline" in b
                and "baseline_cycles" in b and b.get("run_type") == "iteration"]
        self.assertTrue(rows)
        for row in rows:
            self.assertAlmostEqual(row["ratio_to_baseline"], row["cycles"] / row["baseline_cycles"],
                                   delta=1e-9 * row["ratio_to_baseline"])
        # Another file's context says otherwise: so does its report.
        other = made_up_run({"size:16/dst:0/src:0": {"memcpy": 1.0, "MemCo2": 1.5}}, context={
            "timing": "a loop; ratio_to_baseline: the median over pairs of batches"})
        for data, said in ((data, clauses[0]),
                           (other, "ratio_to_baseline: the median over pairs of batches")):
            with self.subTest(said=said):
                out = tempfile.mkdtemp(dir=self.directory)
                run = plot.Run(data, os.path.join(out, "x.json"), "median", None)
                plot.write_report(run, plot.Unit(run, False), plot.Figures(out, False), out)
                with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
                    page = html.unescape(f.read())
                # Every sentence of the page's own words that names the
                # ratio (the context's table, which shows timing whole,
                # aside) says what the context says.
                words = re.sub(r"<[^>]+>", "", page[:page.index("<caption>context</caption>")])
                sentences = [t for t in re.split(r"(?<=[.:])\s+(?=[A-Z])", words)
                             if "ratio_to_baseline" in t]
                self.assertTrue(sentences)
                for sentence in sentences:
                    self.assertIn(said, sentence)

    def test_the_findings_table_holds_each_bands_ratio_and_interval(self):
        plot = load_plot_module()
        # Two sizes in the first band, one in the third; MemCo2's intervals
        # given, Avx2Loop's not.
        ratios = {"size:16/dst:0/src:0": {"memcpy": 1.0, "MemCo2": 2.0, "Avx2Loop": 0.9},
                  "size:64/dst:0/src:0": {"memcpy": 1.0, "MemCo2": 8.0, "Avx2Loop": 0.9},
                  "size:4096/dst:0/src:0": {"memcpy": 1.0, "MemCo2": 1.02, "Avx2Loop": 0.5}}
        data = made_up_run(ratios)
        for row in data["benchmarks"]:
            if row["name"].startswith("MemCo2/"):
                row.update(ratio_low=row["ratio_to_baseline"] / 1.1,
                           ratio_high=row["ratio_to_baseline"] * 1.2)
        out = tempfile.mkdtemp(dir=self.directory)
        run = plot.Run(data, os.path.join(out, "x.json"), "median", None)
        (mode, columns), = plot.findings_table(run)
        self.assertEqual(mode, "throughput")
        self.assertEqual([c[1] for c in columns], ["\u2264 64 B", "1\u201364 KiB"])
        small, large = columns[0][2], columns[1][2]
        self.assertAlmostEqual(small["MemCo2"][0], 4.0)   # the geometric mean of 2 and 8
        self.assertAlmostEqual(small["MemCo2"][1], 4.0 / 1.1)
        self.assertAlmostEqual(small["MemCo2"][2], 4.8)
        self.assertEqual(small["Avx2Loop"][1:3], (None, None))
        self.assertAlmostEqual(large["Avx2Loop"][0], 0.5)
        figures = plot.Figures(out, False)
        plot.draw_findings(run, figures)
        plot.write_report(run, plot.Unit(run, False), figures, out)
        with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
            page = f.read()
        table = re.search(r'<table class="results findings">.*?</table>', page, re.S).group(0)
        cells = {name: re.findall(r"<td([^>]*)>(.*?)</td>", body)
                 for name, body in re.findall(r'<tr><th style="color:[^"]+">(\w+)</th>(.*?)</tr>',
                                              table)}
        # Without Avx2Loop's interval nothing is surely fastest: it ties with
        # memcpy, and at 1-64 KiB with MemCo2, whose interval holds 1 too;
        # nothing in bold, nothing shaded by its figure alone.
        tie = ' <span class="tie">tie</span>'
        self.assertEqual(cells["MemCo2"], [(' class="slower"', '4.00 <span class="interval">'
                                            '3.64\u20134.80</span>'),
                                           ("", '1.02 <span class="interval">0.93\u20131.22'
                                                '</span>' + tie)])
        self.assertEqual(cells["Avx2Loop"], [("", "0.90" + tie), ("", "0.50" + tie)])
        self.assertEqual(re.findall(r'<tr class="leaders"><th>fastest</th>(.*?)</tr>', table),
                         ['<td class="text">none surely: no intervals</td>' * 2])
        # The figure and the table come first, before the words.
        self.assertLess(page.index('<img src="findings.png"'), page.index("<table"))
        self.assertLess(page.index("<table"), page.index("<h3>In words"))
        self.assertLess(page.index("<h3>In words"), page.index("<h2>Verdicts"))

    def test_the_fastest_is_marked_only_where_the_intervals_separate(self):
        plot = load_plot_module()
        # A band's figures {routine: (ratio, low, high)}, the routines bold,
        # those marked "tie", the shaded ones, the last row's words, and the
        # finding's words.
        cases = [
            ({"MemCo2": (0.80, 0.75, 0.85), "Avx2Loop": (0.90, 0.86, 0.95)},
             ["MemCo2"], [], {"MemCo2": "faster", "Avx2Loop": "faster"}, "MemCo2",
             "MemCo2 is fastest, at 0.80 times memcpy's time; Avx2Loop takes 0.90 times as "
             "long as memcpy."),
            # 0.93 below 5% faster, but its interval holds 1: a tie, with
            # memcpy too, and not shaded.
            ({"MemCo2": (0.93, 0.81, 1.07), "Avx2Loop": (0.96, 0.90, 1.02),
              "MemCoL": (1.30, 1.20, 1.40)},
             [], ["MemCo2", "Avx2Loop"], {"MemCoL": "slower"},
             "tie: MemCo2, Avx2Loop, memcpy (the baseline)",
             "MemCo2, Avx2Loop and memcpy (the baseline) tie for fastest, none of their "
             "intervals wholly below another's (MemCo2 0.93, Avx2Loop 0.96); MemCoL takes 1.30 "
             "times as long as memcpy."),
            # The baseline ahead of all: named as the baseline, no routine bold.
            ({"MemCo2": (1.20, 1.10, 1.30), "Avx2Loop": (1.50, 1.40, 1.60)},
             [], [], {"MemCo2": "slower", "Avx2Loop": "slower"},
             "none faster than memcpy (the baseline)",
             "none is faster than memcpy, the baseline; MemCo2 takes 1.20 times as long as "
             "memcpy, Avx2Loop 1.50."),
        ]
        for figures, bold, tied, shaded, last, words in cases:
            with self.subTest(figures=figures):
                ratios = {"size:2048/dst:0/src:0": dict({"memcpy": 1.0}, **{
                    r: f[0] for r, f in figures.items()})}
                data = made_up_run(ratios)
                for row in data["benchmarks"]:
                    routine = row["name"].split("/")[0]
                    if routine in figures:
                        row.update(ratio_low=figures[routine][1], ratio_high=figures[routine][2])
                run = plot.Run(data, "x.json", "median", None)
                table = plot.findings_html(run)
                cells = {name: re.findall(r"<td([^>]*)>(.*?)</td>", body)[0] for name, body in
                         re.findall(r'<tr><th style="color:[^"]+">(\w+)</th>(.*?)</tr>', table)}
                self.assertEqual(sorted(r for r, (_, text) in cells.items() if "<strong>" in text),
                                 bold)
                self.assertEqual(sorted(r for r, (_, text) in cells.items() if "tie" in text),
                                 sorted(tied))
                self.assertEqual({r: c.split('"')[1] for r, (c, _) in cells.items() if c},
                                 shaded)
                self.assertIn('<tr class="leaders"><th>fastest</th><td class="text">%s</td></tr>'
                              % html.escape(last), table)
                (_, ((_, _, sentence),)), = plot.findings(run)
                self.assertEqual(sentence, words)

    def test_the_findings_words_are_of_the_table_s_routines(self):
        # Working sets have tables of their own: a run of working sets alone
        # has no findings table, and so no findings in words either (each
        # working set's label is no routine of the hot buffers').
        plot = load_plot_module()
        with open(self.files["working-sets"]) as f:
            run = plot.Run(json.load(f), self.files["working-sets"], "median", None)
        self.assertTrue(all(" ws:" in r for r in run.order), run.order)
        self.assertEqual(plot.findings_table(run), [])
        self.assertEqual(plot.findings(run), [])
        # Hot buffers beside a working set and two threads at the same size:
        # the words are of the routines on hot buffers and one thread alone.
        point = "size:2048/dst:0/src:0"
        data = made_up_run({point: {"memcpy": 1.0, "MemCo2": 2.0},
                            point + "/ws:L1": {"memcpy": 1.0, "MemCo2": 0.5},
                            point + "/threads:1": {"Avx2Loop": 1.5},
                            point + "/threads:2": {"Avx2Loop": 0.25}})
        run = plot.Run(data, "x.json", "median", None)
        (section, [(heading, _, sentence)]), = plot.findings(run)
        self.assertNotIn("ws:", sentence)
        self.assertNotIn("threads:2", sentence)
        for routine in ("memcpy", "MemCo2 ", "Avx2Loop threads:1"):
            self.assertIn(routine, sentence + " ")
        (_, [(_, _, cells)]), = plot.findings_table(run)
        self.assertEqual(sorted(cells), ["Avx2Loop threads:1", "MemCo2"])

    def test_working_sets_are_drawn_in_the_memorys_order(self):
        plot = load_plot_module()
        # Written DRAM first; a 64 KiB set lies between L1 and L2; at 64 KiB
        # there is no L1 row (the size does not fit).  Ticks: ten times the
        # ratio, so each level's figure is known.
        levels = {"DRAM": 9.0, "L2": 3.0, "65536": 2.0, "L1": 1.5, None: 1.0}
        ratios = {}
        for size in (2048, 65536):
            for ws, ratio in levels.items():
                if size == 65536 and ws == "L1":
                    continue
                name = "size:%d/dst:0/src:0%s" % (size, "/ws:" + ws if ws else "")
                ratios[name] = {"memcpy": ratio, "Avx2Loop": 2 * ratio}
        context = {"working_set_L1_bytes": 24576, "working_set_L2_bytes": 524288,
                   "working_set_LLC_bytes": 16777216, "working_set_DRAM_bytes": 134217728}
        run = plot.Run(made_up_run(ratios, context=context), "x.json", "median", None)
        kept = Kept()
        plot.draw_working_sets(run, plot.Unit(run, False), kept)
        figure = kept.figures["working-sets"]
        order = [None, "L1", "65536", "L2", "DRAM"]
        panels = [ax for ax in figure.axes if ax.get_ylabel() == "TSC ticks per call"]
        self.assertEqual([ax.get_title() for ax in panels],
                         ["2 KiB, offsets 0/0, throughput", "64 KiB, offsets 0/0, throughput"])
        for ax, size in zip(panels, (2048, 65536)):
            self.assertEqual([t.get_text() for t in ax.get_xticklabels()],
                             ["hot", "L1\n24 KiB", "64 KiB", "L2\n512 KiB", "DRAM\n128 MiB"])
            lines = {line.get_color(): line for line in ax.get_lines()}
            memcpy = lines[run.colours["memcpy"]]
            kept_levels = [ws for ws in order if not (size == 65536 and ws == "L1")]
            self.assertEqual(list(memcpy.get_xdata()), [order.index(ws) for ws in kept_levels])
            self.assertEqual(list(memcpy.get_ydata()), [10 * levels[ws] for ws in kept_levels])
            self.assertEqual(list(lines[run.colours["Avx2Loop"]].get_ydata()),
                             [20 * levels[ws] for ws in kept_levels])
        # The other figures take each set as a panel of its own, not as a
        # routine: the size curves' legend names the routines alone.
        plot.draw_size_curves(run, plot.Unit(run, False), kept)
        legend = [t.get_text() for t in kept.figures["sizes"].legends[0].get_texts()]
        self.assertEqual(legend, ["Avx2Loop", "memcpy"])
        # A file without working sets draws no such figure.
        plain = plot.Run(made_up_run({"size:2048/dst:0/src:0": {"memcpy": 1.0}}), "x.json",
                         "median", None)
        kept = Kept()
        plot.draw_working_sets(plain, plot.Unit(plain, False), kept)
        plot.draw_threads(plain, plot.Unit(plain, False), kept)
        self.assertEqual(kept.figures, {})
        plot.plt.close("all")

    def threads_run(self, context):
        """memcpy and NtLoop at 64 MiB on 1, 2 and 4 threads: bandwidth 10,
        18 and 30 GB/s (NtLoop twice that), each thread's ticks 100 to 110
        per call times the count."""
        rows = [made_up_row("calibration/floor", 4.5)]
        for routine, scale in (("memcpy", 1), ("NtLoop", 2)):
            for threads, rate in ((1, 10e9), (2, 18e9), (4, 30e9)):
                row = made_up_row("%s/size:67108864/dst:0/src:0" % routine, 105.0 * threads,
                                  bytes_per_second=rate * scale,
                                  thread_cycles_low=100.0 * threads,
                                  thread_cycles_high=110.0 * threads)
                row["name"] = row["run_name"] = row["name"] + "/threads:%d" % threads
                rows.append(row)
        return {"context": dict({"baseline": "memcpy"}, **context), "benchmarks": rows}

    def test_threads_draw_bandwidth_against_the_ceiling_and_each_threads_spread(self):
        plot = load_plot_module()
        ceiling = {"bandwidth_1_thread_bytes_per_second": 12e9,
                   "bandwidth_all_threads_bytes_per_second": 40e9,
                   "bandwidth_all_threads_count": 4}
        for context in (ceiling, {}):
            with self.subTest(ceiling=bool(context)):
                run = plot.Run(self.threads_run(context), "x.json", "median", None)
                kept = Kept()
                plot.draw_threads(run, plot.Unit(run, False), kept)
                figure = kept.figures["threads"]
                top, bottom = figure.axes[:2]
                self.assertEqual(top.get_ylabel(), "GB/s, all threads together")
                lines = {line.get_color(): line for line in top.get_lines()}
                for routine, scale in (("memcpy", 1), ("NtLoop", 2)):
                    line = lines.pop(run.colours[routine])
                    self.assertEqual(list(line.get_xdata()), [1, 2, 4])
                    self.assertEqual([round(y, 6) for y in line.get_ydata()],
                                     [10 * scale, 18 * scale, 30 * scale])
                # What is left: the ceiling's points (1 thread's, all 4's) and
                # its rule, the lesser of N x 12 and 40 GB/s between them.
                rest = top.get_lines()[2:]
                if context:
                    points = [l for l in rest if l.get_marker() == "D"][0]
                    self.assertEqual(list(zip(points.get_xdata(), points.get_ydata())),
                                     [(1, 12.0), (4, 40.0)])
                    rule = [l for l in rest if l.get_linestyle() == "--"][0]
                    at = dict(zip(rule.get_xdata(), rule.get_ydata()))
                    self.assertAlmostEqual(at[1], 12.0)
                    self.assertAlmostEqual(min(v for x, v in at.items() if x >= 2), 24.0)
                    self.assertAlmostEqual(max(at.values()), 40.0)
                    self.assertIn("measured ceiling\n(memcpy over DRAM)",
                                  [t.get_text() for t in figure.legends[0].get_texts()])
                else:
                    self.assertEqual(rest, [])
                # Below: each thread's ticks, the band from the fewest to the most.
                bands = bottom.collections
                self.assertEqual(len(bands), 2)
                ys = [y for path in bands[0].get_paths() for _, y in path.vertices]
                self.assertAlmostEqual(min(ys), 100.0)
                self.assertAlmostEqual(max(ys), 440.0)
                plot.plt.close("all")

    def test_glibcs_non_temporal_threshold_is_marked_where_a_curve_crosses_it(self):
        plot = load_plot_module()
        label = "glibc non-temporal threshold"
        large = {"size:%d/dst:0/src:0" % size: {"memcpy": 1.0, "MemCo2": 1.5}
                 for size in (1 << 16, 1 << 20, 1 << 24)}
        small = {"size:%d/dst:0/src:0" % size: {"memcpy": 1.0} for size in (64, 2048)}
        # the sizes, the context, whether the line is drawn
        cases = [
            (large, {"glibc_non_temporal_threshold_bytes": 3 << 20}, True),
            (large, {}, False),
            (large, {"glibc_non_temporal_threshold_bytes": "junk"}, False),
            (small, {"glibc_non_temporal_threshold_bytes": 3 << 20}, False),
        ]
        for ratios, context, drawn in cases:
            with self.subTest(context=context, sizes=sorted(ratios)[:1]):
                run = plot.Run(made_up_run(ratios, context=context), "x.json", "median", None)
                kept = Kept()
                plot.draw_size_curves(run, plot.Unit(run, False), kept)
                for ax in kept.figures["sizes"].axes:
                    texts = [t.get_text() for t in ax.texts if label in t.get_text()]
                    marks = [l for l in ax.get_lines() if list(l.get_xdata()) == [3 << 20] * 2]
                    self.assertEqual((len(texts), len(marks)), (1, 1) if drawn else (0, 0))
                    if drawn:
                        self.assertEqual(texts[0].strip(), label + " (3M)")
                plot.plt.close("all")

    def test_report_measures_each_routine_against_the_store_limit(self):
        plot = load_plot_module()
        # memcpy: 20 ticks at 0/0, 30 at 7/8, at 0.5 ticks per core cycle
        # beside its rows: 40 core cycles over a store limit of 32, 1.25.
        # MemCo2: 40 ticks, no figure of its own, the calibration's 0.8:
        # 50 core cycles, 1.5625.
        data = made_up_run({"size:2048/dst:0/src:0": {"memcpy": 2.0, "MemCo2": 4.0},
                            "size:2048/dst:7/src:8": {"memcpy": 3.0, "MemCo2": 5.0}},
                           context={"calibration_tsc_ticks_per_core_cycle": "0.8",
                                    "calibration_linearity_error": "0.01",
                                    "calibration_linearity": "memcpy at 2048 bytes in batches "
                                    "of 300 and 600 calls: the relative difference"})
        for row in data["benchmarks"]:
            if row["name"].startswith("memcpy/"):
                row["ticks_per_core_cycle"] = 0.5
        limit = {"store_limit_core_cycles_2048": "32.00", "store_limit_width_bytes": "64"}
        # the context added, the store-limit row's cells, the calibration
        # table's row
        cases = [
            (limit, ["1.56 at 0/0", "1.25 at 0/0"],
             "<td class=\"key\">store limit</td><td>32.00 core cycles for 2048 bytes</td>"),
            ({}, ["no store limit in the context"],
             "<td class=\"key\">store limit</td><td>none</td>"),
        ]
        for context, cells, calibration in cases:
            with self.subTest(context=context):
                out = tempfile.mkdtemp(dir=self.directory)
                mine = dict(data, context=dict(data["context"], **context))
                run = plot.Run(mine, os.path.join(out, "x.json"), "median", None)
                plot.write_report(run, plot.Unit(run, False), plot.Figures(out, False), out)
                with open(os.path.join(out, "index.html")) as f:
                    page = html.unescape(f.read())
                row = re.search(r"<tr><th>fewest core cycles \u00f7 store limit</th>(.*?)</tr>",
                                page).group(1)
                self.assertEqual([re.sub(r" \(.*", "", c) for c in
                                  re.findall(r"<td[^>]*>([^<]*)</td>", row)], cells)
                self.assertIn(calibration, page)
                if context:
                    self.assertIn("1.0 is the core's store limit, and no copy can go below it",
                                  page)
                self.assertIn("<td class=\"key\">linearity error</td><td>1.0%</td><td class="
                              "\"text\">the context: memcpy at 2048 bytes in batches of 300 and "
                              "600 calls</td>", page)
                self.assertNotIn("25 and 50", page)

    def test_report_tables_the_working_sets_and_the_threads(self):
        plot = load_plot_module()
        ratios = {"size:2048/dst:0/src:0/ws:%s" % ws: {"memcpy": r, "MemCo2": 2 * r}
                  for ws, r in (("DRAM", 8.0), ("L1", 1.0), ("L2", 3.0))}
        data = made_up_run(ratios, context={"working_set_L1_bytes": 24576,
                                            "working_set_L2_bytes": 524288})
        # MemCo2's paired ratio to memcpy: 2, but 1.9 at L2 (not its ticks'
        # ratio: the table takes copysweep's).
        for row in data["benchmarks"]:
            if row["name"].startswith("MemCo2/"):
                row["ratio_to_baseline"] = 1.9 if "/ws:L2/" in row["name"] else 2.0
        threads = self.threads_run({"bandwidth_1_thread_bytes_per_second": 12e9,
                                    "bandwidth_all_threads_bytes_per_second": 40e9,
                                    "bandwidth_all_threads_count": 4})
        # A DRAM row's own share of the ceiling is taken as it is.
        threads["benchmarks"][1]["bandwidth_share"] = 0.5
        data["benchmarks"] += threads["benchmarks"][1:]
        data["context"].update(threads["context"])
        out = tempfile.mkdtemp(dir=self.directory)
        run = plot.Run(data, os.path.join(out, "x.json"), "median", None)
        plot.write_report(run, plot.Unit(run, False), plot.Figures(out, False), out)
        with open(os.path.join(out, "index.html")) as f:
            page = html.unescape(f.read())

        def table(caption):
            """The rows under the heading: (what the row is, its cells)."""
            found = re.search(r"<caption>%s.*?</table>" % re.escape(caption), page, re.S)
            return [(heading, re.findall(r"<td[^>]*>([^<]*)</td>", cells)) for heading, cells in
                    re.findall(r"<tr><th>([^<]*)</th>(.*?)</tr>", found.group(0), re.S)][1:]

        self.assertEqual(table("TSC ticks per call at 2 KiB, offsets 0/0, throughput, by "
                               "working set"),
                         [("L1 (24 KiB)", ["20.0  (2.00)", "10.0  (1.00)"]),
                          ("L2 (512 KiB)", ["60.0  (1.90)", "30.0  (1.00)"]),
                          ("DRAM", ["160.0  (2.00)", "80.0  (1.00)"])])
        # Shares: the row's own bandwidth_share (copysweep gives it to DRAM
        # rows) and none for the rest, which a cache may carry past the
        # ceiling; the ceiling at each count: 12, min(24, 40), 40 GB/s.
        self.assertEqual(table("GB/s of all threads together at 64 MiB"),
                         [("1", ["20.0 GB/s", "10.0 GB/s  (50%)", "12.0 GB/s"]),
                          ("2", ["36.0 GB/s", "18.0 GB/s", "24.0 GB/s"]),
                          ("4", ["60.0 GB/s", "30.0 GB/s", "40.0 GB/s"])])
        self.assertIn("<td class=\"key\">bandwidth ceiling, all threads (4 allowed cores)</td>"
                      "<td>40.0 GB/s</td>", page)

    def write(self, name, data):
        path = os.path.join(self.directory, name)
        with open(path, "w") as f:
            json.dump(data, f)
        return path

    def compare(self, before, after, args, out):
        return subprocess.run([sys.executable, PLOT, before, after, "--out", out] + args,
                              capture_output=True, text=True, timeout=300)

    def test_a_comparison_calls_each_change_by_its_interval(self):
        # benchmark, its ticks in BEFORE and in AFTER, the verdict; the ratio
        # to memcpy moves as the ticks do, and gets the same verdict.
        h = 4.303 / math.sqrt(3)  # t over 3 repetitions of standard deviation 1
        cases = [
            # 10% fewer ticks, each run within 2%: the change 0.9 times or
            # over e^0.0283 (the log half-widths 0.0202 and 0.0198 in quadrature).
            ("MemCo2/size:2048/dst:0/src:0", ("interval", 100, 0.02), ("interval", 90, 0.02),
             "faster by 10.0% (7.4\u201312.5%)"),
            ("MemCo2/size:2048/dst:7/src:8", ("interval", 100, 0.02), ("interval", 110, 0.02),
             "slower by 10.0% (6.9\u201313.2%)"),
            ("MemCo2/size:2048/dst:8/src:8", ("interval", 100, 0.02), ("interval", 100, 0.02),
             "no change beyond the noise"),
            ("MemCo2/size:2048/dst:9/src:9", ("interval", 100, 0.02), ("interval", 102, 0.02),
             "no change beyond the noise"),
            # Lopsided intervals: the change's upper end from AFTER's upper
            # half-width (ln 96/95) and BEFORE's lower (ln 100/99), not
            # BEFORE's upper (ln 1.1), which would reach past 1.
            ("MemCo2/size:2048/dst:1/src:1", ("range", 100, 99, 110), ("range", 95, 94, 96),
             "faster by 5.0% (3.6\u201313.7%)"),
            ("MemCo2/size:2048/dst:7/src:7", ("plain", 100), ("interval", 90, 0.02),
             "unknown (no interval)"),
            ("MemCo2/size:2048/dst:15/src:15", ("plain", 100), ("plain", 50),
             "unknown (no interval)"),
            ("MemCo2/size:2048/dst:3/src:3", ("interval", 100, 0.02), ("plain", 90),
             "unknown (no interval)"),
            # No interval fields: a t-interval of the mean of the repetitions,
            # from Google Benchmark's rows or from the repetitions; the
            # change's from their standard errors (in log space 1/sqrt(3)/100
            # and /90) and Welch's t for them (3.95 degrees, t 2.78): 0.9
            # times or over e^0.0240.
            ("MemCo2/size:16/dst:0/src:0", ("aggregates", [99, 100, 101]),
             ("aggregates", [89, 90, 91]), "faster by 10.0% (7.8\u201312.2%)"),
            ("MemCo2/size:16/dst:7/src:8", ("repetitions", [99, 100, 101]),
             ("repetitions", [89, 90, 91]), "faster by 10.0% (7.8\u201312.2%)"),
            # AFTER's interval is copysweep's of no repetitions (a normal's):
            # Welch's degrees near 97, t 1.985, e^0.0302.
            ("MemCo2/size:64/dst:0/src:0", ("aggregates only", [99, 100, 101]),
             ("interval", 90, h / 90), "faster by 10.0% (7.3\u201312.7%)"),
            # The mean (100, not the median 99), its t-interval 100 +- 6.57.
            ("MemCo2/size:64/dst:7/src:8", ("aggregates", [98, 99, 103]),
             ("aggregates", [88, 89, 93]), "faster by 10.0% (4.1\u201315.6%)"),
            ("memcpy/size:2048/dst:0/src:0", ("interval", 20, 0.02), ("interval", 22, 0.02),
             "slower by 10.0% (6.9\u201313.2%)"),
        ]
        before = {name: b for name, b, _, _ in cases}
        after = {name: a for name, _, a, _ in cases}
        # One benchmark in each run alone, and one that ended in an error in AFTER.
        before["MemCo2/size:256/dst:0/src:0"] = before["MemCo2/size:4096/dst:0/src:0"] = (
            "plain", 100)
        after["MemCo2/size:128/dst:0/src:0"] = ("plain", 100)
        # Both runs cover processes: the verdicts are their intervals' alone.
        processes = {"processes": "2"}
        out = tempfile.mkdtemp(dir=self.directory)
        run = self.compare(self.write("before.json", compared_run(before, processes)),
                           self.write("after.json", compared_run(
                               after, processes, errors=["MemCo2/size:4096/dst:0/src:0"])),
                           ["--html"], out)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stderr, r"^plot.py: .*after\.json: skipped 1 benchmark with errors: "
                                     r"MemCo2/size:4096/dst:0/src:0 \(wrong copy\)\n$")
        rows, lines = table_of(os.path.join(out, "compare.txt"))
        self.assertEqual(sorted(rows), sorted(name for name, _, _, _ in cases))
        for name, _, _, verdict in cases:
            with self.subTest(name):
                self.assertEqual(rows[name]["verdict"], verdict)
                self.assertEqual(rows[name].get("ratio verdict"), "\u2013" if name.startswith(
                    "memcpy/") else verdict)
        self.assertEqual(rows["MemCo2/size:64/dst:7/src:8"]["BEFORE ticks (95%)"],
                         "100.0 (93.4\u2013106.6)")
        self.assertEqual(rows["memcpy/size:2048/dst:0/src:0"]["BEFORE ratio"], "the baseline")
        # Sorted by how sure the change is: the least p-value first, those
        # without one last.
        ps = [float(row["p"].lstrip("<")) if row["p"] != "\u2013" else math.inf
              for row in rows.values()]
        self.assertEqual(ps, sorted(ps))
        self.assertEqual([rows[name]["p"] for name in rows][-3:], ["\u2013"] * 3)
        text = "\n".join(lines)
        self.assertIn("\nOnly in BEFORE (2):\n  MemCo2/size:256/dst:0/src:0 (not in AFTER)\n  "
                      "MemCo2/size:4096/dst:0/src:0 (ended in an error in AFTER)\n", text)
        self.assertIn("\nOnly in AFTER (1):\n  MemCo2/size:128/dst:0/src:0 (not in BEFORE)", text)
        # The verdict first, the routines most of whose benchmarks changed
        # first; then the counts of benchmarks (by either figure).
        summary = ("memcpy slower by 10.0% (6.9\u201313.2%) in 1 of 1 benchmark; MemCo2 faster "
                   "by 9.2% (5.0 to 10.0% across them) in 6 of 12 benchmarks; MemCo2 slower by "
                   "10.0% (6.9\u201313.2%) in 1 of 12 benchmarks (15 of 19 tests (each benchmark's "
                   "time and its ratio) reach 95% alone, about 1 expected by chance). Of 13 "
                   "benchmarks in both: 6 called faster, 2 slower, 2 no change beyond the noise, "
                   "3 unknown (by ticks or the ratio to memcpy; false calls held to 5%, changes "
                   "within \u00b11% not called); 2 only in BEFORE; 1 only in AFTER")
        self.assertEqual(lines[:2], [os.path.join(self.directory, "before.json").join(
            ["Change from ", " to "]) + os.path.join(self.directory, "after.json")
            + ": one machine (vm)", summary])
        self.assertEqual(run.stdout.splitlines()[:2], lines[:2])
        self.assertEqual(sorted(os.listdir(out)), ["compare.png", "compare.txt", "index.html"])
        with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
            page = html.unescape(f.read())
        # The page's verdict stands alone first, the counts after it.
        verdict, counts = summary.split(". Of ", 1)
        self.assertIn('<p class="summary"><strong>%s.</strong></p>\n<p>Of %s.</p>'
                      % (verdict, counts), page)
        self.assertIn('<td class="faster verdict">faster by 10.0% (7.4\u201312.5%)</td>', page)
        self.assertIn('<td class="slower verdict">slower by 10.0% (6.9\u201313.2%)</td>', page)
        self.assertIn('<td class="verdict">no change</td>', page)
        self.assertIn('<img src="compare.png"', page)
        self.assertEveryColourHasALegend(page)
        self.assertNotRegex(page, r"(?i)https?:|<script|<link|@import")

    def test_a_comparisons_verdict_allows_for_chance_and_follows_the_code(self):
        plot = load_plot_module()
        # BEFORE, AFTER, the verdict's start, the routines with changes called,
        # whether the clock note is there.  Each run: 160 benchmarks of 4
        # processes, 1% apart at random.
        cases = [
            ("A/A", processes_run(1), processes_run(2), "no change beyond chance: ", set(),
             False),
            # 5% more core cycles in one routine: named first, in every
            # benchmark.
            ("planted", processes_run(3), processes_run(4, {"Planted": 1.05}),
             "Planted slower by 5.", {"Planted"}, False),
            # The core's clock 8% slower against the TSC: every benchmark's
            # ticks 8% up, its core cycles and ratios not moved.
            ("clock", processes_run(5), processes_run(6, clock=0.68),
             None, set(), True),
            # Avx2Loop's core cycles 6% up with memcpy's beside it (its
            # ratio not moved): the machine's, not called.
            ("host", processes_run(7), processes_run(8, host={"Avx2Loop": 1.06}),
             "no change beyond chance: ", set(), False),
        ]
        for name, before, after, verdict, changed, clocked in cases:
            with self.subTest(name):
                comparison = plot.Comparison(plot.Run(before, "before.json", "mean", None),
                                             plot.Run(after, "after.json", "mean", None))
                self.assertEqual(len(comparison.rows), 160)
                if verdict:
                    self.assertTrue(comparison.verdict().startswith(verdict),
                                    comparison.verdict())
                    self.assertTrue(comparison.summary().startswith(
                        verdict[0].upper() + verdict[1:]), comparison.summary())
                called = [row for row in comparison.rows if row.called()]
                mine = [row for row in called if row.routine in changed]
                # False calls are held to 5% of the calls: of chance alone,
                # there may be one.
                self.assertLessEqual(len(called) - len(mine), max(1, 0.1 * len(called)),
                                     comparison.verdict())
                if changed:
                    self.assertEqual(len(mine), 40)
                    self.assertIn("in 40 of 40 benchmarks", comparison.verdict())
                # The surest first.
                ps = [row.p for row in comparison.rows]
                self.assertEqual(ps, sorted(ps))
                self.assertEqual(any("the cores ran at different clocks (0.630 \u2192 0.680"
                                     in note for note in comparison.notes), clocked,
                                 comparison.notes)
                if clocked:
                    # The ticks moved with the clock; the verdicts did not.
                    ticks = [row.after.value / row.before.value for row in comparison.rows]
                    self.assertGreater(min(ticks), 1.05)
                    self.assertTrue(all(row.unit == "core cycles" for row in comparison.rows))
                    self.assertTrue(all(abs(row.called().value - 1) < 0.03 for row in called))
                # (All 40 or nearly: where a ratio reaches 95% alone by
                # chance in the same direction, its time is called.)
                moved = [note for note in comparison.notes if re.match(
                    r"the time \(core cycles\) of (3[6-9]|40) benchmarks moved beyond chance "
                    r"where the baseline beside them", note)]
                self.assertEqual(len(moved), 1 if name == "host" else 0, comparison.notes)
                if name == "A/A":
                    # How many tests reached 95% alone, beside what chance gives
                    # (memcpy's benchmarks have no ratio of their own).
                    self.assertRegex(comparison.verdict(), r"^no change beyond chance: \d+ of "
                                     r"280 tests \(each benchmark's time and its ratio\) reach "
                                     r"95% alone, about 14 expected by chance$")

    def test_a_run_of_one_process_calls_only_changes_wholly_beyond_five_percent(self):
        plot = load_plot_module()
        same = "no change beyond the noise"
        # benchmark, its ticks in BEFORE and in AFTER (each run within the
        # share either way), the verdict where both runs cover processes,
        # and where either is one process; the ratio to memcpy moves as the
        # ticks do, and gets the same verdicts.
        cases = [
            # An A/A pair: one command run twice lands 3% apart, within
            # each process's own 0.5%.
            ("MemCo2/size:2048/dst:0/src:0", 100, 103, 0.005,
             "slower by 3.0% (2.3\u20133.7%)", same),
            ("MemCo2/size:2048/dst:7/src:8", 100, 110, 0.005,
             "slower by 10.0% (9.2\u201310.8%)", "slower by 10.0% (9.2\u201310.8%)"),
            # 1.06 within e^0.00707 either way: wholly above 1.05 from 1.0525.
            ("MemCo2/size:2048/dst:8/src:8", 100, 106, 0.005,
             "slower by 6.0% (5.3\u20136.8%)", "slower by 6.0% (5.3\u20136.8%)"),
            # The same 6% within 2% each: beyond 1 from 1.031, not beyond 1.05.
            ("MemCo2/size:2048/dst:9/src:9", 100, 106, 0.02,
             "slower by 6.0% (3.0\u20139.0%)", same),
            # 0.94 up to 0.9467, wholly below 1/1.05 = 0.9524; within 2%
            # each, up to 0.967.
            ("MemCo2/size:2048/dst:1/src:1", 100, 94, 0.005,
             "faster by 6.0% (5.3\u20136.7%)", "faster by 6.0% (5.3\u20136.7%)"),
            ("MemCo2/size:2048/dst:7/src:7", 100, 94, 0.02,
             "faster by 6.0% (3.3\u20138.6%)", same),
            # Up to 0.9512: not below 0.95, but below 1/1.05.
            ("MemCo2/size:2048/dst:15/src:15", 100, 94.45, 0.005,
             "faster by 5.5% (4.9\u20136.2%)", "faster by 5.5% (4.9\u20136.2%)"),
        ]
        before = {name: ("interval", b, share) for name, b, _, share, _, _ in cases}
        after = {name: ("interval", a, share) for name, _, a, share, _, _ in cases}
        # BEFORE's context, AFTER's, which of the two is one process.
        pairs = [({"processes": "2"}, {"processes": "2"}, ()),
                 ({}, {}, ("BEFORE", "AFTER")),
                 ({"processes": "3"}, {"processes": "1"}, ("AFTER",)),
                 ({}, {"processes": "2"}, ("BEFORE",))]
        for index, (before_context, after_context, single) in enumerate(pairs):
            with self.subTest(before=before_context, after=after_context):
                paths = {"BEFORE": self.write("one-process-before-%d.json" % index,
                                              compared_run(before, before_context)),
                         "AFTER": self.write("one-process-after-%d.json" % index,
                                             compared_run(after, after_context))}
                out = tempfile.mkdtemp(dir=self.directory)
                run = self.compare(paths["BEFORE"], paths["AFTER"], ["--html"], out)
                self.assertEqual(run.returncode, 0, run.stderr)
                rows, lines = table_of(os.path.join(out, "compare.txt"))
                verdicts = {name: one if single else both
                            for name, _, _, _, both, one in cases}
                for name, verdict in verdicts.items():
                    self.assertEqual((rows[name]["verdict"], rows[name]["ratio verdict"]),
                                     (verdict, verdict), name)
                counts = tuple(sum(v.startswith(word) for v in verdicts.values())
                               for word in ("faster", "slower", "no change"))
                # Changes within the least effect (1%, or 5% where either is one
                # process) are not called.
                summary = ("Of 7 benchmarks in both: %d called faster, %d slower, %d no change "
                           "beyond the noise (by ticks or the ratio to memcpy; false calls held to "
                           "5%%, changes within \u00b1%s not called)" % (
                               counts + ("5%" if single else "1%",)))
                with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
                    page = html.unescape(f.read())
                text = "\n".join(lines)
                tables = re.findall(r"<table[^>]*>(?:<caption>(.*?)</caption>)?", page)
                figure = Kept()
                plot.draw_change(plot.Comparison(*(plot.Run(plot.read_json(paths[which]), which,
                                                            "mean", None)
                                                   for which in ("BEFORE", "AFTER"))), figure)
                dotted = [[round(float(line.get_xdata()[0]), 4) for line in ax.get_lines()
                           if line.get_linestyle() == ":"]
                          for ax in figure.figures["compare"].axes]
                plot.plt.close("all")
                if not single:
                    for shown in (text, page, run.stdout):
                        self.assertNotIn("one process", shown)
                    self.assertTrue(lines[1].endswith(". " + summary), lines[1])
                    self.assertIn("below 0.990 (1/1.01)</li>", page)
                    self.assertEqual(dotted, [[0.9901, 1.01]] * 2)
                    continue
                note = one_process_note([paths[which] for which in single])
                self.assertTrue(lines[1].endswith(". " + summary + ". " + note), lines[1])
                self.assertEqual(run.stdout.splitlines()[1], lines[1])
                self.assertIn("\nNote: %s.\nbenchmark  " % note, text)
                self.assertIn("SINGLE_PROCESS_MIN_EFFECT", text)
                self.assertIn("<p>%s. %s.</p>" % (summary, note), page)
                # The results, and where the contexts name the processes
                # differently, those too.
                self.assertEqual(len(tables), 1 + (before_context != after_context), tables)
                for caption in tables:
                    self.assertTrue(caption.endswith(note), caption)
                self.assertIn("below 0.952 (1/1.05)</li>", page)
                self.assertEqual(dotted, [[0.9524, 1.05]] * 2)

    def test_a_comparisons_title_says_whether_one_machine_ran_both(self):
        plot = load_plot_module()
        # AFTER's context changed so, the title's end, and a note of the comparison
        cases = [
            ({}, "one machine (vm)", None),
            # tsc_hz is measured anew each run.
            ({"tsc_hz": "2596119071"}, "one machine (vm)", None),
            ({"host_name": "box"}, "two machines (vm \u2192 box)", None),
            ({"num_cpus": 8}, "two machines (vm \u2192 vm): num_cpus 15 \u2192 8", None),
            ({"host_name": "box", "cpu_model": "EPYC 9654"},
             "two machines (vm \u2192 box)", None),
            ({"tsc_hz": "3000000000", "host_name": "box"},
             "two machines (vm \u2192 box): tsc_hz 2596120111 \u2192 3000000000",
             "the TSCs tick at different rates (2.596 \u2192 3.000 GHz)"),
            ({"baseline": "memmove"}, "one machine (vm)", "the runs' baselines differ"),
            # The core's clock beside the benchmarks (clock: AFTER's rows'
            # reading, BEFORE's 0.68); not the readings at a process's start,
            # which are not the figures'.
            ({"clock": 0.70}, "one machine (vm)", None),
            ({"clock": 0.84}, "one machine (vm)",
             "the cores ran at different clocks (0.680 \u2192 0.840 TSC ticks per core cycle, "
             "the median of the readings beside the benchmarks)"),
            ({"calibration_tsc_ticks_per_core_cycle": "0.84"}, "one machine (vm)", None),
        ]
        benchmarks = {"MemCo2/size:16/dst:0/src:0": ("plain", 10)}
        for change, title, note in cases:
            with self.subTest(change=change):
                start = {"cpu_model": "EPYC 7763", "calibration_tsc_ticks_per_core_cycle": "0.68"}
                change = dict(change)
                clocks = (0.68, change.pop("clock", 0.68))
                files = [compared_run(benchmarks, context)
                         for context in (start, dict(start, **change))]
                for data, clock in zip(files, clocks):
                    for row in data["benchmarks"]:
                        row["ticks_per_core_cycle"] = clock
                runs = [plot.Run(data, name, "mean", None)
                        for name, data in zip(("a.json", "b.json"), files)]
                comparison = plot.Comparison(*runs)
                self.assertEqual(comparison.title(), "Change from a.json to b.json: " + title
                                 + (": cpu_model EPYC 7763 \u2192 EPYC 9654"
                                    if "cpu_model" in change else ""))
                if note is None:
                    self.assertEqual(comparison.notes, [])
                else:
                    self.assertEqual(len(comparison.notes), 1 + ("baseline" in change))
                    self.assertTrue(any(n.startswith(note) for n in comparison.notes),
                                    comparison.notes)

    def test_a_comparisons_figure_reads_as_drawn(self):
        plot = load_plot_module()
        share = 0.01
        # Two routines at one size: faster, slower, no change and no interval.
        few = ({"MemCo2/size:2048/dst:0/src:0": ("interval", 100, share),
                "MemCo2/size:2048/dst:7/src:8": ("interval", 100, share),
                "memcpy/size:2048/dst:0/src:0": ("interval", 100, share),
                "memcpy/size:2048/dst:7/src:8": ("plain", 100)},
               {"MemCo2/size:2048/dst:0/src:0": ("interval", 80, share),
                "MemCo2/size:2048/dst:7/src:8": ("interval", 130, share),
                "memcpy/size:2048/dst:0/src:0": ("interval", 100, share),
                "memcpy/size:2048/dst:7/src:8": ("plain", 90)})
        comparison = plot.Comparison(*(plot.Run(compared_run(run), "x.json", "mean", None)
                                       for run in few))
        kept = Kept()
        plot.draw_change(comparison, kept)
        ticks, ratios = kept.figures["compare"].axes
        # The common size dropped from the names (and said in the title),
        # the surest change at the top, each point the verdict's colour.
        self.assertEqual([t.get_text() for t in ticks.get_yticklabels()],
                         ["MemCo2/dst:7/src:8", "MemCo2/dst:0/src:0", "memcpy/dst:0/src:0",
                          "memcpy/dst:7/src:8"])
        self.assertGreater(ticks.get_ylim()[0], ticks.get_ylim()[1])
        self.assertIn("every benchmark: size:2048",
                      " ".join(t.get_text() for t in kept.figures["compare"].texts))
        self.assertEqual(ticks.get_xscale(), "log")
        low, high = ticks.get_xlim()
        self.assertAlmostEqual(low * high, 1.0)
        self.assertLess(low, 0.8 / math.exp(math.hypot(share, share)))
        self.assertGreater(high, 1.3 * math.exp(math.hypot(share, share)))
        drawn = {}
        for line in [line for line in ticks.get_lines() if line.get_marker() == "o"]:
            for x, y in zip(line.get_xdata(), line.get_ydata()):
                drawn[int(round(y))] = (round(float(x), 6), line.get_markeredgecolor())
        colours = plot.VERDICT_COLOURS
        self.assertEqual(drawn, {1: (0.8, colours["faster"]),
                                 2: (1.0, colours["no change beyond the noise"]),
                                 0: (1.3, colours["slower"]), 3: (0.9, colours["unknown"])})
        self.assertEqual(sorted(t.get_text() for t in ratios.texts), ["the baseline"] * 2)
        plot.plt.close("all")
        # Many benchmarks: an overview, a row per routine, then a panel per
        # routine with a change called, each capped, the called first.
        many = [{}, {}]
        for routine in ("MemCo2", "memcpy"):
            for size in range(1, 61):
                name = "%s/size:%d/dst:0/src:0" % (routine, size)
                many[0][name] = ("interval", 100, share)
                many[1][name] = ("interval", 50 if size == 60 else 100 + size / 100, share)
        comparison = plot.Comparison(*(plot.Run(compared_run(run), "x.json", "mean", None)
                                       for run in many))
        kept = Kept()
        plot.draw_change(comparison, kept)
        overview = kept.figures["compare"].axes
        self.assertEqual([t.get_text() for t in overview[0].get_yticklabels()],
                         ["MemCo2", "memcpy"])
        self.assertEqual(sorted(t.get_text() for t in overview[0].texts),
                         ["1 of 60 called"] * 2)
        axes = kept.figures["compare-2"].axes
        self.assertEqual(len(axes), 4)
        for ax, routine in zip(axes[::2], ("MemCo2", "memcpy")):
            self.assertEqual(ax.get_title(loc="left"), routine + ", 40 of 60 shown: those "
                             "called first, then the surest")
            labels = [t.get_text() for t in ax.get_yticklabels()]
            self.assertEqual(len(labels), 40)
            self.assertEqual(labels[0], "size:60")
            # The 40 kept of the 59 unchanged: the surest, here those farthest
            # from 1.
            self.assertEqual(sorted(labels[1:]), sorted("size:%d" % s for s in range(21, 60)))
        plot.plt.close("all")

    def test_a_comparison_that_cannot_be_made_is_one_line(self):
        one = self.write("one.json", compared_run({"MemCo2/size:16/dst:0/src:0": ("plain", 10)}))
        other = self.write("other.json",
                           compared_run({"memcpy/size:16/dst:0/src:0": ("plain", 10)}))
        f = self.files
        # BEFORE, AFTER, options, exit status, stderr's one line
        cases = [
            (one, f["missing"], [], 2, r"cannot read .*missing\.json: No such file"),
            (f["missing"], one, [], 2, r"cannot read .*missing\.json: No such file"),
            (one, f["other-program"], [], 2, r"other-program\.json holds no copysweep results"),
            (one, f["not-json"], [], 2, r"not-json\.json is not JSON"),
            (one, f["all-spoiled"], [], 2, r"all-spoiled\.json holds no copy result with finite"),
            (one, one, ["--statistic=mean"], 2, r"--statistic draws one file; two are compared "
                                               r"by their _mean rows"),
            (one, one, ["--baseline=memcpy"], 2, r"--baseline draws one file"),
            (one, one, [one], 2, r"3 files given: one to draw, or two"),
            (one, other, [], 1, r"one\.json and .*other\.json have no benchmark in common "
                                r"\(1 and 1 benchmarks\)$"),
            # Real runs: copybench's rows and a curve at 16 and 256 bytes.
            (f["table"], f["repetitions"], [], 1, r"have no benchmark in common \(26 and 8 "),
        ]
        for before, after, args, status, stderr in cases:
            with self.subTest(before=before, after=after, args=args):
                out = os.path.join(tempfile.mkdtemp(dir=self.directory), "out")
                run = self.compare(before, after, args, out)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertRegex(run.stderr, "^plot.py: .*" + stderr)
                self.assertFalse(os.path.exists(out))

    def test_a_comparison_of_real_runs(self):
        with open(self.files["repetitions"]) as f:
            host = json.load(f)["context"]["host_name"]
        # BEFORE, AFTER, how many benchmarks in both, in one alone: a run of
        # 3 repetitions against one with their aggregates alone; copybench's
        # rows and latency at 2048 bytes (MemCo2's and memcpy's) against
        # MemCo2's, with its curve and latency at 16 bytes.
        # copysweep's rows carry their intervals.
        source = "copysweep's cycles_low and cycles_high"
        cases = [("repetitions", "aggregates", 8, "", source),
                 ("table", "one-routine", 13, "; 13 only in BEFORE; 3 only in AFTER", source)]
        for before, after, common, alone, source in cases:
            with self.subTest(before=before, after=after):
                out = tempfile.mkdtemp(dir=self.directory)
                run = self.compare(self.files[before], self.files[after], ["--html"], out)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, "")
                self.assertEqual(sorted(os.listdir(out)), ["compare.png", "compare.txt",
                                                           "index.html"])
                width, height = png_size(os.path.join(out, "compare.png"))
                self.assertLessEqual(width, READABLE_WIDTH)
                rows, lines = table_of(os.path.join(out, "compare.txt"))
                self.assertTrue(lines[0].endswith(": one machine (%s)" % host), lines[0])
                self.assertEqual(len(rows), common)
                counts = re.search(r"\. Of (\d+) benchmarks in both: (\d+) called faster, "
                                   r"(\d+) slower, (\d+) no change beyond the noise(?:, (\d+) "
                                   r"unknown)? ", lines[1]).groups()
                self.assertEqual(int(counts[0]), common)
                self.assertEqual(sum(int(c or 0) for c in counts[1:]), common)
                # A run of one process (its context names no 2 or more) said so.
                note = one_process_note([path for path in (self.files[before], self.files[after])
                                         if number_of_processes(path) < 2])
                self.assertTrue(lines[1].endswith(alone + (". " + note if note else "")),
                                lines[1])
                self.assertIn("BEFORE's intervals of ticks: %s for %d." % (source, common), lines)
    def merge(self, files, out):
        return subprocess.run([sys.executable, PLOT, "--merge", out] + files,
                              capture_output=True, text=True, timeout=300)

    def test_merged_processes_count_once_each_with_an_interval_from_their_spread(self):
        name = "MemCo2/size:2048/dst:0/src:0/manual_time"

        def process(rows):
            return self.write("process-%d.json" % len(os.listdir(self.directory)),
                              {"context": {"host_name": "vm", "num_cpus": 15,
                                           "tsc_hz": "2596120111", "baseline": "memcpy"},
                               "benchmarks": rows})

        def row(cycles, baseline, **fields):
            return dict(dict(name=name, run_name=name, run_type="iteration", real_time=1.0,
                             cycles=cycles, baseline_cycles=baseline,
                             ratio_to_baseline=cycles / baseline, bytes_per_cycle=2048 / cycles),
                        **fields)

        # Two repetitions (their mean: 105 and 25), the aggregates of one
        # (its _mean row: 120 and 30; its _median row must not count), and
        # two repetitions of 90 and 30.
        files = [process([row(100, 25), row(110, 25)]),
                 process([row(120, 30, run_type="aggregate", aggregate_name="mean",
                              name=name + "_mean"),
                          row(500, 30, run_type="aggregate", aggregate_name="median",
                              name=name + "_median")]),
                 process([row(90, 30), row(90, 30)])]
        out = os.path.join(self.directory, "merged.json")
        run = self.merge(files, out)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "wrote %s\n" % out)
        with open(out) as f:
            merged = json.load(f)
        self.assertEqual(merged["context"]["processes"], "3")
        rows = [r for r in merged["benchmarks"] if r["run_type"] == "iteration"]
        self.assertEqual([r["process"] for r in rows], [0, 0, 2, 2])
        self.assertEqual([r["repetition_index"] for r in rows], [0, 1, 2, 3])
        aggregates = {r["aggregate_name"]: r for r in merged["benchmarks"]
                      if r["run_type"] == "aggregate"}
        # The processes' ratios 4.2, 4.0 and 3.0: the mean of their logs
        # 1.30666, the spread 0.18182, Student's t for 2 degrees 4.303: a
        # factor of exp(4.303 * 0.18182 / sqrt(3)) = 1.5710 either way.
        # statistic: cycles, baseline_cycles, ratio (cycles over baseline)
        cases = {"mean": (105, 85 / 3, 105 / (85 / 3)), "median": (105, 30, 3.5)}
        for statistic, (cycles, baseline, ratio) in cases.items():
            with self.subTest(statistic=statistic):
                row = aggregates[statistic]
                self.assertEqual(row["name"], name + "_" + statistic)
                self.assertAlmostEqual(row["cycles"], cycles)
                self.assertAlmostEqual(row["baseline_cycles"], baseline)
                self.assertAlmostEqual(row["ratio_to_baseline"], ratio)
                self.assertAlmostEqual(row["bytes_per_cycle"], 2048 / cycles)
                self.assertAlmostEqual(row["ratio_low"], ratio / 1.5710, places=3)
                self.assertAlmostEqual(row["ratio_high"], ratio * 1.5710, places=3)
        # Real runs: a process with repetitions and one of aggregates alone,
        # merged, draw like any run of copysweep.
        out = os.path.join(self.directory, "merged-real.json")
        run = self.merge([self.files["repetitions"], self.files["aggregates"]], out)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(out) as f:
            merged = json.load(f)
        means = [r for r in merged["benchmarks"] if r.get("aggregate_name") == "mean"]
        self.assertEqual(len(means), len({r["run_name"] for r in means}))
        for row in means:
            if "ratio_to_baseline" in row:
                self.assertAlmostEqual(row["ratio_to_baseline"],
                                       row["cycles"] / row["baseline_cycles"])
                self.assertLessEqual(row["ratio_low"], row["ratio_to_baseline"])
        self.files["merged"] = out
        folder = tempfile.mkdtemp(dir=self.directory)
        drawn = self.plot("merged", [], folder)
        self.assertEqual(drawn.returncode, 0, drawn.stderr)
        self.assertIn("sizes.png", os.listdir(folder))

    def test_a_process_whose_benchmark_failed_adds_no_figure_to_the_merge(self):
        # Three processes; in the third the benchmark ended in an error
        # (what it had measured before the error still in its row).  The
        # merged figures are the other two's, and its row is kept as it was.
        name = "MemCo2/size:2048/dst:0/src:0/manual_time"

        def process(cycles, **fields):
            row = dict(name=name, run_name=name, run_type="iteration", real_time=1.0,
                       cycles=cycles, baseline_cycles=25.0, ratio_to_baseline=cycles / 25.0,
                       **fields)
            return self.write("failed-%d.json" % len(os.listdir(self.directory)),
                              {"context": {"host_name": "vm", "num_cpus": 15,
                                           "tsc_hz": "2596120111", "baseline": "memcpy"},
                               "benchmarks": [row]})

        files = [process(100.0), process(110.0),
                 process(900.0, error_occurred=True, error_message="interrupted: 100 tries")]
        out = os.path.join(tempfile.mkdtemp(dir=self.directory), "merged.json")
        run = self.merge(files, out)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(out) as f:
            merged = json.load(f)["benchmarks"]
        aggregates = {r["aggregate_name"]: r for r in merged if r["run_type"] == "aggregate"}
        for statistic in ("mean", "median"):
            self.assertAlmostEqual(aggregates[statistic]["cycles"], 105.0, msg=statistic)
            self.assertAlmostEqual(aggregates[statistic]["ratio_to_baseline"], 4.2, msg=statistic)
        failed = [r for r in merged if r.get("error_occurred")]
        self.assertEqual([r["process"] for r in failed], [2])

    def test_a_merge_names_the_processes_whose_core_was_shared(self):
        name = "memcpy/size:2048/dst:0/src:0/manual_time"

        def process(start, end):
            rows = [dict(name=name, run_name=name, run_type="iteration", cycles=30.0,
                         baseline_cycles=30.0, ratio_to_baseline=1.0)]
            if end is not None:
                rows.append(dict(name="calibration/end/manual_time",
                                 run_name="calibration/end/manual_time", run_type="iteration",
                                 store_limit_core_cycles_end=end))
            return self.write("shared-%d.json" % len(os.listdir(self.directory)),
                              {"context": {"host_name": "vm", "num_cpus": 15, "tsc_hz": "1",
                                           "store_limit_core_cycles_2048": str(start)},
                               "benchmarks": rows})

        # the processes' store limits at the start and the end, the process
        # named (None: no warning)
        cases = [
            ([33.0, 33.4, 33.2], [None, None, None], None),
            ([33.0, 33.4, 42.0], [None, None, None], 2),
            ([33.0, 33.4, 33.2], [33.1, 41.0, 33.3], 1),
            ([33.0, 36.0, 33.2], [None, None, None], None),
        ]
        for starts, ends, named in cases:
            with self.subTest(starts=starts, ends=ends):
                files = [process(a, b) for a, b in zip(starts, ends)]
                out = os.path.join(tempfile.mkdtemp(dir=self.directory), "merged.json")
                run = self.merge(files, out)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(out) as f:
                    warning = json.load(f)["context"].get("process_warning")
                if named is None:
                    self.assertIsNone(warning)
                    self.assertEqual(run.stderr, "")
                else:
                    self.assertRegex(warning, r"^store limit above the processes' median "
                                              r"\(33\.\d core cycles")
                    self.assertIn("process %d (%s)" % (named, files[named]), warning)
                    self.assertEqual(warning.count("process "), 1, warning)
                    self.assertEqual(run.stderr, "plot.py: warning: %s\n" % warning)

    def test_files_that_are_not_processes_of_one_run_are_not_merged(self):
        f = self.files
        # Each setting that makes files processes of one run, changed in one.
        def changed(key, value):
            with open(f["repetitions"]) as source:
                data = json.load(source)
            data["context"][key] = value
            return self.write("other-%s.json" % key, data)

        others = [([f["repetitions"], changed(key, value)],
                   r"differ in %s \(.*, %r\): not processes of one run" % (key, value))
                  for key, value in (("host_name", "other"), ("num_cpus", 3),
                                     ("baseline", "MemCo1"), ("serialisation", "cpuid"),
                                     ("placement", "fixed"),
                                     ("hwcaps", "COPYSWEEP_HWCAPS=-avx2"),
                                     ("routines_skipped", "Avx2Loop"))]
        # One process given again: the same path, another path of one file,
        # and copies of its results, byte for byte and written anew.
        def rewrite(source, target):
            with open(source) as copied:
                self.write(target, json.load(copied))

        again = {}
        for kind, make in (("symlink", os.symlink), ("hard-link", os.link),
                           ("copy", shutil.copyfile), ("rewritten", rewrite)):
            again[kind] = os.path.join(self.directory, "again-%s.json" % kind)
            make(f["repetitions"], again[kind])
        respelt = os.path.join(self.directory, ".", os.path.basename(f["repetitions"]))
        # Three processes, each two with a benchmark in common but none in
        # all three, and each with the calibration's rows.

        def process(tag, routines):
            rows = [made_up_row("calibration/floor", 4.5), made_up_row("calibration/end", 1.0)]
            rows += [made_up_row(routine + "/size:16/dst:0/src:0", 10.0) for routine in routines]
            return self.write("apart-%s.json" % tag, {"context": {
                "host_name": "vm", "num_cpus": 15, "tsc_hz": "1"}, "benchmarks": rows})

        apart = [process("a", ("MemCo1", "MemCo2")), process("b", ("MemCo2", "memcpy")),
                 process("c", ("MemCo1", "memcpy"))]
        # Any two of them merge.
        run = self.merge(apart[:2], os.path.join(tempfile.mkdtemp(dir=self.directory), "m.json"))
        self.assertEqual(run.returncode, 0, run.stderr)
        rep = re.escape(f["repetitions"])
        # files, stderr's one line
        cases = [
            ([f["repetitions"]], r"--merge needs two or more files"),
            ([f["repetitions"], f["missing"]], r"cannot read .*missing\.json"),
            ([f["repetitions"], f["other-program"]], r"other-program\.json is not copysweep's"),
            ([f["repetitions"], f["aggregates"], f["repetitions"]],
             rep + r" given twice: each process counts once$"),
            ([f["repetitions"], respelt], rep + r" and .*/\./repetitions\.json are one file: "
                                                r"each process counts once$"),
            ([f["repetitions"], again["symlink"]], rep + r" and .*again-symlink\.json are one "
                                                         r"file"),
            ([again["hard-link"], f["repetitions"]], r"again-hard-link\.json and %s are one "
                                                     r"file" % rep),
            ([f["repetitions"], f["aggregates"], again["copy"]],
             rep + r" and .*again-copy\.json hold the same results: a copy of one process is "
                   r"not a second process$"),
            ([again["rewritten"], f["repetitions"]], r"again-rewritten\.json and %s hold the same "
                                                     r"results" % rep),
            (apart, r"apart-a\.json, .*apart-b\.json and .*apart-c\.json have no benchmark in "
                    r"common \(2, 2 and 2 benchmarks\): not processes of one run$"),
            # Real runs: copybench's rows against a curve at 16 and 256 bytes.
            ([f["table"], f["repetitions"]], r"table\.json and %s have no benchmark in common "
                                             r"\(\d+ and 8 benchmarks\)" % rep),
        ]
        for files, stderr in cases + others:
            with self.subTest(files=files):
                out = os.path.join(tempfile.mkdtemp(dir=self.directory), "merged.json")
                run = self.merge(files, out)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertRegex(run.stderr, "^plot.py: .*" + stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    PLOT = sys.argv.pop(3)
    BROKEN = sys.argv.pop(2)
    COPYSWEEP = sys.argv.pop(1)
    unittest.main(verbosity=2)
