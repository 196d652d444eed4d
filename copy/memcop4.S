// MemCoP4: unaligned-load copy with an aligned destination.
//
// Short and equal-offset copies take the shared paths.  Otherwise an
// overlapping head (one lddqu, stored as two 8-byte halves) aligns the
// destination; then 32 bytes a pass, two lddqu loads from wherever the
// source stands, each stored at once with movdqa; then the tail step.
//
// In:       DST destination, SRC source, CNT count (copy.h)
// Out:      nothing
// Clobbers: eax, ecx, DST, SRC, CNT, xmm0, xmm1, flags
#include "copy.h"

ROUTINE_BEGIN MemCoP4
    ENTER_COPY
    SHARED_PATHS .Lskewed
.Lskewed:
    // At this point: CNT >= 32, the offsets differ.
    OVERLAP_HEAD lddqu
    // At this point: destination aligned, c = CNT >= 17.
    UNALIGNED_PASSES lddqu, %xmm0, %xmm0
    TAIL_STEP
    LEAVE_COPY
ROUTINE_END MemCoP4
