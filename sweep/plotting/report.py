"""The report page, index.html: what the run found first, as a figure
(findings.png) and a table of each routine's ratio per size band, then in
words; then the verdicts on its calibration, copybench's twelve rows and
the distributions as tables, every figure with its caption, and the run's
context.  Of two runs compared, the table compare.txt and a page of its
own."""
import collections
import html
import os
import re

from .change import (FALSE_CALLS, SAME, change_text, figure_text, least_text, sentence,
                     verdict_text)
from .figures import (OutputFailed, band_figure, band_keys, bandwidth_ceiling, ceiling_at,
                      findings_table, hot_routines, level_text, what_text, where_groups)
from .results import (LAST_BENCHMARK, MODES, TABLE_ROWS, TABLE_SIZE, covers_processes,
                      geometric_mean, level_order, number, short_name)

# A table's cell is shaded where its ratio to the baseline is more than this
# share above 1 (slower) or below it (faster).
SHADE_MARGIN = 0.05
# A routine is "fastest" only where its interval lies wholly below every
# other routine's (the baseline's at exactly 1): those whose intervals
# overlap the lowest one's tie with it, as do all where an interval is
# missing (see leaders()).

# The limits by which the calibration of an older file, one without
# copysweep's own verdicts, is judged (older_verdicts; copysweep's own are
# sweep/verdicts.h's):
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
# - the store limit (core cycles of a store-only loop) moving by more than
#   10% between the start and the end: the clock does not move it, a thread
#   that shares the core does.
STORE_LIMIT_MOVE_LIMIT = 0.10


def calibration_figures(run):
    """{quantity: (value, where it comes from)} for the calibration's
    figures that the verdicts judge and the calibration table shows: each
    from one place, so that both read the same number.  The floor is
    calibration/floor's row where the file has it: that benchmark is timed
    as every copy is (the mean of its batches, and the statistic of its
    repetitions); the context's calibration_floor_ticks_per_call is another
    measurement (the median of batches at the start), used only without
    the row."""
    ctx, end, out = run.context, run.calibration_end, collections.OrderedDict()

    def either(key, counter):
        """A figure over the run: the context's, else the end row's."""
        if key in ctx:
            return ctx[key], "the context"
        return end.get(counter), "over the run, from the calibration/end row"

    row = run.calibration.get("calibration/floor")
    if row is not None:
        out["floor"] = (row.cycles, "calibration/floor's row, timed as the copies are")
    elif number(ctx.get("calibration_floor_ticks_per_call")) is not None:
        out["floor"] = (number(ctx["calibration_floor_ticks_per_call"]),
                        "the context's calibration_floor_ticks_per_call (no calibration/floor "
                        "row in the file)")
    for name, value, source in (
            ("ticks per core cycle", ctx.get("calibration_tsc_ticks_per_core_cycle"),
             "the context, at the start"),
            ("ticks per core cycle at the end", end.get("ticks_per_core_cycle"),
             "the calibration/end row"),
            ("lowest ticks per core cycle",) + either(
                "calibration_tsc_ticks_per_core_cycle_min", "ticks_per_core_cycle_low"),
            ("highest ticks per core cycle",) + either(
                "calibration_tsc_ticks_per_core_cycle_max", "ticks_per_core_cycle_high"),
            ("linearity error", ctx.get("calibration_linearity_error"), linearity_source(ctx)),
            ("drift", ctx.get("calibration_drift", end.get("calibration_drift")),
             "between the start and the calibration/end row")):
        if number(value) is not None:
            out[name] = (number(value), source)
    return out


def linearity_source(ctx):
    """Where the linearity error comes from: the context's own words
    (calibration_linearity: what was timed, in batches of how many calls,
    before a colon and how the error is taken)."""
    text = str(ctx.get("calibration_linearity") or "").split(":")[0].strip()
    return ("the context: %s" % text if text else
            "the context's calibration_linearity_error")


def store_limit(run):
    """The store limit from the context: (core cycles for 2048 bytes, the
    widest store's bytes or None), or None where the run measured none."""
    cycles = number(run.context.get("store_limit_core_cycles_2048"))
    if cycles is None or cycles <= 0:
        return None
    width = number(run.context.get("store_limit_width_bytes"))
    return cycles, int(width) if width else None


def core_cycles(run, value):
    """A value's ticks per call in core cycles, through the ticks per core
    cycle measured beside its row (else the calibration's); None without
    either."""
    per_cycle = value.ticks_per_core_cycle or number(
        run.context.get("calibration_tsc_ticks_per_core_cycle"))
    if not per_cycle or per_cycle <= 0 or value.cycles is None:
        return None
    return value.cycles / per_cycle


def store_limit_row(run, table, keys, routines):
    """The row under the 2048-byte table: each routine's fewest core cycles
    over those rows as a multiple of the store limit, with the row it is
    from; or, where the context has no store limit, one cell saying so."""
    limit = store_limit(run)
    heading = "<th>fewest core cycles \u00f7 store limit</th>"
    if limit is None:
        return ('<tr>%s<td class="text" colspan="%d">no store limit in the context (no '
                'store_limit_core_cycles_2048: a copysweep that did not measure it)</td></tr>'
                % (heading, len(routines)))
    cells = []
    for routine in routines:
        found = [(core_cycles(run, table[(routine,) + key]), key) for key in keys
                 if (routine,) + key in table]
        found = [(c, key) for c, key in found if c is not None]
        if not found:
            cells.append(cell("\u2013"))
            continue
        cycles, key = min(found)
        cells.append(cell("%.2f at %d/%d" % (cycles / limit[0], key[1], key[2])))
    return "<tr>%s%s</tr>" % (heading, "".join(cells))


def store_limit_text(run):
    """What the store-limit row means, in a sentence or two."""
    limit = store_limit(run)
    if limit is None:
        return ("<p>No store limit: the context holds no store_limit_core_cycles_2048, so no "
                "routine is measured against the fewest core cycles a copy can take.</p>")
    cycles, width = limit
    return ("<p>The store limit: %.2f core cycles for 2048 bytes, a loop of %s stores and no "
            "loads, in L1 (the context's store_limit_core_cycles_2048). The last row is each "
            "routine's fewest core cycles at 2048 bytes over it (its ticks per call over the "
            "ticks per core cycle measured beside the row; the offsets it is from after "
            "\u201cat\u201d): <strong>1.0 is the core's store limit, and no copy can go below "
            "it</strong>; 1.25 takes a quarter longer than storing the bytes alone.</p>"
            % (cycles, "%d-byte" % width if width else "the widest"))


def gigabytes(rate):
    return "%.1f GB/s" % (rate / 1e9)


def limits_rows(run):
    """The calibration table's rows of the limits measured beside the
    calibration: [(name, figure, from)], the store limit (or that there is
    none) and the bandwidth ceiling where the run measured one."""
    ctx, rows = run.context, []
    limit = store_limit(run)
    if limit is None:
        rows.append(("store limit", "none", "the context has no store_limit_core_cycles_2048"))
    else:
        source = str(ctx.get("store_limit") or "the context").split(":")[-1].strip()
        rows.append(("store limit", "%.2f core cycles for 2048 bytes" % limit[0],
                     "the context's store_limit_core_cycles_2048: " + source))
        if limit[1]:
            rows.append(("store width", "%d bytes" % limit[1],
                         "the context's store_limit_width_bytes: the widest store the "
                         "loop uses"))
    one, every, count = bandwidth_ceiling(run)
    if one:
        rows.append(("bandwidth ceiling, 1 thread", gigabytes(one),
                     "the context's bandwidth_1_thread_bytes_per_second: memcpy over a "
                     "DRAM-sized buffer"))
    if every:
        cores = ("%d allowed core%s" % (count, "" if count == 1 else "s") if count
                 else "allowed cores")
        rows.append(("bandwidth ceiling, all threads (%s)" % cores, gigabytes(every),
                     "the context's bandwidth_all_threads_bytes_per_second: the same on all "
                     "%s at once" % cores))
    return rows


def level_ratio(run, values, routine, at):
    """A routine's ratio to the baseline at one working set or thread count
    of a group (values: {routine: {at: Value}}): copysweep's where it is to
    the baseline asked for, else its ticks over the baseline's there."""
    value = values[routine][at]
    if routine == run.baseline:
        return 1.0
    if value.ratio is not None and run.ratio_counter_usable:
        return value.ratio
    base = values.get(run.baseline, {}).get(at)
    if base is None or not base.cycles or base.cycles <= 0:
        return None
    return value.cycles / base.cycles


def working_set_tables(run, unit):
    """Per mode (and thread count) at 2048 bytes: a row per working set, a
    column per routine, each cell its ticks per call and ratio to the
    baseline."""
    out = []
    groups = [(key, values) for key, values in where_groups(run, "ws").items()
              if key[0][0] == "size" and key[0][1] == TABLE_SIZE]
    # One pair of offsets per mode and thread count: 0/0 where there is one.
    chosen = {}
    for (what, mode, threads), values in groups:
        best = chosen.get((mode, threads))
        if best is None or (what[2:] == (0, 0)) > (best[0][2:] == (0, 0)):
            chosen[(mode, threads)] = (what, values)
    for (mode, threads), (what, values) in chosen.items():
        levels = [ws for ws in run_levels(run, values)]
        routines = [r for r in run.routines if r in values]
        caption = ("%s per call at %s, %s%s, by working set; in brackets the ratio to %s"
                   % (unit.name, what_text(what), mode,
                      ", %d threads" % threads if threads else "", run.baseline))
        rows = ['<table class="results"><caption>%s</caption><tr><th>working set</th>'
                % html.escape(caption)]
        rows += ['<th style="color:%s">%s</th>' % (run.colours[r], html.escape(r))
                 for r in routines]
        rows.append("</tr>")
        for ws in levels:
            rows.append("<tr><th>%s</th>" % html.escape(level_text(run, ws)))
            for routine in routines:
                value = values[routine].get(ws)
                if value is None:
                    rows.append(cell("\u2013"))
                    continue
                ratio = level_ratio(run, values, routine, ws)
                rows.append(cell("%.1f" % unit.cycles(value.cycles)
                                 + ("  (%.2f)" % ratio if ratio is not None else ""),
                                 shade(ratio)))
            rows.append("</tr>")
        rows.append("</table>")
        out.append("\n".join(rows))
    return out


def run_levels(run, values):
    """The working sets of a group, in the memory's order."""
    return level_order({ws for per in values.values() for ws in per}, run.context)


def thread_tables(run):
    """Per size (and working set, mode): a row per thread count, a column
    per routine, each cell its bandwidth of all threads together and its
    share of the measured ceiling at that count where copysweep gives one
    (rows of the DRAM working set)."""
    out = []
    for (what, mode, ws), values in where_groups(run, "threads").items():
        counts = sorted({n for per in values.values() for n in per if n is not None})
        routines = [r for r in run.routines if r in values]
        if not counts or not any(v.bytes_per_second for per in values.values()
                                 for v in per.values()):
            continue
        caption = ("GB/s of all threads together at %s, %s%s; in brackets, for rows of the "
                   "DRAM working set, their share of the measured DRAM ceiling at that thread "
                   "count (a copy that stays in a cache is not held to it)"
                   % (what_text(what), mode, ", working set %s" % level_text(run, ws)
                      if ws else ""))
        rows = ['<table class="results"><caption>%s</caption><tr><th>threads</th>'
                % html.escape(caption)]
        rows += ['<th style="color:%s">%s</th>' % (run.colours[r], html.escape(r))
                 for r in routines]
        rows.append("<th>ceiling</th></tr>")
        for n in counts:
            rows.append("<tr><th>%d</th>" % n)
            ceiling = ceiling_at(run, n)
            for routine in routines:
                value = values[routine].get(n)
                if value is None or value.bytes_per_second is None:
                    rows.append(cell("\u2013"))
                    continue
                share = value.share  # copysweep's bandwidth_share: DRAM rows only
                rows.append(cell(gigabytes(value.bytes_per_second)
                                 + ("  (%.0f%%)" % (share * 100) if share is not None else "")))
            rows.append(cell(gigabytes(ceiling) if ceiling else "\u2013"))
            rows.append("</tr>")
        rows.append("</table>")
        out.append("\n".join(rows))
    return out


def write_page(lines, out_dir, figures):
    """Closes the page of `lines` and writes it as out_dir/index.html."""
    path = os.path.join(out_dir, "index.html")
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines + ["</body></html>"]) + "\n")
    except OSError as error:
        raise OutputFailed("cannot write %s: %s" % (path, error.strerror or error))
    figures.written.append(path)


def shade(ratio):
    return ("slower" if ratio and ratio > 1 + SHADE_MARGIN else
            "faster" if ratio and ratio < 1 - SHADE_MARGIN else None)


VERDICT_KINDS = ("ok", "note", "warning", "spoilt")


def own_verdicts(run):
    """[(verdict, text)]: copysweep's own verdicts on its readings of the
    machine (sweep/verdicts.h), as its calibration/end row holds them: the
    row has a counter verdicts, and its label one verdict a line, "KIND:
    TEXT".  The console said the same lines.  None for a file without
    them (an older copysweep's, or one whose run ended early)."""
    end = run.calibration_end
    if number(end.get("verdicts")) is None:
        return None
    out = []
    for line in str(end.get("label", "")).split("\n"):
        kind, _, text = line.partition(": ")
        if kind in VERDICT_KINDS and text:
            out.append((kind, text))
    return out


def verdicts(run):
    """[(verdict, text)] on the calibration and the context, verdict "ok",
    "note", "warning" or "spoilt" (a reading set aside): the calibration's
    as copysweep judged them (own_verdicts), else, for an older file, as
    its figures are judged here (older_verdicts); then what the context
    says of the run."""
    own = own_verdicts(run)
    return (older_verdicts(run) if own is None else own) + context_verdicts(run)


def older_verdicts(run):
    """The calibration's verdicts of a file that holds none of copysweep's
    own: its figures against the limits it was written with."""
    ctx, out, end = run.context, [], run.calibration_end
    figures = calibration_figures(run)

    def figure(name):
        return figures.get(name, (None, None))[0]

    floor = figure("floor")
    if floor is not None:
        if floor > FLOOR_LIMIT_TICKS:
            out.append(("warning", "calibration floor %.2f TSC ticks per call, above %g: the "
                        "harness costs as much as a small copy" % (floor, FLOOR_LIMIT_TICKS)))
        else:
            out.append(("ok", "calibration floor %.2f TSC ticks per call (what the harness adds "
                        "to every call; from %s)" % (floor, figures["floor"][1])))
    per_cycle = figure("ticks per core cycle")
    low, high = figure("lowest ticks per core cycle"), figure("highest ticks per core cycle")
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
    linearity = figure("linearity error")
    if linearity is not None:
        if abs(linearity) > LINEARITY_LIMIT:
            out.append(("warning", "linearity error %.1f%%, above %g%%: the harness's cost per "
                        "call is not the same for short and long work"
                        % (abs(linearity) * 100, LINEARITY_LIMIT * 100)))
        else:
            out.append(("ok", "linearity error %.1f%%" % (abs(linearity) * 100)))
    # A run of processes: the context is the first process's; the others'
    # linearity errors are in calibration_linearity_error_by_process.
    each = [number(v.strip()) for v in
            str(ctx.get("calibration_linearity_error_by_process") or "").split(";")]
    for index, error in enumerate(each):
        if (error is not None and abs(error) > LINEARITY_LIMIT
                and not (index == 0 and linearity is not None)):
            out.append(("warning", "linearity error %.1f%% in process %d, above %g%%: the "
                        "harness's cost per call was not the same for short and long work "
                        "while that process ran (counted from 0, as the rows count)"
                        % (abs(error) * 100, index, LINEARITY_LIMIT * 100)))
    drift = figure("drift")
    if drift is not None:
        if abs(drift) > DRIFT_LIMIT:
            out.append(("warning", "drift %.1f%% between the calibration at the start and at "
                        "the end, above %g%%: the machine's speed changed during the run"
                        % (abs(drift) * 100, DRIFT_LIMIT * 100)))
        else:
            out.append(("ok", "drift %.1f%% between the calibration at the start and at the "
                        "end" % (abs(drift) * 100)))
    moved = number(end.get("store_limit_moved"))
    if moved is not None:
        text = "store limit %.1f%% apart at the start and at the end" % (abs(moved) * 100)
        start, last = (number(end.get("store_limit_core_cycles_" + k)) for k in ("start", "end"))
        if start is not None and last is not None:
            text += " (%.1f and %.1f core cycles for 2048 bytes)" % (start, last)
        if abs(moved) > STORE_LIMIT_MOVE_LIMIT:
            out.append(("warning", text + ", above %g%%: most likely another thread shared the "
                        "core for part of the run; run again on another core or merge several "
                        "processes" % (STORE_LIMIT_MOVE_LIMIT * 100)))
        else:
            out.append(("ok", text))
    if ctx.get("calibration_warning"):
        out.append(("warning", "copysweep: %s" % ctx["calibration_warning"]))
    label = str(end.get("label", ""))
    if label.startswith("warning") and drift is None:
        out.append(("warning", "copysweep: %s" % label.partition(":")[2].strip()))
    # A run of processes: the aggregate's drift is the mean of theirs, so
    # each process's own end is judged too.
    for row in run.process_ends:
        own = number(row.get("calibration_drift"))
        if own is not None and abs(own) > DRIFT_LIMIT and (drift is None
                                                          or abs(drift) <= DRIFT_LIMIT):
            out.append(("warning", "drift %.1f%% in process %d between the calibration at its "
                        "start and at its end, above %g%%: the machine's speed changed while "
                        "that process ran" % (abs(own) * 100, int(number(row["process"])),
                                              DRIFT_LIMIT * 100)))
    return out


def context_verdicts(run):
    """[(verdict, text)] on what the context and the rows say of the run:
    merged processes, lost recordings, the TSC, the errors, the processes,
    the routines left out."""
    ctx, out = run.context, []
    if ctx.get("process_warning"):
        out.append(("warning", "merged processes: %s" % ctx["process_warning"]))
    if ctx.get("benchmark_filter"):
        out.append(("note", "a filtered run: %s" % ctx["benchmark_filter"]))
    # A replayed recording that could not keep all its calls (too large for
    # its file): what it left out.
    for key in sorted(k for k in ctx if k.startswith("distribution_lost_")):
        out.append(("warning", "distribution %s: %s" % (key[len("distribution_lost_"):],
                                                         ctx[key])))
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
    if covers_processes(ctx):
        out.append(("ok", "%d processes: each benchmark's figure and interval are over them: "
                    "the interval is for the mean of the processes, narrower than the spread "
                    "of one process's figures or of another run's"
                    % number(ctx["processes"])))
    elif run.points or run.dists:
        out.append(("note", "one process: its intervals tell how far its own figures may be, "
                    "not another process's; for comparisons run copysweep with --processes "
                    "of 2 or more (copysweep's default) or merge several with plot.py --merge"))
    skipped = str(ctx.get("routines_skipped", "none"))
    features = ctx.get("processor_features")
    if skipped != "none":
        out.append(("note", "routines not run here: %s%s" % (
            skipped, "; the processor's features: %s" % features if features else "")))
    elif features:
        out.append(("ok", "every routine ran; the processor's features: %s" % features))
    if ctx.get("hwcaps"):
        out.append(("note", "run as if the processor lacked features: %s" % ctx["hwcaps"]))
    return out


def ratio_text(ratio):
    return "%.2f" % ratio if ratio < 10 else "%.1f" % ratio


def bytes_text(size):
    """4096 as 4 KiB, 1048576 as 1 MiB; others in bytes."""
    for shift, unit in ((30, "GiB"), (20, "MiB"), (10, "KiB")):
        if size >= 1 << shift and size % (1 << shift) == 0:
            return "%d %s" % (size >> shift, unit)
    return "%d bytes" % size


def names_text(names):
    """a, b and c."""
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def share_text(share):
    return "%.0f%%" % (share * 100) if share >= 0.01 else "1%"


def compare(run, table, keys, routines=None):
    """Per routine (of `routines`, default run.order) with a ratio to the
    baseline at any of `keys` (without the routine), and the baseline itself
    at 1: (routine, geometric mean of
    the ratios, lowest, highest, how many, how far the figure moved between
    repetitions as a share of it or None, how that was measured: "range"
    over per-repetition figures or "sd" from Google Benchmark's standard
    deviation rows)."""
    out = []
    routines = run.order if routines is None else routines
    for routine in routines + [r for r in [run.baseline] if r not in routines]:
        if routine == run.baseline:
            out.append((routine, 1.0, 1.0, 1.0, len(keys), 0.0, None))
            continue
        found = [(key, run.ratio((routine,) + key, table)) for key in keys]
        found = [(key, r) for key, r in found if r is not None and r > 0]
        if not found:
            continue
        ratios = [r for _, r in found]
        mean = geometric_mean(ratios)
        moved, how = None, None
        repeats = [run.repetition_ratios((routine,) + key) for key, _ in found]
        count = len(repeats[0])
        if count >= 2 and all(len(r) == count for r in repeats):
            per_repetition = [geometric_mean([r[i] for r in repeats]) for i in range(count)]
            moved, how = (max(per_repetition) - min(per_repetition)) / mean, "range"
        else:
            spreads = [run.spreads.get((routine,) + key) for key, _ in found]
            shares = sorted(sd.ratio / r for sd, (_, r) in zip(spreads, found)
                            if sd is not None and sd.ratio is not None)
            if shares and run.ratio_counter_usable:
                moved, how = shares[len(shares) // 2], "sd"
        out.append((routine, mean, min(ratios), max(ratios), len(ratios), moved, how))
    return sorted(out, key=lambda item: item[1]) if len(out) > 1 else []


def sureness(run, results):
    """How sure a finding's figures are, in words: how far they moved
    between repetitions, or that the run had one."""
    moved = [item[5] for item in results if item[0] != run.baseline and item[5] is not None]
    if moved and any(item[6] == "range" for item in results):
        return ("%d %s: each routine's figure here moved by at most %s between them"
                % (run.repetitions, run.repeated(), share_text(max(moved))))
    if moved:
        return ("%d %s: their standard deviation at most %s of a ratio"
                % (run.repetitions, run.repeated(), share_text(max(moved))))
    if run.repetitions <= 1:
        return "one repetition"
    return "%d %s, but no spread of these ratios in the file" % (run.repetitions, run.repeated())


def leaders(figures):
    """The routines that may be fastest in a band, {routine: (ratio, low,
    high)}: those whose interval no other routine's lies wholly below (the
    baseline's is exactly 1; a routine without an interval is beaten by
    none and beats none), in order of their figures.  One alone is the
    fastest; more tie."""
    def beats(a, b):
        return (a[1] is not None and a[2] is not None and b[1] is not None
                and b[2] is not None and a[2] < b[1])

    return sorted((r for r in figures
                   if not any(beats(figures[s], figures[r]) for s in figures if s != r)),
                  key=lambda r: (figures[r][0], r))


def band_figures(run, table, keys, routines):
    """{routine: (ratio, low, high)} over keys, as the findings table has
    them (band_figure), the baseline at exactly 1."""
    out = {}
    for routine in routines:
        if routine == run.baseline:
            out[routine] = (1.0, 1.0, 1.0)
            continue
        found = band_figure(run, table, routine, keys)
        if found:
            out[routine] = found[:3]
    return out


def named(run, routine):
    return "%s (the baseline)" % routine if routine == run.baseline else routine


def finding(run, heading, detail, results, figures):
    """One finding in words, (heading, detail, sentence): the fastest
    routine where its interval lies below every other's, else the routines
    that tie for fastest (leaders); the baseline named as the baseline,
    never as the fastest; each other routine's ratio to the baseline with
    the lowest and highest of its configurations; the detail ends with how
    sure the figures are."""
    base = run.baseline
    front = leaders({r: figures[r] for r in figures if any(item[0] == r for item in results)})
    by_name = {item[0]: item for item in results}

    def span(item, first):
        if item[4] < 2 or ratio_text(item[2]) == ratio_text(item[3]):
            return ""
        return " (%s to %s%s)" % (ratio_text(item[2]), ratio_text(item[3]),
                                  " across them" if first else "")

    if len(front) == 1 and front[0] == base:
        text = "none is faster than %s, the baseline" % base
    elif len(front) == 1:
        best = by_name[front[0]]
        text = "%s is fastest, at %s times %s's time%s" % (
            best[0], ratio_text(best[1]), base, span(best, True))
    elif all(figures[r][1] is not None for r in front):
        text = "%s tie for fastest, none of their intervals wholly below another's (%s)" % (
            names_text([named(run, r) for r in front]),
            ", ".join("%s %s" % (r, ratio_text(by_name[r][1])) for r in front if r != base))
    elif front[0] == base:
        text = "none is lower than %s, the baseline, but without intervals none is surely " \
               "fastest" % base
    else:
        best = by_name[front[0]]
        text = ("%s is lowest, at %s times %s's time%s, but without intervals none is surely "
                "fastest" % (best[0], ratio_text(best[1]), base, span(best, True)))
    shown = set(front) if len(front) > 1 and all(figures[r][1] is not None for r in front) \
        else {front[0]}
    others = [item for item in results if item[0] != base and item[0] not in shown]
    parts = []
    for index, item in enumerate(others):
        if index == 0:
            parts.append("%s takes %s times as long as %s%s" % (
                item[0], ratio_text(item[1]), base, span(item, front[0] == base)))
        else:
            parts.append("%s %s%s" % (item[0], ratio_text(item[1]), span(item, False)))
    if parts:
        text += "; " + ", ".join(parts)
    return heading, "%s; %s" % (detail, sureness(run, results)), text + "."


def pairs_text(pairs):
    if len(pairs) > 3:
        return "%d offset pairs" % len(pairs)
    return "offset%s %s" % ("s" if len(pairs) > 1 else "",
                            " and ".join("%d/%d" % pair for pair in pairs))


MODE_TEXT = {"throughput": "calls back to back",
             "latency": "each call waiting for the one before"}


# Copies up to this many bytes cost a few ticks, of which the call itself
# (the floor) is about half, and the host's state moves whole runs of them.
TINY_BYTES = 64


def tiny_text(run):
    """What a band of the smallest copies holds besides the copies."""
    floor = calibration_figures(run).get("floor")
    own = ("the call itself, the floor of %.1f TSC ticks, is in each figure" % floor[0]
           if floor is not None else "the call itself is in each figure")
    return ("%s and draws ratios towards 1; the host's state moves whole runs of copies this "
            "small: compare them over several runs" % own)


def findings(run):
    """What the run found: [(section, [(heading, detail, sentence)])], per
    mode the size bands, then per mode the replayed distributions."""
    out = []
    # Of hot buffers on one thread, as the table above them: the working
    # sets and threads have tables of their own.
    hot = hot_routines(run)
    for mode in MODES:
        found = []
        for heading, _, keys in band_keys(run, mode):
            results = compare(run, run.points, keys, hot)
            if not results:
                continue
            sizes = sorted({key[0] for key in keys})
            pairs = sorted({key[1:3] for key in keys})
            where = (bytes_text(sizes[0]) if len(sizes) == 1 else "%d sizes from %s to %s" % (
                len(sizes), bytes_text(sizes[0]).replace(" bytes", ""), bytes_text(sizes[-1])))
            detail = "%d configuration%s: %s, %s" % (
                len(keys), "" if len(keys) == 1 else "s", where, pairs_text(pairs))
            if sizes[-1] <= TINY_BYTES:
                detail += "; " + tiny_text(run)
            found.append(finding(run, heading, detail, results, band_figures(
                run, run.points, keys, [item[0] for item in results])))
        if found:
            out.append(("Sizes, %s (%s)" % (mode, MODE_TEXT.get(mode, mode)), found))
    names = sorted({key[1] for key in run.dists})
    for mode in MODES:
        found = []
        for name in names:
            results = compare(run, run.dists, [(name, mode)], hot)
            if not results:
                continue
            values = [v for k, v in run.dists.items() if k[1:] == (name, mode)
                      and v.bytes_per_cycle is not None]
            detail = ("%.0f bytes per call on average" % (values[0].bytes_per_cycle
                                                          * values[0].cycles)
                      if values else "replayed")
            found.append(finding(run, name, detail, results, band_figures(
                run, run.dists, [(name, mode)], [item[0] for item in results])))
        if found:
            out.append(("Replayed distributions, %s" % mode, found))
    return out


def ratio_rule(ctx):
    """How copysweep made ratio_to_baseline, in its own words: the clauses
    of the context's timing that name it, or that the file does not say."""
    clauses = [c.strip() for c in str(ctx.get("timing") or "").split(";")]
    said = [i for i, c in enumerate(clauses) if "ratio_to_baseline" in c]
    if not said:
        return "the file's context does not say how copysweep made it"
    return "as the context's timing says: \u201c%s\u201d" % "; ".join(clauses[i] for i in said)


def findings_shade(ratio, low, high):
    """A findings cell's shade: faster or slower than the baseline only where
    its interval lies wholly on that side of 1 and its figure beyond
    SHADE_MARGIN; never by the figure alone."""
    if low is None or high is None:
        return None
    if high < 1 and ratio < 1 - SHADE_MARGIN:
        return "faster"
    if low > 1 and ratio > 1 + SHADE_MARGIN:
        return "slower"
    return None


def leaders_text(run, front, figures):
    """The findings table's last row: who is fastest in a column."""
    if len(front) == 1:
        return ("none faster than %s (the baseline)" % run.baseline if front[0] == run.baseline
                else front[0])
    if not all(figures[r][1] is not None for r in front):
        return "none surely: no intervals"
    return "tie: " + ", ".join(named(run, r) for r in front)


def findings_html(run):
    """The findings at a glance: a row per routine, a column per size band
    and mode (and the replayed distributions), each cell the geometric mean
    of its ratios to the baseline there and, under it, the geometric means
    of their intervals' ends; in bold only the fastest of a column where its
    interval lies below every other's (the baseline's at 1), the routines
    that tie for it marked, and a last row saying which; shaded where the
    interval lies beyond 1 (findings_shade)."""
    table = findings_table(run)
    if not table:
        return ""
    columns = [(mode, heading, short, cells) for mode, cols in table
               for heading, short, cells in cols]
    routines = [r for r in run.order if any(r in c[3] for c in columns)]
    out = ['<table class="results findings"><caption>%s</caption>' % html.escape(
        "Ratio to %s per size band (the geometric mean of the band's configurations; beside "
        "it, the geometric means of their 95%% intervals' ends): lower is faster; in bold the "
        "fastest of a column only where its interval lies below every other's and %s's 1, "
        "\u201ctie\u201d for those no other routine's interval lies wholly below"
        % (run.baseline, run.baseline)),
           '<tr><th rowspan="2">routine</th>%s</tr>' % "".join(
               '<th colspan="%d">%s</th>' % (len(cols), html.escape(mode)) for mode, cols in table),
           "<tr>%s</tr>" % "".join('<th title="%s">%s</th>' % (html.escape(heading),
                                                               html.escape(short))
                                   for _, heading, short, _ in columns)]
    figures = [dict({r: c[:3] for r, c in cells.items()}, **{run.baseline: (1.0, 1.0, 1.0)})
               for _, _, _, cells in columns]
    fronts = [leaders(f) for f in figures]
    for routine in routines:
        row = ['<tr><th style="color:%s">%s</th>' % (run.colours[routine], html.escape(routine))]
        for (_, _, _, cells), front in zip(columns, fronts):
            if routine not in cells:
                row.append(cell("\u2013"))
                continue
            ratio, low, high, _ = cells[routine]
            text = html.escape(ratio_text(ratio))
            if front == [routine]:
                text = "<strong>%s</strong>" % text
            if low and high:
                text += ' <span class="interval">%s\u2013%s</span>' % (
                    ratio_text(low), ratio_text(high))
            if len(front) > 1 and routine in front:
                text += ' <span class="tie">tie</span>'
            classes = findings_shade(ratio, low, high)
            row.append("<td%s>%s</td>" % (' class="%s"' % classes if classes else "", text))
        out.append("".join(row) + "</tr>")
    out.append('<tr class="leaders"><th>fastest</th>%s</tr>' % "".join(
        '<td class="text">%s</td>' % html.escape(leaders_text(run, front, f))
        for front, f in zip(fronts, figures)))
    out.append("</table>")
    return "\n".join(out)


def partial_text(run):
    """Why the file holds a partial run, or None when the run finished:
    every copysweep run ends with LAST_BENCHMARK, and a run of processes
    ran every process it planned.  A filter does not make a run partial:
    copysweep keeps the calibration's benchmarks whatever the filter (the
    context's benchmark_filter says what it left out)."""
    count = len({key for key in run.points} | {key for key in run.dists})
    ran, planned = (number(run.context.get(k)) for k in ("processes", "processes_planned"))
    if run.finished and ran is not None and planned is not None and ran < planned:
        return ("%d of the %d processes planned ran: the run ended early (interrupted); each "
                "benchmark's figures are over those %d. It holds %d benchmark%s of copies."
                % (ran, planned, ran, count, "" if count == 1 else "s"))
    if run.finished:
        return None
    if run.has_floor_row or "benchmark_filter" in run.context:
        why = ("the file has calibration/floor, copysweep's first benchmark, but not %s, its "
               "last: the run ended early (interrupted)" % LAST_BENCHMARK)
    else:
        why = ("the file has no %s row, copysweep's last benchmark: the run ended early "
               "(interrupted), or --benchmark_filter left the calibration out" % LAST_BENCHMARK)
    return "%s. It holds %d benchmark%s of copies; what this page says covers those alone." % (
        why, count, "" if count == 1 else "s")


def loaded_routines(run):
    """The routines loaded with copysweep --routine: rows of (name, file and
    symbol, SHA-256, checks), from the context's routine_NAME."""
    rows = []
    for name, text in sorted(run.loaded.items()):
        match = re.match(r"^(.*), sha256 ([0-9a-fA-F]+), (.*)$", text)
        rows.append((name,) + (match.groups() if match else (text, "", "")))
    return rows


def context_text(value):
    if isinstance(value, list):
        if all(isinstance(v, dict) for v in value):
            return "; ".join(", ".join("%s %s" % (k, v) for k, v in item.items()) for item in value)
        return ", ".join(str(v) for v in value)
    return str(value)


def cell(text, cls=None):
    return "<td%s>%s</td>" % (' class="%s"' % cls if cls else "", html.escape(text))


def results_table(run, unit, table, keys, label_of, caption, routines=None, last_row=None):
    """An HTML table: a row per key, a column per routine (of `routines`,
    default all), each cell the value and its ratio to the baseline, and
    the geometric mean of ratios; `last_row(keys, routines)`, where given,
    the HTML of a row under them."""
    routines = run.order if routines is None else routines
    keys = [key for key in keys if any((r,) + key in table for r in routines)]
    routines = [r for r in routines if any((r,) + key in table for key in keys)]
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
                            shade(ratio)))
        out.append("</tr>")
    out.append("<tr><th>geometric mean of ratios</th>")
    for routine in routines:
        mean = geometric_mean(ratios[routine])
        out.append(cell("%.2f" % mean if mean is not None else "\u2013"))
    out.append("</tr>")
    if last_row is not None:
        out.append(last_row(keys, routines))
    out.append("</table>")
    return "\n".join(out)


STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; max-width: 1400px; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
h3 { font-size: 1.0em; margin: 1em 0 0.3em; }
table { border-collapse: collapse; margin: 0.6em 0 1.2em; font-size: 0.85em; }
caption { text-align: left; font-weight: bold; padding-bottom: 0.3em; }
td, th { border: 1px solid #ccc; padding: 0.15em 0.4em; text-align: right; white-space: nowrap; }
th { background: #f4f4f4; } td.key { text-align: left; font-family: monospace; }
td.text { text-align: left; white-space: normal; } td.slower { background: #fbe3e3; } td.faster { background: #e3f4e3; }
ul.verdicts { list-style: none; padding-left: 0; } ul.verdicts li { margin: 0.25em 0; }
.ok { color: #1a7f37; font-weight: bold; } .warning { color: #b35900; font-weight: bold; }
.spoilt { color: #6b4fa0; font-weight: bold; }
.note { color: #555; font-weight: bold; }
figure { margin: 1em 0 2em; } figure img { max-width: 100%; border: 1px solid #eee; }
figcaption { color: #444; font-size: 0.9em; }
p.partial { background: #fff1d6; border: 2px solid #b35900; padding: 0.5em 0.8em;
  font-size: 1.05em; }
p.partial strong { color: #b35900; font-size: 1.15em; }
ul.findings { padding-left: 1.2em; } ul.findings li { margin: 0.35em 0; line-height: 1.35; }
ul.findings .detail { color: #555; }
table.results .interval { color: #555; font-size: 0.85em; }
table.results .tie { color: #4a6fa5; font-size: 0.8em; font-style: italic; }
tr.leaders td, tr.leaders th { font-size: 0.85em; border-top: 2px solid #999; }
td.verdict { white-space: normal; min-width: 5.5em; max-width: 8em; text-align: left; }
figure.first { margin: 0.5em 0 0.5em; } figure.first img { max-width: 100%; }
ul.legend { list-style: none; padding-left: 0; font-size: 0.9em; } ul.legend li { margin: 0.2em 0; }
span.swatch { display: inline-block; width: 1.6em; height: 0.9em; border: 1px solid #ccc;
  vertical-align: middle; margin-right: 0.3em; }
span.swatch.slower { background: #fbe3e3; } span.swatch.faster { background: #e3f4e3; }
span.swatch.partial { background: #fff1d6; border-color: #b35900; }
"""


def legend(run):
    """What each colour on the page means."""
    base, margin = html.escape(run.baseline), SHADE_MARGIN * 100
    items = [
        '<span class="swatch slower"></span>a table cell whose routine takes more than %g%% '
        'longer than %s (its ratio, in brackets, above %.2f; in the findings table, with its '
        'interval wholly above 1 too)' % (margin, base, 1 + SHADE_MARGIN),
        '<span class="swatch faster"></span>a table cell more than %g%% faster than %s '
        '(ratio below %.2f; in the findings table, with its interval wholly below 1); an '
        'unshaded cell is within %g%% of it, or its interval reaches 1'
        % (margin, base, 1 - SHADE_MARGIN, margin),
        '<span class="tie">tie</span> in the findings table: a routine that no other routine '
        "is surely faster than (no interval lies wholly below its own), beside another such: "
        "none of them is surely the fastest",
        "a routine's name in a table's heading is in its colour in every figure: %s" % ", ".join(
            '<span style="color:%s;font-weight:bold">%s</span>' % (run.colours[r], html.escape(r))
            for r in run.order),
        'the verdicts: <span class="ok">ok</span> within its threshold, '
        '<span class="warning">warning</span> beyond it (the figures it names are suspect), '
        '<span class="note">note</span> worth knowing (what it touches, what it does not), '
        '<span class="spoilt">spoilt</span> a reading the machine cannot produce, set aside'
    ]
    if not run.finished:
        items.append('<span class="swatch partial"></span>the box at the top: a partial run')
    return ('<h2>Colours on this page</h2><ul class="legend">'
            + "".join("<li>%s</li>" % item for item in items) + "</ul>")


def write_report(run, unit, figures, out_dir):
    ctx = run.context
    title = "copysweep run %s" % os.path.basename(run.path)
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           "<title>%s</title>" % html.escape(title), "<style>%s</style></head><body>" % STYLE,
           "<h1>%s</h1>" % html.escape(title)]
    partial = partial_text(run)
    if partial:
        out.append('<p class="partial"><strong>Partial run</strong>: %s</p>'
                   % html.escape(partial))
    out.append("<h2>What the run found</h2>")
    found = findings(run)
    if found:
        if "findings.png" in dict(figures.shown):
            out.append('<figure class="first"><img src="findings.png" alt="findings.png">'
                       "<figcaption>%s</figcaption></figure>"
                       % html.escape(dict(figures.shown)["findings.png"]))
        out.append(findings_html(run))
        out.append("<p>Each figure is how many times as long a routine takes per call as %s "
                   "at the same size and offsets, copysweep's ratio_to_baseline (%s). "
                   "<strong>Lower is better</strong>: 0.8 is 20%% faster than %s, 2 twice as "
                   "long.</p>" % (html.escape(run.baseline), html.escape(ratio_rule(run.context)),
                                  html.escape(run.baseline)))
        out.append("<h3>In words</h3><p>Over a band, the geometric mean of its configurations, "
                   "their lowest and highest in brackets.</p>")
        for section, items in found:
            out.append('<h3>%s</h3><ul class="findings">' % html.escape(section))
            out += ['<li><strong>%s</strong> <span class="detail">(%s)</span>: %s</li>'
                    % (html.escape(heading), html.escape(detail), html.escape(text))
                    for heading, detail, text in items]
            out.append("</ul>")
    else:
        out.append("<p>No routine to compare with %s in this file.</p>"
                   % html.escape(run.baseline))
    out.append(legend(run))
    loaded = loaded_routines(run)
    if loaded:
        out.append("<h2>Routines loaded with --routine</h2><table><tr><th>routine</th>"
                   "<th>file and symbol</th><th>SHA-256 of the file</th><th>checks</th></tr>")
        for name, where, digest, checks in loaded:
            out.append('<tr><th style="color:%s">%s</th>%s%s%s</tr>'
                       % (run.colours.get(name, "#222"), html.escape(name), cell(where, "text"),
                          cell(digest, "key"), cell(checks, "text")))
        out.append("</table>")
    out.append("<h2>The run</h2><p>%s%s. Figures in %s.</p>" % (
        html.escape(run.describe()),
        html.escape(", " + str(ctx["date"])) if ctx.get("date") else "", unit.name))
    out.append("<h2>Verdicts</h2><ul class=\"verdicts\">")
    for verdict, text in verdicts(run):
        out.append('<li><span class="%s">%s</span>: %s</li>'
                   % (verdict, verdict, html.escape(text)))
    out.append("</ul>")

    rows = []
    # Hot buffers on one thread: the working sets and thread counts have
    # tables of their own.
    hot = [r for r in run.order if run.where[r].ws is None and run.where[r].threads in (None, 1)]
    for mode in MODES:
        keys = [(TABLE_SIZE, d, s, None, mode) for d, s in TABLE_ROWS]
        rows.append(results_table(
            run, unit, run.points, keys, lambda k: "%d, d%ds%d" % k[:3],
            "%s per call at %d bytes, %s; in brackets the ratio to %s"
            % (unit.name, TABLE_SIZE, mode, run.baseline), hot,
            (lambda keys, routines: store_limit_row(run, run.points, keys, routines))
            if mode == "throughput" else None))
    if any(rows):
        out.append("<h2>copybench's twelve rows</h2>")
        out += [r for r in rows if r]
        if rows[0]:
            out.append(store_limit_text(run))
    tables = working_set_tables(run, unit)
    if tables:
        out.append("<h2>Working sets</h2><p>Each routine's calls walk a region of the "
                   "working set's size (source and destination together) in a shuffled "
                   "order; hot: the same buffers every call. The figure: working-sets.png "
                   "below.</p>")
        out += tables
    tables = thread_tables(run)
    if tables:
        one, every, count = bandwidth_ceiling(run)
        out.append("<h2>Threads</h2><p>Each benchmark on N threads at once, each pinned to a "
                   "core of its own with its own buffers. The ceiling is memcpy's bandwidth "
                   "over DRAM-sized buffers, measured at the start on 1 thread and on all "
                   "allowed cores; between them the lesser of N times the 1-thread ceiling "
                   "and the all-threads one. A copy that stays in the caches can pass it. %s"
                   "The figure: threads.png below.</p>"
                   % ("" if one or every else "This file's context holds no ceiling. "))
        out += tables
    if run.errors:
        out.append("<h2>Errors</h2><ul>")
        out += ["<li><code>%s</code>: %s</li>" % (html.escape(n), html.escape(m))
                for n, m in run.errors]
        out.append("</ul>")

    out.append("<h2>Figures</h2>")
    if not figures.shown:
        out.append("<p>No figures: the file holds no copy results to draw.</p>")
    for name, caption in figures.shown:
        if name == "findings.png" and found:
            continue  # at the top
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

    out.append("<h2>Context and calibration</h2>")
    calibration, limits = calibration_figures(run), limits_rows(run)
    if calibration or limits:
        out.append("<table><caption>calibration, as the verdicts judge it, and the limits "
                   "measured beside it</caption><tr><th></th><th>figure</th><th>from</th></tr>")
        for name, (value, source) in calibration.items():
            shown = ("%.2f TSC ticks per call" % value if name == "floor" else
                     "%.1f%%" % (abs(value) * 100) if name in ("linearity error", "drift")
                     else "%.4f" % value)
            out.append("<tr>%s%s%s</tr>" % (cell(name, "key"), cell(shown), cell(source, "text")))
        for name, shown, source in limits:
            out.append("<tr>%s%s%s</tr>" % (cell(name, "key"), cell(shown), cell(source, "text")))
        out.append("</table>")
    out.append("<table><caption>context</caption>")
    for key in sorted(ctx):
        text = context_text(ctx[key])
        if key == "calibration_floor_ticks_per_call" and "calibration/floor" in run.calibration:
            text += (" (the median of batches at the start; the verdicts take the floor from "
                     "calibration/floor's row, timed as the copies are)")
        out.append("<tr>%s%s</tr>" % (cell(key, "key"), cell(text, "text")))
    out.append("</table>")
    write_page(out, out_dir, figures)


# The comparison of two runs (plotting/change.py): compare.txt, and with
# --html the page index.html.
VERDICT_RULE = ("The change is AFTER's figure over BEFORE's: of each benchmark's time in core "
                "cycles (each process's ticks over the TSC ticks per core cycle read beside "
                "it, so that a change of the core's clock between the runs does not move it; "
                "in ticks where a file holds no such reading) and of its ratio to the "
                "baseline (timed in pairs). Its 95%% interval: in log space, each run's "
                "standard errors that move the change down (AFTER's below, BEFORE's above) "
                "combined in quadrature, times Welch's t, for its lower end, the other two "
                "for its upper end. Each change is a test, its p-value two-sided; of many "
                "tests at 95%% some are beyond chance by chance alone, so a change is called "
                "faster or slower only where its p-value survives Benjamini-Hochberg at %s "
                "over all the comparison's tests (false calls held to %s of the calls) and "
                "its figure lies beyond \u00b1%s (the least effect); else no change beyond "
                "the noise; unknown without an interval in both runs. Rows are in the order "
                "of how sure their change is (the least p-value first).")
ONE_PROCESS_RULE = ("Where either run is one process (its context has no processes of 2 or "
                    "more, as plot.py --merge writes over the files of separate processes), its "
                    "intervals are over that process's repetitions, which never sample what "
                    "the process drew once, such as its pages: another process of the same "
                    "command lands beyond them. The least effect is then %s "
                    "(SINGLE_PROCESS_MIN_EFFECT), which the change's interval must clear: its "
                    "p-value is of the change beyond it, faster where the interval lies "
                    "wholly below %.3f (1/%g), slower wholly above %g.")
INTERVAL_SOURCES = ("Each run's interval: copysweep's cycles_low and cycles_high (ratio_low "
                    "and ratio_high) where its rows have them, else a t-interval of the mean "
                    "of two or more repetitions, else none; the figure is the _mean row's "
                    "where the run has repetitions, else the row's. Ticks are shown with the "
                    "TSC ticks per core cycle they were read at (after \u201cat\u201d).")


def verdict_rule(comparison):
    """The verdict's rule, and where either run is one process the least
    effect it then calls."""
    shares = (least_text(FALSE_CALLS), least_text(FALSE_CALLS), least_text(comparison.least))
    if not comparison.single:
        return VERDICT_RULE % shares
    bound = 1 + comparison.least
    return VERDICT_RULE % shares + " " + ONE_PROCESS_RULE % (
        least_text(comparison.least), 1 / bound, bound, bound)


def ticks_text(e, at):
    """45.7 (45.2–46.2) at 0.628: ticks per call, their interval and the
    TSC ticks per core cycle they were read at."""
    return figure_text(e) + (" at %.3f" % at if at and e is not None else "")


def p_text(p):
    return "\u2013" if p is None else "<1e-6" if p < 1e-6 else "%.2g" % p


def change_columns(comparison):
    """The table's heading and its rows of text: per benchmark its name,
    ticks per call in each run and the clock they were read at, the change
    of its time and verdict, where both runs have it the same of the ratio
    to the baseline, and the least p-value of the two."""
    units = {row.unit for row in comparison.rows}
    heading = ["benchmark", "BEFORE ticks (95%)", "AFTER ticks (95%)",
               "%s AFTER \u00f7 BEFORE" % (units.pop() if len(units) == 1 else "time"),
               "verdict"]
    ratios = any(row.ratio_change is not None for row in comparison.rows)
    if ratios:
        heading += ["BEFORE ratio", "AFTER ratio", "ratio AFTER \u00f7 BEFORE", "ratio verdict"]
    heading.append("p")
    rows = []
    for row in comparison.rows:
        cells = [row.name, ticks_text(row.before, row.before_clock),
                 ticks_text(row.after, row.after_clock), change_text(row.change),
                 verdict_text(row.change) if row.change else "unknown (ticks not above 0)"]
        if ratios:
            if row.ratio_change is None and row.routine == comparison.baseline:
                cells += ["the baseline", "\u2013", "\u2013", "\u2013"]
            else:
                cells += [figure_text(row.before_ratio, 3), figure_text(row.after_ratio, 3),
                          change_text(row.ratio_change),
                          verdict_text(row.ratio_change) if row.ratio_change else "\u2013"]
        cells.append(p_text(row.p))
        rows.append((row, cells))
    return heading, rows


def change_preamble(comparison):
    """The lines above the table: title, summary, notes, each run's
    sources of intervals."""
    lines = [comparison.title(), comparison.summary()]
    lines += ["Note: %s." % note for note in comparison.notes]
    for which in ("BEFORE", "AFTER"):
        counts = comparison.sources(which.lower())
        lines.append("%s's intervals of ticks: %s." % (which, ", ".join(
            "%s for %d" % item for item in sorted(counts.items()))))
    return lines


def unmatched(comparison):
    """[(heading, [name (why)])] of the benchmarks of one run only."""
    out = []
    for names, run, which in ((comparison.only_before, comparison.after, "BEFORE"),
                              (comparison.only_after, comparison.before, "AFTER")):
        if names:
            out.append(("Only in %s (%d)" % (which, len(names)),
                        ["%s (%s)" % (name, comparison.absent(name, run)) for name in names]))
    return out


def write_change_table(comparison, figures, out_dir):
    """compare.txt: the preamble, the verdict's rule, the table in aligned
    columns, and the benchmarks of one run only."""
    heading, rows = change_columns(comparison)
    table = [heading] + [cells for _, cells in rows]
    widths = [max(len(line[i]) for line in table) for i in range(len(heading))]
    out = change_preamble(comparison) + ["", verdict_rule(comparison), INTERVAL_SOURCES, ""]
    note = comparison.process_note()
    if note:
        out.append("Note: %s." % note)
    out += ["  ".join(text.ljust(width) for text, width in zip(line, widths)).rstrip()
            for line in table]
    for title, names in unmatched(comparison):
        out += ["", title + ":"] + ["  " + name for name in names]
    path = os.path.join(out_dir, "compare.txt")
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(out) + "\n")
    except OSError as error:
        raise OutputFailed("cannot write %s: %s" % (path, error.strerror or error))
    figures.written.append(path)


def figure_cell(text, cls=None):
    """A comparison's cell: a figure with its interval in brackets put on
    a line of its own under it (half as wide as on one line)."""
    match = re.match(r"^(\S+) (\(.*\)(?: at \S+)?)$", text)
    inner = (html.escape(text) if not match else '%s<br><span class="interval">%s</span>'
             % (html.escape(match.group(1)), html.escape(match.group(2))))
    return "<td%s>%s</td>" % (' class="%s"' % cls if cls else "", inner)


# The page's table says "no change beyond the noise" short, that the
# table fits its window.
SAME_SHORT = "no change"
# A comparison's page tables the benchmarks called and, after them, the
# surest of the rest up to this many rows; compare.txt holds every one.
PAGE_ROWS = 60


def page_rows(rows):
    """The rows a comparison's page tables (PAGE_ROWS, the called first in
    the comparison's order), and how many there are in all."""
    called = [(row, cells) for row, cells in rows if row.called() is not None]
    rest = [(row, cells) for row, cells in rows if row.called() is None]
    return called + rest[:max(0, PAGE_ROWS - len(called))]


def write_change_page(comparison, figures, out_dir):
    """index.html of a comparison: the title and the verdict first, the
    counts and notes, the first figure, the legend, the table (the called
    and the surest) with each verdict shaded, the rule, the other figures,
    the benchmarks of one run only, and the contexts where they differ."""
    title = comparison.title()
    preamble = change_preamble(comparison)
    verdict = comparison.verdict()
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           "<title>%s</title>" % html.escape(title), "<style>%s</style></head><body>" % STYLE,
           "<h1>%s</h1>" % html.escape(title),
           '<p class="summary"><strong>%s</strong></p>' % html.escape(
               sentence(verdict) + "."),
           "<p>%s</p>" % html.escape(comparison.counts_text() + ".")]
    out += ["<p>Note: %s.</p>" % html.escape(note) for note in comparison.notes]
    shown = list(figures.shown)
    if shown:
        name, caption = shown.pop(0)
        out.append('<figure><img src="%s" alt="%s"><figcaption>%s</figcaption></figure>'
                   % (html.escape(name), html.escape(name), html.escape(caption)))
    bound = 1 + comparison.least
    out.append('<h2>Colours on this page</h2><ul class="legend">'
               '<li><span class="swatch faster"></span>a verdict of faster: a change called, '
               "beyond chance over all the tests and below %.3f (1/%g)</li>"
               '<li><span class="swatch slower"></span>a verdict of slower: likewise above '
               "%g</li><li>unshaded: no change (beyond the noise), or unknown</li></ul>"
               % (1 / bound, bound, bound))
    heading, rows = change_columns(comparison)
    tabled = page_rows(rows)
    # Each table says where either run is one process, as the summary does.
    note = comparison.process_note()
    caption = "each benchmark in BEFORE and AFTER, the surest change first"
    if len(tabled) < len(rows):
        caption = ("%d of the %d benchmarks in both: those called, then the surest of the "
                   "rest (every one is in compare.txt)" % (len(tabled), len(rows)))
    out.append('<table class="results"><caption>%s</caption><tr>%s</tr>' % (
        html.escape(caption + ("; " + note if note else "")),
        # Headings on two lines, that the table fits its window.
        "".join("<th>%s</th>" % html.escape(h).replace(" AFTER \u00f7", "<br>AFTER \u00f7")
                .replace(" (95%)", "<br>(95%)") for h in heading)))
    for row, cells in tabled:
        shade = [None, None, None, row.verdict, row.verdict]
        # The verdicts' columns wrap their words, so that the table fits.
        kinds = [None, None, None, None, "verdict"]
        if len(cells) > 6:
            verdict = row.ratio_change.verdict if row.ratio_change else None
            shade += [None, None, verdict, verdict]
            kinds += [None, None, None, "verdict"]
        shade.append(None)
        kinds.append("key")
        out.append("<tr><th>%s</th>%s</tr>" % (html.escape(cells[0]), "".join(
            (cell if kind else figure_cell)(text, " ".join(
                c for c in (cls if cls in ("faster", "slower") else None, kind) if c) or None)
            for text, cls, kind in zip([SAME_SHORT if t == SAME else t for t in cells[1:]],
                                       shade[1:], kinds[1:]))))
    out.append("</table>")
    out.append("<h2>How the verdicts are made</h2><p>%s %s</p>" % (
        html.escape(verdict_rule(comparison)), html.escape(INTERVAL_SOURCES)))
    out += ["<p>%s</p>" % html.escape(line) for line in preamble[2 + len(comparison.notes):]]
    if shown:
        out.append("<h2>Each routine's benchmarks</h2>")
    for name, caption in shown:
        out.append('<figure><img src="%s" alt="%s"><figcaption>%s</figcaption></figure>'
                   % (html.escape(name), html.escape(name), html.escape(caption)))
    for heading_text, names in unmatched(comparison):
        out.append("<h2>%s</h2><ul>" % html.escape(heading_text))
        out += ["<li><code>%s</code></li>" % html.escape(name) for name in names]
        out.append("</ul>")
    before, after = comparison.before.context, comparison.after.context
    differ = [key for key in sorted(set(before) | set(after)) if before.get(key) != after.get(key)]
    if differ:
        out.append("<h2>Where the contexts differ</h2><table>%s<tr><th></th><th>BEFORE</th>"
                   "<th>AFTER</th></tr>" % ("<caption>%s</caption>" % html.escape(note)
                                            if note else ""))
        for key in differ:
            out.append("<tr>%s%s%s</tr>" % (
                cell(key, "key"), cell(context_text(before[key]) if key in before else "\u2013",
                                       "text"),
                cell(context_text(after[key]) if key in after else "\u2013", "text")))
        out.append("</table>")
    write_page(out, out_dir, figures)
