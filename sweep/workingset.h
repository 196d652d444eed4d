// --working-set: every benchmark once per requested region, its calls
// walking places over the region in a shuffled order.  A level's region is
// half its cache, source and destination together, so that the walk stays
// in that cache and not in the one below it, with room beside it for the
// walk's list of calls, the stack and the code; DRAM's is the cold region.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "plan.h"
#include "platform.h"
#include "timing.h"

// The most places a walk has: beyond these, places are spread further apart
// than a call needs, so that the list of calls stays a few MiB.
inline constexpr uint64_t MaxWalkPlaces = uint64_t{1} << 18;

struct WorkingSet {
  std::string name;     // L1, L2, LLC, DRAM or the bytes, as in "/ws:NAME"
  Level level = Level::L1;
  uint64_t bytes = 0;   // source and destination together
  std::string source;   // where the bytes come from, in words
};

// The bytes of each requested set from the caches that `directory`
// describes (SystemCacheDescription); false with one line in `error` for a
// cache level it does not describe.
bool ResolveWorkingSets(const Options& options, const std::string& directory,
                        std::vector<WorkingSet>& sets, std::string& error);

// The distance between two places of a walk of copies of `size` bytes: the
// copy and its offsets, in whole cache lines.
uint64_t WalkStride(uint64_t size);
// The places of such a walk in `half` bytes (a half of the region), at
// most MaxWalkPlaces; a region holds a point when there are at least two.
uint64_t WalkPlaces(uint64_t half, uint64_t size);

// Each planned benchmark once per set in turn, "/ws:NAME" after its name;
// a point whose set holds fewer than two of its copies is left out, and
// counted in `skipped`.
std::vector<PlannedBenchmark> AtWorkingSets(const std::vector<PlannedBenchmark>& plan,
                                            const std::vector<WorkingSet>& sets,
                                            size_t& skipped);

// One thread's region of a working set: a source half and a destination
// half, mapped and first touched by the thread that makes it, so that its
// pages are on that thread's node.
class WalkRegion {
 public:
  explicit WalkRegion(uint64_t bytes);
  ~WalkRegion();
  WalkRegion(const WalkRegion&) = delete;
  WalkRegion& operator=(const WalkRegion&) = delete;

  uint64_t Half() const { return half_; }
  const uint8_t* SourceBase() const { return source_ + 4096; }
  uint8_t* DestBase() const { return dest_ + 4096; }

 private:
  uint64_t half_ = 0, bytes_ = 0;
  uint8_t* source_ = nullptr;
  uint8_t* dest_ = nullptr;
};

// The calls of a point's walk, for batches of `calls`: the places in an
// order shuffled by `seed` (a permutation, so that the hardware prefetcher
// finds no stride to learn), the source at the point's offset, the
// destination at its offset and at the distance within its page that the
// place's turn through `shifts` gives (or the point's own shift); the
// places again until there are at least two batches, to whole batches,
// then the first LeadCalls(calls) calls again, so that a batch may start
// at any batch boundary.
std::vector<ReplayCall> BuildWalk(const WalkRegion& region, const Point& point,
                                  const std::vector<uint64_t>& shifts, uint64_t seed,
                                  uint32_t calls);

// The walk's first calls (up to 64 places) once each, checked; "" or what
// is wrong, naming the call.
std::string CheckWalk(SweepFn fn, const std::vector<ReplayCall>& walk, uint64_t places);

// The context's words for how the walks are made.
std::string WorkingSetRule();
