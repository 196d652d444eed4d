/*
 * Turns requested working sets into byte sizes, repeats a benchmark plan over them, and lays out
 * the shuffled calls that walk such a region. Sizes come first, since the plan's copies carry an
 * index into the resolved list and the size test there needs the bytes. A region is then mapped
 * from one set's bytes, the walk is built over its two halves, and its first calls can be checked
 * before timing. The same stride and place count serve both the plan's filter and the walk, so a
 * point that passes the filter has at least two places.
 */
#include "workingset.h"

#include <algorithm>
#include <random>

#include "cache.h"
#include "placement.h"

namespace {

constexpr uint64_t CheckedPlaces = 64;

std::string Kibibytes(uint64_t bytes) { return std::to_string(bytes >> 10) + " KiB"; }

}  // namespace

bool ResolveWorkingSets(const Options& options, const std::string& directory,
                        std::vector<WorkingSet>& sets, std::string& error) {
  for (const WorkingSetRequest& request : options.workingSets) {
    // A size given in bytes matches none of the branches below and keeps these values.
    WorkingSet set{request.name, request.level, request.bytes, "--working-set"};
    uint64_t cache = 0;
    if (request.level == Level::L1 || request.level == Level::L2) {
      const int level = request.level == Level::L1 ? 1 : 2;
      cache = ReadCacheLevel(directory, level);
      set.source = "half the " + Kibibytes(cache) + " L" + std::to_string(level) + " (" +
                   directory + ")";
    } else if (request.level == Level::Llc) {
      const LastLevelCache found = ReadCacheDirectory(directory);
      cache = found.bytes;
      set.source = "half the " + Kibibytes(cache) + " L" + std::to_string(found.level) + " (" +
                   found.source + ")";
    } else if (request.level == Level::Dram) {
      set.bytes = ColdRegionBytes(options);
      set.source = "the cold region: " + ColdRegionSource(options);
    }
    if (request.level == Level::L1 || request.level == Level::L2 || request.level == Level::Llc) {
      // Zero bytes stands for a cache that was not found. Sets resolved before the failing one
      // stay in `sets`.
      if (cache == 0) {
        error = "copysweep: --working-set=" + request.name + ": " + directory +
                " describes no such cache on this machine";
        return false;
      }
      // A 48 KiB L1 gives a set of 24 KiB, so 12 KiB each for source and destination.
      set.bytes = cache / 2;
    }
    sets.push_back(set);
  }
  return true;
}

uint64_t WalkStride(uint64_t size) { return (size + 16 + MaxOffset + 63) / 64 * 64; }

uint64_t WalkPlaces(uint64_t half, uint64_t size) {
  return std::min(half / WalkStride(size), MaxWalkPlaces);
}

std::vector<PlannedBenchmark> AtWorkingSets(const std::vector<PlannedBenchmark>& plan,
                                            const std::vector<WorkingSet>& sets,
                                            size_t& skipped) {
  std::vector<PlannedBenchmark> walked;
  skipped = 0;
  for (size_t s = 0; s < sets.size(); ++s) {
    for (const PlannedBenchmark& planned : plan) {
      // Replayed benchmarks have no single size to test. A point too large for two sets adds two
      // to `skipped`.
      if (!planned.replay && WalkPlaces(sets[s].bytes / 2, planned.point.size) < 2) {
        ++skipped;
        continue;
      }
      PlannedBenchmark at = planned;
      at.workingSet = static_cast<int>(s);
      at.name += "/ws:" + sets[s].name;
      walked.push_back(at);
    }
  }
  return walked;
}

WalkRegion::WalkRegion(uint64_t bytes) {
  // With a half of 4 pages the mapping is 7 pages; one byte more makes it 8.
  half_ = bytes / 2;
  // A page ahead (the canaries of the first place), the half, then the
  // largest shift and offset and the canaries after the last place.
  bytes_ = (half_ + 3 * Page - 1) / Page * Page + Page;
  source_ = MapArea(bytes_);
  dest_ = MapArea(bytes_);
  FillSource(source_, bytes_);
}

WalkRegion::~WalkRegion() {
  UnmapArea(source_, bytes_);
  UnmapArea(dest_, bytes_);
}

std::vector<ReplayCall> BuildWalk(const WalkRegion& region, const Point& point,
                                  const std::vector<uint64_t>& shifts, uint64_t seed,
                                  uint32_t calls) {
  const uint64_t places = WalkPlaces(region.Half(), point.size);
  // Places spread over the whole half when there are more than MaxWalkPlaces.
  const uint64_t spacing = region.Half() / places / 64 * 64;
  std::vector<uint64_t> order(places);
  for (uint64_t i = 0; i < places; ++i) order[i] = i;
  // The size is part of the seed but the offsets are not, so points of one size share an order in
  // regions of equal size.
  std::seed_seq seeds{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                      static_cast<uint32_t>(point.size), static_cast<uint32_t>(point.size >> 32)};
  std::mt19937_64 generator(seeds);
  for (uint64_t i = places - 1; i > 0; --i) {
    // Fisher-Yates from 53 bits of the generator, the same on every library.
    const uint64_t j = static_cast<uint64_t>(static_cast<double>(generator() >> 11) * 0x1.0p-53 *
                                             static_cast<double>(i + 1));
    std::swap(order[i], order[j]);
  }
  // For 1000 places and batches of 300 the length is 1200, and 75 lead calls follow; the last
  // batch starts at 900 and reads 375 calls, ending exactly at 1275.
  const uint64_t length = (std::max<uint64_t>(places, 2 * uint64_t{calls}) + calls - 1) / calls * calls;
  std::vector<ReplayCall> walk;
  walk.reserve(length + LeadCalls(calls));
  for (uint64_t j = 0; j < length; ++j) {
    const uint64_t place = order[j % places];
    // Chosen by place, not by position in the walk, so a place visited again has the same
    // destination.
    const uint64_t shift = point.ownShift ? point.shift : shifts[place % shifts.size()];
    uint8_t* dest = region.DestBase() + place * spacing + shift + point.dst;
    const uint8_t* source = region.SourceBase() + place * spacing + point.src;
    walk.push_back({dest, source, point.size, point.size > 0 ? dest + point.size - 1 : dest - 1});
  }
  for (uint32_t j = 0; j < LeadCalls(calls); ++j) walk.push_back(walk[j]);
  return walk;
}

std::string CheckWalk(SweepFn fn, const std::vector<ReplayCall>& walk, uint64_t places) {
  // The first `places` calls are all at different places; later ones only repeat them.
  for (uint64_t i = 0; i < std::min({places, CheckedPlaces, uint64_t{walk.size()}}); ++i) {
    const ReplayCall& call = walk[i];
    const std::string wrong = CheckOneCopy(fn, static_cast<uint8_t*>(call.dest),
                                           static_cast<const uint8_t*>(call.source), call.count);
    if (!wrong.empty()) return "walk call " + std::to_string(i) + ": " + wrong;
  }
  return {};
}

// These words restate the halving, the stride's rounding and the limit of two copies coded above,
// and must change with them.
std::string WorkingSetRule() {
  return "each benchmark once per working set, its calls walking the set's region (source half, "
         "destination half, places a whole number of cache lines apart that hold the copy and "
         "its offsets) in a seeded shuffled order, so that no prefetcher learns the walk; "
         "batches of a point's calls at consecutive places of the walk, distributions' calls "
         "drawn over the region; L1, L2, LLC: half the cache, so that the set stays in it; "
         "DRAM: the cold region; a point of which the region holds fewer than two copies is "
         "not run at that set";
}
