#!/usr/bin/python3
"""What a run of copysweep leaves when something ends it or its output fails.

Each trial starts copysweep with --benchmark_out at a file that already
holds a previous run's JSON, then does one thing to it:

  SIGKILL, SIGSEGV, SIGTERM  sent at a random moment of the run (uniform over
                             the length of an undisturbed run) to a random
                             process of it: copysweep or the process of the
                             series under way (or the check's process)
  closed stdout              its standard output a pipe whose reader has gone
  full output disk           --benchmark_out on a tmpfs of two pages
  full TMPDIR                TMPDIR (the processes' rows files) on one such

and reads the file afterwards: "complete" (JSON whose last benchmark is
calibration/end), "previous" (the file as it was), "partial JSON" (valid,
but ended early: a run that a signal ended after the benchmark under way)
or "broken" (neither: the target, all it must never be).  It prints one
table of the counts, each kind's exit statuses, and each distinct last line
of stderr with how often it came.  Files left beside the target are
counted too.

The full disks need root and unshare (a mount namespace of each trial's
own); without them those rows are left out.  The runs are short ones (the
plan of --args, a few seconds each), not the default run: what ends them
does not depend on their length.

Usage: fault_injection.py PATH_TO_COPYSWEEP [--trials 20] [--seed 1]
                          [--args "--sizes=..."]
"""
import argparse
import collections
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEFAULT_ARGS = ("--sizes=64,4096,65536 --processes=3 --benchmark_min_time=0.002 "
                "--benchmark_filter=^(memcpy|MemCo2|MemCoC2)/|^calibration/ --quiet")
PREVIOUS = {"context": {"previous": "yes"}, "benchmarks": []}


def classify(path):
    """What the file at path holds after a trial."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return "missing"
    try:
        data = json.loads(text)
    except ValueError:
        return "broken"
    if data == PREVIOUS:
        return "previous"
    names = [b.get("run_name", b.get("name", "")) for b in data.get("benchmarks", [])]
    if names and names[-1].startswith("calibration/end"):
        return "complete"
    return "partial JSON"


def descendants(pid):
    """pid and every process below it."""
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children[int(fields[1])].append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else "(nothing on stderr)"


def trial_signal(copysweep, args, folder, sig, moment):
    out = os.path.join(folder, "run.json")
    with open(out, "w") as f:
        json.dump(PREVIOUS, f)
    process = subprocess.Popen([copysweep] + args + ["--benchmark_out=" + out],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    time.sleep(moment)
    landed = False
    if process.poll() is None:
        target = random.choice(descendants(process.pid))
        try:
            os.kill(target, sig)
            landed = True
        except ProcessLookupError:
            pass
    _, errors = process.communicate(timeout=600)
    return out, process.returncode, errors, landed


def trial_closed_stdout(copysweep, args, folder):
    out = os.path.join(folder, "run.json")
    with open(out, "w") as f:
        json.dump(PREVIOUS, f)
    process = subprocess.Popen([copysweep] + args + ["--benchmark_out=" + out],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    process.stdout.close()  # the reader gone before the report begins
    errors = process.stderr.read()
    process.wait(timeout=600)
    return out, process.returncode, errors, True


def trial_full(copysweep, args, folder, which):
    """A run in a mount namespace of its own, its output disk or TMPDIR a
    tmpfs of two pages (TMPDIR: one); the file copied out before the namespace goes."""
    disk = os.path.join(folder, "disk")
    os.mkdir(disk)
    out = os.path.join(disk if which == "output" else folder, "run.json")
    kept = os.path.join(folder, "kept.json")
    previous = json.dumps(PREVIOUS)
    script = ('mount -t tmpfs -o size=%s tmpfs "$1" && printf %%s "$5" > "$2" && '
              'TMPDIR="$1" "$3" %s "--benchmark_out=$2"; status=$?; cp "$2" "$4"; '
              'ls -A "$(dirname "$2")" > "$4.list"; exit $status'
              % ("8k" if which == "output" else "4k", " ".join("'%s'" % a for a in args)))
    run = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", disk, out, copysweep, kept,
                          previous], capture_output=True, text=True, timeout=600)
    return kept, run.returncode, run.stderr, True


def leftovers(folder, out):
    """Files beside the target that the run left (its temporary file)."""
    listing = out + ".list"
    if os.path.exists(listing):
        with open(listing) as f:
            names = f.read().split()
        return [n for n in names if n not in ("run.json", "disk", "kept.json", "kept.json.list")]
    return [n for n in os.listdir(os.path.dirname(out))
            if n not in ("run.json", "disk", "kept.json", "kept.json.list")]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("copysweep")
    parser.add_argument("--trials", type=int, default=20, help="per signal (default 20)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--args", default=DEFAULT_ARGS, help="the run's options")
    options = parser.parse_args()
    random.seed(options.seed)
    args = options.args.split()

    lengths = []
    for _ in range(3):
        start = time.monotonic()
        subprocess.run([options.copysweep] + args, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=600)
        lengths.append(time.monotonic() - start)
    length = min(lengths)
    print("undisturbed runs took %s s; signals at moments uniform over the shortest"
          % ", ".join("%.1f" % t for t in lengths))

    kinds = [(name, lambda folder, sig=sig: trial_signal(
        options.copysweep, args, folder, sig, random.uniform(0, length)), options.trials)
        for name, sig in (("SIGKILL", signal.SIGKILL), ("SIGSEGV", signal.SIGSEGV),
                          ("SIGTERM", signal.SIGTERM))]
    kinds.append(("closed stdout",
                  lambda folder: trial_closed_stdout(options.copysweep, args, folder), 3))
    if os.geteuid() == 0 and shutil.which("unshare"):
        for which in ("output", "TMPDIR"):
            kinds.append(("full %s" % ("output disk" if which == "output" else "TMPDIR"),
                          lambda folder, which=which: trial_full(
                              options.copysweep, args, folder, which), 3))
    else:
        print("(no full-disk trials: they need root and unshare)")

    print("%-18s %6s %6s %9s %9s %12s %7s %10s  %s" % (
        "fault", "trials", "landed", "complete", "previous", "partial JSON", "broken",
        "left files", "exit statuses (of the trials it landed in)"))
    lines = collections.OrderedDict()
    for name, trial, count in kinds:
        outcomes, statuses, left, landed = collections.Counter(), collections.Counter(), 0, 0
        for _ in range(count):
            with tempfile.TemporaryDirectory() as folder:
                out, status, errors, hit = trial(folder)
                outcomes[classify(out)] += 1
                left += len(leftovers(folder, out))
                if not hit:  # the run had ended before the moment came
                    continue
                landed += 1
                statuses[status] += 1
                key = (name, last_line(errors))
                lines[key] = lines.get(key, 0) + 1
        print("%-18s %6d %6d %9d %9d %12d %7d %10d  %s" % (
            name, count, landed, outcomes["complete"], outcomes["previous"],
            outcomes["partial JSON"], outcomes["broken"] + outcomes["missing"], left,
            ", ".join("%s x%d" % (s, n) for s, n in sorted(statuses.items()))))
        sys.stdout.flush()
    print("\nthe last line of stderr, by fault:")
    for (name, line), n in lines.items():
        print("  %-16s x%-3d %s" % (name, n, line[:200]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
