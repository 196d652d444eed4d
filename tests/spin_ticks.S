// SpinTicks(dest, source, count): a routine of known cost, whatever its
// arguments.  Back-to-back calls return SpinTickCount ticks of the
// time-stamp counter apart: each call waits for a deadline SpinTickCount
// after the previous one, so that the ticks by which one call overshoots
// its deadline are not added to the next.  A call that comes more than
// SpinChainGap ticks after the last deadline starts a new chain from its
// own entry.  A batch of n calls thus takes n * SpinTickCount ticks, plus
// only the overshoot of its last call and what comes before its first.
//
// In:       ignored
// Out:      nothing
// Clobbers: rax, rdx, r8, flags (scratch in both calling conventions)
#define SpinTickCount 20000
#define SpinChainGap 1000

    .text
    .p2align 6
    .globl SpinTicks
SpinTicks:
    rdtsc
    shl   $32, %rdx
    or    %rdx, %rax                // now
    mov   .Ldeadline(%rip), %r8
    mov   %rax, %rdx
    sub   %r8, %rdx
    cmp   $SpinChainGap, %rdx
    jb    .Lchained                 // right behind the last deadline
    mov   %rax, %r8                 // otherwise a new chain from now
.Lchained:
    add   $SpinTickCount, %r8
    mov   %r8, .Ldeadline(%rip)
.Lspin:
    rdtsc
    shl   $32, %rdx
    or    %rdx, %rax
    cmp   %r8, %rax
    jb    .Lspin                    // deadline not reached
    ret

    .bss
    .p2align 3
.Ldeadline:
    .quad 0

#ifdef __ELF__
    .section .note.GNU-stack, "", @progbits
#endif
