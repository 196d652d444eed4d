#!/usr/bin/python3
"""copysweep's aggregate DRAM bandwidth against stream_copy's, side by side.

For each thread count, copysweep times memcpy at SIZE bytes walking its DRAM
working set on that many pinned threads (--working-set=DRAM --threads=N; the
row's bytes_per_second is the threads' own rates added up), and
stream_copy (bench/stream_copy.cpp, code of its own) copies buffers of the
same bytes per thread in chunks of SIZE on as many pinned threads over one
common window.  Runs alternate, copysweep first, ROUNDS times; the table
gives each one's median GB/s, the one over the other, and the median of
the rounds' ratios (each round's two runs a few seconds apart).

Needs a build with -DCOPYBENCH_BENCH_TOOLS=ON (for stream_copy).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bandwidth_check import reference_bandwidth  # noqa: E402


def copysweep_bandwidth(build, threads, size):
    """copysweep's aggregate bytes per second for memcpy, and its context."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "run.json")
        name = "^memcpy/size:%d/dst:0/src:0/ws:DRAM/manual_time/threads:" % size
        subprocess.run([os.path.join(build, "copysweep"), "--working-set=DRAM",
                        "--threads=%s" % threads, "--sizes=%d" % size,
                        "--benchmark_filter=" + name, "--benchmark_out=" + out,
                        "--benchmark_out_format=json", "--quiet"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(out) as f:
            data = json.load(f)
    [row] = [b for b in data["benchmarks"] if b["name"].startswith("memcpy/")
             and not b.get("error_occurred")]
    return row["bytes_per_second"], data["context"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--threads", default="1,2,4,8,all")
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print("| threads | copysweep GB/s | stream_copy GB/s | copysweep / stream_copy | "
          "median of the rounds' ratios | rounds' ratios |")
    print("|---|---|---|---|---|---|")
    for threads in args.threads.split(","):
        ours, theirs = [], []
        for _ in range(args.rounds):
            figure, context = copysweep_bandwidth(args.build, threads, args.size)
            ours.append(figure)
            per_thread = int(context["working_set_DRAM_bytes"]) // 2
            theirs.append(reference_bandwidth(args.build, threads, "memcpy", per_thread,
                                              chunk=args.size)["median"])
        ratios = [a / b for a, b in zip(ours, theirs)]
        print("| %s | %.1f | %.1f | %.3f | %.3f | %s |" % (
            threads, statistics.median(ours) / 1e9, statistics.median(theirs) / 1e9,
            statistics.median(ours) / statistics.median(theirs), statistics.median(ratios),
            ", ".join("%.3f" % r for r in ratios)))


if __name__ == "__main__":
    main()
