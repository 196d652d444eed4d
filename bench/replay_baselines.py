#!/usr/bin/env python3
"""Does any routine bend its baseline in the replay?  One copysweep run of
every shipped distribution (throughput), REPS repetitions in random
interleaving, pinned to one core; per distribution, the baseline's
(memcpy's) baseline_cycles beside each routine and memcpy's own row's
cycles, each the median over the repetitions, and their spread: the
largest less the smallest, in % of their median (the target: 5%).

Beside it, what the repetitions' noise alone gives: every column's
repetitions scaled to one common median and resampled (a bootstrap, 400
times), the spread of the resampled medians; how often that is within 5%,
and so how many distributions noise alone would keep within 5%.  A spread
well above it is a bend; one like it is noise, which more repetitions
narrow.

Output is Markdown.  Options after -- go to copysweep.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep_ratios import DIST, routines_in  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def spread(figures):
    return (max(figures) - min(figures)) / statistics.median(figures)


def noise_spreads(columns, trials=400, seed=1):
    """Spreads of the columns' medians if the columns differed by nothing:
    each column's repetitions scaled to the common median, resampled."""
    rng = random.Random(seed)
    centre = statistics.median(statistics.median(c) for c in columns)
    scaled = [[x * centre / statistics.median(c) for x in c] for c in columns]
    return [spread([statistics.median(rng.choices(c, k=len(c))) for c in scaled])
            for _ in range(trials)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--reps", type=int, default=20)
    parser.add_argument("--keep", help="a file to keep the run's JSON in")
    parser.add_argument("--reuse", help="a --keep file to read instead of running")
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()
    if args.reuse:
        with open(args.reuse) as f:
            data = json.load(f)
    else:
        with tempfile.TemporaryDirectory() as directory:
            out = args.keep or os.path.join(directory, "replay.json")
            subprocess.run(["taskset", "-c", str(args.cpu), os.path.join(args.build, "copysweep"),
                            "--distribution=all", "--benchmark_filter=/dist:[^/]+/manual_time$",
                            "--benchmark_repetitions=%d" % args.reps,
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_out=" + out, "--benchmark_out_format=json"] + args.extra,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            with open(out) as f:
                data = json.load(f)
    beside, own = {}, {}
    for bench in data["benchmarks"]:
        match = DIST.match(bench.get("run_name", ""))
        if (not match or match["latency"] or bench.get("run_type") == "aggregate"
                or bench.get("error_occurred")):
            continue
        key = (match["dist"], match["routine"])
        beside.setdefault(key, []).append(bench["baseline_cycles"])
        if match["routine"] == data["context"].get("baseline", "memcpy"):
            own.setdefault(match["dist"], []).append(bench["cycles"])
    routines = [r for r in routines_in(data) if any(k[1] == r for k in beside)]
    print("| distribution | memcpy's own | " + " | ".join(routines) +
          " | spread | noise alone: median spread | noise alone: within 5% |")
    print("|---" * (len(routines) + 5) + "|")
    within, expected = 0, 0.0
    for dist in sorted(own):
        columns = [beside[(dist, r)] for r in routines if (dist, r) in beside] + [own[dist]]
        figures = [statistics.median(c) for c in columns]
        noise = noise_spreads(columns)
        share = sum(n <= 0.05 for n in noise) / len(noise)
        within += spread(figures) <= 0.05
        expected += share
        print("| %s | %.2f | %s | %.1f%% | %.1f%% | %.0f%% |" % (
            dist, figures[-1], " | ".join("%.2f" % f for f in figures[:-1]),
            100 * spread(figures), 100 * statistics.median(noise), 100 * share))
    print("\nmemcpy's baseline_cycles beside each routine and its own row's cycles (medians of "
          "%d repetitions): within 5%% on %d of %d distributions; noise alone would keep "
          "%.1f within 5%%." % (args.reps, within, len(own), expected))


if __name__ == "__main__":
    main()
