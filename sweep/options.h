// copysweep's own options: what to time, where, and how.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "timing.h"

// The largest size a list accepts: 1 GiB.
inline constexpr uint64_t MaxSweepSize = uint64_t{1} << 30;

struct Options {
  Serialisation serialisation = Serialisation::Lfence;
  bool cold = false;
  uint64_t coldBytes = 0;              // --cold-bytes: the cold region; 0: from the cache
  bool shiftPinned = false;            // --shift=N (--aliased is --shift=0)
  uint64_t shift = 0;                  //   the destination's distance within its page
  bool shiftSweep = false;             // --shift-sweep=SIZE:DST/SRC: every distance
  uint64_t shiftSweepSize = 2048, shiftSweepDst = 7, shiftSweepSrc = 8;
  std::vector<uint64_t> gridSizes;     // --grid: 16 x 16 offsets at each
  std::vector<uint64_t> curveSizes;    // --sizes: offsets 0/0 and 7/8 at each
  std::vector<uint64_t> latencySizes;  // --latency=SIZES: dependent calls at 0/0
  std::string distributions;           // --distribution=LIST
  uint64_t seed = 1;                   // --seed: the replay's draw
  bool fixedOffsets = false;           // --offsets=DST/SRC: every replayed call there
  uint64_t replayDst = 0, replaySrc = 0;
  double warmupSeconds = 0.1;          // --warmup=SECONDS before each benchmark
  std::string baseline = "memcpy";     // --baseline=ROUTINE
  bool defaults = true;                // nothing chosen: the default set
};

extern const char* const Usage;

// Takes copysweep's own options out of argv, leaving Google Benchmark's
// (--benchmark_*, --help) for it.  On a bad option or value returns false
// with one line in `error` that names it.
bool ParseOptions(int& argc, char** argv, Options& options, std::string& error);
