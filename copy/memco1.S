// MemCo1: string moves with the destination aligned first.
//
// When the destination's offset is not 0 and the count, as a signed 32-bit
// number, is above 16, the alignment prologue moves the bytes up to the
// destination's next 16-byte boundary.  The rest goes as one rep movsd and
// one rep movsb for its last 0 to 3 bytes, from wherever the source stands.
//
// In:       DST destination, SRC source, CNT count (copy.h)
// Out:      nothing
// Clobbers: eax, ecx, DST, SRC, CNT, flags
#include "copy.h"

ROUTINE_BEGIN MemCo1
    ENTER_COPY
    test  $15, DST8
    jz    .Lbulk                    // destination aligned: no prologue
    cmp   $16, CNT
    jle   .Lbulk                    // count 16 or less, or negative: no prologue
    ALIGN_PROLOGUE DST32
.Lbulk:
    STRING_MOVES CNT
    LEAVE_COPY
ROUTINE_END MemCo1
