#!/usr/bin/env python3
"""How well copysweep's 2048-byte rows repeat: runs copysweep several times
(separate processes, each with repetitions and random interleaving), and
reports for every routine how far its ratio to memcpy moves between runs.

Per run a routine's ratio is the geometric mean, over copybench's twelve
rows, of its minimum (or, with --statistic, median or mean) cycles over the
repetitions, divided by memcpy's in the same run.  On a shared machine that
goes through slow stretches of seconds, the minimum is the figure that
holds still: it is what the routine does when the machine lets it.  The figure
is the spread of that ratio over the runs (largest minus smallest) in
percent of its median; the largest spread of a single row's ratio is shown
beside it.
"""
import argparse
import json
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = re.compile(r"^(?P<routine>[^/]+)/size:2048/dst:(?P<dst>\d+)/src:(?P<src>\d+)"
                  r"/manual_time$")


class RunFailed(Exception):
    """A copysweep run failed: the message says how."""


def at_least(low):
    """argparse type: an integer of at least low."""
    def convert(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a whole number" % text)
        if value < low:
            raise argparse.ArgumentTypeError("%d is less than %d" % (value, low))
        return value
    return convert


def one_run(copysweep, repetitions, statistic, extra):
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "run.json")
        command = [copysweep, "--benchmark_filter=^[^/]+/size:2048/",
                   "--benchmark_repetitions=%d" % repetitions,
                   "--benchmark_enable_random_interleaving=true",
                   "--benchmark_report_aggregates_only=true",
                   "--benchmark_out=" + out, "--benchmark_out_format=json"] + extra
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
        if done.returncode != 0:
            last = done.stderr.strip().splitlines()[-1:] or [""]
            raise RunFailed("copysweep exited with status %d: %s" % (done.returncode, last[0]))
        try:
            with open(out) as f:
                data = json.load(f)
        except (OSError, ValueError) as error:
            raise RunFailed("copysweep's output %s cannot be read: %s" % (out, error))
    medians = {}
    for bench in data["benchmarks"]:
        match = NAME.match(bench.get("run_name", ""))
        if match and bench.get("aggregate_name") == statistic and "cycles" in bench:
            medians[(match["routine"], int(match["dst"]), int(match["src"]))] = bench["cycles"]
    if not medians:
        raise RunFailed("the run holds no %s aggregates of 2048-byte rows (do the further "
                        "options filter them out?)" % statistic)
    return medians


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--copysweep", default=os.path.join(ROOT, "build", "copysweep"),
                        help="the copysweep program (default: build/copysweep)")
    parser.add_argument("--runs", type=at_least(1), default=5, help="separate runs (default: 5)")
    parser.add_argument("--repetitions", type=at_least(2), default=10,
                        help="repetitions within a run (default: 10; aggregates need 2)")
    parser.add_argument("--baseline", default="memcpy", help="routine to divide by")
    parser.add_argument("--statistic", default="min", choices=["min", "median", "mean"],
                        help="which aggregate of the repetitions to compare (default: min)")
    parser.add_argument("extra", nargs="*", help="further copysweep options, after --")
    args = parser.parse_args()
    if not os.path.isfile(args.copysweep) or not os.access(args.copysweep, os.X_OK):
        parser.error("no copysweep at %s (build it, or name it with --copysweep)"
                     % args.copysweep)

    try:
        runs = [one_run(args.copysweep, args.repetitions, args.statistic, args.extra)
                for _ in range(args.runs)]
    except RunFailed as error:
        print("sweep_repeatability.py: %s" % error, file=sys.stderr)
        return 1
    rows = sorted({(d, s) for (_, d, s) in runs[0]})
    present = {r for (r, _, _) in runs[0]}
    if args.baseline not in present:
        parser.error("--baseline: %s is not in the runs (%s)"
                     % (args.baseline, ", ".join(sorted(present))))
    # Every routine measured at every row in every run.
    routines = sorted(r for r in present - {args.baseline}
                      if all((r,) + row in run and (args.baseline,) + row in run
                             for run in runs for row in rows))
    print("%-10s %-34s %s" % ("routine", "ratio to %s per run" % args.baseline,
                              "spread  (worst row)"))
    for routine in routines:
        ratios, per_row = [], {row: [] for row in rows}
        for run in runs:
            logs = []
            for row in rows:
                ratio = run[(routine,) + row] / run[(args.baseline,) + row]
                per_row[row].append(ratio)
                logs.append(math.log(ratio))
            ratios.append(math.exp(sum(logs) / len(logs)))
        spread = (max(ratios) - min(ratios)) / statistics.median(ratios) * 100
        worst_row, worst = max(((row, (max(v) - min(v)) / statistics.median(v) * 100)
                                for row, v in per_row.items()), key=lambda item: item[1])
        print("%-10s %-34s %5.1f%%  (%.1f%% at d%ds%d)"
              % (routine, " ".join("%.3f" % r for r in ratios), spread, worst, *worst_row))


if __name__ == "__main__":
    sys.exit(main())
