#!/usr/bin/env python3
"""Shows whether copybench's cells depend on where unrelated code ends.

Builds copybench with 0, 16, 32 and 48 bytes of code filler ahead of the
harness and the copy routines (COPYBENCH_CODE_PAD), and shows where the
routines landed in each build.  Then runs the builds interleaved (each round
in a rotated order, optionally pinned to one processor), and prints each
cell's median per build with how far the medians of the builds lie apart,
beside how far the runs of one build spread (the machine's noise), and for
the equal-offset rows the three columns that run the same equal-offset code.
"""
import argparse
import os
import statistics
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stability import TableError, positive, run_table  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# The routines whose equal-offset rows run the same equal-offset code.
SAME_CODE = ("MemCo2", "MemCoP4", "MemCoC2")


def pad_bytes(text):
    """argparse type: bytes of filler, 0 to 65536."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text)
    if value < 0 or value > 65536:
        raise argparse.ArgumentTypeError("%d is not 0 to 65536" % value)
    return value


def build(pad, build_root):
    directory = os.path.join(build_root, "pad-%d" % pad)
    for command in (["cmake", "-S", ROOT, "-B", directory, "-DBUILD_TESTING=OFF",
                     "-DCOPYBENCH_CODE_PAD=%d" % pad],
                    ["cmake", "--build", directory, "--parallel", "--target", "copybench"]):
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
        if done.returncode != 0:
            last = done.stderr.strip().splitlines()[-1:] or [""]
            raise TableError("%s failed (status %d): %s"
                             % (" ".join(command), done.returncode, last[0]))
    return os.path.join(directory, "copybench")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pads", type=pad_bytes, nargs="+", default=[0, 16, 32, 48],
                        help="bytes of filler, one build each (default: 0 16 32 48)")
    parser.add_argument("--runs", type=positive, default=4,
                        help="runs of each build (default: 4)")
    parser.add_argument("--cpu", type=int, help="run every table on this processor (taskset)")
    parser.add_argument("--build-root", default=os.path.join(ROOT, "build-placement"),
                        help="where the builds go (default: build-placement/)")
    args = parser.parse_args()
    if len(set(args.pads)) != len(args.pads) or len(args.pads) < 2:
        parser.error("--pads: at least two different amounts of filler")
    if args.cpu is not None and args.cpu not in os.sched_getaffinity(0):
        parser.error("--cpu: %d is not a processor this process may run on (%s)"
                     % (args.cpu, ", ".join(map(str, sorted(os.sched_getaffinity(0))))))
    try:
        report(args)
    except TableError as error:
        print("placement.py: %s" % error, file=sys.stderr)
        return 1
    return 0


def report(args):
    binaries = {pad: build(pad, args.build_root) for pad in args.pads}
    for pad in args.pads:
        symbols = subprocess.run(["nm", binaries[pad]], capture_output=True, text=True,
                                 check=True).stdout
        places = {name: int(address, 16) for address, _, name in
                  (line.split() for line in symbols.splitlines() if len(line.split()) == 3)
                  if re.fullmatch(r"MemCo\w+|_Z13RoundedDivideli", name)
                  and not name.endswith("Size")}
        print("pad %2d: %s" % (pad, " ".join("%s=%#x" % item for item in sorted(places.items()))))
    tables = {pad: [] for pad in args.pads}
    prefix = ["taskset", "-c", str(args.cpu)] if args.cpu is not None else []
    for round_ in range(args.runs):
        # Interleaved, in a rotated order, so that drifts of the machine and
        # the place in a round hit every build alike.
        shift = round_ % len(args.pads)
        for pad in args.pads[shift:] + args.pads[:shift]:
            _, routines, rows = run_table(binaries[pad], prefix)
            tables[pad].append(rows)

    labels = [label for label, _ in tables[args.pads[0]][0]]
    columns = len(routines)
    print("median of %d runs per build; pads %s bytes; last: largest gap between builds"
          % (args.runs, ", ".join(map(str, args.pads))))
    print("%-12s %s" % ("row", ", ".join(routines)))
    worst = []
    for row, label in enumerate(labels):
        cells = []
        for column in range(columns):
            medians = [statistics.median(t[row][1][column] for t in tables[pad])
                       for pad in args.pads]
            gap = max(medians) - min(medians)
            worst.append((gap / statistics.median(medians) * 100, label, routines[column]))
            cells.append("/".join("%g" % m for m in medians) + " (%g)" % gap)
        print("%-12s %s" % (label, "  ".join(cells)))
    worst.sort(reverse=True)
    print("largest gaps between builds: "
          + ", ".join("%.0f%% at %s, %s" % w for w in worst[:5]))
    noise = []
    for pad in args.pads:
        for row in range(len(labels)):
            for column in range(columns):
                values = [t[row][1][column] for t in tables[pad]]
                noise.append((max(values) - min(values)) / statistics.median(values) * 100)
    print("spread of the runs of one build (noise): median %.0f%%, largest %.0f%%"
          % (statistics.median(noise), max(noise)))
    same = [r for r in SAME_CODE if r in routines]
    print("equal-offset rows, %s (median over all runs):" % " / ".join(same))
    for row, label in enumerate(labels):
        if re.search(r"-0$|d15s15", label):
            cells = [statistics.median(t[row][1][routines.index(r)] for pad in args.pads
                                       for t in tables[pad]) for r in same]
            print("  %-12s %s" % (label, " / ".join("%g" % c for c in cells)))


if __name__ == "__main__":
    sys.exit(main())
