#!/usr/bin/python3
"""What a series of default runs of one build says beside its numbers:
how many processes each of the calibration's warnings and notes fired in,
how long and wide the console was, and how often a run's intervals hold
another run's figure.

  run_verdicts.py FILE.json...

Each file a run of copysweep over several processes (its rows of each
process and its _mean rows).  Where FILE.out and FILE.err lie beside it
(the run's standard output and error), the console's lines and widths.

The verdicts, per process: an older file's calibration/end label (its
"warning: ..." parts) and its context's linearity errors by process
against the limit they were written with; a newer file's label, one
verdict a line (sweep/verdicts.h), each named by the rule its text begins
with.

The report's verdicts too: how many runs plot.py's page gives each
warning in (its calibration verdicts are the file's own where it has them).

The intervals, over every ordered pair of runs (A, B) and every benchmark
with a ratio: whether B's _mean ratio lies in A's _mean interval (for the
mean of A's processes), and in A's prediction interval, ratio_predict_low
to ratio_predict_high (A's _mean ratio times or over exp(t * s * sqrt(1 +
1/n)), s the standard deviation of the logarithms of A's processes'
ratios, t Student's 97.5% point at n - 1 degrees of freedom; computed so
here for a file without them), the estimator chosen on an earlier series
before the series that checks it; and, beside it, the narrower sqrt(2/n)
that another mean of n would need were runs as alike as the processes
within one.  Output is Markdown.
"""
import collections
import json
import math
import os
import re
import statistics
import sys

# Student's t, 97.5% point, by degrees of freedom (copysweep's table).
T975 = {1: 12.706, 2: 4.303, 3: 3.182, 4: 2.776, 5: 2.571, 6: 2.447, 7: 2.365, 8: 2.306,
        9: 2.262, 10: 2.228}

# The rule of a verdict by how its text begins (after "process I of N: ").
RULES = (("calibration floor", "floor"), ("linearity error", "linearity"),
         ("a spoilt reading", "spoilt reading"), ("the store limit moved", "store limit moved"),
         ("the store limit held", "store limit held"),
         ("ticks only: the core clock", "clock (ticks only)"),
         ("the core clock held", "clock held"),
         ("speed moved", "speed moved (older)"))
OLDER_LINEARITY_LIMIT = 0.02


def rule_of(text):
    if text.startswith("process ") and ": " in text:
        text = text.split(": ", 1)[1]
    text = text[len("copysweep: "):] if text.startswith("copysweep: ") else text
    # The older report's own words.
    if re.match(r"[\d.]+ TSC ticks per core cycle", text):
        return "ticks per core cycle ranged (older report)"
    if text.startswith("drift "):
        return "drift (older report)"
    if text.startswith("store limit "):
        return "store limit moved (older report)"
    for start, name in RULES:
        if text.startswith(start):
            return name
    return text[:40]


def process_verdicts(data):
    """[(process, {(kind, rule)})] from the file's calibration/end rows."""
    out = []
    ends = [b for b in data["benchmarks"] if b["name"] == "calibration/end/manual_time"]
    linearity = [float(v) for v in str(data["context"].get(
        "calibration_linearity_error_by_process",
        data["context"].get("calibration_linearity_error", ""))).split(";") if v.strip()]
    for end in ends:
        process = int(end.get("process", 0))
        label = end.get("label", "")
        fired = set()
        if "verdicts" in end:
            for line in label.split("\n"):
                kind, _, text = line.partition(": ")
                fired.add((kind, rule_of(text)))
        else:
            for part in label.split("; warning: "):
                part = part[len("warning: "):] if part.startswith("warning: ") else part
                if part:
                    fired.add(("warning", rule_of(part)))
            if process < len(linearity) and linearity[process] > OLDER_LINEARITY_LIMIT:
                fired.add(("warning", "linearity"))
        out.append((process, fired))
    return out


def console(path):
    """(lines, median width, widest) of a run's stdout and stderr, or None."""
    stem = path[:-len(".json")]
    lines = []
    for suffix in (".out", ".err"):
        if not os.path.exists(stem + suffix):
            return None
        with open(stem + suffix, errors="replace") as f:
            lines += f.read().splitlines()
    widths = [len(line) for line in lines] or [0]
    return len(lines), statistics.median(widths), max(widths)


def cells(data):
    """{benchmark: (mean ratio, low, high, [each process's ratio], the
    prediction interval or None)}."""
    processes = collections.defaultdict(list)
    means = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred") or "ratio_to_baseline" not in b:
            continue
        name = b["run_name"]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "mean":
                predicted = ((b["ratio_predict_low"], b["ratio_predict_high"])
                             if "ratio_predict_low" in b else None)
                means[name] = (b["ratio_to_baseline"], b["ratio_low"], b["ratio_high"],
                               predicted)
        elif b["ratio_to_baseline"] > 0:
            processes[name].append(b["ratio_to_baseline"])
    return {name: value[:3] + (processes[name], value[3]) for name, value in means.items()
            if len(processes[name]) >= 2}


def prediction(mean, ratios, share):
    """The mean times or over exp(t * s * sqrt(share(n)))."""
    logs = [math.log(r) for r in ratios]
    n = len(logs)
    half = T975[n - 1] * statistics.stdev(logs) * math.sqrt(share(n))
    return mean / math.exp(half), mean * math.exp(half)


def report_warnings(path, data):
    """{rule: 1} of the warnings and spoilt readings plot.py's page gives."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sweep"))
    from plotting.report import verdicts  # noqa: E402
    from plotting.results import Run  # noqa: E402
    run = Run(data, path, "mean", None)
    return {rule_of(text) for kind, text in verdicts(run) if kind in ("warning", "spoilt")}


def main(paths):
    runs = []
    for path in paths:
        with open(path) as f:
            runs.append((path, json.load(f)))
    print("## Verdicts over %d runs\n" % len(runs))
    fired = collections.Counter()
    processes = 0
    runs_fired = collections.Counter()
    for path, data in runs:
        own = process_verdicts(data)
        processes += len(own)
        seen = set()
        for _, verdicts in own:
            for verdict in verdicts:
                fired[verdict] += 1
                seen.add(verdict)
        for verdict in seen:
            runs_fired[verdict] += 1
    print("| kind | rule | processes (of %d) | runs (of %d) |" % (processes, len(runs)))
    print("|---|---|---|---|")
    for (kind, rule), count in sorted(fired.items()):
        print("| %s | %s | %d | %d |" % (kind, rule, count, runs_fired[(kind, rule)]))
    page = collections.Counter()
    for path, data in runs:
        page.update(report_warnings(path, data))
    print("\nThe report's page: runs with each warning (of %d): %s" % (
        len(runs), ", ".join("%s %d" % item for item in sorted(page.items())) or "none"))
    shown = [(os.path.basename(p), console(p)) for p, _ in runs]
    shown = [(name, c) for name, c in shown if c]
    if shown:
        print("\n## Console (stdout and stderr)\n")
        print("| run | lines | median width | widest |")
        print("|---|---|---|---|")
        for name, (lines, median, widest) in shown:
            print("| %s | %d | %g | %d |" % (name, lines, median, widest))
    if len(runs) < 2:
        return
    each = [cells(data) for _, data in runs]
    held = collections.Counter()
    total = 0
    for a, ours in enumerate(each):
        for b, theirs in enumerate(each):
            if a == b:
                continue
            for name, (mean, low, high, ratios, predicted) in ours.items():
                if name not in theirs:
                    continue
                other = theirs[name][0]
                total += 1
                held["the _mean row's interval (ratio_low, ratio_high)"] += low <= other <= high
                p_low, p_high = predicted or prediction(mean, ratios, lambda n: 1 + 1 / n)
                held["ratio_predict_low to ratio_predict_high"] += p_low <= other <= p_high
                p_low, p_high = prediction(mean, ratios, lambda n: 2 / n)
                held["sqrt(2/n) in its place"] += p_low <= other <= p_high
    print("\n## Intervals: another run's _mean ratio within this run's interval\n")
    print("Over %d ordered pairs of runs, %d cells in all.\n" % (len(runs) * (len(runs) - 1), total))
    print("| interval | held | share |")
    print("|---|---|---|")
    for kind, count in held.items():
        print("| %s | %d | %.1f%% |" % (kind, count, 100 * count / max(total, 1)))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    main(sys.argv[1:])
