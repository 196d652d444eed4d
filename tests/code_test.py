#!/usr/bin/env python3
"""Checks of the built code itself: the instruction kinds each copy routine
executes, the shape of every cell's timing code, and the libraries the
Windows build imports.

Usage: code_test.py PATH_TO_COPYBENCH PATH_TO_COPY_CONTRACT_TEST
(the Linux or the Windows build).  copybench holds the routines of its
table; the contract suite holds every routine of the registry, the
references included.
"""
import re
import subprocess
import sys
import unittest

from code_sizes import disassembly, objdump_for

BINARY = None
ROUTINES_BINARY = None

# Loop control, address arithmetic and tests: allowed in every routine.
CONTROL = {"add", "sub", "and", "neg", "shr", "lea", "cmp", "test", "dec", "ret",
           "jb", "jbe", "ja", "jae", "je", "jne", "jle", "jmp",
           "push", "pop"}  # the Windows entry and exit keep rdi and rsi
STRING_MOVES = {"rep movsl", "rep movsb"}
TAIL = STRING_MOVES | {"mov"}  # the tail step's 32-bit moves
SHARED = TAIL | {"movdqa"}     # short and equal-offset paths
ROUTINE_KINDS = {
    "MemCo1": STRING_MOVES | {"mov"},
    "MemCoL": STRING_MOVES | {"mov"},
    "MemCo2": SHARED | {"movsb", "movd", "movq", "movhps", "lddqu", "psrlq", "psllq", "por"},
    "MemCoC3": SHARED | {"movdqu", "movlps", "movhps"},
    "MemCoP4": SHARED | {"lddqu", "movlps", "movhps"},
    "MemCoC2": SHARED | {"lddqu", "movdqu", "movlps", "movhps"},
    "RepMovsb": {"rep movsb", "mov"},
    # YMM (and ZMM) moves, SSE and general-register moves below 32 bytes;
    # NtLoop's non-temporal stores, their fence, and its one test of its
    # width byte.
    "Avx2Loop": {"vmovdqu", "vmovdqa", "vzeroupper", "movdqu", "mov", "movzbl", "movzwl"},
    "Avx512Loop": {"vmovdqu64", "vmovdqa64", "vmovdqu", "vzeroupper", "movdqu", "mov", "movzbl",
                   "movzwl"},
    "NtLoop": {"cmpb", "vmovdqu", "vmovdqu64", "vmovntdq", "sfence", "vzeroupper", "movdqu", "mov",
               "movzbl", "movzwl"},
}
# The loops each routine has at least (backward branches).
LOOPS = {"MemCo1": 0, "MemCoL": 0, "RepMovsb": 0, "Avx2Loop": 2, "Avx512Loop": 1}
UNALIGNED_STORES = {"movdqu", "movups", "vmovdqu", "vmovups", "vmovdqu64"}
# The aligned store of each vector reference's loops, and the registers it
# stores from: the routine's width (NtLoop has one loop at each).
LOOP_STORES = {"Avx2Loop": ("vmovdqa", {"ymm"}), "Avx512Loop": ("vmovdqa64", {"zmm"}),
               "NtLoop": ("vmovntdq", {"ymm", "zmm"})}
# The returns that follow non-temporal stores, one for each width of NtLoop.
FENCED_RETURNS = {"NtLoop": 2}

LABELS = ["d0s0", "d1s1", "d7s7", "d7s8", "d7s9", "d8s7", "d8s8", "d8s9", "d9s7", "d9s8",
          "d9s9", "d15s15"]
COLUMN_ROUTINES = ["strcpy", "MemCo1", "MemCo2", "MemCoC3", "MemCoP4", "MemCoC2", "MemCoL"]
SOURCE_TO_DEST = 2112
FILLER = ("nop", "xchg", "cs", "data16")  # what objdump shows for alignment filler


def routine_code():
    """(where, instructions) of each routine in each program that holds it."""
    for binary, names in ((BINARY, COLUMN_ROUTINES[1:]), (ROUTINES_BINARY, ROUTINE_KINDS)):
        functions = disassembly(binary)
        for name in names:
            yield name, "%s in %s" % (name, binary), functions[name]


class CopyRoutines(unittest.TestCase):
    def test_each_routine_executes_exactly_its_instruction_kinds(self):
        for name, where, insns in routine_code():
            used = {mnemonic for _, mnemonic, _ in insns if not mnemonic.startswith(FILLER)}
            self.assertEqual(used - CONTROL, ROUTINE_KINDS[name], where)
            self.assertEqual(insns[-1][1], "ret", where)

    def test_routines_and_their_loops_keep_their_place_in_64_byte_lines(self):
        for name, where, insns in routine_code():
            self.assertEqual(insns[0][0] % 64, 0, where + " starts on a 64-byte boundary")
            loops = 0
            for index, (address, mnemonic, operands) in enumerate(insns):
                if not mnemonic.startswith("j"):
                    continue
                target = int(operands.split()[0], 16)
                if target > address:
                    continue
                loops += 1
                end = insns[index + 1][0] if index + 1 < len(insns) else address + 2
                self.assertEqual(target // 64, (end - 1) // 64,
                                 "%s: loop %#x to %#x crosses a 64-byte line"
                                 % (where, target, end))
                # The loops store to the aligned destination: no unaligned
                # vector store inside one.
                for at, kind, ops in insns:
                    if target <= at <= address and kind in UNALIGNED_STORES:
                        self.assertFalse(ops.endswith(")"),
                                         "%s: %s %s at %#x in a loop" % (where, kind, ops, at))
            self.assertGreaterEqual(loops, LOOPS.get(name, 3), where)


    def test_vector_loops_store_the_routines_width(self):
        for name, where, insns in routine_code():
            if name not in LOOP_STORES:
                continue
            kind, registers = LOOP_STORES[name]
            stored = {re.match(r"%([xyz]mm)\d+,", ops).group(1)
                      for _, mnemonic, ops in insns if mnemonic == kind}
            self.assertEqual(stored, registers, where)

    def test_non_temporal_stores_are_fenced_before_the_return(self):
        # The code from one return to the next: an sfence after its last
        # non-temporal store (the stores are weakly ordered; the caller's
        # stores after the return must not pass them).
        for name, where, insns in routine_code():
            fenced, since_return = 0, []
            for address, mnemonic, _ in insns:
                if mnemonic != "ret":
                    since_return.append(mnemonic)
                    continue
                stores = [i for i, m in enumerate(since_return) if m.startswith("vmovnt")]
                if stores:
                    self.assertIn("sfence", since_return[stores[-1]:],
                                  "%s: no sfence before the return at %#x" % (where, address))
                    fenced += 1
                since_return = []
            self.assertEqual(fenced, FENCED_RETURNS.get(name, 0), where)


class TimingCode(unittest.TestCase):
    def test_every_cell_times_its_own_routine_and_offsets_the_same_way(self):
        functions = disassembly(BINARY)
        self.windows = objdump_for(BINARY) != "objdump"
        cells = {}
        for name, insns in functions.items():
            match = re.search(r"MeasureTableCellIL[my](\d+)EL[my](\d+)E", name)
            if match:
                cells[(int(match.group(1)), int(match.group(2)))] = insns
        self.assertEqual(len(cells), len(LABELS) * len(COLUMN_ROUTINES))
        for (row, column), insns in sorted(cells.items()):
            where = "row %d column %d" % (row + 1, column + 1)
            dest, source = map(int, re.match(r"d(\d+)s(\d+)", LABELS[row]).groups())
            self.check_cell(insns, COLUMN_ROUTINES[column], dest, source, where)

    def check_cell(self, insns, routine, dest, source, where):
        mnemonics = [m for _, m, _ in insns]
        # CPUID right before every time-stamp reading.
        rdtsc = [i for i, m in enumerate(mnemonics) if m == "rdtsc"]
        self.assertEqual(len(rdtsc), 4, where)
        for i in rdtsc:
            self.assertEqual(mnemonics[i - 1], "cpuid", where)
        # Two loops, each closed by a decrement of the counter in memory and
        # a branch back to a first instruction on a 64-byte boundary.
        decs = [i for i, (_, m, o) in enumerate(insns) if m == "decl" and "<LoopCounter>" in o]
        self.assertEqual(len(decs), 2, where)
        loops = []
        for i in decs:
            self.assertEqual(mnemonics[i + 1], "jne", where)
            target = int(insns[i + 1][2].split()[0], 16)
            self.assertEqual(target % 64, 0, where)
            start = next(k for k, insn in enumerate(insns) if insn[0] == target)
            loops.append((start, i))
        # Each counter set-up: 50 into the counter, then CPUID before the loop.
        for start, _ in loops:
            setup = max(k for k in range(start) if mnemonics[k] == "movl"
                        and insns[k][2].startswith("$0x32,") and "<LoopCounter>" in insns[k][2])
            self.assertIn("cpuid", mnemonics[setup:start], where)
            self.assertTrue(all(m in ("xor", "cpuid") or m.startswith(FILLER)
                                for m in mnemonics[setup + 1:start]), where)
        # From the opening reading to the loop, the same bytes in both
        # intervals, alignment filler included.
        setup_to_loop = [insns[start][0] - insns[max(k for k in range(start)
                         if mnemonics[k] == "rdtsc")][0] for start, _ in loops]
        self.assertEqual(setup_to_loop[0], setup_to_loop[1], where)
        # The reference loop is the decrement alone; the call loop passes the
        # cell's constant arguments and calls its routine directly.
        (ref_start, ref_end), (call_start, call_end) = loops
        self.assertEqual(ref_end, ref_start, where)
        body = insns[call_start:call_end]
        self.assertEqual([m for _, m, _ in body], ["lea", "lea", "mov", "call"], where)
        windows = self.windows
        self.assertIn("%rcx" if windows else "%rdi", body[0][2], where)
        self.assertTrue(body[0][2].endswith("<Region+%#x>" % (SOURCE_TO_DEST + dest)), where)
        self.assertIn("%rdx" if windows else "%rsi", body[1][2], where)
        region = "<Region>" if source == 0 else "<Region+%#x>" % source
        self.assertTrue(body[1][2].endswith(region), where)
        self.assertEqual(body[2][2], "$0x800,%r8d" if windows else "$0x800,%edx", where)
        # The library column calls strcpy through the platform's own linkage
        # (the PLT on Linux, the import thunk on Windows).
        self.assertRegex(body[3][2], r"<%s(@plt)?>$" % routine, where)


class Imports(unittest.TestCase):
    def test_the_windows_build_imports_only_kernel32_and_msvcrt(self):
        objdump = objdump_for(BINARY)
        if objdump == "objdump":
            self.skipTest("not a Windows build")
        headers = subprocess.run([objdump, "-p", BINARY], capture_output=True, text=True,
                                 check=True).stdout
        dlls = re.findall(r"^\s*DLL Name: (\S+)\s*$", headers, re.MULTILINE)
        self.assertEqual(sorted(name.lower() for name in dlls), ["kernel32.dll", "msvcrt.dll"])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    ROUTINES_BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
