// copysweep's own options: what to time, where, and how.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "timing.h"

// The largest size a list accepts: 1 GiB.
inline constexpr uint64_t MaxSweepSize = uint64_t{1} << 30;
// The bounds of --cold-bytes: 1 MiB to 16 GiB.
inline constexpr uint64_t MinColdBytes = uint64_t{1} << 20;
inline constexpr uint64_t MaxColdBytes = uint64_t{16} << 30;
// The bounds of a --working-set of bytes (source and destination together):
// a page to 16 GiB.
inline constexpr uint64_t MinWorkingSetBytes = uint64_t{4} << 10;
inline constexpr uint64_t MaxWorkingSetBytes = uint64_t{16} << 30;
// The most threads --threads takes, before the process's cores limit it.
inline constexpr uint64_t MaxThreads = 4096;
// The bounds of --shift (a distance within a 4 KiB page), of the offsets
// (within a 16-byte block) and of --warmup (seconds).
inline constexpr uint64_t MaxShift = 4095;
inline constexpr uint64_t MaxOffset = 15;
inline constexpr double MaxWarmupSeconds = 10;

// A routine of the user's own, from a shared object (--routine).
struct RoutineSpec {
  std::string path;       // the shared object
  std::string symbol;     // a function with memcpy's signature
  std::string name;       // how results name it (default: the symbol)
  bool overlapping = false;  // :memmove: it must handle overlapping ranges
};

// One item of --working-set: a cache level, DRAM, or a number of bytes.
enum class Level { L1, L2, Llc, Dram, Bytes };
struct WorkingSetRequest {
  Level level = Level::L1;
  uint64_t bytes = 0;  // for Level::Bytes
  std::string name;    // as the benchmark names show it: L1, L2, LLC, DRAM or the bytes
};

// Fresh processes a timed run takes, one after another, unless --processes
// says otherwise (--threads: one), and the minimum time (of measured copy
// time) of each benchmark in each of them unless --benchmark_min_time says
// otherwise.  The figures move from process to process five times as far as
// within one (their spread is the pages, places and states each process
// meets, not the length of its batches), so that many short processes
// make a narrower interval than a few long ones in the same time (see
// docs/method.md, Processes).  But the default is four of 0.0025 s: two
// runs of ten processes, each interval narrower than the host's drift
// between runs, were called changed by a comparison of one build with
// itself in 2 of 5 pairs (4.6 and 5.7% of their benchmarks), four
// processes in none (docs/method.md, Processes).  Nor does a process split
// a benchmark's time into repetitions: a process's repetitions fall in one
// of a routine's two levels together, so they mix nothing, and the large
// copies and replays read wider for the shorter repetitions (same place).
constexpr uint64_t DefaultProcesses = 4;
constexpr const char* ProcessMinTime = "0.0025";
constexpr const char* OneProcessMinTime = "0.01";
constexpr uint64_t MaxProcesses = 100;

struct Options {
  Serialisation serialisation = Serialisation::Lfence;
  bool cold = false;
  uint64_t coldBytes = 0;              // --cold-bytes: the cold region; 0: from the cache
  bool shiftPinned = false;            // --shift=N (--aliased is --shift=0)
  bool shiftGiven = false, aliased = false;  // which of the two was given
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
  double warmupSeconds = 0.1;          // --warmup=SECONDS: at the start and after pauses
  std::string baseline = "memcpy";     // --baseline=ROUTINE
  bool defaults = true;                // nothing chosen: the default set
  std::vector<WorkingSetRequest> workingSets;  // --working-set=LIST, each in turn
  std::vector<uint64_t> threads;       // --threads=LIST, in order; 0 is "all"
  std::vector<RoutineSpec> routines;   // --routine=PATH:SYMBOL[:memmove][=NAME], each
  bool checkOnly = false;              // --check: the conformance checks alone
  bool quiet = false;                  // --quiet: no progress line
  bool listOnly = false;               // --benchmark_list_tests: names only
  bool seedGiven = false;              // --seed was given
  uint64_t repetitions = 1;            // --benchmark_repetitions
  double minTime = 0;                  // --benchmark_min_time in seconds; 0: the default
  uint64_t processes = DefaultProcesses;  // --processes=N: fresh processes of the run
  bool processesGiven = false;         // --processes was given
  uint64_t asProcess = 0, ofProcesses = 0;  // --as-process=I/N: the I-th of a run's N

  // Google Benchmark's flags that copysweep's reporters follow, read from
  // the command line (the last one wins) or from their environment
  // variables (BENCHMARK_OUT, ...), as Google Benchmark reads them.
  std::string benchmarkOut;                // --benchmark_out: the file; empty: none
  std::string benchmarkOutFormat = "json"; // --benchmark_out_format
  bool outFormatGiven = false;             // --benchmark_out_format on the command line
  bool interleaved = false;                // --benchmark_enable_random_interleaving
};


// What --help prints before Google Benchmark's own help: every option of the
// table in options.cpp with its default, the environment and the exit statuses.
std::string Usage();

// Takes copysweep's own options out of argv, leaving Google Benchmark's
// (--benchmark_*, --help) for it, and checks the values of those of Google
// Benchmark's flags that it would refuse by printing its help and exiting 0.
// On a bad option or value returns false with one line in `error` that
// names the option, the value and the limit.
bool ParseOptions(int& argc, char** argv, Options& options, std::string& error);
