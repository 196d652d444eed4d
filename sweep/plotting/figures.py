"""The figures of a run: one PNG (and SVG) per kind of result, each saved
with a caption for the report.  Without matplotlib plt is None and
MATPLOTLIB_ERROR says why; nothing here can then be drawn."""
import collections
import math
import os
import statistics
import sys
import textwrap

from .change import (FASTER, SAME, SLOWER, UNKNOWN, VERDICTS, least_text, sentence,
                     sureness)
from .results import (COLOURS, EXTRA_COLOURS, LEVELS, MODES, TABLE_ROWS, TABLE_SIZE,
                      geometric_mean, level_bytes, level_order, number)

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
# The width of the figures that hold one column of wide panels, in inches:
# at the figures' 110 dots per inch, with the legend beside them, about as
# wide as the report shows its images.
WIDE = 12.0
# Replayed distributions side by side in one panel of distributions.png;
# more wrap into further rows.
DISTRIBUTIONS_PER_PANEL = 11
MATPLOTLIB_ERROR = None
try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.colors  # noqa: E402
    import matplotlib.patches  # noqa: E402
    import matplotlib.ticker  # noqa: E402
    import matplotlib.pyplot as plt  # noqa: E402
except ImportError as error:
    plt = None
    MATPLOTLIB_ERROR = str(error)


class OutputFailed(Exception):
    """A file or folder could not be written: the message says which and why."""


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


def mode_suffix(mode):
    return "" if mode == "throughput" else "-" + mode


def pages(items, per_page):
    return [items[i:i + per_page] for i in range(0, len(items), per_page)] or [[]]


def page_stem(stem, index):
    return stem if index == 0 else "%s-%d" % (stem, index + 1)


def size_axis(ax, sizes):
    """Log base 2 for sizes, linear between 0 and 1 when size 0 is drawn.
    Crowded labels are blanked by finish()."""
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


def plain_number(value):
    """20, 1500, 0.5: a tick's value without powers of ten."""
    if value >= 1 and float(value).is_integer():
        return "%d" % value
    return "%.3g" % value


if plt is not None:
    class PlainLogFormatter(matplotlib.ticker.LogFormatterSciNotation):
        """Labels the ticks of a log axis that matplotlib would label (every
        power of ten, and between them where the axis spans little), as
        plain numbers: 20 30 40, not 2x10^1 3x10^1 4x10^1."""

        def __call__(self, value, pos=None):
            return plain_number(value) if super().__call__(value, pos) else ""


def plain_log_axis(axis):
    axis.set_major_formatter(PlainLogFormatter(labelOnlyBase=False))
    axis.set_minor_formatter(PlainLogFormatter(labelOnlyBase=False))


# The round values a log axis is labelled at, densest last: per decade, the
# power of ten; 1, 2 and 5; then enough to name ratios close to 1.  The
# densest that puts at least LOG_TICKS_FEWEST and at most LOG_TICKS_MOST
# ticks within the axis is taken.
LOG_TICK_STEPS = ((1,), (1, 2, 5), (1, 1.5, 2, 3, 5, 7),
                  (1, 1.1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8, 9))
LOG_TICKS_FEWEST, LOG_TICKS_MOST = 3, 10
# Where every tick of a figure's axes and colour bars is named: at least
# this many points between two labels of one axis, or the later is blanked.
LABEL_GAP_POINTS = 4


def log_ticks(low, high):
    """Round values within [low, high] (both above 0) for a log axis: the
    densest of LOG_TICK_STEPS with at most LOG_TICKS_MOST of them; an axis
    on which that gives fewer than LOG_TICKS_FEWEST gets evenly spaced
    round values instead, where they are more."""
    chosen = None
    for steps in LOG_TICK_STEPS:
        ticks = [float("%.6g" % (m * 10.0 ** e))
                 for e in range(math.floor(math.log10(low)) - 1, math.ceil(math.log10(high)) + 1)
                 for m in steps]
        ticks = sorted({t for t in ticks if low <= t <= high})
        if len(ticks) > LOG_TICKS_MOST and chosen is not None:
            break
        chosen = ticks
    if len(chosen) < LOG_TICKS_FEWEST:
        even = [t for t in matplotlib.ticker.MaxNLocator(4).tick_values(low, high)
                if low <= t <= high and t > 0]
        if len(even) > len(chosen):
            chosen = even
    return chosen


def name_log_ticks(axis, low, high):
    """An axis on a log scale labelled at log_ticks, as plain numbers, no
    minor ticks."""
    ticks = log_ticks(low, high)
    axis.set_ticks(ticks, [plain_number(t) for t in ticks])
    axis.set_minor_locator(matplotlib.ticker.NullLocator())


def ratio_axis(ax, values):
    """The y axis of ratios to the baseline: logarithmic, reaching a little
    past the ratios and at least 1.1 either side of 1, so that a routine a
    hundred times slower and those within a few percent of the baseline are
    read on one axis."""
    values = [v for v in values if v is not None and math.isfinite(v) and v > 0]
    low = min(values + [1 / 1.1]) / 1.08
    high = max(values + [1.1]) * 1.08
    ax.set_yscale("log")
    ax.set_ylim(low, high)
    name_log_ticks(ax.yaxis, low, high)
    ax.ratio_axis = True


def finish(figure):
    """Before a figure is saved: each log axis whose ticks were left to
    matplotlib labelled at round values (log_ticks), so that an axis spanning
    less than a decade still names several; then, on every axis and colour
    bar, a label that would touch the one before it blanked (its tick
    stays) where the labels are numbers on a scale (log and symlog axes,
    colour bars).  Lays the figure out to measure the labels."""
    figure.draw_without_rendering()
    for ax in figure.axes:
        for axis, limits in ((ax.xaxis, ax.get_xlim()), (ax.yaxis, ax.get_ylim())):
            if (axis.get_scale() == "log"
                    and not isinstance(axis.get_major_locator(), matplotlib.ticker.FixedLocator)):
                low, high = sorted(limits)
                if low > 0:
                    name_log_ticks(axis, low, high)
    figure.draw_without_rendering()
    renderer = figure.canvas.get_renderer()
    gap = renderer.points_to_pixels(LABEL_GAP_POINTS)
    for ax in figure.axes:
        for axis, horizontal in ((ax.xaxis, True), (ax.yaxis, False)):
            # Numbers on a scale, not names of categories (each of which
            # must stay): log and symlog axes, and colour bars.
            if (not isinstance(axis.get_major_locator(), matplotlib.ticker.FixedLocator)
                    or (axis.get_scale() == "linear" and not colour_bar(ax))):
                continue
            ticks = list(axis.get_majorticklocs())
            labels = [t.get_text() for t in axis.get_majorticklabels()]
            if len(labels) != len(ticks):
                continue
            boxes = [label.get_window_extent(renderer) for label in axis.get_majorticklabels()]
            order = sorted(range(len(ticks)), key=lambda i: (boxes[i].x0 if horizontal
                                                             else boxes[i].y0))
            kept, end, changed = list(labels), None, False
            for i in order:
                if not labels[i]:
                    continue
                start = boxes[i].x0 if horizontal else boxes[i].y0
                if end is not None and start < end + gap:
                    kept[i], changed = "", True
                else:
                    end = boxes[i].x1 if horizontal else boxes[i].y1
            if changed:
                axis.set_ticks(ticks, kept)


def colour_bar(ax):
    """Whether the axes are a colour bar's."""
    return any(getattr(image, "colorbar", None) is not None and image.colorbar.ax is ax
               for other in ax.figure.axes for image in other.images)


def save(figures, figure, stem, caption):
    """Finishes the figure (finish) and saves it."""
    finish(figure)
    figures.save(figure, stem, caption)


def grouped_bars(ax, heights, colours, bottom=None):
    """Bars side by side in groups at x = 0, 1, ...: heights {routine:
    [value or None per group]}, in that order.  With `bottom`, each bar
    stands from there (a ratio's bars from 1 on a log axis: up slower,
    down faster)."""
    width = min(0.8 / max(1, len(heights)), 0.25)
    for position, (routine, values) in enumerate(heights.items()):
        bars = [(i + (position + 0.5 - len(heights) / 2) * width, h)
                for i, h in enumerate(values) if h is not None]
        if bottom is None:
            ax.bar([x for x, _ in bars], [h for _, h in bars], width, color=colours[routine])
        else:
            ax.bar([x for x, _ in bars], [h - bottom for _, h in bars], width, bottom=bottom,
                   color=colours[routine])


def log_bars_axis(ax, values):
    """The y axis of bars of ticks on a log scale: from a power of ten below
    the shortest bar, a little past the tallest.  Where the bars start."""
    values = [v for v in values if v is not None and math.isfinite(v) and v > 0]
    if not values:
        return None
    floor = 10.0 ** math.floor(math.log10(min(values) / 1.5))
    ax.set_yscale("log")
    ax.set_ylim(floor, max(values) * 1.3)
    return floor


def size_text(size):
    """1024 as 1K, 1048576 as 1M; others as they are."""
    for shift, suffix in ((30, "G"), (20, "M"), (10, "K")):
        if size >= 1 << shift and size % (1 << shift) == 0:
            return "%d%s" % (size >> shift, suffix)
    return str(size)


def legend_outside(figure, run, routines, by_routine=False):
    """The figure's legend beside its panels; with `by_routine`, one entry
    per routine for all its working sets and thread counts (the panels
    then say which)."""
    if by_routine:
        routines = list(dict.fromkeys(run.where[r].routine if r in run.where else r
                                      for r in routines))
    handles = [plt.Line2D([], [], color=run.colours[r], marker="o", linewidth=2) for r in routines]
    if handles:
        figure.legend(handles, routines, loc="upper left", bbox_to_anchor=(1.0, 0.98),
                      frameon=False, title="routine")


def level_text(run, ws, lines=False):
    """A working set in words: "hot", "L2 (512 KiB)", "64 KiB"; with
    `lines`, the level and its bytes on two lines."""
    if ws is None:
        return "hot"
    size = level_bytes(ws, run.context)
    if ws not in LEVELS:
        return byte_text(size) if size is not None else ws
    if size is None:
        return ws
    return ("%s\n%s" if lines else "%s (%s)") % (ws, byte_text(size))


def byte_text(size):
    """4096 as 4 KiB, 1048576 as 1 MiB; others in bytes."""
    for shift, name in ((30, "GiB"), (20, "MiB"), (10, "KiB")):
        if size >= 1 << shift and size % (1 << shift) == 0:
            return "%d %s" % (size >> shift, name)
    return "%d bytes" % size


def place_of(run, label):
    """(working set, thread count) of a routine's label."""
    where = run.where.get(label)
    return (where.ws, where.threads) if where else (None, None)


def place_text(run, place):
    """", working set L2 (512 KiB), 4 threads" for a panel's title; "" for
    hot buffers on the one thread."""
    ws, threads = place
    parts = ([] if ws is None else ["working set " + level_text(run, ws)]) + (
        [] if threads is None else ["%d thread%s" % (threads, "" if threads == 1 else "s")])
    return "".join(", " + part for part in parts)


def place_order(run, places):
    """Places in the memory's order of working sets, then by threads."""
    levels = level_order({ws for ws, _ in places}, run.context)
    return sorted(set(places), key=lambda p: (levels.index(p[0]), p[1] or 0))


def grid_sizes(run):
    """{(size, mode)} at which some routine has more offset pairs than the
    twelve rows."""
    pairs = collections.defaultdict(set)
    for routine, size, dst, src, shift, mode in run.points:
        if shift is None:
            pairs[(routine, size, mode)].add((dst, src))
    return sorted({(size, mode) for (routine, size, mode), cells in pairs.items()
                   if len(cells) >= GRID_MIN_PAIRS})


# The size bands of the findings: each up to its largest size (None: no end).
BANDS = ((64, "Up to 64 bytes"), (1024, "65 bytes to 1 KiB"),
         (65536, "Above 1 KiB to 64 KiB"), (None, "Above 64 KiB"))
# The findings' short names of the bands, for a table's or a figure's columns.
BAND_SHORT = ("\u2264 64 B", "65 B\u20131 KiB", "1\u201364 KiB", "> 64 KiB")


def band_keys(run, mode):
    """[(band heading, short heading, keys)]: per size band, the keys
    (without the routine) of the points of one mode on hot buffers on one
    thread, copybench's rows and the size curves together."""
    out, smallest = [], 0
    for (largest, heading), short in zip(BANDS, BAND_SHORT):
        keys = sorted({key[1:] for key in run.points
                       if key[5] == mode and key[4] is None and smallest <= key[1]
                       and (largest is None or key[1] <= largest)
                       and run.where[key[0]].ws is None
                       and run.where[key[0]].threads in (None, 1)})
        smallest = (largest or 0) + 1
        if keys:
            out.append((heading, short, keys))
    return out


def band_figure(run, table, routine, keys):
    """(ratio, low, high, how many) of a routine over keys: the geometric
    mean of its ratios to the baseline, and of the ends of their 95%
    intervals where every one has them (an interval as wide as if their
    errors moved together), else None for both; None where it has no ratio
    there."""
    ratios = [run.ratio((routine,) + key, table) for key in keys if (routine,) + key in table]
    ratios = [r for r in ratios if r is not None and r > 0]
    if not ratios:
        return None
    low = high = None
    if run.ratio_counter_usable:
        values = [table[(routine,) + key] for key in keys if (routine,) + key in table]
        if all(v.ratio_low and v.ratio_high for v in values):
            low = geometric_mean([v.ratio_low for v in values])
            high = geometric_mean([v.ratio_high for v in values])
    return geometric_mean(ratios), low, high, len(ratios)


def hot_routines(run):
    """The routines of run.order timed on hot buffers on one thread, the
    baseline among them if it is: those the findings are of."""
    return [r for r in run.order if run.where[r].ws is None and run.where[r].threads in (None, 1)]


def findings_table(run):
    """The findings at a glance: [(mode, [(column heading, short heading,
    {routine: band_figure})])], per mode a column per size band and one for
    the replayed distributions together; the routines those of run.order
    but the baseline."""
    others = [r for r in hot_routines(run) if r != run.baseline]
    out = []
    for mode in MODES:
        columns = []
        for heading, short, keys in band_keys(run, mode):
            cells = {r: band_figure(run, run.points, r, keys) for r in others}
            columns.append((heading, short, {r: c for r, c in cells.items() if c}))
        names = sorted({key[1] for key in run.dists if key[2] == mode})
        if names:
            cells = {r: band_figure(run, run.dists, r, [(n, mode) for n in names])
                     for r in others}
            columns.append(("%d replayed distribution%s" % (len(names),
                                                            "" if len(names) == 1 else "s"),
                            "replayed", {r: c for r, c in cells.items() if c}))
        columns = [c for c in columns if c[2]]
        if columns:
            out.append((mode, columns))
    return out


def draw_findings(run, figures):
    """findings.png: per mode, each routine's ratio to the baseline per size
    band and over the replayed distributions (findings_table), a point with
    its interval, on a log axis about 1: the report's first figure."""
    table = findings_table(run)
    if not table:
        return
    figure, axes = plt.subplots(1, len(table), figsize=(WIDE, 3.1), squeeze=False,
                                layout="constrained",
                                gridspec_kw={"width_ratios": [len(c) for _, c in table]})
    drawn = []
    for (mode, columns), ax in zip(table, axes[0]):
        routines = [r for r in run.order if any(r in cells for _, _, cells in columns)]
        width = min(0.8 / max(1, len(routines)), 0.12)
        values = []
        for position, routine in enumerate(routines):
            offset = (position + 0.5 - len(routines) / 2) * width
            for x, (_, _, cells) in enumerate(columns):
                if routine not in cells:
                    continue
                ratio, low, high, _ = cells[routine]
                values += [ratio] + [v for v in (low, high) if v]
                errors = ([[ratio - low], [high - ratio]] if low and high else None)
                ax.errorbar([x + offset], [ratio], yerr=errors, fmt="o", markersize=4,
                            color=run.colours[routine], elinewidth=1.2, capsize=0)
            if routine not in drawn:
                drawn.append(routine)
        for x in range(1, len(columns)):
            ax.axvline(x - 0.5, color="#dddddd", linewidth=0.8)
        ax.axhline(1.0, color=run.colours.get(run.baseline, "black"), linewidth=0.8)
        ratio_axis(ax, values)
        ax.set_xticks(range(len(columns)), [short for _, short, _ in columns])
        ax.set_xlim(-0.5, len(columns) - 0.5)
        ax.set_title(mode, fontsize="medium")
        ax.grid(True, axis="y", alpha=0.3)
    axes[0][0].set_ylabel("ticks relative to %s\n(log scale; below 1: faster)" % run.baseline)
    legend_outside(figure, run, drawn)
    figure.suptitle("Each routine against %s, per size band\n%s"
                    % (run.baseline, run.describe()))
    save(figures, figure, "findings",
         "Each routine's ratio to %s per size band and over the replayed distributions: the "
         "geometric mean of its configurations there, the bar the geometric means of their "
         "95%% intervals' ends, on a log scale about 1 (below: faster)." % run.baseline)


def curve_groups(run):
    """{(dst, src, mode, place): {routine: [(size, Value)]}} for the size
    curves, a group per working set and thread count (place, as place_of
    gives it): the curve pairs, and every pair measured at two or more
    sizes outside the grids; a curve that lies within one grid size alone
    is not drawn."""
    grids = set(grid_sizes(run))
    by_pair = collections.defaultdict(lambda: collections.defaultdict(list))
    for (routine, size, dst, src, shift, mode), value in run.points.items():
        if shift is None:
            by_pair[(dst, src, mode, place_of(run, routine))][routine].append((size, value))
    groups = {}
    for (dst, src, mode, place), routines in by_pair.items():
        sizes = {size for points in routines.values() for size, _ in points}
        free = {size for size in sizes if (size, mode) not in grids}
        if (dst, src) in CURVE_PAIRS:
            keep = bool(free) or len(sizes) >= 2
        else:
            keep = len(free) >= 2
        if keep:
            groups[(dst, src, mode, place)] = {r: sorted(p) for r, p in routines.items()}
    places = place_order(run, [key[3] for key in groups])
    return dict(sorted(groups.items(), key=lambda item: (MODES.index(item[0][2])
                                                          if item[0][2] in MODES else 9,
                                                          places.index(item[0][3]),
                                                          item[0][:2])))


def non_temporal_threshold(run):
    """glibc's size from which its memcpy stores past the caches, as the
    context gives it (glibc_non_temporal_threshold_bytes), or None."""
    size = number(run.context.get("glibc_non_temporal_threshold_bytes"))
    return size if size is not None and size > 0 else None


def mark_non_temporal(ax, threshold):
    """The threshold as a dashed line across the panel, labelled at its top."""
    ax.axvline(threshold, color="#555555", linewidth=1, linestyle="--", zorder=1)
    ax.text(threshold, 0.97, " glibc non-temporal threshold (%s)" % size_text(int(threshold)),
            transform=ax.get_xaxis_transform(), rotation=90, ha="right", va="top",
            fontsize="x-small", color="#555555")


def draw_size_curves(run, unit, figures):
    groups = list(curve_groups(run).items())
    if not groups:
        return
    threshold = non_temporal_threshold(run)
    for index, page in enumerate(pages(groups, PANELS_PER_FIGURE // 2)):
        figure, axes = plt.subplots(len(page), 2, figsize=(12, 3.6 * len(page) + 0.8),
                                    squeeze=False, layout="constrained")
        routines, dropped, marked = [], 0, False
        for row, ((dst, src, mode, place), curves) in enumerate(page):
            sizes, positive, spans = [], False, False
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
                # glibc's switch of strategy, where memcpy's (or NtLoop's)
                # curve reaches across it.
                spans = spans or (threshold is not None and run.where[routine].routine in
                                  ("memcpy", "NtLoop") and min(xs) <= threshold <= max(xs))
            for column, label in enumerate(("%s per call" % unit.name,
                                            "bytes per %s" % unit.single)):
                ax = axes[row][column]
                size_axis(ax, sizes)
                if column == 0 and positive:
                    ax.set_yscale("log")
                    plain_log_axis(ax.yaxis)
                if spans:
                    mark_non_temporal(ax, threshold)
                ax.set_ylabel(label)
                ax.set_title("destination offset %d, source offset %d, %s%s"
                             % (dst, src, mode, place_text(run, place)), fontsize="medium")
                ax.grid(True, which="major", alpha=0.3)
            marked = marked or spans
        legend_outside(figure, run, [r for r in run.order if r in routines], by_routine=True)
        figure.suptitle("%s per call and bytes per %s against size\n%s"
                        % (unit.name, unit.single, run.describe()))
        caption = ("%s per call and bytes per %s against size, one line per routine, "
                   "per offset pair." % (unit.name, unit.single))
        if marked:
            caption += (" Dashed: glibc's non-temporal threshold (%s), from which its memcpy "
                        "stores past the caches." % byte_text(int(threshold)))
        if dropped:
            caption += (" %d value%s at or below 0 ticks (noise of the difference of two "
                        "loops) left out of the log scale."
                        % (dropped, "" if dropped == 1 else "s"))
        save(figures, figure, page_stem("sizes", index), caption)


def where_groups(run, axis):
    """The results that `axis` ("ws" or "threads") spreads out: {(what,
    mode, the other's value): {routine: {its ws or threads: Value}}}, what
    being ("size", size, dst, src) or ("dist", name); a group only where
    some row has the axis (a working set, a thread count).  Offset pairs
    at grid sizes but the curves' are left out."""
    grids = set(grid_sizes(run))
    groups = collections.defaultdict(lambda: collections.defaultdict(dict))
    results = [((label, ("size", size, dst, src), mode), value)
               for (label, size, dst, src, shift, mode), value in run.points.items()
               if shift is None and ((size, mode) not in grids or (dst, src) in CURVE_PAIRS)]
    results += [((label, ("dist", name), mode), value)
                for (label, name, mode), value in run.dists.items()]
    for (label, what, mode), value in results:
        where = run.where[label]
        mine, other = (where.ws, where.threads) if axis == "ws" else (where.threads, where.ws)
        groups[(what, mode, other)][where.routine][mine] = value
    kept = {key: routines for key, routines in groups.items()
            if any(at is not None for values in routines.values() for at in values)}
    others = (place_order(run, [(None, key[2]) for key in kept]) if axis == "ws" else
              place_order(run, [(key[2], None) for key in kept]))
    others = [p[1] if axis == "ws" else p[0] for p in others]

    def order(key):
        what, mode, other = key
        return (MODES.index(mode) if mode in MODES else 9, what[0] == "dist", what[1:],
                others.index(other))
    return {key: kept[key] for key in sorted(kept, key=order)}


def what_text(what):
    """A group's size and offsets, or its distribution, in a panel's title."""
    if what[0] == "dist":
        return "replayed %s" % what[1]
    return "%s, offsets %d/%d" % (byte_text(what[1]), what[2], what[3])


def draw_working_sets(run, unit, figures):
    """working-sets.png: per size (and offsets) and per replayed
    distribution, each routine's ticks per call and bytes per tick at each
    working set, the sets in the memory's order on the x axis (hot first,
    where the file has hot rows of the same benchmark)."""
    groups = list(where_groups(run, "ws").items())
    if not groups:
        return
    levels = level_order({ws for _, routines in groups for values in routines.values()
                          for ws in values}, run.context)
    labels = [level_text(run, ws, lines=True) for ws in levels]
    for index, page in enumerate(pages(groups, PANELS_PER_FIGURE // 2)):
        figure, axes = plt.subplots(len(page), 2, figsize=(WIDE, 3.4 * len(page) + 0.9),
                                    squeeze=False, layout="constrained")
        routines = []
        for row, ((what, mode, threads), values) in enumerate(page):
            for routine in [r for r in run.routines if r in values]:
                points = sorted((levels.index(ws), v) for ws, v in values[routine].items())
                xs = [x for x, _ in points]
                ticks = [unit.cycles(v.cycles) if v.cycles > 0 else float("nan")
                         for _, v in points]
                rate = [unit.per_cycle(v.bytes_per_cycle) if v.bytes_per_cycle is not None
                        else float("nan") for _, v in points]
                for column, ys in enumerate((ticks, rate)):
                    axes[row][column].plot(xs, ys, marker="o", markersize=4,
                                           color=run.colours[routine])
                routines.append(routine)
            for column, label in enumerate(("%s per call" % unit.name,
                                            "bytes per %s" % unit.single)):
                ax = axes[row][column]
                ax.set_xticks(range(len(levels)), labels)
                ax.set_xlim(-0.4, len(levels) - 0.6)
                if column == 0 and any(line_has_positive(line) for line in ax.get_lines()):
                    ax.set_yscale("log")
                    plain_log_axis(ax.yaxis)
                else:
                    ax.set_ylim(bottom=0)
                ax.set_ylabel(label)
                ax.set_title("%s, %s%s" % (what_text(what), mode,
                                           place_text(run, (None, threads))), fontsize="medium")
                ax.grid(True, which="major", alpha=0.3)
            axes[row][0].set_xlabel("working set (source and destination together)")
            axes[row][1].set_xlabel("working set (source and destination together)")
        legend_outside(figure, run, [r for r in run.routines if r in routines])
        figure.suptitle("%s per call and bytes per %s by working set\n%s"
                        % (unit.name, unit.single, run.describe()))
        caption = ("%s per call and bytes per %s of each routine as its calls walk working "
                   "sets of growing size (each level's region, source and destination "
                   "together, under its name), per size and per replayed distribution; hot: "
                   "the same buffers every call. A level a size does not fit is left out."
                   % (unit.name, unit.single))
        save(figures, figure, page_stem("working-sets", index), caption)


def line_has_positive(line):
    return any(math.isfinite(y) and y > 0 for y in line.get_ydata())


def bandwidth_ceiling(run):
    """The measured ceiling from the context: (1 thread's bytes per second
    or None, all threads' or None, how many threads all is or None)."""
    ctx = run.context
    one = number(ctx.get("bandwidth_1_thread_bytes_per_second"))
    every = number(ctx.get("bandwidth_all_threads_bytes_per_second"))
    count = number(ctx.get("bandwidth_all_threads_count"))
    return (one if one and one > 0 else None, every if every and every > 0 else None,
            int(count) if count and count >= 1 else None)


def ceiling_at(run, threads):
    """The ceiling of a thread count: the 1-thread one, the all-threads
    one, and between them the lesser of N times the 1-thread ceiling and the
    all-threads one; None where the context lacks what that takes."""
    one, every, count = bandwidth_ceiling(run)
    if threads == 1 and one:
        return one
    if count and threads == count and every:
        return every
    if one and every and count and 1 < threads < count:
        return min(threads * one, every)
    return None


# Columns of panels in threads.png: one per size (and working set); more
# wrap into further pairs of rows, THREAD_BLOCKS pairs a figure.
THREAD_COLUMNS = 3
THREAD_BLOCKS = 3


def draw_threads(run, unit, figures):
    """threads.png: per size (and working set), each routine's aggregate
    bandwidth against its thread count with the measured ceiling, and below
    it the ticks per call of each thread: the mean over threads, the band
    from the fewest to the most of any thread."""
    groups = list(where_groups(run, "threads").items())
    if not groups:
        return
    one, every, count = bandwidth_ceiling(run)
    per_page = THREAD_COLUMNS * THREAD_BLOCKS
    for index, page in enumerate(pages(groups, per_page)):
        columns = min(THREAD_COLUMNS, len(page))
        blocks = (len(page) + columns - 1) // columns
        figure, axes = plt.subplots(2 * blocks, columns,
                                    figsize=(max(3.9 * columns + 0.6, 9.0), 6.4 * blocks + 1.0),
                                    squeeze=False, layout="constrained")
        routines, banded, ceiling_drawn = [], False, False
        for slot, ((what, mode, ws), values) in enumerate(page):
            top = axes[2 * (slot // columns)][slot % columns]
            bottom = axes[2 * (slot // columns) + 1][slot % columns]
            counts = set()
            for routine in [r for r in run.routines if r in values]:
                points = sorted((n, v) for n, v in values[routine].items() if n is not None)
                colour = run.colours[routine]
                rate = [(n, v.bytes_per_second / 1e9) for n, v in points
                        if v.bytes_per_second is not None]
                if rate:
                    top.plot([n for n, _ in rate], [g for _, g in rate], marker="o",
                             markersize=4, color=colour)
                xs = [n for n, _ in points]
                bottom.plot(xs, [unit.cycles(v.cycles) for _, v in points], marker="o",
                            markersize=4, color=colour)
                spread = [(n, unit.cycles(v.thread_low), unit.cycles(v.thread_high))
                          for n, v in points if v.thread_low is not None
                          and v.thread_high is not None]
                if spread:
                    bottom.fill_between([n for n, _, _ in spread], [lo for _, lo, _ in spread],
                                        [hi for _, _, hi in spread], color=colour, alpha=0.2,
                                        linewidth=0)
                    banded = True
                counts.update(xs)
                routines.append(routine)
            if one or every:
                reach = max(counts | {count or 1})
                # Through each thread count measured, and finely between them
                # (the rule bends where N times the 1-thread ceiling meets
                # the all-threads one).
                xs = sorted({1, reach} | counts | {1 + (reach - 1) * i / 64 for i in range(65)})
                rule = [(n, ceiling_at(run, n)) for n in xs if n <= (count or 1)]
                rule = [(n, c / 1e9) for n, c in rule if c is not None]
                if len(rule) > 1:
                    top.plot([n for n, _ in rule], [c for _, c in rule], color="#555555",
                             linestyle="--", linewidth=1)
                ends = [(n, c / 1e9) for n, c in ((1, one), (count, every)) if n and c]
                top.plot([n for n, _ in ends], [c for _, c in ends], linestyle="none",
                         marker="D", markersize=6, color="#555555")
                ceiling_drawn = True
                if count:
                    counts.add(count)
            ticks = sorted(counts)
            for ax in (top, bottom):
                ax.set_xscale("log", base=2)
                ax.set_xticks(ticks, [str(t) for t in ticks])
                ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
                ax.set_xlim(ticks[0] / 1.25, ticks[-1] * 1.25)
                ax.grid(True, which="major", alpha=0.3)
                ax.set_xlabel("threads")
            top.set_ylim(bottom=0)
            top.set_ylabel("GB/s, all threads together")
            bottom.set_yscale("log")
            plain_log_axis(bottom.yaxis)
            bottom.set_ylabel("%s per call, per thread" % unit.name)
            title = "%s, %s%s" % (what_text(what), mode, place_text(run, (ws, None)))
            top.set_title(title, fontsize="medium")
            bottom.set_title(title, fontsize="medium")
        for slot in range(len(page), blocks * columns):
            axes[2 * (slot // columns)][slot % columns].axis("off")
            axes[2 * (slot // columns) + 1][slot % columns].axis("off")
        names = [r for r in run.routines if r in routines]
        handles = [plt.Line2D([], [], color=run.colours[r], marker="o", linewidth=2)
                   for r in names]
        if ceiling_drawn:
            handles.append(plt.Line2D([], [], color="#555555", marker="D", linestyle="--"))
            names.append("measured ceiling\n(memcpy over DRAM)")
        if banded:
            handles.append(matplotlib.patches.Patch(color="#999999", alpha=0.4))
            names.append("fewest to most ticks\nof any thread")
        figure.legend(handles, names, loc="upper left", bbox_to_anchor=(1.0, 0.98),
                      frameon=False, title="routine")
        figure.suptitle("Bandwidth against threads, and each thread's %s per call\n%s"
                        % (unit.name, run.describe()))
        caption = ("Above: each routine's bandwidth, all its threads' bytes over their mean "
                   "time, against the thread count. Below: %s per call, the mean over "
                   "threads, the band from the fewest to the most of any thread." % unit.name)
        if ceiling_drawn:
            caption += (" Diamonds: the ceiling measured at the start, memcpy over DRAM-sized "
                        "buffers on 1 thread and on all %s; dashed between them, the lesser of "
                        "N times the 1-thread ceiling and the all-threads one (a copy held in "
                        "the caches can pass it)." % (count or "allowed cores"))
        else:
            caption += " The file's context holds no measured bandwidth ceiling."
        save(figures, figure, page_stem("threads", index), caption)


def draw_relative(run, figures):
    """Bars for the twelve 2048-byte rows, lines for the size curves: each
    routine's ratio to the baseline, wherever a row has one (copysweep's
    ratio_to_baseline needs no row of the baseline itself)."""
    others = [r for r in run.order if run.where[r].routine != run.baseline
              and any(k[0] == r for k in run.points)]

    def ratio(routine, size, dst, src, mode):
        return run.ratio((routine, size, dst, src, None, mode), run.points)

    panels, curves_drawn = [], set()
    groups = curve_groups(run)
    # What a relative plot would show: the curves, copybench's rows.
    drawable = bool(groups) or any(key[0] in others and key[1:4] == (TABLE_SIZE,) + row
                                   and key[4] is None for key in run.points
                                   for row in TABLE_ROWS)
    for (dst, src, mode, place), curves in groups.items():
        if any(ratio(r, size, dst, src, mode) is not None
               for r in others if r in curves for size, _ in curves[r]):
            panels.append(("curve", (dst, src, mode, place), curves))
            curves_drawn.add((dst, src, mode, place))
    bars = []
    for mode in MODES:
        for place in place_order(run, [place_of(run, r) for r in others]):
            mine = [r for r in others if place_of(run, r) == place]
            rows = [(d, s) for d, s in TABLE_ROWS
                    if any(ratio(r, TABLE_SIZE, d, s, mode) is not None for r in mine)]
            # Bars unless the curves hold every row already.
            if rows and not all((d, s, mode, place) in curves_drawn for d, s in rows):
                bars.append(("bars", (mode, place, mine), rows))
    panels = bars + panels
    if not panels:
        if others and drawable:
            print("plot.py: no ratio to %s in %s (no ratio_to_baseline to it, and it was not "
                  "timed where the others were): no relative plot" % (run.baseline, run.path),
                  file=sys.stderr)
        return
    for index, page in enumerate(pages(panels, PANELS_PER_FIGURE // 2)):
        figure, axes = plt.subplots(len(page), 1, figsize=(WIDE, 3.8 * len(page) + 0.8),
                                    squeeze=False, layout="constrained")
        for row, (kind, what, data) in enumerate(page):
            ax = axes[row][0]
            if kind == "bars":
                mode, place, mine = what
                ratios = {routine: [ratio(routine, TABLE_SIZE, d, s, mode) for d, s in data]
                          for routine in mine}
                grouped_bars(ax, ratios, run.colours, bottom=1.0)
                ratio_axis(ax, [r for values in ratios.values() for r in values])
                ax.set_xticks(range(len(data)))
                ax.set_xticklabels(["%d/%d" % row_ for row_ in data])
                ax.set_xlabel("destination/source offset")
                ax.set_title("%d bytes, copybench's rows, %s%s"
                             % (TABLE_SIZE, mode, place_text(run, place)), fontsize="medium")
            else:
                dst, src, mode, place = what
                sizes, values = [], []
                for routine in [r for r in others if r in data]:
                    points = [(size, ratio(routine, size, dst, src, mode))
                              for size, _ in data[routine]]
                    points = [p for p in points if p[1] is not None]
                    ax.plot([p[0] for p in points], [p[1] for p in points], marker="o",
                            markersize=3, color=run.colours[routine])
                    sizes += [p[0] for p in points]
                    values += [p[1] for p in points]
                size_axis(ax, sizes)
                ratio_axis(ax, values)
                ax.set_title("destination offset %d, source offset %d, %s%s"
                             % (dst, src, mode, place_text(run, place)), fontsize="medium")
            ax.axhline(1.0, color=run.colours.get(run.baseline, "black"), linewidth=0.8)
            ax.set_ylabel("ticks relative to %s\n(log scale; below 1: faster)" % run.baseline)
            ax.grid(True, axis="y", alpha=0.3)
        legend_outside(figure, run, others, by_routine=True)
        figure.suptitle("Each routine's ticks per call relative to %s\n%s"
                        % (run.baseline, run.describe()))
        caption = ("Each routine's ticks per call over %s's at the same size and offsets, "
                   "on a log scale about 1: a bar or point below 1 is faster, above slower, "
                   "and twice as slow lies as far from 1 as twice as fast." % run.baseline)
        save(figures, figure, page_stem("relative", index), caption)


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


def ratio_norm(ratios):
    """One colour scale for ratios to the baseline: logarithmic and
    symmetric about 1 (a routine twice as slow as dark as one twice as
    fast), out to the farthest ratio within the fences of colour_limits."""
    logs = [math.log(r) for r in ratios if r > 0 and math.isfinite(r)]
    low, high = colour_limits(logs) if logs else (0.0, 0.0)
    reach = max(abs(low), abs(high), math.log(1.05))
    return matplotlib.colors.LogNorm(math.exp(-reach), math.exp(reach))


def draw_heatmap(run, size, mode, relative, shared, unit, cells, routines, figures):
    """One panel per routine.  Ticks: each panel its own colour scale, or
    with `shared` one for all.  Ratios: always one scale for all panels,
    diverging about 1 (see ratio_norm), so that a colour reads the same
    ratio in every panel."""
    dsts = 1 + max(max(d for d, _ in c) for c in cells.values())
    srcs = 1 + max(max(s for _, s in c) for c in cells.values())
    dsts, srcs = max(dsts, 16), max(srcs, 16)
    columns = min(4, len(routines))
    rows = (len(routines) + columns - 1) // columns
    figure, axes = plt.subplots(rows, columns, figsize=(4.4 * columns, 3.9 * rows + 0.9),
                                squeeze=False, layout="constrained")
    everything = [v for r in routines for v in cells[r].values()]
    if relative:
        norm = ratio_norm(everything)
        cmap = plt.get_cmap("RdBu_r").copy()
        cmap.set_bad("#dddddd")
    shared_limits = colour_limits(everything) if shared and not relative else None
    clipped_any = False
    beyond = {"above": False, "below": False}
    for index, routine in enumerate(routines):
        ax = axes[index // columns][index % columns]
        grid = [[cells[routine].get((d, s), float("nan")) for s in range(srcs)]
                for d in range(dsts)]
        if relative:
            low, high = norm.vmin, norm.vmax
        else:
            low, high = shared_limits or colour_limits(cells[routine].values())
            norm = matplotlib.colors.Normalize(low, high)
            cmap = plt.get_cmap("viridis").copy()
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
        beyond["above"] = beyond["above"] or bool(above)
        beyond["below"] = beyond["below"] or bool(below)
        if not relative:
            figure.colorbar(image, ax=ax, extend=extend_of(bool(above), bool(below)),
                            label="%s per call" % unit.name)
        ax.set_title(routine, color=run.colours[routine], fontweight="bold")
        ax.set_xlabel("source offset")
        ax.set_ylabel("destination offset")
        ax.set_xticks(range(0, srcs, 2 if srcs <= 16 else 4))
        ax.set_yticks(range(0, dsts, 2 if dsts <= 16 else 4))
    for index in range(len(routines), rows * columns):
        axes[index // columns][index % columns].axis("off")
    if relative:
        bar = figure.colorbar(image, ax=axes.ravel().tolist(), shrink=min(1.0, 0.35 * rows + 0.3),
                              extend=extend_of(beyond["above"], beyond["below"]),
                              label="ratio to %s (red slower, blue faster)" % run.baseline)
        ticks = log_ticks(norm.vmin, norm.vmax)
        bar.set_ticks(ticks, labels=[plain_number(t) for t in ticks])
        bar.ax.minorticks_off()
    what = ("ratio to %s" % run.baseline) if relative else "%s per call" % unit.name
    if relative:
        scale = "one colour scale for all, logarithmic about 1"
    else:
        scale = "one colour scale for all" if shared else "each panel its own colour scale"
    figure.suptitle("%s at %d bytes by offset, %s (%s)\n%s"
                    % (what[0].upper() + what[1:], size, mode, scale, run.describe()))
    caption = "%s at %d bytes for every destination and source offset, %s." % (
        what[0].upper() + what[1:], size, mode)
    if relative:
        caption += (" One colour scale for every panel, logarithmic and centred on 1 (white): "
                    "red takes longer than %s, blue less; as dark at 2 as at 0.5."
                    % run.baseline)
    if clipped_any:
        caption += (" A triangle marks a cell beyond the colour scale (clipped: "
                    "up above it, down below it).")
    stem = "%sheatmap-%d%s" % ("relative-" if relative else "", size, mode_suffix(mode))
    save(figures, figure, stem, caption)


def extend_of(above, below):
    """A colour bar's pointed ends for cells beyond its scale."""
    return {(False, False): "neither", (True, False): "max", (False, True): "min",
            (True, True): "both"}[(above, below)]


def draw_shifts(run, unit, figures):
    groups = collections.defaultdict(lambda: collections.defaultdict(list))
    for (routine, size, dst, src, shift, mode), value in run.points.items():
        if shift is not None:
            groups[(size, dst, src, mode)][routine].append((shift, unit.cycles(value.cycles)))
    if not groups:
        return
    keys = sorted(groups, key=lambda k: (MODES.index(k[3]) if k[3] in MODES else 9, k[:3]))
    for index, page in enumerate(pages(keys, PANELS_PER_FIGURE // 2)):
        figure, axes = plt.subplots(len(page), 1, figsize=(WIDE, 3.6 * len(page) + 0.8),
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
        # Each benchmark of the sweep pins its own distance (/shift:N): the
        # run's placement rule, spread or not, is not theirs.
        figure.suptitle("%s per call against the destination's distance from the source\n%s"
                        % (unit.name, run.describe(placement="each point at its own distance "
                                                             "(the x axis)")))
        save(figures, figure, page_stem("shift", index),
                     "%s per call against the distance between destination and source "
                     "within their 4 KiB pages (4K aliasing shows near 0)." % unit.name)


def draw_distributions(run, unit, figures):
    """Per mode, a row of ratios to the baseline and one of ticks per call,
    the distributions side by side (more than DISTRIBUTIONS_PER_PANEL wrap
    into further rows), one column of panels so that the figure keeps a
    width the report shows at full size."""
    if not run.dists:
        return
    names = sorted({key[1] for key in run.dists})
    modes = [m for m in MODES if any(key[2] == m for key in run.dists)]
    routines = [r for r in run.order if any(key[0] == r for key in run.dists)]
    others = [r for r in routines if r != run.baseline]
    chunks = pages(names, DISTRIBUTIONS_PER_PANEL)
    panels = [(mode, relative, chunk) for mode in modes for relative in (True, False)
              for chunk in chunks if others or not relative]
    figure, axes = plt.subplots(len(panels), 1, figsize=(WIDE, 3.3 * len(panels) + 0.8),
                                squeeze=False, layout="constrained")
    for (mode, relative, chunk), row in zip(panels, axes):
        ax = row[0]
        heights = {}
        for routine in others if relative else routines:
            keys = [(routine, name, mode) for name in chunk]
            heights[routine] = [run.ratio(key, run.dists) if relative else
                                unit.cycles(run.dists[key].cycles) if key in run.dists else None
                                for key in keys]
        # Both on log scales: ratios about 1, ticks per call from a power of
        # ten below the least (the distributions' sizes differ by design).
        drawn = [h for values in heights.values() for h in values]
        if relative:
            grouped_bars(ax, heights, run.colours, bottom=1.0)
            ratio_axis(ax, drawn)
        else:
            grouped_bars(ax, heights, run.colours, bottom=log_bars_axis(ax, drawn))
        ax.set_xticks(range(len(chunk)))
        ax.set_xticklabels(chunk, rotation=20, ha="right")
        ax.set_xlim(-0.6, max(len(chunk), min(len(names), DISTRIBUTIONS_PER_PANEL)) - 0.4)
        ax.set_ylabel(("ticks relative to %s\n(log scale; below 1: faster)" % run.baseline)
                      if relative else "%s per call\n(log scale)" % unit.name)
        ax.set_title("%s, %s" % (mode, "ratio to %s" % run.baseline if relative
                                 else "%s per call" % unit.name), fontsize="medium")
        ax.grid(True, axis="y", alpha=0.3)
        if relative:
            ax.axhline(1.0, color=run.colours.get(run.baseline, "black"), linewidth=0.8)
    legend_outside(figure, run, routines)
    figure.suptitle("Replayed copy size distributions: each routine relative to %s and its %s "
                    "per call\n%s" % (run.baseline, unit.name, run.describe()))
    caption = ("Each routine's mean %s per call over the replayed calls of each "
               "distribution, and its ratio to %s (below 1: faster), both on log scales, "
               "the ratios about 1." % (unit.name, run.baseline))
    save(figures, figure, "distributions", caption)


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
    JSON file's, the working folder, and copysweep's own beside the folder
    of these modules (sweep/distributions in the source tree,
    share/copysweep/distributions installed), with its recorded/ folder."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    shipped = [os.path.join(here, "distributions")]
    return (list(extra) + [os.path.dirname(os.path.abspath(run.path)), os.getcwd()] + shipped
            + [os.path.join(d, "recorded") for d in shipped])


def draw_distribution_sizes(run, extra_dirs, figures):
    names = sorted({key[1] for key in run.dists})
    if not names:
        return
    found, missing = {}, []
    for name in names:
        # copysweep names the file it replayed (distribution_file_NAME):
        # that one first, then the folders where such files are kept.
        recorded = run.context.get("distribution_file_" + name)
        weights = read_weights(str(recorded)) if recorded else None
        if weights is not None:
            found[name] = weights
            continue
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
    # The routines' colours, distinct from each other, in the same order.
    colours = COLOURS + EXTRA_COLOURS
    largest = max(max(i for i, w in enumerate(weights) if w > 0) for weights in found.values())
    # The axis ends a power of four past the largest size: each curve's last
    # step (a file's last size can hold a large share) stands clear of the
    # edge, and the curve runs on at 1 to it.
    end = 1
    while end < max(largest, 1) * 2:
        end *= 4
    for index, (name, weights) in enumerate(sorted(found.items())):
        total, running, shares = sum(weights), 0.0, []
        for w in weights:
            running += w
            shares.append(running / total)
        ax.step(list(range(len(shares))) + [end], shares + [1.0], where="post", label=name,
                color=colours[index % len(colours)])
    for size in (64, 256):
        ax.axvline(size, color="grey", linewidth=0.8, linestyle=":")
    # Sizes from 0 (a copy of nothing is a size too): linear up to 1, log 2
    # above, no negative half.
    ax.set_xscale("symlog", base=2, linthresh=1, linscale=0.5)
    ax.set_xlim(0, end)
    step = 1 if end <= 1 << 10 else 2
    ticks = [0] + [1 << p for p in range(0, end.bit_length(), step)]
    ax.set_xticks(ticks, [size_text(t) for t in ticks])
    ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.set_xlabel("size (bytes)")
    ax.set_ylabel("share of calls of this size or smaller")
    ax.set_ylim(0, 1.02)
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False,
              title="distribution")
    figure.suptitle("What was replayed: cumulative share of calls by size\n%s"
                    % run.describe())
    save(figures, figure, "distribution-sizes",
                 "The replayed distributions: share of calls at or below each size "
                 "(dotted: 64 and 256 bytes).")


# The comparison of two runs (plotting/change.py): one row per benchmark in
# a panel; beyond CHANGE_ROWS benchmarks, first an overview (a row per
# routine, every benchmark of it a point), then a panel per routine, each
# of at most CHANGE_ROWS rows (those called first, then the surest),
# CHANGE_PANELS panels per figure.
CHANGE_ROWS = 40
CHANGE_PANELS = 3
VERDICT_COLOURS = dict(zip(VERDICTS, ("#1a7f37", "#c62828", "#4a6fa5", "#9a9a9a")))
# The ticks of a change's axis: round ratios on either side of 1.
CHANGE_TICKS = ((0.99, 1.01), (0.98, 1.02), (0.95, 1.05), (0.9, 1.1), (0.8, 1.25), (0.5, 2.0),
                (0.25, 4.0), (0.1, 10.0), (0.01, 100.0))
# The axis reaches at most this far either side of 1; an interval beyond is
# drawn to the axis's end.
CHANGE_REACH = 100.0
# Where the changes called are small, the axis reaches this far, so that
# they read apart from 1: the wide intervals of noisy benchmarks that were
# not called are drawn to its ends (a point beyond, as a triangle there).
CHANGE_SMALL_REACH = 1.2


def readable_names(names):
    """(labels, the parts dropped): the names without the parts that every
    one of them holds (the same size, the same routine), in the order of
    the first; a lone name whole."""
    split = [name.split("/") for name in names]
    if len(split) < 2:
        return list(names), []
    common = set(split[0]).intersection(*split[1:])
    return (["/".join(p for p in parts if p not in common) for parts in split],
            [p for p in split[0] if p in common])


def routine_order(comparison):
    """The comparison's routines, those with more changes called first, the
    rest in the runs' order."""
    routines = {row.routine for row in comparison.rows}
    order = [r for r in comparison.after.order + comparison.before.order if r in routines]
    order = list(dict.fromkeys(order)) + sorted(routines - set(order))
    calls = collections.Counter(row.routine for row in comparison.rows if row.called())
    return sorted(order, key=lambda r: -calls[r])


def change_panels(comparison):
    """[(routine or None, rows shown, how many rows it stands for)]: all
    benchmarks in one panel, or beyond CHANGE_ROWS one panel per routine,
    each capped at CHANGE_ROWS rows in the comparison's order (the surest
    first)."""
    rows = comparison.rows
    routines = {row.routine for row in rows}
    if len(rows) <= CHANGE_ROWS or len(routines) == 1:
        groups = [(None, rows)]
    else:
        # Beyond the overview, the routines with a change called, one by one.
        called = {row.routine for row in rows if row.called()}
        groups = [(routine, [row for row in rows if row.routine == routine])
                  for routine in routine_order(comparison) if routine in called]
    panels = []
    for routine, members in groups:
        shown = members
        if len(members) > CHANGE_ROWS:
            ranked = sorted(members, key=lambda row: (row.called() is None, sureness(row)))
            kept = {id(row) for row in ranked[:CHANGE_ROWS]}
            shown = [row for row in members if id(row) in kept]
        panels.append((routine, shown, len(members)))
    return panels


def change_reach(changes):
    """How far either side of 1 a change's axis reaches (a log of a factor):
    past the farthest figure drawn, and the farthest interval end of a
    change called, at least 1.05 and at most CHANGE_REACH; but where every
    change called lies within CHANGE_SMALL_REACH, no farther than that."""
    changes = [c for c in changes if c is not None]
    logs = lambda xs: [abs(math.log(x)) for x in xs if x is not None and 0 < x < math.inf]
    calls = [c for c in changes if c.verdict in (FASTER, SLOWER)]
    ends = logs([c.value for c in changes] + [x for c in calls for x in (c.low, c.high)])
    # Without calls, a change's interval is what there is to read.
    if not calls:
        ends += logs([x for c in changes for x in (c.low, c.high)])
    reach = max([math.log(1.05)] + ends) * 1.1
    called_reach = max([math.log(CHANGE_SMALL_REACH)] + [x * 1.1 for x in logs(
        [v for c in calls for v in (c.value, c.low, c.high)])])
    return min(reach, called_reach, math.log(CHANGE_REACH))


def change_ticks(ax, reach):
    """Round ratios on a change's axis: 1 and, farthest first, those at
    least a fifth of the axis's half from 1 and from the others."""
    kept = [0.0]
    for below, above in reversed(CHANGE_TICKS):
        if math.log(above) <= reach and all(abs(math.log(above) - k) >= reach / 5 for k in kept):
            kept.append(math.log(above))
    ticks = sorted([1.0] + [t for below, above in CHANGE_TICKS if math.log(above) in kept
                            for t in (below, above)])
    ax.set_xticks(ticks, [plain_number(t) for t in ticks])
    ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())


def change_axis(ax, reach, label, least):
    """A change's axis: log, centred on 1, a line at 1 and dotted lines at
    the least effect either way."""
    ax.axvline(1.0, color="black", linewidth=0.8)
    for bound in (1 / (1 + least), 1 + least):
        ax.axvline(bound, color="black", linewidth=0.8, linestyle=":")
    ax.set_xscale("log")
    ax.set_xlim(math.exp(-reach), math.exp(reach))
    change_ticks(ax, reach)
    ax.set_xlabel(label)
    ax.grid(True, axis="x", alpha=0.3)


def draw_change_column(ax, changes, missing, reach, label, least=0.0):
    """One panel's column: a point per row at its change, its interval as
    an error bar, coloured by verdict, on a log axis centred on 1 with
    dotted lines at the least effect, 1 / (1 + least) and 1 + least; a
    point beyond the axis a triangle at its end; where a row has no change,
    the row's text of `missing` in its place."""
    low_end, high_end = math.exp(-reach), math.exp(reach)
    for verdict, colour in VERDICT_COLOURS.items():
        points = [(y, c) for y, c in enumerate(changes) if c is not None and c.verdict == verdict]
        with_bars = [(y, c) for y, c in points if c.low is not None]
        if with_bars:
            xs = [min(max(c.value, low_end), high_end) for _, c in with_bars]
            below = [x - min(max(c.low, low_end), x) for x, (_, c) in zip(xs, with_bars)]
            above = [max(min(c.high, high_end), x) - x for x, (_, c) in zip(xs, with_bars)]
            inside = [i for i, (_, c) in enumerate(with_bars) if low_end <= c.value <= high_end]
            ax.errorbar([xs[i] for i in inside], [with_bars[i][0] for i in inside],
                        xerr=[[below[i] for i in inside], [above[i] for i in inside]], fmt="o",
                        markersize=4, color=colour, ecolor=colour, elinewidth=1.2, capsize=2)
            for marker, side in (("<", lambda c: c.value < low_end),
                                 (">", lambda c: c.value > high_end)):
                beyond = [(x, y) for x, (y, c) in zip(xs, with_bars) if side(c)]
                if beyond:
                    ax.plot([x for x, _ in beyond], [y for _, y in beyond], linestyle="none",
                            marker=marker, markersize=6, color=colour)
        bare = [(y, c) for y, c in points if c.low is None]
        if bare:
            ax.plot([min(max(c.value, low_end), high_end) for _, c in bare],
                    [y for y, _ in bare], linestyle="none", marker="o", markersize=5,
                    markerfacecolor="none", markeredgecolor=colour)
    for y, (c, text) in enumerate(zip(changes, missing)):
        if c is None:
            ax.text(1.0, y, text, ha="center", va="center", fontsize="x-small",
                    color=VERDICT_COLOURS["unknown"],
                    bbox=dict(boxstyle="square,pad=0.1", facecolor="white", edgecolor="none"))
    change_axis(ax, reach, label, least)
    ax.set_ylim(len(changes) - 0.5, -0.5)


def change_columns_of(comparison):
    """[(axis label, the row's change, its text where it has none)]: the
    time's change, and the ratio's where the runs have ratios."""
    units = {row.unit for row in comparison.rows}
    unit = units.pop() if len(units) == 1 else "time"
    columns = [("%s per call, AFTER \u00f7 BEFORE (left of 1: faster)" % unit,
                lambda row: row.change, lambda row: "ticks not above 0")]
    if any(row.ratio_change is not None for row in comparison.rows):
        columns.append(("ratio to %s, AFTER \u00f7 BEFORE (left of 1: faster)"
                        % comparison.baseline, lambda row: row.ratio_change,
                        lambda row: "the baseline" if row.routine == comparison.baseline
                        else "no ratio"))
    return columns


def comparison_lines(comparison):
    """The title and the verdict, wrapped for a figure."""
    verdict = comparison.verdict()
    return [textwrap.fill(comparison.title(), 100),
            textwrap.fill(sentence(verdict), 100)]


def draw_change_overview(comparison, figures, columns):
    """compare.png of a comparison of many benchmarks: a row per routine,
    each of its benchmarks' changes a point (grey where not called, in the
    verdict's colour where called), and the count of its calls beside it."""
    routines = routine_order(comparison)
    figure, axes = plt.subplots(1, len(columns), squeeze=False,
                                figsize=(10.5 if len(columns) > 1 else 8.0,
                                         0.42 * len(routines) + 2.6), layout="constrained")
    for column, (label, of, _) in enumerate(columns):
        ax = axes[0][column]
        changes = [of(row) for row in comparison.rows]
        reach = change_reach(changes)
        low_end, high_end = math.exp(-reach), math.exp(reach)
        for y, routine in enumerate(routines):
            mine = [of(row) for row in comparison.rows if row.routine == routine]
            mine = [c for c in mine if c is not None]
            # Spread a routine's points over its row, so that they do not hide
            # each other.
            for i, c in enumerate(sorted(mine, key=lambda c: c.verdict in (FASTER, SLOWER))):
                x = min(max(c.value, low_end), high_end)
                is_called = c.verdict in (FASTER, SLOWER)
                ax.plot([x], [y + 0.5 * ((i * 0.618) % 1 - 0.5)], linestyle="none",
                        marker="o", markersize=4 if is_called else 2.5,
                        color=VERDICT_COLOURS[c.verdict if is_called else UNKNOWN],
                        alpha=1.0 if is_called else 0.5)
            calls = sum(c.verdict in (FASTER, SLOWER) for c in mine)
            if not mine and column and routine == comparison.baseline:
                ax.text(1.0, y, "the baseline", ha="center", va="center", fontsize="x-small",
                        color=VERDICT_COLOURS[UNKNOWN])
            if mine:
                ax.annotate("%d of %d called" % (calls, len(mine)), (1.0, y),
                            xycoords=("axes fraction", "data"), xytext=(4, 0),
                            textcoords="offset points", va="center", fontsize="x-small",
                            color="black" if calls else "#777777")
        change_axis(ax, reach, label, comparison.least)
        ax.set_ylim(len(routines) - 0.5, -0.5)
        ax.set_yticks(range(len(routines)), routines if column == 0 else [""] * len(routines),
                      fontsize="small")
    handles = [plt.Line2D([], [], color=VERDICT_COLOURS[v], marker="o", linestyle="none")
               for v in (FASTER, SLOWER, UNKNOWN)]
    figure.legend(handles, ["called faster", "called slower", "not called"], loc="upper left",
                  bbox_to_anchor=(1.0, 0.98), frameon=False)
    figure.suptitle("\n".join(comparison_lines(comparison)), fontsize="medium")
    save(figures, figure, "compare",
         "Every benchmark's change of %s%s from BEFORE to AFTER, a point in its routine's "
         "row: coloured where called, grey where not; a point beyond the axis at its end; "
         "dotted: the least change called, \u00b1%s. Each routine with a change called, its "
         "benchmarks one by one, the called and the surest first, in the figures after this "
         "one; every benchmark in compare.txt."
         % (columns[0][0].split(" per call")[0],
            " and of its ratio to %s" % comparison.baseline if len(columns) > 1 else "",
            least_text(comparison.least)))


def draw_change(comparison, figures):
    """compare.png (compare-2.png, ... beyond CHANGE_PANELS panels): each
    benchmark's change of time (core cycles per call) from BEFORE to AFTER,
    and of its ratio to the baseline where both runs have it, with their
    intervals; beyond CHANGE_ROWS benchmarks compare.png is the overview
    (draw_change_overview) and the panels follow it."""
    if not comparison.rows:
        return
    columns = change_columns_of(comparison)
    ratios = len(columns) > 1
    panels = change_panels(comparison)
    grouped = len(comparison.rows) > CHANGE_ROWS and len({r.routine for r in comparison.rows}) > 1
    first = 0
    if grouped:
        draw_change_overview(comparison, figures, columns)
        first = 1
        if not panels:
            return
    reaches = [change_reach([of(row) for _, rows, _ in panels for row in rows])
               for _, of, _ in columns]
    names = [row.name for row in comparison.rows]
    labels, dropped = readable_names(names)
    label_of = dict(zip(names, labels))
    for index, page in enumerate(pages(panels, CHANGE_PANELS), first):
        heights = [0.24 * len(rows) + 1.1 for _, rows, _ in page]
        figure, axes = plt.subplots(len(page), len(columns), squeeze=False,
                                    figsize=(10.5 if ratios else 8.0, sum(heights) + 1.4),
                                    gridspec_kw={"height_ratios": heights},
                                    layout="constrained")
        capped = False
        for (routine, rows, total), line in zip(page, axes):
            # A routine's panel names it in its title, not in each row.
            labels = [label_of[row.name].split("/", 1)[-1] if grouped else label_of[row.name]
                      for row in rows]
            for column, ((label, of, missing), reach) in enumerate(zip(columns, reaches)):
                ax = line[column]
                draw_change_column(ax, [of(row) for row in rows], [missing(row) for row in rows],
                                   reach, label, comparison.least)
                ax.set_yticks(range(len(rows)), labels if column == 0 else [""] * len(rows),
                              fontsize="small")
            title = routine or ""
            if len(rows) < total:
                capped = True
                title += "%s%d of %d shown: those called first, then the surest" % (
                    ", " if title else "", len(rows), total)
            if title:
                line[0].set_title(title, fontsize="medium", loc="left")
        handles = [plt.Line2D([], [], color=colour, marker="o", linestyle="none")
                   for colour in VERDICT_COLOURS.values()]
        figure.legend(handles, ["not called" if v == SAME else v for v in VERDICT_COLOURS],
                      loc="upper left", bbox_to_anchor=(1.0, 0.98), frameon=False,
                      title="verdict")
        lines = comparison_lines(comparison)
        if dropped:
            lines.append("every benchmark: " + "/".join(dropped))
        figure.suptitle("\n".join(lines), fontsize="medium")
        caption = ("Each benchmark's %s per call in AFTER over BEFORE%s, with its 95%% "
                   "interval, on a log scale centred on 1 (left: faster), the surest change "
                   "at the top; coloured by verdict, a hollow point without an interval, a "
                   "triangle at the axis's end for a point beyond it. Dotted: the least change "
                   "called, \u00b1%s%s." % (
                       columns[0][0].split(" per call")[0],
                       " and its ratio to %s likewise" % comparison.baseline if ratios else "",
                       least_text(comparison.least),
                       ", as either run is one process" if comparison.single else ""))
        if capped:
            caption += (" Panels of more than %d benchmarks show %d of them (every one is in "
                        "compare.txt)." % (CHANGE_ROWS, CHANGE_ROWS))
        save(figures, figure, page_stem("compare", index), caption)
