#!/usr/bin/env python3
"""Does any routine bend its baseline in the replay?  One copysweep run of
every shipped distribution (throughput), REPS repetitions in random
interleaving, pinned to one core; per distribution, the baseline's
(memcpy's) baseline_cycles beside each routine and memcpy's own row's
cycles, each the median over the repetitions, and their spread: the
largest less the smallest, in % of their median (the target: 5%).

Output is Markdown.  Options after -- go to copysweep.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep_ratios import DIST, routines_in  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
    print("| distribution | memcpy's own | " + " | ".join(routines) + " | spread |")
    print("|---" * (len(routines) + 3) + "|")
    within = 0
    for dist in sorted(own):
        figures = [statistics.median(beside[(dist, r)]) for r in routines if (dist, r) in beside]
        mine = statistics.median(own[dist])
        spread = 100 * (max(figures + [mine]) - min(figures + [mine])) / statistics.median(
            figures + [mine])
        within += spread <= 5
        print("| %s | %.2f | %s | %.1f%% |" % (dist, mine, " | ".join(
            "%.2f" % f for f in figures), spread))
    print("\nmemcpy's baseline_cycles beside each routine and its own row's cycles (medians of "
          "%d repetitions): within 5%% on %d of %d distributions." % (args.reps, within, len(own)))


if __name__ == "__main__":
    main()
