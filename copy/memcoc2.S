// MemCoC2: unaligned-load copy, load kind chosen by the block shift.
//
// MemCoP4 with one branch on entering the skewed path: for a block shift
// m = (source - destination) & 15 up to 8 the head and the 32-byte passes
// load with lddqu through one register, as MemCoP4 does; above 8 they load
// with movdqu, the two loads of a pass into two registers.  Both branches
// store with movdqa and end in the shared tail step.
//
// In:       DST destination, SRC source, CNT count (copy.h)
// Out:      nothing
// Clobbers: eax, ecx, DST, SRC, CNT, xmm0, xmm1, flags
#include "copy.h"

ROUTINE_BEGIN MemCoC2
    ENTER_COPY
    SHARED_PATHS .Lskewed
.Lskewed:
    // At this point: CNT >= 32, eax = m, 1 to 15.
    cmp   $8, %eax
    ja    .Lmovdqu_branch           // m above 8: movdqu loads
    OVERLAP_HEAD lddqu
    UNALIGNED_PASSES lddqu, %xmm0, %xmm0
    jmp   .Ltail
.Lmovdqu_branch:
    OVERLAP_HEAD movdqu
    UNALIGNED_PASSES movdqu, %xmm0, %xmm1
.Ltail:
    // At this point: CNT & 31 bytes left behind the last pass.
    TAIL_STEP
    LEAVE_COPY
ROUTINE_END MemCoC2
