// NtLoop: non-temporal stores of the widest vector the processor has.  A
// reference for the sweep: what a copy does whose stores go around the
// caches to memory, as large copies may, on processors with AVX2 only.
//
// The width W is the byte NtLoopWidth, 32 (YMM stores, needing AVX2; the
// default) or 64 (ZMM stores, needing AVX-512F), set once by each tool
// before its first call (ChooseNtLoopWidth, registry.h): a call tests it
// once, and from 32 bytes on only.
//
// Below 32 bytes no YMM register is touched (SMALL_COPY, copy.h).  Below
// 2W bytes the copy is ordinary: the first and the last 32 bytes (32 to 63
// bytes at W = 32, 32 to 64 at W = 64), or the first and the last 64 (65 to
// 127 at W = 64), loaded both before either is stored, overlap to cover the
// count.  From 2W bytes on the first and the last W bytes are loaded first;
// the first go out at once, unaligned, and the positions advance by
// k = W - (destination & (W - 1)), 1 to W, which brings the destination to
// the W-byte boundary that non-temporal stores need.  Of the R = count - k
// bytes left (R >= W), the last W bytes cover the final 1 to W, so
// n = (R - 1) / W aligned non-temporal stores (vmovntdq) do the rest, none
// when count is 2W and the destination aligned: at W = 32 n >> 2 unrolled
// passes of four, then the n & 3 left one at a time; at W = 64 n >> 1
// passes of two (four do not fit in one 64-byte line), then one more when n
// is odd.  The last W bytes, stored unaligned at the very end, close the
// copy; the bytes that they and the first W bytes share with the
// non-temporal stores get the same values from both, so the order of the
// two kinds of store does not change the result.  Then sfence: the
// non-temporal stores are weakly ordered, and the fence puts them before
// every store after the return, as a caller that hands the destination on
// expects.  Loads are ordinary (vmovdqu, vmovdqu64).  Only the source and
// destination ranges are touched, only ymm0 to ymm5 and zmm0 to zmm3, whose
// upper bits vzeroupper clears; it runs before every return that follows a
// YMM or ZMM move.
//
// In:       DST destination, SRC source, CNT count (copy.h)
// Out:      nothing
// Clobbers: eax, ecx, r8, r9, DST, SRC, CNT, ymm0 to ymm5, zmm0 to zmm3,
//           flags
#include "copy.h"

    .data
    .globl NtLoopWidth
NtLoopWidth:
    .byte 32

ROUTINE_BEGIN NtLoop
    ENTER_COPY
    mov   CNT, %eax                 // the count, zero-extended into rax
    cmp   $32, CNT
    jb    .Lsmall                   // below 32 bytes: no YMM move
    cmpb  $64, NtLoopWidth(%rip)
    je    .Lwide                    // W = 64
    cmp   $64, CNT
    jb    .Lymm                     // 32 to 63 bytes: two YMM moves
    vmovdqu (SRC), %ymm0            // the first 32 bytes
    vmovdqu -32(SRC,%rax), %ymm1    // the last 32 bytes
    lea   -32(DST,%rax), %r9        // where the last 32 bytes go
    vmovdqu %ymm0, (DST)
    mov   DST32, %ecx
    and   $31, %ecx
    neg   %ecx
    add   $32, %ecx                 // k = 32 - (destination & 31)
    add   %rcx, SRC
    add   %rcx, DST
    sub   %ecx, CNT                 // R = count - k, at least 32
    // At this point: destination 32-byte aligned, R = CNT bytes left, the
    // last 32 of them in ymm1; n = (R - 1) >> 5 non-temporal stores before
    // them.
    lea   -1(%rdx), %eax
    shr   $5, %eax                  // n
    mov   %eax, %ecx
    shr   $2, %ecx                  // n >> 2 passes of 128 bytes
    jz    .Lsingles32               // fewer than four stores
    LOOP_IN_LINE 50
.Lpasses32:
    vmovdqu (SRC), %ymm2
    vmovdqu 32(SRC), %ymm3
    vmovdqu 64(SRC), %ymm4
    vmovdqu 96(SRC), %ymm5
    vmovntdq %ymm2, (DST)
    vmovntdq %ymm3, 32(DST)
    vmovntdq %ymm4, 64(DST)
    vmovntdq %ymm5, 96(DST)
    sub   $-128, SRC                // (-128: a one-byte immediate)
    sub   $-128, DST
    dec   %ecx
    jnz   .Lpasses32                // next 128 bytes
.Lsingles32:
    and   $3, %eax                  // n & 3 stores left
    jz    .Llast32                  // none
    LOOP_IN_LINE 20
.Lsingle32:
    vmovdqu (SRC), %ymm2
    vmovntdq %ymm2, (DST)
    add   $32, SRC
    add   $32, DST
    dec   %eax
    jnz   .Lsingle32                // next 32 bytes
.Llast32:
    vmovdqu %ymm1, (%r9)            // the last 32 bytes
    sfence
    vzeroupper
    LEAVE_COPY
.Lwide:
    // At this point: W = 64, count at least 32, in eax as well.
    cmp   $64, CNT
    jbe   .Lymm                     // 32 to 64 bytes: two YMM moves
    vmovdqu64 (SRC), %zmm0          // the first 64 bytes
    vmovdqu64 -64(SRC,%rax), %zmm1  // the last 64 bytes
    cmp   $128, CNT
    jb    .Lzmm                     // 65 to 127 bytes: the two cover them
    lea   -64(DST,%rax), %r9        // where the last 64 bytes go
    vmovdqu64 %zmm0, (DST)
    mov   DST32, %ecx
    and   $63, %ecx
    neg   %ecx
    add   $64, %ecx                 // k = 64 - (destination & 63)
    add   %rcx, SRC
    add   %rcx, DST
    sub   %ecx, CNT                 // R = count - k, at least 64
    // At this point: destination 64-byte aligned, R = CNT bytes left, the
    // last 64 of them in zmm1; n = (R - 1) >> 6 non-temporal stores before
    // them.
    lea   -1(%rdx), %eax
    shr   $6, %eax                  // n
    mov   %eax, %ecx
    shr   $1, %ecx                  // n >> 1 passes of 128 bytes
    jz    .Lsingle64                // fewer than two stores
    LOOP_IN_LINE 38
.Lpasses64:
    vmovdqu64 (SRC), %zmm2
    vmovdqu64 64(SRC), %zmm3
    vmovntdq %zmm2, (DST)
    vmovntdq %zmm3, 64(DST)
    sub   $-128, SRC
    sub   $-128, DST
    dec   %ecx
    jnz   .Lpasses64                // next 128 bytes
.Lsingle64:
    test  $1, %al
    jz    .Llast64                  // n even: no store left
    vmovdqu64 (SRC), %zmm2
    vmovntdq %zmm2, (DST)
.Llast64:
    vmovdqu64 %zmm1, (%r9)          // the last 64 bytes
    sfence
    vzeroupper
    LEAVE_COPY
.Lzmm:
    vmovdqu64 %zmm0, (DST)
    vmovdqu64 %zmm1, -64(DST,%rax)  // the two overlap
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
ROUTINE_END NtLoop
