#!/usr/bin/python3
"""copysweep's replayed memcpy against replay_reference's, side by side.

copysweep replays one sequence per distribution many times over;
replay_reference (bench/replay_reference.cpp, code of its own) draws every
call fresh, so that no timed call was ever made before.  If the replay let
a predictor learn its sequence, copysweep's memcpy would read below the
reference.

Per round, on one pinned core, copysweep times memcpy's own rows on every
shipped distribution (throughput, REPS interleaved repetitions; each row's
cycles, the median over them) and replay_reference times memcpy on the same
files, in its three ways: ring (the calls' arguments drawn ahead into 8 MiB
and read back from the last-level cache, as copysweep reads its sequence),
block (drawn just before each batch, so read from the nearest caches) and
inline (drawn in the timed loop, the generator's cost subtracted).  The two
programs alternate which goes first, ROUNDS times.  The estimator: per
distribution the median of the rounds' copysweep / ring ratios (the host's
load moves a figure by up to half within seconds here, so only figures a
few seconds apart are compared).  The target: within 5%.  Block and inline
show how much memcpy's figure moves with how soon a call's arguments are
known, which is not the replay's doing.

Needs a build with -DCOPYBENCH_BENCH_TOOLS=ON (for replay_reference).
Output is Markdown.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep_ratios import DIST  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DISTRIBUTIONS = os.path.join(ROOT, "sweep", "distributions")


def shipped():
    files = []
    for folder in (DISTRIBUTIONS, os.path.join(DISTRIBUTIONS, "recorded")):
        files += [os.path.join(folder, f) for f in sorted(os.listdir(folder)) if f.endswith(".csv")]
    return files


def copysweep_round(build, cpu, reps):
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "run.json")
        subprocess.run(["taskset", "-c", str(cpu), os.path.join(build, "copysweep"),
                        "--distribution=all", "--benchmark_filter=^memcpy/dist:[^/]+/manual_time$",
                        "--benchmark_repetitions=%d" % reps,
                        "--benchmark_enable_random_interleaving=true", "--quiet",
                        "--benchmark_out=" + out, "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(out) as f:
            data = json.load(f)
    cycles = {}
    for bench in data["benchmarks"]:
        match = DIST.match(bench.get("run_name", ""))
        if (match and not match["latency"] and bench.get("run_type") != "aggregate"
                and not bench.get("error_occurred")):
            cycles.setdefault(match["dist"], []).append(bench["cycles"])
    return {d: statistics.median(v) for d, v in cycles.items()}


def reference_round(reference, cpu, visits, files):
    result = subprocess.run(["taskset", "-c", str(cpu), reference, "--visits=%d" % visits] + files,
                            check=True, capture_output=True, text=True)
    return {row["name"]: row for row in map(json.loads, result.stdout.splitlines())}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--reference", default=os.path.join(ROOT, "build-bench", "replay_reference"))
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--visits", type=int, default=400)
    args = parser.parse_args()
    files = shipped()
    sweeps, references = [], []
    for r in range(args.rounds):
        order = ["sweep", "reference"] if r % 2 == 0 else ["reference", "sweep"]
        for which in order:
            if which == "sweep":
                sweeps.append(copysweep_round(args.build, args.cpu, args.reps))
            else:
                references.append(reference_round(args.reference, args.cpu, args.visits, files))
        print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)
    names = sorted(set(sweeps[0]) & set(references[0]))
    print("| distribution | copysweep | ring | block | inline | generator | copysweep / ring, "
          "median of rounds | rounds | copysweep / block | copysweep / inline |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    within = 0

    def median_ratio(name, way):
        return statistics.median(s[name] / ref[name][way] for s, ref in zip(sweeps, references))

    for name in names:
        ratios = [s[name] / ref[name]["ring"] for s, ref in zip(sweeps, references)]
        median = statistics.median(ratios)
        within += abs(median - 1) <= 0.05
        print("| %s | %.2f | %s | %.3f | %.3f to %.3f | %.3f | %.3f |" % (
            name, statistics.median(s[name] for s in sweeps),
            " | ".join("%.2f" % statistics.median(ref[name][way] for ref in references)
                       for way in ("ring", "block", "inline", "generator")),
            median, min(ratios), max(ratios), median_ratio(name, "block"),
            median_ratio(name, "inline")))
    print("\nTicks per call, medians over %d rounds; copysweep's memcpy within 5%% of the "
          "reference's ring figure (median of the rounds' ratios) on %d of %d distributions."
          % (args.rounds, within, len(names)))


if __name__ == "__main__":
    main()
