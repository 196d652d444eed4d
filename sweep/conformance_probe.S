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

// Both conventions' callee-saved registers given known values, the call of
// fn (in rax) with the direction flag clear, then bits 0 to 6 of the mask
// in r11d (rbx, rbp, r12 to r15, rsp) and the return value in r9.
// Clobbers r10, and rsp is put back where the call moved it.
.macro CALL_KEEPING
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
    je    .Lrsp_kept\@             // rsp as it was
    or    $0x40, %r11d
    mov   .Lsaved_rsp(%rip), %rsp
.Lrsp_kept\@:
    KEPT  %rbx, 0x5a5a5a5a11111111, 0x1
    KEPT  %rbp, 0x5a5a5a5a22222222, 0x2
    KEPT  %r12, 0x5a5a5a5a33333333, 0x4
    KEPT  %r13, 0x5a5a5a5a44444444, 0x8
    KEPT  %r14, 0x5a5a5a5a55555555, 0x10
    KEPT  %r15, 0x5a5a5a5a66666666, 0x20
.endm

// Before the call: the caller's MXCSR and x87 control word kept at
// rsp + at - 8 and at - 4, and the call's own (round toward zero, 53-bit
// precision) put at at and at + 4 and loaded.
.macro CONTROL_SET at
    stmxcsr \at-8(%rsp)
    fnstcw \at-4(%rsp)
    movl  $0x7f80, \at(%rsp)
    movw  $0x027f, \at+4(%rsp)
    ldmxcsr \at(%rsp)
    fldcw \at+4(%rsp)
.endm

// After the call: bits 7 to 10 of the mask in r11d (the direction flag
// left set, then cleared; MXCSR and the x87 control word changed; r9 not
// dest), from the frame at rsp + at: the call's MXCSR and control word at
// at and at + 4, room for what it left at at + 8 and at + 12, dest at
// at + 16.  Clobbers r10.
.macro CONTROL_KEPT at
    pushf
    pop   %r10
    test  $0x400, %r10d
    jz    .Lclear\@                // direction flag clear
    or    $0x80, %r11d
    cld
.Lclear\@:
    stmxcsr \at+8(%rsp)
    fnstcw \at+12(%rsp)
    mov   \at+8(%rsp), %r10d
    cmp   \at(%rsp), %r10d
    je    .Lmxcsr\@                // MXCSR kept
    or    $0x100, %r11d
.Lmxcsr\@:
    movzwl \at+12(%rsp), %r10d
    cmpw  \at+4(%rsp), %r10w
    je    .Lx87\@                  // x87 control word kept
    or    $0x200, %r11d
.Lx87\@:
    cmp   \at+16(%rsp), %r9
    je    .Ldest\@                 // returned dest
    or    $0x400, %r11d
.Ldest\@:
.endm

#ifdef _WIN32
// Windows x64: ConformanceProbe(fn, dest, source, count) arrives in rcx,
// rdx, r8 and r9 and calls fn(dest, source, count) in rcx, rdx and r8, with
// its 32 bytes of shadow space and rsp 16-byte aligned at the call.  What
// Windows has a callee keep besides: bit 12 rdi, 13 rsi, 14 to 23 xmm6 to
// xmm15 (their low 128 bits), and 24 the 32 bytes of the caller's frame
// right above the shadow space written.  ConformanceProbeRecover is where
// a fault's handler resumes: rsp back as at the call, the mask 1 << 31.
//
// Frame, from rsp after the pushes and the sub: 0 the shadow space, 32
// the caller's guarded bytes, 64 the caller's MXCSR, 68 its x87 control
// word, 72 and 76 the call's, 80 and 84 what the call left, 88 dest, 96 to
// 255 the caller's xmm6 to xmm15.
#define FrameBytes 264
#define Guarded 0x5a5a5a5a77777777


// xmmN := its pattern in both halves.  Clobbers r10.
.macro SET_XMM n
    movabs $(0x5a5a5a5a00000000 + \n), %r10
    movq  %r10, %xmm\n
    punpcklqdq %xmm\n, %xmm\n
.endm

// Sets `bit` in r11d unless both halves of xmmN hold its pattern.
// Clobbers r10, xmm0.
.macro KEPT_XMM n, bit
    movabs $(0x5a5a5a5a00000000 + \n), %r10
    movq  %xmm\n, %rax
    cmp   %r10, %rax
    jne   .Lchanged\@
    pshufd $0xee, %xmm\n, %xmm0
    movq  %xmm0, %rax
    cmp   %r10, %rax
    je    .Lkept\@                 // both halves kept
.Lchanged\@:
    or    $\bit, %r11d
.Lkept\@:
.endm

    .text
    .p2align 4
    .globl ConformanceProbe
ConformanceProbe:
    push  %rbx
    push  %rbp
    push  %rdi
    push  %rsi
    push  %r12
    push  %r13
    push  %r14
    push  %r15
    sub   $FrameBytes, %rsp         // 16-byte aligned for the call
    movdqa %xmm6, 96(%rsp)
    movdqa %xmm7, 112(%rsp)
    movdqa %xmm8, 128(%rsp)
    movdqa %xmm9, 144(%rsp)
    movdqa %xmm10, 160(%rsp)
    movdqa %xmm11, 176(%rsp)
    movdqa %xmm12, 192(%rsp)
    movdqa %xmm13, 208(%rsp)
    movdqa %xmm14, 224(%rsp)
    movdqa %xmm15, 240(%rsp)
    CONTROL_SET 72
    mov   %rdx, 88(%rsp)
    mov   %rcx, %rax
    mov   %rdx, %rcx
    mov   %r8, %rdx
    mov   %r9, %r8
    cmpl  $0, ConformanceProbeReadsYmmState(%rip)
    je    .Lregisters               // no YMM state to clean
    vzeroupper
.Lregisters:
    movabs $Guarded, %r10
    mov   %r10, 32(%rsp)
    mov   %r10, 40(%rsp)
    mov   %r10, 48(%rsp)
    mov   %r10, 56(%rsp)
    SET_XMM 6
    SET_XMM 7
    SET_XMM 8
    SET_XMM 9
    SET_XMM 10
    SET_XMM 11
    SET_XMM 12
    SET_XMM 13
    SET_XMM 14
    SET_XMM 15
    movabs $0x5a5a5a5a88888888, %rdi
    movabs $0x5a5a5a5a99999999, %rsi
    CALL_KEEPING
    KEPT  %rdi, 0x5a5a5a5a88888888, 0x1000
    KEPT  %rsi, 0x5a5a5a5a99999999, 0x2000
    KEPT_XMM 6, 0x4000
    KEPT_XMM 7, 0x8000
    KEPT_XMM 8, 0x10000
    KEPT_XMM 9, 0x20000
    KEPT_XMM 10, 0x40000
    KEPT_XMM 11, 0x80000
    KEPT_XMM 12, 0x100000
    KEPT_XMM 13, 0x200000
    KEPT_XMM 14, 0x400000
    KEPT_XMM 15, 0x800000
    movabs $Guarded, %r10
    cmp   %r10, 32(%rsp)
    jne   1f
    cmp   %r10, 40(%rsp)
    jne   1f
    cmp   %r10, 48(%rsp)
    jne   1f
    cmp   %r10, 56(%rsp)
    je    2f                        // the caller's frame untouched
1:  or    $0x1000000, %r11d
2:  CONTROL_KEPT 72
    cmpl  $0, ConformanceProbeReadsYmmState(%rip)
    je    .Lleave                   // the YMM state cannot be read
    mov   $1, %ecx
    xgetbv
    test  $4, %eax
    jz    .Lleave                   // upper YMM state clean
    or    $0x800, %r11d
.Lleave:
    ldmxcsr 64(%rsp)
    fldcw 68(%rsp)
    movdqa 96(%rsp), %xmm6
    movdqa 112(%rsp), %xmm7
    movdqa 128(%rsp), %xmm8
    movdqa 144(%rsp), %xmm9
    movdqa 160(%rsp), %xmm10
    movdqa 176(%rsp), %xmm11
    movdqa 192(%rsp), %xmm12
    movdqa 208(%rsp), %xmm13
    movdqa 224(%rsp), %xmm14
    movdqa 240(%rsp), %xmm15
    mov   %r11d, %eax
    add   $FrameBytes, %rsp
    pop   %r15
    pop   %r14
    pop   %r13
    pop   %r12
    pop   %rsi
    pop   %rdi
    pop   %rbp
    pop   %rbx
    ret

    .globl ConformanceProbeRecover
ConformanceProbeRecover:
    mov   .Lsaved_rsp(%rip), %rsp
    cld
    mov   $0x80000000, %r11d
    jmp   .Lleave

#else  // System V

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
    CONTROL_SET 8
    mov   %rsi, 24(%rsp)
    mov   %rdi, %rax
    mov   %rsi, %rdi
    mov   %rdx, %rsi
    mov   %rcx, %rdx
    cmpl  $0, ConformanceProbeReadsYmmState(%rip)
    je    .Lregisters               // no YMM state to clean
    vzeroupper
.Lregisters:
    CALL_KEEPING
    CONTROL_KEPT 8
    cmpl  $0, ConformanceProbeReadsYmmState(%rip)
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

#endif

    .data
    .p2align 3
.Lsaved_rsp:
    .quad 0
    .globl ConformanceProbeReadsYmmState
ConformanceProbeReadsYmmState:
    .long 0

#ifndef _WIN32
    .section .note.GNU-stack,"",@progbits
#endif
