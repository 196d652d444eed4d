// The benchmarks that a run registers: each reads the run's context and
// writes one row.  A point or a replay first checks its copies (once), then
// times its routine in pairs with the baseline; the calibration rows come
// first and last.
#pragma once

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "context.h"

// Planned benchmark `id` of the run: a point or a replayed distribution.
void TimePlanned(benchmark::State& state, RunContext& run, size_t id);

// calibration/floor: a routine of known cost, timed like the copies.
void TimeFloor(benchmark::State& state, RunContext& run);

// calibration/end: ticks per core cycle again, against the start and the
// range measured beside every benchmark.
void TimeEnd(benchmark::State& state, RunContext& run);

// Calls per batch of a point: 50, as in copybench, 200 for the smallest
// copies, down to 1 for the largest.
uint32_t BatchCalls(uint64_t size);

// The part of the interrupt rule that a benchmark adds to the run's.
InterruptRule RuleFor(const RunContext& run, uint32_t lead, uint32_t calls, bool alike);

// value with `digits` digits after the point.
std::string Fixed(double value, int digits);
