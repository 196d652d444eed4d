#!/usr/bin/env python3
"""Each path of each copy routine, traced instruction by instruction: the
instruction kinds it executes and how often, the repetitions of its string
moves, and the position its loops align (the paths of AVX-512 also with
their 512-bit moves emulated, on any processor with AVX2).  General-register
moves between the source or the destination and a register count as loads
and stores of their width (load32, store64, ...).

Usage: path_test.py PATH_TO_PATH_TRACE
"""
import collections
import re
import subprocess
import sys
import unittest

from code_sizes import disassembly

TRACER = None

# Executed but not counted: loop control, address arithmetic, tests, and the
# register moves around them.
CONTROL = {"add", "sub", "and", "neg", "shr", "lea", "cmp", "test", "dec", "ret", "mov",
           "jb", "jbe", "ja", "jae", "je", "jne", "jle", "jmp", "push", "pop"}
FILLER = ("nop", "xchg", "cs", "data16")
GENERAL_MOVES = {"mov": None, "movzbl": 8, "movzwl": 16}  # None: the register's width
SOURCE = re.compile(r"^(-?0x[0-9a-f]+)?\(%rsi[,)]")
DEST = re.compile(r",(-?0x[0-9a-f]+)?\(%rdi[,)]")


def register_width(name):
    if re.fullmatch(r"[abcd]l|[sd]il|[sb]pl|r\d+b", name):
        return 8
    if re.fullmatch(r"[abcd]x|[sd]i|[sb]p|r\d+w", name):
        return 16
    if re.fullmatch(r"e\w\w|r\d+d", name):
        return 32
    return 64


def general_move(mnemonic, operands):
    """load<width> or store<width> for a general-register move from the
    source or to the destination, else None."""
    if mnemonic not in GENERAL_MOVES:
        return None
    register = operands.rsplit("%", 1)[1]
    if SOURCE.match(operands):
        return "load%d" % (GENERAL_MOVES[mnemonic] or register_width(register))
    if DEST.search(operands) and operands.startswith("%"):
        return "store%d" % register_width(operands[1:].split(",")[0])
    return None


class Step:
    def __init__(self, kind, operands, rdi, rsi, rcx):
        self.kind, self.operands, self.rdi, self.rsi, self.rcx = kind, operands, rdi, rsi, rcx
        self.repeats = None  # for a string move: its repetitions


def trace(routine, dest_offset, source_offset, count, emulate=False):
    """The executed instructions, one Step per instruction (a repeated string
    move is one Step), and the copy's destination and source addresses.
    NtLoop:32 and NtLoop:64 name NtLoop at a store width.  emulate: the
    512-bit moves done by the tracer (path_trace --emulate-avx512), so that
    a path of AVX-512 is traced on a processor with AVX2 alone."""
    routine, _, width = routine.partition(":")
    run = subprocess.run([TRACER] + ["--emulate-avx512"] * emulate
                         + [routine, str(dest_offset), str(source_offset), str(count)]
                         + ([width] if width else []), capture_output=True, text=True, timeout=60)
    if run.returncode == 77:
        raise unittest.SkipTest(run.stderr.strip())
    if run.returncode != 0:
        raise AssertionError("path_trace failed (%d): %s" % (run.returncode, run.stderr))
    lines = run.stdout.splitlines()
    head = re.match(r"entry (\w+) dest (\w+) source (\w+)", lines[0])
    entry, dest, source = (int(v, 16) for v in head.groups())
    code = {address - entry: (mnemonic, operands)
            for address, mnemonic, operands in INSTRUCTIONS[routine]}
    steps, last_offset = [], None
    for line in lines[1:]:
        offset, rdi, rsi, rcx = (int(v, 16) for v in line.split())
        mnemonic, operands = code[offset]
        if mnemonic.startswith("rep ") and offset == last_offset:
            continue  # the next repetition of the same string move
        mnemonic = general_move(mnemonic, operands) or mnemonic
        step = Step(mnemonic, operands, rdi, rsi, rcx)
        if mnemonic.startswith("rep "):
            step.repeats = rcx
        steps.append(step)
        last_offset = offset
    return steps, dest, source


def counted(steps):
    return collections.Counter(s.kind for s in steps
                               if s.kind not in CONTROL and not s.kind.startswith(FILLER)
                               and not s.kind.startswith("rep "))


def string_moves(steps):
    return [(s.kind, s.repeats) for s in steps if s.repeats is not None]


def shared_paths(equal_prologue, passes, tail_words, tail_bytes):
    """What the shared short and equal-offset paths execute."""
    moves = []
    if equal_prologue is not None:
        moves += [("rep movsl", equal_prologue[0]), ("rep movsb", equal_prologue[1])]
    moves.append(("rep movsb", tail_bytes))
    kinds = {"movdqa": 4 * passes, "load32": tail_words, "store32": tail_words}
    return kinds, moves


def aligned(address):
    return address % 16 == 0


# (routine, dest offset, source offset, count, counted kinds, string moves,
#  check of the steps) -- the kinds and moves follow the routines' tables.
SHORT = shared_paths(None, 0, 7, 3)                 # count 31: tail step alone
EQUAL_1_32 = shared_paths((3, 3), 0, 4, 1)          # 15-byte prologue, no pass
EQUAL_0_64 = shared_paths(None, 2, 0, 0)            # two passes, empty tail
EQUAL_7_2048 = shared_paths((2, 1), 63, 5, 3)       # 9-byte prologue, 63 passes


def vector_stores_aligned(after_head):
    """Every 16-byte or half store into the destination lands in an aligned
    block, from the first store after the head on."""
    def check(test, steps, dest, source):
        stores = [s for s in steps if s.kind in ("movdqa", "movlps", "movhps")
                  and s.operands.endswith("(%rdi)")]
        for s in stores[2 if after_head else 0:]:
            test.assertTrue(aligned(s.rdi), "%s at %#x" % (s.kind, s.rdi))
    return check


def bulk_move_aligns_destination(test, steps, dest, source):
    bulk = [s for s in steps if s.kind == "rep movsl"][-1]
    test.assertTrue(aligned(bulk.rdi), "rep movsd starts at %#x" % bulk.rdi)


def merge_body(first):
    """The shift merge's 16-byte loads sit at A (first body) or A + 16."""
    def check(test, steps, dest, source):
        j = (-dest) % 16
        a = (source + j) & ~15
        loads = [s for s in steps if s.kind == "lddqu"]
        test.assertTrue(loads)
        test.assertTrue(aligned(loads[0].rdi), "merge stores at %#x" % loads[0].rdi)
        disp = re.match(r"(0x[0-9a-f]+)?\(%rsi\)", loads[0].operands).group(1)
        test.assertEqual(loads[0].rsi + int(disp or "0", 16), a if first else a + 16)
    return check


def nothing(test, steps, dest, source):
    pass


def skewed_unaligned(head_kind, head, passes, tail_words, tail_bytes):
    kinds = {head_kind: (1 if head else 0) + 2 * passes, "movdqa": 2 * passes,
             "movlps": 1 if head else 0, "movhps": 1 if head else 0, "load32": tail_words,
             "store32": tail_words}
    return kinds, [("rep movsb", tail_bytes)]


def merge(j, blocks, tail_words, tail_bytes):
    per_block = {"movq": 1, "movhps": 1, "lddqu": 1, "psrlq": 1, "psllq": 1, "por": 1,
                 "movdqa": 1}
    kinds = {kind: n * blocks for kind, n in per_block.items()}
    kinds.update({"movsb": j, "movd": 2, "load32": tail_words, "store32": tail_words})
    return kinds, [("rep movsb", tail_bytes)]


def halves(head, chunks, tail_words, tail_bytes):
    kinds = {"movdqu": 1 if head else 0, "movlps": (1 if head else 0) + 2 * chunks,
             "movhps": (1 if head else 0) + 2 * chunks, "load32": tail_words,
             "store32": tail_words}
    return kinds, [("rep movsb", tail_bytes)]


CASES = [
    # MemCo1: the prologue aligns the destination, and only above 16 bytes.
    ("MemCo1", 7, 3, 17, {}, [("rep movsl", 2), ("rep movsb", 1), ("rep movsl", 2),
                              ("rep movsb", 0)], bulk_move_aligns_destination),
    ("MemCo1", 1, 0, 2048, {}, [("rep movsl", 3), ("rep movsb", 3), ("rep movsl", 508),
                                ("rep movsb", 1)], bulk_move_aligns_destination),
    ("MemCo1", 15, 9, 2048, {}, [("rep movsl", 0), ("rep movsb", 1), ("rep movsl", 511),
                                 ("rep movsb", 3)], bulk_move_aligns_destination),
    ("MemCo1", 7, 0, 16, {}, [("rep movsl", 4), ("rep movsb", 0)], nothing),
    ("MemCo1", 0, 5, 100, {}, [("rep movsl", 25), ("rep movsb", 0)], nothing),
    # MemCoL: no test of either address.
    ("MemCoL", 7, 3, 103, {}, [("rep movsl", 25), ("rep movsb", 3)], nothing),
    ("MemCoL", 0, 0, 0, {}, [("rep movsl", 0), ("rep movsb", 0)], nothing),
]
for name in ("MemCo2", "MemCoC3", "MemCoP4", "MemCoC2"):
    CASES += [
        (name, 3, 5, 31) + SHORT + (nothing,),
        # The tail step's word and byte split at the counts around its edges.
        (name, 3, 5, 2) + shared_paths(None, 0, 0, 2) + (nothing,),
        (name, 3, 5, 4) + shared_paths(None, 0, 1, 0) + (nothing,),
        (name, 3, 5, 8) + shared_paths(None, 0, 2, 0) + (nothing,),
        (name, 3, 5, 16) + shared_paths(None, 0, 4, 0) + (nothing,),
        (name, 1, 1, 32) + EQUAL_1_32 + (nothing,),
        (name, 0, 0, 64) + EQUAL_0_64 + (nothing,),
        (name, 7, 7, 2048) + EQUAL_7_2048 + (vector_stores_aligned(False),),
    ]
CASES += [
    # MemCo2: single bytes align the destination; the body follows m.
    ("MemCo2", 7, 8, 2048) + merge(9, 127, 1, 3) + (merge_body(True),),
    ("MemCo2", 8, 7, 2048) + merge(8, 127, 2, 0) + (merge_body(False),),
    ("MemCo2", 9, 7, 2048) + merge(7, 127, 2, 1) + (merge_body(False),),
    ("MemCo2", 0, 8, 33) + merge(0, 2, 0, 1) + (merge_body(True),),
    ("MemCo2", 1, 0, 32) + merge(15, 1, 0, 1) + (merge_body(False),),
    # MemCoC3: movdqu head, then half moves only; an odd chunk count
    # repeats the last chunk in the tail step.
    ("MemCoC3", 7, 8, 2048) + halves(True, 127, 5, 3) + (vector_stores_aligned(True),),
    ("MemCoC3", 0, 1, 48) + halves(False, 3, 4, 0) + (vector_stores_aligned(False),),
    ("MemCoC3", 3, 0, 32) + halves(True, 1, 4, 3) + (vector_stores_aligned(True),),
    # MemCoP4: lddqu whatever the block shift.
    ("MemCoP4", 7, 8, 2048) + skewed_unaligned("lddqu", True, 63, 5, 3)
    + (vector_stores_aligned(True),),
    ("MemCoP4", 8, 7, 2048) + skewed_unaligned("lddqu", True, 63, 6, 0)
    + (vector_stores_aligned(True),),
    ("MemCoP4", 1, 2, 32) + skewed_unaligned("lddqu", True, 0, 4, 1) + (nothing,),
    # MemCoC2: lddqu for a block shift up to 8, movdqu above.
    ("MemCoC2", 7, 8, 2048) + skewed_unaligned("lddqu", True, 63, 5, 3)
    + (vector_stores_aligned(True),),
    ("MemCoC2", 8, 7, 2048) + skewed_unaligned("movdqu", True, 63, 6, 0)
    + (vector_stores_aligned(True),),
    ("MemCoC2", 0, 8, 64) + skewed_unaligned("lddqu", False, 2, 0, 0)
    + (vector_stores_aligned(False),),
    ("MemCoC2", 0, 9, 64) + skewed_unaligned("movdqu", False, 2, 0, 0)
    + (vector_stores_aligned(False),),
    ("MemCoC2", 2, 1, 32) + skewed_unaligned("movdqu", True, 0, 4, 2) + (nothing,),
]



def avx2_small(width, count):
    """Avx2Loop below 32 bytes: two overlapping moves of one width (one
    move for a single byte), no YMM register."""
    if count == 0:
        return {}, []
    if width == 128:
        return {"movdqu": 4}, []
    moves = 1 if count == 1 else 2
    return {"load%d" % width: moves, "store%d" % width: moves}, []


def avx2_medium():
    """32 to 64 bytes: the first and the last 32 bytes, loaded, then stored."""
    return {"vmovdqu": 4, "vzeroupper": 1}, []


def avx2_bulk(passes, singles):
    """Above 64 bytes: the first and last 32 bytes loaded and stored
    unaligned, passes of four aligned stores, then single ones."""
    aligned_stores = 4 * passes + singles
    return {"vmovdqu": 4 + aligned_stores, "vmovdqa": aligned_stores, "vzeroupper": 1}, []


def stores_tile(count, kind="vmovdqa", width=32):
    """The aligned stores (kind) run from the destination's first width-byte
    boundary past its start, width bytes apart, up to the last width bytes:
    each of them reaches below those, none lies wholly inside."""
    def check(test, steps, dest, source):
        stores = []
        for s in steps:
            if s.kind == kind:
                disp = re.match(r"%[yz]mm\d+,(0x[0-9a-f]+)?\(%rdi\)$", s.operands).group(1)
                stores.append(s.rdi + int(disp or "0", 16))
        first = (dest // width + 1) * width
        test.assertEqual(stores, list(range(first, first + width * len(stores), width)))
        last = dest + count - width
        test.assertGreaterEqual(first + width * len(stores), last)
        if stores:
            test.assertLess(first + width * (len(stores) - 1), last)
    return check


def avx512_pair():
    """65 to 128 bytes: the first and the last 64 bytes, loaded, then stored."""
    return {"vmovdqu64": 4, "vzeroupper": 1}, []


def avx512_bulk(passes, single):
    """Above 128 bytes: the first and last 64 bytes loaded and stored
    unaligned, passes of two aligned stores, then one more when odd."""
    aligned_stores = 2 * passes + single
    return {"vmovdqu64": 4 + aligned_stores, "vmovdqa64": aligned_stores, "vzeroupper": 1}, []


def with_width_test(kinds_and_moves):
    """NtLoop from 32 bytes on: the same, and its one test of the width byte."""
    kinds, moves = kinds_and_moves
    return dict(kinds, cmpb=1), moves


def nt_bulk(width, stores):
    """NtLoop from twice its width on: the first and last blocks loaded and
    stored unaligned and ordinarily, the non-temporal stores between, one
    fence."""
    load = "vmovdqu" if width == 32 else "vmovdqu64"
    return {"cmpb": 1, load: 4 + stores, "vmovntdq": stores, "sfence": 1, "vzeroupper": 1}, []


def nt_stores_tile_then_fence(count, width):
    """The non-temporal stores tile the destination as the aligned stores do
    (none when the first and last blocks meet); then the last block's store,
    the fence, and nothing but the return."""
    tile = stores_tile(count, "vmovntdq", width)
    def check(test, steps, dest, source):
        tile(test, steps, dest, source)
        kinds = [s.kind for s in steps]
        fence = kinds.index("sfence")
        stores = [i for i, kind in enumerate(kinds) if kind == "vmovntdq"]
        test.assertLess(max(stores, default=-1), fence)
        test.assertEqual([k for k in kinds[fence + 1:] if k not in ("pop", "ret")],
                         ["vzeroupper"])
    return check


CASES += [
    # RepMovsb: the whole count as one string move.
    ("RepMovsb", 7, 3, 2048, {}, [("rep movsb", 2048)], nothing),
    ("RepMovsb", 0, 0, 0, {}, [("rep movsb", 0)], nothing),
    # Avx2Loop: small widths, two 32-byte halves, then the aligned loop,
    # with the destination's offset within 32 bytes choosing the split.
    ("Avx2Loop", 3, 5, 0) + avx2_small(None, 0) + (nothing,),
    ("Avx2Loop", 3, 5, 1) + avx2_small(8, 1) + (nothing,),
    # Each width from the least count it serves (a wider or narrower choice
    # at an edge would still copy right) to the most.
    ("Avx2Loop", 3, 5, 2) + avx2_small(16, 2) + (nothing,),
    ("Avx2Loop", 3, 5, 3) + avx2_small(16, 3) + (nothing,),
    ("Avx2Loop", 3, 5, 4) + avx2_small(32, 4) + (nothing,),
    ("Avx2Loop", 3, 5, 7) + avx2_small(32, 7) + (nothing,),
    ("Avx2Loop", 3, 5, 8) + avx2_small(64, 8) + (nothing,),
    ("Avx2Loop", 3, 5, 15) + avx2_small(64, 15) + (nothing,),
    ("Avx2Loop", 3, 5, 16) + avx2_small(128, 16) + (nothing,),
    ("Avx2Loop", 3, 5, 31) + avx2_small(128, 31) + (nothing,),
    ("Avx2Loop", 5, 3, 32) + avx2_medium() + (nothing,),
    ("Avx2Loop", 5, 3, 64) + avx2_medium() + (nothing,),
    ("Avx2Loop", 0, 0, 65) + avx2_bulk(0, 1) + (stores_tile(65),),
    ("Avx2Loop", 0, 9, 160) + avx2_bulk(0, 3) + (stores_tile(160),),
    ("Avx2Loop", 0, 9, 161) + avx2_bulk(1, 0) + (stores_tile(161),),
    ("Avx2Loop", 0, 0, 2048) + avx2_bulk(15, 2) + (stores_tile(2048),),
    ("Avx2Loop", 7, 8, 2048) + avx2_bulk(15, 3) + (stores_tile(2048),),
    ("Avx2Loop", 31, 1, 2048) + avx2_bulk(15, 3) + (stores_tile(2048),),
    ("Avx2Loop", 33, 2, 2047) + avx2_bulk(15, 2) + (stores_tile(2047),),
    # Avx512Loop: Avx2Loop's small widths and YMM pair, a ZMM pair, then the
    # loop of two 64-byte stores and the odd one, the destination's offset
    # within 64 bytes choosing the split.
    ("Avx512Loop", 3, 5, 31) + avx2_small(128, 31) + (nothing,),
    ("Avx512Loop", 3, 5, 7) + avx2_small(32, 7) + (nothing,),
    ("Avx512Loop", 5, 3, 32) + avx2_medium() + (nothing,),
    ("Avx512Loop", 5, 3, 64) + avx2_medium() + (nothing,),
    ("Avx512Loop", 5, 3, 65) + avx512_pair() + (nothing,),
    ("Avx512Loop", 5, 3, 128) + avx512_pair() + (nothing,),
    ("Avx512Loop", 0, 0, 129) + avx512_bulk(0, 1) + (stores_tile(129, "vmovdqa64", 64),),
    ("Avx512Loop", 0, 9, 256) + avx512_bulk(1, 0) + (stores_tile(256, "vmovdqa64", 64),),
    ("Avx512Loop", 0, 0, 2048) + avx512_bulk(15, 0) + (stores_tile(2048, "vmovdqa64", 64),),
    ("Avx512Loop", 7, 8, 2048) + avx512_bulk(15, 1) + (stores_tile(2048, "vmovdqa64", 64),),
    ("Avx512Loop", 63, 1, 2048) + avx512_bulk(15, 1) + (stores_tile(2048, "vmovdqa64", 64),),
    ("Avx512Loop", 17, 5, 1000) + avx512_bulk(7, 0) + (stores_tile(1000, "vmovdqa64", 64),),
]

# NtLoop at each width: (destination offset, source offset, count, the
# non-temporal stores between its first and last blocks).  Twice the width
# to an aligned destination has none.
NT_BULK = {32: [(0, 0, 64, 0), (0, 0, 65, 1), (0, 9, 160, 3), (0, 9, 161, 4), (7, 8, 2048, 63),
                (0, 0, 2048, 62), (33, 2, 2047, 62)],
           64: [(0, 0, 128, 0), (0, 0, 129, 1), (0, 9, 320, 3), (7, 8, 2048, 31),
                (0, 0, 2048, 30), (33, 2, 2047, 31)]}
for width, bulk in NT_BULK.items():
    name = "NtLoop:%d" % width
    CASES += [
        # Below 32 bytes no test of the width; ordinary pairs below twice it.
        (name, 3, 5, 0) + avx2_small(None, 0) + (nothing,),
        (name, 3, 5, 31) + avx2_small(128, 31) + (nothing,),
        (name, 5, 3, 32) + with_width_test(avx2_medium()) + (nothing,),
        (name, 5, 3, 2 * width - 1)
        + with_width_test(avx2_medium() if width == 32 else avx512_pair()) + (nothing,),
    ]
    CASES += [(name, dest, source, count) + nt_bulk(width, stores)
              + (nt_stores_tile_then_fence(count, width),)
              for dest, source, count, stores in bulk]
CASES += [
    # 64 bytes: twice the YMM width, so non-temporal at 32, a YMM pair at 64.
    ("NtLoop:64", 5, 3, 64) + with_width_test(avx2_medium()) + (nothing,),
]

INSTRUCTIONS = None


# The routines whose paths need AVX-512: traced on the processor where it
# has AVX-512, and everywhere with the tracer doing their 512-bit moves, so
# that the address arithmetic of those paths (where each aligned store
# lands) is checked on any processor with AVX2.
NEED_AVX512 = ("Avx512Loop", "NtLoop:64")


class Paths(unittest.TestCase):
    def test_every_path_executes_its_moves(self):
        for (routine, dest_offset, source_offset, count, kinds, moves, check), emulate in [
                (case, emulate) for case in CASES
                for emulate in ((False, True) if case[0] in NEED_AVX512 else (False,))]:
            with self.subTest(routine=routine, dest=dest_offset, source=source_offset,
                              count=count, emulated=emulate):
                steps, dest, source = trace(routine, dest_offset, source_offset, count, emulate)
                self.assertEqual(dest % 64, dest_offset)
                self.assertEqual(source % 64, source_offset)
                expected = collections.Counter({k: n for k, n in kinds.items() if n})
                self.assertEqual(counted(steps), expected)
                self.assertEqual(string_moves(steps), moves)
                check(self, steps, dest, source)


if __name__ == "__main__":
    TRACER = sys.argv.pop(1)
    INSTRUCTIONS = disassembly(TRACER)
    unittest.main(verbosity=2)
