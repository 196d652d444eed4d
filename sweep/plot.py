#!/usr/bin/python3
"""Plots a copysweep JSON file (--benchmark_out=FILE --benchmark_out_format=json).

Draws whatever the file holds, into --out (default: .):
  sizes.png             TSC ticks and bytes per tick against size, one line
                        per routine, for each offset pair of a size curve
                        (one size is one point)
  relative.png          each routine relative to the baseline: the 2048-byte
                        rows as bars, the size curves as lines (from the rows'
                        ratio_to_baseline, also where the baseline's own rows
                        are not in the file)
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
                        size from 0, from the distributions' CSV files (the
                        one the run names, distribution_file_NAME, first)
  index.html            with --html: one page that opens with what the run
                        found (the fastest routine and each one's ratio to the
                        baseline per size band and per distribution, how sure),
                        then the calibration's verdicts, the tables, every
                        figure and the run's context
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

Needs matplotlib (Debian: python3-matplotlib, for /usr/bin/python3).
"""
import argparse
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
# Besides what main() uses, the tests reach ROUTINES, COLOURS, colour_limits,
# verdicts and plt through this module.
writes_bytecode, sys.dont_write_bytecode = sys.dont_write_bytecode, True
try:
    from plotting.results import (COLOURS, ROUTINES, STATISTICS, Run, Unit,  # noqa: F401
                                  Unreadable, read_json, short_name)
    from plotting.figures import (MATPLOTLIB_ERROR, Figures, OutputFailed,  # noqa: F401
                                  colour_limits, draw_distribution_sizes, draw_distributions,
                                  draw_heatmaps, draw_relative, draw_shifts, draw_size_curves,
                                  plt)
    from plotting.report import verdicts, write_report  # noqa: F401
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
                        help="one colour scale for every panel of a heatmap of ticks (a "
                             "heatmap of ratios always has one)")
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
    for folder in args.distributions:
        if not os.path.isdir(folder):
            print("plot.py: --distributions %s: %s" % (
                folder, "not a folder" if os.path.exists(folder) else "no such folder"),
                file=sys.stderr)
            return 2
    try:
        data = read_json(args.json)
        run = Run(data, args.json, args.statistic, args.baseline)
        if not run.copysweep:
            raise Unreadable("%s holds no copysweep results" % args.json)
        if args.baseline is not None and args.baseline not in run.baselines():
            own = str(run.context.get("baseline") or "memcpy")
            raise Unreadable("--baseline %s: no routine of that name in %s; the baselines it "
                             "has: %s" % (args.baseline, args.json, ", ".join(
                                 name + (" (the run's own)" if name == own else "")
                                 for name in run.baselines())))
        if run.invalid and not run.points and not run.dists:
            raise Unreadable("%s holds no copy result with finite values: %s"
                             % (args.json, invalid_text(run.invalid)))
    except Unreadable as error:
        print("plot.py: %s" % error, file=sys.stderr)
        return 2
    if run.errors:
        print("plot.py: skipped %d benchmark%s with errors: %s (%s)"
              % (len(run.errors), "" if len(run.errors) == 1 else "s",
                 listed(short_name(name) for name, _ in run.errors), run.errors[0][1]),
              file=sys.stderr)
    if run.invalid:
        print("plot.py: skipped %d benchmark%s with a value that is not a finite number: %s"
              % (len(run.invalid), "" if len(run.invalid) == 1 else "s",
                 invalid_text(run.invalid)), file=sys.stderr)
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
