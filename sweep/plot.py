#!/usr/bin/python3
"""Plots a copysweep JSON file (--benchmark_out=FILE --benchmark_out_format=json).

Draws whatever the file holds, into --out (default: .):
  sizes.png             TSC ticks and bytes per tick against size, one line
                        per routine, for each offset pair of a size curve
                        (one size is one point), a row per working set and
                        thread count; a dashed line at glibc's non-temporal
                        threshold where memcpy's (or NtLoop's) curve crosses
                        it and the context gives it
                        (glibc_non_temporal_threshold_bytes)
  working-sets.png      with /ws: rows: ticks per call and bytes per tick by
                        working set, hot then L1, L2, LLC, DRAM and byte
                        sizes in the order of their regions' bytes (each
                        labelled with them, from the context), one line per
                        routine, a row of panels per size and per replayed
                        distribution (latency in its own)
  threads.png           with /threads: rows: per size (and working set), the
                        bandwidth of all threads together (bytes_per_second,
                        GB/s) against the thread count with the measured
                        ceiling (its 1-thread and all-threads points, the
                        lesser of N x the first and the second between
                        them), and below it each thread's ticks per call
                        (the mean, a band from thread_cycles_low to _high)
  findings.png          each routine's ratio to the baseline per size band
                        and over the replayed distributions, with intervals,
                        on a log axis about 1: the report's first figure
  relative.png          each routine relative to the baseline: the 2048-byte
                        rows as bars from 1, the size curves as lines, on a
                        log axis about 1 (from the rows' ratio_to_baseline,
                        also where the baseline's own rows are not in the
                        file)
  heatmap-SIZE.png      per routine, ticks by destination and source offset,
                        for each size of a --grid run
  relative-heatmap-SIZE.png   per routine, its ratio to the baseline by offset,
                        on one colour scale for all, logarithmic about 1
  shift.png             ticks against the destination's distance from the
                        source within the page (--shift-sweep)
  distributions.png     per replayed distribution, each routine's ticks per
                        call and its ratio to the baseline, a row of panels
                        for each (throughput above, latency below)
  distribution-sizes.png  what was replayed: the cumulative share of calls by
                        size from 0 to a power of four past the largest size
                        (each curve whole, at 1 at its end), from the
                        distributions' CSV files (the one the run names,
                        distribution_file_NAME, first)
  index.html            with --html: one page that opens with what the run
                        found (findings.png and a table of each routine's
                        ratio to the baseline per size band and over the
                        distributions, with intervals; then in words the
                        fastest routine per band and per distribution, how
                        sure),
                        then the calibration's verdicts, the tables (at 2048
                        bytes each routine's fewest core cycles as a
                        multiple of the store limit; the working sets' and
                        the threads' with the ceiling's share), every
                        figure, the calibration with the store limit and the
                        bandwidth ceiling, and the run's context
Latency results (names ending in /latency) get their own panels (a latency
grid its own heatmap-SIZE-latency.png).  Where the file holds repetitions,
their median is drawn (or, with --statistic, their mean): Google
Benchmark's aggregate row where there is one, else computed from the
repetitions.

What is left out, with one line on stderr, while the rest is drawn:
  - benchmarks that ended in an error (one line naming them and the first
    error);
  - benchmarks with a value that is not a finite number: no real_time or
    cycles, or one of those, ratio_to_baseline or bytes_per_call a string,
    NaN or infinite (one line naming each benchmark, the field and what it
    holds); where no copy result is left, that is exit status 2.

Exit status: 0 when it wrote its files (each printed as "wrote PATH"); 1
when the file holds no result to draw; 2 when the input cannot be used
(missing, empty, not JSON, not copysweep's, no copy result with finite
values), an option is bad (--baseline naming no routine of the file: the
line lists those it has; --distributions naming no folder) or an output
file or folder cannot be written.  A failure is one line on stderr.

plot.py BEFORE.json AFTER.json [--out DIR] [--html] [--svg] compares two
runs (before and after a change, or two machines), benchmark by benchmark,
matched by name, and writes instead:
  compare.txt           the title, the verdict (no change beyond chance, or
                        each routine with changes called: "MemCoP4 slower by
                        5.1% (4.2 to 6.0% across them) in 12 of 12
                        benchmarks"), the counts, each run's ticks per call
                        with its 95% interval and the TSC ticks per core
                        cycle they were read at, the change of core cycles
                        and of the ratio to the baseline with their
                        verdicts, and the least p-value, per benchmark, the
                        surest first; then the benchmarks of one run only,
                        each with why
  compare.png           each benchmark's change as a point with its interval,
                        on a log scale centred on 1 (left: faster; about
                        +-20% where the changes called are small, a point
                        beyond it a triangle at its end), coloured by
                        verdict, the surest at the top; parts of the names
                        that every benchmark shares are left out (and named
                        in the title); beyond 40 benchmarks compare.png is
                        an overview, a row per routine with every benchmark
                        a point, and each routine with a change called has
                        a panel of at most 40 (the called first, then the
                        surest), 3 panels a figure (compare-2.png, ...)
  index.html            with --html: the comparison's page (the verdict,
                        the counts and notes, the first figure, the table of
                        the called and the surest, at most 60 rows, shaded
                        by verdict, the rule, the other figures, the
                        benchmarks of one run only, where the contexts
                        differ)
It prints the title and the summary line (the verdict and the counts), then
what it wrote.
  The figure of a run: its _mean row where it has repetitions, else its
row (the mean of the repetitions where the file holds them without
aggregates); _min rows are not read.  Its 95% interval: the row's own
cycles_low and cycles_high (ratio_low and ratio_high for ratio_to_baseline)
where it has them, else with two or more repetitions a t-interval of their
mean (mean +- t(0.975, n-1) s / sqrt(n), s from Google Benchmark's _stddev
row, its _cv row or the repetitions), else none.  A benchmark's time is
judged in core cycles: each repetition's (each process's) ticks over the
TSC ticks per core cycle read beside it, and a t-interval of their mean, so
that a change of the core's clock between the runs moves ticks and not the
verdict; in ticks where a file holds no such reading.
  The change is AFTER's figure over BEFORE's.  In log space it is
log(after) - log(before); each run's interval gives a standard error below
and one above its figure (a half-width over its t); the change's interval
reaches down by the two that move it down (AFTER's below, BEFORE's above)
combined in quadrature times Welch's t for them, and up by the other two
likewise.  Each change (a benchmark's core cycles, its ratio) is a test with
a two-sided p-value.  Verdict: "faster" or "slower" (by the share of
BEFORE's time saved or added, with its interval: "faster by 9.8%
(7.1-12.4%)") only where its p-value survives Benjamini-Hochberg at 5% over
all the comparison's tests (of a thousand tests at 95%, about fifty pass by
chance alone) and its figure lies beyond +-1% (LEAST_EFFECT); else "no
change beyond the noise"; "unknown" when either run has no interval for the
benchmark (or ticks at or below 0).  The interval is each run's own noise
over its processes: read the verdict beside how many tests chance explains.
  A file covers another process's figure only where its context has
processes of 2 or more (--merge below writes it).  Where either file is
one process, its intervals are over that process's repetitions, which
never sample what the process drew once: the least effect is then
SINGLE_PROCESS_MIN_EFFECT (5%), and the p-value is of the change beyond it
(its interval must lie wholly below 1/1.05 for faster, above 1.05 for
slower), and the summary line, compare.txt, the page's tables and the
figure (dotted lines at the two) say so.
  The title says "one machine (HOST)" when the contexts agree on host_name,
num_cpus, mhz_per_cpu, caches, tsc_hz, tsc_step_ticks, invariant_tsc,
hypervisor and any key naming the processor (the two measured rates within
1%), else "two machines (HOST1 -> HOST2)" and what differs; a note when the
TSCs tick at different rates (ticks are then not the same unit), when the
cores ran at clocks more than 5% apart (the median over the benchmarks of
the ticks per core cycle read beside each: ticks then moved with it, the
verdicts did not), when the baselines differ (the ratios are then not
compared) or when the runs were set up differently.
  Exit status: 0 when it wrote its files; 1 when the two runs have no
benchmark in common; 2 when either file cannot be used (as above), more
than two are given, or an option that draws one file is given (--baseline,
--statistic, --core-cycles, --shared-scale, --distributions).  A failure is
one line on stderr.

plot.py --merge OUT.json RUN.json RUN.json ... takes separate processes of
one run (the same command run again: a process's repetitions never sample
what it drew once, such as its pages) and writes them as one file: every
process's rows (each with "process"), and per benchmark _mean and _median
rows over the processes, each counting once, with intervals from Student's
t on the logarithms of the processes' figures.  It draws nothing.  Files of
another program, of another machine or settings (host_name, num_cpus,
baseline, serialisation, placement), with no benchmark in all of them
(the calibration's aside), fewer than two, or one process given twice (a
path twice, two paths of one file, or two files of the same results: a
copy): one line, exit 2.

Needs matplotlib (Debian: python3-matplotlib, for /usr/bin/python3).
"""
import argparse
import json
import os
import sys


def modules_folder():
    """The folder that holds this command's modules (plotting/): this
    script's own, through symlinks (sweep/ in the source tree, the build
    tree), or for bin/copysweep-plot the install's share/copysweep/; None
    when neither holds them."""
    here = os.path.dirname(os.path.realpath(__file__))
    for folder in (here, os.path.join(here, os.pardir, "share", "copysweep")):
        if os.path.isfile(os.path.join(folder, "plotting", "__init__.py")):
            return os.path.normpath(folder)
    return None


MODULES = modules_folder()
if MODULES is None:
    print("plot.py: its modules are missing: no plotting/ beside %s or in ../share/copysweep"
          % os.path.realpath(__file__), file=sys.stderr)
    sys.exit(2)
if MODULES not in sys.path:
    sys.path.insert(0, MODULES)
# Imported without writing __pycache__ into the source tree or the install.
# Besides what main() uses, the tests reach ROUTINES, COLOURS, EXTRA_COLOURS,
# COLOUR_DISTANCE, colour_limits, findings_table, findings_html, verdicts, own_verdicts,
# VERDICT_COLOURS
# and plt through this module.
writes_bytecode, sys.dont_write_bytecode = sys.dont_write_bytecode, True
try:
    from plotting.results import (COLOUR_DISTANCE, COLOURS, EXTRA_COLOURS,  # noqa: F401
                                  ROUTINES, STATISTICS, Run, Unit, Unreadable, read_json,
                                  short_name)
    from plotting.figures import (MATPLOTLIB_ERROR, VERDICT_COLOURS, Figures,  # noqa: F401
                                  OutputFailed, colour_limits, draw_change,
                                  draw_distribution_sizes, draw_distributions, draw_findings,
                                  draw_heatmaps, draw_relative, draw_shifts, draw_size_curves,
                                  draw_threads, draw_working_sets, findings_table, plt)
    from plotting.report import (findings, findings_html, own_verdicts, verdicts,  # noqa: F401
                                 write_change_page, write_change_table, write_report)
    from plotting.change import Comparison
    from plotting.merge import merge
except ImportError as error:  # a module missing from plotting/ (matplotlib is optional there)
    print("plot.py: cannot load its modules from %s: %s"
          % (os.path.join(MODULES, "plotting"), error), file=sys.stderr)
    sys.exit(2)
finally:
    sys.dont_write_bytecode = writes_bytecode


def listed(names, most=8):
    """Up to `most` names, then how many more."""
    names = list(names)
    return ", ".join(names[:most]) + (", and %d more" % (len(names) - most)
                                      if len(names) > most else "")


def invalid_text(invalid):
    """The benchmarks left out for their values, each with its field."""
    return listed("%s (%s %s)" % (short_name(name), field, held) if held != "missing"
                  else "%s (no %s)" % (short_name(name), field)
                  for name, field, held in invalid)


def load(path, statistic, baseline):
    """The Run of one file, or Unreadable naming what is wrong with it."""
    run = Run(read_json(path), path, statistic, baseline)
    if not run.copysweep:
        raise Unreadable("%s holds no copysweep results" % path)
    if run.invalid and not run.points and not run.dists:
        raise Unreadable("%s holds no copy result with finite values: %s"
                         % (path, invalid_text(run.invalid)))
    return run


def report_skipped(run, prefix=""):
    """One line on stderr for the benchmarks that ended in an error, one
    for those with a value that is not a finite number."""
    if run.errors:
        print("plot.py: %sskipped %d benchmark%s with errors: %s (%s)"
              % (prefix, len(run.errors), "" if len(run.errors) == 1 else "s",
                 listed(short_name(name) for name, _ in run.errors), run.errors[0][1]),
              file=sys.stderr)
    if run.invalid:
        print("plot.py: %sskipped %d benchmark%s with a value that is not a finite number: %s"
              % (prefix, len(run.invalid), "" if len(run.invalid) == 1 else "s",
                 invalid_text(run.invalid)), file=sys.stderr)


def make_folder(folder):
    """Whether the output folder is there (made if need be); if not, one
    line on stderr."""
    try:
        os.makedirs(folder, exist_ok=True)
        return True
    except OSError as error:
        print("plot.py: cannot make the folder %s: %s" % (folder, error.strerror or error),
              file=sys.stderr)
        return False


def merge_files(paths, out):
    """plot.py --merge: the processes' files as one (plotting/merge.py)."""
    try:
        merged = merge([read_json(path) for path in paths], paths)
    except Unreadable as error:
        print("plot.py: %s" % error, file=sys.stderr)
        return 2
    try:
        with open(out, "w") as f:
            json.dump(merged, f, indent=1)
    except OSError as error:
        print("plot.py: cannot write %s: %s" % (out, error.strerror or error), file=sys.stderr)
        return 2
    if merged["context"].get("process_warning"):
        print("plot.py: warning: %s" % merged["context"]["process_warning"], file=sys.stderr)
    print("wrote %s" % out)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("json", nargs="+", metavar="FILE",
                        help="copysweep's JSON output; two (BEFORE.json AFTER.json): the "
                             "change from the first to the second")
    parser.add_argument("--out", default=".", help="folder for the plots (default: .)")
    parser.add_argument("--baseline",
                        help="routine the relative figures divide by (default: the run's "
                             "baseline, memcpy)")
    parser.add_argument("--statistic", choices=STATISTICS,
                        help="which statistic of repetitions to draw (default: median)")
    parser.add_argument("--core-cycles", action="store_true",
                        help="core cycles instead of TSC ticks (through the calibration's "
                             "ticks per core cycle)")
    parser.add_argument("--shared-scale", action="store_true",
                        help="one colour scale for every panel of a heatmap of ticks (a "
                             "heatmap of ratios always has one)")
    parser.add_argument("--distributions", action="append", default=[], metavar="DIR",
                        help="a folder with the replayed distributions' CSV files "
                             "(default: beside the JSON file and copysweep's own)")
    parser.add_argument("--html", action="store_true",
                        help="also write index.html: context, verdicts, tables, figures (of "
                             "two files: the comparison)")
    parser.add_argument("--svg", action="store_true", help="write SVG beside each PNG")
    parser.add_argument("--merge", metavar="OUT.json",
                        help="the FILEs are separate processes of one run (two or more): "
                             "write them merged to OUT.json, with _mean and _median rows over "
                             "the processes, and draw nothing")
    args = parser.parse_intermixed_args()
    if args.merge:
        return merge_files(args.json, args.merge)
    if len(args.json) > 2:
        print("plot.py: %d files given: one to draw, or two (BEFORE.json AFTER.json) to "
              "compare" % len(args.json), file=sys.stderr)
        return 2
    if plt is None:
        print("plot.py: needs matplotlib (Debian: python3-matplotlib, for /usr/bin/python3): %s"
              % MATPLOTLIB_ERROR, file=sys.stderr)
        return 2
    if len(args.json) == 2:
        return compare(args)
    path, statistic = args.json[0], args.statistic or "median"
    for folder in args.distributions:
        if not os.path.isdir(folder):
            print("plot.py: --distributions %s: %s" % (
                folder, "not a folder" if os.path.exists(folder) else "no such folder"),
                file=sys.stderr)
            return 2
    try:
        run = load(path, statistic, args.baseline)
        if args.baseline is not None and args.baseline not in run.baselines():
            own = str(run.context.get("baseline") or "memcpy")
            raise Unreadable("--baseline %s: no routine of that name in %s; the baselines it "
                             "has: %s" % (args.baseline, path, ", ".join(
                                 name + (" (the run's own)" if name == own else "")
                                 for name in run.baselines())))
    except Unreadable as error:
        print("plot.py: %s" % error, file=sys.stderr)
        return 2
    report_skipped(run)
    if not run.points and not run.dists and not args.html:
        print("plot.py: %s holds no copy results to draw" % path, file=sys.stderr)
        return 1
    if not make_folder(args.out):
        return 2
    unit = Unit(run, args.core_cycles)
    figures = Figures(args.out, args.svg)
    try:
        draw_findings(run, figures)
        draw_size_curves(run, unit, figures)
        draw_working_sets(run, unit, figures)
        draw_threads(run, unit, figures)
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
    except KeyboardInterrupt:
        return interrupted(figures)
    for path in figures.written:
        print("wrote", path)
    return 0


def interrupted(figures):
    """Ctrl-C while drawing: the files finished so far said, exit 130."""
    for path in figures.written:
        print("wrote", path)
    print("plot.py: SIGINT: stopped after %d files; those listed are complete"
          % len(figures.written), file=sys.stderr)
    return 130


def compare(args):
    """plot.py BEFORE.json AFTER.json: the change of each benchmark."""
    for flag, given in (("--baseline", args.baseline is not None),
                        ("--statistic", args.statistic is not None),
                        ("--core-cycles", args.core_cycles),
                        ("--shared-scale", args.shared_scale),
                        ("--distributions", bool(args.distributions))):
        if given:
            print("plot.py: %s draws one file; two are compared by their _mean rows (or their "
                  "rows, without repetitions) in TSC ticks" % flag, file=sys.stderr)
            return 2
    try:
        before, after = (load(path, "mean", None) for path in args.json)
    except Unreadable as error:
        print("plot.py: %s" % error, file=sys.stderr)
        return 2
    for run in (before, after):
        report_skipped(run, run.path + ": ")
    comparison = Comparison(before, after)
    if not comparison.rows:
        print("plot.py: %s and %s have no benchmark in common (%d and %d benchmarks)"
              % (before.path, after.path, len(before.rows), len(after.rows)), file=sys.stderr)
        return 1
    if not make_folder(args.out):
        return 2
    figures = Figures(args.out, args.svg)
    try:
        draw_change(comparison, figures)
        write_change_table(comparison, figures, args.out)
        if args.html:
            write_change_page(comparison, figures, args.out)
    except OutputFailed as error:
        print("plot.py: %s" % error, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return interrupted(figures)
    print(comparison.title())
    print(comparison.summary())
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
