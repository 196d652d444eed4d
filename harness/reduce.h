// Reduction of a cell's samples to the one number the table shows.
#pragma once

#include <cstdint>

#include "measure.h"

// gap / 1.3 rounded to the nearest integer, less 1, and at least 1; on the
// x87 unit with the single-precision factor.
int32_t ShrinkGap(int32_t gap);

// Sorts values[0..n) ascending (signed), n >= 1.  Returns the number of
// passes it made.
uint32_t CombSort(int32_t* values, int32_t n);

// Sorts the samples, averages those from the eleventh-lowest up to the last
// one within a quarter (plus one cycle) of it, and writes the mean as the
// next cell of the table.
void ReduceSamples(SampleSet& samples);
