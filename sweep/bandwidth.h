// The machine's copy bandwidth beyond its caches, the ceiling that a DRAM
// row's rate is a share of: memcpy over large buffers on one thread and on
// every allowed core at once, measured once per run that has --threads or
// a DRAM working set.
#pragma once

#include <cstdint>
#include <vector>

// Each measurement runs this long.
inline constexpr double CeilingSeconds = 0.3;

struct Ceiling {
  bool measured = false;
  double oneThread = 0;    // bytes copied per second
  double allThreads = 0;   // all threads together
  int threads = 0;         // how many "all" is
};

// Bytes copied per second by `threads` threads at once, all together: each
// pinned to cores[i], with a source and a destination of `bytes` / 2 each
// that it maps and touches itself, copying the whole source with memcpy
// again and again for `seconds` after they all start at once.  The calling
// thread's affinity does not change.
double CopyBandwidth(const std::vector<int>& cores, int threads, uint64_t bytes, double seconds);

// Both ceilings, over `bytes` (the DRAM working set's region) per thread.
Ceiling MeasureCeiling(const std::vector<int>& cores, uint64_t bytes);

// The ceiling for a row of `threads` threads: one thread's, all threads',
// and between them the lesser of `threads` times one thread's and all
// threads' (neither more than that many single threads nor more than the
// whole machine copies).
double CeilingFor(const Ceiling& ceiling, int threads);
