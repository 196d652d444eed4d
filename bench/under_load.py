#!/usr/bin/python3
"""copysweep on a busy core: runs the same benchmarks quiet and with a CPU
hog pinned to the same core, in alternation, and compares each figure with
the quiet runs' median.

Usage: under_load.py PATH_TO_COPYSWEEP [--core N] [--pairs P] [--filter REGEX]

A hog is a busy loop of this script's own, pinned to the core copysweep runs
on, so that the two share it.  Each benchmark's figure under load passes
when it lies within --tolerance of the median of the quiet runs, or when its
row carries a warning (its label).  A figure outside that but within the
quiet runs' own range (widened by the tolerance) is counted apart: the
benchmark moves that far between quiet runs (a routine with two speeds), and
the load is not what moved it.  As a control, each quiet run is compared in
the same way with the median of the other quiet runs.  Three figures are
compared so: ticks per call, core cycles per call and the ratio to the
baseline (see FIGURES).  Prints, per benchmark, the quiet median and range of
its ticks, each loaded figure, the share of paired batches taken again, and
the verdict, then a summary line per figure; exits 1 if any loaded figure in
ticks is outside both.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

DEFAULT_FILTER = r"^(memcpy|memmove|MemCo1|MemCo2|MemCoC3|MemCoP4|MemCoC2|MemCoL|RepMovsb|" \
                 r"Avx2Loop)/size:(64|2048)/"


def hog(core):
    """A busy loop on `core`, started and returned."""
    return subprocess.Popen([sys.executable, "-c", "import os\nos.sched_setaffinity(0, {%d})\n"
                             "while True: pass" % core])


def sweep(program, core, pattern, min_time):
    """One run pinned to `core`; its rows by name (successful or not)."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "sweep.json")
        done = subprocess.run(["taskset", "-c", str(core), program, "--benchmark_filter=" + pattern,
                               "--benchmark_min_time=%g" % min_time, "--benchmark_out=" + out,
                               "--benchmark_out_format=json"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if not os.path.exists(out):
            sys.exit("under_load.py: copysweep wrote no results (exit %d): %s"
                     % (done.returncode, done.stderr.strip()[-500:]))
        with open(out) as f:
            data = json.load(f)
    return {b["name"]: b for b in data["benchmarks"] if not b["name"].startswith("calibration/")}


def share(row):
    """The share of paired batches taken again."""
    kept = row.get("iterations", 0) / max(row.get("calls_per_batch", 1), 1)
    again = row.get("interrupted_pairs", 0)
    return again / (kept + again) if kept + again else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("copysweep")
    parser.add_argument("--core", type=int, default=1)
    parser.add_argument("--pairs", type=int, default=3, help="quiet and loaded runs each")
    parser.add_argument("--filter", default=DEFAULT_FILTER)
    parser.add_argument("--min-time", type=float, default=0.01)
    parser.add_argument("--tolerance", type=float, default=0.10)
    args = parser.parse_args()

    quiet, loaded = [], []
    start = time.time()
    for _ in range(args.pairs):
        quiet.append(sweep(args.copysweep, args.core, args.filter, args.min_time))
        busy = hog(args.core)
        try:
            time.sleep(0.2)
            loaded.append(sweep(args.copysweep, args.core, args.filter, args.min_time))
        finally:
            busy.kill()
            busy.wait()
    print("%d quiet and %d loaded runs on core %d in %.0f s" % (len(quiet), len(loaded), args.core,
                                                                time.time() - start))
    results = [evaluate(quiet, loaded, label, figure, args.tolerance, label == "ticks")
               for label, figure in FIGURES]
    return 1 if results[0] else 0


# The figures compared, each the same way: TSC ticks per call (cycles), the
# same in core cycles (through the ticks per core cycle measured beside the
# benchmark, which takes out a change of the core's clock), and the ratio
# to the baseline in the same pairs.
FIGURES = [
    ("ticks", lambda row: row["cycles"]),
    ("core cycles", lambda row: row["cycles"] / row["ticks_per_core_cycle"]),
    ("ratio", lambda row: row["ratio_to_baseline"]),
]


def evaluate(quiet, loaded, label, figure, tolerance, detail):
    """Prints the verdicts on one figure; returns how many are outside both."""
    failures = marked = within = errors = moving = 0
    control = control_total = 0
    shares = []
    if detail:
        print("%-48s %8s %17s  %-20s %8s  %s" % ("benchmark", "quiet", "quiet range",
                                                 "loaded (ratio)", "again", "verdict"))
    for name in quiet[0]:
        values = [figure(run[name]) for run in quiet
                  if name in run and not run[name].get("error_occurred")]
        base = statistics.median(values)
        for i, value in enumerate(values):
            others = values[:i] + values[i + 1:]
            if others:
                control_total += 1
                control += abs(value / statistics.median(others) - 1) > tolerance
        for run in loaded:
            row = run.get(name)
            if row is None:
                continue
            if row.get("error_occurred"):
                errors += 1
                if detail:
                    print("%-48s %8.2f  %-26s %8s  error: %s"
                          % (name, base, "-", "-", row.get("error_message", "")[:60]))
                continue
            value = figure(row)
            ratio = value / base
            shares.append(share(row))
            if abs(ratio - 1) <= tolerance:
                verdict, within = "within", within + 1
            elif row.get("label", "").startswith("warning"):
                verdict, marked = "marked", marked + 1
            elif min(values) * (1 - tolerance) <= value <= max(values) * (1 + tolerance):
                verdict, moving = "as quiet runs", moving + 1
            else:
                verdict, failures = "OUTSIDE", failures + 1
            if detail:
                print("%-48s %8.2f %8.2f-%-8.2f  %8.2f (%5.3f)     %7.3f%%  %s"
                      % (name, base, min(values), max(values), value, ratio, 100 * share(row),
                         verdict))
    print("%s: loaded figures %d within %.0f%% of the quiet median, %d marked, %d errors, %d "
          "outside but within the quiet runs' range, %d outside both; control: %d of %d quiet "
          "figures outside %.0f%% of the other quiet runs' median"
          % (label, within, 100 * tolerance, marked, errors, moving, failures, control,
             control_total, 100 * tolerance))
    if detail:
        print("pairs taken again under load: median %.3f%%, most %.3f%%"
              % (100 * statistics.median(shares) if shares else 0,
                 100 * max(shares) if shares else 0))
    return failures


if __name__ == "__main__":
    sys.exit(main())
