#!/usr/bin/env python3
"""How far copysweep's ratios to the baseline can be trusted: separate runs
of copysweep side by side, each with repetitions in random interleaving.

  rows        the twelve 2048-byte rows, RUNS runs: every routine's
              ratio_to_baseline per row (by default the _mean row's of 40
              repetitions of 0.0025 s), and its spread over the runs
              (largest minus smallest, in % of their median); the target is
              3% everywhere
  placement   memcpy's ticks at the twelve rows with the spread placement
              against one fixed distance (--shift=2112), runs alternated
  distances   --shift-sweep at one size and offsets for a few routines:
              ticks against the destination's distance within its page
  replay      every routine on the distributions: min cycles per call,
              ratio_to_baseline, throughput and latency, and the spread of
              the ratio over the runs
Every run is pinned to one core (--cpu).  Output is Markdown tables.
Options after -- go to copysweep.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROWS = ["0/0", "1/1", "7/7", "7/8", "7/9", "8/7", "8/8", "8/9", "9/7", "9/8", "9/9", "15/15"]
ROW_FILTER = "^[^/]+/size:2048/dst:(%s)/manual_time" % "|".join(
    r.replace("/", "/src:") for r in ROWS)
POINT = re.compile(r"^(?P<routine>[^/]+)/size:(?P<size>\d+)/dst:(?P<dst>\d+)/src:(?P<src>\d+)"
                   r"(/shift:(?P<shift>\d+))?(?P<latency>/latency)?(/manual_time)?$")
DIST = re.compile(r"^(?P<routine>[^/]+)/dist:(?P<dist>[^/]+)(?P<latency>/latency)?(/manual_time)?$")


RUN_NUMBER = [0]
STATISTIC_TEXT = {"full": "the _mean row's: the routine's mean over the baseline's",
                  "fastest": "the fastest", "median": "the median", "min": "the least"}


def run(args, copysweep, extra):
    if args.reuse:
        RUN_NUMBER[0] += 1
        with open(os.path.join(args.reuse, "%s-%d.json" % (args.report, RUN_NUMBER[0]))) as f:
            return json.load(f)
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "run.json")
        if args.keep:
            RUN_NUMBER[0] += 1
            out = os.path.join(args.keep, "%s-%d.json" % (args.report, RUN_NUMBER[0]))
        command = ["taskset", "-c", str(args.cpu), copysweep,
                   "--benchmark_repetitions=%d" % args.repetitions,
                   "--benchmark_enable_random_interleaving=true",
                   "--benchmark_out=" + out, "--benchmark_out_format=json"] + extra
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            return json.load(f)


def per_benchmark(data, pattern, counter, statistic):
    """[(match groups, figure)]: the counter over a benchmark's repetitions,
    their minimum (min), median, the fastest repetition's (fastest: the one
    with the fewest cycles), or copysweep's _mean row's (full: its cycles
    over its baseline_cycles)."""
    values, full = {}, {}
    for bench in data["benchmarks"]:
        if bench.get("error_occurred"):
            continue
        match = pattern.match(bench["run_name"])
        if not match or counter not in bench:
            continue
        if bench.get("run_type") == "iteration":
            values.setdefault(repr(match.groupdict()), (match.groupdict(), []))[1].append(bench)
        elif bench.get("aggregate_name") == "mean":
            full[repr(match.groupdict())] = bench[counter]
    if statistic == "full":
        missing = [groups for key, (groups, _) in values.items() if key not in full]
        if missing:
            sys.exit("sweep_ratios: no _mean row for %s (run with at least two repetitions)"
                     % missing[0])
        return [(groups, full[key]) for key, (groups, _) in values.items()]
    pick = {"min": lambda runs: min(b[counter] for b in runs),
            "median": lambda runs: statistics.median(b[counter] for b in runs),
            "fastest": lambda runs: min(runs, key=lambda b: b["cycles"])[counter]}[statistic]
    return [(groups, pick(runs)) for groups, runs in values.values()]


def spread(values):
    return 100 * (max(values) - min(values)) / statistics.median(values)


REGISTRY = ["MemCo1", "MemCo2", "MemCoC3", "MemCoP4", "MemCoC2", "MemCoL", "RepMovsb",
            "Avx2Loop", "Avx512Loop", "NtLoop", "memcpy", "memmove"]


def routines_in(data):
    """The routines of a run in the registry's order, then any others."""
    names = {b["run_name"].split("/")[0] for b in data["benchmarks"]} - {"calibration"}
    return [r for r in REGISTRY if r in names] + sorted(names - set(REGISTRY))


def rows_report(args):
    runs = [run(args, args.copysweep, ["--benchmark_filter=" + ROW_FILTER] + args.extra)
            for _ in range(args.runs)]
    ratios = {}
    for data in runs:
        for groups, value in per_benchmark(data, POINT, "ratio_to_baseline", args.statistic):
            key = (groups["routine"], "%s/%s" % (groups["dst"], groups["src"]))
            ratios.setdefault(key, []).append(value)
    routines = routines_in(runs[0])
    print("ratio_to_baseline (%s of %d repetitions) over %d runs: median (spread %%)\n"
          % (STATISTIC_TEXT[args.statistic], args.repetitions, args.runs))
    print("| row | " + " | ".join(routines) + " |")
    print("|---" * (len(routines) + 1) + "|")
    worst, typical = {}, {}
    for row in ROWS:
        cells = []
        for routine in routines:
            values = ratios.get((routine, row), [])
            if len(values) < 2:
                cells.append("-")
                continue
            worst[routine] = max(worst.get(routine, 0), spread(values))
            typical.setdefault(routine, []).append(spread(values))
            cells.append("%.3f (%.1f)" % (statistics.median(values), spread(values)))
        print("| %s | %s |" % (row, " | ".join(cells)))
    print("\nspread per routine, median over the rows / largest: " + ", ".join(
        "%s %.1f%% / %.1f%%" % (r, statistics.median(typical[r]), worst[r])
        for r in routines if r in worst))
    misses = [r for r in routines if worst.get(r, 100) > 3]
    print("target 3%%: %s" % ("met by every routine" if not misses else
                              "missed by " + ", ".join(misses)))


def placement_report(args):
    figures = {"spread": {}, "shift 2112": {}}
    for _ in range(args.runs):
        for label, extra in (("spread", []), ("shift 2112", ["--shift=2112"])):
            data = run(args, args.copysweep,
                       ["--benchmark_filter=^memcpy" + ROW_FILTER[6:]] + extra + args.extra)
            for groups, value in per_benchmark(data, POINT, "cycles", "min"):
                figures[label].setdefault("%s/%s" % (groups["dst"], groups["src"]), []).append(value)
    print("memcpy at 2048 bytes, TSC ticks per call: minimum over %d repetitions, median over "
          "%d alternated runs\n" % (args.repetitions, args.runs))
    print("| row | spread placement | shift 2112 | fixed / spread |\n|---|---|---|---|")
    for row in ROWS:
        a = statistics.median(figures["spread"][row])
        b = statistics.median(figures["shift 2112"][row])
        print("| %s | %.1f | %.1f | %.2f |" % (row, a, b, b / a))


def distances_report(args):
    data = run(args, args.copysweep,
               ["--shift-sweep=" + args.config,
                "--benchmark_filter=^(%s)/size:[0-9]+/dst:[0-9]+/src:[0-9]+/shift:" % args.routines]
               + args.extra)
    table = {}
    for groups, value in per_benchmark(data, POINT, "cycles", "min"):
        table.setdefault(int(groups["shift"]), {})[groups["routine"]] = value
    routines = args.routines.split("|")
    print("TSC ticks per call at %s against the destination's distance within its page "
          "(minimum of %d repetitions)\n" % (args.config, args.repetitions))
    print("| shift | " + " | ".join(routines) + " |\n" + "|---" * (len(routines) + 1) + "|")
    for shift in sorted(table):
        print("| %d | %s |" % (shift, " | ".join("%.1f" % table[shift].get(r, float("nan"))
                                                for r in routines)))


def replay_report(args):
    runs = [run(args, args.copysweep, ["--distribution=" + args.distributions,
                                       "--benchmark_filter=/dist:"] + args.extra)
            for _ in range(args.runs)]
    cycles, ratios = {}, {}
    for data in runs:
        for groups, value in per_benchmark(data, DIST, "cycles", "min"):
            key = (groups["routine"], groups["dist"], bool(groups["latency"]))
            cycles.setdefault(key, []).append(value)
        for groups, value in per_benchmark(data, DIST, "ratio_to_baseline", args.statistic):
            key = (groups["routine"], groups["dist"], bool(groups["latency"]))
            ratios.setdefault(key, []).append(value)
    routines = routines_in(runs[0])
    dists = sorted({key[1] for key in cycles})
    for latency in (False, True):
        print("\n%s: min TSC ticks per call / ratio_to_baseline (spread of the ratio over %d runs, %%)\n"
              % ("latency" if latency else "throughput", args.runs))
        print("| distribution | " + " | ".join(routines) + " |\n" + "|---" * (len(routines) + 1) + "|")
        for dist in dists:
            cells = []
            for routine in routines:
                key = (routine, dist, latency)
                if key not in cycles:
                    cells.append("-")
                    continue
                cell = "%.1f / %.2f" % (statistics.median(cycles[key]), statistics.median(ratios[key]))
                if len(ratios[key]) > 1:
                    cell += " (%.1f)" % spread(ratios[key])
                cells.append(cell)
            print("| %s | %s |" % (dist, " | ".join(cells)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n", 1)[1])
    parser.add_argument("report", choices=["rows", "placement", "distances", "replay"])
    parser.add_argument("--copysweep", default=os.path.join(ROOT, "build", "copysweep"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--repetitions", type=int,
                        help="per run (default: rows 40, of 0.0025 s each unless "
                             "--benchmark_min_time follows --; the others 10)")
    parser.add_argument("--cpu", type=int, default=1)
    parser.add_argument("--config", default="2048:7/8", help="distances: SIZE:DST/SRC")
    parser.add_argument("--routines", default="memcpy|MemCoP4|MemCo2",
                        help="distances: routines, separated by |")
    parser.add_argument("--distributions", default="all", help="replay: --distribution's LIST")
    parser.add_argument("--keep", metavar="DIR", help="keep every run's JSON file in DIR")
    parser.add_argument("--reuse", metavar="DIR", help="report on the files of an earlier --keep")
    parser.add_argument("--statistic", choices=["full", "fastest", "median", "min"],
                        default="full",
                        help="what a run's ratio is over its repetitions (default: copysweep's "
                             "_mean row's, its cycles over its baseline_cycles)")
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:len(argv) - len(extra) - (1 if "--" in argv else 0)])
    args.extra = extra
    if args.repetitions is None:
        # More, shorter repetitions give a run more chances to meet the
        # machine at full speed.
        args.repetitions = 40 if args.report == "rows" else 10
        if args.report == "rows" and not any(a.startswith("--benchmark_min_time") for a in extra):
            args.extra = ["--benchmark_min_time=0.0025"] + extra
    if args.runs < 1 or args.repetitions < 1:
        parser.error("--runs and --repetitions must be at least 1")
    if args.keep and not os.path.isdir(args.keep):
        parser.error("--keep: %s is not a folder" % args.keep)
    if not os.access(args.copysweep, os.X_OK):
        parser.error("no copysweep at %s (build it, or name it with --copysweep)" % args.copysweep)
    {"rows": rows_report, "placement": placement_report, "distances": distances_report,
     "replay": replay_report}[args.report](args)


if __name__ == "__main__":
    sys.exit(main())
