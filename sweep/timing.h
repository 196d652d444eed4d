// The sweep's measurement of one batch: the same principle as copybench's
// cells.  Between two serialised time-stamp readings the routine is called
// back to back; an empty loop of the same passes, timed just before, is
// subtracted.  The loop counter lives in a register that calls keep, so
// that the empty loop costs what the loop control costs among the calls.
// The routine comes as a pointer, since the sweep registers its
// configurations at run time, and every routine is called the same way, so
// that the call costs all of them alike.
#pragma once

#include <cstdint>

// Routines take (dest, source, count) in rdi, rsi and rdx; a copy routine of
// copy/ reads the count from edx, memcpy and memmove from rdx.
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
// only when the one before it has delivered.  The empty loop subtracted is
// the throughput form's, so that the figure is the time per call of a chain
// of calls, each waiting for the last, with the one load and two adds that
// carry the dependence from each call to the next.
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

// Ticks of `calls` calls of fn(dest, source, count), less those of an empty
// loop of `calls` passes: a 64-bit two's-complement difference.
int64_t BatchTicks(Serialisation serialisation, Form form, SweepFn fn, void* dest,
                   const void* source, uint64_t count, uint32_t calls);

// Ticks of the calls [first, first + calls) of a sequence, each with its own
// arguments, less those of an empty loop that reads the same arguments.
int64_t ReplayTicks(Serialisation serialisation, Form form, SweepFn fn, const ReplayCall* first,
                    uint32_t calls);

// Ticks between two back-to-back serialised readings (what one reading adds
// to an interval), the median of many.
int64_t ReadingOverhead(Serialisation serialisation);

// The time-stamp counter, serialised by LFENCE on both sides.
uint64_t ReadTsc();
