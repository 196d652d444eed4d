#!/usr/bin/python3
"""Does a comparison of two copysweep runs call a change only where there is
one?  Pairs of runs of one build, compared as plot.py BEFORE AFTER compares
them (sweep/plotting/change.py), each run pinned to a core of --cores, the
two runs of a pair back to back on one core, several pairs at once on
separate cores.

  aa   PAIRS pairs of the same command (options after --): per pair, the
       comparison's run-level verdict, how many benchmarks it calls
       changed, its calls of time (core cycles) and of ratios by direction,
       how many of its tests reach 95% alone (a test's own rate is 5%), and
       the largest change called; then, over the first COVERAGE runs, how
       often a run's ratio interval holds the median of the other runs'
       ratios, and how often the ratios lie within 3% of each other; each
       run's time.
  ab   PAIRS pairs in which the routine PLANTED (bench/planted_delay.c,
       built here) is planted_2 in one run and planted_K in the other, in
       alternating order: a delay of K - 2 core cycles.  Per pair, how many
       of PLANTED's benchmarks are called slower, whether each change's
       interval holds the planted change (1 + (K - 2) * ticks per core cycle
       / the benchmark's ticks in the planted_2 run), whether the run-level
       verdict names PLANTED first as slower, and how many benchmarks of the
       other routines are called changed.

The estimator, fixed before the series: each benchmark's figures and
intervals as plot.py BEFORE AFTER takes them (the _mean row's ratio, core
cycles over the processes), its changes and verdicts, and the run-level
verdict, as plot.py gives them.  Output is Markdown; --keep holds
every run's JSON and summary.json.
"""
import argparse
import json
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sweep"))
from plotting.change import FASTER, LEVEL, SLOWER, Comparison, change  # noqa: E402
from plotting.results import Run, short_name  # noqa: E402


def run_copysweep(copysweep, core, args, out):
    """One run pinned to `core`; its wall time in seconds."""
    start = time.monotonic()
    done = subprocess.run(["taskset", "-c", str(core), copysweep, "--quiet",
                           "--benchmark_out=" + out] + args,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit("copysweep failed (%d): %s" % (done.returncode, done.stderr[-2000:]))
    return time.monotonic() - start


def run_pairs(copysweep, cores, pairs, keep):
    """pairs: [(name, args, name, args)], each pair run back to back on one
    core, as many pairs at once as there are cores.  {name: seconds}."""
    jobs, times, lock, failures = queue.Queue(), {}, threading.Lock(), []
    for pair in pairs:
        jobs.put(pair)

    def work(core):
        while not failures:
            try:
                first, first_args, second, second_args = jobs.get_nowait()
            except queue.Empty:
                return
            for name, args in ((first, first_args), (second, second_args)):
                try:
                    seconds = run_copysweep(copysweep, core, args,
                                            os.path.join(keep, name + ".json"))
                except SystemExit as failure:  # a thread's exit would pass unseen
                    with lock:
                        failures.append(failure)
                    return
                with lock:
                    times[name] = seconds
                    print("%s: %.0f s on core %d" % (name, seconds, core), file=sys.stderr)

    threads = [threading.Thread(target=work, args=(core,)) for core in cores]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    return times


def load(keep, name):
    path = os.path.join(keep, name + ".json")
    with open(path) as f:
        data = json.load(f)
    run = Run(data, path, "mean", None)
    run.data = data
    return run


def mean_rows(run):
    """{benchmark name, as the comparison's rows name it: its _mean row (or
    its one row)} of a Run's file."""
    out = {}
    for row in run.data["benchmarks"]:
        name = short_name(row.get("run_name") or row.get("name"))
        if row.get("error_occurred") or name.startswith("calibration/"):
            continue
        if row.get("run_type") == "aggregate" and row.get("aggregate_name") == "mean":
            out[name] = row
        elif row.get("run_type") != "aggregate" and name not in out:
            out[name] = row
    return out


def coverage(runs):
    """(cells whose interval holds the others' median, cells, cells within
    3% over the runs, cells) of the ratio to the baseline."""
    rows = [mean_rows(run) for run in runs]
    names = set.intersection(*(set(r) for r in rows))
    baseline = runs[0].baseline + "/"
    held = total = within = cells = 0
    for name in sorted(names):
        ratios = [r[name].get("ratio_to_baseline") for r in rows]
        if (any(x is None or x <= 0 for x in ratios) or name.startswith(baseline)
                or any("ratio_low" not in r[name] or "ratio_high" not in r[name] for r in rows)):
            continue
        cells += 1
        within += max(ratios) / min(ratios) - 1 <= 0.03
        for i, r in enumerate(rows):
            others = statistics.median(ratios[:i] + ratios[i + 1:])
            total += 1
            held += r[name]["ratio_low"] <= others <= r[name]["ratio_high"]
    return held, total, within, cells


def percent(part, whole):
    return "%d of %d (%.1f%%)" % (part, whole, 100.0 * part / whole if whole else 0)


def directions(changes):
    """(called faster, called slower) of changes."""
    changes = [c for c in changes if c is not None]
    return (sum(c.verdict == FASTER for c in changes), sum(c.verdict == SLOWER for c in changes))


def alone(changes):
    """(faster, slower): of changes, those whose test alone reaches 95%."""
    changes = [c for c in changes if c is not None and c.p is not None and c.p < LEVEL]
    return (sum(c.value < 1 for c in changes), sum(c.value > 1 for c in changes))


def series_aa(args, cores, extra):
    pairs = [("aa%02d" % (2 * i), extra, "aa%02d" % (2 * i + 1), extra) for i in range(args.pairs)]
    times = run_pairs(args.copysweep, cores, pairs, args.keep)
    lines = ["| pair | run-level verdict | benchmarks called | time (core cycles) called "
             "faster/slower | ratio called faster/slower | tests at 95% alone | largest change "
             "called | at 95% alone, faster/slower: ticks, core cycles, ratio |",
             "|---|---|---|---|---|---|---|---|"]
    summary = {"times": times, "pairs": []}
    for first, _, second, _ in pairs:
        comparison = Comparison(load(args.keep, first), load(args.keep, second))
        rows = comparison.rows
        listed = [row for row in rows if row.called() is not None]
        time = directions(row.change for row in rows)
        ratio = directions(row.ratio_change for row in rows)
        largest = max((abs(row.called().value - 1) for row in listed), default=0.0)
        verdict = comparison.verdict()
        # Each test alone, by kind: ticks follow the core's clock, core
        # cycles and ratios should not.
        kinds = [alone(change(row.before, row.after) for row in rows),
                 alone(row.change for row in rows if row.unit == "core cycles"),
                 alone(row.ratio_change for row in rows)]
        summary["pairs"].append({"verdict": verdict, "listed": [len(listed), len(rows)],
                                 "time": time, "ratio": ratio, "kinds": kinds,
                                 "alone": [comparison.alone, comparison.tests]})
        lines.append("| %s/%s | %s | %s | %d/%d | %d/%d | %s | %.1f%% | %s |" % (
            first, second, verdict.split(":")[0].split(" (")[0], percent(len(listed), len(rows)),
            time[0], time[1], ratio[0], ratio[1], percent(comparison.alone, comparison.tests),
            100 * largest, ", ".join("%d/%d" % kind for kind in kinds)))
    runs = [load(args.keep, "aa%02d" % i) for i in range(min(args.coverage, 2 * args.pairs))]
    held, total, within, cells = coverage(runs)
    summary["coverage"] = [held, total, within, cells]
    lines += ["", "Over %d runs: a run's ratio interval holds the others' median in %s; ratios "
              "within 3%% over the runs in %s." % (len(runs), percent(held, total),
                                                    percent(within, cells)),
              "", "Run times: %s s (median %.0f s)." % (
                  ", ".join("%.0f" % times[n] for n in sorted(times)),
                  statistics.median(times.values()))]
    return lines, summary


def series_ab(args, cores, extra):
    library = os.path.join(args.keep, "planted_delay.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-fno-builtin", "-o", library,
                    os.path.join(HERE, "planted_delay.c")], check=True)

    def planted(k):
        return ["--routine=%s:planted_%d=%s" % (library, k, args.planted)] + extra

    pairs = []
    for i in range(args.pairs):
        a, b = ("ab%02d-base" % i, planted(2)), ("ab%02d-k%d" % (i, args.k), planted(args.k))
        pairs.append(a + b if i % 2 == 0 else b + a)
    times = run_pairs(args.copysweep, cores, pairs, args.keep)
    lines = ["| pair | %s benchmarks called slower | intervals holding the planted change | "
             "planted change (range) | run-level verdict names it | other benchmarks called |"
             % args.planted, "|---|---|---|---|---|---|"]
    summary = {"times": times, "pairs": []}
    for i in range(args.pairs):
        base, slow = load(args.keep, "ab%02d-base" % i), load(args.keep, "ab%02d-k%d" % (i, args.k))
        comparison = Comparison(base, slow)
        base_rows = mean_rows(base)
        mine = [row for row in comparison.rows if row.routine == args.planted]
        others = [row for row in comparison.rows if row.routine != args.planted]
        slower = sum(row.called() is not None and row.called().verdict == SLOWER for row in mine)
        truths, holding = [], 0
        for row in mine:
            own = base_rows[row.name]
            truth = 1 + (args.k - 2) * own["ticks_per_core_cycle"] / own["cycles"]
            truths.append(truth)
            shown = row.called() or row.ratio_change or row.change
            holding += (shown is not None and shown.low is not None
                        and shown.low <= truth <= shown.high)
        verdict = comparison.verdict()
        named = verdict.startswith(args.planted + " slower")
        other = sum(row.called() is not None for row in others)
        summary["pairs"].append({"slower": [slower, len(mine)], "holding": [holding, len(mine)],
                                 "others": [other, len(others)], "truths": truths,
                                 "verdict": verdict})
        lines.append("| %d | %s | %s | %.1f%% (%.1f–%.1f%%) | %s | %s |" % (
            i, percent(slower, len(mine)), percent(holding, len(mine)),
            100 * (statistics.median(truths) - 1), 100 * (min(truths) - 1), 100 * (max(truths) - 1),
            "yes" if named else "no: " + verdict.split(" (")[0], percent(other, len(others))))
    lines += ["", "Run times: median %.0f s." % statistics.median(times.values())]
    return lines, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("series", choices=("aa", "ab"))
    parser.add_argument("--copysweep", required=True)
    parser.add_argument("--keep", required=True, help="folder for the runs' JSON")
    parser.add_argument("--cores", default="2,4,6,8", help="cores to pin runs to, one pair each")
    parser.add_argument("--pairs", type=int, default=10)
    parser.add_argument("--coverage", type=int, default=5, help="aa: runs for the coverage")
    parser.add_argument("--planted", default="Planted", help="ab: the planted routine's name")
    parser.add_argument("--k", type=int, default=6, help="ab: planted_K against planted_2")
    parser.add_argument("--analyse", action="store_true", help="only read the kept runs")
    args, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"]
    os.makedirs(args.keep, exist_ok=True)
    cores = [int(c) for c in args.cores.split(",")]
    if args.analyse:
        global run_pairs
        run_pairs = lambda *_: json.load(open(os.path.join(args.keep, "summary.json")))["times"]  # noqa: E731
    lines, summary = (series_aa if args.series == "aa" else series_ab)(args, cores, extra)
    with open(os.path.join(args.keep, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
