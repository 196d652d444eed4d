// Cycle measurement of one table cell.
//
// MeasureCell is instantiated once per cell, with the routine and both
// offsets as template arguments, so that its timed loops call the routine
// directly with constant arguments and look nothing up.
#pragma once

#include <cstdint>

#include "catalogue.h"
#include "platform.h"

// Passes of each timed loop, and the divisor that turns a sample's cycles
// into cycles per call.
inline constexpr uint32_t LoopCount = 50;
inline constexpr uint32_t SampleCount = 1000;

// The samples of one cell, in the order taken: cycles per call.
struct SampleSet {
  int32_t values[SampleCount];
  uint32_t count;
};

extern SampleSet Samples;

// The counter of both timed loops.  It lives in memory and the loops
// decrement it there; it must never be held in a register.
extern uint32_t LoopCounter;

// total / divisor rounded to the nearest integer, a half to the even
// neighbour, on the x87 unit after FINIT (which also leaves the unit in the
// state CombSort relies on).
int64_t RoundedDivide(int64_t total, int32_t divisor);

// The four time-stamp readings of one sample: T0 and T1 around the
// reference loop, T2 and T3 around the call loop.
struct TscReadings {
  uint64_t t0, t1, t2, t3;
};

// Cycles of the calls less those of the reference loop:
// (T3 - T2) - (T1 - T0), as a 64-bit two's-complement difference.
inline int64_t SampleTotal(const TscReadings& r) {
  return static_cast<int64_t>((r.t3 - r.t2) - (r.t1 - r.t0));
}

// CPUID leaf 0 as a serialising instruction; its results are dropped.
#define SAMPLE_SERIALISE "xor %%eax, %%eax\n\tcpuid\n\t"
// A serialised time-stamp reading into rax.
#define SAMPLE_READ_TSC SAMPLE_SERIALISE "rdtsc\n\tshl $32, %%rdx\n\tor %%rdx, %%rax\n\t"

// How a timed call gets its stack and its arguments, and what it may change
// besides what the sample itself uses (rax, rbx, rcx, rdx, r12 to r15).
#ifdef _WIN32
// Win64: no red zone; 32 bytes of shadow space above the return address;
// arguments in rcx, rdx and r8d; rsi, rdi, rbx, rbp, r12 to r15 and xmm6 to
// xmm15 belong to the caller.
#define SAMPLE_STACK "and $-16, %%rsp\n\tsub $32, %%rsp\n\t"
#define SAMPLE_ARGUMENTS \
  "lea %c[dest](%%rip), %%rcx\n\tlea %c[source](%%rip), %%rdx\n\tmov %[bytes], %%r8d\n\t"
#define SAMPLE_CALL_CLOBBERS "r8", "r9", "r10", "r11", \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5"
#else
// System V: step over the 128-byte red zone; arguments in rdi, rsi and edx;
// every vector register belongs to the callee.
#define SAMPLE_STACK "sub $128, %%rsp\n\tand $-16, %%rsp\n\t"
#define SAMPLE_ARGUMENTS \
  "lea %c[dest](%%rip), %%rdi\n\tlea %c[source](%%rip), %%rsi\n\tmov %[bytes], %%edx\n\t"
#define SAMPLE_CALL_CLOBBERS "rsi", "rdi", "r8", "r9", "r10", "r11", \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", \
  "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"
#endif

// One sample: the readings around LoopCount passes of an empty loop and
// around LoopCount calls of Routine(dest, source, CopyCount) right after.
//
// Both loops keep their counter in memory and start on a 64-byte boundary,
// so that no loop's place depends on code elsewhere; CPUID (leaf 0)
// serialises before every RDTSC and between each counter set-up and its
// loop.  Apart from the loop bodies the two intervals run the same
// instructions, alignment filler included.  The stack is set up for the
// calls outside the timed intervals, and every register a call may change
// is declared clobbered; T0 to T2 wait in r12 to r14, which calls keep.
template <auto Routine, uint32_t DestOffset, uint32_t SourceOffset>
inline TscReadings TimeSample() {
  register uint64_t t0 __asm__("r12");
  register uint64_t t1 __asm__("r13");
  register uint64_t t2 __asm__("r14");
  uint64_t t3;
  __asm__ volatile(
      "mov %%rsp, %%r15\n\t"
      SAMPLE_STACK
      // Both readings that open an interval start on a 64-byte boundary, so
      // that the filler aligning each loop is the same in both.
      ".p2align 6\n\t"
      SAMPLE_READ_TSC
      "mov %%rax, %[t0]\n\t"
      "movl %[passes], %[counter]\n\t"
      SAMPLE_SERIALISE
      // Reference loop: the loop control alone.
      ".p2align 6\n"
      "1:\n\t"
      "decl %[counter]\n\t"
      "jnz 1b\n\t"
      SAMPLE_READ_TSC
      "mov %%rax, %[t1]\n\t"
      ".p2align 6\n\t"
      SAMPLE_READ_TSC
      "mov %%rax, %[t2]\n\t"
      "movl %[passes], %[counter]\n\t"
      SAMPLE_SERIALISE
      // Call loop: the same control around one call with its arguments.
      ".p2align 6\n"
      "2:\n\t"
      SAMPLE_ARGUMENTS
      "call %P[routine]\n\t"
      "decl %[counter]\n\t"
      "jnz 2b\n\t"
      SAMPLE_READ_TSC  // T3
      "mov %%r15, %%rsp"
      : "=a"(t3), [t0] "=r"(t0), [t1] "=r"(t1), [t2] "=r"(t2), [counter] "+m"(LoopCounter)
      : [passes] "i"(LoopCount), [bytes] "i"(CopyCount),
        [dest] "s"(Region.dest + DestOffset), [source] "s"(Region.source + SourceOffset),
        [routine] "s"(Routine)
      : "rbx", "rcx", "rdx", "r15", SAMPLE_CALL_CLOBBERS, "st", "st(1)", "st(2)", "st(3)",
        "st(4)", "st(5)", "st(6)", "st(7)", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6",
        "mm7", "memory", "cc");
  return {t0, t1, t2, t3};
}

// Takes the cell's SampleCount samples into Samples, each in its own
// raised-priority window.
template <auto Routine, uint32_t DestOffset, uint32_t SourceOffset>
[[gnu::always_inline]] inline void MeasureCell() {
  Samples.count = 0;
  do {
    const int32_t divisor = LoopCount;
    PlatformRaisePriority();
    const int64_t total = SampleTotal(TimeSample<Routine, DestOffset, SourceOffset>());
    PlatformNormalPriority();
    const int64_t perCall = RoundedDivide(total, divisor);
    Samples.values[Samples.count] = static_cast<int32_t>(static_cast<uint32_t>(perCall));
    ++Samples.count;
  } while (Samples.count < SampleCount);
}
