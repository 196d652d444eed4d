// copysweep: every copy routine at any size and alignment, beside the C
// library's memcpy and memmove, on Google Benchmark.
#pragma once

#include <vector>

#include "registry.h"
#include "timing.h"

// One routine of the sweep.
struct SweepRoutine {
  const char* name;
  SweepFn fn;
  CopyNeeds needs;
  bool copies = true;  // false: a routine of known cost, not checked as a copy
  bool returnsDest = false;  // memcpy's signature: returns its destination
  bool overlapping = false;  // copies overlapping ranges as memmove does
};

// The routines of copy/, memcpy and memmove.
std::vector<SweepRoutine> StandardRoutines();

// The store-only loop of the widest stores a processor has (`widest`, what
// it runs of them): `width`-byte aligned stores over 2048 bytes, and no
// loads (store_limit.S).  Its figure is the store limit.
struct StoreLoop {
  uint32_t width;
  SweepFn fn;
};
StoreLoop StoreLoopFor(CopyNeeds widest);

// Parses the sweep's own options and Google Benchmark's, registers every
// configuration of every routine, runs them and returns the exit code.
int RunSweep(int argc, char** argv, const std::vector<SweepRoutine>& routines);
