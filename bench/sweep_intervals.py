#!/usr/bin/env python3
"""Do copysweep's intervals hold what another run finds?  RUNS separate runs
of the twelve 2048-byte rows, one series with default settings, one with
the repetitions of one process that the README gave before, and one of the
processes it recommends now (PROCESSES processes of 40 / PROCESSES
repetitions each, merged with plot.py --merge: 40 repetitions in all, as
the one process's), and that again with the processes whose core was
shared run again, as the merge's warning says (rerun; not by default),
each process pinned to one core, the series' runs in turn:

  - per routine and row, the ratio_to_baseline of every run (the plain row's,
    or the _mean row's over the repetitions) and its spread over the runs
    (largest less smallest, in % of their median);
  - how often a run's interval [ratio_low, ratio_high] holds the median of
    the other runs' ratios (the target: 95% of the cells);
  - the interval's half-width (the target for the recommended series: at
    most 3% in 90% of the cells) and the ratios' spread (at most 3%).

The estimator is the rows' own: ratio_to_baseline, the routine's mean ticks
per call over the baseline's in the same pairs, with copysweep's interval.
Output is Markdown.  Options after -- go to copysweep.
"""
import argparse
import json
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep_ratios import POINT, ROW_FILTER, ROWS, routines_in  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "sweep"))
from plotting.change import t_975  # noqa: E402
from plotting.merge import merge, shared_cores  # noqa: E402
SERIES = {
    "default": [],
    "recommended": ["--benchmark_repetitions=40", "--benchmark_min_time=0.0025",
                    "--benchmark_enable_random_interleaving=true"],
    "processes": ["--benchmark_min_time=0.0025", "--benchmark_enable_random_interleaving=true"],
    # The same, with the processes whose core was shared run again.
    "rerun": ["--benchmark_min_time=0.0025", "--benchmark_enable_random_interleaving=true"],
}
# The processes series: PROCESSES processes of 40 / PROCESSES repetitions
# each (--processes sets it).
PROCESSES = 5


def one_run(copysweep, cpu, options, keep, name):
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(keep or directory, name + ".json")
        subprocess.run(["taskset", "-c", str(cpu), copysweep, "--benchmark_filter=" + ROW_FILTER,
                        "--benchmark_out=" + out, "--benchmark_out_format=json"] + options,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(out) as f:
            return json.load(f)


def process_names(name):
    return ["%s-p%d" % (name, p) for p in range(PROCESSES)]


def merged_run(copysweep, cpu, options, keep, name, rerun=False):
    """PROCESSES runs of one command, merged as plot.py --merge does; with
    rerun, as its warning says to: a process whose core was shared (the
    merge's rule: its store limit above the others') is run again, up to
    twice, and the last of its runs kept."""
    options = ["--benchmark_repetitions=%d" % (40 // PROCESSES)] + options
    names = process_names(name)
    datas = [one_run(copysweep, cpu, options, keep, n) for n in names]
    for _ in range(2 if rerun else 0):
        _, shared = shared_cores(datas)
        if not shared:
            break
        for process, figure in shared:
            print("%s: store limit %.1f, run again" % (names[process], figure), file=sys.stderr)
            datas[process] = one_run(copysweep, cpu, options, keep, names[process])
    return merge(datas, names)


def read_run(folder, series, name):
    """A run of a --keep folder; of the processes series, its processes merged."""
    def read(n):
        with open(os.path.join(folder, n + ".json")) as f:
            return json.load(f)
    if series not in ("processes", "rerun"):
        return read(name)
    names = process_names(name)
    return merge([read(n) for n in names], names)


def cells(data):
    """{(routine, row): (ratio, low, high)} of a run: the _mean rows where
    there are repetitions, else the plain rows."""
    plain, mean = {}, {}
    for bench in data["benchmarks"]:
        match = POINT.match(bench.get("run_name", ""))
        if not match or bench.get("error_occurred") or match["latency"] or "ratio_low" not in bench:
            continue
        key = (match["routine"], "%s/%s" % (match["dst"], match["src"]))
        figure = (bench["ratio_to_baseline"], bench["ratio_low"], bench["ratio_high"])
        if bench.get("run_type") == "aggregate":
            if bench.get("aggregate_name") == "mean":
                mean[key] = figure
        else:
            plain[key] = figure
    return mean or plain


# Figures per run behind each series' interval: the bootstrap's 20 blocks
# (near enough a t-interval of 20), 40 repetitions, or the processes.
def figures_per_run(series):
    return {"default": 20, "recommended": 40}.get(series, PROCESSES)


def exact_hold_rate(figures, runs, trials=20000, seed=1):
    """How often an exact 95% interval holds the median of the other runs:
    every run's figure the mean of `figures` independent normal draws about
    one value, its interval Student's t of them.  Below 95%, since the
    median of the others misses the value too: the most the criterion can
    show for intervals that cover nothing they should not."""
    rng = random.Random(seed)
    t = t_975(figures - 1)
    held = 0
    for _ in range(trials):
        estimates = []
        for _ in range(runs):
            draws = [rng.gauss(0, 1) for _ in range(figures)]
            estimates.append((statistics.fmean(draws),
                              t * statistics.stdev(draws) / math.sqrt(figures)))
        for i, (mean, half) in enumerate(estimates):
            others = statistics.median(e[0] for j, e in enumerate(estimates) if j != i)
            held += abs(others - mean) <= half
    return held / (trials * runs)


def report(series, runs, leave_out=()):
    routines = [r for r in routines_in(runs[0]) if r not in leave_out]
    table = [cells(run) for run in runs]
    held = tried = narrow = within = count = 0
    worst = (0, "")
    print("\n### %s: %d runs\n" % (series, len(runs)))
    print("| routine | " + " | ".join(ROWS) + " |")
    print("|---" * (len(ROWS) + 1) + "|")
    for routine in routines:
        line = []
        for row in ROWS:
            figures = [t[(routine, row)] for t in table if (routine, row) in t]
            if len(figures) < 2:
                line.append("-")
                continue
            ratios = [f[0] for f in figures]
            spread = 100 * (max(ratios) - min(ratios)) / statistics.median(ratios)
            for i, (_, low, high) in enumerate(figures):
                others = statistics.median(ratios[:i] + ratios[i + 1:])
                tried += 1
                held += low <= others <= high
                narrow += (high - low) / 2 <= 0.03 * figures[i][0]
            count += 1
            within += spread <= 3
            worst = max(worst, (spread, "%s at %s" % (routine, row)))
            line.append("%.3f (%.1f%%)" % (statistics.median(ratios), spread))
        print("| %s | %s |" % (routine, " | ".join(line)))
    print("\nratio (spread over the runs).  A run's interval held the median of the "
          "others in %d of %d cells (%.1f%%); half-width at most 3%% in %d of %d (%.1f%%); "
          "ratios within 3%% over the runs in %d of %d cells (%.1f%%)."
          % (held, tried, 100 * held / max(tried, 1), narrow, tried, 100 * narrow / max(tried, 1),
             within, count, 100 * within / max(count, 1)))
    print("The widest spread: %.1f%%, %s." % worst)
    for i, run in enumerate(runs):
        if run["context"].get("process_warning"):
            print("Run %d: %s." % (i, run["context"]["process_warning"]))
    figures = figures_per_run(series)
    print("An exact 95%% interval of %d independent figures per run would hold the median "
          "of the other %d runs in %.1f%% of cells." % (
              figures, len(runs) - 1, 100 * exact_hold_rate(figures, len(runs), 4000)))


def main():
    global PROCESSES
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--series", choices=list(SERIES), action="append")
    parser.add_argument("--keep", help="a folder to keep the runs' JSON files in")
    parser.add_argument("--reuse", help="a --keep folder to read the runs from instead")
    parser.add_argument("--leave-out", default="", help="routines left out of the table, a list")
    parser.add_argument("--processes", type=int, default=5,
                        help="processes merged into a run of the processes series")
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()
    PROCESSES = args.processes
    copysweep = os.path.join(args.build, "copysweep")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    chosen = args.series or [s for s in SERIES if s != "rerun"]
    runs = {series: [] for series in chosen}
    # Run i of every series before run i + 1 of any: the series meet the
    # machine's changes alike.
    for i in range(args.runs):
        for series in chosen:
            name = "%s-%d" % (series, i)
            if args.reuse:
                runs[series].append(read_run(args.reuse, series, name))
            else:
                options = SERIES[series] + args.extra
                if series in ("processes", "rerun"):
                    runs[series].append(merged_run(copysweep, args.cpu, options, args.keep, name,
                                                   rerun=series == "rerun"))
                else:
                    runs[series].append(one_run(copysweep, args.cpu, options, args.keep, name))
    for series in chosen:
        report(series, runs[series], [r for r in args.leave_out.split(",") if r])


if __name__ == "__main__":
    main()
