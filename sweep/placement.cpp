/*
 * Decides how far a destination sits from its source within a page, provides the memory for the
 * copies and checks single copies for correctness. Buffers maps one source and one destination
 * area and divides them into slots; when hot, it also maps smaller area pairs, whose pages
 * PagePool supplies. Each redraw shuffles the pool once, maps its pages over every pair and then
 * writes the contents again. Failures to get memory end the process with status 1, so callers get
 * no error to handle.
 */
#include "placement.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conformance.h"
#include "platform.h"
#include "timing.h"

std::vector<uint64_t> PlacementShifts(const Options& options) {
  if (options.shiftPinned) return {options.shift};
  std::vector<uint64_t> shifts;
  for (uint64_t shift = ShiftStep; shift < Page; shift += ShiftStep) shifts.push_back(shift);
  return shifts;
}

// The text states the range that PlacementShifts computes from ShiftStep and Page, 63 shifts in
// all, as literals, so a change to either constant must be made here too.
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
  std::string error;
  uint8_t* usable = PlatformMapGuarded(bytes, error);
  if (usable == nullptr) {
    std::fprintf(stderr, "copysweep: cannot map %llu bytes: %s\n",
                 static_cast<unsigned long long>(bytes), error.c_str());
    std::exit(1);
  }
  std::memset(usable, 0, bytes);
  return usable;
}

void UnmapArea(uint8_t* area, uint64_t bytes) { PlatformUnmapGuarded(area, bytes); }

void FillSource(uint8_t* area, uint64_t bytes) {
  // Since 7 is odd, i * 7 alone would repeat every 256 bytes; the i >> 8 term moves each block on
  // by one, so byte 0 holds 1 and byte 256 holds 2.
  for (uint64_t i = 0; i < bytes; ++i) area[i] = static_cast<uint8_t>(i * 7 + 1 + (i >> 8));
}

namespace {

[[noreturn]] void NoMemory(const std::string& error) {
  std::fprintf(stderr, "copysweep: %s\n", error.c_str());
  std::exit(1);
}

}  // namespace

PagePool::PagePool(uint64_t pages) {
  std::string error;
  pool_ = PlatformPoolOpen(pages, error);
  if (pool_ == nullptr) NoMemory(error);
  order_.resize(pages);
  for (uint32_t page = 0; page < pages; ++page) order_[page] = page;
  // Marks the pool as used up, so a Draw before the first NewDraw stops with a message instead of
  // handing out pages unshuffled.
  next_ = order_.size();
}

PagePool::~PagePool() { PlatformPoolClose(pool_); }

void PagePool::NewDraw() {
  // Fisher-Yates with splitmix64: every order of the pages alike.
  for (size_t i = order_.size() - 1; i > 0; --i) {
    // The state carries over from draw to draw, so each shuffle continues the sequence instead of
    // repeating the last one.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    std::swap(order_[i], order_[(z ^ (z >> 31)) % (i + 1)]);
  }
  next_ = 0;
}

void PagePool::Draw(uint8_t* at, uint64_t bytes) {
  // Only whole pages are mapped, so bytes should be a multiple of Page, as spreadBytes_ is.
  for (uint64_t page = 0; page < bytes / Page; ++page) {
    if (next_ == order_.size())
      NoMemory("cannot draw " + std::to_string(bytes) + " bytes from the pool of hot pages");
    std::string error;
    if (!PlatformPoolPlace(pool_, order_[next_++], at + page * Page, error)) NoMemory(error);
  }
}

Buffers::Buffers(uint64_t largest, uint64_t region) {
  // A page ahead, the copy, the largest shift and offset, the canaries.
  slot_ = ((largest + 2 * Canary + Page + 16) / Page + 2) * Page;
  // At least two slots when cold, because the other methods take a single slot to mean hot. For
  // largest = 2048, slot_ is (6288 / 4096 + 2) pages, or 12288 bytes.
  slots_ = region > 0 ? std::max<uint64_t>(2, region / (2 * slot_) + 1) : 1;
  bytes_ = slot_ * slots_;
  source_ = MapArea(bytes_);
  dest_ = MapArea(bytes_);
  FillSource(source_, bytes_);
  // Cold buffers keep spread_ empty and pool_ null, which RemapHotAreas and RecordDraw test for.
  if (slots_ > 1) return;
  spreadBytes_ = ((std::min(largest, HotSpreadLargest) + 2 * Canary + Page + 16) / Page + 2) * Page;
  spread_.resize(HotAreas);
  for (Area& area : spread_) area = {MapArea(spreadBytes_), MapArea(spreadBytes_)};
  pool_ = std::make_unique<PagePool>(HotPoolPages);
  DrawHotAreas();
}

void Buffers::RemapHotAreas() {
  if (pool_) DrawHotAreas();
}

// Each area keeps its place and its guard pages; its pages are drawn anew.
void Buffers::DrawHotAreas() {
  // One shuffle serves all the areas; another between them could give two areas the same page.
  pool_->NewDraw();
  for (Area& area : spread_) {
    pool_->Draw(area.source, spreadBytes_);
    pool_->Draw(area.dest, spreadBytes_);
    // The drawn pages still hold what their previous place left in them, perhaps a destination's
    // bytes, so both sides are rewritten after mapping.
    FillSource(area.source, spreadBytes_);
    std::memset(area.dest, 0, spreadBytes_);
  }
}

void Buffers::RecordDraw(const std::string& benchmark, uint64_t size) const {
  // Opened at the first call and kept for the rest of the process, whichever Buffers object asks.
  static std::FILE* const table = [] {
    const char* path = std::getenv("COPYSWEEP_DRAWS");
    return path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
  }();
  if (table == nullptr || !pool_) return;
  // (Above HotSpreadLargest a point stays in the first slot, in no area.)
  const uint64_t areas = size > HotSpreadLargest ? 0 : HotAreasFor(size);
  std::string line = benchmark;
  for (uint64_t area = 0; area < areas; ++area) {
    for (const auto& [side, at] : {std::pair<const char*, const uint8_t*>{"source", spread_[area].source},
                                   {"dest", spread_[area].dest}}) {
      std::vector<int64_t> pages;
      // The line is written only once complete, so a failed lookup leaves no partial record.
      if (!PlatformPoolPagesAt(at, spreadBytes_, pages)) return;
      line += side[0] == 's' ? '\t' : ' ';
      line += side;
      for (size_t i = 0; i < pages.size(); ++i) {
        line += i ? ',' : ' ';
        line += std::to_string(pages[i]);
      }
    }
  }
  std::fprintf(table, "%s\n", line.c_str());
  std::fflush(table);
}

Buffers::~Buffers() {
  UnmapArea(source_, bytes_);
  UnmapArea(dest_, bytes_);
  for (const Area& area : spread_) {
    UnmapArea(area.source, spreadBytes_);
    UnmapArea(area.dest, spreadBytes_);
  }
}

std::string CheckOneCopy(void (*fn)(), uint8_t* dest, const uint8_t* source, uint64_t size,
                         bool probed) {
  // The fill covers the destination too. A skipped byte or stray write that happens to match one
  // canary shows against the other, as 0xA5 and 0x5A differ in every bit.
  for (const uint8_t canary : {uint8_t{0xA5}, uint8_t{0x5A}}) {
    std::memset(dest - Canary, canary, size + 2 * Canary);
    // Through the check's probe: a register or flag that the call did not
    // keep is named, not its consequence (a batch's calls keep their
    // arguments in the registers a callee keeps).
    if (probed && canary == 0xA5) {
      const std::string kept = ProbedCall(reinterpret_cast<void*>(fn), dest, source, size);
      if (!kept.empty()) return kept;
    } else {
      CallOnce(fn, dest, source, size);
    }
    if (std::memcmp(dest, source, size) != 0) {
      // The search needs no bound, since memcmp has already found a difference.
      uint64_t i = 0;
      while (dest[i] == source[i]) ++i;
      return "byte " + std::to_string(i) + " wrong";
    }
    // Works outwards from both ends, so the distance reported is that of the nearest changed byte;
    // writes more than Canary bytes away go unnoticed here.
    for (uint64_t i = 1; i <= Canary; ++i) {
      if (dest[-static_cast<int64_t>(i)] != canary)
        return "wrote " + std::to_string(i) + " bytes before the destination";
      if (dest[size + i - 1] != canary)
        return "wrote " + std::to_string(i) + " bytes after the destination";
    }
  }
  return {};
}
