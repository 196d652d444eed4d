"""The report page, index.html: the run's context, the verdicts on its
calibration, copybench's twelve rows and the distributions as tables, and
every figure with its caption."""
import collections
import html
import math
import os

from .figures import OutputFailed
from .results import MODES, TABLE_ROWS, TABLE_SIZE, number, short_name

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
