// MemCoC3: half-register copy.
//
// Short and equal-offset copies take the shared paths.  Otherwise an
// overlapping head (one movdqu, stored as two 8-byte halves) aligns the
// destination, and the loop moves each 16-byte chunk as two 8-byte halves
// through one register, load low / store low / load high / store high,
// with movlps and movhps: the source may have any offset, every store lands
// in the aligned destination block.  A pass is two chunks with an exit test
// after each; the tail step then copies c & 31 bytes from where the loop
// stopped, which after an odd chunk count repeats the last chunk.
//
// In:       DST destination, SRC source, CNT count (copy.h)
// Out:      nothing
// Clobbers: eax, ecx, DST, SRC, CNT, xmm0, xmm1, flags
#include "copy.h"

ROUTINE_BEGIN MemCoC3
    ENTER_COPY
    SHARED_PATHS .Lskewed
.Lskewed:
    // At this point: CNT >= 32, the offsets differ.
    OVERLAP_HEAD movdqu
    // At this point: destination aligned, c = CNT >= 17.
    mov   CNT, %ecx
    shr   $4, %ecx                  // n = c >> 4 chunks, at least 1
    LOOP_IN_LINE 48
.Lhalves:
    movlps (SRC), %xmm0
    movlps %xmm0, (DST)
    movhps 8(SRC), %xmm0
    movhps %xmm0, 8(DST)
    dec   %ecx
    jz    .Lhalves_done             // odd count: positions stay at this chunk
    movlps 16(SRC), %xmm0
    movlps %xmm0, 16(DST)
    movhps 24(SRC), %xmm0
    movhps %xmm0, 24(DST)
    add   $32, SRC
    add   $32, DST
    dec   %ecx
    jnz   .Lhalves                  // more chunks
.Lhalves_done:
    TAIL_STEP
    LEAVE_COPY
ROUTINE_END MemCoC3
