#!/usr/bin/python3
"""copysweep against reference_timer, run alternately on one pinned core.

Each round runs, routine by routine, copysweep on that routine's cells and
reference_timer on the same cells, one after the other (which goes first
alternates from round to round), so that the two harnesses meet the
machine's slow stretches as closely in time as they can.  The default cells
are 16, 64, 256 and 2048 bytes at offsets 0/0 and 7/8 (copysweep's
--sizes), for every routine of copy/ and memcpy.

Per cell and round: copysweep's `cycles` (TSC ticks per call) reduced over
its repetitions (median, or --statistic=min), and reference_timer's ticks
per call.  Reported: the median over rounds of each, the median over
rounds of the per-round ratio copysweep / reference, the ratio's range over
the rounds, and a flag where the median ratio is outside +-TOLERANCE %.
Output is a Markdown table.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys

ROUTINES = ["MemCo1", "MemCo2", "MemCoC3", "MemCoP4", "MemCoC2", "MemCoL", "RepMovsb",
            "Avx2Loop", "memcpy"]
OFFSETS = [(0, 0), (7, 8)]
POINT = re.compile(r"^(?P<routine>[^/]+)/size:(?P<size>\d+)/dst:(?P<dst>\d+)/src:(?P<src>\d+)$")


def run(command):
    """The command's standard output as JSON; its stderr is kept for errors."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("compare_reference: %s exited %d:\n%s" % (" ".join(command), done.returncode,
                                                           done.stderr.strip()))
    return json.loads(done.stdout)


def sweep_command(args, routine):
    sizes = "|".join(str(s) for s in args.sizes)
    offsets = "|".join("%d/src:%d" % o for o in OFFSETS)
    command = ["taskset", "-c", str(args.cpu), os.path.join(args.build, "copysweep"),
               "--sizes=" + ",".join(str(s) for s in args.sizes),
               "--benchmark_filter=^%s/size:(%s)/dst:(%s)/" % (routine, sizes, offsets),
               "--benchmark_repetitions=%d" % args.repetitions,
               "--benchmark_format=json"]
    if args.interleave:
        command.append("--benchmark_enable_random_interleaving=true")
    return command + args.sweep_arg


def reference_command(args, routine):
    return ["taskset", "-c", str(args.cpu), os.path.join(args.build, "reference_timer"),
            "--routines=" + routine, "--sizes=" + ",".join(str(s) for s in args.sizes),
            "--offsets=" + ",".join("%d/%d" % o for o in OFFSETS),
            "--visits=%d" % args.visits, "--format=json"] + args.reference_arg


def sweep_cells(data, statistic):
    """{(routine, size, dst, src): cycles reduced over the repetitions}."""
    values = {}
    for bench in data["benchmarks"]:
        if bench.get("run_type") != "iteration" or bench.get("error_occurred"):
            continue
        name = bench["run_name"]
        if name.endswith("/manual_time"):
            name = name[:-len("/manual_time")]
        match = POINT.match(name)
        if match:
            key = (match["routine"], int(match["size"]), int(match["dst"]), int(match["src"]))
            values.setdefault(key, []).append(bench["cycles"])
    pick = min if statistic == "min" else statistics.median
    return {key: pick(v) for key, v in values.items()}


def reference_cells(data):
    return {(c["routine"], c["size"], c["dst"], c["src"]): c["ticks_per_call"]
            for c in data["cells"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build",
                        help="build directory with copysweep and reference_timer (default: build)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds (default: 5)")
    parser.add_argument("--cpu", type=int, default=1, help="the core to pin to (default: 1)")
    parser.add_argument("--sizes", type=lambda t: [int(s) for s in t.split(",")],
                        default=[16, 64, 256, 2048], help="sizes (default: 16,64,256,2048)")
    parser.add_argument("--routines", type=lambda t: t.split(","), default=ROUTINES,
                        help="routines (default: all of copy/ and memcpy)")
    parser.add_argument("--repetitions", type=int, default=5,
                        help="copysweep's repetitions per round (default: 5)")
    parser.add_argument("--statistic", choices=["median", "min"], default="median",
                        help="copysweep's figure over its repetitions (default: median)")
    parser.add_argument("--no-interleave", dest="interleave", action="store_false",
                        help="copysweep's repetitions back to back, not randomly interleaved")
    parser.add_argument("--visits", type=int, default=32,
                        help="reference_timer's visits per distance (default: 32)")
    parser.add_argument("--tolerance", type=float, default=3.0,
                        help="flag ratios further than this from 1, in %% (default: 3)")
    parser.add_argument("--sweep-arg", action="append", default=[],
                        help="one more argument for copysweep (repeatable)")
    parser.add_argument("--reference-arg", action="append", default=[],
                        help="one more argument for reference_timer (repeatable)")
    args = parser.parse_args()
    for tool in ("copysweep", "reference_timer"):
        if not os.access(os.path.join(args.build, tool), os.X_OK):
            sys.exit("compare_reference: no %s in %s (configure with -DCOPYBENCH_BENCH_TOOLS=ON)"
                     % (tool, args.build))

    # rounds[i] = (copysweep's cells, reference_timer's cells) of round i.
    rounds = []
    for number in range(args.rounds):
        sweep, reference = {}, {}
        for routine in args.routines:
            steps = [lambda: sweep.update(sweep_cells(run(sweep_command(args, routine)),
                                                      args.statistic)),
                     lambda: reference.update(reference_cells(run(reference_command(args, routine))))]
            for step in steps if number % 2 == 0 else reversed(steps):
                step()
        rounds.append((sweep, reference))
        print("round %d of %d done" % (number + 1, args.rounds), file=sys.stderr)

    print("copysweep: `%s`  " % " ".join(sweep_command(args, "ROUTINE")))
    print("reference: `%s`  " % " ".join(reference_command(args, "ROUTINE")))
    print("%d rounds, routine by routine, the two alternating; copysweep's %s over its "
          "repetitions; ticks per call, medians over the rounds\n" % (args.rounds, args.statistic))
    print("| routine | size | dst/src | copysweep | reference | ratio | ratio range | |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    flagged = 0
    for routine in args.routines:
        for size in args.sizes:
            for dst, src in OFFSETS:
                key = (routine, size, dst, src)
                pairs = [(s[key], r[key]) for s, r in rounds if key in s and key in r]
                if not pairs:
                    print("| %s | %d | %d/%d | missing | | | | |" % (routine, size, dst, src))
                    continue
                ratios = [s / r for s, r in pairs if r > 0]
                ratio = statistics.median(ratios)
                outside = abs(ratio - 1) * 100 > args.tolerance
                flagged += outside
                print("| %s | %d | %d/%d | %.2f | %.2f | %.3f | %.3f-%.3f | %s |" % (
                    routine, size, dst, src, statistics.median(s for s, _ in pairs),
                    statistics.median(r for _, r in pairs), ratio, min(ratios), max(ratios),
                    "outside ±%g%%" % args.tolerance if outside else ""))
    print("\n%d cells outside ±%g%%" % (flagged, args.tolerance))


if __name__ == "__main__":
    main()
