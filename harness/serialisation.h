// A look at the serialising instruction before the first cell.
//
// Every reading of a cell is serialised by CPUID.  Where CPUID leaves a
// virtual machine for its hypervisor it costs thousands of ticks, and that
// cost changes from one execution to the next by more than a cell's calls
// take: the difference of a sample's two intervals is then the difference
// of their exits, and the reduction, which starts at the eleventh-lowest
// sample, lands on the low tail of that noise.  So before the first cell a
// routine that does no work is timed exactly as a cell is; its samples
// spread only as the readings do.
#pragma once

#include <cstdint>

#include "measure.h"

// A routine of no work, with a copy routine's arguments.
extern "C" void NoWork(void* dest, const void* source, uint32_t count);

struct SerialisationLook {
  int32_t emptyLoop;  // median ticks of the empty 50-pass loop, readings included
  int32_t lowTail;    // ticks per call from the no-work samples' median down to their eleventh-lowest
};

// Ticks per call that the readings alone may move the eleventh-lowest
// sample by before a cell no longer measures its routine: about a twentieth
// of the fastest cell seen where CPUID is steady, and well above what a
// serialisation that does not trap varies by (at most a tick).
inline constexpr int32_t LowTailLimit = 4;

// The low tail of samples[0..count) (count at least 11): the median less
// the eleventh-lowest, ticks per call.  Sorts the samples.
int32_t LowTail(int32_t* samples, uint32_t count);

// Whether the readings vary too much for the cells to be measurements.
inline bool SerialisationTooNoisy(const SerialisationLook& look) {
  return look.lowTail > LowTailLimit;
}

// Times SampleCount samples of NoWork, without raising the priority, and
// keeps none of them in Samples.
SerialisationLook LookAtSerialisation();

// Writes the warning line for `look` to standard error.
void WarnOfSerialisation(const SerialisationLook& look);
