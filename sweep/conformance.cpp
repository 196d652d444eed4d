#include "conformance.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "platform.h"
#include "registry.h"

extern "C" uint32_t ConformanceProbeReadsYmmState;
extern "C" uint32_t ConformanceProbe(void* fn, void* dest, const void* source, uint64_t count);

namespace {

constexpr size_t Page = 4096;
constexpr size_t AreaPages = 20;  // 80 KiB: the largest count and its offsets
constexpr size_t Canary = 64;     // bytes checked on either side of the destination
constexpr size_t Line = 64;       // offsets are tried within a line of this many bytes
// Where copies in the middle of an area start: one line before a page
// boundary, so that all but the shortest cross it.
constexpr size_t Middle = Page - Line;
// Failures counted past the first before a routine's check stops.
constexpr uint64_t MaxFailures = 1000;

// What each bit of the probe's mask says the call did not keep (bits 12
// on: those that only Windows x64 has a callee keep).
const char* const ProbeBits[] = {"rbx",   "rbp",   "r12",   "r13",
                                 "r14",   "r15",   "rsp",   "the direction flag",
                                 "MXCSR", "the x87 control word", "the return value",
                                 "the upper YMM state", "rdi", "rsi", "xmm6", "xmm7",
                                 "xmm8",  "xmm9",  "xmm10", "xmm11", "xmm12", "xmm13",
                                 "xmm14", "xmm15", "the caller's stack above its shadow space"};
constexpr uint32_t CallerStackBit = 24;
constexpr uint32_t ReturnValueBit = 1u << 10;
constexpr uint32_t UpperYmmBit = 1u << 11;

// 7 is odd, so the 256 bytes of a block all differ. The shifted term changes the pattern from one
// block to the next, so a copy displaced by 256 shows: index 0 gives 1, index 256 gives 2.
uint8_t Pattern(size_t i) { return static_cast<uint8_t>(i * 7 + 1 + (i >> 8)); }

// The source area (read-only) and the destination area, each between
// no-access pages.
class Arena {
 public:
  // Room for the sampled cases and for a planned copy of `largest` bytes.
  explicit Arena(uint64_t largest)
      : bytes_(std::max<uint64_t>(AreaPages * Page, (largest + Canary + 2 * Page) / Page * Page)) {
    std::string error;
    source_ = PlatformMapGuarded(AreaBytes(), error);
    dest_ = PlatformMapGuarded(AreaBytes(), error);
    if (source_ == nullptr || dest_ == nullptr) return;
    for (size_t i = 0; i < AreaBytes(); ++i) source_[i] = Pattern(i);
    ready_ = PlatformReadOnly(source_, AreaBytes());
  }
  ~Arena() {
    if (source_ != nullptr) PlatformUnmapGuarded(source_, AreaBytes());
    if (dest_ != nullptr) PlatformUnmapGuarded(dest_, AreaBytes());
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  bool Ready() const { return ready_; }
  size_t AreaBytes() const { return bytes_; }
  const uint8_t* Source() const { return source_; }
  const uint8_t* SourceEnd() const { return source_ + AreaBytes(); }
  uint8_t* Dest() const { return dest_; }
  uint8_t* DestEnd() const { return dest_ + AreaBytes(); }

  // Where an address lies, in words, for a fault's report.
  std::string Place(uintptr_t at, bool write) const {
    const auto in = [&](const uint8_t* from, size_t bytes) {
      return at >= reinterpret_cast<uintptr_t>(from) &&
             at < reinterpret_cast<uintptr_t>(from) + bytes;
    };
    const char* verb = write ? "writes" : "reads";
    if (in(source_ - Page, Page)) return std::string(verb) + " before the source";
    if (in(source_, AreaBytes())) return std::string(verb) + " into the source";
    if (in(source_ + AreaBytes(), Page)) return std::string(verb) + " past the source";
    if (in(dest_ - Page, Page) && write) return "writes before the destination";
    if (in(dest_ - Page, Page)) return "reads before the destination";
    if (in(dest_ + AreaBytes(), Page))
      return write ? "writes past the destination" : "reads past the destination";
    char text[96];
    std::snprintf(text, sizeof text, "%s %#llx, outside both buffers", verb,
                  static_cast<unsigned long long>(at));
    return text;
  }

 private:
  bool ready_ = false;
  uint64_t bytes_;
  uint8_t* source_ = nullptr;
  uint8_t* dest_ = nullptr;
};

}  // namespace

std::string ProbeText(uint32_t mask, bool returnsDest) {
  if (!returnsDest) mask &= ~ReturnValueBit;
  mask &= ~UpperYmmBit;
  std::string text;
  for (uint32_t bit = 0; bit < std::size(ProbeBits); ++bit) {
    if (!((mask >> bit) & 1)) continue;
    text += text.empty() ? "" : ", ";
    text += bit == 7                ? "left the direction flag set"
            : bit == 10             ? "did not return the destination"
            : bit == CallerStackBit ? std::string("wrote ") + ProbeBits[bit]
                                    : std::string("changed ") + ProbeBits[bit];
  }
  return text;
}

namespace {

// "1 byte", "2 bytes".
std::string Bytes(size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// A case as its report names it.
struct CaseInfo {
  uint64_t count = 0;
  uint32_t destOffset = 0, sourceOffset = 0;  // within a line
  int64_t overlap = 0;  // > 0: the destination this far after the source; < 0: before it
  bool planned = false;  // a copy the run times: the offsets are within a page
};

std::string CaseText(const CaseInfo& info) {
  if (info.planned)
    return "count " + std::to_string(info.count) + ", destination at byte " +
           std::to_string(info.destOffset) + " of its page, source at byte " +
           std::to_string(info.sourceOffset) + " of its page (a copy this run times)";
  std::string text;
  if (info.overlap > 0)
    text = "overlap, destination " + Bytes(static_cast<size_t>(info.overlap)) +
           " after the source: ";
  if (info.overlap < 0)
    text = "overlap, source " + Bytes(static_cast<size_t>(-info.overlap)) +
           " after the destination: ";
  return text + "count " + std::to_string(info.count) + ", destination offset " +
         std::to_string(info.destOffset) + ", source offset " + std::to_string(info.sourceOffset);
}

// What the check's process shares with copysweep: the case under way, what
// has gone wrong so far, and whether it got to the end.
struct Shared {
  std::atomic<uint64_t> begun{0};  // cases begun, the one under way among them
  std::atomic<uint64_t> failures{0};
  std::atomic<uint32_t> upperYmmDirty{0};
  std::atomic<uint32_t> finished{0};
  CaseInfo current;           // read once the process has ended
  char firstFailure[512] = {};
  // The routine, for a check's process started anew (see
  // ConformanceSubject): its name, library and symbol, and its promises.
  char name[128] = {}, path[2048] = {}, symbol[512] = {};
  uint8_t returnsDest = 0, overlapping = 0, sampled = 0;
  // The planned cases, which follow this in the shared memory.
  uint64_t plannedCount = 0;
  PlannedCase* Planned() { return reinterpret_cast<PlannedCase*>(this + 1); }
};

// The routine's checks, case by case, with the first failure kept.
class Checker {
 public:
  Checker(const ConformanceSubject& subject, const Arena& arena, Shared& shared)
      : subject_(subject), arena_(arena), shared_(shared) {}

  bool Enough() const { return shared_.failures.load(std::memory_order_relaxed) >= MaxFailures; }

  // One copy of count bytes from source to dest, checked; `planned`: a
  // copy the run times.
  void Copy(uint8_t* dest, const uint8_t* source, size_t count, bool planned = false) {
    if (Enough()) return;
    const size_t sourceIndex = static_cast<size_t>(source - arena_.Source());
    uint8_t* const low = dest - Canary < arena_.Dest() ? arena_.Dest() : dest - Canary;
    uint8_t* const high = dest + count + Canary > arena_.DestEnd() ? arena_.DestEnd()
                                                                   : dest + count + Canary;
    // What a copy would put there, complemented: any byte left or strayed
    // shows.  (The copy's own bytes from the source, inverted in bulk.)
    const auto complement = [&](uint8_t* p) {
      *p = static_cast<uint8_t>(~Pattern(sourceIndex + static_cast<size_t>(p - dest)));
    };
    for (uint8_t* p = low; p < dest; ++p) complement(p);
    std::memcpy(dest, source, count);
    for (size_t i = 0; i < count; ++i) dest[i] = static_cast<uint8_t>(~dest[i]);
    for (uint8_t* p = dest + count; p < high; ++p) complement(p);
    Begin(dest, source, count, 0, planned);
    std::string wrong = Call(dest, source, count);
    if (wrong.empty() && std::memcmp(dest, source, count) != 0) {
      size_t i = 0;
      while (dest[i] == source[i]) ++i;
      wrong = "byte " + std::to_string(i) + " of the destination wrong";
    }
    for (uint8_t* p = low; wrong.empty() && p < high; ++p) {
      if (p >= dest && p < dest + count) continue;
      if (*p != static_cast<uint8_t>(~Pattern(sourceIndex + static_cast<size_t>(p - dest)))) {
        wrong = p < dest ? "wrote " + Bytes(static_cast<size_t>(dest - p)) + " before the destination"
                         : "wrote " + Bytes(static_cast<size_t>(p - (dest + count)) + 1) +
                               " past the destination";
      }
    }
    Note(wrong);
  }

  // memmove's case: count bytes `distance` further on (or back) within the
  // destination area, checked against a copy made through a buffer.
  void Overlap(size_t count, size_t distance, bool forwards) {
    if (Enough()) return;
    uint8_t* const base = arena_.Dest() + Middle;
    uint8_t* const source = forwards ? base : base + distance;
    uint8_t* const dest = forwards ? base + distance : base;
    const size_t span = count + distance + 2 * Canary;
    uint8_t* const low = base - Canary;
    for (size_t i = 0; i < span; ++i) low[i] = Pattern(i + 3);
    std::vector<uint8_t> expected(low, low + span);
    std::memmove(expected.data() + (dest - low), expected.data() + (source - low), count);
    const int64_t signedDistance = static_cast<int64_t>(distance);
    Begin(dest, source, count, forwards ? signedDistance : -signedDistance);
    std::string wrong = Call(dest, source, count);
    for (size_t i = 0; wrong.empty() && i < span; ++i)
      if (low[i] != expected[i])
        wrong = "byte " + std::to_string(low + i - dest) + " from the destination wrong";
    Note(wrong);
  }

 private:
  // The case about to be run, where copysweep can read it if it is the last.
  void Begin(const uint8_t* dest, const uint8_t* source, size_t count, int64_t overlap,
             bool planned = false) {
    const uintptr_t within = planned ? Page : Line;
    shared_.current = {count, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dest) % within),
                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source) % within),
                       overlap, planned};
    shared_.begun.fetch_add(1, std::memory_order_release);
  }

  // The call through the probe with faults caught; what went wrong, or "".
  std::string Call(uint8_t* dest, const uint8_t* source, size_t count) {
    uint32_t mask = 0;
    uint32_t mxcsr;
    uint16_t x87;
    __asm__ volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(mxcsr), "=m"(x87));
    PlatformFault fault;
    if (!PlatformProbe(subject_.fn, dest, source, count, mask, fault)) {
      __asm__ volatile("ldmxcsr %0\n\tfldcw %1\n\tcld" : : "m"(mxcsr), "m"(x87));
      return arena_.Place(fault.address, fault.write) + " (" + fault.name + ")";
    }
    if (mask & UpperYmmBit) shared_.upperYmmDirty.store(1, std::memory_order_relaxed);
    return ProbeText(mask, subject_.returnsDest);
  }

  void Note(const std::string& wrong) {
    if (wrong.empty()) return;
    if (shared_.failures.fetch_add(1, std::memory_order_relaxed) > 0) return;
    const std::string text = CaseText(shared_.current) + ": " + wrong;
    std::snprintf(shared_.firstFailure, sizeof shared_.firstFailure, "%s", text.c_str());
  }

  const ConformanceSubject& subject_;
  const Arena& arena_;
  Shared& shared_;
};

// Every count to 512, then 33 around each of four larger sizes, such as 1008 to 1040 around 1024:
// 513 + 132 = 645 counts in all.
std::vector<size_t> Counts() {
  std::vector<size_t> counts;
  for (size_t count = 0; count <= 512; ++count) counts.push_back(count);
  for (const size_t around : {1024, 2048, 4096, 65536})
    for (size_t count = around - 16; count <= around + 16; ++count) counts.push_back(count);
  return counts;
}

// The counts at which every pair of offsets is tried: the short copies and
// the sizes where wide routines change from one path to the next.
bool EveryPair(size_t count) {
  for (const size_t at : {127, 128, 129, 255, 256, 257, 511, 512, 1024, 2048, 4096})
    if (count == at) return true;
  return count <= Line;
}

// The distances from a no-access page tried at the largest counts.
bool LargeCountSlack(size_t slack) {
  return slack % 16 <= 1 || slack % 16 == 15;
}

enum class Where { Middle, SourceEnds, SourceStarts, DestEnds, DestStarts };

// Every copy case of the check, in order: visit(where, count, a, b), where
// a and b are the destination and source offsets in the middle of the
// areas, and otherwise how far the named end lies from its no-access page
// and the other side's offset.
template <typename Visit>
void ForEachCopy(Visit&& visit) {
  for (const size_t count : Counts()) {
    for (size_t d = 0; d < Line; ++d) {
      if (EveryPair(count)) {
        for (size_t s = 0; s < Line; ++s) visit(Where::Middle, count, d, s);
      } else {
        // Four skews a quarter-line apart, turning by one with each count.
        for (size_t k = 0; k < 4; ++k) visit(Where::Middle, count, d, (d + count + 16 * k) % Line);
      }
    }
    for (size_t slack = 0; slack < Line; ++slack) {
      if (count > 4096 && !LargeCountSlack(slack)) continue;
      // One offset of the other side that runs through every value with
      // the slack, and one whose skew to the named end does.
      for (const size_t other : {(3 * slack + count) % Line, (2 * slack + count + 17) % Line})
        for (const Where where :
             {Where::SourceEnds, Where::SourceStarts, Where::DestEnds, Where::DestStarts})
          visit(where, count, slack, other);
    }
  }
}

struct Overlaps {
  std::vector<size_t> distances, counts;
  Overlaps() {
    for (size_t distance = 1; distance <= 320; ++distance) distances.push_back(distance);
    for (size_t distance = 4080; distance <= 4112; ++distance) distances.push_back(distance);
    counts = {1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 255, 256, 511, 1000,
              4096, 5000};
  }
};

}  // namespace

ConformancePlan PlanConformance(const ConformanceSubject& subject) {
  ConformancePlan size;
  for (const PlannedCase& planned : subject.planned) {
    ++size.cases;
    size.bytes += planned.count + 2 * Canary;
  }
  if (subject.sampled) {
    ForEachCopy([&](Where, size_t count, size_t, size_t) {
      ++size.cases;
      size.bytes += count + 2 * Canary;
    });
  }
  if (subject.sampled && subject.overlapping) {
    const Overlaps overlaps;
    for (const size_t distance : overlaps.distances) {
      for (const size_t count : overlaps.counts) {
        size.cases += 2;
        size.bytes += 2 * (count + distance + 2 * Canary);
      }
    }
  }
  size.wholeSeconds = 10.0 + static_cast<double>(size.bytes) / 20e6;
  return size;
}

namespace {

// The check itself, in its own process.
void RunChecks(const ConformanceSubject& subject, Shared& shared) {
  uint64_t largest = 0;
  for (const PlannedCase& planned : subject.planned) largest = std::max(largest, planned.count);
  Arena arena(largest);
  if (!arena.Ready()) {
    shared.failures = 1;
    std::snprintf(shared.firstFailure, sizeof shared.firstFailure,
                  "no memory for the check's buffers");
    shared.finished.store(1, std::memory_order_release);  // a failure of its own, not the routine's
    return;
  }
  ConformanceProbeReadsYmmState = YmmStateReadable();
  PlatformFaultsBegin();
  Checker check(subject, arena, shared);
  if (subject.sampled) ForEachCopy([&](Where where, size_t count, size_t a, size_t b) {
    uint8_t* const dest = arena.Dest() + Middle;
    const uint8_t* const source = arena.Source() + Middle;
    switch (where) {
      case Where::Middle:
        return check.Copy(dest + a, source + b, count);
      case Where::SourceEnds:
        return check.Copy(dest + b, arena.SourceEnd() - a - count, count);
      case Where::SourceStarts:
        return check.Copy(dest + b, arena.Source() + a, count);
      case Where::DestEnds:
        return check.Copy(arena.DestEnd() - a - count, source + b, count);
      case Where::DestStarts:
        return check.Copy(arena.Dest() + a, source + b, count);
    }
  });
  if (subject.sampled && subject.overlapping) {
    const Overlaps overlaps;
    for (const size_t distance : overlaps.distances)
      for (const size_t count : overlaps.counts)
        for (const bool forwards : {true, false}) check.Overlap(count, distance, forwards);
  }
  // Then the copies the run will time, as it places them.
  for (const PlannedCase& planned : subject.planned)
    check.Copy(arena.Dest() + planned.destAt, arena.Source() + planned.sourceAt, planned.count,
               true);
  PlatformFaultsEnd();
  shared.finished.store(1, std::memory_order_release);
}

// How long one case may take before the routine is taken to hang: far
// beyond any copy of its bytes.
double CaseSeconds(uint64_t count) { return 2.0 + static_cast<double>(count) * 1e-6; }

}  // namespace

ConformanceResult CheckConformance(const ConformanceSubject& subject) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  ConformanceResult result;
  const ConformancePlan size = PlanConformance(subject);
  result.planned = size.cases;
  const auto fail = [&](const std::string& why) {
    result.failures = 1;
    result.firstFailure = why;
    return result;
  };
  const uint64_t sharedBytes = sizeof(Shared) + subject.planned.size() * sizeof(PlannedCase);
  void* memory = PlatformSharedMemory(sharedBytes);
  if (memory == nullptr) return fail("no memory for the check's buffers");
  Shared& shared = *new (memory) Shared;
  shared.sampled = subject.sampled;
  shared.plannedCount = subject.planned.size();
  std::copy(subject.planned.begin(), subject.planned.end(), shared.Planned());
  std::snprintf(shared.name, sizeof shared.name, "%s", subject.name.c_str());
  std::snprintf(shared.path, sizeof shared.path, "%s", subject.path.c_str());
  std::snprintf(shared.symbol, sizeof shared.symbol, "%s", subject.symbol.c_str());
  shared.returnsDest = subject.returnsDest;
  shared.overlapping = subject.overlapping;
  // The watchdog: a case that takes far longer than its copy, or a whole
  // check far longer than its bytes at a crawl, ends the check.
  const double wholeSeconds = size.wholeSeconds;
  uint64_t seen = 0;
  auto seenAt = Clock::now();
  const IsolatedEnd end = PlatformRunIsolated(
      [&] { RunChecks(subject, shared); }, memory,
      [&]() -> std::string {
        const auto now = Clock::now();
        const uint64_t begun = shared.begun.load(std::memory_order_acquire);
        if (begun != seen) {
          seen = begun;
          seenAt = now;
        }
        const double stuck = std::chrono::duration<double>(now - seenAt).count();
        const double whole = std::chrono::duration<double>(now - start).count();
        char text[160];
        if (begun > 0 && stuck > CaseSeconds(shared.current.count)) {
          std::snprintf(text, sizeof text, "did not return within %.0f s (it hangs)", stuck);
          return text;
        }
        if (whole > wholeSeconds) {
          std::snprintf(text, sizeof text, "the check took more than %.0f s (it crawls)",
                        wholeSeconds);
          return text;
        }
        return "";
      });
  if (!end.started) {
    PlatformFreeShared(memory, sharedBytes);
    return fail("cannot start the check's process: " + end.error);
  }
  result.failures = shared.failures.load();
  result.firstFailure = shared.firstFailure;
  const uint64_t begun = shared.begun.load();
  const bool finished = shared.finished.load() != 0;
  result.cases = begun;
  std::string ended;
  if (!end.hang.empty()) {
    ended = end.hang;
  } else if (end.exited && !finished) {
    ended = "called exit(" + std::to_string(end.code) + ")";
  } else if (!end.signal.empty()) {
    ended = "ended by " + end.signal;
  }
  if (!ended.empty()) {
    result.ended = (begun > 0 ? CaseText(shared.current) + ": " : std::string()) + ended;
    if (result.failures++ == 0) result.firstFailure = result.ended;
  }
  if (shared.upperYmmDirty.load() != 0)
    result.warnings.push_back(
        "leaves the upper YMM state in use (no vzeroupper): the caller's SSE code may run "
        "slower after it");
  if (result.failures >= MaxFailures && result.ended.empty())
    result.warnings.push_back("stopped after " + std::to_string(MaxFailures) + " failures");
  PlatformFreeShared(memory, sharedBytes);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

std::string ProbedCall(void* fn, void* dest, const void* source, uint64_t count) {
  // The probe keeps the stack pointer in memory of its own: one call at a
  // time (the threads of a benchmark check their copies at once).
  static std::mutex one;
  const std::lock_guard<std::mutex> hold(one);
  return ProbeText(ConformanceProbe(fn, dest, source, count), false);
}

int RunConformanceChild(const std::string& value,
                        const std::function<void*(const std::string& name)>& builtin) {
  void* memory = PlatformOpenShared(value, 0);
  if (memory == nullptr) {
    std::fprintf(stderr, "copysweep: %s%s: not the check's shared memory\n",
                 ConformanceChildOption, value.c_str());
    return 2;
  }
  Shared& shared = *static_cast<Shared*>(memory);
  ConformanceSubject subject{shared.name, nullptr, shared.returnsDest != 0,
                             shared.overlapping != 0, shared.path, shared.symbol,
                             shared.sampled != 0,
                             {shared.Planned(), shared.Planned() + shared.plannedCount}};
  std::string error = "no routine " + subject.name;
  subject.fn = subject.path.empty() ? builtin(subject.name)
                                    : PlatformLoadSymbol(subject.path, subject.symbol, error);
  if (subject.fn == nullptr) {
    shared.failures = 1;
    std::snprintf(shared.firstFailure, sizeof shared.firstFailure,
                  "the check's process cannot find the routine: %s", error.c_str());
    shared.finished.store(1, std::memory_order_release);
    return 0;
  }
  RunChecks(subject, shared);
  return 0;
}

std::string ConformanceReport(const std::string& name, const ConformanceResult& result) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", result.seconds);
  const std::string cases =
      std::to_string(result.cases) +
      (result.cases == result.planned ? "" : " of " + std::to_string(result.planned));
  std::string text = name + ": " + (result.Passed() ? "passed" : "FAILED") + ", " + cases +
                     " cases in " + seconds + " s, " + std::to_string(result.failures) +
                     " failed\n";
  if (!result.firstFailure.empty()) text += "  first failure: " + result.firstFailure + "\n";
  if (!result.ended.empty() && result.ended != result.firstFailure)
    text += "  the check ended at " + result.ended + "\n";
  for (const std::string& warning : result.warnings) text += "  warning: " + warning + "\n";
  return text;
}
