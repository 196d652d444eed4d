#!/usr/bin/env python3
"""Each path of each copy routine, traced instruction by instruction: the
instruction kinds it executes and how often, the repetitions of its string
moves, and the position its loops align.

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
           "jb", "jbe", "ja", "je", "jne", "jle", "jmp", "push", "pop"}
FILLER = ("nop", "xchg", "cs", "data16")


class Step:
    def __init__(self, kind, operands, rdi, rsi, rcx):
        self.kind, self.operands, self.rdi, self.rsi, self.rcx = kind, operands, rdi, rsi, rcx
        self.repeats = None  # for a string move: its repetitions


def trace(routine, dest_offset, source_offset, count):
    """The executed instructions, one Step per instruction (a repeated string
    move is one Step), and the copy's destination and source addresses."""
    run = subprocess.run([TRACER, routine, str(dest_offset), str(source_offset), str(count)],
                         capture_output=True, text=True, timeout=60)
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
        if mnemonic == "mov" and operands.startswith("(%rsi),"):
            mnemonic = "load32"  # the tail step's four-byte load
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
    kinds = {"movdqa": 4 * passes, "load32": tail_words}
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
             "movlps": 1 if head else 0, "movhps": 1 if head else 0, "load32": tail_words}
    return kinds, [("rep movsb", tail_bytes)]


def merge(j, blocks, tail_words, tail_bytes):
    per_block = {"movq": 1, "movhps": 1, "lddqu": 1, "psrlq": 1, "psllq": 1, "por": 1,
                 "movdqa": 1}
    kinds = {kind: n * blocks for kind, n in per_block.items()}
    kinds.update({"movsb": j, "movd": 2, "load32": tail_words})
    return kinds, [("rep movsb", tail_bytes)]


def halves(head, chunks, tail_words, tail_bytes):
    kinds = {"movdqu": 1 if head else 0, "movlps": (1 if head else 0) + 2 * chunks,
             "movhps": (1 if head else 0) + 2 * chunks, "load32": tail_words}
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

INSTRUCTIONS = None


class Paths(unittest.TestCase):
    def test_every_path_executes_its_moves(self):
        for routine, dest_offset, source_offset, count, kinds, moves, check in CASES:
            with self.subTest(routine=routine, dest=dest_offset, source=source_offset,
                              count=count):
                steps, dest, source = trace(routine, dest_offset, source_offset, count)
                self.assertEqual(dest % 16, dest_offset)
                self.assertEqual(source % 16, source_offset)
                expected = collections.Counter({k: n for k, n in kinds.items() if n})
                self.assertEqual(counted(steps), expected)
                self.assertEqual(string_moves(steps), moves)
                check(self, steps, dest, source)


if __name__ == "__main__":
    TRACER = sys.argv.pop(1)
    INSTRUCTIONS = disassembly(TRACER)
    unittest.main(verbosity=2)
