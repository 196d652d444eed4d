// Where the sweep's copies go: page-aligned source and destination areas,
// hot (one slot used by every call) or cold (a region larger than the
// last-level cache, walked slot by slot), and the destination's distance
// from the source within a page.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options.h"

inline constexpr uint64_t Page = 4096;
inline constexpr uint64_t Canary = 64;
inline constexpr uint64_t ShiftStep = 64;

// The distances (bytes, beyond the offsets within 16-byte blocks) from the
// source's place in its page to the destination's.  Spread: every multiple
// of 64 but 0, so that a figure is the mean over the placements a program
// meets and 4 KiB aliasing only comes on request; pinned: the one asked for.
std::vector<uint64_t> PlacementShifts(const Options& options);
std::string PlacementRule(const Options& options);

// Hot, a copy's figure depends on the physical pages its two buffers got
// (memcpy at 2048 bytes, 7/8, read 27.3 ticks in some mappings and 32 to
// 35 in others, for a whole run at a time), so that one mapping would make
// one run disagree with the next.  Hot points of up to HotSpreadLargest
// bytes rotate their pairs through areas mapped apart, as many as keep
// their bytes in L1 together (16 KiB of copies, at most HotAreas), so that
// every figure is the mean over those mappings; and each time a benchmark
// runs (each repetition) the areas get other physical pages, so that
// repetitions meet mappings of their own and their spread tells how far
// mappings move a figure.
//
// The pages come from a pool of HotPoolPages, drawn at random for every
// page of every area each time: the kernel hands a process's freed pages
// back to its next mappings, so that unmapping and mapping anew would
// only move a few pages from area to area, and every repetition of a
// process would meet the same pages while the next process met others.
inline constexpr uint64_t HotAreas = 8;
inline constexpr uint64_t HotSpreadLargest = 8192;
inline constexpr uint64_t HotPoolPages = 1024;

// Pages of memory that can be mapped anywhere, any page at any place: a
// memory file of `pages` pages, each touched once.  Draw() maps pages of
// it at an area's place, each drawn at random from those not drawn since
// the last NewDraw(), so that no two places of one draw share a page.
struct PlatformPool;
class PagePool {
 public:
  explicit PagePool(uint64_t pages);
  ~PagePool();
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;
  void NewDraw();
  void Draw(uint8_t* at, uint64_t bytes);

 private:
  PlatformPool* pool_ = nullptr;  // the system's pages of the pool
  std::vector<uint32_t> order_;  // the pool's pages, shuffled at each NewDraw
  size_t next_ = 0;
  uint64_t state_ = 0x9e3779b97f4a7c15;  // the shuffle's generator
};
class Buffers {
 public:
  // Areas for copies of up to `largest` bytes at any offset and shift;
  // `region` bytes in all (source and destination) when cold, 0 when hot.
  Buffers(uint64_t largest, uint64_t region);
  ~Buffers();
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;

  uint64_t Slots() const { return slots_; }
  uint64_t RegionBytes() const { return 2 * bytes_; }
  // Hot, the areas a point of `size` bytes rotates through (1 when cold,
  // or above HotSpreadLargest: then slot 0); slots 1 to HotAreasFor(size)
  // of Source and Dest are those areas, mapped apart.
  uint64_t HotAreasFor(uint64_t size) const {
    if (slots_ > 1 || size > HotSpreadLargest) return 1;
    return std::clamp<uint64_t>(16384 / std::max<uint64_t>(size, 1), 1, spread_.size());
  }
  // Hot, the areas mapped anew: other pages drawn from the pool, the same
  // contents.
  void RemapHotAreas();
  // Where COPYSWEEP_DRAWS names a file: a line appended to it of the pool's
  // pages that the areas a point of `size` bytes rotates through hold now,
  // as the system maps them ("BENCHMARK<tab>source 12,907,... dest
  // 3,55,...<tab>...", no area above HotSpreadLargest), to check the draw
  // by; nothing otherwise.
  void RecordDraw(const std::string& benchmark, uint64_t size) const;
  const uint8_t* Source(uint64_t slot, uint64_t offset) const {
    if (slots_ == 1 && slot > 0) return spread_[slot - 1].source + Page + offset;
    return source_ + slot * slot_ + Page + offset;
  }
  uint8_t* Dest(uint64_t slot, uint64_t offset, uint64_t shift) const {
    if (slots_ == 1 && slot > 0) return spread_[slot - 1].dest + Page + shift + offset;
    return dest_ + slot * slot_ + Page + shift + offset;
  }

 private:
  struct Area {
    uint8_t* source;
    uint8_t* dest;
  };
  uint64_t slot_ = 0, slots_ = 0, bytes_ = 0, spreadBytes_ = 0;
  uint8_t* source_ = nullptr;
  uint8_t* dest_ = nullptr;
  std::vector<Area> spread_;  // hot: the areas after the first, each mapped apart
  std::unique_ptr<PagePool> pool_;  // hot: where the areas' pages come from
  void DrawHotAreas();
};

// Page-aligned, readable and writable, touched once so that no timed call
// takes a first-touch fault, between two no-access pages; exits with a
// message when there is no memory.
uint8_t* MapArea(uint64_t bytes);
void UnmapArea(uint8_t* area, uint64_t bytes);
// The source pattern: every byte differs from the 16 on either side of it,
// so that a copy from an offset up to 16 bytes wrong shows.
void FillSource(uint8_t* area, uint64_t bytes);

// A copy once as the timing code calls it, with the bytes around the
// destination set to a canary, twice with two canaries; returns what is
// wrong, or "".
// `probed`: the first call through the check's probe, so that a register
// or flag it did not keep is named (a replay probes one call of each size).
std::string CheckOneCopy(void (*fn)(), uint8_t* dest, const uint8_t* source, uint64_t size,
                         bool probed = true);
