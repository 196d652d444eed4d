// The copy routines: their contract, and the building blocks they share.
//
// A copy routine (CopyFn) takes a destination address, a source address and
// an unsigned 32-bit byte count, and returns nothing.  On return the count
// bytes at the destination equal those at the source; nothing outside the
// destination range is written; the source is read only within its range
// (MemCo2 may also read the rest of the aligned 16-byte blocks that hold
// source bytes).  Any offsets and any count from 0 up are accepted; the two
// ranges do not overlap, and copying runs from low to high addresses.
//
// The C++ half declares the routines; the assembler half carries the
// building blocks they are written from.
#pragma once

#ifndef __ASSEMBLER__

#include <cstdint>

using CopyFn = void (*)(void* dest, const void* source, uint32_t count);

extern "C" {
void MemCo1(void* dest, const void* source, uint32_t count);
void MemCo2(void* dest, const void* source, uint32_t count);
void MemCoC3(void* dest, const void* source, uint32_t count);
void MemCoP4(void* dest, const void* source, uint32_t count);
void MemCoC2(void* dest, const void* source, uint32_t count);
void MemCoL(void* dest, const void* source, uint32_t count);
// References for the sweep: one rep movsb, 32-byte AVX2 moves, 64-byte
// AVX-512 moves, and non-temporal stores.
void RepMovsb(void* dest, const void* source, uint32_t count);
void Avx2Loop(void* dest, const void* source, uint32_t count);
void Avx512Loop(void* dest, const void* source, uint32_t count);
void NtLoop(void* dest, const void* source, uint32_t count);

// NtLoop's store width in bytes: 32 (YMM, the default) or 64 (ZMM); see
// ChooseNtLoopWidth in registry.h.
extern uint8_t NtLoopWidth;

// Bytes of machine code from each routine's entry to the end of its final
// return instruction.
extern const uint32_t MemCo1Size;
extern const uint32_t MemCo2Size;
extern const uint32_t MemCoC3Size;
extern const uint32_t MemCoP4Size;
extern const uint32_t MemCoC2Size;
extern const uint32_t MemCoLSize;
extern const uint32_t RepMovsbSize;
extern const uint32_t Avx2LoopSize;
extern const uint32_t Avx512LoopSize;
extern const uint32_t NtLoopSize;
}

#else  // __ASSEMBLER__

// Registers.  Every routine works in the string-move registers: the current
// destination position in DST (rdi), the current source position in SRC
// (rsi) and the count still to copy in CNT (edx).  ecx counts string moves
// and loops; eax and xmm0 to xmm5, at any width up to zmm0 to zmm5, are
// scratch.  ENTER_COPY brings the arguments there: on System V x86-64 they
// arrive there already; on Windows x64 they arrive in rcx, rdx and r8d, and
// rdi and rsi are callee-saved (as are xmm6 to xmm15, which no routine
// touches, nor zmm16 to zmm31 or the opmask registers).
#define DST %rdi
#define DST32 %edi
#define DST8 %dil
#define SRC %rsi
#define SRC32 %esi
#define SRC8 %sil
#define CNT %edx

.macro ENTER_COPY
#ifdef _WIN32
    push  %rdi
    push  %rsi
    mov   %rcx, %rdi
    mov   %rdx, %rsi
    mov   %r8d, %edx
#endif
.endm

.macro LEAVE_COPY
#ifdef _WIN32
    pop   %rsi
    pop   %rdi
#endif
    ret
.endm

// A routine's entry, on a 64-byte boundary: where other code ends moves no
// routine and none of its loops.
.macro ROUTINE_BEGIN name
    .text
    .p2align 6
    .globl \name
#ifdef __ELF__
    .type \name, @function
#endif
\name:
.endm

// A routine's end, right behind its final return: its size, and the same
// number as the 32-bit constant <name>Size.
.macro ROUTINE_END name
.L\name\()_end:
#ifdef __ELF__
    .size \name, .L\name\()_end - \name
    .section .rodata
#else
    .section .rdata
#endif
    .p2align 2
    .globl \name\()Size
\name\()Size:
    .long .L\name\()_end - \name
    .text
.endm

// Keeps the loop that follows, at most \bytes long, inside one 64-byte line:
// moves it to the next 64-byte boundary only when the rest of the current
// line would not hold it.
.macro LOOP_IN_LINE bytes
    .p2align 6,, \bytes - 1
.endm

// n >> 2 four-byte moves as one rep movsd, then n & 3 single bytes as one
// rep movsb, with n in the 32-bit register \count (not ecx).
// Clobbers: ecx.
.macro STRING_MOVES count
    mov   \count, %ecx
    shr   $2, %ecx
    rep movsl
    mov   \count, %ecx
    and   $3, %ecx
    rep movsb
.endm

// Alignment prologue on the position \pos32 (low half of DST or SRC), whose
// offset is not 0: the k = (-pos) & 15 bytes up to its next 16-byte boundary
// as string moves; both positions advance by k and CNT drops by k.
// Clobbers: eax, ecx.
.macro ALIGN_PROLOGUE pos32
    mov   \pos32, %eax
    neg   %eax
    and   $15, %eax
    sub   %eax, CNT
    STRING_MOVES %eax
.endm

// Tail step: of the count c in CNT, ((c & 31) >> 2) four-byte moves, each a
// 32-bit load and store in a counted loop, then (c & 3) single bytes as one
// rep movsb.
// Clobbers: eax, ecx.
.macro TAIL_STEP
    mov   CNT, %ecx
    and   $31, %ecx
    shr   $2, %ecx
    jz    .Ltail_bytes\@            // no four-byte moves
    LOOP_IN_LINE 16
.Ltail_words\@:
    mov   (SRC), %eax
    mov   %eax, (DST)
    add   $4, SRC
    add   $4, DST
    dec   %ecx
    jnz   .Ltail_words\@            // more four-byte moves
.Ltail_bytes\@:
    mov   CNT, %ecx
    and   $3, %ecx
    rep movsb
.endm

// The branch order shared by MemCo2, MemCoC3, MemCoP4 and MemCoC2: a count
// below 32 is the tail step alone; equal offsets align both positions with
// the alignment prologue and copy 32 bytes a pass with aligned 16-byte
// moves, then the tail step; different offsets jump to \skewed with
// eax = m = (source - destination) & 15, 1 to 15, and CNT >= 32.
// Clobbers: eax, ecx, xmm0, xmm1.
.macro SHARED_PATHS skewed
    cmp   $32, CNT
    jb    .Ltail\@                  // count below 32: the short path
    mov   SRC32, %eax
    sub   DST32, %eax
    and   $15, %eax
    jnz   \skewed                   // offsets differ: the skewed path
    test  $15, SRC8
    jz    .Lequal_aligned\@         // both positions aligned already
    ALIGN_PROLOGUE SRC32
.Lequal_aligned\@:
    // At this point: both positions 16-byte aligned, CNT bytes left.
    mov   CNT, %ecx
    shr   $5, %ecx
    jz    .Ltail\@                  // fewer than 32 bytes left
    LOOP_IN_LINE 32
.Lequal_loop\@:
    movdqa (SRC), %xmm0
    movdqa %xmm0, (DST)
    movdqa 16(SRC), %xmm1
    movdqa %xmm1, 16(DST)
    add   $32, SRC
    add   $32, DST
    dec   %ecx
    jnz   .Lequal_loop\@            // next 32 bytes
.Ltail\@:
    TAIL_STEP
    LEAVE_COPY
.endm

// Overlapping head: when the destination's offset is not 0, one unaligned
// 16-byte load (\load) stored as two 8-byte halves; then both positions
// advance by d = 16 - offset, which aligns the destination, and CNT drops by
// d.  What follows writes the last 16 - d of those bytes again.
// Clobbers: ecx, xmm0.
.macro OVERLAP_HEAD load
    test  $15, DST8
    jz    .Lhead_done\@             // destination aligned: no head
    \load (SRC), %xmm0
    movlps %xmm0, (DST)
    movhps %xmm0, 8(DST)
    mov   DST32, %ecx
    neg   %ecx
    and   $15, %ecx
    add   %rcx, SRC
    add   %rcx, DST
    sub   %ecx, CNT
.Lhead_done\@:
.endm

// CNT >> 5 passes of two unaligned 16-byte loads (\load into \first, then
// into \second), each stored at once with an aligned 16-byte store.  The
// destination must be aligned; CNT is left as it was.
// Clobbers: ecx, \first, \second.
.macro UNALIGNED_PASSES load, first, second
    mov   CNT, %ecx
    shr   $5, %ecx
    jz    .Lpasses_done\@           // fewer than 32 bytes: no pass
    LOOP_IN_LINE 32
.Lpasses\@:
    \load (SRC), \first
    movdqa \first, (DST)
    \load 16(SRC), \second
    movdqa \second, 16(DST)
    add   $32, SRC
    add   $32, DST
    dec   %ecx
    jnz   .Lpasses\@                // next 32 bytes
.Lpasses_done\@:
.endm

// Below 32 bytes, with the count in CNT and in eax: no YMM register is
// touched.  Two moves of the widest size that fits (16 bytes in SSE
// registers, 8, 4 or 2 in general registers), one from the start and one
// ending at the last byte, overlap to cover the count; one byte is a single
// move.  Every branch returns.
// Clobbers: ecx, r8, xmm0, xmm1.
.macro SMALL_COPY
    cmp   $16, CNT
    jae   .Lsmall16\@               // 16 to 31 bytes
    cmp   $8, CNT
    jae   .Lsmall8\@                // 8 to 15 bytes
    cmp   $4, CNT
    jae   .Lsmall4\@                // 4 to 7 bytes
    cmp   $2, CNT
    jae   .Lsmall2\@                // 2 or 3 bytes
    test  CNT, CNT
    jz    .Lsmall_done\@            // nothing to copy
    movzbl (SRC), %ecx
    mov   %cl, (DST)                // one byte
.Lsmall_done\@:
    LEAVE_COPY
.Lsmall16\@:
    movdqu (SRC), %xmm0
    movdqu -16(SRC,%rax), %xmm1
    movdqu %xmm0, (DST)
    movdqu %xmm1, -16(DST,%rax)
    LEAVE_COPY
.Lsmall8\@:
    mov   (SRC), %rcx
    mov   -8(SRC,%rax), %r8
    mov   %rcx, (DST)
    mov   %r8, -8(DST,%rax)
    LEAVE_COPY
.Lsmall4\@:
    mov   (SRC), %ecx
    mov   -4(SRC,%rax), %r8d
    mov   %ecx, (DST)
    mov   %r8d, -4(DST,%rax)
    LEAVE_COPY
.Lsmall2\@:
    movzwl (SRC), %ecx
    movzwl -2(SRC,%rax), %r8d
    mov   %cx, (DST)
    mov   %r8w, -2(DST,%rax)
    LEAVE_COPY
.endm

// Every routine file includes this header: its stack needs no execution.
#ifdef __ELF__
    .section .note.GNU-stack, "", @progbits
#endif

#endif  // __ASSEMBLER__
