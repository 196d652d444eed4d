// Routines of known cost for the sweep's calibration: SweepFloor does
// nothing (what the harness itself adds per call), AddChainN and
// AddChain2N run chains of N and 2N dependent adds (one core cycle each),
// whose difference gives the ticks per core cycle.
//
// Strategy: a chain is a loop over one block of 100 adds, 20 times or 40,
// so that the code of both (400 bytes each) stays in the smallest
// instruction cache whatever else runs on the core.  Written out in full,
// the longer chain (16 KiB of code) read at times 11% slower per add than
// the shorter one on a shared machine.
// The loop's counter and branch lie beside the chain and do not lengthen
// it; its exit costs both chains alike and drops out of their difference.
//
// In:       ignored
// Out:      nothing
// Clobbers: rax, rcx, flags
#define AddBlock 100
#define AddChainLength 2000

    .text
    .p2align 6
    .globl SweepFloor
SweepFloor:
    ret

.macro ADD_CHAIN name, blocks
    .p2align 6
    .globl \name
\name:
    mov   $\blocks, %ecx
    .p2align 5
.Lblock\@:
    .rept AddBlock
    add   $1, %rax
    .endr
    dec   %ecx
    jnz   .Lblock\@                  // more blocks
    ret
.endm

    ADD_CHAIN AddChainN, (AddChainLength/AddBlock)
    ADD_CHAIN AddChain2N, (2*AddChainLength/AddBlock)

#ifdef __ELF__
    .section .rodata
#else
    .section .rdata
#endif
    .p2align 2
    .globl AddChainCount
AddChainCount:
    .long AddChainLength

#ifdef __ELF__
    .section .note.GNU-stack, "", @progbits
#endif
