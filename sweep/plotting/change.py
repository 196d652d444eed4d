"""Two copysweep runs compared benchmark by benchmark: each benchmark's
figure in BEFORE and in AFTER with its 95% interval, the change from one to
the other with its interval, a verdict in words, and whether the two runs
come from one machine."""
import collections
import json
import math
import statistics

from .results import covers_processes, number, short_name

# Student's t at 97.5% for 1 to 30 degrees of freedom: the half-width of a
# 95% interval of a mean, in standard errors.
T_975 = (12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228, 2.201,
         2.179, 2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086, 2.080, 2.074,
         2.069, 2.064, 2.060, 2.056, 2.052, 2.048, 2.045, 2.042)
Z_975 = 1.959963984540054

# What tells a machine in a file's context: Google Benchmark's host name,
# CPU count, clock and caches; copysweep's TSC rate and step and what it
# found of the processor; and any key naming the processor (see
# processor_key).  The two rates are measured (tsc_hz each run, mhz_per_cpu
# from the system's reading of the clock): they count as one when within
# MEASURED_TOLERANCE of each other.
MACHINE_KEYS = ("host_name", "num_cpus", "mhz_per_cpu", "caches", "tsc_hz", "tsc_step_ticks",
                "invariant_tsc", "hypervisor")
MEASURED_KEYS = ("mhz_per_cpu", "tsc_hz")
MEASURED_TOLERANCE = 0.01
# How far the core's clock may move between two runs before the comparison
# says so: more than the 3% that a run's own drift warning allows.
CLOCK_TOLERANCE = 0.05
PROCESSOR_WORDS = ("processor", "cpu_model", "cpu_name", "cpu_brand", "model_name", "vendor")
# How a run was set up, beyond the machine: named in a note where the two
# runs differ in it.
SETTING_KEYS = ("baseline", "buffers", "serialisation", "placement", "cpu_scaling_enabled",
                "library_build_type", "compiler", "seed", "replay", "timing", "hwcaps",
                "routines_skipped")

# The least change called where either run is one process (its context has
# no processes of 2 or more): one process's intervals are over its own
# repetitions, which never sample what it drew once (its pages, where its
# code landed: plotting/merge.py), so another process of the same command
# lands beyond them; a change is then called only where its interval lies
# wholly beyond this share either way (below 1/(1 + it), above 1 + it).
SINGLE_PROCESS_MIN_EFFECT = 0.05

FASTER, SLOWER, SAME, UNKNOWN = ("faster", "slower", "no change beyond the noise", "unknown")
VERDICTS = (FASTER, SLOWER, SAME, UNKNOWN)

# A figure of one run and its 95% interval (low, high None without one);
# source: where the interval comes from, in words.
Estimate = collections.namedtuple("Estimate", "value low high source")
# The change from BEFORE to AFTER: AFTER's figure over BEFORE's and its 95%
# interval (low, high None without one), and the verdict.
Change = collections.namedtuple("Change", "value low high verdict")


def t_975(df):
    """Student's t at 97.5% for df degrees of freedom: the table up to 30,
    then its Cornish-Fisher expansion about the normal's (within 2e-6)."""
    if df <= len(T_975):
        return T_975[df - 1]
    z = Z_975
    return (z + (z ** 3 + z) / 4 / df + (5 * z ** 5 + 16 * z ** 3 + 3 * z) / 96 / df ** 2
            + (3 * z ** 7 + 19 * z ** 5 + 17 * z ** 3 - 15 * z) / 384 / df ** 3)


def estimate(rows, field, low_field, high_field):
    """One benchmark's figure (field) and its 95% interval, from its rows:
    the _mean aggregate row where the file has repetitions, else the plain
    row (the mean of the repetitions where the file has them without
    aggregates).  The interval is the row's own low_field and high_field
    where it has them (copysweep's; on a _mean row, over the repetitions),
    else a t-interval of the mean over two or more repetitions (their
    standard deviation from Google Benchmark's _stddev row, or _cv row, or
    the repetitions themselves), else none.  None when the rows hold no
    such figure."""
    aggregates = {row.get("aggregate_name"): row for row in rows
                  if row.get("run_type") == "aggregate"}
    iterations = [row for row in rows if row.get("run_type") != "aggregate"]
    values = [v for v in (number(row.get(field)) for row in iterations) if v is not None]
    row = aggregates.get("mean") or (iterations[0] if len(iterations) == 1 else None)
    if row is not None:
        value = number(row.get(field))
    else:
        value = statistics.mean(values) if len(values) >= 2 else None
    if value is None:
        return None
    if row is not None:
        low, high = number(row.get(low_field)), number(row.get(high_field))
        if low is not None and high is not None and low <= value <= high:
            return Estimate(value, low, high, "copysweep's %s and %s" % (low_field, high_field))
    count = len(values) if len(values) >= 2 else int(number(
        (row or {}).get("repetitions")) or 0)
    if count >= 2:
        spread = None
        if "stddev" in aggregates:
            spread = number(aggregates["stddev"].get(field))
        if spread is None and "cv" in aggregates and number(aggregates["cv"].get(field)):
            spread = number(aggregates["cv"].get(field)) * abs(value)
        if spread is None and len(values) >= 2:
            spread = statistics.stdev(values)
        if spread is not None:
            half = t_975(count - 1) * spread / math.sqrt(count)
            return Estimate(value, value - half, value + half,
                            "a t-interval over %d repetitions" % count)
    return Estimate(value, None, None, "no interval")


def log_halves(e):
    """An estimate's interval as half-widths in log space, below and above
    its figure; infinite below an interval that reaches 0."""
    below = math.log(e.value / e.low) if e.low > 0 else math.inf
    return below, math.log(e.high / e.value)


def grow(x):
    return math.exp(x) if x < 700 else math.inf


def change(before, after, least=0.0):
    """AFTER's figure over BEFORE's and its 95% interval: in log space the
    change is log(after) - log(before), and its half-width below is the two
    half-widths that move it down (AFTER's below, BEFORE's above) combined
    in quadrature, above likewise the other two.  The verdict: faster when
    the interval lies wholly below 1 / (1 + least), slower wholly above
    1 + least, else no change beyond the noise; unknown without both
    intervals.  None when a figure is not above 0 (ticks of tiny copies,
    noise of the difference of two loops, can be)."""
    if before is None or after is None or before.value <= 0 or after.value <= 0:
        return None
    value = after.value / before.value
    if None in (before.low, after.low):
        return Change(value, None, None, UNKNOWN)
    (before_below, before_above), (after_below, after_above) = log_halves(before), log_halves(after)
    low = value / grow(math.hypot(after_below, before_above))
    high = value * grow(math.hypot(after_above, before_below))
    verdict = FASTER if high < 1 / (1 + least) else SLOWER if low > 1 + least else SAME
    return Change(value, low, high, verdict)


def percent(x):
    return "\u221e" if math.isinf(x) else "%.1f%%" % (x * 100)


def verdict_text(c):
    """"faster by 9.8% (7.1–12.4%)": by how much of BEFORE's time, with its
    95% interval; the words alone where the change is none of the two."""
    if c is None:
        return UNKNOWN
    if c.verdict == FASTER:
        return "faster by %s (%s\u2013%s)" % (percent(1 - c.value), percent(1 - c.high)[:-1],
                                              percent(1 - c.low))
    if c.verdict == SLOWER:
        return "slower by %s (%s\u2013%s)" % (percent(c.value - 1), percent(c.low - 1)[:-1],
                                              percent(c.high - 1))
    if c.verdict == UNKNOWN:
        return "unknown (no interval)"
    return SAME


def least_text(least):
    """"5%": the least change called, as a share."""
    return "%g%%" % (least * 100)


def figure_text(e, digits=1):
    """45.7 (45.2–46.2): an estimate and its interval."""
    if e is None:
        return "\u2013"
    shown = "%.*f" % (digits, e.value)
    if e.low is None:
        return shown + " (no interval)"
    return "%s (%.*f\u2013%.*f)" % (shown, digits, e.low, digits, e.high)


def change_text(c):
    """0.902 (0.875–0.930): a change and its interval."""
    if c is None:
        return "\u2013"
    if c.low is None:
        return "%.3f (no interval)" % c.value
    return "%.3f (%.3f\u2013%s)" % (c.value, c.low,
                                    "\u221e" if math.isinf(c.high) else "%.3f" % c.high)


def processor_key(key):
    return any(word in key.lower() for word in PROCESSOR_WORDS)


def shown(value):
    text = json.dumps(value) if isinstance(value, (list, dict)) else str(value)
    return text if len(text) <= 40 else text[:37] + "..."


def differences(before, after, keys):
    """[(key, BEFORE's value, AFTER's)] of the keys both contexts hold and
    on which they differ (the measured rates beyond MEASURED_TOLERANCE)."""
    out = []
    for key in keys:
        if key not in before or key not in after:
            continue
        a, b = before[key], after[key]
        if key in MEASURED_KEYS and number(a) and number(b):
            if abs(number(b) / number(a) - 1) <= MEASURED_TOLERANCE:
                continue
        elif a == b:
            continue
        out.append((key, a, b))
    return out


def machines(before, after):
    """(whether the two contexts name one machine, how the title says it):
    "one machine (HOST)", or "two machines (HOST1 → HOST2)" and what else
    differs of the keys that tell a machine."""
    keys = list(MACHINE_KEYS) + sorted(k for k in set(before) | set(after)
                                       if processor_key(k) and k not in MACHINE_KEYS)
    differ = differences(before, after, keys)
    hosts = [str(c.get("host_name") or "unnamed host") for c in (before, after)]
    if not any(key in before and key in after for key in keys):
        return None, "machine unknown (the contexts name none)"
    if not differ:
        return True, "one machine (%s)" % hosts[0]
    rest = ", ".join("%s %s \u2192 %s" % (key, shown(a), shown(b))
                     for key, a, b in differ if key != "host_name")
    return False, "two machines (%s \u2192 %s)%s" % (hosts[0], hosts[1],
                                                    ": " + rest if rest else "")


class Row:
    """One benchmark in both runs: its name, routine, the ticks per call of
    each (Estimate), the change of ticks, the ratio to the baseline of each
    and its change (None where a run lacks it, or for the baseline itself)."""

    def __init__(self, name, routine, before_rows, after_rows, ratios, least=0.0):
        self.name, self.routine = name, routine
        self.before = estimate(before_rows, "cycles", "cycles_low", "cycles_high")
        self.after = estimate(after_rows, "cycles", "cycles_low", "cycles_high")
        self.change = change(self.before, self.after, least)
        self.before_ratio = self.after_ratio = self.ratio_change = None
        if ratios:
            self.before_ratio = estimate(before_rows, "ratio_to_baseline", "ratio_low",
                                         "ratio_high")
            self.after_ratio = estimate(after_rows, "ratio_to_baseline", "ratio_low",
                                        "ratio_high")
            self.ratio_change = change(self.before_ratio, self.after_ratio, least)

    @property
    def verdict(self):
        return self.change.verdict if self.change else UNKNOWN


class Comparison:
    """BEFORE and AFTER (two Runs) matched by benchmark name: rows (Row,
    sorted by the change of ticks, those without a verdict last), the names
    in one run only (only_before, only_after), the runs of one process
    (single) and the least change called (least: 0, or where either is one
    process SINGLE_PROCESS_MIN_EFFECT), and the title's words on the
    machines, the summary and notes."""

    def __init__(self, before, after):
        self.before, self.after = before, after
        self.single = [run for run in (before, after) if not covers_processes(run.context)]
        self.least = SINGLE_PROCESS_MIN_EFFECT if self.single else 0.0
        mine = {short_name(rows[0].get("run_name") or rows[0].get("name")): (parsed, rows)
                for parsed, rows in before.rows.items()}
        theirs = {short_name(rows[0].get("run_name") or rows[0].get("name")): (parsed, rows)
                  for parsed, rows in after.rows.items()}
        self.only_before = sorted(set(mine) - set(theirs))
        self.only_after = sorted(set(theirs) - set(mine))
        baselines = [str(r.context.get("baseline") or "memcpy") for r in (before, after)]
        self.baseline = baselines[0] if baselines[0] == baselines[1] else None
        self.rows = []
        for name in set(mine) & set(theirs):
            (parsed, rows), (_, other) = mine[name], theirs[name]
            self.rows.append(Row(name, parsed[1], rows, other,
                                 self.baseline is not None and parsed[1] != self.baseline,
                                 self.least))
        self.rows.sort(key=lambda row: (row.verdict == UNKNOWN,
                                        row.change.value if row.change else math.inf, row.name))
        self.one_machine, self.machine = machines(before.context, after.context)
        self.notes = self.make_notes(baselines)

    def make_notes(self, baselines):
        notes = []
        tsc = [number(r.context.get("tsc_hz")) for r in (self.before, self.after)]
        if all(tsc) and abs(tsc[1] / tsc[0] - 1) > MEASURED_TOLERANCE:
            notes.append("the TSCs tick at different rates (%.3f \u2192 %.3f GHz): a change of "
                         "ticks per call is not a change of time (the time's change is the "
                         "ticks' times %.3f); the ratio to the baseline is not affected"
                         % (tsc[0] / 1e9, tsc[1] / 1e9, tsc[0] / tsc[1]))
        # The core's clock against the TSC at each run's start: on a shared
        # host it follows the load beside it (it fell from 0.68 to 0.84
        # ticks per core cycle within 6 minutes here, memcpy at 2048 bytes
        # from 23.6 to 35.4 ticks, and ratios at equal offsets moved by up
        # to 6%), which no run's interval knows of.
        clocks = [number(r.context.get("calibration_tsc_ticks_per_core_cycle"))
                  for r in (self.before, self.after)]
        if all(clocks) and abs(clocks[1] / clocks[0] - 1) > CLOCK_TOLERANCE:
            notes.append("the cores ran at different clocks (%.3f \u2192 %.3f TSC ticks per "
                         "core cycle at the runs' starts): the machine was not in one state, "
                         "and changes beyond the intervals, of ratios too, may be the "
                         "machine's; repeat both runs close together" % tuple(clocks))
        if self.baseline is None:
            notes.append("the runs' baselines differ (%s \u2192 %s): their ratios to them are "
                         "not compared" % tuple(baselines))
        settings = differences(self.before.context, self.after.context, SETTING_KEYS)
        if settings:
            notes.append("the runs differ in how they were set up: " + ", ".join(
                "%s %s \u2192 %s" % (key, shown(a), shown(b)) for key, a, b in settings))
        return notes

    def process_note(self):
        """Where either run is one process, what its intervals leave out and
        what is therefore not called; None where both cover processes."""
        if not self.single:
            return None
        paths = list(dict.fromkeys(run.path for run in self.single))
        if len(paths) == 1:
            who = "%s is one process: its intervals do not" % paths[0]
        else:
            who = "%s and %s are each one process: their intervals do not" % tuple(paths)
        return ("%s cover another process's figure; changes within \u00b1%s are not called"
                % (who, least_text(self.least)))

    def counts(self, changes):
        """{verdict: how many} of changes (None: unknown)."""
        found = collections.Counter(c.verdict if c else UNKNOWN for c in changes)
        return collections.OrderedDict((v, found[v]) for v in VERDICTS)

    def summary(self):
        """"2 faster, 1 slower, 9 no change beyond the noise, 1 unknown
        ...": the ticks' verdicts, the ratios' where there are any, how
        many benchmarks are in one run only, and where either run is one
        process a sentence saying so (process_note)."""
        counts = self.counts(row.change for row in self.rows)
        text = "%d faster, %d slower, %d no change beyond the noise" % (
            counts[FASTER], counts[SLOWER], counts[SAME])
        if counts[UNKNOWN]:
            text += ", %d unknown" % counts[UNKNOWN]
        text += " (of %d benchmark%s in both, by ticks per call)" % (
            len(self.rows), "" if len(self.rows) == 1 else "s")
        rated = [row.ratio_change for row in self.rows if row.ratio_change is not None]
        if rated:
            counts = self.counts(rated)
            text += "; by the ratio to %s: %d faster, %d slower, %d no change" % (
                self.baseline, counts[FASTER], counts[SLOWER], counts[SAME])
            if counts[UNKNOWN]:
                text += ", %d unknown" % counts[UNKNOWN]
        for names, which in ((self.only_before, "BEFORE"), (self.only_after, "AFTER")):
            if names:
                text += "; %d only in %s" % (len(names), which)
        note = self.process_note()
        return text + ". " + note if note else text

    def absent(self, name, run):
        """Why a benchmark of the other run is not in `run` (one of the two),
        in words: it ended in an error there, held a value that is not a
        finite number, or is not there at all."""
        if name in {short_name(n) for n, _ in run.errors}:
            return "ended in an error in " + self.which(run)
        if name in {short_name(n) for n, _, _ in run.invalid}:
            return "a value that is not a finite number in " + self.which(run)
        return "not in " + self.which(run)

    def which(self, run):
        return "BEFORE" if run is self.before else "AFTER"

    def sources(self, which):
        """{where the interval of ticks comes from: how many benchmarks}, of
        BEFORE's rows (which "before") or AFTER's ("after")."""
        return collections.Counter(getattr(row, which).source if getattr(row, which)
                                   else "no figure" for row in self.rows)

    def title(self):
        return "Change from %s to %s: %s" % (self.before.path, self.after.path, self.machine)
