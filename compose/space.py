"""The compositions a search times: every one of a few shapes, over the
thresholds and strategies that the processor's features allow.

Shapes (S the top of the small ladder, R a threshold, L a loop):
    0+:rep                                   rep movsb for every size
    ladder(S), S+:rep                        fixed moves below S, rep above
    ladder(S), S+:L                          fixed moves, then a loop
    ladder(S), S-(R-1):L, R+:rep             a loop between S and R
    0-(R-1):rep, R+:L                        rep for the small, a loop above
each under every dispatch.  ladder(S) is 0:none,1:b1,2-3:ov2,...,
(S/2)-(S-1):ov(S/2): the exact moves of 0 and 1 byte, then two overlapping
moves of W for each size class [W, 2W).  The loops are those of the two
widest moves the processor runs, plain, aligned and aligned four a round.
"""

from language import OPEN, Composition, Strategy

LADDER_TOPS = (16, 32, 64, 128)
LOOP_THRESHOLDS = (512, 2048)
REP_THRESHOLDS = (256, 1024)


def widths_run(features):
    """The move widths this processor runs."""
    widths = [2, 4, 8, 16]
    if "avx2" in features:
        widths.append(32)
        if "avx512f" in features:
            widths.append(64)
    return widths


def ladder(top):
    ranges = [(0, 0, Strategy("none")), (1, 1, Strategy("b", 1))]
    width = 2
    while width < top:
        ranges.append((width, 2 * width - 1, Strategy("ov", width)))
        width *= 2
    return ranges


def loops(features):
    widest = [w for w in widths_run(features) if w >= 16][-2:]
    found = []
    for width in widest:
        found += [Strategy("loop", width, 1, False), Strategy("loop", width, 1, True),
                  Strategy("loop", width, 4, True)]
    return found


def shapes(features):
    """Every shape's ranges, without the dispatch."""
    widest = widths_run(features)[-1]
    tops = [top for top in LADDER_TOPS if top // 2 <= widest][-3:]
    rep = Strategy("rep")
    found = [[(0, OPEN, rep)]]
    for top in tops:
        found.append(ladder(top) + [(top, OPEN, rep)])
        for loop in loops(features):
            if loop.width > top:
                continue
            found.append(ladder(top) + [(top, OPEN, loop)])
            for threshold in LOOP_THRESHOLDS:
                if threshold > top:
                    found.append(ladder(top) + [(top, threshold - 1, loop), (threshold, OPEN, rep)])
    for threshold in REP_THRESHOLDS:
        for loop in loops(features):
            found.append([(0, threshold - 1, rep), (threshold, OPEN, loop)])
    return found


def space(features, dispatches=("asc", "desc", "class")):
    """Every composition of the space, in a fixed order."""
    return [Composition(dispatch, ranges) for ranges in shapes(features)
            for dispatch in dispatches]
