"""Separate copysweep processes of one run, merged into one file.

A process draws things that its repetitions never sample again: where its
code and stack land, the pages its memory got.  So repetitions within one
process tell how far another repetition of it lands, not how far another
process does; separate processes (the same command run again) do.  The
merge keeps every process's rows and gives each benchmark a _mean and a
_median row over the processes, each process counting once: its figures
are its own _mean row's where it has one (else the mean of its
repetitions), and the intervals are Student's t on the logarithms of the
processes' figures, about the row's own figure, as copysweep takes them
over repetitions.  As in copysweep's own rows, a row's ratio_to_baseline is
its cycles over its baseline_cycles.
"""
import json
import math
import os
import statistics

from .change import t_975
from .results import Unreadable, number

# The context keys that must agree for files to be processes of one run.
SAME = ("host_name", "num_cpus", "baseline", "serialisation", "placement", "hwcaps",
        "routines_skipped")
# Counters whose aggregate is a figure of its own (set in aggregate()), not
# a statistic of the processes' figures.
OWN = ("cycles", "baseline_cycles", "ratio_to_baseline", "bytes_per_cycle", "cycles_low",
       "cycles_high", "ratio_low", "ratio_high")
# A process whose store limit at the start lies this far above the
# processes' median most likely shared its core with another thread.
SHARED_CORE = 0.10
# A row's fields that are no counters.
FIELDS = ("name", "family_index", "per_family_instance_index", "run_name", "run_type",
          "repetitions", "repetition_index", "threads", "aggregate_name", "aggregate_unit",
          "iterations", "time_unit", "error_occurred", "error_message", "label")


def factor(values):
    """exp of the half-width of the t interval of the logs' mean: how far the
    mean of these figures may be, as a factor either way."""
    logs = [math.log(v) for v in values if v is not None and v > 0]
    if len(logs) < 2:
        return 1.0
    return math.exp(t_975(len(logs) - 1) * statistics.stdev(logs) / math.sqrt(len(logs)))


def bytes_per_call(row):
    """A row's bytes per call, from its bytes per tick and ticks; None
    without them."""
    per_tick, cycles = number(row.get("bytes_per_cycle")), number(row.get("cycles"))
    return per_tick * cycles if per_tick is not None and cycles is not None else None


def process_figures(rows):
    """One process's row for a benchmark: its _mean row, else the mean of
    its repetitions' counters (cycles and baseline_cycles the means, the
    ratio the one over the other); None without one."""
    for row in rows:
        if row.get("run_type") == "aggregate" and row.get("aggregate_name") == "mean":
            return row
    kept = [row for row in rows if row.get("run_type") != "aggregate"]
    if not kept:
        return None
    merged = dict(kept[0])
    for key, value in kept[0].items():
        if key not in FIELDS and isinstance(number(value), float):
            present = [number(r.get(key)) for r in kept if number(r.get(key)) is not None]
            merged[key] = statistics.fmean(present)
    cycles = number(merged.get("cycles"))
    if number(merged.get("baseline_cycles")) and cycles is not None:
        merged["ratio_to_baseline"] = cycles / merged["baseline_cycles"]
    # Bytes per tick of the mean ticks, not the mean of the rates.
    size = bytes_per_call(kept[0])
    if size is not None and cycles:
        merged["bytes_per_cycle"] = size / cycles
    return merged


def aggregate(name, figures, statistic, processes):
    """The _mean or _median row of a benchmark over its processes' rows."""
    reduce = statistics.fmean if statistic == "mean" else statistics.median
    first = figures[0]
    row = {key: first[key] for key in FIELDS if key in first and key not in ("label",)}
    row.update(name=name + "_" + statistic, run_type="aggregate", aggregate_name=statistic,
               aggregate_unit="time", iterations=len(figures), repetitions=len(figures),
               processes=len(figures))
    row.pop("repetition_index", None)
    for key, value in first.items():
        if key in FIELDS or key in OWN or not isinstance(number(value), float):
            continue
        present = [number(f.get(key)) for f in figures if number(f.get(key)) is not None]
        if present:
            row[key] = reduce(present)
    cycles = [number(f.get("cycles")) for f in figures]
    if all(c is not None for c in cycles):
        row["cycles"] = reduce(cycles)
        spread = factor(cycles)
        row["cycles_low"], row["cycles_high"] = row["cycles"] / spread, row["cycles"] * spread
        size = bytes_per_call(first)
        if size is not None and row["cycles"]:
            row["bytes_per_cycle"] = size / row["cycles"]
    baselines = [number(f.get("baseline_cycles")) for f in figures]
    if "cycles" in row and all(b is not None and b > 0 for b in baselines):
        row["baseline_cycles"] = reduce(baselines)
        row["ratio_to_baseline"] = row["cycles"] / row["baseline_cycles"]
        spread = factor([c / b for c, b in zip(cycles, baselines)])
        row["ratio_low"] = row["ratio_to_baseline"] / spread
        row["ratio_high"] = row["ratio_to_baseline"] * spread
    labels = [f.get("label") for f in figures if f.get("label")]
    if labels:
        row["label"] = "in %d of %d processes: %s" % (len(labels), processes, labels[0])
    return row


def shared_cores(datas):
    """The processes whose store limit at the start (or at the end) lies
    more than SHARED_CORE above the median of all the processes' starts: a
    clock change leaves it where it was, a thread that shares the core does
    not.  The median and [(process, its figure)]; (None, []) when fewer than
    two processes have one."""
    starts = [number(d["context"].get("store_limit_core_cycles_2048")) for d in datas]
    known = [v for v in starts if v is not None]
    if len(known) < 2:
        return None, []
    median = statistics.median(known)
    named = []
    for process, (data, start) in enumerate(zip(datas, starts)):
        ends = [number(row.get("store_limit_core_cycles_end")) for row in data["benchmarks"]
                if isinstance(row, dict) and (row.get("run_name") or "").startswith(
                    "calibration/end")]
        figures = [v for v in [start] + ends[:1] if v is not None]
        if figures and max(figures) > (1 + SHARED_CORE) * median:
            named.append((process, max(figures)))
    return median, named


def shared_text(datas, paths):
    """What the merge says of the processes shared_cores names, or None."""
    median, named = shared_cores(datas)
    if not named:
        return None
    return ("store limit above the processes' median (%.1f core cycles for 2048 bytes) by more "
            "than %g%% in %s: another thread most likely shared that core, which moves its "
            "figures; run it again and merge anew" % (
                median, SHARED_CORE * 100,
                ", ".join("process %d (%s) %.1f" % (p, paths[p], f) for p, f in named)))


def spoken(items):
    """"a, b and c"."""
    items = [str(item) for item in items]
    return ", ".join(items[:-1]) + " and " + items[-1] if len(items) > 1 else "".join(items)


def repeated(datas, paths):
    """Unreadable when one process is given twice: one path twice, two
    paths of one file (a link, another spelling), or two files of the same
    results (a copy): the merge would count that process twice, and its
    intervals would narrow on figures measured once."""
    seen, files, contents = set(), {}, {}
    for data, path in zip(datas, paths):
        if path in seen:
            raise Unreadable("%s given twice: each process counts once" % path)
        seen.add(path)
        try:
            stat = os.stat(path)
            key = (stat.st_dev, stat.st_ino)
        except OSError:
            key = os.path.realpath(path)
        if key in files:
            raise Unreadable("%s and %s are one file: each process counts once"
                             % (files[key], path))
        files[key] = path
        # The parsed results, not the bytes: a copy written anew is no
        # second process either.
        content = json.dumps(data, sort_keys=True)
        if content in contents:
            raise Unreadable("%s and %s hold the same results: a copy of one process is not a "
                             "second process" % (contents[content], path))
        contents[content] = path


def benchmark_names(data):
    """The names of a file's benchmarks of copies: the calibration's rows,
    in every run that selects them, tell nothing of which run it is."""
    names = {row.get("run_name") or row.get("name") for row in data["benchmarks"]
             if isinstance(row, dict)}
    return {name for name in names
            if isinstance(name, str) and name and not name.startswith("calibration/")}


def merge(datas, paths):
    """One copysweep file from the files of separate processes of one run;
    Unreadable when they cannot be that (fewer than two, one given twice,
    another program's, another machine's or other settings', or with no
    benchmark in all of them)."""
    if len(datas) < 2:
        raise Unreadable("--merge needs two or more files, the processes of one run")
    repeated(datas, paths)
    for data, path in zip(datas, paths):
        context = data.get("context", {})
        if "tsc_hz" not in context and "serialisation" not in context:
            raise Unreadable("%s is not copysweep's (its context has no tsc_hz)" % path)
        for key in SAME:
            if context.get(key) != datas[0]["context"].get(key):
                raise Unreadable("%s and %s differ in %s (%r, %r): not processes of one run"
                                 % (paths[0], path, key, datas[0]["context"].get(key),
                                    context.get(key)))
    names = [benchmark_names(data) for data in datas]
    if not set.intersection(*names):
        raise Unreadable("%s have no benchmark in common (%s benchmarks): not processes of one "
                         "run" % (spoken(paths), spoken(len(n) for n in names)))
    order, per_name = [], {}
    for process, data in enumerate(datas):
        for row in data["benchmarks"]:
            if not isinstance(row, dict):
                continue
            name = row.get("run_name") or row.get("name")
            if name not in per_name:
                order.append(name)
                per_name[name] = [[] for _ in datas]
            per_name[name][process].append(row)
    benchmarks = []
    for name in order:
        figures, rows = [], []
        for process, own in enumerate(per_name[name]):
            for row in own:
                if row.get("run_type") != "aggregate":
                    rows.append(dict(row, process=process))
            good = [row for row in own if not row.get("error_occurred")]
            figure = process_figures(good)
            if figure is not None:
                figures.append(figure)
        for index, row in enumerate(rows):
            row["repetition_index"], row["repetitions"] = index, len(rows)
        benchmarks += rows
        if figures:
            benchmarks += [aggregate(name, figures, statistic, len(datas))
                           for statistic in ("mean", "median")]
    context = dict(datas[0]["context"])
    shared = shared_text(datas, paths)
    if shared:
        context["process_warning"] = shared
    context["processes"] = str(len(datas))
    context["process_files"] = ", ".join(paths)
    context["process_rule"] = (
        "each benchmark's _mean and _median rows are over the processes, each counting once "
        "(its own _mean row, else the mean of its repetitions); intervals are Student's t on "
        "the logarithms of the processes' figures, about the row's own; a row's "
        "ratio_to_baseline is its cycles over its baseline_cycles")
    return {"context": context, "benchmarks": benchmarks}
