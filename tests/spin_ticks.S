// SpinTicks(dest, source, count): a routine of known cost.  It returns once
// the time-stamp counter has advanced by SpinTickCount ticks since its
// entry, whatever its arguments; a measurement of it can be checked against
// that number.
//
// In:       ignored
// Out:      nothing
// Clobbers: rax, rdx, r8, flags (scratch in both calling conventions)
#define SpinTickCount 4000

    .text
    .p2align 6
    .globl SpinTicks
SpinTicks:
    rdtsc
    shl   $32, %rdx
    or    %rdx, %rax
    mov   %rax, %r8                 // entry time
.Lspin:
    rdtsc
    shl   $32, %rdx
    or    %rdx, %rax
    sub   %r8, %rax
    cmp   $SpinTickCount, %rax
    jb    .Lspin                    // not yet SpinTickCount ticks
    ret

#ifdef __ELF__
    .section .note.GNU-stack, "", @progbits
#endif
