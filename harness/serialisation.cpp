/*
 * Times a routine with an empty body through the same sampler as a copy, so that any spread left
 * in the samples comes from the readings themselves. One pass gathers two arrays, ticks per call
 * and ticks of the empty loop, and sorts each to reduce it to one figure. The warning only formats
 * those figures, leaving the comparison with the limit to the caller.
 */
#include "serialisation.h"

#include <algorithm>

#include "console.h"
#include "platform.h"

extern "C" void NoWork(void*, const void*, uint32_t) {}

int32_t LowTail(int32_t* samples, uint32_t count) {
  std::sort(samples, samples + count);
  return samples[count / 2] - samples[10];
}

SerialisationLook LookAtSerialisation() {
  static int32_t perCall[SampleCount];
  static int32_t emptyLoop[SampleCount];
  for (uint32_t i = 0; i < SampleCount; ++i) {
    const TscReadings readings = TimeSample<&NoWork, 0, 0>();
    perCall[i] = static_cast<int32_t>(RoundedDivide(SampleTotal(readings), LoopCount));
    emptyLoop[i] = static_cast<int32_t>(readings.t1 - readings.t0);
  }
  std::sort(emptyLoop, emptyLoop + SampleCount);
  return {emptyLoop[SampleCount / 2], LowTail(perCall, SampleCount)};
}

void WarnOfSerialisation(const SerialisationLook& look) {
  // Built up whole first, so that the line goes out in a single write.
  char line[400] = "copybench: warning: the serialising CPUID varies too much here for the "
                   "cells to be measurements: an empty 50-pass loop reads ";
  char number[DecimalTextSize];
  FormatDecimal(look.emptyLoop, number);
  PlatformAppendText(line, number);
  PlatformAppendText(line, " ticks, and a routine of no work reads ");
  FormatDecimal(look.lowTail, number);
  PlatformAppendText(line, number);
  PlatformAppendText(line, " ticks per call below its median (limit ");
  FormatDecimal(LowTailLimit, number);
  PlatformAppendText(line, number);
  PlatformAppendText(line, "); copysweep, which serialises with LFENCE, measures this machine");
#ifdef _WIN32
  PlatformAppendText(line, "\r\n");
#else
  PlatformAppendText(line, "\n");
#endif
  PlatformWriteError(line, TextLength(line));
}
