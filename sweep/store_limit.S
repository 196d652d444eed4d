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
// In:       the destination (rdi; Windows x64: rcx), 64-byte aligned, 2048
//           bytes writable
// Out:      nothing
// Clobbers: rax, the destination's register, xmm0 (ymm0, zmm0), flags
#define StoreBytes 2048
#ifdef _WIN32
#define DEST %rcx
#else
#define DEST %rdi
#endif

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
    \store \reg, (DEST)
    \store \reg, \width(DEST)
    \store \reg, (2 * \width)(DEST)
    \store \reg, (3 * \width)(DEST)
    add   $(4 * \width), DEST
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

#ifdef __ELF__
    .section .rodata
#else
    .section .rdata
#endif
    .p2align 2
    .globl StoreOnlyBytes
StoreOnlyBytes:
    .long StoreBytes

#ifdef __ELF__
    .section .note.GNU-stack, "", @progbits
#endif
