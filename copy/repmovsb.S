// RepMovsb: the processor's own copy, one rep movsb over the whole count.
// A reference for the sweep: what the string-move microcode does without
// any help.
//
// In:       DST destination, SRC source, CNT count (copy.h)
// Out:      nothing
// Clobbers: ecx, DST, SRC, flags
#include "copy.h"

ROUTINE_BEGIN RepMovsb
    ENTER_COPY
    mov   CNT, %ecx
    rep movsb
    LEAVE_COPY
ROUTINE_END RepMovsb
