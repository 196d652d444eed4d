// Avx2Loop: 32-byte AVX2 moves with an aligned destination.  A reference
// for the sweep, on processors with AVX2 only: from a few hundred bytes on
// it runs at the core's store limit, one 32-byte store a cycle.
//
// Below 32 bytes no YMM register is touched: two moves of the widest size
// that fits (16 bytes in SSE registers, 8, 4 or 2 in general registers),
// one from the start and one ending at the last byte, overlap to cover the
// count; one byte is a single move.  From 32 to 64 bytes the first and the
// last 32 bytes, loaded both before either is stored (vmovdqu), do the same.
// Above 64 bytes the first and the last 32 bytes are loaded first; the
// first go out at once, unaligned, and the positions advance by
// k = 32 - (destination & 31), 1 to 32, which brings the destination to a
// 32-byte boundary.  Of the R = count - k bytes left (R > 32), the last 32
// bytes cover the final 1 to 32, so n = (R - 1) >> 5 aligned stores do the
// rest: n >> 2 unrolled passes of four unaligned loads and four aligned
// stores (vmovdqa), then the n & 3 left one at a time; the last 32 bytes,
// stored unaligned at the very end, close the copy.  Only the source and
// destination ranges are touched, and the upper YMM state is cleared
// (vzeroupper) before every return that follows a YMM move.
//
// In:       DST destination, SRC source, CNT count (copy.h)
// Out:      nothing
// Clobbers: eax, ecx, r8, r9, DST, SRC, CNT, xmm0, xmm1, ymm0 to ymm5, flags
#include "copy.h"

ROUTINE_BEGIN Avx2Loop
    ENTER_COPY
    mov   CNT, %eax                 // the count, zero-extended into rax
    cmp   $32, CNT
    jb    .Lsmall                   // below 32 bytes: no YMM move
    vmovdqu (SRC), %ymm0            // the first 32 bytes
    vmovdqu -32(SRC,%rax), %ymm1    // the last 32 bytes
    cmp   $64, CNT
    jbe   .Lmedium                  // 32 to 64 bytes: the two cover them
    lea   -32(DST,%rax), %r9        // where the last 32 bytes go
    vmovdqu %ymm0, (DST)
    mov   DST32, %ecx
    and   $31, %ecx
    neg   %ecx
    add   $32, %ecx                 // k = 32 - (destination & 31)
    add   %rcx, SRC
    add   %rcx, DST
    sub   %ecx, CNT                 // R = count - k, above 32
    // At this point: destination 32-byte aligned, R = CNT bytes left, the
    // last 32 of them in ymm1; n = (R - 1) >> 5 aligned stores before them.
    lea   -1(%rdx), %eax
    shr   $5, %eax                  // n, at least 1
    mov   %eax, %ecx
    shr   $2, %ecx                  // n >> 2 passes of 128 bytes
    jz    .Lsingles                 // fewer than four stores
    LOOP_IN_LINE 50
.Lpasses:
    vmovdqu (SRC), %ymm2
    vmovdqu 32(SRC), %ymm3
    vmovdqu 64(SRC), %ymm4
    vmovdqu 96(SRC), %ymm5
    vmovdqa %ymm2, (DST)
    vmovdqa %ymm3, 32(DST)
    vmovdqa %ymm4, 64(DST)
    vmovdqa %ymm5, 96(DST)
    sub   $-128, SRC                // (-128: a one-byte immediate)
    sub   $-128, DST
    dec   %ecx
    jnz   .Lpasses                  // next 128 bytes
.Lsingles:
    and   $3, %eax                  // n & 3 stores left
    jz    .Llast                    // none
    LOOP_IN_LINE 20
.Lsingle:
    vmovdqu (SRC), %ymm2
    vmovdqa %ymm2, (DST)
    add   $32, SRC
    add   $32, DST
    dec   %eax
    jnz   .Lsingle                  // next 32 bytes
.Llast:
    vmovdqu %ymm1, (%r9)            // the last 32 bytes
    vzeroupper
    LEAVE_COPY
.Lmedium:
    vmovdqu %ymm0, (DST)
    vmovdqu %ymm1, -32(DST,%rax)    // the two overlap unless count is 64
    vzeroupper
    LEAVE_COPY
.Lsmall:
    // At this point: count below 32, in eax as well.
    SMALL_COPY
ROUTINE_END Avx2Loop
