// MemCo2: shift-merge copy.
//
// Short and equal-offset copies take the shared paths.  Otherwise single
// movsb moves align the destination, and each 16-byte destination block is
// merged from source loads that never cross a 16-byte boundary: with A the
// source position rounded down to 16 and m = source & 15, one lddqu at a
// 16-byte boundary and the half pair (movq, movhps) of the 16 bytes at A + 8
// are shifted per 64-bit lane (psrlq by R, psllq by L = 64 - R) and ORed
// into the block, stored with movdqa.  m up to 8 takes the first body
// (lddqu at A, R = 8m), m above 8 the second (lddqu at A + 16, R = 8m - 64).
// The last c & 15 bytes go through the tail step.  A block may read up to 8
// bytes before and 7 bytes past the source range, always inside the aligned
// 16-byte blocks that hold source bytes.
//
// In:       DST destination, SRC source, CNT count (copy.h)
// Out:      nothing
// Clobbers: eax, ecx, DST, SRC, CNT, xmm0, xmm1, xmm4, xmm5, flags
#include "copy.h"

// ecx blocks of the shift merge.  The half pair (the 16 bytes at A + 8,
// loaded as movq and movhps) goes into \pair, the 16 bytes at A + \offset
// (lddqu at a 16-byte boundary) into \block; then xmm0 shifted right by R
// (xmm4) per 64-bit lane, xmm1 left by L (xmm5), ORed into xmm0 and stored
// at the aligned destination.  So \pair and \block name xmm0 and xmm1 in
// the order the body needs for its low and high operand.
.macro MERGE_LOOP pair, block, offset
    LOOP_IN_LINE 48
.Lmerge_block\@:
    movq  8(SRC), \pair
    movhps 16(SRC), \pair
    lddqu \offset(SRC), \block
    psrlq %xmm4, %xmm0
    psllq %xmm5, %xmm1
    por   %xmm1, %xmm0
    movdqa %xmm0, (DST)
    add   $16, SRC
    add   $16, DST
    dec   %ecx
    jnz   .Lmerge_block\@          // next block
.endm

ROUTINE_BEGIN MemCo2
    ENTER_COPY
    SHARED_PATHS .Lskewed
.Lskewed:
    // At this point: CNT >= 32, eax = m = (source - destination) & 15, 1 to 15.
    test  $15, DST8
    jz    .Lmerge_setup             // destination aligned: no single bytes
    LOOP_IN_LINE 16
.Lalign_bytes:
    movsb
    dec   CNT
    test  $15, DST8
    jnz   .Lalign_bytes             // destination not yet aligned
.Lmerge_setup:
    // At this point: destination aligned, c = CNT >= 17, source & 15 = m.
    sub   %rax, SRC                 // SRC = A
    lea   0(,%rax,8), %ecx          // R = 8m ...
    cmp   $8, %eax
    jbe   .Lshift_counts            // m up to 8: R = 8m
    sub   $64, %ecx                 // ... less 64 above 8
.Lshift_counts:
    movd  %ecx, %xmm4               // R
    neg   %ecx
    add   $64, %ecx
    movd  %ecx, %xmm5               // L = 64 - R
    mov   CNT, %ecx
    shr   $4, %ecx                  // n = c >> 4 blocks, at least 1
    cmp   $8, %eax
    ja    .Lsecond_body             // m above 8: second body
    MERGE_LOOP %xmm1, %xmm0, 0      // first body: lddqu at A
    jmp   .Lmerged
.Lsecond_body:
    MERGE_LOOP %xmm0, %xmm1, 16     // second body: lddqu at A + 16
.Lmerged:
    add   %rax, SRC                 // back to A + m, the first byte not copied
    and   $15, CNT                  // c & 15 bytes left
    TAIL_STEP
    LEAVE_COPY
ROUTINE_END MemCo2
