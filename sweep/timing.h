// The sweep's measurement of one batch.  Between two serialised time-stamp
// readings the routine is called back to back, in two loops of the same
// instructions: a short one of `lead` calls, then a long one of lead +
// `calls`.  The batch's figure is their difference, the time of `calls`
// calls with nothing subtracted that the calls do not themselves cost:
// what a loop costs once (the readings, the first call's start, the exit
// from the loop, the stores that drain at the end) is in both and drops
// out, and the loop control costs what it costs among the calls, often
// nothing, as it overlaps with them.  (An empty loop timed beside the calls
// and subtracted instead costs its passes alone, about a core cycle each,
// and makes calls that overlap with their loop read low by that much.)
// The loop counter lives in a register that calls keep.  The routine comes
// as a pointer, since the sweep registers its configurations at run time,
// and every routine is called the same way, so that the call costs all of
// them alike.
#pragma once

#include <cstdint>
#include <vector>

// Routines take (dest, source, count) as the system's C functions do: in
// rdi, rsi and rdx (System V), or in rcx, rdx and r8 with 32 bytes of
// shadow space (Windows x64); a copy routine of copy/ reads the count's low
// 32 bits, memcpy and memmove all 64.
using SweepFn = void (*)();

enum class Serialisation {
  Lfence,  // MFENCE and LFENCE before RDTSC, LFENCE after: cheap, also on a
           // virtual machine; the MFENCE lets no store of a batch drain
           // outside its interval
  Cpuid,   // CPUID leaf 0 before RDTSC, as copybench does
};

// Throughput: independent calls back to back, which the processor overlaps.
// Latency: each call's destination and source depend on a byte loaded from
// the previous call's destination (its last byte), so that a call starts
// only when the one before it has delivered: the figure is the time per
// call of a chain of calls, each waiting for the last, with the one load
// and two adds that carry the dependence from each call to the next.
enum class Form { Throughput, Latency };

// One call of a replayed sequence: its arguments and the byte that the
// latency form reads after it (the destination's last byte, or the byte
// before an empty destination).
struct ReplayCall {
  void* dest;
  const void* source;
  uint64_t count;
  const uint8_t* probe;
};

// The copy of the timing code a batch runs in.  A routine's batches and the
// baseline's call through call sites of their own, for stretches of pairs
// (measure.cpp), so that a call site calls one routine for long, as a
// program's direct call does.  Through one shared site the processor's
// predictor of the indirect call's target, which keys on the branch
// history before the call, must learn each routine's target anew in every
// history after each batch of the other: on replayed sizes, whose
// histories are many, glibc's memcpy read 10 to 15% dearer beside any other
// routine (even a jump to memcpy itself) than beside memcpy.
enum class CallSite { Routine, Baseline };

// The short loop's calls for a batch of `calls`: a quarter, enough that
// both loops are past the start of a batch and its predictor states alike.
// A batch of one call (as every cold point batch is) has none: it is less
// only the readings and a loop of no passes, so that nothing before the
// call touches its lines.
constexpr uint32_t LeadCalls(uint32_t calls) { return calls / 4; }

// Ticks of LeadCalls(calls) + `calls` calls of fn(dest, source, count)
// less those of LeadCalls(calls) calls: a 64-bit two's-complement
// difference.
int64_t BatchTicks(Serialisation serialisation, Form form, SweepFn fn, void* dest,
                   const void* source, uint64_t count, uint32_t calls,
                   CallSite site = CallSite::Routine);

// One call of fn(dest, source, count) as the batches make it (on a stack of
// its own, the arguments where the system's convention puts them), with no readings: for
// checking a copy.
void CallOnce(SweepFn fn, void* dest, const void* source, uint64_t count);

// The short loop's ticks of the last BatchTicks or ReplayTicks: the
// readings and its LeadCalls calls.  (The long loop's are those plus the
// batch's figure.)
int64_t LastShortLoopTicks();

// Ticks of the calls [first, first + lead + calls) of a sequence, each with
// its own arguments, less those of [shortFirst, shortFirst + lead): calls
// drawn alike, from elsewhere in the sequence, so that the long loop does
// not start on calls that the short loop has just replayed (a predictor
// would have learnt them).
int64_t ReplayTicks(Serialisation serialisation, Form form, SweepFn fn, const ReplayCall* first,
                    uint32_t calls, uint32_t lead, const ReplayCall* shortFirst,
                    CallSite site = CallSite::Routine);

// Ticks between two back-to-back serialised readings over many pairs: the
// median (what one reading adds to an interval) and the 99th percentile
// (how far a reading alone can lengthen one).
struct ReadingCost {
  int64_t median = 0, high = 0;
};
ReadingCost ReadingOverhead(Serialisation serialisation);

// The shortest stretch in which the thread did not run: the least gap,
// longer than `floorTicks`, between two back-to-back readings of the
// counter over `spinTicks`; 0 if none was seen.  What an interrupt costs at
// least on this machine.
int64_t InterruptGap(uint64_t spinTicks, uint64_t floorTicks);

// The counter's step: a counter that a virtual machine scales may advance
// in steps of many ticks (26 on this project's machine), so that no
// difference of two readings is finer than that, but for a tick of jitter.
// The largest step from 4 to 1000 ticks within a tick of which 99% of the
// differences between consecutive readings (those that moved) lie; 1 if
// none.  The readings must be taken at intervals that vary by more than a
// step, so that a counter of step 1 shows every remainder.
uint64_t CounterStep(const std::vector<uint64_t>& readings);
// The step of this machine's counter, from readings taken after waits of
// varying length.
uint64_t MeasureCounterStep();

// The time-stamp counter, serialised by LFENCE on both sides.
uint64_t ReadTsc();
