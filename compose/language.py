"""Compositions: a copy routine described as a ladder of size ranges, each
copied by one strategy, and the way the ladder is dispatched.

The text form is a comma-separated list: an optional dispatch first, then
RANGE:STRATEGY items in ascending order that cover every size once:

    class,0:none,1:b1,2-3:ov2,4-7:ov4,8-15:ov8,16-31:ov16,32-63:ov32,64-255:loop64u,256+:rep

RANGE is N, N-M or N+ (the last, open one); sizes are decimal with an
optional K, M or G (binary).  The dispatch is how the routine finds a
size's range:
    asc    compares from the smallest range up (the default)
    desc   compares from the largest range down
    class  a table indexed by the size's bit length (every range a union of
           the classes 0, 1, 2-3, 4-7, ...: each lower bound a power of two)
The strategies, each correct only on the sizes it names:
    none       nothing: size 0 only
    bN         one N-byte move, N = 1, 2, 4, 8, 16, 32, 64: size N only
    ovW        two W-byte moves, from the start and to the end, overlapping:
               sizes W to 2W; W = 2, 4, 8, 16, 32, 64
    loopW[xK]u W-byte moves in a loop (K of them a round, K = 1, 2, 4), the
               last move ending at the end: sizes from W; W = 16, 32, 64
    loopW[xK]a the same with the destination aligned to W after a first move
    rep        rep movsb: any size
    ntW        non-temporal W-byte stores to the aligned destination, its
               unaligned ends moved as usual, then sfence: sizes from W;
               W = 16, 32, 64
Moves of 32 bytes need AVX2, of 64 bytes AVX-512F (COPYSWEEP_HWCAPS takes
them away as it takes the routines that need them).  Every threshold is a
size that copysweep's check tries on both of its sides, so that the check
meets every range's ends: any up to 512, and 1K, 2K, 4K and 64K give or
take 15 bytes.
"""

import re

DISPATCHES = ("asc", "desc", "class")
MOVE_WIDTHS = (1, 2, 4, 8, 16, 32, 64)
OVERLAP_WIDTHS = (2, 4, 8, 16, 32, 64)
LOOP_WIDTHS = (16, 32, 64)
LOOP_ROUNDS = (1, 2, 4)
NT_WIDTHS = (16, 32, 64)
OPEN = None  # the last range's upper end
FEATURE_NAMES = {"avx2": "AVX2", "avx512f": "AVX-512F"}

# The counts copysweep's check tries: 0 to 512 and 16 either side of these.
CHECKED_AROUND = (1024, 2048, 4096, 65536)


class BadComposition(ValueError):
    """One line naming the bad part of a composition's text."""


class Strategy:
    """One way of copying the sizes of a range."""

    def __init__(self, kind, width=0, rounds=1, aligned=False):
        self.kind, self.width, self.rounds, self.aligned = kind, width, rounds, aligned

    def __eq__(self, other):
        return isinstance(other, Strategy) and self.text() == other.text()

    def __hash__(self):
        return hash(self.text())

    def text(self):
        if self.kind in ("none", "rep"):
            return self.kind
        if self.kind == "loop":
            rounds = "x%d" % self.rounds if self.rounds > 1 else ""
            return "loop%d%s%s" % (self.width, rounds, "a" if self.aligned else "u")
        return "%s%d" % (self.kind, self.width)

    def sizes(self):
        """The sizes it copies right: (lowest, highest), highest OPEN for any."""
        if self.kind == "none":
            return 0, 0
        if self.kind == "b":
            return self.width, self.width
        if self.kind == "ov":
            return self.width, 2 * self.width
        if self.kind == "rep":
            return 0, OPEN
        return self.width, OPEN  # loop, nt

    def sizes_text(self):
        low, high = self.sizes()
        if high is OPEN:
            return "sizes from %d" % low if low else "any size"
        return "size %d only" % low if low == high else "sizes %d to %d" % (low, high)

    def feature(self):
        """The processor feature its moves need ("" for none beyond x86-64)."""
        if self.kind in ("none", "rep"):
            return ""
        return {32: "avx2", 64: "avx512f"}.get(self.width, "")


def parse_strategy(text):
    """The strategy a token names, or None."""
    if text in ("none", "rep"):
        return Strategy(text)
    match = re.fullmatch(r"(b|ov|nt)(\d+)", text)
    if match:
        kind, width = match.group(1), int(match.group(2))
        widths = {"b": MOVE_WIDTHS, "ov": OVERLAP_WIDTHS, "nt": NT_WIDTHS}[kind]
        return Strategy(kind, width) if width in widths else None
    match = re.fullmatch(r"loop(\d+)(?:x(\d+))?([ua])", text)
    if match:
        width, rounds = int(match.group(1)), int(match.group(2) or 1)
        if width in LOOP_WIDTHS and rounds in LOOP_ROUNDS:
            return Strategy("loop", width, rounds, match.group(3) == "a")
    return None


STRATEGY_RULE = ("none, bN (N 1 2 4 8 16 32 64), ovW (W 2 4 8 16 32 64), loopW[xK]u or "
                 "loopW[xK]a (W 16 32 64, K 1 2 4), rep, ntW (W 16 32 64)")


def parse_size(text):
    match = re.fullmatch(r"(\d{1,12})([KMG]?)", text)
    if not match:
        return None
    return int(match.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[match.group(2)]


def size_text(size):
    for shift, unit in ((30, "G"), (20, "M"), (10, "K")):
        if size >= 1 << shift and size % (1 << shift) == 0:
            return "%d%s" % (size >> shift, unit)
    return str(size)


def checked(threshold):
    """Whether the check tries the sizes threshold - 1 and threshold."""
    return threshold <= 512 or any(around - 15 <= threshold <= around + 16
                                   for around in CHECKED_AROUND)


def size_class(size):
    """The dispatch table's class of a size: its bit length."""
    return size.bit_length()


class Composition:
    """A dispatch and ranges [(low, high or OPEN, strategy)] that cover
    every size once, in ascending order."""

    def __init__(self, dispatch, ranges):
        self.dispatch, self.ranges = dispatch, ranges

    def text(self):
        items = [] if self.dispatch == "asc" else [self.dispatch]
        for low, high, strategy in self.ranges:
            if high is OPEN:
                where = size_text(low) + "+"
            elif low == high:
                where = size_text(low)
            else:
                where = size_text(low) + "-" + size_text(high)
            items.append(where + ":" + strategy.text())
        return ",".join(items)

    def features(self):
        return sorted({s.feature() for _, _, s in self.ranges} - {""})

    def strategies(self):
        return [s for _, _, s in self.ranges]

    def __eq__(self, other):
        return isinstance(other, Composition) and self.text() == other.text()

    def __hash__(self):
        return hash(self.text())


def parse(text, features=None):
    """The composition of a text form, checked; BadComposition names the
    first bad part.  features: the processor features the routine may use
    (None: any)."""
    if not text.strip():
        raise BadComposition("an empty composition (RANGE:STRATEGY items, e.g. 0+:rep)")
    items = text.split(",")
    dispatch = "asc"
    if ":" not in items[0]:
        dispatch = items[0].strip()
        if dispatch not in DISPATCHES:
            raise BadComposition("'%s': no dispatch (asc, desc or class) nor RANGE:STRATEGY"
                                 % dispatch)
        items = items[1:]
        if not items:
            raise BadComposition("'%s': a dispatch and no ranges" % dispatch)
    ranges = []
    expected = 0  # the lowest size not yet covered
    for item in items:
        item = item.strip()
        where, colon, name = item.partition(":")
        if not colon:
            raise BadComposition("'%s': not RANGE:STRATEGY" % item)
        strategy = parse_strategy(name)
        if strategy is None:
            raise BadComposition("'%s': '%s' is no strategy (%s)" % (item, name, STRATEGY_RULE))
        match = re.fullmatch(r"([^-+]+)(?:-([^-+]+)|(\+))?", where)
        low = parse_size(match.group(1)) if match else None
        high = low
        if match and match.group(2):
            high = parse_size(match.group(2))
        elif match and match.group(3):
            high = OPEN
        if low is None or (match.group(2) and high is None):
            raise BadComposition("'%s': '%s' is no range (N, N-M or N+; sizes decimal with "
                                 "an optional K, M or G)" % (item, where))
        if expected is OPEN:
            raise BadComposition("'%s': after the open range %s+" % (item, size_text(ranges[-1][0])))
        if high is not OPEN and high < low:
            raise BadComposition("'%s': the range ends below its start" % item)
        if low != expected:
            raise BadComposition("'%s': starts at %d, where %d is the first size not yet covered"
                                 % (item, low, expected) if low > expected else
                                 "'%s': covers %d again" % (item, low))
        if low > 0 and not checked(low):
            raise BadComposition("'%s': the threshold %d is not a size the check tries on both "
                                 "sides (any up to 512; 1K, 2K, 4K, 64K within 15)" % (item, low))
        can_low, can_high = strategy.sizes()
        if low < can_low or (can_high is not OPEN and (high is OPEN or high > can_high)):
            raise BadComposition("'%s': %s copies %s" % (item, strategy.text(),
                                                          strategy.sizes_text()))
        if features is not None and strategy.feature() and strategy.feature() not in features:
            raise BadComposition("'%s': %s needs %s, which this run lacks (the processor, or "
                                 "COPYSWEEP_HWCAPS)" % (item, strategy.text(),
                                                        FEATURE_NAMES[strategy.feature()]))
        ranges.append((low, high, strategy))
        expected = OPEN if high is OPEN else high + 1
    if expected is not OPEN:
        raise BadComposition("sizes from %d are not covered (end with an open range, N+:STRATEGY)"
                             % expected)
    if dispatch == "class":
        for low, high, _ in ranges:
            edges = [low] + ([] if high is OPEN else [high + 1])
            for edge in edges:
                if edge > 1 and edge & (edge - 1):
                    raise BadComposition("'%s': with class dispatch every range starts at 0, "
                                         "1 or a power of two (%d is none)"
                                         % (Composition("asc", [(low, high, _)]).text(), edge))
    return Composition(dispatch, ranges)
