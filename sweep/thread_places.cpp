/*
 * Finds or builds, per benchmark thread, the memory and call lists its copies use. PlacesOf hands
 * out a ThreadPlaces whose pointers lead either to the run's shared state or to the object's own
 * members, so users need not tell them apart. SequenceOf and WalkOf then fill that object on
 * demand and keep the results for later benchmarks.
 */
#include "thread_places.h"

#include "cache.h"
#include "context.h"

namespace {

// The largest size any of the run's distributions gives weight to.
uint64_t LargestReplayed(const RunContext& run) {
  uint64_t largest = 0;
  for (const Distribution& distribution : run.distributions)
    largest = std::max(largest, LargestSize(distribution));
  return largest;
}

uint64_t ColdRegion(const RunContext& run) {
  return run.options.cold ? ColdRegionBytes(run.options) : 0;
}

}  // namespace

std::unique_ptr<ThreadPlaces> MainThreadPlaces(RunContext& run) {
  auto places = std::make_unique<ThreadPlaces>();
  places->buffers = run.buffers.get();
  places->trail = &run.trail;
  places->checked = &run.checked;
  places->replayChecks = &run.replayChecks;
  places->main = true;
  return places;
}

ThreadPlaces& PlacesOf(RunContext& run, int thread) {
  std::unique_ptr<ThreadPlaces>& slot = run.places[thread];
  if (slot) return *slot;
  slot = std::make_unique<ThreadPlaces>();
  slot->ownBuffers = std::make_unique<Buffers>(LargestPoint(run.plan, run.selected), ColdRegion(run));
  slot->buffers = slot->ownBuffers.get();
  // Thread 0's trail is the run's, which calibration/end reads.
  slot->trail = thread == 0 ? &run.trail : &slot->ownTrail;
  // A vector<bool> packs its flags into shared words, so threads marking different benchmarks in
  // one vector would still race.
  slot->ownChecked.assign(run.plan.size(), false);
  slot->checked = &slot->ownChecked;
  slot->replayChecks = &slot->ownReplayChecks;
  return *slot;
}

// Set -1 takes the first row of keys: with 3 distributions, set 1 and sequence 2 give 2 * 3 + 2 =
// 8.
size_t SequenceKey(const RunContext& run, const PlannedBenchmark& planned) {
  return static_cast<size_t>(planned.workingSet + 1) * run.distributions.size() + planned.sequence;
}

const ReplaySequence& SequenceOf(RunContext& run, ThreadPlaces& own,
                                 const PlannedBenchmark& planned) {
  const int set = planned.workingSet;
  // Thread 0's sequences beside no working set are the run's.
  if (set < 0 && own.main) return run.sequences[planned.sequence];
  const auto key = std::make_pair(set, planned.sequence);
  const auto found = own.sequences.find(key);
  if (found != own.sequences.end()) return found->second;
  // One area serves all distributions of a working set, so it is sized by the largest copy of any,
  // not by this sequence's.
  std::unique_ptr<ReplayArea>& area = set < 0 ? own.ownArea : own.areas[set];
  if (!area) {
    area = set < 0 ? std::make_unique<ReplayArea>(LargestReplayed(run), ColdRegion(run))
                   : std::make_unique<ReplayArea>(LargestReplayed(run),
                                                  run.workingSets[set].bytes, true);
  }
  // Map nodes don't move, so references returned earlier stay valid as sequences are added.
  return own.sequences[key] =
             DrawSequence(run.distributions[planned.sequence], run.options, *area, run.shifts);
}

const std::vector<ReplayCall>& WalkOf(RunContext& run, ThreadPlaces& own, size_t id,
                                      uint32_t calls) {
  // Only id is compared; calls matters just when the walk is built.
  if (own.walkId == id) return own.walk;
  const PlannedBenchmark& planned = run.plan[id];
  std::unique_ptr<WalkRegion>& region = own.regions[planned.workingSet];
  if (!region) region = std::make_unique<WalkRegion>(run.workingSets[planned.workingSet].bytes);
  // Gives up the old walk's memory before the new one is built.
  own.walk.clear();
  own.walk.shrink_to_fit();
  own.walk = BuildWalk(*region, planned.point, run.shifts, run.options.seed, calls);
  own.walkPlaces = WalkPlaces(region->Half(), planned.point.size);
  own.walkId = id;
  return own.walk;
}
