#!/usr/bin/env python3
"""Shows whether copybench's cells depend on where unrelated code ends.

Builds copybench with 0, 16, 32 and 48 bytes of code filler ahead of the
harness and the copy routines (COPYBENCH_CODE_PAD), runs the builds
interleaved, and prints each cell's median per build and, per cell, how far
the medians of the builds lie apart.
"""
import argparse
import os
import statistics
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
    parser.add_argument("--build-root", default=os.path.join(ROOT, "build-placement"),
                        help="where the builds go (default: build-placement/)")
    args = parser.parse_args()

    binaries = {pad: build(pad, args.build_root) for pad in args.pads}
    tables = {pad: [] for pad in args.pads}
    for _ in range(args.runs):
        for pad in args.pads:  # interleaved, so that drifts of the machine hit every build
            tables[pad].append(run_table(binaries[pad])[1])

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
    print("largest gaps: " + ", ".join("%.0f%% at %s column %d" % w for w in worst[:5]))


if __name__ == "__main__":
    main()
