"""A copysweep JSON file read and reduced to one value per benchmark: the
names parsed, the statistic of repetitions picked, the routines' order and
colours, and the unit the figures and tables count in."""
import collections
import json
import math
import statistics
import sys

# The routines of copy/registry.h in its order, then the C library's two.
# Every figure gives a routine the same colour; routines that are not listed
# here (a test's, a new one) come after them, by name.
ROUTINES = ("MemCo1", "MemCo2", "MemCoC3", "MemCoP4", "MemCoC2", "MemCoL", "RepMovsb",
            "Avx2Loop", "Avx512Loop", "NtLoop", "memcpy", "memmove")
# Chosen so that any two of all 22 lie at least 15 apart in CIEDE2000 (a
# difference read at a glance): matplotlib's first nine, a dark teal for
# NtLoop, black and grey; then for routines not listed, ten more picked
# each as far as could be from all before it.
COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#bcbd22", "#17becf", "#006655", "#000000", "#7f7f7f")
EXTRA_COLOURS = ("#665500", "#1100ee", "#990066", "#99aaff", "#444466", "#ff8888",
                 "#aa8844", "#99aa88", "#bbaabb", "#226600")
# The least CIEDE2000 difference between two of these colours.
COLOUR_DISTANCE = 15.0

# copybench's twelve rows: destination and source offsets at 2048 bytes.
TABLE_SIZE = 2048
TABLE_ROWS = ((0, 0), (1, 1), (7, 7), (7, 8), (7, 9), (8, 7), (8, 8), (8, 9), (9, 7),
              (9, 8), (9, 9), (15, 15))

STATISTICS = ("median", "mean")
MODES = ("throughput", "latency")
# The numbers of a benchmark's rows, by kind: those a row must hold (every
# Google Benchmark row has real_time; a copy's figure is cycles), and those
# plot.py reads where a row holds them; each a finite number.  A benchmark
# with one row that breaks this is left out whole and named.
ROW_FIELDS = {
    "point": (("real_time", "cycles"), ("ratio_to_baseline",)),
    "dist": (("real_time", "cycles"), ("ratio_to_baseline", "bytes_per_call")),
    "calibration": ((), ("cycles", "ticks_per_core_cycle", "ticks_per_core_cycle_low",
                         "ticks_per_core_cycle_high", "calibration_drift")),
}
# The last benchmark of every copysweep run: a file without its row holds a
# run that ended early (or a filter left it out).
LAST_BENCHMARK = "calibration/end"
# Parts of a benchmark name that say how it was timed, not what.
TIMING_PARTS = ("manual_time", "real_time", "process_time")
# Parts that say where and on how many threads: part of the routine's label.
WHERE_PARTS = ("ws", "threads")


class Unreadable(Exception):
    """The input cannot be used: the message says why."""


def read_json(path):
    """The parsed file, or Unreadable naming what is wrong with it."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as error:
        raise Unreadable("cannot read %s: %s" % (path, error.strerror or error))
    if not raw.strip():
        raise Unreadable("%s is empty" % path)
    try:
        data = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise Unreadable("%s is not JSON (not UTF-8 text)" % path)
    except json.JSONDecodeError as error:
        if looks_like_csv(raw):
            raise Unreadable("%s is CSV, not JSON: plot.py reads copysweep's JSON "
                             "(--benchmark_out_format=json)" % path)
        # Some of the decoder's messages end in "at" ("Unterminated string
        # starting at"): the place follows them.
        where = "line %d column %d" % (error.lineno, error.colno)
        raise Unreadable("%s is not JSON or is cut short: %s %s" % (
            path, error.msg, where if error.msg.endswith(" at") else "at " + where))
    except RecursionError:
        raise Unreadable("%s is not JSON that can be read (nested too deeply)" % path)
    if (not isinstance(data, dict) or not isinstance(data.get("benchmarks"), list)
            or not isinstance(data.get("context", {}), dict)):
        raise Unreadable("%s is not Google Benchmark JSON (no list of benchmarks)" % path)
    return data


def looks_like_csv(raw):
    """Whether a file that is not JSON reads as comma-separated lines (a
    run written with --benchmark_out_format=csv): its first line has commas
    and the file does not start as JSON does."""
    text = raw.decode("utf-8", "replace").lstrip()
    first = text.split("\n", 1)[0]
    return not text.startswith(("{", "[")) and first.count(",") >= 2


def short_name(name):
    """A benchmark's name without how it was timed."""
    return "/".join(p for p in name.split("/") if not p.startswith(TIMING_PARTS))


def number(value):
    """A finite float from a JSON number or numeric string; None otherwise."""
    if isinstance(value, bool):
        return None
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            return None
    if isinstance(value, (int, float)) and math.isfinite(value):
        return float(value)
    return None


def covers_processes(context):
    """Whether a file's intervals cover another process's figure: its
    context names 2 or more processes (plot.py --merge writes processes,
    as does copysweep over processes of its own)."""
    count = number(context.get("processes"))
    return count is not None and count >= 2


def geometric_mean(values):
    """The geometric mean of the positive values, or None without one."""
    values = [v for v in values if v is not None and v > 0]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def parse_name(name):
    """What a benchmark name says: ("point", routine, size, dst, src, shift,
    mode), ("dist", routine, distribution, mode), ("calibration", name), or
    None for a name that is not copysweep's.  A working set (ws:L2) and a
    thread count (threads:4, which Google Benchmark appends) go with the
    routine, as "memcpy ws:L2 threads:4", so that rows of different ones are
    never taken for each other."""
    # How it was timed is not part of what (an aggregate's name without its
    # run_name ends in manual_time_median, say).
    parts = [p for p in name.split("/") if not p.startswith(TIMING_PARTS)]
    if not parts:
        return None
    if parts[0] == "calibration":
        return ("calibration", "/".join(parts))
    if not parts[0]:
        return None
    fields, mode = {}, "throughput"
    for part in parts[1:]:
        key, colon, value = part.partition(":")
        if colon:
            fields[key] = value
        elif part == "latency":
            mode = "latency"
    routine = parts[0] + "".join(" %s:%s" % (key, fields[key]) for key in WHERE_PARTS
                                 if fields.get(key))
    if "dist" in fields and fields["dist"]:
        return ("dist", routine, fields["dist"], mode)
    try:
        size, dst, src = int(fields["size"]), int(fields["dst"]), int(fields["src"])
        shift = int(fields["shift"]) if "shift" in fields else None
    except (KeyError, ValueError):
        return None
    if min(size, dst, src) < 0 or (shift is not None and shift < 0):
        return None
    return ("point", routine, size, dst, src, shift, mode)


Where = collections.namedtuple("Where", "routine ws threads")


def split_label(label):
    """A routine's label ("memcpy ws:L2 threads:4") as Where: the routine,
    its working set (a level, "65536", or None: hot) and its thread count
    (None: run without --threads)."""
    routine, *parts = label.split(" ")
    fields = dict(part.partition(":")[::2] for part in parts)
    threads = fields.get("threads")
    return Where(routine, fields.get("ws") or None,
                 int(threads) if threads and threads.isdigit() else None)


def level_bytes(ws, context):
    """The bytes of a working set's region: a level's from the context
    (working_set_L1_bytes, ...), a size's its number; None where unknown
    (and for hot buffers, None)."""
    if ws is None:
        return None
    if ws in LEVELS:
        value = number(context.get("working_set_%s_bytes" % ws))
        return int(value) if value else None
    return int(ws) if ws.isdigit() else None


def level_order(levels, context):
    """The working sets in the order of the memory hierarchy: hot (None)
    first, then by their regions' bytes; a level whose bytes the context
    does not give in its place among L1, L2, LLC, DRAM, after those it
    does."""
    def key(ws):
        if ws is None:
            return (0, 0, 0)
        size = level_bytes(ws, context)
        rank = LEVELS.index(ws) if ws in LEVELS else len(LEVELS)
        return (1, size if size is not None else math.inf, rank, ws)
    return sorted(set(levels), key=key)


def bad_value(row, kind):
    """(field, what it holds) for the first number of the row that is
    missing or not finite, or None when the row's numbers are sound.
    Google Benchmark's own spread rows (stddev, cv) are not read as figures
    and not checked."""
    if row.get("run_type") == "aggregate" and row.get("aggregate_name") not in STATISTICS:
        return None
    required, optional = ROW_FIELDS[kind]
    for field in required + optional:
        if field not in row:
            if field in required:
                return field, "missing"
            continue
        if number(row[field]) is None:
            return field, json.dumps(row[field])  # "abc", NaN, Infinity as the file has them
    return None


# A benchmark's figures: its ticks per call, ratio to the baseline and bytes
# per tick; where its rows hold them, its aggregate bytes per second (of all
# its threads), the fewest and most ticks per call of any one thread, the
# ticks per core cycle measured beside it, its share of the measured
# bandwidth ceiling and the 95% interval of its ratio to the baseline.
Value = collections.namedtuple("Value", "cycles ratio bytes_per_cycle bytes_per_second "
                                        "thread_low thread_high ticks_per_core_cycle share "
                                        "ratio_low ratio_high",
                               defaults=(None,) * 7)
# The counters of a row that go into a Value, by its fields after the first
# three (bytes per tick is worked out from the ticks).
EXTRA_COUNTERS = (("bytes_per_second", "bytes_per_second"), ("thread_low", "thread_cycles_low"),
                  ("thread_high", "thread_cycles_high"),
                  ("ticks_per_core_cycle", "ticks_per_core_cycle"), ("share", "bandwidth_share"),
                  ("ratio_low", "ratio_low"), ("ratio_high", "ratio_high"))
# The cache levels a working set can name, nearest the core first.
LEVELS = ("L1", "L2", "LLC", "DRAM")


def pick(rows, statistic):
    """One Value from the rows of one benchmark: the aggregate row of the
    statistic, or the statistic over the repetitions; and the statistic that
    was used (another aggregate when the file lacks the one asked for)."""
    aggregates = {row.get("aggregate_name"): row for row in rows
                  if row.get("run_type") == "aggregate"}
    iterations = [row for row in rows if row.get("run_type") != "aggregate"]

    def value_of(row):
        return Value(number(row.get("cycles")), number(row.get("ratio_to_baseline")),
                     number(row.get("bytes_per_cycle")),
                     *(number(row.get(counter)) for _, counter in EXTRA_COUNTERS))

    if statistic in aggregates:
        return value_of(aggregates[statistic]), statistic
    values = [value_of(row) for row in iterations]
    values = [v for v in values if v.cycles is not None]
    if values:
        reduce = {"median": statistics.median, "mean": statistics.mean}[statistic]

        def over(field):
            present = [getattr(v, field) for v in values if getattr(v, field) is not None]
            return reduce(present) if present else None

        return Value(over("cycles"), over("ratio"), over("bytes_per_cycle"),
                     *(over(field) for field, _ in EXTRA_COUNTERS)), statistic
    for other in STATISTICS:
        if other in aggregates:
            return value_of(aggregates[other]), other
    return None, statistic


def end_row(rows, statistic):
    """The row of calibration/end to read: with repetitions, the aggregate
    of the statistic, else the last repetition; never Google Benchmark's
    spread rows (stddev, cv), whose counters are no calibration's."""
    for row in rows:
        if row.get("run_type") == "aggregate" and row.get("aggregate_name") == statistic:
            return row
    iterations = [row for row in rows if row.get("run_type") != "aggregate"]
    return iterations[-1] if iterations else {}


class Run:
    """What a copysweep file holds, reduced to one value per benchmark:
    points {(routine, size, dst, src, shift, mode): Value}, distributions
    {(routine, distribution, mode): Value}, calibration {name: Value}, the
    benchmarks that ended in an error [(name, message)], those left out for
    a value that is not a finite number [(name, field, what it holds)], the
    context; per benchmark with repetitions, each repetition's Value in
    order (repeats) and Google Benchmark's standard deviation row (spreads),
    keyed as points and distributions are; and per benchmark of copies kept,
    its rows as the file has them (rows, keyed by the parsed name), from
    which a comparison of two runs takes its figures and their intervals."""

    def __init__(self, data, path, statistic, baseline):
        self.path = path
        self.context = data.get("context", {})
        self.points, self.dists, self.calibration = {}, {}, {}
        # The calibration measured again at the end of the run: its row's
        # counters and label (the context was written at the start).
        self.calibration_end, self.process_ends = {}, []
        self.errors, self.invalid, self.fallbacks = [], [], collections.Counter()
        self.repetitions = 1
        self.repeats, self.spreads, self.rows = {}, {}, {}
        # Whether the run reached its last benchmark (see LAST_BENCHMARK), and
        # whether it has the calibration's first row at all.
        self.finished = self.has_floor_row = False
        groups = collections.OrderedDict()
        for row in data["benchmarks"]:
            if not isinstance(row, dict):
                continue
            name = row.get("run_name") or row.get("name")
            if not isinstance(name, str) or not name:
                continue
            parsed = parse_name(name)
            if parsed is None:
                continue
            if parsed[0] == "calibration":
                self.finished = self.finished or parsed[1] == LAST_BENCHMARK
                self.has_floor_row = self.has_floor_row or parsed[1] == "calibration/floor"
            if row.get("error_occurred"):
                if name not in (n for n, _ in self.errors):
                    self.errors.append((name, str(row.get("error_message", ""))))
                continue
            groups.setdefault(parsed, []).append(row)
        self.copysweep = bool(groups) or bool(self.errors) or any(
            key in self.context for key in ("serialisation", "tsc_hz", "calibration_floor_ticks_per_call"))
        for parsed, rows in groups.items():
            name = rows[0].get("run_name") or rows[0].get("name")
            bad = next((b for b in (bad_value(row, parsed[0]) for row in rows) if b), None)
            if bad is not None:
                self.invalid.append((name, bad[0], bad[1]))
                continue
            if parsed == ("calibration", LAST_BENCHMARK):
                self.calibration_end = end_row(rows, statistic)
                # A run of processes: each process's own end, whose
                # warnings the aggregate's mean of them can hide.
                self.process_ends = [row for row in rows if row.get("run_type") != "aggregate"
                                     and number(row.get("process")) is not None]
            for row in rows:
                repetitions = number(row.get("repetitions"))
                if repetitions:
                    self.repetitions = max(self.repetitions, int(repetitions))
            value, used = pick(rows, statistic)
            if value is None or value.cycles is None:
                continue
            if used != statistic:
                self.fallbacks[used] += 1
            if parsed[0] != "calibration":
                self.keep_repetitions(parsed[1:], rows)
                self.rows[parsed] = rows
            if parsed[0] == "point":
                size = parsed[2]
                # Bytes per tick from the value's own ticks, never another
                # repetition's.
                value = value._replace(bytes_per_cycle=size / value.cycles
                                       if value.cycles > 0 else None)
                self.points[parsed[1:]] = value
            elif parsed[0] == "dist":
                # Every repetition replays the same calls: one mean size.
                sizes = [number(row.get("bytes_per_call")) for row in rows]
                bytes_per_call = next((size for size in sizes if size is not None), None)
                if bytes_per_call is not None and value.cycles > 0:
                    value = value._replace(bytes_per_cycle=bytes_per_call / value.cycles)
                self.dists[parsed[1:]] = value
            else:
                self.calibration[parsed[1]] = value
        self.statistic = statistic
        self.baseline = baseline or str(self.context.get("baseline") or "memcpy")
        # copysweep's ratio_to_baseline is to the run's own baseline.
        self.ratio_counter_usable = str(self.context.get("baseline") or "memcpy") == self.baseline
        present = {key[0] for key in self.points} | {key[0] for key in self.dists}
        # The registry's routines in its order, then the others by name; a
        # routine's working sets in the memory's order, its thread counts
        # up from the fewest.
        levels = level_order({split_label(label).ws for label in present}, self.context)

        def place(label):
            where = split_label(label)
            return ((ROUTINES.index(where.routine), "") if where.routine in ROUTINES
                    else (len(ROUTINES), where.routine),
                    levels.index(where.ws), where.threads or 0, label)
        self.order = sorted(present, key=place)
        self.colours = {}
        # A routine at a working set or thread count has its routine's colour.
        for index, routine in enumerate(self.order):
            if routine.split(" ")[0] in ROUTINES:
                self.colours[routine] = COLOURS[ROUTINES.index(routine.split(" ")[0])]
        unknown = list(dict.fromkeys(r.split(" ")[0] for r in self.order
                                     if r.split(" ")[0] not in ROUTINES))
        for routine in self.order:
            if routine.split(" ")[0] in unknown:
                index = unknown.index(routine.split(" ")[0])
                self.colours[routine] = EXTRA_COLOURS[index % len(EXTRA_COLOURS)]
        # Each label's routine, working set and thread count, and the
        # routines alone in the same order and colours: the figures that
        # take the working set or the thread count as data draw a line per
        # routine.
        self.where = {label: split_label(label) for label in self.order}
        self.routines = list(dict.fromkeys(w.routine for w in self.where.values()))
        for label, where in self.where.items():
            self.colours.setdefault(where.routine, self.colours[label])
        # Routines loaded with copysweep --routine: {name: "PATH:SYMBOL,
        # sha256 HEX, N checked cases passed"}.
        self.loaded = {key[len("routine_"):]: str(value) for key, value in self.context.items()
                       if key.startswith("routine_") and len(key) > len("routine_")}

    def keep_repetitions(self, key, rows):
        """Each repetition's Value, and the standard deviation row, of one
        benchmark with repetitions."""
        iterations = [row for row in rows if row.get("run_type") != "aggregate"]
        if len(iterations) >= 2:
            iterations.sort(key=lambda row: number(row.get("repetition_index")) or 0)
            self.repeats[key] = [Value(number(row.get("cycles")),
                                       number(row.get("ratio_to_baseline")), None)
                                 for row in iterations]
        for row in rows:
            if row.get("run_type") == "aggregate" and row.get("aggregate_name") == "stddev":
                self.spreads[key] = Value(number(row.get("cycles")),
                                          number(row.get("ratio_to_baseline")), None)

    def baselines(self):
        """What --baseline can name: a routine with results in the file, or
        the run's own baseline, to which every row's ratio_to_baseline is."""
        own = str(self.context.get("baseline") or "memcpy")
        return self.order + ([own] if own not in self.order else [])

    def ratio(self, key, table):
        """The value's ratio to the baseline at the same configuration:
        copysweep's ratio_to_baseline where the file has it, else its ticks
        over the baseline's."""
        value = table.get(key)
        if value is None:
            return None
        if key[0] == self.baseline:
            return 1.0
        if value.ratio is not None and self.ratio_counter_usable:
            return value.ratio
        base = table.get((self.baseline,) + key[1:])
        if base is None or base.cycles is None or base.cycles <= 0:
            return None
        return value.cycles / base.cycles

    def repetition_ratios(self, key):
        """The benchmark's ratio to the baseline in each of its repetitions
        (as ratio() takes it), or [] where the file has no repetitions."""
        mine = self.repeats.get(key, [])
        if key[0] == self.baseline:
            return [1.0] * len(mine)
        if self.ratio_counter_usable:
            return [v.ratio for v in mine if v.ratio is not None]
        base = self.repeats.get((self.baseline,) + key[1:], [])
        return [v.cycles / b.cycles for v, b in zip(mine, base)
                if len(base) == len(mine) and b.cycles and b.cycles > 0]

    def repeated(self):
        """What a benchmark's several rows are: "processes" in a run of
        several (copysweep --processes, plot.py --merge), else
        "repetitions"."""
        return "processes" if covers_processes(self.context) else "repetitions"

    def describe(self, placement=None):
        """The figures' second title line: statistic, buffers, placement
        (the run's, or the one given), serialisation, host."""
        parts = []
        if self.repetitions > 1:
            parts.append("%s of %d %s" % (self.statistic, self.repetitions, self.repeated()))
        else:
            parts.append("one run per benchmark")
        ctx = self.context
        for key, prefix in (("buffers", ""), ("placement", "placement "),
                            ("serialisation", "serialised by "), ("host_name", "host ")):
            if key == "placement" and placement:
                parts.append(placement)
            elif ctx.get(key) not in (None, ""):
                # The context's texts say what before a colon, then how.
                text = str(ctx[key]).split(":")[0]
                parts.append(prefix + (text if len(text) <= 48 else text[:45] + "..."))
        return " \u00b7 ".join(parts)


class Unit:
    """TSC ticks, or core cycles through the calibration's ticks per core cycle."""

    def __init__(self, run, core_cycles):
        self.divisor, self.name, self.single = 1.0, "TSC ticks", "tick"
        if core_cycles:
            per_cycle = number(run.context.get("calibration_tsc_ticks_per_core_cycle"))
            if per_cycle and per_cycle > 0:
                self.divisor, self.name, self.single = per_cycle, "core cycles", "cycle"
            else:
                print("plot.py: %s has no calibration_tsc_ticks_per_core_cycle: drawing TSC ticks"
                      % run.path, file=sys.stderr)

    def cycles(self, ticks):
        return ticks / self.divisor

    def per_cycle(self, bytes_per_tick):
        return bytes_per_tick * self.divisor
