// AbiProbe(fn, dest, source, count): calls fn(dest, source, count) with
// known values in every register the platform's calling convention has a
// callee preserve, and returns a mask of what the call changed: bit 0 rbx,
// 1 rbp, 2 r12, 3 r13, 4 r14, 5 r15, 6 rsp, 7 the direction flag left set;
// on Windows x64 also bit 8 rdi, 9 rsi and 10 + i xmm(6 + i), i = 0 to 9;
// and, while AbiProbeReadsYmmState is not 0, bit 20 the upper YMM state left
// in use (no vzeroupper after a YMM move): the call starts with that state
// clean, and XGETBV with ECX = 1 reads it after the call (bit 2 of its
// result).  The caller sets AbiProbeReadsYmmState only where the processor
// has that form of XGETBV and the system enables the YMM state.
//
// In:       System V: rdi fn, rsi dest, rdx source, ecx count
//           Windows x64: rcx fn, rdx dest, r8 source, r9d count
// Out:      eax the mask
// Clobbers: what fn may clobber
    .text
    .p2align 4
    .globl AbiProbe
#ifdef __ELF__
    .type AbiProbe, @function
#endif
AbiProbe:
    push  %rbx
    push  %rbp
    push  %r12
    push  %r13
    push  %r14
    push  %r15
#ifdef _WIN32
    push  %rdi
    push  %rsi
    sub   $200, %rsp                // xmm6 to xmm15, shadow space; 16-byte aligned
.irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movdqu %xmm\n, 32 + 16 * (\n - 6)(%rsp)
    movdqu .Lxmm_value_\n(%rip), %xmm\n
.endr
    mov   %rsp, .Lsaved_rsp(%rip)
    mov   %rcx, %rax
    mov   %rdx, %rcx
    mov   %r8, %rdx
    mov   %r9d, %r8d
    movabs $0x0d0d0d0d0d0d0d0d, %rdi
    movabs $0x0c0c0c0c0c0c0c0c, %rsi
#else
    sub   $8, %rsp                  // 16-byte aligned at the call
    mov   %rsp, .Lsaved_rsp(%rip)
    mov   %rdi, %rax
    mov   %rsi, %rdi
    mov   %rdx, %rsi
    mov   %ecx, %edx
#endif
    movabs $0x0b0b0b0b0b0b0b0b, %rbx
    movabs $0x0e0e0e0e0e0e0e0e, %rbp
    movabs $0x1212121212121212, %r12
    movabs $0x1313131313131313, %r13
    movabs $0x1414141414141414, %r14
    movabs $0x1515151515151515, %r15
    cmpl  $0, AbiProbeReadsYmmState(%rip)
    je    .Lcall                    // YMM state not read
    vzeroupper
.Lcall:
    call  *%rax
    xor   %r11d, %r11d              // the mask so far
    cmpl  $0, AbiProbeReadsYmmState(%rip)
    je    .Lymm_read                // YMM state not read
    mov   $1, %ecx
    xgetbv                          // the state components in use
    test  $4, %eax
    jz    .Lymm_read                // upper YMM state clean
    mov   $0x100000, %r11d
    vzeroupper
.Lymm_read:
    mov   %r11d, %eax
.macro EXPECT_KEPT reg, value, bit
    movabs $\value, %rcx
    cmp   %rcx, \reg
    je    1f                        // kept
    or    $\bit, %eax
1:
.endm
    EXPECT_KEPT %rbx, 0x0b0b0b0b0b0b0b0b, 1
    EXPECT_KEPT %rbp, 0x0e0e0e0e0e0e0e0e, 2
    EXPECT_KEPT %r12, 0x1212121212121212, 4
    EXPECT_KEPT %r13, 0x1313131313131313, 8
    EXPECT_KEPT %r14, 0x1414141414141414, 16
    EXPECT_KEPT %r15, 0x1515151515151515, 32
#ifdef _WIN32
    EXPECT_KEPT %rdi, 0x0d0d0d0d0d0d0d0d, 256
    EXPECT_KEPT %rsi, 0x0c0c0c0c0c0c0c0c, 512
.irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movdqu .Lxmm_value_\n(%rip), %xmm0
    pcmpeqb %xmm\n, %xmm0
    pmovmskb %xmm0, %ecx
    cmp   $0xffff, %ecx
    je    1f                        // xmm\n kept
    or    $(1 << (\n + 4)), %eax
1:
.endr
#endif
    cmp   .Lsaved_rsp(%rip), %rsp
    je    .Lstack_kept              // stack pointer as it was
    or    $64, %eax
    mov   .Lsaved_rsp(%rip), %rsp
.Lstack_kept:
    pushfq
    pop   %rcx
    test  $0x400, %ecx
    jz    .Ldirection_kept          // direction flag clear
    or    $128, %eax
    cld
.Ldirection_kept:
#ifdef _WIN32
.irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movdqu 32 + 16 * (\n - 6)(%rsp), %xmm\n
.endr
    add   $200, %rsp
    pop   %rsi
    pop   %rdi
#else
    add   $8, %rsp
#endif
    pop   %r15
    pop   %r14
    pop   %r13
    pop   %r12
    pop   %rbp
    pop   %rbx
    ret
#ifdef __ELF__
    .size AbiProbe, . - AbiProbe
#endif

#ifdef _WIN32
    .section .rdata
    .p2align 4
.irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
.Lxmm_value_\n:
    .fill 16, 1, 0x50 + \n
.endr
#endif

    .bss
    .p2align 3
.Lsaved_rsp:
    .quad 0
    .globl AbiProbeReadsYmmState
AbiProbeReadsYmmState:
    .long 0

#ifdef __ELF__
    .section .note.GNU-stack, "", @progbits
#endif
