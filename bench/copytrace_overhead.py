#!/usr/bin/env python3
"""What libcopytrace.so costs a copy-heavy program: the test program's
memcpy loop (calls of 0..255 bytes, through the dynamic linker, in one or
more threads that share the recorder's counters) timed with
and without the recorder preloaded, in interleaved runs.  The figure is the
ratio of the minima of the runs' wall times, and the cost per call that the
difference makes.
"""
import argparse
import os
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def wall(command, env):
    start = time.perf_counter()
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="the build directory (default: build/)")
    parser.add_argument("--calls", type=int, default=20_000_000, help="memcpy calls per run")
    parser.add_argument("--runs", type=int, default=7, help="runs of each (interleaved)")
    parser.add_argument("--threads", type=int, default=1,
                        help="threads making the calls at once (default 1)")
    args = parser.parse_args()

    program = os.path.join(args.build, "tests", "copytrace_program")
    library = os.path.join(args.build, "libcopytrace.so")
    command = [program, "bench", str(args.calls), str(args.threads)]
    plain = {k: v for k, v in os.environ.items()
             if k != "LD_PRELOAD" and not k.startswith("COPYTRACE_")}
    with tempfile.TemporaryDirectory() as directory:
        traced = dict(plain, LD_PRELOAD=library,
                      COPYTRACE_OUT=os.path.join(directory, "bench.csv"))
        times = {"without": [], "with": []}
        for _ in range(args.runs):
            times["without"].append(wall(command, plain))
            times["with"].append(wall(command, traced))
    without, with_ = min(times["without"]), min(times["with"])
    print("%d memcpy calls of 0..255 bytes in each of %d threads, minimum of %d interleaved runs"
          % (args.calls, args.threads, args.runs))
    print("  without the recorder: %.3f s" % without)
    print("  with the recorder:    %.3f s" % with_)
    print("  ratio %.3f, %.2f ns more per call" %
          (with_ / without, (with_ - without) / (args.calls * args.threads) * 1e9))


if __name__ == "__main__":
    main()
