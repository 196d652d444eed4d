#include "placement.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "timing.h"

std::vector<uint64_t> PlacementShifts(const Options& options) {
  if (options.shiftPinned) return {options.shift};
  std::vector<uint64_t> shifts;
  for (uint64_t shift = ShiftStep; shift < Page; shift += ShiftStep) shifts.push_back(shift);
  return shifts;
}

std::string PlacementRule(const Options& options) {
  if (options.shiftPinned && options.shift == 0)
    return "shift 0: destination at the source's place within its page (4 KiB aliased)";
  if (options.shiftPinned)
    return "shift " + std::to_string(options.shift) +
           ": destination that many bytes further within its page than the source";
  return "spread: batches rotate through shifts 64, 128, ..., 4032 (every multiple of 64 "
         "bytes but 0) of the destination within its page, the same for every routine";
}

uint8_t* MapArea(uint64_t bytes) {
  // A no-access page on either side, so that a copy past either end of the
  // area faults instead of writing into whatever lies beside it.
  void* area = mmap(nullptr, bytes + 2 * Page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED ||
      mprotect(static_cast<uint8_t*>(area) + Page, bytes, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "copysweep: cannot map %llu bytes: %s\n",
                 static_cast<unsigned long long>(bytes), std::strerror(errno));
    std::exit(1);
  }
  uint8_t* usable = static_cast<uint8_t*>(area) + Page;
  std::memset(usable, 0, bytes);
  return usable;
}

void UnmapArea(uint8_t* area, uint64_t bytes) { munmap(area - Page, bytes + 2 * Page); }

void FillSource(uint8_t* area, uint64_t bytes) {
  for (uint64_t i = 0; i < bytes; ++i) area[i] = static_cast<uint8_t>(i * 7 + 1 + (i >> 8));
}

Buffers::Buffers(uint64_t largest, uint64_t region) {
  // A page ahead, the copy, the largest shift and offset, the canaries.
  slot_ = ((largest + 2 * Canary + Page + 16) / Page + 2) * Page;
  slots_ = region > 0 ? std::max<uint64_t>(2, region / (2 * slot_) + 1) : 1;
  bytes_ = slot_ * slots_;
  source_ = MapArea(bytes_);
  dest_ = MapArea(bytes_);
  FillSource(source_, bytes_);
  if (slots_ > 1) return;
  spreadBytes_ = ((std::min(largest, HotSpreadLargest) + 2 * Canary + Page + 16) / Page + 2) * Page;
  spread_.resize(HotAreas);
  for (Area& area : spread_) {
    area = {MapArea(spreadBytes_), MapArea(spreadBytes_)};
    FillSource(area.source, spreadBytes_);
  }
}

void Buffers::RemapHotAreas() {
  for (Area& area : spread_) {
    // The new pages first, so that the old ones are not simply handed back.
    const Area fresh{MapArea(spreadBytes_), MapArea(spreadBytes_)};
    FillSource(fresh.source, spreadBytes_);
    UnmapArea(area.source, spreadBytes_);
    UnmapArea(area.dest, spreadBytes_);
    area = fresh;
  }
}

Buffers::~Buffers() {
  UnmapArea(source_, bytes_);
  UnmapArea(dest_, bytes_);
  for (const Area& area : spread_) {
    UnmapArea(area.source, spreadBytes_);
    UnmapArea(area.dest, spreadBytes_);
  }
}

std::string CheckOneCopy(void (*fn)(), uint8_t* dest, const uint8_t* source, uint64_t size) {
  for (const uint8_t canary : {uint8_t{0xA5}, uint8_t{0x5A}}) {
    std::memset(dest - Canary, canary, size + 2 * Canary);
    CallOnce(fn, dest, source, size);
    if (std::memcmp(dest, source, size) != 0) {
      uint64_t i = 0;
      while (dest[i] == source[i]) ++i;
      return "byte " + std::to_string(i) + " wrong";
    }
    for (uint64_t i = 1; i <= Canary; ++i) {
      if (dest[-static_cast<int64_t>(i)] != canary)
        return "wrote " + std::to_string(i) + " bytes before the destination";
      if (dest[size + i - 1] != canary)
        return "wrote " + std::to_string(i) + " bytes after the destination";
    }
  }
  return {};
}
