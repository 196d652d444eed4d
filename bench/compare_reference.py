#!/usr/bin/python3
"""copysweep against reference_timer, run alternately on one pinned core.

This machine goes through stretches, from a hundredth of a second to
seconds, in which copies run up to twice as slow, and not all routines
alike.  So the two harnesses must time a cell at nearly the same moments,
and a figure must come from windows of time short enough to lie within
one stretch.  Each round runs, cell by cell (or with --chunk=routine,
routine by routine), reference_timer, then copysweep, then reference_timer
again on the same cells.  Cell by cell, neither harness carries into a
cell's figure the state that other cells leave in the processor (a
2048-byte copy at 0/0 read 8 to 10% slower among its routine's other
cells than alone in some runs here).

copysweep's figure of a cell is its `cycles` (TSC ticks per call) over its
repetitions; reference_timer's is its ticks per call over its repetitions,
the mean of its two runs.  The statistic, the same for both and over the
same number of repetitions, is the least (the figure at full speed, the
default) or the median.  The default cells are 16, 64, 256 and 2048 bytes
at offsets 0/0 and 7/8 (copysweep's --sizes), for every routine of copy/
and memcpy.

Reported per cell: the median over rounds of each harness's figure, the
median over rounds of the per-round ratio copysweep / reference, the
ratio's range over the rounds, and a flag where the median ratio is
outside +-TOLERANCE %.  Output is a Markdown table; --raw keeps every
run's figures as JSON.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys

ROUTINES = ["MemCo1", "MemCo2", "MemCoC3", "MemCoP4", "MemCoC2", "MemCoL", "RepMovsb",
            "Avx2Loop", "Avx512Loop", "memcpy"]
OFFSETS = [(0, 0), (7, 8)]
POINT = re.compile(r"^(?P<routine>[^/]+)/size:(?P<size>\d+)/dst:(?P<dst>\d+)/src:(?P<src>\d+)$")


def run(command):
    """The command's standard output as JSON; its stderr is kept for errors."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("compare_reference: %s exited %d:\n%s" % (" ".join(command), done.returncode,
                                                           done.stderr.strip()))
    try:
        return json.loads(done.stdout)
    except json.JSONDecodeError as error:
        sys.exit("compare_reference: %s wrote no JSON (%s):\n%s" % (" ".join(command), error,
                                                                   done.stdout[:2000]))


def sweep_command(args, routine, sizes, offsets):
    command = ["taskset", "-c", str(args.cpu), os.path.join(args.build, "copysweep"),
               "--sizes=" + ",".join(str(s) for s in sizes),
               "--benchmark_filter=^%s/size:(%s)/dst:(%s)/" % (
                   routine, "|".join(str(s) for s in sizes),
                   "|".join("%d/src:%d" % o for o in offsets)),
               "--benchmark_repetitions=%d" % args.repetitions,
               "--benchmark_format=json"]
    if args.interleave:
        command.append("--benchmark_enable_random_interleaving=true")
    return command + args.sweep_arg


def reference_command(args, routine, sizes, offsets):
    return ["taskset", "-c", str(args.cpu), os.path.join(args.build, "reference_timer"),
            "--routines=" + routine, "--sizes=" + ",".join(str(s) for s in sizes),
            "--offsets=" + ",".join("%d/%d" % o for o in offsets),
            "--visits=%d" % args.visits, "--repetitions=%d" % args.repetitions,
            "--format=json"] + args.reference_arg


def sweep_cells(data):
    """{(routine, size, dst, src): cycles of every repetition}."""
    values = {}
    for bench in data["benchmarks"]:
        if bench.get("run_type") != "iteration" or bench.get("error_occurred"):
            continue
        name = bench["run_name"]
        if name.endswith("/manual_time"):
            name = name[:-len("/manual_time")]
        match = POINT.match(name)
        if match:
            key = (match["routine"], int(match["size"]), int(match["dst"]), int(match["src"]))
            values.setdefault(key, []).append(bench["cycles"])
    return values


def reference_cells(data):
    """{(routine, size, dst, src): ticks per call of every repetition}."""
    return {(c["routine"], c["size"], c["dst"], c["src"]): c["repetitions"]
            for c in data["cells"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build",
                        help="build directory with copysweep and reference_timer (default: build)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds (default: 5)")
    parser.add_argument("--cpu", type=int, default=1, help="the core to pin to (default: 1)")
    parser.add_argument("--sizes", type=lambda t: [int(s) for s in t.split(",")],
                        default=[16, 64, 256, 2048], help="sizes (default: 16,64,256,2048)")
    parser.add_argument("--routines", type=lambda t: t.split(","), default=ROUTINES,
                        help="routines (default: all of copy/ and memcpy)")
    parser.add_argument("--chunk", choices=["cell", "routine"], default="cell",
                        help="what each run of the two harnesses times (default: cell)")
    parser.add_argument("--repetitions", type=int, default=5,
                        help="repetitions of each run of either harness (default: 5)")
    parser.add_argument("--statistic", choices=["min", "median"], default="min",
                        help="a figure over the repetitions (default: min)")
    parser.add_argument("--no-interleave", dest="interleave", action="store_false",
                        help="copysweep's repetitions back to back, not randomly interleaved")
    parser.add_argument("--visits", type=int, default=16,
                        help="reference_timer's visits per distance and repetition "
                             "(default: 16)")
    parser.add_argument("--raw", help="write every run's figures to this JSON file")
    parser.add_argument("--tolerance", type=float, default=3.0,
                        help="flag ratios further than this from 1, in %% (default: 3)")
    parser.add_argument("--sweep-arg", action="append", default=[],
                        help="one more argument for copysweep (repeatable)")
    parser.add_argument("--reference-arg", action="append", default=[],
                        help="one more argument for reference_timer (repeatable)")
    args = parser.parse_args()
    for tool in ("copysweep", "reference_timer"):
        if not os.access(os.path.join(args.build, tool), os.X_OK):
            sys.exit("compare_reference: no %s in %s (configure with -DCOPYBENCH_BENCH_TOOLS=ON)"
                     % (tool, args.build))

    # The chunks of a round: (routine, sizes, offsets) that one run times.
    if args.chunk == "cell":
        chunks = [(r, [s], [o]) for r in args.routines for s in args.sizes for o in OFFSETS]
    else:
        chunks = [(r, args.sizes, OFFSETS) for r in args.routines]

    # rounds[i] = (copysweep's cells, reference_timer's cells) of round i,
    # each cell's figure over its repetitions.
    pick = min if args.statistic == "min" else statistics.median
    rounds, raw = [], []
    for number in range(args.rounds):
        sweep, reference = {}, {}
        for chunk in chunks:
            before = reference_cells(run(reference_command(args, *chunk)))
            figures = sweep_cells(run(sweep_command(args, *chunk)))
            after = reference_cells(run(reference_command(args, *chunk)))
            raw.append({"round": number, "chunk": chunk,
                        "cells": [{"cell": key, "sweep": figures.get(key),
                                   "before": before[key], "after": after[key]}
                                  for key in before]})
            sweep.update({key: pick(values) for key, values in figures.items()})
            reference.update({key: (pick(before[key]) + pick(after[key])) / 2 for key in before})
        rounds.append((sweep, reference))
        print("round %d of %d done" % (number + 1, args.rounds), file=sys.stderr)
    if args.raw:
        with open(args.raw, "w") as f:
            json.dump(raw, f, indent=1)

    example = chunks[0]
    print("copysweep, e.g.: `%s`  " % " ".join(sweep_command(args, *example)))
    print("reference, e.g.: `%s`  " % " ".join(reference_command(args, *example)))
    print("%d rounds, %s by %s, the reference before and after copysweep; per round and run, "
          "the %s over %d repetitions (the reference: the mean of its two runs); ticks per "
          "call, medians over the rounds; ratio: copysweep / reference, the median of the "
          "rounds' ratios\n" % (args.rounds, args.chunk, args.chunk, args.statistic,
                                args.repetitions))
    print("| routine | size | dst/src | copysweep | reference | ratio | ratio range | |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    flagged = 0
    for routine in args.routines:
        for size in args.sizes:
            for dst, src in OFFSETS:
                key = (routine, size, dst, src)
                pairs = [(s[key], r[key]) for s, r in rounds if key in s and key in r]
                if not pairs:
                    print("| %s | %d | %d/%d | missing | | | | |" % (routine, size, dst, src))
                    continue
                ratios = [s / r for s, r in pairs if r > 0]
                ratio = statistics.median(ratios)
                outside = abs(ratio - 1) * 100 > args.tolerance
                flagged += outside
                print("| %s | %d | %d/%d | %.2f | %.2f | %.3f | %.3f-%.3f | %s |" % (
                    routine, size, dst, src, statistics.median(s for s, _ in pairs),
                    statistics.median(r for _, r in pairs), ratio, min(ratios), max(ratios),
                    "outside ±%g%%" % args.tolerance if outside else ""))
    print("\n%d cells outside ±%g%%" % (flagged, args.tolerance))


if __name__ == "__main__":
    main()
