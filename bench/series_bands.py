#!/usr/bin/python3
"""How far a series of copysweep runs of one command agree, by size band:
the runs kept by `change_series.py aa --keep FOLDER` (aa00.json, aa01.json,
...), or any JSON files of the same command.

Per ratio cell (a benchmark's _mean row, its ratio_to_baseline; memcpy's own
rows left out) and band:
  - the share of cells whose ratio lies within 3% of the median of all the
    runs' ratios in every run, and in all runs but one;
  - the median of the intervals' half-widths, (high / low) ** 0.5 - 1;
  - how often a run's interval holds the median of the other runs' ratios;
  - how often the mode label fires ("two modes" / "two levels").

With --rows REGEX, for each benchmark that REGEX finds: every process's
figure over the runs (its row with counter `process`), how many lie below
--split (the lower of two levels), and the runs' _mean ratios; so that how
often each run's processes met each level shows beside the band table.

The estimator, fixed before the series that it judges: the _mean row of each
file, its interval as written; the median over the runs.
"""
import argparse
import json
import os
import re
import statistics
import sys

NAME = re.compile(r"^(?P<routine>[^/]+)/(?:size:(?P<size>\d+)(?:/dst:(?P<dst>\d+)/src:(?P<src>\d+))?"
                  r"|dist:(?P<dist>[^/]+))")
BANDS = ["0-128 B", "129 B-4 KiB", "the 2048-byte rows", "4-64 KiB", "> 64 KiB", "NtLoop",
         "replayed distributions", "all"]


def bands_of(name):
    """The bands a benchmark's name falls in (besides "all")."""
    match = NAME.match(name)
    if not match:
        return []
    out = []
    if match["routine"] == "NtLoop":
        out.append("NtLoop")
    if match["dist"]:
        return out + ["replayed distributions"]
    size = int(match["size"])
    if "latency" in name or "ws:" in name:
        return out
    if size <= 128:
        out.append("0-128 B")
    elif size <= 4096:
        out.append("129 B-4 KiB")
    elif size <= 65536:
        out.append("4-64 KiB")
    else:
        out.append("> 64 KiB")
    if size == 2048:  # 0/0 and 7/8 of the size curve are two of copybench's twelve rows
        out.append("the 2048-byte rows")
    return out


def mean_rows(path):
    with open(path) as f:
        data = json.load(f)
    baseline = data.get("context", {}).get("baseline", "memcpy")
    rows = {}
    for row in data["benchmarks"]:
        if row.get("run_type") != "aggregate" or row.get("aggregate_name") != "mean":
            continue
        name = (row.get("run_name") or row["name"]).replace("/manual_time", "")
        if name.startswith("calibration/") or name.startswith(baseline + "/"):
            continue
        if not row.get("ratio_to_baseline") or "ratio_low" not in row:
            continue
        rows[name] = row
    return rows, data


def process_ratios(data, name):
    """Each process's ratio of benchmark `name` in one run's file."""
    return [row["ratio_to_baseline"] for row in data["benchmarks"]
            if row.get("run_type") == "iteration" and "process" in row
            and (row.get("run_name") or row["name"]).replace("/manual_time", "") == name]


def print_levels(runs, pattern, split):
    """Per benchmark that `pattern` finds: its processes below and above `split`."""
    print("\n| benchmark | processes below %.2f | their ratios | above | their ratios | "
          "the runs' _mean ratios |" % split)
    print("|---|---:|---|---:|---|---|")
    names = sorted(set.intersection(*(set(rows) for rows, _ in runs)))
    for name in (n for n in names if re.search(pattern, n)):
        figures = [x for _, data in runs for x in process_ratios(data, name)]
        low = sorted(x for x in figures if x < split)
        high = sorted(x for x in figures if x >= split)
        means = sorted(rows[name]["ratio_to_baseline"] for rows, _ in runs)
        spread = lambda xs: "%.3f-%.3f" % (xs[0], xs[-1]) if xs else "-"  # noqa: E731
        print("| %s | %d of %d | %s | %d | %s | %s |" % (name, len(low), len(figures), spread(low),
                                                        len(high), spread(high), spread(means)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="+", help="the runs' JSON files, or one folder of aa*.json")
    parser.add_argument("--json", help="also write the table's figures here")
    parser.add_argument("--rows", help="also each process's figure of the benchmarks this finds")
    parser.add_argument("--split", type=float, default=3.4,
                        help="--rows: the ratio between the two levels (default 3.4)")
    args = parser.parse_args()
    files = args.files
    if len(files) == 1 and os.path.isdir(files[0]):
        files = sorted(os.path.join(files[0], f) for f in os.listdir(files[0])
                       if re.match(r"aa\d+\.json$", f))
    runs = [mean_rows(f) for f in files]
    names = set.intersection(*(set(rows) for rows, _ in runs))
    n = len(runs)
    table = {band: {"cells": 0, "all": 0, "most": 0, "half": [], "held": 0, "tried": 0,
                    "modes": 0} for band in BANDS}
    for name in sorted(names):
        rows = [r[name] for r, _ in runs]
        ratios = [r["ratio_to_baseline"] for r in rows]
        middle = statistics.median(ratios)
        near = sum(abs(x / middle - 1) <= 0.03 for x in ratios)
        for band in bands_of(name) + ["all"]:
            t = table[band]
            t["cells"] += 1
            t["all"] += near == n
            t["most"] += near >= n - 1
            for i, r in enumerate(rows):
                others = statistics.median(ratios[:i] + ratios[i + 1:])
                t["tried"] += 1
                t["held"] += r["ratio_low"] <= others <= r["ratio_high"]
                t["half"].append((r["ratio_high"] / r["ratio_low"]) ** 0.5 - 1)
                label = r.get("label") or ""
                t["modes"] += "two modes" in label or "two levels" in label
    print("%d runs: %s\n" % (n, ", ".join(os.path.basename(f) for f in files)))
    print("| band | cells | within 3%% in all %d | in >= %d of %d | median half-width | "
          "interval holds the others' median | mode label on rows |" % (n, n - 1, n))
    print("|---|---:|---:|---:|---:|---:|---:|")
    out = {}
    for band in BANDS:
        t = table[band]
        if not t["cells"]:
            continue
        half = statistics.median(t["half"])
        out[band] = {"cells": t["cells"], "all": t["all"] / t["cells"],
                     "most": t["most"] / t["cells"], "half": half,
                     "coverage": t["held"] / t["tried"], "modes": t["modes"] / t["tried"]}
        print("| %s | %d | %.1f%% | %.1f%% | %.2f%% | %.1f%% | %.1f%% |" % (
            band, t["cells"], 100 * t["all"] / t["cells"], 100 * t["most"] / t["cells"],
            100 * half, 100 * t["held"] / t["tried"], 100 * t["modes"] / t["tried"]))
    walls = []
    for _, data in runs:
        context = data.get("context", {})
        walls.append(context.get("processes"))
    print("\nprocesses per run: %s" % ", ".join(str(w) for w in walls))
    if args.rows:
        print_levels(runs, args.rows, args.split)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
