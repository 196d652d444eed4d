"""Two copysweep runs compared benchmark by benchmark: each benchmark's
figure in BEFORE and in AFTER with its 95% interval, the change from one to
the other with its interval, a verdict in words, and whether the two runs
come from one machine."""
import collections
import json
import math
import statistics

from .results import covers_processes, geometric_mean, number, short_name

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

# The least change called where both runs cover processes: a change whose
# figure lies within this share either way is not called, however sure
# (a 0.05% change of memmove's ratio, surely measured, is nobody's news).
LEAST_EFFECT = 0.01
# The share of false calls the comparison allows among its calls
# (Benjamini-Hochberg over every test of the comparison: a cell's core
# cycles and its ratio each are one), and the level of a test alone.
FALSE_CALLS = 0.05
LEVEL = 0.05

FASTER, SLOWER, SAME, UNKNOWN = ("faster", "slower", "no change beyond the noise", "unknown")
VERDICTS = (FASTER, SLOWER, SAME, UNKNOWN)

# A figure of one run and its 95% interval (low, high None without one);
# source: where the interval comes from, in words; df: the degrees of
# freedom of its t (None: a normal's, as a bootstrap's interval is).
Estimate = collections.namedtuple("Estimate", "value low high source df", defaults=(None,))
# The change from BEFORE to AFTER: AFTER's figure over BEFORE's and its 95%
# interval (low, high None without one), the verdict, and the p-value of a
# change beyond the least effect (None without an interval).
Change = collections.namedtuple("Change", "value low high verdict p", defaults=(None,))


def t_975(df):
    """Student's t at 97.5% for df degrees of freedom: the table up to 30,
    then its Cornish-Fisher expansion about the normal's (within 2e-6);
    the normal's for df None."""
    if df is None:
        return Z_975
    if df <= len(T_975) and df == int(df):
        return T_975[int(df) - 1]
    if df < len(T_975):
        # Between two whole degrees of freedom (Welch's are not whole): the
        # tail's inverse, by bisection.
        low, high = 0.0, 700.0
        for _ in range(60):
            middle = (low + high) / 2
            low, high = (middle, high) if t_tail(middle, df) > 0.025 else (low, middle)
        return (low + high) / 2
    z = Z_975
    return (z + (z ** 3 + z) / 4 / df + (5 * z ** 5 + 16 * z ** 3 + 3 * z) / 96 / df ** 2
            + (3 * z ** 7 + 19 * z ** 5 + 17 * z ** 3 - 15 * z) / 384 / df ** 3)


def incomplete_beta(a, b, x):
    """The regularised incomplete beta function I_x(a, b), by its continued
    fraction (Lentz's method), on the side of x where it converges fast."""
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    if x > (a + 1) / (a + b + 2):
        return 1.0 - incomplete_beta(b, a, 1 - x)
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                     + a * math.log(x) + b * math.log1p(-x)) / a
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    f = d
    for m in range(1, 300):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + numerator / c
            c = c if abs(c) > tiny else tiny
            f *= c * d
        if abs(c * d - 1.0) < 1e-14:
            break
    return front * f


def t_tail(t, df):
    """P(T > t) for Student's T of df degrees of freedom (the normal's for
    df None)."""
    if df is None:
        return 0.5 * math.erfc(t / math.sqrt(2))
    tail = 0.5 * incomplete_beta(df / 2, 0.5, df / (df + t * t))
    return tail if t >= 0 else 1 - tail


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
    count = len(values) if len(values) >= 2 else int(number(
        (row or {}).get("repetitions")) or 0)
    if row is not None:
        low, high = number(row.get(low_field)), number(row.get(high_field))
        if low is not None and high is not None and low <= value <= high:
            return Estimate(value, low, high, "copysweep's %s and %s" % (low_field, high_field),
                            count - 1 if count >= 2 else None)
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
                            "a t-interval over %d repetitions" % count, count - 1)
    return Estimate(value, None, None, "no interval")


def core_cycles(rows):
    """One benchmark's core cycles per call and its 95% interval: each
    repetition's (each process's) ticks over the ticks per core cycle read
    beside it, and a t-interval of their mean; of one row, its ticks'
    interval over its own reading.  A change of the core's clock between two
    runs moves ticks, not these.  None where the rows hold no reading."""
    iterations = [row for row in rows if row.get("run_type") != "aggregate"]
    each = [(number(row.get("cycles")), number(row.get("ticks_per_core_cycle")))
            for row in iterations]
    each = [ticks / per for ticks, per in each if ticks is not None and per]
    if len(each) >= 2 and len(each) == len(iterations):
        mean = statistics.mean(each)
        half = t_975(len(each) - 1) * statistics.stdev(each) / math.sqrt(len(each))
        return Estimate(mean, mean - half, mean + half,
                        "a t-interval over %d repetitions" % len(each), len(each) - 1)
    if len(iterations) != 1 or len(each) != 1:
        return None
    per = number(iterations[0].get("ticks_per_core_cycle"))
    ticks = estimate(rows, "cycles", "cycles_low", "cycles_high")
    if ticks is None:
        return None
    scaled = [None if x is None else x / per for x in (ticks.value, ticks.low, ticks.high)]
    return Estimate(scaled[0], scaled[1], scaled[2], ticks.source, ticks.df)


def clock(rows):
    """The TSC ticks per core cycle that a benchmark's ticks were read at:
    its _mean row's (or its one row's) reading; None without one."""
    for row in rows:
        if row.get("run_type") == "aggregate" and row.get("aggregate_name") == "mean":
            return number(row.get("ticks_per_core_cycle"))
    iterations = [row for row in rows if row.get("run_type") != "aggregate"]
    readings = [number(row.get("ticks_per_core_cycle")) for row in iterations]
    readings = [r for r in readings if r]
    return statistics.mean(readings) if readings else None


def log_halves(e):
    """An estimate's interval as half-widths in log space, below and above
    its figure; infinite below an interval that reaches 0."""
    below = math.log(e.value / e.low) if e.low > 0 else math.inf
    return below, math.log(e.high / e.value)


def grow(x):
    return math.exp(x) if x < 700 else math.inf


def welch(a, a_df, b, b_df):
    """Two standard errors combined, sqrt(a^2 + b^2), and the degrees of
    freedom of Welch-Satterthwaite for them (None: a normal's; a standard
    error of df None counts as of infinite degrees)."""
    se = math.hypot(a, b)
    if se == 0 or math.isinf(se):
        return se, None
    parts = (a ** 4 / a_df if a and a_df else 0.0) + (b ** 4 / b_df if b and b_df else 0.0)
    return se, se ** 4 / parts if parts else None


def change(before, after, least=0.0):
    """AFTER's figure over BEFORE's, its 95% interval and the p-value of a
    change beyond `least`.  In log space the change is log(after) -
    log(before); each run's half-widths are its standard errors times its
    t, and the change's interval reaches down by the standard errors that
    move it down (AFTER's below, BEFORE's above) in quadrature, times
    Welch's t for them, up likewise by the other two.  The p-value is
    two-sided, of the change's distance beyond `least` in its own direction
    over the standard error on the side of 1.  The verdict here is the
    test's alone (faster or slower where p is below LEVEL); the comparison
    then calls only what survives its control of false calls.  Unknown
    without both intervals; None when a figure is not above 0 (ticks of
    tiny copies, noise of the difference of two loops, can be)."""
    if before is None or after is None or before.value <= 0 or after.value <= 0:
        return None
    value = after.value / before.value
    if None in (before.low, after.low):
        return Change(value, None, None, UNKNOWN)
    (before_below, before_above), (after_below, after_above) = log_halves(before), log_halves(after)
    t_after, t_before = t_975(after.df), t_975(before.df)
    down, down_df = welch(after_below / t_after, after.df, before_above / t_before, before.df)
    up, up_df = welch(after_above / t_after, after.df, before_below / t_before, before.df)
    low = value / grow(down * t_975(down_df))
    high = value * grow(up * t_975(up_df))
    distance = abs(math.log(value)) - math.log(1 + least)
    # The side of the interval that faces 1 decides how sure a change is.
    se, df = (up, up_df) if value < 1 else (down, down_df)
    if distance <= 0:
        p = 1.0
    elif se == 0:
        p = 0.0
    elif math.isinf(se):
        p = 1.0
    else:
        p = min(1.0, 2 * t_tail(distance / se, df))
    verdict = SAME if p >= LEVEL else FASTER if value < 1 else SLOWER
    return Change(value, low, high, verdict, p)


def control_false_calls(changes, share=FALSE_CALLS):
    """Benjamini-Hochberg over the changes' p-values: the largest k whose
    k-th smallest p is at most k/m of `share` (m the tests with a p-value),
    and the changes of those k smallest called; returns the p-value at or
    below which a change is called (-1 where none is)."""
    ps = sorted(c.p for c in changes if c is not None and c.p is not None)
    cut = -1.0
    for k, p in enumerate(ps, 1):
        if p <= share * k / len(ps):
            cut = p
    return cut


def called(c, cut, least):
    """The change `c` with the comparison's verdict: faster or slower only
    where its p-value is within the cut of false calls and its figure
    beyond the least effect, else no change beyond the noise."""
    if c is None or c.p is None:
        return c
    beyond = abs(math.log(c.value)) > math.log(1 + least)
    if c.p <= cut and beyond:
        return c._replace(verdict=FASTER if c.value < 1 else SLOWER)
    return c._replace(verdict=SAME)


def baseline_moved_alike(row):
    """Whether a row's time is called changed while its ratio to the
    baseline, timed batch by batch beside it, does not move that way even
    at 95% alone: then the baseline's time moved as the routine's did, as
    when the host runs the whole machine slower or faster between two runs
    (on a shared host its core cycles move by several percent over minutes,
    which a code change of the routine would move its ratio by too)."""
    time, ratio = row.change, row.ratio_change
    if time is None or time.verdict not in (FASTER, SLOWER) or ratio is None or ratio.p is None:
        return False
    return not (ratio.p < LEVEL and (ratio.value < 1) == (time.value < 1))


# The routines a comparison's verdict names at most; the rest it counts.
ROUTINES_NAMED = 4


def sentence(text):
    """A verdict as a sentence's start: "No change ..." capitalised, a
    routine's name as it is."""
    return text[0].upper() + text[1:] if text.startswith("no ") else text


def thousands(n):
    return "{:,}".format(n)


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


def across_text(c):
    """"slower by 5.1% (4.2 to 6.0% across them)": a change over several
    benchmarks, with the least and the most of them."""
    if c.verdict == FASTER:
        return "faster by %s (%s to %s across them)" % (
            percent(1 - c.value), percent(1 - c.high)[:-1], percent(1 - c.low))
    return "slower by %s (%s to %s across them)" % (
        percent(c.value - 1), percent(c.low - 1)[:-1], percent(c.high - 1))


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
    each (Estimate: before, after) and the clock they were read at (TSC
    ticks per core cycle: before_clock, after_clock), its time in core
    cycles of each (before_cycles, after_cycles) and the change judged of
    its time (change: of core cycles, or of ticks where a run has no
    reading of the clock; unit says which), the ratio to the baseline of
    each and its change (None where a run lacks it, or for the baseline
    itself)."""

    def __init__(self, name, routine, before_rows, after_rows, ratios, least=0.0):
        self.name, self.routine = name, routine
        self.before = estimate(before_rows, "cycles", "cycles_low", "cycles_high")
        self.after = estimate(after_rows, "cycles", "cycles_low", "cycles_high")
        self.before_clock, self.after_clock = clock(before_rows), clock(after_rows)
        self.before_cycles, self.after_cycles = core_cycles(before_rows), core_cycles(after_rows)
        if self.before_cycles is not None and self.after_cycles is not None:
            self.unit = "core cycles"
            self.change = change(self.before_cycles, self.after_cycles, least)
        else:
            self.unit = "ticks"
            self.change = change(self.before, self.after, least)
        self.before_ratio = self.after_ratio = self.ratio_change = None
        if ratios:
            self.before_ratio = estimate(before_rows, "ratio_to_baseline", "ratio_low",
                                         "ratio_high")
            self.after_ratio = estimate(after_rows, "ratio_to_baseline", "ratio_low",
                                        "ratio_high")
            self.ratio_change = change(self.before_ratio, self.after_ratio, least)

    def changes(self):
        return [c for c in (self.change, self.ratio_change) if c is not None]

    @property
    def verdict(self):
        return self.change.verdict if self.change else UNKNOWN

    @property
    def p(self):
        """How sure the row's surest change is: its least p-value (None
        without one)."""
        ps = [c.p for c in self.changes() if c.p is not None]
        return min(ps) if ps else None

    def called(self):
        """The row's change that is called, the ratio's before the time's
        (timed in pairs, it is the surer); None where neither is."""
        for c in (self.ratio_change, self.change):
            if c is not None and c.verdict in (FASTER, SLOWER):
                return c
        return None


def sureness(row):
    """A row's place in the order of how sure its change is: the least
    p-value first, of equal ones the farther from 1, those without one last."""
    far = max([abs(math.log(c.value)) for c in row.changes() if c.value > 0] or [0.0])
    return (row.p is None, 1.0 if row.p is None else row.p, -far, row.name)


class Comparison:
    """BEFORE and AFTER (two Runs) matched by benchmark name: rows (Row,
    the surest change first, those without a verdict last), the names in
    one run only (only_before, only_after), the runs of one process (single)
    and the least change called (least: LEAST_EFFECT, or where either is one
    process SINGLE_PROCESS_MIN_EFFECT, which then the change's interval
    must clear), and the title's words on the machines, the verdict, the
    summary and notes.

    Every change (a benchmark's time and its ratio, each) is a test; of a
    thousand tests at 95% about fifty are called by chance alone, so a
    change is called only where its p-value survives Benjamini-Hochberg at
    FALSE_CALLS over all of them (cut: the largest p-value called) and its
    figure lies beyond the least effect."""

    def __init__(self, before, after):
        self.before, self.after = before, after
        self.single = [run for run in (before, after) if not covers_processes(run.context)]
        self.least = SINGLE_PROCESS_MIN_EFFECT if self.single else LEAST_EFFECT
        tested = SINGLE_PROCESS_MIN_EFFECT if self.single else 0.0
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
                                 tested))
        tests = [c for row in self.rows for c in row.changes() if c.p is not None]
        self.tests = len(tests)
        self.alone = sum(c.p < LEVEL for c in tests)
        self.cut = control_false_calls(tests)
        self.host_moved = 0
        for row in self.rows:
            row.change = called(row.change, self.cut, self.least)
            row.ratio_change = called(row.ratio_change, self.cut, self.least)
            if not baseline_moved_alike(row):
                continue
            row.change = row.change._replace(verdict=SAME)
            self.host_moved += 1
        self.rows.sort(key=sureness)
        self.one_machine, self.machine = machines(before.context, after.context)
        self.notes = self.make_notes(baselines)

    def clocks(self):
        """The median over the benchmarks of the clock each run's figures
        were read at (TSC ticks per core cycle), or None where a run's rows
        hold no reading."""
        out = []
        for which in ("before_clock", "after_clock"):
            readings = [getattr(row, which) for row in self.rows if getattr(row, which)]
            out.append(statistics.median(readings) if readings else None)
        return out

    def make_notes(self, baselines):
        notes = []
        tsc = [number(r.context.get("tsc_hz")) for r in (self.before, self.after)]
        if all(tsc) and abs(tsc[1] / tsc[0] - 1) > MEASURED_TOLERANCE:
            notes.append("the TSCs tick at different rates (%.3f \u2192 %.3f GHz): a change of "
                         "ticks per call is not a change of time (the time's change is the "
                         "ticks' times %.3f); the ratio to the baseline is not affected"
                         % (tsc[0] / 1e9, tsc[1] / 1e9, tsc[0] / tsc[1]))
        # The core's clock against the TSC beside the benchmarks: on a shared
        # host it follows the load beside it (it fell from 0.68 to 0.84
        # ticks per core cycle within 6 minutes here, memcpy at 2048 bytes
        # from 23.6 to 35.4 ticks), which ticks follow and core cycles and
        # ratios do not.  The readings at a process's start are not the
        # figures' (they differed by 6 to 9% in pairs whose benchmarks read
        # within 1%).
        clocks = self.clocks()
        if all(clocks) and abs(clocks[1] / clocks[0] - 1) > CLOCK_TOLERANCE:
            notes.append("the cores ran at different clocks (%.3f \u2192 %.3f TSC ticks per "
                         "core cycle, the median of the readings beside the benchmarks): "
                         "ticks per call moved with it; the verdicts are of core cycles and "
                         "ratios, which it does not move" % tuple(clocks))
        if self.host_moved:
            notes.append("the time (core cycles) of %s moved beyond chance where the baseline "
                         "beside %s, timed in the same batches, moved alike (the ratio to it "
                         "did not): the machine's speed between the runs, not the routine's, "
                         "and not called" % (
                             "1 benchmark" if self.host_moved == 1
                             else thousands(self.host_moved) + " benchmarks",
                             "it" if self.host_moved == 1 else "them"))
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

    def routine_changes(self):
        """[(routine, verdict, the geometric mean change of its called
        benchmarks with the least and the most of them (Change; of one
        benchmark, its change and interval), how many called, of how many of
        its benchmarks)], most called first.  A benchmark's change is its
        ratio's where that is called, else its time's."""
        out = []
        routines = collections.OrderedDict()
        for row in self.rows:
            routines.setdefault(row.routine, []).append(row)
        for routine, rows in routines.items():
            for verdict in (SLOWER, FASTER):
                mine = [row.called() for row in rows]
                mine = [c for c in mine if c is not None and c.verdict == verdict]
                if not mine:
                    continue
                if len(mine) == 1:
                    whole = mine[0]
                else:
                    values = [c.value for c in mine]
                    whole = Change(geometric_mean(values), min(values), max(values), verdict)
                out.append((routine, verdict, whole, len(mine), len(rows)))
        out.sort(key=lambda item: (-item[3] / item[4], -item[3], item[0]))
        return out

    def chance_text(self):
        """How many tests reached 95% alone against how many chance gives."""
        return ("%s of %s test%s (each benchmark's time and its ratio) reach 95%% alone, about "
                "%s expected by chance" % (thousands(self.alone), thousands(self.tests),
                                           "" if self.tests == 1 else "s",
                                           thousands(round(LEVEL * self.tests))))

    def verdict(self):
        """The comparison's answer first: "no change beyond chance: ...", or
        per routine with changes called "MemCoP4 slower by 5.1% (4.2–6.0%)
        in 12 of 12 benchmarks", then how many tests chance explains."""
        found = self.routine_changes()
        if not self.tests:
            return "no verdict: no benchmark has an interval in both runs"
        if not found:
            return "no change beyond chance: %s" % self.chance_text()
        shown_routines = found[:ROUTINES_NAMED]
        parts = ["%s %s in %s of %s benchmark%s" % (
            routine, verdict_text(whole) if count == 1 else across_text(whole), thousands(count),
            thousands(total), "" if total == 1 else "s")
            for routine, _, whole, count, total in shown_routines]
        if len(found) > ROUTINES_NAMED:
            parts.append("and changes of %d more" % (len(found) - ROUTINES_NAMED))
        return "; ".join(parts) + " (%s)" % self.chance_text()

    def summary(self):
        """The verdict, then the counts (counts_text)."""
        verdict = self.verdict()
        return "%s. %s" % (sentence(verdict), self.counts_text())

    def counts_text(self):
        """How many benchmarks are called faster and slower of how many, how
        many are in one run only, and where either run is one process a
        sentence saying so (process_note)."""
        cells = collections.Counter()
        for row in self.rows:
            c = row.called()
            cells[c.verdict if c is not None else
                  SAME if any(x.low is not None for x in row.changes()) else UNKNOWN] += 1
        text = "Of %s benchmark%s in both: %s called faster, %s slower, %s no change beyond " \
               "the noise" % (thousands(len(self.rows)), "" if len(self.rows) == 1 else "s",
                              thousands(cells[FASTER]), thousands(cells[SLOWER]),
                              thousands(cells[SAME]))
        if cells[UNKNOWN]:
            text += ", %s unknown" % thousands(cells[UNKNOWN])
        text += " (by %s%s; false calls held to %s, changes within \u00b1%s not called)" % (
            self.rows[0].unit if len({row.unit for row in self.rows}) == 1 else "time",
            " or the ratio to " + self.baseline if self.baseline else "",
            least_text(FALSE_CALLS), least_text(self.least))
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
