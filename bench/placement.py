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
from stability import run_table  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(pad, build_root):
    directory = os.path.join(build_root, "pad-%d" % pad)
    subprocess.run(["cmake", "-S", ROOT, "-B", directory, "-DBUILD_TESTING=OFF",
                    "-DCOPYBENCH_CODE_PAD=%d" % pad], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", directory, "--parallel", "--target", "copybench"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(directory, "copybench")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pads", type=int, nargs="+", default=[0, 16, 32, 48],
                        help="bytes of filler, one build each (default: 0 16 32 48)")
    parser.add_argument("--runs", type=int, default=4, help="runs of each build (default: 4)")
    parser.add_argument("--cpu", type=int, help="run every table on this processor (taskset)")
    parser.add_argument("--build-root", default=os.path.join(ROOT, "build-placement"),
                        help="where the builds go (default: build-placement/)")
    args = parser.parse_args()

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
            tables[pad].append(run_table(binaries[pad], prefix)[1])

    labels = [label for label, _ in tables[args.pads[0]][0]]
    columns = len(tables[args.pads[0]][0][0][1])
    print("median of %d runs per build; pads %s bytes; last: largest gap between builds"
          % (args.runs, ", ".join(map(str, args.pads))))
    worst = []
    for row, label in enumerate(labels):
        cells = []
        for column in range(columns):
            medians = [statistics.median(t[row][1][column] for t in tables[pad])
                       for pad in args.pads]
            gap = max(medians) - min(medians)
            worst.append((gap / statistics.median(medians) * 100, label, column + 1))
            cells.append("/".join("%g" % m for m in medians) + " (%g)" % gap)
        print("%-12s %s" % (label, "  ".join(cells)))
    worst.sort(reverse=True)
    print("largest gaps between builds: "
          + ", ".join("%.0f%% at %s column %d" % w for w in worst[:5]))
    noise = []
    for pad in args.pads:
        for row in range(len(labels)):
            for column in range(columns):
                values = [t[row][1][column] for t in tables[pad]]
                noise.append((max(values) - min(values)) / statistics.median(values) * 100)
    print("spread of the runs of one build (noise): median %.0f%%, largest %.0f%%"
          % (statistics.median(noise), max(noise)))
    print("equal-offset rows, columns MemCo2 / MemCoP4 / MemCoC2 (median over all runs):")
    for row, label in enumerate(labels):
        if re.search(r"-0$|d15s15", label):
            cells = [statistics.median(t[row][1][column] for pad in args.pads
                                       for t in tables[pad]) for column in (2, 4, 5)]
            print("  %-12s %s" % (label, " / ".join("%g" % c for c in cells)))


if __name__ == "__main__":
    main()
