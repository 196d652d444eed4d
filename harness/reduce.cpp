/*
 * Comb-sorts one cell's samples in place, so that the averaging can skip the ten lowest by index
 * and stop at the first one too high.
 */
#include "reduce.h"

#include "console.h"

int32_t ShrinkGap(int32_t gap) {
  static const float shrink = 1.3f;  // 0x3FA66666
  int32_t rounded;
  __asm__ volatile(
      "fildl %[gap]\n\t"
      "fdivs %[shrink]\n\t"
      "fistpl %[rounded]"
      : [rounded] "=m"(rounded)
      : [gap] "m"(gap), [shrink] "m"(shrink)
      : "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
  const int32_t shrunk = rounded - 1;
  // Gap 1 gives 0.77, rounded to 1, less 1 is 0; a gap of 0 would compare values with themselves
  // and end the sort early.
  return shrunk == 0 ? 1 : shrunk;
}

uint32_t CombSort(int32_t* values, int32_t n) {
  uint32_t passes = 0;
  int32_t gap = n;
  uint32_t swaps;
  // Ends only after a swapless pass at gap 1, which proves all neighbours in order.
  do {
    gap = ShrinkGap(gap);  // the first pass already uses a shrunk gap
    swaps = 0;
    for (int32_t i = 0; i + gap < n; ++i) {
      if (values[i] > values[i + gap]) {
        const int32_t swap = values[i];
        values[i] = values[i + gap];
        values[i + gap] = swap;
        ++swaps;
      }
    }
    ++passes;
  } while (swaps > 0 || gap > 1);
  return passes;
}

void ReduceSamples(SampleSet& samples) {
  CombSort(samples.values, SampleCount);
  // Unsigned and wrapping throughout: a negative eleventh-lowest sample
  // compares as a large number.
  const uint32_t low = static_cast<uint32_t>(samples.values[10]);
  // A low of 400 gives 501.
  const uint32_t threshold = low + (low >> 2) + 1;
  uint32_t sum = 0;
  uint32_t accepted = 0;
  for (uint32_t i = 10; i < SampleCount; ++i) {
    const uint32_t sample = static_cast<uint32_t>(samples.values[i]);
    if (sample > threshold) break;
    sum += sample;
    ++accepted;
  }
  // A low of -4 wraps the threshold to 0x3FFFFFFC, so no sample is accepted and the mean is 0.
  const uint32_t mean = accepted == 0 ? 0 : sum / accepted;
  static char cell[DecimalTextSize];
  FormatDecimal(static_cast<int32_t>(mean), cell);
  WriteField(cell, -9);
}
