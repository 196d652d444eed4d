// AbiProbe(fn, dest, source, count): calls fn(dest, source, count) with
// known values in every register a System V x86-64 callee must preserve,
// and returns a mask of what the call changed: bit 0 rbx, 1 rbp, 2 r12,
// 3 r13, 4 r14, 5 r15, 6 rsp, 7 the direction flag left set.
//
// In:       rdi fn, rsi dest, rdx source, ecx count
// Out:      eax the mask
// Clobbers: what fn may clobber
    .text
    .p2align 4
    .globl AbiProbe
    .type AbiProbe, @function
AbiProbe:
    push  %rbx
    push  %rbp
    push  %r12
    push  %r13
    push  %r14
    push  %r15
    sub   $8, %rsp                  // 16-byte aligned at the call
    mov   %rsp, .Lsaved_rsp(%rip)
    mov   %rdi, %rax
    mov   %rsi, %rdi
    mov   %rdx, %rsi
    mov   %ecx, %edx
    movabs $0x0b0b0b0b0b0b0b0b, %rbx
    movabs $0x0e0e0e0e0e0e0e0e, %rbp
    movabs $0x1212121212121212, %r12
    movabs $0x1313131313131313, %r13
    movabs $0x1414141414141414, %r14
    movabs $0x1515151515151515, %r15
    call  *%rax
    xor   %eax, %eax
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
    add   $8, %rsp
    pop   %r15
    pop   %r14
    pop   %r13
    pop   %r12
    pop   %rbp
    pop   %rbx
    ret
    .size AbiProbe, . - AbiProbe

    .bss
    .p2align 3
.Lsaved_rsp:
    .quad 0

    .section .note.GNU-stack, "", @progbits
