// The plan of a run: which benchmarks exist, in the order they run, each
// with its routine, form, configuration and name.  A pure step from the
// options, the routines and the distributions' names to a list; nothing is
// mapped, measured or registered here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "sweep.h"
#include "timing.h"

// A point configuration: a size, the two offsets, and the shift when one
// benchmark pins its own (the distance sweep).
struct Point {
  uint64_t size = 0, dst = 0, src = 0;
  Form form = Form::Throughput;
  bool ownShift = false;
  uint64_t shift = 0;
};

// The points the options ask for, each once, in the order they are listed:
// the default set (copybench's twelve rows, the size curve at 0/0 and 7/8,
// the latency form at a few sizes), --grid, --sizes, --latency and
// --shift-sweep.
std::vector<Point> PlanPoints(const Options& options);

struct PlannedBenchmark {
  size_t routine = 0;   // index into the run's routines
  bool replay = false;  // a replayed distribution, else a point
  Point point;          // for a point
  size_t sequence = 0;  // for a replay: index into the distributions
  Form form = Form::Throughput;
  std::string name;     // as Google Benchmark shows it, before "/manual_time"
  int workingSet = -1;  // index into the run's working sets; -1: hot or --cold
};

// Every benchmark of the run: for each routine in turn, its points, then
// each distribution in throughput and latency form.
std::vector<PlannedBenchmark> PlanRun(const Options& options,
                                      const std::vector<SweepRoutine>& routines,
                                      const std::vector<std::string>& distributions);

// The largest size of the points that `runs` selects (at least the
// calibration's 2048 bytes).
uint64_t LargestPoint(const std::vector<PlannedBenchmark>& plan, const std::vector<bool>& runs);

// What a process of a run of the planned benchmarks that `runs` selects
// will take, as a rough guide fitted to the processor time of processes
// timed at two minimum times each, of the default plan (20.9 s at 0.001
// s, 33.1 s at 0.0025 s) and of plans of 16 benchmarks (0.46 s of fixed
// cost): each point 6.9 times `minTime` (seconds of measured copying: the
// routine's batches, the baseline's, the short loops, Google Benchmark's
// trials), 0.0053 s (its brief warm-up, its hot pages drawn, the clock
// after each trial) and 0.0079 s per MiB of its size (the check at every
// place), each replay 3 times `minTime` and 0.021 s (the check of its
// sequence besides), and 0.4 s for the calibration; and the buffers it
// maps for the largest point (twice, source and destination).  `seconds`
// is once a process (the fixed cost: 12.8 s of the default plan's 20.9),
// `repeated` once a repetition.  The context's estimate_seconds_once and
// estimate_seconds_a_repetition give both for the process that ran.
struct RunEstimate {
  uint64_t benchmarks = 0;
  double seconds = 0, repeated = 0;
  uint64_t bufferBytes = 0;
};
RunEstimate EstimateRun(const std::vector<PlannedBenchmark>& plan, const std::vector<bool>& runs,
                        double minTime);
