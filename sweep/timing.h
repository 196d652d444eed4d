// The sweep's measurement of one batch: the same principle as copybench's
// cells.  Between two serialised time-stamp readings the routine is called
// `calls` times back to back; an empty loop of the same number of passes,
// timed just before, is subtracted.  The routine comes as a pointer, since
// the sweep registers its configurations at run time, and every routine is
// called the same way, so that the call costs all of them alike.
#pragma once

#include <cstdint>

// Routines take (dest, source, count) in rdi, rsi and rdx; a copy routine of
// copy/ reads the count from edx, memcpy and memmove from rdx.
using SweepFn = void (*)();

enum class Serialisation {
  Lfence,  // LFENCE before and after RDTSC: cheap, also on a virtual machine
  Cpuid,   // CPUID leaf 0 before RDTSC, as copybench does
};

// Ticks of `calls` calls of fn(dest, source, count), less those of an empty
// loop of `calls` passes: a 64-bit two's-complement difference.
int64_t BatchTicks(Serialisation serialisation, SweepFn fn, void* dest, const void* source,
                   uint64_t count, uint32_t calls);

// Ticks between two back-to-back serialised readings (what one reading adds
// to an interval), the median of many.
int64_t ReadingOverhead(Serialisation serialisation);
