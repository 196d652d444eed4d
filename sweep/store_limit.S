// Store-only loops for the sweep's floor: 2048 bytes of aligned stores of
// one register at 16, 32 or 64 bytes a store, and no loads.  The fewest
// core cycles any copy of 2048 bytes can take on this core is that of the
// widest: a copy stores every byte once, and the core retires so many
// stores a cycle at most (one or two, by the processor).
//
// Strategy: four stores a pass, the pointer stepped once, so that the loop
// control fits beside the stores in any core that retires two of them a
// cycle.  The register is zeroed first: no store waits on a load.
//
// In:       rdi destination, 64-byte aligned, 2048 bytes writable
// Out:      nothing
// Clobbers: rax, rdi, xmm0 (ymm0, zmm0), flags
#define StoreBytes 2048

.macro ZERO_XMM
    pxor  %xmm0, %xmm0               // SSE2: any x86-64 processor
.endm
.macro ZERO_YMM
    vpxor %ymm0, %ymm0, %ymm0        // AVX2
.endm
.macro ZERO_ZMM
    vpxord %zmm0, %zmm0, %zmm0       // AVX-512F
.endm

.macro STORE_ONLY name, width, zero, store, reg
    .text
    .p2align 6
    .globl \name
\name:
    \zero
    mov   $(StoreBytes / (4 * \width)), %eax
    .p2align 5
.Lpass\@:
    \store \reg, (%rdi)
    \store \reg, \width(%rdi)
    \store \reg, (2 * \width)(%rdi)
    \store \reg, (3 * \width)(%rdi)
    add   $(4 * \width), %rdi
    dec   %eax
    jnz   .Lpass\@                   // more passes
.endm

    STORE_ONLY StoreOnly16, 16, ZERO_XMM, movdqa, %xmm0
    ret
    STORE_ONLY StoreOnly32, 32, ZERO_YMM, vmovdqa, %ymm0
    vzeroupper
    ret
    STORE_ONLY StoreOnly64, 64, ZERO_ZMM, vmovdqa64, %zmm0
    vzeroupper
    ret

    .section .rodata
    .p2align 2
    .globl StoreOnlyBytes
StoreOnlyBytes:
    .long StoreBytes

    .section .note.GNU-stack, "", @progbits
