// MemCoL: the plain string-move copy.
//
// count >> 2 four-byte moves as one rep movsd, then the last count & 3
// bytes as one rep movsb; neither address is looked at.
//
// In:       DST destination, SRC source, CNT count (copy.h)
// Out:      nothing
// Clobbers: ecx, DST, SRC, flags
#include "copy.h"

ROUTINE_BEGIN MemCoL
    ENTER_COPY
    STRING_MOVES CNT
    LEAVE_COPY
ROUTINE_END MemCoL
