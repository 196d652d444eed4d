#!/usr/bin/python3
"""The aggregate copy bandwidth of 1, 2, 4, 8 and all threads, by stream_copy.

stream_copy (bench/stream_copy.cpp, built with -DCOPYBENCH_BENCH_TOOLS=ON)
is the reference for copysweep's --threads figures: each thread on a core
of its own copies buffers of its own (by default four times the last-level
cache, so from DRAM to DRAM), and the figure is the bytes copied by all
threads, counted once, over one common window.  This runs it once per
thread count and per way of copying (memcpy, the C library's; loop, its
own loop of 8-byte words) and prints one table.

For a comparison with copysweep, call reference_bandwidth() with the thread
count and the bytes per thread of copysweep's run: it returns stream_copy's
figures for that count in bytes per second, copied bytes counted once.
"""
import argparse
import json
import os
import subprocess
import sys


def reference_bandwidth(build, threads, copy="memcpy", bytes_per_thread=None, seconds=None,
                        repetitions=None, cpus=None, chunk=None):
    """stream_copy's result for one thread count (an int, or "all").

    A dict: threads, cpus (the CPUs the threads ran on), bytes_per_second
    (one figure per repetition), median, best (bytes per second), spread
    ((best - least) / median), and bytes_per_thread, chunk_bytes, copy.
    cpus, a taskset list, narrows the process's affinity mask first.
    """
    command = [os.path.join(build, "stream_copy"), "--threads=%s" % threads, "--copy=" + copy,
               "--json"]
    if bytes_per_thread is not None:
        command.append("--bytes=%d" % bytes_per_thread)
    if seconds is not None:
        command.append("--seconds=%g" % seconds)
    if chunk is not None:
        command.append("--chunk=%d" % chunk)
    if repetitions is not None:
        command.append("--repetitions=%d" % repetitions)
    if cpus is not None:
        command = ["taskset", "-c", cpus] + command
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("bandwidth_check: %s exited %d: %s" % (" ".join(command), done.returncode,
                                                        done.stderr.strip()))
    data = json.loads(done.stdout)
    [result] = data["results"]
    result.update(bytes_per_thread=data["bytes_per_thread"], chunk_bytes=data["chunk_bytes"],
                  copy=data["copy"])
    return result


def cpu_ranges(cpus):
    """[0, 1, 2, 5] as "0-2,5"."""
    parts = []
    for cpu in cpus:
        if parts and parts[-1][1] == cpu - 1:
            parts[-1][1] = cpu
        else:
            parts.append([cpu, cpu])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build",
                        help="build directory with stream_copy (default: build)")
    parser.add_argument("--threads", default="1,2,4,8,all", help="thread counts")
    parser.add_argument("--copy", default="memcpy,loop", help="ways of copying, in columns")
    parser.add_argument("--bytes", type=int, help="per thread and buffer (stream_copy's default)")
    parser.add_argument("--seconds", type=float, help="per repetition (stream_copy's default)")
    parser.add_argument("--repetitions", type=int, help="per count (stream_copy's default)")
    parser.add_argument("--one-thread-cpus",
                        help="taskset list for the runs of one thread (default: the whole mask)")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.build, "stream_copy")):
        sys.exit("bandwidth_check: no stream_copy in %s (configure with -DCOPYBENCH_BENCH_TOOLS=ON)"
                 % args.build)

    copies = args.copy.split(",")
    rows = []
    for threads in args.threads.split(","):
        cpus = args.one_thread_cpus if threads == "1" else None
        rows.append([reference_bandwidth(args.build, threads, copy, args.bytes, args.seconds,
                                         args.repetitions, cpus) for copy in copies])

    first = rows[0][0]
    print("stream_copy, %d bytes per thread in each buffer, chunks of %d; GB/s: 1e9 bytes "
          "copied per second, each counted once (STREAM's Copy: twice this)"
          % (first["bytes_per_thread"], first["chunk_bytes"]))
    width = max(4, max(len(cpu_ranges(row[0]["cpus"])) for row in rows))
    print("threads  %-*s" % (width, "cpus") +
          "".join("  %13s  %7s  %6s" % (copy + " median", "best", "spread") for copy in copies))
    for row in rows:
        line = "%7d  %-*s" % (row[0]["threads"], width, cpu_ranges(row[0]["cpus"]))
        for result in row:
            line += "  %13.2f  %7.2f  %5.1f%%" % (result["median"] / 1e9, result["best"] / 1e9,
                                                 100 * result["spread"])
        print(line)


if __name__ == "__main__":
    main()
