// The reference timer's batch: `calls` back-to-back calls of one routine
// between two time-stamp readings.
//
// Strategy: no empty loop is timed or subtracted here.  The caller times
// batches of N and of 2N calls at the same place and takes the difference,
// which cancels everything a batch costs once (the readings, the set-up,
// the first call's misses, the stores still draining after the last call).
// So the readings need only be ordered against the calls, not cheap or
// complete: RDTSCP waits until every earlier instruction has executed, and
// the LFENCE behind it keeps later ones from starting before the reading.
// Stores are not waited for; those still in the store buffer when the
// second reading is taken are the same few in both batches.
//
// The loop counter and the arguments live in callee-saved registers, so
// that nothing of the loop control touches memory.
//
// For the question of how other ways of timing read the same calls, three
// more forms: the same batch between fenced readings (MFENCE and LFENCE
// before RDTSC, LFENCE after it: every store of the batch drained inside
// the interval), and the loop without its call between either kind of
// reading (the empty loop that a harness without differences subtracts).
//
// uint64_t RefBatch(void (*fn)(), void* dest, const void* source,
//                   uint64_t count, uint64_t calls)
// uint64_t RefBatchFenced(...), RefEmpty(...), RefEmptyFenced(...): the
//                   same arguments (the empty forms ignore the first four)
//
// In:       rdi fn, rsi dest, rdx source, rcx count (the full 64 bits: the
//           copy routines read edx, memcpy reads rdx), r8 calls (>= 1)
// Out:      rax ticks between the two readings
// Clobbers: whatever the called routine may clobber under System V

// The time-stamp counter into rdx (rax and rcx clobbered), ordered by
// RDTSCP and LFENCE, or fully fenced.
.macro READ_TSC fenced
.if \fenced
    mfence
    lfence
    rdtsc
    lfence
.else
    rdtscp
    lfence
.endif
    shl   $32, %rdx
    or    %rax, %rdx
.endm

.macro BATCH name, fenced, call
    .text
    .p2align 6
    .globl \name
    .type \name, @function
\name:
    push  %rbx
    push  %rbp
    push  %r12
    push  %r13
    push  %r14
    push  %r15
    sub   $8, %rsp                  // calls made with rsp 16-byte aligned
    mov   %rdi, %rbp                // fn
    mov   %rsi, %r12                // dest
    mov   %rdx, %r13                // source
    mov   %rcx, %r14                // count
    mov   %r8, %rbx                 // passes left
    READ_TSC \fenced
    mov   %rdx, %r15                // first reading
    // At this point: rbx passes to make, each a call with the same
    // arguments (or, for the empty forms, none).
    .p2align 6
.Lpass\@:
.if \call
    mov   %r12, %rdi
    mov   %r13, %rsi
    mov   %r14, %rdx
    call  *%rbp
.endif
    sub   $1, %rbx
    jnz   .Lpass\@                 // more passes
    READ_TSC \fenced
    mov   %rdx, %rax
    sub   %r15, %rax
    add   $8, %rsp
    pop   %r15
    pop   %r14
    pop   %r13
    pop   %r12
    pop   %rbp
    pop   %rbx
    ret
    .size \name, . - \name
.endm

    BATCH RefBatch, 0, 1
    BATCH RefBatchFenced, 1, 1
    BATCH RefEmpty, 0, 0
    BATCH RefEmptyFenced, 1, 0

    .section .note.GNU-stack, "", @progbits
