// What every benchmark of one run reads and leaves: made by RunSweep once the
// options, routines and distributions are checked, before anything is
// registered, and captured by each registered benchmark.  Nothing of a run
// lives anywhere else.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bandwidth.h"
#include "distribution.h"
#include "loaded.h"
#include "measure.h"
#include "options.h"
#include "placement.h"
#include "plan.h"
#include "replay.h"
#include "sweep.h"
#include "thread_places.h"
#include "threads.h"
#include "verdicts.h"
#include "workingset.h"

// A built-in routine that this run leaves out, and why: "this processor has
// no AVX-512F", or what the feature mask took away.
struct SkippedRoutine {
  std::string name, reason;
};

struct RunContext {
  Options options;
  std::deque<LoadedRoutine> loaded;          // --routine's, which routines' names point into
  std::vector<SweepRoutine> routines;        // those this processor runs
  std::vector<SkippedRoutine> skipped;       // each built-in one not run, with why
  // Per routine: why it is not timed (its checks' first failure, which its
  // benchmarks end with), or "".
  std::vector<std::string> refused;
  std::vector<PlannedBenchmark> plan;        // every benchmark, in order
  std::vector<bool> selected;                // per planned benchmark: --benchmark_filter runs it
  std::vector<bool> checked;                 // per planned benchmark: its copies checked
  // What the check of a routine's replay of a sequence found ("" when
  // right), made once for both forms, which replay the same calls.
  std::map<std::pair<size_t, size_t>, std::string> replayChecks;

  // Where the copies go.
  std::unique_ptr<Buffers> buffers;
  std::vector<uint64_t> shifts;              // the destination's distances within its page
  std::unique_ptr<ReplayArea> replayArea;
  std::vector<ReplaySequence> sequences;     // one per distribution, in the plan's order
  std::vector<std::string> distributionFiles;  // the file each was read from
  std::vector<Distribution> distributions;   // what the sequences are drawn from
  std::vector<WorkingSet> workingSets;       // --working-set's, in order

  // --threads: the cores in the order threads take them, the thread counts,
  // each benchmark thread's places (thread 0's the run's), what the threads
  // of a benchmark hand on to thread 0, and the bandwidth ceiling.
  std::vector<int> cores;
  std::vector<int> threadCounts;             // empty without --threads
  std::vector<std::unique_ptr<ThreadPlaces>> places;
  ThreadGather gather;
  Ceiling ceiling;

  // How they are timed.
  uint64_t tscHz = 0;
  uint64_t counterStep = 1;                  // the counter advances in steps of this many ticks
  Pairing pairing;                           // the baseline, warm-up, clock, serialisation
  InterruptRule interrupts;                  // the run's part: slack, overhead, gap
  double startTicksPerCoreCycle = 0;
  double endTicksPerCoreCycle = 0;           // at the end, once measured
  // The store limit (core cycles for 2048 bytes of the widest stores): its
  // ticks as the calibration measures them, at the start and at the end.
  std::function<double()> storeLimitTicks;
  double startStoreLimitCycles = 0;
  double endStoreLimitTicks = 0;
  double endStoreLimitCycles = 0;
  int storeWidth = 0;                        // the widest store's bytes
  double linearityError = 0;                 // the calibration's, signed
  double floorTicks = 0;                     // calibration/floor's figure
  // What the run read of the machine, and its verdicts (verdicts.h):
  // made at the end, once.
  ProcessReadings readings;
  std::vector<Verdict> verdicts;

  // What the benchmarks hand on to each other.
  RunTrail trail;
};
