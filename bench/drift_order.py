#!/usr/bin/python3
"""Does what moves a run from the next lie in the time between them?  Two
series of eight one-process runs of one command at once, each on a core of
its own: one in the order A B A B A B A B, the other A A A A B B B B.  Per
ratio cell and core-cycle cell (each benchmark's row; memcpy's own rows left
out), the difference of the means of the logarithms over the four A runs and
the four B runs: where time between runs moves the figures (the host's state
over minutes), the runs four apart (blocked) differ more than runs side by
side (interleaved); where what moves them is drawn afresh in each process,
both orders differ alike.

  drift_order.py --copysweep BUILD/copysweep --cores 13,14 --keep FOLDER [-- OPTIONS]
  drift_order.py --keep FOLDER --analyse

The estimator, fixed before the series: by band, the median of |mean A -
mean B| and the share of cells beyond 3%, and the median over cells of the
eight runs' standard deviation (one process's spread).
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from series_bands import BANDS, bands_of  # noqa: E402

ORDERS = {"interleaved": "A1 B1 A2 B2 A3 B3 A4 B4", "blocked": "A1 A2 A3 A4 B1 B2 B3 B4"}


def run_series(copysweep, core, folder, order, options):
    os.makedirs(folder, exist_ok=True)
    for name in ORDERS[order].split():
        with open(os.path.join(folder, name + ".err"), "w") as err:
            subprocess.run(["taskset", "-c", core, copysweep, "--processes=1",
                            "--benchmark_min_time=0.0025", "--quiet",
                            "--benchmark_out=" + os.path.join(folder, name + ".json")] + options,
                           stdout=subprocess.DEVNULL, stderr=err, check=True)


def cells(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for row in data["benchmarks"]:
        if (row["name"].startswith(("calibration/", "memcpy/")) or row.get("error_occurred")
                or "ratio_to_baseline" not in row):
            continue
        out[row["name"]] = (math.log(row["ratio_to_baseline"]), math.log(row["cycles"]))
    return out


def analyse(folder):
    print("| order | figure | band | cells | median of \\|mean A - mean B\\| | beyond 3% "
          "| one process's spread (median sd) |")
    print("|---|---|---|---:|---:|---:|---:|")
    for order in ORDERS:
        runs = {name: cells(os.path.join(folder, order, name + ".json"))
                for name in ORDERS[order].split()}
        names = set.intersection(*(set(r) for r in runs.values()))
        for index, figure in ((0, "ratio"), (1, "core cycles")):
            by_band = {band: [] for band in BANDS}
            for name in names:
                a = [runs["A%d" % i][name][index] for i in range(1, 5)]
                b = [runs["B%d" % i][name][index] for i in range(1, 5)]
                cell = (abs(statistics.mean(a) - statistics.mean(b)), statistics.stdev(a + b))
                for band in bands_of(name) + ["all"]:
                    by_band[band].append(cell)
            for band in BANDS:
                found = by_band[band]
                if not found:
                    continue
                beyond = sum(1 for d, _ in found if d > math.log(1.03)) / len(found)
                print("| %s | %s | %s | %d | %.2f%% | %.1f%% | %.2f%% |" % (
                    order, figure, band, len(found),
                    100 * math.expm1(statistics.median(d for d, _ in found)), 100 * beyond,
                    100 * statistics.median(s for _, s in found)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--copysweep")
    parser.add_argument("--cores", default="13,14", help="two cores: interleaved, blocked")
    parser.add_argument("--keep", required=True)
    parser.add_argument("--analyse", action="store_true", help="only read the kept runs")
    parser.add_argument("options", nargs="*")
    args = parser.parse_args()
    if not args.analyse:
        if not args.copysweep:
            parser.error("--copysweep is needed to run the series")
        cores = args.cores.split(",")
        threads = [threading.Thread(target=run_series, args=(
            args.copysweep, core, os.path.join(args.keep, order), order, args.options))
            for core, order in zip(cores, ORDERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    analyse(args.keep)


if __name__ == "__main__":
    main()
