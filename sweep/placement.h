// Where the sweep's copies go: page-aligned source and destination areas,
// hot (one slot used by every call) or cold (a region larger than the
// last-level cache, walked slot by slot), and the destination's distance
// from the source within a page.
#pragma once

#include <cstdint>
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
  const uint8_t* Source(uint64_t slot, uint64_t offset) const {
    return source_ + slot * slot_ + Page + offset;
  }
  uint8_t* Dest(uint64_t slot, uint64_t offset, uint64_t shift) const {
    return dest_ + slot * slot_ + Page + shift + offset;
  }

 private:
  uint64_t slot_ = 0, slots_ = 0, bytes_ = 0;
  uint8_t* source_ = nullptr;
  uint8_t* dest_ = nullptr;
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
std::string CheckOneCopy(void (*fn)(), uint8_t* dest, const uint8_t* source, uint64_t size);
