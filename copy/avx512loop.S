// Avx512Loop: 64-byte AVX-512 moves with an aligned destination.  A
// reference for the sweep, on processors with AVX-512F only: what one ZMM
// store a pass does beside Avx2Loop's YMM stores.
//
// Below 32 bytes no YMM or ZMM register is touched (SMALL_COPY, copy.h).
// From 32 to 64 bytes the first and the last 32 bytes, from 65 to 128 the
// first and the last 64, loaded both before either is stored (vmovdqu,
// vmovdqu64), overlap to cover the count.  Above 128 bytes the first and
// the last 64 bytes are loaded first; the first go out at once, unaligned,
// and the positions advance by k = 64 - (destination & 63), 1 to 64, which
// brings the destination to a 64-byte boundary.  Of the R = count - k bytes
// left (R > 64), the last 64 bytes cover the final 1 to 64, so
// n = (R - 1) >> 6 aligned stores do the rest: n >> 1 passes of two
// unaligned loads (vmovdqu64) and two aligned stores (vmovdqa64), then one
// more when n is odd; the last 64 bytes, stored unaligned at the very end,
// close the copy.  Two stores a pass, not four: four 64-byte moves and the
// pointer steps do not fit in one 64-byte line.  Only the source and
// destination ranges are touched, and only zmm0 to zmm3, whose upper bits
// vzeroupper clears; it runs before every return that follows a YMM or ZMM
// move.
//
// In:       DST destination, SRC source, CNT count (copy.h)
// Out:      nothing
// Clobbers: eax, ecx, r8, r9, DST, SRC, CNT, zmm0 to zmm3, flags
#include "copy.h"

ROUTINE_BEGIN Avx512Loop
    ENTER_COPY
    mov   CNT, %eax                 // the count, zero-extended into rax
    cmp   $32, CNT
    jb    .Lsmall                   // below 32 bytes: no YMM move
    cmp   $64, CNT
    jbe   .Lymm                     // 32 to 64 bytes: two YMM moves
    vmovdqu64 (SRC), %zmm0          // the first 64 bytes
    vmovdqu64 -64(SRC,%rax), %zmm1  // the last 64 bytes
    cmp   $128, CNT
    jbe   .Lzmm                     // 65 to 128 bytes: the two cover them
    lea   -64(DST,%rax), %r9        // where the last 64 bytes go
    vmovdqu64 %zmm0, (DST)
    mov   DST32, %ecx
    and   $63, %ecx
    neg   %ecx
    add   $64, %ecx                 // k = 64 - (destination & 63)
    add   %rcx, SRC
    add   %rcx, DST
    sub   %ecx, CNT                 // R = count - k, above 64
    // At this point: destination 64-byte aligned, R = CNT bytes left, the
    // last 64 of them in zmm1; n = (R - 1) >> 6 aligned stores before them.
    lea   -1(%rdx), %eax
    shr   $6, %eax                  // n, at least 1
    mov   %eax, %ecx
    shr   $1, %ecx                  // n >> 1 passes of 128 bytes
    jz    .Lsingle                  // one store only
    LOOP_IN_LINE 38
.Lpasses:
    vmovdqu64 (SRC), %zmm2
    vmovdqu64 64(SRC), %zmm3
    vmovdqa64 %zmm2, (DST)
    vmovdqa64 %zmm3, 64(DST)
    sub   $-128, SRC                // (-128: a one-byte immediate)
    sub   $-128, DST
    dec   %ecx
    jnz   .Lpasses                  // next 128 bytes
.Lsingle:
    test  $1, %al
    jz    .Llast                    // n even: no store left
    vmovdqu64 (SRC), %zmm2
    vmovdqa64 %zmm2, (DST)
.Llast:
    vmovdqu64 %zmm1, (%r9)          // the last 64 bytes
    vzeroupper
    LEAVE_COPY
.Lzmm:
    vmovdqu64 %zmm0, (DST)
    vmovdqu64 %zmm1, -64(DST,%rax)  // the two overlap unless count is 128
    vzeroupper
    LEAVE_COPY
.Lymm:
    vmovdqu (SRC), %ymm0
    vmovdqu -32(SRC,%rax), %ymm1
    vmovdqu %ymm0, (DST)
    vmovdqu %ymm1, -32(DST,%rax)    // the two overlap unless count is 64
    vzeroupper
    LEAVE_COPY
.Lsmall:
    // At this point: count below 32, in eax as well.
    SMALL_COPY
ROUTINE_END Avx512Loop
