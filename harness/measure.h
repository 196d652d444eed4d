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

// CPUID leaf 0 as a serialising instruction; its results are dropped.
#define SAMPLE_SERIALISE "xor %%eax, %%eax\n\tcpuid\n\t"
// A serialised time-stamp reading into rax.
#define SAMPLE_READ_TSC SAMPLE_SERIALISE "rdtsc\n\tshl $32, %%rdx\n\tor %%rdx, %%rax\n\t"

// Cycles of LoopCount calls of Routine(dest, source, CopyCount), less those
// of an empty loop of LoopCount passes timed just before, as a 64-bit
// two's-complement difference.
//
// Both loops keep their counter in memory and start on a 16-byte boundary;
// CPUID (leaf 0) serialises before every RDTSC and between each counter
// set-up and its loop.  Apart from the loop bodies the two intervals run the
// same instructions, alignment filler included.  The stack pointer is moved
// past the red zone and aligned to 16 bytes for the calls, outside the timed
// intervals; every register a call may change is declared clobbered.
template <auto Routine, uint32_t DestOffset, uint32_t SourceOffset>
inline int64_t TimeSample() {
  int64_t total;
  __asm__ volatile(
      "mov %%rsp, %%r15\n\t"
      "sub $128, %%rsp\n\t"  // step over the red zone
      "and $-16, %%rsp\n\t"  // calls need a 16-byte aligned stack
      // Both readings that open an interval start on a 16-byte boundary, so
      // that the filler aligning each loop is the same in both.
      ".p2align 4\n\t"
      SAMPLE_READ_TSC
      "mov %%rax, %%r12\n\t"  // T0
      "movl %[passes], %[counter]\n\t"
      SAMPLE_SERIALISE
      // Reference loop: the loop control alone.
      ".p2align 4\n"
      "1:\n\t"
      "decl %[counter]\n\t"
      "jnz 1b\n\t"
      SAMPLE_READ_TSC
      "mov %%rax, %%r13\n\t"  // T1
      ".p2align 4\n\t"
      SAMPLE_READ_TSC
      "mov %%rax, %%r14\n\t"  // T2
      "movl %[passes], %[counter]\n\t"
      SAMPLE_SERIALISE
      // Call loop: the same control around one call with its arguments.
      ".p2align 4\n"
      "2:\n\t"
      "lea %c[dest](%%rip), %%rdi\n\t"
      "lea %c[source](%%rip), %%rsi\n\t"
      "mov %[bytes], %%edx\n\t"
      "call %P[routine]\n\t"
      "decl %[counter]\n\t"
      "jnz 2b\n\t"
      SAMPLE_READ_TSC  // T3
      // total = (T3 - T2) - (T1 - T0)
      "sub %%r14, %%rax\n\t"
      "sub %%r12, %%r13\n\t"
      "sub %%r13, %%rax\n\t"
      "mov %%r15, %%rsp"
      : "=a"(total), [counter] "+m"(LoopCounter)
      : [passes] "i"(LoopCount), [bytes] "i"(CopyCount),
        [dest] "i"(Region.dest + DestOffset), [source] "i"(Region.source + SourceOffset),
        [routine] "i"(Routine)
      : "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
        "r15", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
        "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)",
        "st(4)", "st(5)", "st(6)", "st(7)", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6",
        "mm7", "memory", "cc");
  return total;
}

// Takes the cell's SampleCount samples into Samples, each in its own
// raised-priority window.
template <auto Routine, uint32_t DestOffset, uint32_t SourceOffset>
void MeasureCell() {
  Samples.count = 0;
  do {
    const int32_t divisor = LoopCount;
    PlatformRaisePriority();
    const int64_t total = TimeSample<Routine, DestOffset, SourceOffset>();
    PlatformNormalPriority();
    const int64_t perCall = RoundedDivide(total, divisor);
    Samples.values[Samples.count] = static_cast<int32_t>(static_cast<uint32_t>(perCall));
    ++Samples.count;
  } while (Samples.count < SampleCount);
}
