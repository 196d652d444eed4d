// How the sweep turns batches into figures: the machine's clocks, warm-up,
// batches of a routine and of the baseline taken in pairs, and the
// calibration that runs through the sweep.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "timing.h"

// TSC ticks per second, against the monotonic clock over 200 ms.
uint64_t MeasureTscHz();

// TSC ticks per core cycle: a chain of 2N dependent adds less one of N,
// over N, the median of `batches` batches each.  Cheap enough to take
// beside every benchmark with a few batches.
double MeasureTicksPerCoreCycle(Serialisation serialisation, int batches);

// The medians of two measurements taken alternately `rounds` times, so
// that a change of the machine's speed touches both alike.
std::pair<double, double> AlternateMedians(const std::function<double()>& first,
                                           const std::function<double()>& second, int rounds);

// The median ticks per call of fn with no arguments in batches of `calls`.
double MedianPerCall(Serialisation serialisation, SweepFn fn, uint32_t calls, int batches);

// One batch of `fn` at placement `k` (the caller rotates the shifts by it)
// in slot `slot` of a cold region, in ticks for its calls.  The two batches
// of a pair share the placement and take slots of their own, so that the
// second never finds the first one's lines in the cache.
using Batch = std::function<int64_t(SweepFn fn, uint64_t k, uint64_t slot)>;

struct PairedResult {
  double ticksPerCall = 0;      // the routine's mean over the timed batches
  double baselineTicksPerCall = 0;  // the baseline's mean in the same pairs
  double ratioToBaseline = 0;   // the median of the per-pair ratios
  double ticksPerCoreCycle = 0; // measured right after the benchmark
};

// How long a benchmark runs its routine and the baseline before it is
// timed: long at the first benchmark and after a pause of more than
// `gapTicks` since the last timed batch, briefly otherwise (the batches of
// the benchmark before, paired with the same baseline, kept the vector units
// awake).
struct Warmup {
  uint64_t fullTicks = 0, briefTicks = 0, gapTicks = 0;
};

// Warms fn and the baseline up (alternate batches, see Warmup; `id` names
// the benchmark, which needs none when it follows itself), then
// gives Google Benchmark batches of `calls` calls of fn, each counted as
// `calls` iterations with its time as theirs; after each a batch of the
// baseline at the same placement, in alternating order, for the ratio.
// When fn is the baseline, every pair is two batches of it.
PairedResult TimePaired(benchmark::State& state, const Batch& batch, SweepFn fn, SweepFn baseline,
                        uint32_t calls, const Warmup& warmup, uint64_t id, double secondsPerTick,
                        Serialisation serialisation);

// The ticks per core cycle measured through the run so far.
struct CalibrationRange {
  double low = 0, high = 0;
  int samples = 0;
  void Add(double value);
};
CalibrationRange& RunCalibration();
