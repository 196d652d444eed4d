#!/usr/bin/env python3
"""Runs copybench several times and reports how far each cell moves.

Usage: stability.py PATH_TO_COPYBENCH [RUNS]

Prints the wall time of each run, then one line per row: for every cell
the median over the runs and the spread (largest minus smallest), and at the
end, per column, the largest spread in cycles and in percent of its median.
"""
import argparse
import statistics
import subprocess
import time


def run_table(binary, prefix=()):
    """One run's wall time and rows: (label, cells).  prefix: a command that
    runs the binary (taskset, say)."""
    start = time.monotonic()
    out = subprocess.run(list(prefix) + [binary], stdin=subprocess.DEVNULL,
                         capture_output=True, check=True).stdout
    wall = time.monotonic() - start
    rows = []
    for line in out.decode().split("\r\n"):
        if line.startswith("2048, "):
            rows.append((line[:12], [int(cell) for cell in line[12:].split()]))
    return wall, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", help="the copybench program to run")
    parser.add_argument("runs", type=int, nargs="?", default=5, help="runs (default: 5)")
    args = parser.parse_args()
    binary, runs = args.binary, args.runs
    tables, walls = [], []
    for _ in range(runs):
        wall, rows = run_table(binary)
        walls.append(wall)
        tables.append(rows)
    print("wall time per run: %s s (median %.2f s)"
          % (", ".join("%.2f" % w for w in walls), statistics.median(walls)))
    print("%-12s %s" % ("row", "  median/spread per column"))
    worst = (0, 0.0, "")
    for index, (label, _) in enumerate(tables[0]):
        cells = []
        for column in range(len(tables[0][index][1])):
            values = [table[index][1][column] for table in tables]
            median = statistics.median(values)
            spread = max(values) - min(values)
            cells.append("%5g/%-4d" % (median, spread))
            percent = 100.0 * spread / median if median else 0.0
            if percent > worst[1]:
                worst = (spread, percent, "%s column %d" % (label, column + 1))
        print("%-12s %s" % (label, " ".join(cells)))
    for column in range(len(tables[0][0][1])):
        spreads = []
        for index, (label, _) in enumerate(tables[0]):
            values = [table[index][1][column] for table in tables]
            median = statistics.median(values)
            spread = max(values) - min(values)
            spreads.append((spread, 100.0 * spread / median if median else 0.0, label))
        spread, percent, label = max(spreads)
        print("column %d: largest spread %d cycles (%.0f%% of its median), at %s; "
              "median spread %g cycles" % (column + 1, spread, percent, label,
                                           statistics.median(s[0] for s in spreads)))
    print("largest spread in percent: %d cycles, %.0f%% of its median (%s)" % worst)


if __name__ == "__main__":
    main()
