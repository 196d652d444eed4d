#!/usr/bin/python3
"""A machine's page of copysweep-compose results, made from the output
folders of its searches (each as LABEL=FOLDER, LABEL naming the workload
and the features): the confirmed winners with their intervals, the
searches' sizes and times, each winner replayed on the other workloads, and
the winners at fixed sizes beside memcpy.

Usage: page.py --out=PAGE.md [--title=TEXT] LABEL=FOLDER...
The figures go in a folder beside the page named after it.
"""
import math
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sweep"))
import search  # noqa: E402

# The workloads of the page's cross table, in its order.
WORKLOADS = ("MemcpyGoogleQ", "MemcpyGoogleA", "MemcpyGoogleD", "Uniform384To4096", "Gcc")


def cell(ratio):
    if not ratio:
        return "-"
    value, low, high = ratio
    if low is None:
        return "%.2f" % value
    mark = " **faster**" if high < 1 else " slower" if low > 1 else ""
    return "%.2f [%.2f, %.2f]%s" % (value, low, high, mark)


def read_run(folder):
    run = {"folder": folder}
    with open(os.path.join(folder, "summary.txt")) as f:
        summary = f.read().splitlines()
    match = re.match(r"(\S+): (\d+) compositions, (\d+) timed \(rungs ([\d, ]+)\) in (\d+) s",
                     summary[0])
    run["workload"], run["space"], run["timed"] = match.group(1), int(match.group(2)), int(
        match.group(3))
    run["rungs"], run["searched"] = match.group(4), int(match.group(5))
    run["winner_name"], run["winner"] = re.match(r"winner \((\S+)\): (\S+)", summary[1]).groups()
    with open(os.path.join(folder, "candidates.tsv")) as f:
        header = f.readline()
        run["processes"] = int(re.search(r"confirmed \((\d+) processes", header).group(1))
        run["best"] = re.search(r"fastest built-in's \((\S+)\)", header).group(1)
        run["finalists"] = [line.rstrip("\n").split("\t") for line in f
                            if line[:1].isdigit()]
    confirmed = search.read_ratios(os.path.join(folder, "confirm.json"), run["processes"])
    run["memcpy"] = confirmed.get(run["winner_name"], {}).get(run["workload"])
    run["best_memcpy"] = confirmed.get(run["best"], {}).get(run["workload"])
    versus = os.path.join(folder, "confirm-vs-%s.json" % run["best"])
    run["versus"] = None
    if os.path.exists(versus):
        run["versus"] = search.read_ratios(versus, run["processes"]).get(
            run["winner_name"], {}).get(run["workload"])
    run["cross"] = search.read_ratios(os.path.join(folder, "cross.json"), 2).get("winner", {})
    run["fixed"] = search.fixed_ratios(os.path.join(folder, "fixed.json"))
    # The whole run's seconds, where /usr/bin/time wrote them beside it
    # (compose/series.sh): the confirmation and the extras after the search.
    run["whole"] = None
    if os.path.exists(folder.rstrip("/") + ".err"):
        with open(folder.rstrip("/") + ".err") as f:
            ends = re.findall(r"^(\d+(?:\.\d+)?) s$", f.read(), re.M)
        run["whole"] = float(ends[-1]) if ends else None
    return run


def draw_fixed(runs, path, title):
    from plotting.figures import finish, plt, ratio_axis
    figure, axes = plt.subplots(1, 2, figsize=(12, 4.4), sharey=True)
    values = []
    for ax, pair in zip(axes, ((0, 0), (7, 8))):
        for label, run in runs:
            points = run["fixed"].get(pair, [])
            if not points:
                continue
            sizes = [p[0] for p in points]
            ratios = [p[1][0] for p in points]
            line, = ax.plot(sizes, ratios, marker="o", markersize=3, label=label)
            lows = [p[1][1] for p in points]
            highs = [p[1][2] for p in points]
            if None not in lows:
                ax.fill_between(sizes, lows, highs, color=line.get_color(), alpha=0.15)
                values += lows + highs
            values += ratios
        ax.axhline(1, color="black", linewidth=0.8)
        ax.set_xscale("log", base=2)
        ax.set_xlabel("bytes per call (offsets %d/%d)" % pair)
    axes[0].set_ylabel("ratio to memcpy at one size, 95% interval")
    for ax in axes:
        ratio_axis(ax, values)
    axes[1].legend(fontsize=8, loc="upper right")
    figure.suptitle(title)
    figure.tight_layout()
    finish(figure)
    figure.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(figure)


def main(argv):
    out, title, pairs = None, "copysweep-compose on this machine", []
    for arg in argv:
        if arg.startswith("--out="):
            out = arg[6:]
        elif arg.startswith("--title="):
            title = arg[8:]
        else:
            label, _, folder = arg.rpartition("=")
            pairs.append((label, folder))
    if not out or not pairs:
        print(__doc__, file=sys.stderr)
        return 2
    runs = [(label, read_run(folder)) for label, folder in pairs]
    figures = os.path.splitext(out)[0]
    os.makedirs(figures, exist_ok=True)
    rel = os.path.basename(figures)
    lines = ["# %s" % title, "",
             "Made by `compose/page.py` from the output folders of `copysweep-compose` runs; "
             "the method is in [compose.md](../compose.md).  Every figure is a time over "
             "memcpy's (or over the fastest built-in routine's) in the same pairs of batches, "
             "from the confirmation: %d fresh processes with a replay seed the search did not "
             "use, with its 95%% interval; **faster** where the interval lies below 1."
             % runs[0][1]["processes"], "",
             "copysweep timed on one core of its own; the compiler ran on others.", "",
             "## The winners", "",
             "| search | compositions | timed (rungs) | search s (whole run) | winner | "
             "over memcpy | fastest built-in: over memcpy | winner over it |",
             "|---|---|---|---|---|---|---|---|"]
    for label, run in runs:
        lines.append("| %s | %d | %d (%s) | %d%s | `%s` | %s | %s: %s | %s |" % (
            label, run["space"], run["timed"], run["rungs"], run["searched"],
            " (%.0f)" % run["whole"] if run["whole"] else "", run["winner"],
            cell(run["memcpy"]), run["best"], cell(run["best_memcpy"]),
            cell(run["versus"]) if run["best"] != "memcpy" else "(memcpy)"))
    lines += ["", "## The search of each", ""]
    for label, run in runs:
        name = re.sub(r"[^A-Za-z0-9]+", "-", label).strip("-") + ".png"
        shutil.copy(os.path.join(run["folder"], "search.png"), os.path.join(figures, name))
        lines += ["### %s" % label, "",
                  "![the search of %s](%s/%s)" % (label, rel, name), "",
                  "| rank | search's ratio by rung | confirmed over memcpy | over %s | "
                  "composition |" % run["best"], "|---|---|---|---|---|"]
        for row in run["finalists"]:
            lines.append("| %s | %s | %s | %s | `%s` |" % (row[0], row[2], row[3], row[4],
                                                         row[5]))
        lines.append("")
    lines += ["## Each winner replayed on the other workloads", "",
              "Over memcpy, in two processes each, so the intervals are wide; each cell is "
              "marked by its own 95% interval, so of these many cells one or so may be marked "
              "by chance.", "",
              "| winner of | " + " | ".join(WORKLOADS) + " |",
              "|---|" + "---|" * len(WORKLOADS)]
    for label, run in runs:
        lines.append("| %s | %s |" % (label, " | ".join(cell(run["cross"].get(w))
                                                      for w in WORKLOADS)))
    groups = {}
    for label, run in runs:
        groups.setdefault(label.split(" ", 1)[1] if " " in label else "", []).append(
            (label.split(" ", 1)[0], run))
    lines += ["", "## The winners at fixed sizes", "",
              "Point benchmarks, two processes: a size repeated call after call, which a "
              "branch predictor learns (memcpy's ladder of compares costs little here).", ""]
    for group, members in groups.items():
        name = "fixed-%s.png" % (re.sub(r"[^A-Za-z0-9]+", "-", group).strip("-") or "all")
        draw_fixed(members, os.path.join(figures, name),
                   "The winners at fixed sizes, ratio to memcpy%s" % (" (%s)" % group
                                                                       if group else ""))
        lines += ["![the winners at fixed sizes%s](%s/%s)" % (" " + group if group else "", rel,
                                                             name), ""]
        lines += ["| winner of%s | sizes slower than memcpy (interval above 1, either offset "
                  "pair) |" % (" " + group if group else ""), "|---|---|"]
        for label, run in members:
            slow = sorted({s for pts in run["fixed"].values() for s, r in pts
                           if r[1] is not None and r[1] > 1})
            lines.append("| %s | %s |" % (label, ", ".join(map(str, slow)) or "none"))
        lines.append("")
    with open(out, "w") as f:
        f.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
