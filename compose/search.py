"""The search: compositions built, checked and timed by copysweep itself
(each candidate a --routine, so copysweep's check runs before any timing),
short replays for all, longer ones for the best, and a confirmation apart.

Every figure is a ratio to a routine timed in the same pairs of batches
(copysweep's ratio_to_baseline, memcpy unless said); a candidate's score
over several distributions is the geometric mean of its ratios.
"""

import concurrent.futures
import json
import math
import os
import random
import re
import subprocess
import time

import generate

# The rungs of successive halving: each keeps a third of the one before;
# the first is copysweep's shortest replay in one process, the last a
# run of processes whose figures cover another process.
RUNGS = (
    {"processes": 1, "min_time": "0.003"},
    {"processes": 1, "min_time": "0.02"},
    {"processes": 3, "min_time": None},
)
KEEP = 3
# Candidates per copysweep run: a progress line after each.
CHUNK = 40
CONFIRM_PROCESSES = 4
# The confirmation's replay seed is this far from the search's.
CONFIRM_SEED_OFFSET = 1000
# Wanted beside the finalists in the confirmation, where the run has them.
REFERENCES = ("memcpy", "RepMovsb", "Avx512Loop")


class RunFailed(Exception):
    """copysweep could not run as asked: the message says why."""


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


class Candidate:
    def __init__(self, index, composition):
        self.index, self.composition = index, composition
        self.name = "c%03d" % index
        self.path = None  # its shared object
        self.scores = []  # its score at each rung it reached
        self.failed = ""  # why the check refused it


class Copysweep:
    """copysweep run as a program: its routines, runs and JSON."""

    def __init__(self, program, work, cpus=None, log=None):
        self.program, self.work, self.cpus = program, work, cpus
        self.log = log or (lambda line: None)
        self.runs = 0

    def _run(self, args, timeout=3600):
        pin = None
        if self.cpus:
            def pin():
                os.sched_setaffinity(0, self.cpus)
        try:
            return subprocess.run([self.program] + args, capture_output=True, text=True,
                                  preexec_fn=pin, timeout=timeout)
        except OSError as error:
            raise RunFailed("cannot run %s: %s" % (self.program, error.strerror or error))

    def builtins(self, distribution):
        """The built-in routines this processor runs (less COPYSWEEP_HWCAPS's)."""
        result = self._run(["--distribution=" + distribution, "--benchmark_list_tests"])
        if result.returncode != 0:
            raise RunFailed(first_line(result.stderr) or "copysweep exited %d" % result.returncode)
        names = []
        for line in result.stdout.split():
            name = line.split("/")[0]
            if name != "calibration" and name not in names:
                names.append(name)
        return names

    def check(self, path, symbol):
        """copysweep --check of one routine: (passed, its report)."""
        result = self._run(["--routine=%s:%s" % (path, symbol), "--check"])
        return result.returncode == 0, (result.stdout + result.stderr).strip()

    def time(self, loaded, builtins, distributions, seed, processes, min_time, out,
             baseline="memcpy", extra=()):
        """Replays the distributions with the loaded routines [(name, path)
        or (name, path, symbol); the symbol their name where not given] and the built-ins named; returns
        ({name: {distribution: (ratio, low, high)}}, {name: why it failed its
        check})."""
        names = [routine[0] for routine in loaded] + list(builtins)
        args = ["--routine=%s:%s=%s" % (routine[1], routine[-1] if len(routine) > 2 else
                                        routine[0], routine[0]) for routine in loaded]
        args += ["--distribution=" + ",".join(distributions), "--seed=%d" % seed,
                 "--processes=%d" % processes, "--quiet", "--baseline=" + baseline,
                 "--benchmark_filter=^(%s)/dist:[^/]*/manual_time$" %
                 "|".join(re.escape(n) for n in names),
                 "--benchmark_out=" + out, "--benchmark_out_format=json"]
        if min_time:
            args.append("--benchmark_min_time=" + min_time)
        args += list(extra)
        self.runs += 1
        result = self._run(args)
        failed = {}
        for line in result.stderr.splitlines():
            match = re.match(r"copysweep: (\S+) failed its checks and is not timed: (.*)", line)
            if match:
                failed[match.group(1)] = match.group(2)
        if result.returncode not in (0, 1) or (result.returncode == 1 and not failed):
            raise RunFailed("copysweep %s: %s" % (" ".join(args[-6:]),
                                                  first_line(result.stderr) or
                                                  "exited %d" % result.returncode))
        return read_ratios(out, processes), failed


def first_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def fixed_ratios(path):
    """{(dst, src): [(size, (ratio, low, high))]} of the winner at fixed sizes."""
    with open(path) as f:
        rows = json.load(f)["benchmarks"]
    found = {}
    for row in rows:
        if row.get("aggregate_name") != "mean" or row.get("ratio_to_baseline") is None:
            continue
        match = re.match(r"winner/size:(\d+)/dst:(\d+)/src:(\d+)/", row["name"])
        if match:
            size, dst, src = map(int, match.groups())
            found.setdefault((dst, src), []).append(
                (size, (row["ratio_to_baseline"], row.get("ratio_low"), row.get("ratio_high"))))
    return {k: sorted(v) for k, v in found.items()}


def read_ratios(path, processes):
    """{routine: {distribution: (ratio, low, high)}} of a run's JSON: the
    _mean rows of a run of processes, else the rows themselves."""
    with open(path) as f:
        data = json.load(f)
    ratios = {}
    for row in data["benchmarks"]:
        if processes > 1 and row.get("aggregate_name") != "mean":
            continue
        if processes == 1 and row.get("run_type") != "iteration":
            continue
        if row.get("error_message") or row.get("ratio_to_baseline") is None:
            continue
        match = re.match(r"([^/]+)/dist:([^/]+)/manual_time", row["name"])
        if not match:
            continue
        ratios.setdefault(match.group(1), {})[match.group(2)] = (
            row["ratio_to_baseline"], row.get("ratio_low"), row.get("ratio_high"))
    return ratios


def build_all(candidates, cc, folder, jobs=3):
    """Each candidate's source and shared object in folder; returns those
    whose build failed, with the compiler's line."""
    os.makedirs(folder, exist_ok=True)

    def one(candidate):
        source = os.path.join(folder, candidate.name + ".c")
        generate.write(source, generate.source(candidate.composition, candidate.name))
        candidate.path = os.path.join(folder, candidate.name + ".so")
        return candidate, generate.build(cc, source, candidate.path)

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        return [(c, why) for c, why in pool.map(one, candidates) if why]


def score(ratios, distributions):
    """The geometric mean of a routine's ratios over the distributions, or
    None where one is missing."""
    values = [ratios.get(d, (None,))[0] for d in distributions]
    if any(v is None or v <= 0 for v in values):
        return None
    return geometric_mean(values)


class Search:
    """Successive halving over candidates, within a budget of seconds."""

    def __init__(self, sweep, candidates, distributions, seed, budget, finalists, progress,
                 sample_seed=1, confirm_processes=CONFIRM_PROCESSES):
        self.sweep, self.candidates, self.distributions = sweep, candidates, distributions
        self.names = self.stems(distributions)
        self.seed, self.budget, self.finalists = seed, budget, finalists
        self.progress = progress
        self.sample_seed = sample_seed
        self.confirm_processes = confirm_processes
        self.builtins = {}  # name: its first rung's ratios
        self.timed = 0
        self.rung_sizes = []

    @staticmethod
    def stems(distributions):
        """The distributions' names in a replay's rows: a file's stem."""
        return [os.path.splitext(os.path.basename(d))[0] for d in distributions]

    def _rung(self, rung, pool, start, with_builtins, folder, limit=None):
        """Times the pool in chunks; returns those that got a score."""
        spec = RUNGS[rung]
        scored = []
        at, number = 0, 0
        # The pool may shrink after the first chunk (limit): walked by place.
        while at < len(pool):
            chunk = pool[at:at + CHUNK]
            out = os.path.join(folder, "rung%d-%d.json" % (rung + 1, number + 1))
            builtins = list(self.builtin_names) if with_builtins and number == 0 else []
            ratios, failed = self.sweep.time([(c.name, c.path) for c in chunk], builtins,
                                             self.distributions, self.seed + rung,
                                             spec["processes"], spec["min_time"], out)
            for name in builtins:
                if name in ratios:
                    self.builtins[name] = ratios[name]
            for candidate in chunk:
                if candidate.name in failed:
                    candidate.failed = failed[candidate.name]
                    continue
                value = score(ratios.get(candidate.name, {}), self.names)
                if value is not None:
                    candidate.scores.append(value)
                    scored.append(candidate)
            at += len(chunk)
            number += 1
            elapsed = time.monotonic() - start
            if limit is not None and number == 1:
                limit(elapsed / max(1, len(chunk)), len(chunk))
            self.progress("rung %d of %d: %d of %d timed, %.0f s so far" %
                          (rung + 1, len(RUNGS), at, len(pool), elapsed))
        return scored

    def run(self, builtin_names, folder):
        """The finalists, best first (the search's winner first)."""
        self.builtin_names = builtin_names
        start = time.monotonic()
        pool = list(self.candidates)
        # The first chunk's cost per candidate sets how many the first rung
        # can take: the rungs after it cost about as much again as it does
        # (a third with longer replays, a ninth checked in four processes),
        # and the confirmation's two runs of processes check each finalist
        # twice for each process and the parent.
        planned = {"size": len(pool)}

        def limit(per_candidate, first):
            affordable = int((self.budget / per_candidate
                              - 4 * (self.confirm_processes + 1) * self.finalists) / 2)
            if affordable < len(pool):
                rest = pool[first:]
                random.Random(self.sample_seed).shuffle(rest)
                keep = max(0, affordable - first)
                del pool[first:]
                pool.extend(sorted(rest[:keep], key=lambda c: c.index))
            planned["size"] = len(pool)
            self.progress("the first rung: %d candidates, about %.0f s; the search about %.0f s"
                          % (len(pool), per_candidate * len(pool),
                             per_candidate * len(pool) * 2))

        order = list(pool)
        random.Random(self.seed).shuffle(order)  # no chunk holds one shape alone
        pool[:] = order
        survivors = self._rung(0, pool, start, True, folder, limit)
        self.timed = len(pool)
        self.rung_sizes.append(len(pool))
        for rung in range(1, len(RUNGS)):
            survivors.sort(key=lambda c: c.scores[-1])
            if len(survivors) <= self.finalists:
                break  # all go to the confirmation
            size = max(self.finalists, math.ceil(len(survivors) / KEEP))
            if size >= len(survivors) and rung < len(RUNGS) - 1:
                continue
            pool = survivors[:size]
            self.rung_sizes.append(len(pool))
            survivors = self._rung(rung, pool, start, False, folder)
        survivors.sort(key=lambda c: c.scores[-1])
        return survivors[:self.finalists]

    def best_builtin(self):
        """The built-in routine with the best first-rung score, other than
        memcpy itself (memcpy where none is faster)."""
        scored = [(score(r, self.names), name) for name, r in self.builtins.items()]
        scored = [(s, n) for s, n in scored if s is not None]
        if not scored:
            return "memcpy"
        return min(scored)[1]
