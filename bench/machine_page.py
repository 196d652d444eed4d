#!/usr/bin/python3
"""One machine's figures, measured here and written as one page.

Runs what the docs quote of a machine and writes docs/machines/NAME.md
from it: the processor and its features, the counter's step and rate, the
caches and the working sets copysweep makes of them, the store limit,
glibc's switches, memcpy at 2048 bytes, each routine against memcpy per
size band, copybench's twelve rows as copysweep times them, the working
sets at 2048 bytes, and copybench's own table.  Every figure on the page is
read from the runs' JSON files (or copybench's output), each with the run
and the key it comes from; nothing is typed in by hand.  On a new machine:

    /usr/bin/python3 bench/machine_page.py            # about 4 minutes

The runs (each skipped where a kept file is given):
  - copysweep's default sweep (four processes)            --run FILE
  - copysweep --working-set=L1,L2,LLC,DRAM --sizes=2048 for memcpy,
    Avx2Loop and MemCoP4 at 0/0                           --working-sets FILE
  - copybench, its standard input empty                   --copybench FILE
--keep DIR keeps the files of the runs it made; --name NAME names the page
(default: the processor's model name, with -avx512 or -avx2 after it);
--out DIR is where it goes (default: docs/machines of this tree); --build
DIR is where copysweep and copybench are (default: build).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "sweep"))
sys.dont_write_bytecode = True
from plotting.figures import findings_table  # noqa: E402
from plotting.report import bytes_text as report_bytes_text  # noqa: E402
from plotting.report import ratio_text as ratio  # noqa: E402
from plotting.results import (TABLE_ROWS, TABLE_SIZE, Run, geometric_mean,  # noqa: E402
                              level_order)


def bytes_text(size):
    return report_bytes_text(int(size))

WORKING_SETS = ["--working-set=L1,L2,LLC,DRAM", "--sizes=2048",
                "--benchmark_filter=^(memcpy|Avx2Loop|MemCoP4)/size:2048/dst:0/src:0/"]


def run(command, out, what):
    """Runs a command, its stdout and stderr kept; its seconds."""
    print("machine_page.py: %s: %s" % (what, " ".join(command)), file=sys.stderr)
    start = time.monotonic()
    with open(out + ".stdout", "w") as stdout, open(out + ".stderr", "w") as stderr:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
    if done.returncode != 0:
        with open(out + ".stderr") as f:
            sys.exit("machine_page.py: %s failed (exit %d): %s"
                     % (what, done.returncode, f.read()[-2000:]))
    return time.monotonic() - start


def sweep(build, args, out, what):
    seconds = run([os.path.join(build, "copysweep"), "--quiet", "--benchmark_out=" + out,
                   "--benchmark_out_format=json"] + args, out, what)
    return out, seconds


def model_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


def rows_of(data):
    """{run_name: {aggregate name or "iteration": row}}."""
    out = {}
    for row in data["benchmarks"]:
        kind = row.get("aggregate_name") if row.get("run_type") == "aggregate" else "iteration"
        out.setdefault(row.get("run_name", row["name"]), {})[kind] = row
    return out


def figure_row(rows, name):
    """The row a figure of a benchmark is read from: its _median (a run of
    processes), else its only row."""
    found = rows.get(name, {})
    return found.get("median") or found.get("iteration")


def table(heading, rows):
    out = ["| " + " | ".join(heading) + " |", "|" + "---|" * len(heading)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return out


def each_process(ctx, key):
    """Where processes measured a figure differently, their figures (the
    context's KEY_by_process; the context itself is the first process's)."""
    values = ctx.get(key + "_by_process")
    return " (the processes: %s)" % values if values else ""


def processor_section(ctx, sources):
    per_cycle = float(ctx["calibration_tsc_ticks_per_core_cycle"])
    tsc_hz = float(ctx["tsc_hz"])
    rows = [
        ("processor", model_name(), "/proc/cpuinfo, model name"),
        ("logical CPUs", ctx.get("num_cpus"), "the context's num_cpus"),
        ("features copysweep uses", ctx.get("processor_features"),
         "the context's processor_features"),
        ("routines not run", ctx.get("routines_skipped"), "the context's routines_skipped"),
        ("virtual machine", ctx.get("hypervisor"), "the context's hypervisor"),
        ("invariant TSC", ctx.get("invariant_tsc"), "the context's invariant_tsc"),
        ("TSC rate", "%.4f GHz" % (tsc_hz / 1e9), "the context's tsc_hz, %d%s"
         % (tsc_hz, each_process(ctx, "tsc_hz"))),
        ("TSC step", "%s ticks" % ctx.get("tsc_step_ticks"), "the context's tsc_step_ticks"),
        ("TSC ticks per core cycle", "%.4f (core clock about %.2f GHz)"
         % (per_cycle, tsc_hz / per_cycle / 1e9),
         "the context's calibration_tsc_ticks_per_core_cycle%s"
         % each_process(ctx, "calibration_tsc_ticks_per_core_cycle")),
        ("serialisation", "%s; its two readings add %s ticks to a timed interval" % (
            ctx.get("serialisation"), ctx.get("serialisation_overhead_ticks")),
         "the context's serialisation, serialisation_overhead_ticks"),
        ("calibration floor", "%.2f ticks per call" % float(
            ctx["calibration_floor_ticks_per_call"]),
         "the context's calibration_floor_ticks_per_call%s"
         % each_process(ctx, "calibration_floor_ticks_per_call")),
        ("linearity error", "%.1f%%" % (100 * abs(float(ctx["calibration_linearity_error"]))),
         "the context's calibration_linearity_error%s"
         % each_process(ctx, "calibration_linearity_error")),
    ]
    return (["## Processor and counter", ""]
            + table(["", "here", "from the default run (%s)" % sources], rows))


def cache_section(ctx, ws_ctx):
    rows = [("L%d %s" % (c["level"], c["type"].lower()), bytes_text(c["size"]),
             "shared by %d" % c["num_sharing"]) for c in ctx.get("caches", [])]
    out = ["## Caches and working sets", "",
           "The caches as Google Benchmark reads them (the context's `caches`):", ""]
    out += table(["cache", "size", "logical CPUs"], rows)
    levels = [(k, ws_ctx["working_set_%s_bytes" % k]) for k in ("L1", "L2", "LLC", "DRAM")
              if "working_set_%s_bytes" % k in ws_ctx]
    if levels:
        out += ["", "The working sets `--working-set` makes of them (source and destination "
                "together; the context's `working_set_LEVEL_bytes` of the working-set run):", ""]
        out += table(["working set", "bytes"], [(k, bytes_text(v)) for k, v in levels])
    return out


def store_section(ctx):
    cycles = float(ctx["store_limit_core_cycles_2048"])
    width = int(ctx["store_limit_width_bytes"])
    return ["## Store limit", "",
            "The fewest core cycles a copy of 2048 bytes can take here: %.2f, a loop of "
            "%d-byte stores and no loads in L1 (%.1f bytes, %.2f stores, a core cycle; the "
            "context's `store_limit_core_cycles_2048` and `store_limit_width_bytes`; %s TSC "
            "ticks, `store_limit_ticks_2048`)%s." % (
                cycles, width, 2048 / cycles, 2048 / cycles / width,
                "%.2f" % float(ctx["store_limit_ticks_2048"])
                if "store_limit_ticks_2048" in ctx else "no",
                each_process(ctx, "store_limit_core_cycles_2048").replace(
                    "the processes:", "core cycles in the processes:"))]


def glibc_section(ctx):
    out = ["## glibc's memcpy", ""]
    rep = ctx.get("glibc_rep_movsb_threshold_bytes")
    nt = ctx.get("glibc_non_temporal_threshold_bytes")
    out.append("From %s glibc's memcpy copies with `rep movsb` (the context's "
               "`glibc_rep_movsb_threshold_bytes`, %s); from %s it stores past the caches "
               "(`glibc_non_temporal_threshold_bytes`, %s)." % (
                   bytes_text(rep) if rep else "(not given)", rep,
                   bytes_text(nt) if nt else "(not given)", nt))
    return out


def memcpy_section(data, ctx):
    rows = rows_of(data)
    name = "memcpy/size:2048/dst:0/src:0/manual_time"
    row = figure_row(rows, name)
    per_cycle = float(ctx["calibration_tsc_ticks_per_core_cycle"])
    limit = float(ctx["store_limit_core_cycles_2048"])
    out = ["## memcpy at 2048 bytes", ""]
    if row is None:
        return out + ["The default run has no row %s." % name]
    ticks = float(row["cycles"])
    own = float(row.get("ticks_per_core_cycle") or per_cycle)
    interval = (" (95%% interval %.1f to %.1f, `cycles_low`, `cycles_high`)"
                % (row["cycles_low"], row["cycles_high"]) if "cycles_low" in row else "")
    out.append("%.1f TSC ticks per call at offsets 0/0%s: %.1f core cycles (through the "
               "row's `ticks_per_core_cycle`, %.4f), %.2f times the store limit; the row "
               "`%s`%s." % (ticks, interval, ticks / own, own, ticks / own / limit, name,
                            ", its _median over processes" if "aggregate_name" in row else ""))
    found = [figure_row(rows, "memcpy/size:2048/dst:%d/src:%d/manual_time" % pair)
             for pair in TABLE_ROWS]
    found = [float(r["cycles"]) for r in found if r]
    if len(found) == len(TABLE_ROWS):
        out.append("")
        out.append("Over copybench's twelve rows: %.1f to %.1f ticks per call, their "
                   "geometric mean %.1f." % (min(found), max(found), geometric_mean(found)))
    return out


def findings_section(run):
    out = ["## Each routine against memcpy, per size band", "",
           "The geometric mean of each routine's `ratio_to_baseline` over the configurations "
           "of a band (copybench's rows and the size curve at 0/0 and 7/8), and in brackets "
           "the geometric means of their `ratio_low` and `ratio_high`; what the report's "
           "first table shows (`sweep/plotting/figures.py`, `findings_table`). Lower is "
           "faster.", ""]
    for mode, columns in findings_table(run):
        routines = [r for r in run.order if any(r in c[2] for c in columns)]
        rows = []
        for routine in routines:
            cells = [routine]
            for _, _, found in columns:
                if routine not in found:
                    cells.append("\u2013")
                    continue
                value, low, high, _ = found[routine]
                cells.append(ratio(value) + (" (%s\u2013%s)" % (ratio(low), ratio(high))
                                             if low and high else ""))
            rows.append(cells)
        out += ["%s:" % mode.capitalize(), ""]
        out += table(["routine"] + [heading for heading, _, _ in columns], rows) + [""]
    return out


def twelve_rows_section(run):
    routines = [r for r in run.order
                if any((r, TABLE_SIZE) + pair + (None, "throughput") in run.points
                       for pair in TABLE_ROWS)]
    rows = []
    for d, s in TABLE_ROWS:
        cells = ["%d/%d" % (d, s)]
        for routine in routines:
            value = run.points.get((routine, TABLE_SIZE, d, s, None, "throughput"))
            cells.append("%.1f" % value.cycles if value else "\u2013")
        rows.append(cells)
    return (["## copybench's twelve rows, timed by copysweep", "",
             "TSC ticks per call at 2048 bytes, throughput, by destination/source offset "
             "(each benchmark's `cycles`: its `_median` row over the processes, or its row):",
             ""]
            + table(["offsets"] + routines, rows))


def working_set_section(data):
    ws_run = Run(data, "working-sets.json", "median", None)
    levels = level_order({run_where.ws for run_where in ws_run.where.values()}, data["context"])
    routines = ws_run.routines
    rows = []
    for level in levels:
        cells = [level if level else "hot"]
        for routine in routines:
            label = [r for r, w in ws_run.where.items() if w.routine == routine and w.ws == level]
            value = ws_run.points.get((label[0], 2048, 0, 0, None, "throughput")) if label else None
            cells.append("%.1f" % value.cycles if value else "\u2013")
        rows.append(cells)
    processes = int(data["context"].get("processes", 1))
    return (["## Working sets at 2048 bytes", "",
             "TSC ticks per call of a copy of 2048 bytes at 0/0 whose calls walk a region of "
             "each working set (the working-set run's %s, `cycles`):"
             % ("`_median` rows over its %d processes" % processes if processes > 1
                else "rows, one process"), ""]
            + table(["working set"] + routines, rows))


def copybench_section(path):
    with open(path + ".stdout", errors="replace") as f:
        table_text = f.read().rstrip()
    with open(path + ".stderr", errors="replace") as f:
        warning = f.read().strip()
    # Its screen's blank lines (it waits for a key below them) as one.
    table_text = re.sub(r"\n\s*\n(\s*\n)+", "\n\n", table_text)
    out = ["## copybench", "", "Its output, standard error first:", "", "```"]
    if warning:
        out.append(warning)
    out += [table_text, "```"]
    return out


def warnings_section(paths):
    """copysweep's warnings on the standard error of the runs (a kept run's
    FILE.stderr where there is one): a figure of a run that warned is
    suspect, and the page says so."""
    found = []
    for what, path in paths:
        try:
            with open(path + ".stderr", errors="replace") as f:
                found += ["- %s: `%s`" % (what, line.strip()) for line in f
                          if "warning" in line and line.startswith("copysweep")]
        except OSError:
            found.append("- %s: no standard error kept (%s.stderr)" % (what, path))
    return ["## Warnings of the runs", ""] + (found or ["None: every calibration was ok."])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--name")
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "machines"))
    parser.add_argument("--run", help="a kept default run's JSON")
    parser.add_argument("--working-sets", help="a kept working-set run's JSON")
    parser.add_argument("--copybench", help="kept copybench output: FILE.stdout, FILE.stderr")
    parser.add_argument("--keep", help="keep the runs' files in this folder")
    args = parser.parse_args()
    work = args.keep or tempfile.mkdtemp(prefix="machine_page.")
    os.makedirs(work, exist_ok=True)
    start = time.monotonic()
    made = []
    if args.run:
        run_path = args.run
    else:
        run_path, seconds = sweep(args.build, [], os.path.join(work, "default.json"),
                                  "the default sweep")
        made.append(("copysweep (the default sweep)", seconds))
    if args.working_sets:
        ws_path = args.working_sets
    else:
        ws_path, seconds = sweep(args.build, WORKING_SETS, os.path.join(work, "working-sets.json"),
                                 "the working sets")
        made.append(("copysweep " + " ".join(WORKING_SETS), seconds))
    if args.copybench:
        copybench = args.copybench
    else:
        copybench = os.path.join(work, "copybench")
        made.append(("copybench", run([os.path.join(args.build, "copybench")], copybench,
                                      "copybench")))
    with open(run_path) as f:
        data = json.load(f)
    with open(ws_path) as f:
        ws_data = json.load(f)
    ctx = data["context"]
    features = str(ctx.get("processor_features", "")).split()
    name = args.name or slug(model_name()) + (
        "-avx512" if "avx512f" in features else "-avx2" if "avx2" in features else "")
    default_run = Run(data, run_path, "median", None)
    sources = "%s, %s process%s, %s" % (
        os.path.basename(run_path), ctx.get("processes", 1),
        "" if str(ctx.get("processes", 1)) == "1" else "es", ctx.get("date", "no date"))
    lines = ["# Machine: %s" % name, "",
             "Made by `bench/machine_page.py` from the runs named below, on %s; made anew "
             "on a machine by running it again, never edited by hand. What each figure "
             "means: [method.md](../method.md); the runs behind the docs' other figures: "
             "[measurements.md](../measurements.md)." % ctx.get("host_name", "this host"), ""]
    lines += processor_section(ctx, sources) + [""]
    lines += cache_section(ctx, ws_data["context"]) + [""]
    lines += store_section(ctx) + [""]
    lines += glibc_section(ctx) + [""]
    lines += memcpy_section(data, ctx) + [""]
    lines += findings_section(default_run)
    lines += twelve_rows_section(default_run) + [""]
    lines += working_set_section(ws_data) + [""]
    lines += copybench_section(copybench) + [""]
    lines += warnings_section([("the default sweep", run_path),
                               ("the working sets", ws_path)]) + [""]
    lines += ["## The runs", ""]
    lines += ["- the default sweep: `%s` (%s)" % (os.path.basename(run_path), sources),
              "- the working sets: `copysweep %s` (%s, %s)" % (
                  " ".join(WORKING_SETS), os.path.basename(ws_path),
                  ws_data["context"].get("date", "no date")),
              "- copybench, its standard input empty"]
    if made:
        lines += ["", "Made here, in %s: %s." % (
            "%.0f s" % (time.monotonic() - start),
            "; ".join("%s %.0f s" % item for item in made))]
    os.makedirs(args.out, exist_ok=True)
    page = os.path.join(args.out, name + ".md")
    with open(page, "w") as f:
        f.write("\n".join(lines).rstrip() + "\n")
    print("wrote %s" % page)
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
