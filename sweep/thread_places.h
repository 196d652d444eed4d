// Where one benchmark thread's copies go, and what it hands on from one
// benchmark to the next.  Without --threads, the main thread (thread 0)
// has the run's buffers, sequences and trail; with it, every thread has
// its own, made by itself the first time it runs, pinned, so that no thread
// writes what another reads and its pages are on its own node (thread 0's
// trail is still the run's, which calibration/end reads).
// A working set's region, replay area and sequences are made by each
// thread the first time it runs a benchmark of that set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "measure.h"
#include "placement.h"
#include "replay.h"
#include "workingset.h"

struct RunContext;
struct PlannedBenchmark;

struct ThreadPlaces {
  bool main = false;                 // thread 0's: the run's own
  Buffers* buffers = nullptr;        // hot or --cold points
  RunTrail* trail = nullptr;         // the warm-up's state, the calibration's range
  std::vector<bool>* checked = nullptr;  // per planned benchmark: its copies checked
  // What the check of a routine's replay of a sequence found, by (routine,
  // sequence key: see SequenceOf).
  std::map<std::pair<size_t, size_t>, std::string>* replayChecks = nullptr;

  // A thread's own, past thread 0.
  std::unique_ptr<Buffers> ownBuffers;
  std::unique_ptr<ReplayArea> ownArea;
  RunTrail ownTrail;
  std::vector<bool> ownChecked;
  std::map<std::pair<size_t, size_t>, std::string> ownReplayChecks;

  // By working set: the walk's region and the replay's area; by (working
  // set or -1, distribution): the sequences drawn so far.
  std::map<int, std::unique_ptr<WalkRegion>> regions;
  std::map<int, std::unique_ptr<ReplayArea>> areas;
  std::map<std::pair<int, size_t>, ReplaySequence> sequences;

  // The walk of the benchmark this thread runs (or ran last).
  uint64_t walkId = ~uint64_t{0};
  std::vector<ReplayCall> walk;
  uint64_t walkPlaces = 0;
};

// The main thread's places without --threads: the run's, which PlaceCopies
// has made.
std::unique_ptr<ThreadPlaces> MainThreadPlaces(RunContext& run);

// The places of benchmark thread `thread`; another than 0's made now, by the
// calling thread, the first time.
ThreadPlaces& PlacesOf(RunContext& run, int thread);

// The sequence a planned replay replays in this thread, drawn now the first
// time; its key for the checks.
const ReplaySequence& SequenceOf(RunContext& run, ThreadPlaces& own,
                                 const PlannedBenchmark& planned);
size_t SequenceKey(const RunContext& run, const PlannedBenchmark& planned);

// The walk of planned point `id` at its working set in this thread, for
// batches of `calls`, built now when the thread last walked another.
const std::vector<ReplayCall>& WalkOf(RunContext& run, ThreadPlaces& own, size_t id,
                                      uint32_t calls);
