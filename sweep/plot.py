#!/usr/bin/python3
"""Plots a copysweep JSON file (--benchmark_out=FILE --benchmark_out_format=json).

Draws, for whatever the file holds:
  heatmap-SIZE.png  per routine, cycles by destination and source offset at
                    SIZE bytes (needs a --grid=SIZE run)
  sizes.png         cycles and bytes per cycle against size, one line per
                    routine, at each offset pair of the size curve
  relative.png      each routine's cycles relative to a baseline routine
                    (memcpy unless --baseline says otherwise)
Where the file holds repetitions, their median is drawn (or, with
--statistic, their minimum or mean).  Needs matplotlib
(Debian: python3-matplotlib, for /usr/bin/python3).
"""
import argparse
import collections
import json
import os
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

NAME = re.compile(r"^(?P<routine>[^/]+)/size:(?P<size>\d+)/dst:(?P<dst>\d+)/src:(?P<src>\d+)")


def load(path, statistic="median"):
    """{(routine, size, dst, src): (cycles, bytes_per_cycle)} from the file,
    the chosen aggregate where there are aggregates, and the routines by
    name."""
    with open(path) as f:
        data = json.load(f)
    plain, medians, order = {}, {}, []
    for bench in data.get("benchmarks", []):
        match = NAME.match(bench.get("run_name", bench["name"]))
        if not match or bench.get("error_occurred") or "cycles" not in bench:
            continue
        key = (match["routine"], int(match["size"]), int(match["dst"]), int(match["src"]))
        if match["routine"] not in order:
            order.append(match["routine"])
        value = (bench["cycles"], bench.get("bytes_per_cycle", 0.0))
        if bench.get("run_type") == "aggregate":
            if bench.get("aggregate_name") == statistic:
                medians[key] = value
        else:
            plain.setdefault(key, []).append(value)
    values = {key: runs[len(runs) // 2] for key, runs in plain.items()}
    values.update(medians)
    # A randomly interleaved run lists its routines in any order.
    return values, sorted(order, key=str.lower)


def save(figure, out_dir, stem, svg, written):
    for extension in ("png", "svg") if svg else ("png",):
        path = os.path.join(out_dir, "%s.%s" % (stem, extension))
        figure.savefig(path, dpi=110, bbox_inches="tight")
        written.append(path)
    plt.close(figure)


def heatmaps(values, order, out_dir, svg, written):
    grid_sizes = collections.defaultdict(set)
    for routine, size, d, s in values:
        grid_sizes[(routine, size)].add((d, s))
    sizes = sorted({size for (routine, size), cells in grid_sizes.items() if len(cells) == 256})
    for size in sizes:
        routines = [r for r in order if len(grid_sizes.get((r, size), ())) == 256]
        columns = min(4, len(routines))
        rows = (len(routines) + columns - 1) // columns
        figure, axes = plt.subplots(rows, columns, figsize=(5.2 * columns, 4.2 * rows),
                                    squeeze=False, layout="constrained")
        for index, routine in enumerate(routines):
            ax = axes[index // columns][index % columns]
            cells = [[values[(routine, size, d, s)][0] for s in range(16)] for d in range(16)]
            image = ax.imshow(cells, origin="lower", cmap="viridis")
            ax.set_title(routine)
            ax.set_xlabel("source offset")
            ax.set_ylabel("destination offset")
            figure.colorbar(image, ax=ax, label="cycles")
        for index in range(len(routines), rows * columns):
            axes[index // columns][index % columns].axis("off")
        figure.suptitle("cycles per call at %d bytes, by offset" % size)
        save(figure, out_dir, "heatmap-%d" % size, svg, written)


def curves(values):
    """{(dst, src): {routine: [(size, cycles, bytes_per_cycle)]}} for offset
    pairs measured at several sizes."""
    by_offsets = collections.defaultdict(lambda: collections.defaultdict(list))
    for (routine, size, d, s), (cycles, bpc) in values.items():
        by_offsets[(d, s)][routine].append((size, cycles, bpc))
    result = {}
    for offsets, routines in by_offsets.items():
        if all(len(points) >= 3 for points in routines.values()):
            result[offsets] = {r: sorted(p) for r, p in routines.items()}
    return result


def size_curves(values, order, out_dir, svg, written):
    pairs = curves(values)
    if not pairs:
        return
    offsets = sorted(pairs)
    figure, axes = plt.subplots(2, len(offsets), figsize=(7 * len(offsets), 9), squeeze=False)
    for column, (d, s) in enumerate(offsets):
        for routine in [r for r in order if r in pairs[(d, s)]]:
            points = [p for p in pairs[(d, s)][routine] if p[0] > 0]
            sizes = [p[0] for p in points]
            axes[0][column].plot(sizes, [max(p[1], 0.1) for p in points], marker=".",
                                 label=routine)
            axes[1][column].plot(sizes, [p[2] for p in points], marker=".", label=routine)
        for row, label in enumerate(("cycles per call", "bytes per cycle")):
            ax = axes[row][column]
            ax.set_xscale("log", base=2)
            if row == 0:
                ax.set_yscale("log")
            ax.set_xlabel("size (bytes)")
            ax.set_ylabel(label)
            ax.set_title("destination offset %d, source offset %d" % (d, s))
            ax.grid(True, which="both", alpha=0.3)
        axes[0][column].legend(fontsize="small")
    save(figure, out_dir, "sizes", svg, written)


def relative(values, order, baseline, out_dir, svg, written):
    configs = sorted({(size, d, s) for (r, size, d, s) in values if r == baseline})
    if not configs:
        print("plot.py: no %s in the file: no relative plot" % baseline, file=sys.stderr)
        return
    table = [c for c in configs if c[0] == 2048]
    pairs = curves(values)
    panels = (1 if table else 0) + len(pairs)
    figure, axes = plt.subplots(panels, 1, figsize=(12, 4.5 * panels), squeeze=False)
    panel = 0
    others = [r for r in order if r != baseline]
    if table:
        ax = axes[panel][0]
        width = 0.8 / max(1, len(others))
        for index, routine in enumerate(others):
            ratios = [values[(routine,) + c][0] / values[(baseline,) + c][0]
                      if (routine,) + c in values and values[(baseline,) + c][0] > 0 else 0
                      for c in table]
            ax.bar([i + index * width for i in range(len(table))], ratios, width, label=routine)
        ax.set_xticks([i + 0.4 - width / 2 for i in range(len(table))])
        ax.set_xticklabels(["d%ds%d" % (d, s) for _, d, s in table])
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_ylabel("cycles relative to %s" % baseline)
        ax.set_title("2048 bytes")
        ax.legend(fontsize="small", ncol=4)
        panel += 1
    for (d, s), routines in sorted(pairs.items()):
        ax = axes[panel][0]
        base = {size: cycles for size, cycles, _ in routines.get(baseline, [])}
        for routine in others:
            points = [(size, cycles / base[size]) for size, cycles, _ in routines.get(routine, [])
                      if size > 0 and base.get(size, 0) > 0]
            ax.plot([p[0] for p in points], [p[1] for p in points], marker=".", label=routine)
        ax.set_xscale("log", base=2)
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_xlabel("size (bytes)")
        ax.set_ylabel("cycles relative to %s" % baseline)
        ax.set_title("destination offset %d, source offset %d" % (d, s))
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize="small", ncol=4)
        panel += 1
    save(figure, out_dir, "relative", svg, written)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("json", help="copysweep's JSON output")
    parser.add_argument("--out", default=".", help="directory for the plots (default: .)")
    parser.add_argument("--baseline", default="memcpy",
                        help="routine the relative plot divides by (default: memcpy)")
    parser.add_argument("--statistic", default="median", choices=["median", "min", "mean"],
                        help="aggregate of repetitions to draw (default: median)")
    parser.add_argument("--svg", action="store_true", help="write SVG beside each PNG")
    args = parser.parse_args()
    values, order = load(args.json, args.statistic)
    if not values:
        parser.error("%s holds no copysweep results" % args.json)
    os.makedirs(args.out, exist_ok=True)
    written = []
    heatmaps(values, order, args.out, args.svg, written)
    size_curves(values, order, args.out, args.svg, written)
    relative(values, order, args.baseline, args.out, args.svg, written)
    for path in written:
        print("wrote", path)


if __name__ == "__main__":
    main()
