"""The built code as objdump shows it: each function's instructions from its
entry to the end of its last return instruction (alignment filler after it
left out), and the code sizes that follow."""
import re
import subprocess


def objdump_for(binary):
    """objdump for ELF programs, MinGW-w64's for Windows ones."""
    with open(binary, "rb") as program:
        return "x86_64-w64-mingw32-objdump" if program.read(2) == b"MZ" else "objdump"


def disassembly(binary):
    """Maps each function symbol to its list of (address, mnemonic, operands),
    with 'rep' joined to the string move it repeats."""
    text = subprocess.run([objdump_for(binary), "-d", "--no-show-raw-insn", "-w", binary],
                          capture_output=True, text=True, check=True).stdout
    functions, current = {}, None
    for line in text.splitlines():
        head = re.match(r"^([0-9a-f]+) <([^>]+)>:$", line)
        if head:
            current = functions.setdefault(head.group(2), [])
            continue
        insn = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if insn and current is not None:
            mnemonic, operands = insn.group(2), insn.group(3)
            if mnemonic == "rep":
                mnemonic, _, operands = ("rep " + operands).partition(" %")
                mnemonic = " ".join(mnemonic.split()[:2])
            current.append((int(insn.group(1), 16), mnemonic, operands))
    for name, insns in functions.items():
        rets = [i for i, insn in enumerate(insns) if insn[1] == "ret"]
        if rets:
            del insns[rets[-1] + 1:]
    return functions


def code_sizes(binary, names):
    functions = disassembly(binary)
    # Each routine ends with a one-byte ret.
    return {name: functions[name][-1][0] + 1 - functions[name][0][0] for name in names}
