#!/usr/bin/python3
"""Plots a copysweep JSON file (--benchmark_out=FILE --benchmark_out_format=json).

Draws whatever the file holds, into --out (default: .):
  sizes.png             TSC ticks and bytes per tick against size, one line
                        per routine, for each offset pair of a size curve
                        (one size is one point)
  relative.png          each routine relative to the baseline: the 2048-byte
                        rows as bars, the size curves as lines
  heatmap-SIZE.png      per routine, ticks by destination and source offset,
                        for each size of a --grid run
  relative-heatmap-SIZE.png   per routine, its ratio to the baseline by offset
  shift.png             ticks against the destination's distance from the
                        source within the page (--shift-sweep)
  distributions.png     per replayed distribution, each routine's ticks per
                        call and its ratio to the baseline, throughput and
                        latency side by side
  distribution-sizes.png  what was replayed: the cumulative share of calls by
                        size, from the distributions' CSV files
  index.html            with --html: one page with the run's context, the
                        calibration's verdicts, the tables and every figure
Latency results (names ending in /latency) get their own panels (a latency
grid its own heatmap-SIZE-latency.png).  Benchmarks that ended in an error
are skipped and named in one line on stderr.  Where the file holds repetitions, their median is
drawn (or, with --statistic, their minimum or mean): Google Benchmark's
aggregate row where there is one, else computed from the repetitions.

Exit status: 0 when it wrote its files (each printed as "wrote PATH"); 1
when the file holds no result to draw; 2 when the input cannot be used
(missing, empty, not JSON, not copysweep's), an option is bad or an output
file or folder cannot be written.  A failure is one line on stderr.

Needs matplotlib (Debian: python3-matplotlib, for /usr/bin/python3).
"""
import argparse
import collections
import html
import json
import math
import os
import statistics
import sys

# The routines of copy/registry.h in its order, then the C library's two.
# Every figure gives a routine the same colour; routines that are not listed
# here (a test's, a new one) come after them, by name.
ROUTINES = ("MemCo1", "MemCo2", "MemCoC3", "MemCoP4", "MemCoC2", "MemCoL", "RepMovsb",
            "Avx2Loop", "memcpy", "memmove")
COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#bcbd22", "#000000", "#7f7f7f")
EXTRA_COLOURS = ("#17becf", "#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173",
                 "#3182bd", "#e6550d", "#31a354", "#756bb1")

# copybench's twelve rows: destination and source offsets at 2048 bytes.
TABLE_SIZE = 2048
TABLE_ROWS = ((0, 0), (1, 1), (7, 7), (7, 8), (7, 9), (8, 7), (8, 8), (8, 9), (9, 7),
              (9, 8), (9, 9), (15, 15))
# The offset pairs of copysweep's size curves (--sizes and the default run).
CURVE_PAIRS = ((0, 0), (7, 8))
# A size at which a routine has more offset pairs than the twelve rows is a
# --grid size: drawn as heatmaps, not as curves.
GRID_MIN_PAIRS = len(TABLE_ROWS) + 1
# Heatmap colour scales end at Tukey's far-out fences (the quartiles plus or
# minus this many interquartile ranges), so that one outlier cannot wash out
# a panel; cells beyond are marked.  More cells than this share beyond a
# fence are a population of their own, not outliers: the scale takes them.
CLIP_FENCE = 3.0
CLIP_MAX_SHARE = 0.02
# At most this many panels go in one figure; more go in numbered files.
PANELS_PER_FIGURE = 12

# The report's verdicts on the calibration (see verdicts()):
# - the floor (an empty routine through the same timing code) above this many
#   TSC ticks per call is of the order of a small copy: small sizes then
#   mostly measure the harness;
FLOOR_LIMIT_TICKS = 10.0
# - the harness's cost between the 2000- and 4000-add chains departing from
#   linear by more than 2%: per-call figures do not scale with the work;
LINEARITY_LIMIT = 0.02
# - the machine's speed changing by more than 3% between the calibration at
#   the start and the one at the end of the run: the run is suspect;
DRIFT_LIMIT = 0.03
# - the ticks per core cycle ranging over more than 3% of its value during
#   calibration: the core clock moved, core-cycle figures are approximate.
TICKS_PER_CYCLE_SPREAD_LIMIT = 0.03

STATISTICS = ("median", "min", "mean")
MODES = ("throughput", "latency")
# Parts of a benchmark name that say how it was timed, not what.
TIMING_PARTS = ("manual_time", "real_time", "process_time")

try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.colors  # noqa: E402
    import matplotlib.ticker  # noqa: E402
    import matplotlib.pyplot as plt  # noqa: E402
except ImportError as error:
    plt = None
    MATPLOTLIB_ERROR = str(error)


class Unreadable(Exception):
    """The input cannot be used: the message says why."""


class OutputFailed(Exception):
    """A file or folder could not be written: the message says which and why."""


# ---------------------------------------------------------------------------
# Reading the file

def read_json(path):
    """The parsed file, or Unreadable naming what is wrong with it."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as error:
        raise Unreadable("cannot read %s: %s" % (path, error.strerror or error))
    if not raw.strip():
        raise Unreadable("%s is empty" % path)
    try:
        data = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise Unreadable("%s is not JSON (not UTF-8 text)" % path)
    except json.JSONDecodeError as error:
        raise Unreadable("%s is not JSON or is cut short: %s at line %d column %d"
                         % (path, error.msg, error.lineno, error.colno))
    except RecursionError:
        raise Unreadable("%s is not JSON that can be read (nested too deeply)" % path)
    if (not isinstance(data, dict) or not isinstance(data.get("benchmarks"), list)
            or not isinstance(data.get("context", {}), dict)):
        raise Unreadable("%s is not Google Benchmark JSON (no list of benchmarks)" % path)
    return data


def short_name(name):
    """A benchmark's name without how it was timed."""
    return "/".join(p for p in name.split("/") if not p.startswith(TIMING_PARTS))


def number(value):
    """A finite float from a JSON number or numeric string; None otherwise."""
    if isinstance(value, bool):
        return None
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            return None
    if isinstance(value, (int, float)) and math.isfinite(value):
        return float(value)
    return None


def parse_name(name):
    """What a benchmark name says: ("point", routine, size, dst, src, shift,
    mode), ("dist", routine, distribution, mode), ("calibration", name), or
    None for a name that is not copysweep's."""
    # How it was timed is not part of what (an aggregate's name without its
    # run_name ends in manual_time_median, say).
    parts = [p for p in name.split("/") if not p.startswith(TIMING_PARTS)]
    if not parts:
        return None
    if parts[0] == "calibration":
        return ("calibration", "/".join(parts))
    if not parts[0]:
        return None
    fields, mode = {}, "throughput"
    for part in parts[1:]:
        key, colon, value = part.partition(":")
        if colon:
            fields[key] = value
        elif part == "latency":
            mode = "latency"
    if "dist" in fields and fields["dist"]:
        return ("dist", parts[0], fields["dist"], mode)
    try:
        size, dst, src = int(fields["size"]), int(fields["dst"]), int(fields["src"])
        shift = int(fields["shift"]) if "shift" in fields else None
    except (KeyError, ValueError):
        return None
    if min(size, dst, src) < 0 or (shift is not None and shift < 0):
        return None
    return ("point", parts[0], size, dst, src, shift, mode)


Value = collections.namedtuple("Value", "cycles ratio bytes_per_cycle")


def pick(rows, statistic):
    """One Value from the rows of one benchmark: the aggregate row of the
    statistic, or the statistic over the repetitions; and the statistic that
    was used (another aggregate when the file lacks the one asked for)."""
    aggregates = {row.get("aggregate_name"): row for row in rows
                  if row.get("run_type") == "aggregate"}
    iterations = [row for row in rows if row.get("run_type") != "aggregate"]

    def value_of(row):
        return Value(number(row.get("cycles")), number(row.get("ratio_to_baseline")),
                     number(row.get("bytes_per_cycle")))

    if statistic in aggregates:
        return value_of(aggregates[statistic]), statistic
    values = [value_of(row) for row in iterations]
    values = [v for v in values if v.cycles is not None]
    if values:
        reduce = {"median": statistics.median, "min": min, "mean": statistics.mean}[statistic]

        def over(field):
            present = [getattr(v, field) for v in values if getattr(v, field) is not None]
            return reduce(present) if present else None

        return Value(over("cycles"), over("ratio"), over("bytes_per_cycle")), statistic
    for other in STATISTICS:
        if other in aggregates:
            return value_of(aggregates[other]), other
    return None, statistic


class Run:
    """What a copysweep file holds, reduced to one value per benchmark:
    points {(routine, size, dst, src, shift, mode): Value}, distributions
    {(routine, distribution, mode): Value}, calibration {name: Value}, the
    benchmarks that ended in an error [(name, message)], the context."""

    def __init__(self, data, path, statistic, baseline):
        self.path = path
        self.context = data.get("context", {})
        self.points, self.dists, self.calibration = {}, {}, {}
        # The calibration measured again at the end of the run: its row's
        # counters and label (the context was written at the start).
        self.calibration_end = {}
        self.errors, self.fallbacks = [], collections.Counter()
        self.repetitions = 1
        groups = collections.OrderedDict()
        for row in data["benchmarks"]:
            if not isinstance(row, dict):
                continue
            name = row.get("run_name") or row.get("name")
            if not isinstance(name, str) or not name:
                continue
            parsed = parse_name(name)
            if parsed is None:
                continue
            if row.get("error_occurred"):
                if name not in (n for n, _ in self.errors):
                    self.errors.append((name, str(row.get("error_message", ""))))
                continue
            groups.setdefault(parsed, []).append(row)
            if parsed == ("calibration", "calibration/end"):
                self.calibration_end = row
            repetitions = number(row.get("repetitions"))
            if repetitions:
                self.repetitions = max(self.repetitions, int(repetitions))
        self.copysweep = bool(groups) or bool(self.errors) or any(
            key in self.context for key in ("serialisation", "tsc_hz", "calibration_floor_ticks_per_call"))
        for parsed, rows in groups.items():
            value, used = pick(rows, statistic)
            if value is None or value.cycles is None:
                continue
            if used != statistic:
                self.fallbacks[used] += 1
            if parsed[0] == "point":
                size = parsed[2]
                # Bytes per tick from the value's own ticks, never another
                # repetition's.
                value = value._replace(bytes_per_cycle=size / value.cycles
                                       if value.cycles > 0 else None)
                self.points[parsed[1:]] = value
            elif parsed[0] == "dist":
                # Every repetition replays the same calls: one mean size.
                sizes = [number(row.get("bytes_per_call")) for row in rows]
                bytes_per_call = next((size for size in sizes if size is not None), None)
                if bytes_per_call is not None and value.cycles > 0:
                    value = value._replace(bytes_per_cycle=bytes_per_call / value.cycles)
                self.dists[parsed[1:]] = value
            else:
                self.calibration[parsed[1]] = value
        self.statistic = statistic
        self.baseline = baseline or str(self.context.get("baseline") or "memcpy")
        # copysweep's ratio_to_baseline is to the run's own baseline.
        self.ratio_counter_usable = str(self.context.get("baseline") or "memcpy") == self.baseline
        present = {key[0] for key in self.points} | {key[0] for key in self.dists}
        self.order = [r for r in ROUTINES if r in present] + sorted(present - set(ROUTINES))
        self.colours = {}
        for index, routine in enumerate(self.order):
            if routine in ROUTINES:
                self.colours[routine] = COLOURS[ROUTINES.index(routine)]
        unknown = [r for r in self.order if r not in ROUTINES]
        for index, routine in enumerate(unknown):
            self.colours[routine] = EXTRA_COLOURS[index % len(EXTRA_COLOURS)]

    def ratio(self, key, table):
        """The value's ratio to the baseline at the same configuration:
        copysweep's ratio_to_baseline (the median of paired ratios) where the
        file has it, else its ticks over the baseline's."""
        value = table.get(key)
        if value is None:
            return None
        if key[0] == self.baseline:
            return 1.0
        if value.ratio is not None and self.ratio_counter_usable:
            return value.ratio
        base = table.get((self.baseline,) + key[1:])
        if base is None or base.cycles is None or base.cycles <= 0:
            return None
        return value.cycles / base.cycles

    def describe(self):
        """The figures' second title line: statistic, buffers, placement,
        serialisation, host."""
        parts = []
        if self.repetitions > 1:
            parts.append("%s of %d repetitions" % (self.statistic, self.repetitions))
        else:
            parts.append("one run per benchmark")
        ctx = self.context
        for key, prefix in (("buffers", ""), ("placement", "placement "),
                            ("serialisation", "serialised by "), ("host_name", "host ")):
            if ctx.get(key) not in (None, ""):
                # The context's texts say what before a colon, then how.
                text = str(ctx[key]).split(":")[0]
                parts.append(prefix + (text if len(text) <= 48 else text[:45] + "..."))
        return " \u00b7 ".join(parts)


# ---------------------------------------------------------------------------
# Figures

class Figures:
    """Saves figures and remembers what was written, with a caption each."""

    def __init__(self, out_dir, svg):
        self.out_dir, self.svg = out_dir, svg
        self.written, self.shown = [], []

    def save(self, figure, stem, caption):
        try:
            for extension in ("png", "svg") if self.svg else ("png",):
                path = os.path.join(self.out_dir, "%s.%s" % (stem, extension))
                figure.savefig(path, dpi=110, bbox_inches="tight")
                self.written.append(path)
        except OSError as error:
            raise OutputFailed("cannot write %s: %s" % (path, error.strerror or error))
        finally:
            plt.close(figure)
        self.shown.append((stem + ".png", caption))


class Unit:
    """TSC ticks, or core cycles through the calibration's ticks per core cycle."""

    def __init__(self, run, core_cycles):
        self.divisor, self.name, self.single = 1.0, "TSC ticks", "tick"
        if core_cycles:
            per_cycle = number(run.context.get("calibration_tsc_ticks_per_core_cycle"))
            if per_cycle and per_cycle > 0:
                self.divisor, self.name, self.single = per_cycle, "core cycles", "cycle"
            else:
                print("plot.py: %s has no calibration_tsc_ticks_per_core_cycle: drawing TSC ticks"
                      % run.path, file=sys.stderr)

    def cycles(self, ticks):
        return ticks / self.divisor

    def per_cycle(self, bytes_per_tick):
        return bytes_per_tick * self.divisor


def mode_suffix(mode):
    return "" if mode == "throughput" else "-" + mode


def pages(items, per_page):
    return [items[i:i + per_page] for i in range(0, len(items), per_page)] or [[]]


def page_stem(stem, index):
    return stem if index == 0 else "%s-%d" % (stem, index + 1)


def size_axis(ax, sizes):
    """Log base 2 for sizes, linear between 0 and 1 when size 0 is drawn."""
    if sizes and min(sizes) <= 0:
        ax.set_xscale("symlog", base=2, linthresh=1, linscale=0.5)
        ax.set_xlim(left=0)
    else:
        ax.set_xscale("log", base=2)
    distinct = sorted(set(sizes))
    if 0 < len(distinct) <= 8:
        # Few sizes: each named where it is drawn.
        ticks = distinct
    elif distinct:
        # Many: 0 where drawn, then every power of 4 up to the largest.
        ticks = [0] if distinct[0] <= 0 else []
        power = 1
        while power <= distinct[-1] * 2:
            if power * 4 > max(distinct[0], 1):
                ticks.append(power)
            power *= 4
    else:
        ticks = []
    if ticks:
        ax.set_xticks(ticks, [size_text(t) for t in ticks])
        ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.set_xlabel("size (bytes)")


def size_text(size):
    """1024 as 1K, 1048576 as 1M; others as they are."""
    for shift, suffix in ((30, "G"), (20, "M"), (10, "K")):
        if size >= 1 << shift and size % (1 << shift) == 0:
            return "%d%s" % (size >> shift, suffix)
    return str(size)


def legend_outside(figure, run, routines):
    handles = [plt.Line2D([], [], color=run.colours[r], marker="o", linewidth=2) for r in routines]
    if handles:
        figure.legend(handles, routines, loc="upper left", bbox_to_anchor=(1.0, 0.98),
                      frameon=False, title="routine")


def grid_sizes(run):
    """{(size, mode)} at which some routine has more offset pairs than the
    twelve rows."""
    pairs = collections.defaultdict(set)
    for routine, size, dst, src, shift, mode in run.points:
        if shift is None:
            pairs[(routine, size, mode)].add((dst, src))
    return sorted({(size, mode) for (routine, size, mode), cells in pairs.items()
                   if len(cells) >= GRID_MIN_PAIRS})


def curve_groups(run):
    """{(dst, src, mode): {routine: [(size, Value)]}} for the size curves: the
    curve pairs, and every pair measured at two or more sizes outside the
    grids; a curve that lies within one grid size alone is not drawn."""
    grids = set(grid_sizes(run))
    by_pair = collections.defaultdict(lambda: collections.defaultdict(list))
    for (routine, size, dst, src, shift, mode), value in run.points.items():
        if shift is None:
            by_pair[(dst, src, mode)][routine].append((size, value))
    groups = {}
    for (dst, src, mode), routines in by_pair.items():
        sizes = {size for points in routines.values() for size, _ in points}
        free = {size for size in sizes if (size, mode) not in grids}
        if (dst, src) in CURVE_PAIRS:
            keep = bool(free) or len(sizes) >= 2
        else:
            keep = len(free) >= 2
        if keep:
            groups[(dst, src, mode)] = {r: sorted(p) for r, p in routines.items()}
    return dict(sorted(groups.items(), key=lambda item: (MODES.index(item[0][2])
                                                          if item[0][2] in MODES else 9,
                                                          item[0][:2])))


def draw_size_curves(run, unit, figures):
    groups = list(curve_groups(run).items())
    if not groups:
        return
    for index, page in enumerate(pages(groups, PANELS_PER_FIGURE // 2)):
        figure, axes = plt.subplots(len(page), 2, figsize=(12, 3.6 * len(page) + 0.8),
                                    squeeze=False, layout="constrained")
        routines, dropped = [], 0
        for row, ((dst, src, mode), curves) in enumerate(page):
            sizes, positive = [], False
            for routine in [r for r in run.order if r in curves]:
                points = curves[routine]
                xs = [size for size, _ in points]
                # Ticks on a log scale: a value at or below 0 (noise of the
                # difference of two loops, at the smallest sizes) is a gap.
                ys = [unit.cycles(v.cycles) if v.cycles > 0 else float("nan") for _, v in points]
                dropped += sum(1 for _, v in points if v.cycles <= 0)
                bpc = [unit.per_cycle(v.bytes_per_cycle) if v.bytes_per_cycle is not None
                       else float("nan") for _, v in points]
                colour = run.colours[routine]
                axes[row][0].plot(xs, ys, marker="o", markersize=4, color=colour)
                axes[row][1].plot(xs, bpc, marker="o", markersize=4, color=colour)
                sizes += xs
                positive = positive or any(y > 0 for y in ys if math.isfinite(y))
                if routine not in routines:
                    routines.append(routine)
            for column, label in enumerate(("%s per call" % unit.name,
                                            "bytes per %s" % unit.single)):
                ax = axes[row][column]
                size_axis(ax, sizes)
                if column == 0 and positive:
                    ax.set_yscale("log")
                ax.set_ylabel(label)
                ax.set_title("destination offset %d, source offset %d, %s" % (dst, src, mode),
                             fontsize="medium")
                ax.grid(True, which="major", alpha=0.3)
        legend_outside(figure, run, [r for r in run.order if r in routines])
        figure.suptitle("%s per call and bytes per %s against size\n%s"
                        % (unit.name, unit.single, run.describe()))
        caption = ("%s per call and bytes per %s against size, one line per routine, "
                   "per offset pair." % (unit.name, unit.single))
        if dropped:
            caption += (" %d value%s at or below 0 ticks (noise of the difference of two "
                        "loops) left out of the log scale."
                        % (dropped, "" if dropped == 1 else "s"))
        figures.save(figure, page_stem("sizes", index), caption)


def draw_relative(run, figures):
    """Bars for the twelve 2048-byte rows, lines for the size curves: each
    routine's ratio to the baseline."""
    panels, curves_drawn = [], set()
    for (dst, src, mode), curves in curve_groups(run).items():
        if run.baseline in curves:
            panels.append(("curve", (dst, src, mode), curves))
            curves_drawn.add((dst, src, mode))
    for mode in reversed(MODES):
        rows = [(d, s) for d, s in TABLE_ROWS
                if (run.baseline, TABLE_SIZE, d, s, None, mode) in run.points]
        # Bars unless the curves hold every row already.
        if rows and not all((d, s, mode) in curves_drawn for d, s in rows):
            panels.insert(0, ("bars", mode, rows))
    others = [r for r in run.order if r != run.baseline
              and any(k[0] == r for k in run.points)]
    if not panels or not others:
        if run.points and not any(k[0] == run.baseline for k in run.points):
            print("plot.py: no %s in %s: no relative plot" % (run.baseline, run.path),
                  file=sys.stderr)
        return
    for index, page in enumerate(pages(panels, PANELS_PER_FIGURE // 2)):
        figure, axes = plt.subplots(len(page), 1, figsize=(12, 3.8 * len(page) + 0.8),
                                    squeeze=False, layout="constrained")
        for row, (kind, what, data) in enumerate(page):
            ax = axes[row][0]
            if kind == "bars":
                width = min(0.8 / len(others), 0.2)
                for position, routine in enumerate(others):
                    ratios = [run.ratio((routine, TABLE_SIZE, d, s, None, what), run.points)
                              for d, s in data]
                    xs = [i + (position + 0.5 - len(others) / 2) * width
                          for i in range(len(data))]
                    ax.bar([x for x, r in zip(xs, ratios) if r is not None],
                           [r for r in ratios if r is not None], width,
                           color=run.colours[routine])
                ax.set_xticks(range(len(data)))
                ax.set_xticklabels(["%d/%d" % row_ for row_ in data])
                ax.set_xlabel("destination/source offset")
                ax.set_title("%d bytes, copybench's rows, %s" % (TABLE_SIZE, what),
                             fontsize="medium")
            else:
                dst, src, mode = what
                sizes = []
                for routine in [r for r in others if r in data]:
                    points = [(size, run.ratio((routine, size, dst, src, None, mode), run.points))
                              for size, _ in data[routine]]
                    points = [p for p in points if p[1] is not None]
                    ax.plot([p[0] for p in points], [p[1] for p in points], marker="o",
                            markersize=3, color=run.colours[routine])
                    sizes += [p[0] for p in points]
                size_axis(ax, sizes)
                ax.set_title("destination offset %d, source offset %d, %s" % what,
                             fontsize="medium")
            ax.axhline(1.0, color=run.colours.get(run.baseline, "black"), linewidth=0.8)
            ax.set_ylabel("ticks relative to %s" % run.baseline)
            ax.grid(True, axis="y", alpha=0.3)
        legend_outside(figure, run, others)
        figure.suptitle("Each routine's ticks per call relative to %s\n%s"
                        % (run.baseline, run.describe()))
        figures.save(figure, page_stem("relative", index),
                     "Each routine's ticks per call over %s's at the same size and offsets "
                     "(below 1: faster)." % run.baseline)


def colour_limits(values):
    """The colour scale's ends: the extremes of the cells within Tukey's
    far-out fences, so that a few outliers beyond them are clipped and the
    rest keep the whole scale."""
    values = sorted(v for v in values if math.isfinite(v))
    if not values:
        return 0.0, 1.0
    low, high = values[0], values[-1]
    if len(values) >= 4:
        q1, _, q3 = statistics.quantiles(values, n=4)
        spread = q3 - q1
        few = CLIP_MAX_SHARE * len(values)
        below = [v for v in values if v < q1 - CLIP_FENCE * spread]
        above = [v for v in values if v > q3 + CLIP_FENCE * spread]
        if below and len(below) <= few:
            low = values[len(below)]
        if above and len(above) <= few:
            high = values[-1 - len(above)]
    if high <= low:
        pad = max(abs(low) * 0.01, 1e-6)
        low, high = low - pad, high + pad
    return low, high


def draw_heatmaps(run, unit, shared, figures):
    for size, mode in grid_sizes(run):
        for relative in (False, True):
            cells = {}
            for (routine, s, dst, src, shift, m), value in run.points.items():
                if s != size or m != mode or shift is not None:
                    continue
                if relative:
                    if routine == run.baseline:
                        continue
                    v = run.ratio((routine, s, dst, src, shift, m), run.points)
                else:
                    v = unit.cycles(value.cycles)
                if v is not None:
                    cells.setdefault(routine, {})[(dst, src)] = v
            routines = [r for r in run.order if len(cells.get(r, ())) > 0]
            if not routines:
                continue
            draw_heatmap(run, size, mode, relative, shared, unit, cells, routines, figures)


def draw_heatmap(run, size, mode, relative, shared, unit, cells, routines, figures):
    dsts = 1 + max(max(d for d, _ in c) for c in cells.values())
    srcs = 1 + max(max(s for _, s in c) for c in cells.values())
    dsts, srcs = max(dsts, 16), max(srcs, 16)
    columns = min(4, len(routines))
    rows = (len(routines) + columns - 1) // columns
    figure, axes = plt.subplots(rows, columns, figsize=(4.4 * columns, 3.9 * rows + 0.9),
                                squeeze=False, layout="constrained")
    everything = [v for r in routines for v in cells[r].values()]
    shared_limits = colour_limits(everything) if shared else None
    clipped_any = False
    for index, routine in enumerate(routines):
        ax = axes[index // columns][index % columns]
        grid = [[cells[routine].get((d, s), float("nan")) for s in range(srcs)]
                for d in range(dsts)]
        low, high = shared_limits or colour_limits(cells[routine].values())
        # Ratios: red slower than the baseline, blue faster, white at 1;
        # a panel all on one side of 1 takes that side's scale alone.
        if not relative:
            norm, cmap = matplotlib.colors.Normalize(low, high), plt.get_cmap("viridis")
        elif low < 1.0 < high:
            norm, cmap = matplotlib.colors.TwoSlopeNorm(1.0, low, high), plt.get_cmap("coolwarm")
        else:
            norm = matplotlib.colors.Normalize(low, high)
            cmap = plt.get_cmap("Reds" if low >= 1.0 else "Blues_r")
        cmap = cmap.copy()
        cmap.set_bad("#dddddd")
        image = ax.imshow(grid, origin="lower", cmap=cmap, norm=norm, aspect="auto",
                          interpolation="nearest")
        above = [(s, d) for (d, s), v in cells[routine].items() if v > high]
        below = [(s, d) for (d, s), v in cells[routine].items() if v < low]
        for marks, symbol in ((above, "^"), (below, "v")):
            if marks:
                clipped_any = True
                ax.plot([m[0] for m in marks], [m[1] for m in marks], linestyle="none",
                        marker=symbol, markersize=5, color="black", markeredgecolor="white",
                        markeredgewidth=0.6)
        extend = {(False, False): "neither", (True, False): "max", (False, True): "min",
                  (True, True): "both"}[(bool(above), bool(below))]
        figure.colorbar(image, ax=ax, extend=extend,
                        label=("ratio to %s" % run.baseline) if relative
                        else "%s per call" % unit.name)
        ax.set_title(routine, color=run.colours[routine], fontweight="bold")
        ax.set_xlabel("source offset")
        ax.set_ylabel("destination offset")
        ax.set_xticks(range(0, srcs, 2 if srcs <= 16 else 4))
        ax.set_yticks(range(0, dsts, 2 if dsts <= 16 else 4))
    for index in range(len(routines), rows * columns):
        axes[index // columns][index % columns].axis("off")
    what = ("ratio to %s" % run.baseline) if relative else "%s per call" % unit.name
    scale = "one colour scale for all" if shared else "each panel its own colour scale"
    figure.suptitle("%s at %d bytes by offset, %s (%s)\n%s"
                    % (what[0].upper() + what[1:], size, mode, scale, run.describe()))
    caption = "%s at %d bytes for every destination and source offset, %s." % (
        what[0].upper() + what[1:], size, mode)
    if clipped_any:
        caption += (" A triangle marks a cell beyond the colour scale (clipped: "
                    "up above it, down below it).")
    stem = "%sheatmap-%d%s" % ("relative-" if relative else "", size, mode_suffix(mode))
    figures.save(figure, stem, caption)


def draw_shifts(run, unit, figures):
    groups = collections.defaultdict(lambda: collections.defaultdict(list))
    for (routine, size, dst, src, shift, mode), value in run.points.items():
        if shift is not None:
            groups[(size, dst, src, mode)][routine].append((shift, unit.cycles(value.cycles)))
    if not groups:
        return
    keys = sorted(groups, key=lambda k: (MODES.index(k[3]) if k[3] in MODES else 9, k[:3]))
    for index, page in enumerate(pages(keys, PANELS_PER_FIGURE // 2)):
        figure, axes = plt.subplots(len(page), 1, figsize=(12, 3.6 * len(page) + 0.8),
                                    squeeze=False, layout="constrained")
        routines = []
        for row, key in enumerate(page):
            ax = axes[row][0]
            for routine in [r for r in run.order if r in groups[key]]:
                points = sorted(groups[key][routine])
                ax.plot([p[0] for p in points], [p[1] for p in points], marker="o",
                        markersize=2, linewidth=1, color=run.colours[routine])
                routines.append(routine)
            ax.set_xlabel("destination's distance from the source within the page (bytes)")
            ax.set_ylabel("%s per call" % unit.name)
            ax.set_title("%d bytes, destination offset %d, source offset %d, %s" % key,
                         fontsize="medium")
            ax.grid(True, alpha=0.3)
        legend_outside(figure, run, [r for r in run.order if r in routines])
        figure.suptitle("%s per call against the destination's distance from the source\n%s"
                        % (unit.name, run.describe()))
        figures.save(figure, page_stem("shift", index),
                     "%s per call against the distance between destination and source "
                     "within their 4 KiB pages (4K aliasing shows near 0)." % unit.name)


def draw_distributions(run, unit, figures):
    if not run.dists:
        return
    names = sorted({key[1] for key in run.dists})
    modes = [m for m in MODES if any(key[2] == m for key in run.dists)]
    routines = [r for r in run.order if any(key[0] == r for key in run.dists)]
    others = [r for r in routines if r != run.baseline]
    width = max(8.0, 0.45 * len(names) * max(1, len(routines)) / 2.5)
    figure, axes = plt.subplots(2, len(modes), figsize=(min(width, 10) * len(modes), 8.5),
                                squeeze=False, layout="constrained")
    for column, mode in enumerate(modes):
        for row, (drawn, label) in enumerate(((others, "ticks relative to %s" % run.baseline),
                                              (routines, "%s per call" % unit.name))):
            ax = axes[row][column]
            step = min(0.8 / max(1, len(drawn)), 0.25)
            for position, routine in enumerate(drawn):
                heights = []
                for i, name in enumerate(names):
                    key = (routine, name, mode)
                    if row == 0:
                        h = run.ratio(key, run.dists)
                    else:
                        h = unit.cycles(run.dists[key].cycles) if key in run.dists else None
                    if h is not None:
                        heights.append((i + (position + 0.5 - len(drawn) / 2) * step, h))
                ax.bar([h[0] for h in heights], [h[1] for h in heights], step,
                       color=run.colours[routine])
            ax.set_xticks(range(len(names)))
            ax.set_xticklabels(names, rotation=30, ha="right")
            ax.set_ylabel(label)
            ax.set_title(mode, fontsize="medium")
            ax.grid(True, axis="y", alpha=0.3)
            if row == 0:
                ax.axhline(1.0, color=run.colours.get(run.baseline, "black"), linewidth=0.8)
    legend_outside(figure, run, routines)
    figure.suptitle("Replayed copy size distributions: each routine relative to %s and its %s "
                    "per call\n%s" % (run.baseline, unit.name, run.describe()))
    figures.save(figure, "distributions",
                 "Each routine's mean %s per call over the replayed calls of each "
                 "distribution, and its ratio to %s (throughput and latency side by side)."
                 % (unit.name, run.baseline))


def read_weights(path):
    """The weights of a distribution file (one line of comma-separated
    numbers, the i-th the weight of size i), or None if it is not one."""
    try:
        with open(path) as f:
            text = f.read()
    except (OSError, UnicodeDecodeError):
        return None
    fields = [f for f in text.replace("\n", ",").split(",") if f.strip()]
    weights = [number(f.strip()) for f in fields]
    if not weights or any(w is None or w < 0 for w in weights) or sum(weights) <= 0:
        return None
    return weights


def distribution_dirs(run, extra):
    """Where a replayed distribution's file may be: the folders given, the
    JSON file's, the working folder, and copysweep's own (in the source tree
    beside this script, or installed), with its recorded/ folder."""
    here = os.path.dirname(os.path.abspath(__file__))
    shipped = [os.path.join(here, "distributions"),
               os.path.join(here, os.pardir, "share", "copysweep", "distributions")]
    return (list(extra) + [os.path.dirname(os.path.abspath(run.path)), os.getcwd()] + shipped
            + [os.path.join(d, "recorded") for d in shipped])


def draw_distribution_sizes(run, extra_dirs, figures):
    names = sorted({key[1] for key in run.dists})
    if not names:
        return
    found, missing = {}, []
    for name in names:
        for directory in distribution_dirs(run, extra_dirs):
            for candidate in (name + ".csv", name):
                weights = read_weights(os.path.join(directory, candidate))
                if weights is not None:
                    found[name] = weights
                    break
            if name in found:
                break
        if name not in found:
            missing.append(name)
    if missing:
        print("plot.py: no distribution file for %s (--distributions DIR): not drawn in "
              "distribution-sizes.png" % ", ".join(missing), file=sys.stderr)
    if not found:
        return
    figure, ax = plt.subplots(figsize=(11, 5.5), layout="constrained")
    colours = plt.get_cmap("tab10" if len(found) <= 10 else "tab20")
    for index, (name, weights) in enumerate(sorted(found.items())):
        total, running, shares = sum(weights), 0.0, []
        for w in weights:
            running += w
            shares.append(running / total)
        ax.step(range(len(shares)), shares, where="post", label=name,
                color=colours(index % colours.N))
    for size in (64, 256):
        ax.axvline(size, color="grey", linewidth=0.8, linestyle=":")
    ax.set_xscale("symlog", base=2, linthresh=1, linscale=0.5)
    ax.set_xlabel("size (bytes)")
    ax.set_ylabel("share of calls of this size or smaller")
    ax.set_ylim(0, 1.02)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False,
              title="distribution")
    figure.suptitle("What was replayed: cumulative share of calls by size\n%s"
                    % run.describe())
    figures.save(figure, "distribution-sizes",
                 "The replayed distributions: share of calls at or below each size "
                 "(dotted: 64 and 256 bytes).")


# ---------------------------------------------------------------------------
# The report

def verdicts(run):
    """[(verdict, text)] on the context and calibration, verdict "ok",
    "warning" or "note"."""
    ctx, out, end = run.context, [], run.calibration_end
    floor = number(ctx.get("calibration_floor_ticks_per_call"))
    if floor is not None:
        if floor > FLOOR_LIMIT_TICKS:
            out.append(("warning", "calibration floor %.2f TSC ticks per call, above %g: the "
                        "harness costs as much as a small copy" % (floor, FLOOR_LIMIT_TICKS)))
        else:
            out.append(("ok", "calibration floor %.2f TSC ticks per call (what the harness adds "
                        "to every call)" % floor))
    per_cycle = number(ctx.get("calibration_tsc_ticks_per_core_cycle"))
    low = number(ctx.get("calibration_tsc_ticks_per_core_cycle_min",
                         end.get("ticks_per_core_cycle_low")))
    high = number(ctx.get("calibration_tsc_ticks_per_core_cycle_max",
                          end.get("ticks_per_core_cycle_high")))
    if per_cycle is not None and per_cycle > 0:
        text = "%.4f TSC ticks per core cycle" % per_cycle
        tsc_hz = number(ctx.get("tsc_hz"))
        if tsc_hz:
            text += " (core clock about %.2f GHz)" % (tsc_hz / per_cycle / 1e9)
        if low is not None and high is not None:
            spread = (high - low) / per_cycle
            text += ", ranging from %.4f to %.4f (%.1f%%)" % (low, high, spread * 100)
            if spread > TICKS_PER_CYCLE_SPREAD_LIMIT:
                out.append(("warning", text + ", more than %g%%: the core clock moved while "
                            "copysweep ran; core-cycle figures are approximate"
                            % (TICKS_PER_CYCLE_SPREAD_LIMIT * 100)))
            else:
                out.append(("ok", text))
        else:
            out.append(("ok", text))
    linearity = number(ctx.get("calibration_linearity_error"))
    if linearity is not None:
        if abs(linearity) > LINEARITY_LIMIT:
            out.append(("warning", "linearity error %.1f%%, above %g%%: the harness's cost per "
                        "call is not the same for short and long work"
                        % (abs(linearity) * 100, LINEARITY_LIMIT * 100)))
        else:
            out.append(("ok", "linearity error %.1f%%" % (abs(linearity) * 100)))
    drift = number(ctx.get("calibration_drift", end.get("calibration_drift")))
    if drift is not None:
        if abs(drift) > DRIFT_LIMIT:
            out.append(("warning", "drift %.1f%% between the calibration at the start and at "
                        "the end, above %g%%: the machine's speed changed during the run"
                        % (abs(drift) * 100, DRIFT_LIMIT * 100)))
        else:
            out.append(("ok", "drift %.1f%% between the calibration at the start and at the "
                        "end" % (abs(drift) * 100)))
    if ctx.get("calibration_warning"):
        out.append(("warning", "copysweep: %s" % ctx["calibration_warning"]))
    label = str(end.get("label", ""))
    if label.startswith("warning") and drift is None:
        out.append(("warning", "copysweep: %s" % label.partition(":")[2].strip()))
    if str(ctx.get("invariant_tsc", "")).lower() == "no":
        out.append(("warning", "the TSC is not invariant: ticks follow the core clock's "
                    "changes, not time"))
    elif str(ctx.get("invariant_tsc", "")).lower() == "yes":
        out.append(("ok", "invariant TSC"))
    if str(ctx.get("hypervisor", "")).lower() == "yes":
        out.append(("note", "virtual machine: other guests can slow whole stretches of the run; "
                    "compare minima of randomly interleaved repetitions"))
    if str(ctx.get("library_build_type", "")).lower() == "debug":
        out.append(("note", "Google Benchmark's library was built as debug: that slows its own "
                    "bookkeeping between batches, not copysweep's manual time"))
    if run.errors:
        out.append(("warning", "%d benchmark%s ended in an error: %s"
                    % (len(run.errors), "" if len(run.errors) == 1 else "s",
                       ", ".join(short_name(name) for name, _ in run.errors[:5])
                       + (", ..." if len(run.errors) > 5 else ""))))
    if run.fallbacks:
        out.append(("note", "no %s aggregate for some benchmarks: drew %s instead"
                    % (run.statistic, ", ".join("%s for %d" % item
                                                for item in run.fallbacks.items()))))
    if run.repetitions <= 1 and (run.points or run.dists):
        out.append(("note", "one run per benchmark: for comparisons use "
                    "--benchmark_repetitions with random interleaving"))
    return out


def context_text(value):
    if isinstance(value, list):
        if all(isinstance(v, dict) for v in value):
            return "; ".join(", ".join("%s %s" % (k, v) for k, v in item.items()) for item in value)
        return ", ".join(str(v) for v in value)
    return str(value)


def cell(text, cls=None):
    return "<td%s>%s</td>" % (' class="%s"' % cls if cls else "", html.escape(text))


def geometric_mean(values):
    values = [v for v in values if v is not None and v > 0]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def results_table(run, unit, table, keys, label_of, caption):
    """An HTML table: a row per key, a column per routine, each cell the
    value and its ratio to the baseline, and the geometric mean of ratios."""
    keys = [key for key in keys if any((r,) + key in table for r in run.order)]
    routines = [r for r in run.order if any((r,) + key in table for key in keys)]
    if not routines:
        return ""
    out = ['<table class="results"><caption>%s</caption><tr><th></th>' % html.escape(caption)]
    out += ['<th style="color:%s">%s</th>' % (run.colours[r], html.escape(r)) for r in routines]
    out.append("</tr>")
    ratios = collections.defaultdict(list)
    for key in keys:
        out.append("<tr><th>%s</th>" % html.escape(label_of(key)))
        for routine in routines:
            value = table.get((routine,) + key)
            if value is None:
                out.append(cell("\u2013"))
                continue
            ratio = run.ratio((routine,) + key, table)
            ratios[routine].append(ratio)
            text = "%.1f" % unit.cycles(value.cycles)
            out.append(cell(text + ("  (%.2f)" % ratio if ratio is not None else ""),
                            "slower" if ratio and ratio > 1.05 else
                            "faster" if ratio and ratio < 0.95 else None))
        out.append("</tr>")
    out.append("<tr><th>geometric mean of ratios</th>")
    for routine in routines:
        mean = geometric_mean(ratios[routine])
        out.append(cell("%.2f" % mean if mean is not None else "\u2013"))
    out.append("</tr></table>")
    return "\n".join(out)


STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; max-width: 1400px; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.6em 0 1.2em; font-size: 0.85em; }
caption { text-align: left; font-weight: bold; padding-bottom: 0.3em; }
td, th { border: 1px solid #ccc; padding: 0.15em 0.4em; text-align: right; white-space: nowrap; }
th { background: #f4f4f4; } td.key { text-align: left; font-family: monospace; }
td.text { text-align: left; white-space: normal; } td.slower { background: #fbe3e3; } td.faster { background: #e3f4e3; }
ul.verdicts { list-style: none; padding-left: 0; } ul.verdicts li { margin: 0.25em 0; }
.ok { color: #1a7f37; font-weight: bold; } .warning { color: #b35900; font-weight: bold; }
.note { color: #555; font-weight: bold; }
figure { margin: 1em 0 2em; } figure img { max-width: 100%; border: 1px solid #eee; }
figcaption { color: #444; font-size: 0.9em; }
"""


def write_report(run, unit, figures, out_dir):
    ctx = run.context
    title = "copysweep run %s" % os.path.basename(run.path)
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           "<title>%s</title>" % html.escape(title), "<style>%s</style></head><body>" % STYLE,
           "<h1>%s</h1>" % html.escape(title),
           "<p>%s%s. Figures in %s.</p>" % (
               html.escape(run.describe()),
               html.escape(", " + str(ctx["date"])) if ctx.get("date") else "", unit.name)]
    out.append("<h2>Verdicts</h2><ul class=\"verdicts\">")
    for verdict, text in verdicts(run):
        out.append('<li><span class="%s">%s</span>: %s</li>'
                   % (verdict, verdict, html.escape(text)))
    out.append("</ul>")

    rows = []
    for mode in MODES:
        keys = [(TABLE_SIZE, d, s, None, mode) for d, s in TABLE_ROWS]
        rows.append(results_table(
            run, unit, run.points, keys, lambda k: "%d, d%ds%d" % k[:3],
            "%s per call at %d bytes, %s; in brackets the ratio to %s"
            % (unit.name, TABLE_SIZE, mode, run.baseline)))
    if any(rows):
        out.append("<h2>copybench's twelve rows</h2>")
        out += [r for r in rows if r]
    if run.errors:
        out.append("<h2>Errors</h2><ul>")
        out += ["<li><code>%s</code>: %s</li>" % (html.escape(n), html.escape(m))
                for n, m in run.errors]
        out.append("</ul>")

    out.append("<h2>Figures</h2>")
    if not figures.shown:
        out.append("<p>No figures: the file holds no copy results to draw.</p>")
    for name, caption in figures.shown:
        out.append('<figure><img src="%s" alt="%s"><figcaption>%s</figcaption></figure>'
                   % (html.escape(name), html.escape(name), html.escape(caption)))

    names = sorted({key[1] for key in run.dists})
    if names:
        out.append("<h2>Distributions</h2>")
        for mode in MODES:
            out.append(results_table(
                run, unit, run.dists, [(name, mode) for name in names], lambda k: k[0],
                "mean %s per call per distribution, %s; in brackets the ratio to %s"
                % (unit.name, mode, run.baseline)))

    out.append("<h2>Context and calibration</h2><table>")
    for key in sorted(ctx):
        out.append("<tr>%s%s</tr>" % (cell(key, "key"), cell(context_text(ctx[key]), "text")))
    out.append("</table>")
    if run.calibration:
        out.append("<table><caption>calibration benchmarks</caption>"
                   "<tr><th></th><th>TSC ticks per call</th></tr>")
        for name, value in run.calibration.items():
            out.append("<tr>%s%s</tr>" % (cell(name, "key"), cell("%.2f" % value.cycles)))
        out.append("</table>")
    out.append("</body></html>")
    path = os.path.join(out_dir, "index.html")
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(out) + "\n")
    except OSError as error:
        raise OutputFailed("cannot write %s: %s" % (path, error.strerror or error))
    figures.written.append(path)


# ---------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("json", help="copysweep's JSON output")
    parser.add_argument("--out", default=".", help="folder for the plots (default: .)")
    parser.add_argument("--baseline",
                        help="routine the relative figures divide by (default: the run's "
                             "baseline, memcpy)")
    parser.add_argument("--statistic", default="median", choices=STATISTICS,
                        help="which statistic of repetitions to draw (default: median)")
    parser.add_argument("--core-cycles", action="store_true",
                        help="core cycles instead of TSC ticks (through the calibration's "
                             "ticks per core cycle)")
    parser.add_argument("--shared-scale", action="store_true",
                        help="one colour scale for every panel of a heatmap")
    parser.add_argument("--distributions", action="append", default=[], metavar="DIR",
                        help="a folder with the replayed distributions' CSV files "
                             "(default: beside the JSON file and copysweep's own)")
    parser.add_argument("--html", action="store_true",
                        help="also write index.html: context, verdicts, tables, figures")
    parser.add_argument("--svg", action="store_true", help="write SVG beside each PNG")
    args = parser.parse_args()
    if plt is None:
        print("plot.py: needs matplotlib (Debian: python3-matplotlib, for /usr/bin/python3): %s"
              % MATPLOTLIB_ERROR, file=sys.stderr)
        return 2
    try:
        data = read_json(args.json)
        run = Run(data, args.json, args.statistic, args.baseline)
        if not run.copysweep:
            raise Unreadable("%s holds no copysweep results" % args.json)
    except Unreadable as error:
        print("plot.py: %s" % error, file=sys.stderr)
        return 2
    if run.errors:
        print("plot.py: skipped %d benchmark%s with errors: %s (%s)"
              % (len(run.errors), "" if len(run.errors) == 1 else "s",
                 ", ".join(short_name(name) for name, _ in run.errors[:8])
                 + (", and %d more" % (len(run.errors) - 8) if len(run.errors) > 8 else ""),
                 run.errors[0][1]), file=sys.stderr)
    if not run.points and not run.dists and not args.html:
        print("plot.py: %s holds no copy results to draw" % args.json, file=sys.stderr)
        return 1
    try:
        os.makedirs(args.out, exist_ok=True)
    except OSError as error:
        print("plot.py: cannot make the folder %s: %s" % (args.out, error.strerror or error),
              file=sys.stderr)
        return 2
    unit = Unit(run, args.core_cycles)
    figures = Figures(args.out, args.svg)
    try:
        draw_size_curves(run, unit, figures)
        draw_relative(run, figures)
        draw_heatmaps(run, unit, args.shared_scale, figures)
        draw_shifts(run, unit, figures)
        draw_distributions(run, unit, figures)
        draw_distribution_sizes(run, args.distributions, figures)
        if args.html:
            write_report(run, unit, figures, args.out)
    except OutputFailed as error:
        print("plot.py: %s" % error, file=sys.stderr)
        return 2
    for path in figures.written:
        print("wrote", path)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (KeyboardInterrupt, BrokenPipeError):
        sys.exit(130)
    except Exception as error:  # a file no case above foresaw: still one line
        print("plot.py: cannot draw %s: %s: %s" % (" ".join(sys.argv[1:2]),
                                                   type(error).__name__, error), file=sys.stderr)
        sys.exit(2)
