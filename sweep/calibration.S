// Routines of known cost for the sweep's calibration: SweepFloor does
// nothing (what the harness itself adds per call), AddChainN and
// AddChain2N run chains of N and 2N dependent adds (one core cycle each),
// whose difference gives the ticks per core cycle.
//
// In:       ignored
// Out:      nothing
// Clobbers: rax, flags
#define AddChainLength 2000

    .text
    .p2align 6
    .globl SweepFloor
SweepFloor:
    ret

    .p2align 6
    .globl AddChainN
AddChainN:
    .rept AddChainLength
    add   $1, %rax
    .endr
    ret

    .p2align 6
    .globl AddChain2N
AddChain2N:
    .rept 2 * AddChainLength
    add   $1, %rax
    .endr
    ret

    .section .rodata
    .p2align 2
    .globl AddChainCount
AddChainCount:
    .long AddChainLength

    .section .note.GNU-stack, "", @progbits
