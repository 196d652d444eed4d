// ConformanceProbe(fn, dest, source, count): calls fn(dest, source, count)
// (memcpy's arguments, the count in rdx) with known values in every
// register and control word that System V has a callee keep, and returns a
// mask of what the call did not keep: bit 0 rbx, 1 rbp, 2 r12, 3 r13,
// 4 r14, 5 r15, 6 rsp, 7 the direction flag left set, 8 MXCSR changed,
// 9 the x87 control word changed, 10 rax (the return value) not dest, and
// 11, while ConformanceProbeReadsYmmState is not 0, the upper YMM state
// left in use (the call starts with it clean, after vzeroupper; XGETBV with
// ECX = 1 reads it afterwards, bit 2).  The caller's MXCSR and x87 control
// word are put back; the call runs with values of its own in both (round
// toward zero, 53-bit precision), so that a routine that resets them shows.
//
// In:       rdi fn, rsi dest, rdx source, rcx count
// Out:      eax the mask
// Clobbers: what fn may clobber
// Sets `bit` in r11d unless `reg` still holds `value`.  Clobbers r10.
.macro KEPT reg, value, bit
    movabs $\value, %r10
    cmp   %r10, \reg
    je    .Lkept\@                 // kept
    or    $\bit, %r11d
.Lkept\@:
.endm

    .text
    .p2align 4
    .globl ConformanceProbe
    .type ConformanceProbe, @function
ConformanceProbe:
    push  %rbx
    push  %rbp
    push  %r12
    push  %r13
    push  %r14
    push  %r15
    sub   $40, %rsp                 // 16-byte aligned for the call
    // 0: the caller's MXCSR, 4: its x87 control word, 8 and 12: the call's,
    // 16 and 20: what the call left, 24: dest.
    stmxcsr 0(%rsp)
    fnstcw 4(%rsp)
    movl  $0x7f80, 8(%rsp)
    movw  $0x027f, 12(%rsp)
    ldmxcsr 8(%rsp)
    fldcw 12(%rsp)
    mov   %rsi, 24(%rsp)
    mov   %rdi, %rax
    mov   %rsi, %rdi
    mov   %rdx, %rsi
    mov   %rcx, %rdx
    cmpl  $0, ConformanceProbeReadsYmmState(%rip)
    je    .Lregisters               // no YMM state to clean
    vzeroupper
.Lregisters:
    movabs $0x5a5a5a5a11111111, %rbx
    movabs $0x5a5a5a5a22222222, %rbp
    movabs $0x5a5a5a5a33333333, %r12
    movabs $0x5a5a5a5a44444444, %r13
    movabs $0x5a5a5a5a55555555, %r14
    movabs $0x5a5a5a5a66666666, %r15
    mov   %rsp, .Lsaved_rsp(%rip)
    cld
    call  *%rax
    mov   %rax, %r9                 // the return value
    xor   %r11d, %r11d
    cmp   .Lsaved_rsp(%rip), %rsp
    je    .Lrsp_kept                // rsp as it was
    or    $0x40, %r11d
    mov   .Lsaved_rsp(%rip), %rsp
.Lrsp_kept:
    KEPT  %rbx, 0x5a5a5a5a11111111, 0x1
    KEPT  %rbp, 0x5a5a5a5a22222222, 0x2
    KEPT  %r12, 0x5a5a5a5a33333333, 0x4
    KEPT  %r13, 0x5a5a5a5a44444444, 0x8
    KEPT  %r14, 0x5a5a5a5a55555555, 0x10
    KEPT  %r15, 0x5a5a5a5a66666666, 0x20
    pushf
    pop   %r10
    test  $0x400, %r10d
    jz    1f                        // direction flag clear
    or    $0x80, %r11d
    cld
1:  stmxcsr 16(%rsp)
    fnstcw 20(%rsp)
    mov   16(%rsp), %r10d
    cmp   8(%rsp), %r10d
    je    1f                        // MXCSR kept
    or    $0x100, %r11d
1:  movzwl 20(%rsp), %r10d
    cmpw  12(%rsp), %r10w
    je    1f                        // x87 control word kept
    or    $0x200, %r11d
1:  cmp   24(%rsp), %r9
    je    1f                        // returned dest
    or    $0x400, %r11d
1:  cmpl  $0, ConformanceProbeReadsYmmState(%rip)
    je    1f                        // the YMM state cannot be read
    mov   $1, %ecx
    xgetbv
    test  $4, %eax
    jz    1f                        // upper YMM state clean
    or    $0x800, %r11d
1:  ldmxcsr 0(%rsp)
    fldcw 4(%rsp)
    mov   %r11d, %eax
    add   $40, %rsp
    pop   %r15
    pop   %r14
    pop   %r13
    pop   %r12
    pop   %rbp
    pop   %rbx
    ret
    .size ConformanceProbe, .-ConformanceProbe

    .data
    .p2align 3
.Lsaved_rsp:
    .quad 0
    .globl ConformanceProbeReadsYmmState
ConformanceProbeReadsYmmState:
    .long 0

    .section .note.GNU-stack,"",@progbits
