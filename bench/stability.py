#!/usr/bin/env python3
"""Runs copybench several times and reports how far each cell moves.

Usage: stability.py PATH_TO_COPYBENCH [RUNS]

Prints the wall time of each run, then one line per row: for every cell
the median over the runs and the spread (largest minus smallest), and at the
end, per routine (column), the largest spread in cycles and in percent of its
median.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


class TableError(Exception):
    """The program did not print a copybench table: the message says why."""


def positive(text):
    """argparse type: an integer of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("%d is less than 1" % value)
    return value


def program(text):
    """argparse type: a program that can be run."""
    if not os.path.isfile(text) or not os.access(text, os.X_OK):
        raise argparse.ArgumentTypeError("%s is not a program that can be run (build it first)"
                                         % text)
    return os.path.abspath(text)


def run_table(binary, prefix=()):
    """One run's wall time, the routines (the table's columns, by their
    header) and rows: (label, cells).  prefix: a command that runs the
    binary (taskset, say)."""
    start = time.monotonic()
    try:
        done = subprocess.run(list(prefix) + [binary], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=600)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise TableError("%s: %s" % (binary, error))
    wall = time.monotonic() - start
    if done.returncode != 0:
        last = done.stderr.decode(errors="replace").strip().splitlines()[-1:] or [""]
        raise TableError("%s exited with status %d %s"
                         % (" ".join(list(prefix) + [binary]), done.returncode, last[0]))
    routines, rows = [], []
    for line in done.stdout.decode(errors="replace").split("\r\n"):
        if line.startswith("Algo "):
            routines = line.split()[1:]
        elif line.startswith("2048, "):
            try:
                rows.append((line[:12], [int(cell) for cell in line[12:].split()]))
            except ValueError:
                raise TableError("%s: a row that is not numbers: %r" % (binary, line))
    if not routines or not rows or any(len(cells) != len(routines) for _, cells in rows):
        raise TableError("%s printed no copybench table" % binary)
    return wall, routines, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", type=program, help="the copybench program to run")
    parser.add_argument("runs", type=positive, nargs="?", default=5, help="runs (default: 5)")
    args = parser.parse_args()
    binary, runs = args.binary, args.runs
    tables, walls = [], []
    try:
        for _ in range(runs):
            wall, routines, rows = run_table(binary)
            walls.append(wall)
            tables.append(rows)
    except TableError as error:
        print("stability.py: %s" % error, file=sys.stderr)
        return 1
    print("wall time per run: %s s (median %.2f s)"
          % (", ".join("%.2f" % w for w in walls), statistics.median(walls)))
    print("%-12s %s" % ("row", " ".join("%-10s" % r[:10] for r in routines)))
    print("%-12s %s" % ("", "median/spread per routine"))
    worst = (0, 0.0, "")
    for index, (label, _) in enumerate(tables[0]):
        cells = []
        for column, routine in enumerate(routines):
            values = [table[index][1][column] for table in tables]
            median = statistics.median(values)
            spread = max(values) - min(values)
            cells.append("%5g/%-4d" % (median, spread))
            percent = 100.0 * spread / median if median else 0.0
            if percent > worst[1]:
                worst = (spread, percent, "%s, %s" % (label, routine))
        print("%-12s %s" % (label, " ".join(cells)))
    for column, routine in enumerate(routines):
        spreads = []
        for index, (label, _) in enumerate(tables[0]):
            values = [table[index][1][column] for table in tables]
            median = statistics.median(values)
            spread = max(values) - min(values)
            spreads.append((spread, 100.0 * spread / median if median else 0.0, label))
        spread, percent, label = max(spreads)
        print("%s: largest spread %d cycles (%.0f%% of its median), at %s; "
              "median spread %g cycles" % (routine, spread, percent, label,
                                           statistics.median(s[0] for s in spreads)))
    print("largest spread in percent: %d cycles, %.0f%% of its median (%s)" % worst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
