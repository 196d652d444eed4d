#!/usr/bin/env python3
"""Is a run's figure a property of its process?  RUNS separate processes of
copysweep at the twelve 2048-byte rows, each with REPS repetitions in random
interleaving, every other one with the address space's randomisation off
(setarch -R), all pinned to one core.

Per routine and row, from the log of every repetition's ratio_to_baseline:
F = the variance of the processes' means over the mean variance within a
process divided by REPS.  With no process-level effect F is about 1 (an F
distribution with RUNS-1 and RUNS*(REPS-1) degrees of freedom); F of 10
means the processes differ by about three times what their repetitions
say.  Printed: the median F over the cells and the share of cells above the
F distribution's 99th percentile, for the randomised processes and for the
fixed ones.  If F falls with the layout fixed, the code's and the stack's
places that each process draws are what differ; if not, it is something else
the process holds (its pages, its time on the machine).

Output is Markdown.  Options after -- go to copysweep.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep_ratios import POINT, ROW_FILTER, ROWS, routines_in  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def one_run(copysweep, cpu, reps, fixed_layout, extra, out):
    command = ["taskset", "-c", str(cpu), copysweep, "--benchmark_filter=" + ROW_FILTER,
               "--benchmark_repetitions=%d" % reps, "--benchmark_min_time=0.0025",
               "--benchmark_enable_random_interleaving=true",
               "--benchmark_out=" + out, "--benchmark_out_format=json"] + extra
    if fixed_layout:
        command = ["setarch", "x86_64", "-R"] + command
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    with open(out) as f:
        return json.load(f)


def repetitions(data):
    """{(routine, row): [log ratio of each repetition]}."""
    cells = {}
    for bench in data["benchmarks"]:
        match = POINT.match(bench.get("run_name", ""))
        if (not match or match["latency"] or bench.get("run_type") == "aggregate"
                or bench.get("error_occurred") or bench.get("ratio_to_baseline", 0) <= 0):
            continue
        key = (match["routine"], "%s/%s" % (match["dst"], match["src"]))
        cells.setdefault(key, []).append(math.log(bench["ratio_to_baseline"]))
    return cells


def f_ratio(processes):
    """Between-process over within-process variance of a cell's means."""
    means = [statistics.fmean(p) for p in processes]
    within = statistics.fmean(statistics.variance(p) / len(p) for p in processes)
    return statistics.variance(means) / within if within > 0 else float("inf")


def f_quantile(d1, d2, q=0.99, draws=20000):
    """The F distribution's q-quantile, by simulation (no scipy here)."""
    import random
    rng = random.Random(1)
    values = sorted((sum(rng.gauss(0, 1) ** 2 for _ in range(d1)) / d1)
                    / (sum(rng.gauss(0, 1) ** 2 for _ in range(min(d2, 200))) / min(d2, 200))
                    for _ in range(draws))
    return values[int(q * draws)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--runs", type=int, default=8, help="processes of each kind")
    parser.add_argument("--reps", type=int, default=10)
    parser.add_argument("--keep", help="a folder to keep the runs' JSON files in")
    parser.add_argument("--reuse", help="a --keep folder to read the runs from instead")
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()
    copysweep = os.path.join(args.build, "copysweep")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    runs = {False: [], True: []}
    with tempfile.TemporaryDirectory() as directory:
        folder = args.reuse or args.keep or directory
        for i in range(args.runs):
            for fixed in (False, True):
                out = os.path.join(folder, "%s-%d.json" % ("fixed" if fixed else "random", i))
                if args.reuse:
                    with open(out) as f:
                        runs[fixed].append(json.load(f))
                else:
                    runs[fixed].append(one_run(copysweep, args.cpu, args.reps, fixed,
                                               args.extra, out))
    limit = f_quantile(args.runs - 1, args.runs * (args.reps - 1))
    print("| layout | cells | median F | cells with F > %.2f (99%% under no effect) | "
          "median spread of process means | median within-process interval |" % limit)
    print("|---|---|---|---|---|---|")
    per_layout = {fixed: [repetitions(data) for data in runs[fixed]] for fixed in runs}
    for fixed in (False, True):
        per_run = per_layout[fixed]
        keys = sorted(set.intersection(*(set(cells) for cells in per_run)))
        fs, spreads, widths = [], [], []
        for key in keys:
            processes = [cells[key] for cells in per_run if len(cells[key]) >= 2]
            if len(processes) < 2:
                continue
            fs.append(f_ratio(processes))
            means = [statistics.fmean(p) for p in processes]
            spreads.append(100 * (math.exp(max(means) - min(means)) - 1))
            widths.append(100 * statistics.fmean(
                1.96 * statistics.stdev(p) / math.sqrt(len(p)) for p in processes))
        print("| %s | %d | %.1f | %.0f%% | %.1f%% | ±%.2f%% |" % (
            "fixed (setarch -R)" if fixed else "randomised", len(fs), statistics.median(fs),
            100 * sum(f > limit for f in fs) / len(fs), statistics.median(spreads),
            statistics.median(widths)))

    def routine_f(routine, fixed):
        per_run = per_layout[fixed]
        return statistics.median(f_ratio([cells[(routine, row)] for cells in per_run])
                                 for row in ROWS
                                 if all((routine, row) in cells for cells in per_run))

    print("\nmedian F per routine (randomised, fixed): " + ", ".join(
        "%s %.1f/%.1f" % (r, routine_f(r, False), routine_f(r, True))
        for r in routines_in(runs[False][0])))

if __name__ == "__main__":
    main()
