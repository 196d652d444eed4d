// The counters a row takes from all the threads of its benchmark and from
// the run's bandwidth ceiling.  Google Benchmark sums each counter over the
// threads: the per-thread figures are marked to be averaged over them, and
// the spread over threads and the DRAM ceiling's share are set by thread 0
// alone, once it has every thread's figures: among them
// threads_bytes_per_second, the threads' own rates added up, which the
// report makes the row's bytes_per_second (UseThreadsRate in report.cpp).
#pragma once

#include <cstddef>

#include <benchmark/benchmark.h>

#include "context.h"
#include "measure.h"

// What a thread's timing of a benchmark gave: its result, and the bytes of
// one call (0 when it has no figure).
struct Timed {
  PairedResult result;
  double bytesPerCall = 0;
};

// With --threads: the counters averaged over threads, thread_cycles_low and
// thread_cycles_high (the fewest and most ticks per call of any thread);
// at a DRAM working set: bandwidth_share, the row's bytes per second over
// the ceiling for its thread count.  Neither: nothing.  Every thread calls
// it once per run of the benchmark, after an error too (having skipped,
// it ends Google Benchmark's loop first, which the other threads wait on).
void ThreadCounters(benchmark::State& state, RunContext& run, size_t id, const Timed& timed);
