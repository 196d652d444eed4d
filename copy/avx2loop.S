// Avx2Loop: 32-byte AVX2 moves with an aligned destination.  A reference
// for the sweep, on processors with AVX2 only.
//
// Below 32 bytes one rep movsb does it all.  Otherwise the first and the
// last 32 bytes are loaded first (vmovdqu); the first go out at once, which
// lets the destination move up to its next 32-byte boundary; the loop then
// copies 32 bytes a pass, an unaligned load (vmovdqu) and an aligned store
// (vmovdqa); the last 32 bytes, stored at the very end, cover what the loop
// left.  Only the source and destination ranges are touched.
//
// In:       DST destination, SRC source, CNT count (copy.h)
// Out:      nothing
// Clobbers: eax, ecx, r9, DST, SRC, CNT, ymm0 to ymm2, flags
#include "copy.h"

ROUTINE_BEGIN Avx2Loop
    ENTER_COPY
    cmp   $32, CNT
    jb    .Lsmall                   // below 32 bytes: string move
    mov   CNT, %eax                 // zero-extends the count into rax
    vmovdqu -32(SRC,%rax), %ymm1    // the last 32 bytes
    lea   -32(DST,%rax), %r9        // and where they go
    vmovdqu (SRC), %ymm0
    vmovdqu %ymm0, (DST)            // the first 32 bytes
    mov   DST32, %ecx
    neg   %ecx
    and   $31, %ecx                 // up to the next 32-byte boundary
    add   %rcx, SRC
    add   %rcx, DST
    sub   %ecx, CNT
    // At this point: destination 32-byte aligned, CNT bytes left, the last
    // 32 of them in ymm1.
    mov   CNT, %ecx
    shr   $5, %ecx
    jz    .Llast                    // the last 32 bytes cover the rest
    LOOP_IN_LINE 32
.Lpasses:
    vmovdqu (SRC), %ymm2
    vmovdqa %ymm2, (DST)
    add   $32, SRC
    add   $32, DST
    dec   %ecx
    jnz   .Lpasses                  // next 32 bytes
.Llast:
    vmovdqu %ymm1, (%r9)
    vzeroupper
    LEAVE_COPY
.Lsmall:
    mov   CNT, %ecx
    rep movsb
    LEAVE_COPY
ROUTINE_END Avx2Loop
