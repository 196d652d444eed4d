/*
 * Runs a copy routine through many counts and alignments and reports the first thing it does
 * wrong. The source and destination lie between inaccessible pages, so a stray access past an edge
 * faults, while smaller stray writes elsewhere show in patterned bytes around the destination.
 * Each call goes through an external probe that returns a mask of what the call did not keep, and
 * a signal handler turns a fault into a jump back to the caller. CheckConformance drives the cases
 * in order and Checker tallies them into one result. The fault state is global, so only one check
 * may run at a time.
 */
#include "conformance.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "registry.h"

extern "C" {
// Returns a mask with one bit for each thing the call failed to keep; bit n is named by
// ProbeBits[n], and bit 11 is UpperYmmBit.
uint32_t ConformanceProbe(void* fn, void* dest, const void* source, uint64_t count);
extern uint32_t ConformanceProbeReadsYmmState;
}

namespace {

constexpr size_t Page = 4096;
constexpr size_t AreaPages = 20;  // 80 KiB: the largest count and its offsets
constexpr size_t Canary = 64;     // bytes checked on either side of the destination
// Failures counted past the first before a routine's check stops.
constexpr uint64_t MaxFailures = 1000;

// What each bit of the probe's mask says the call did not keep.
const char* const ProbeBits[] = {"rbx",  "rbp", "r12", "r13", "r14", "r15", "rsp",
                                 "the direction flag", "MXCSR", "the x87 control word",
                                 "the return value"};
constexpr uint32_t ReturnValueBit = 1u << 10;
constexpr uint32_t UpperYmmBit = 1u << 11;

// 7 is odd, so the 256 bytes of a block all differ. The shifted term changes the pattern from one
// block to the next, so a copy displaced by 256 shows: index 0 gives 1, index 256 gives 2.
uint8_t Pattern(size_t i) { return static_cast<uint8_t>(i * 7 + 1 + (i >> 8)); }

// The source area (read-only) and the destination area, each between
// no-access pages.
class Arena {
 public:
  // Reserves 43 pages, all inaccessible: one guard, 20 of source, one guard, 20 of destination,
  // one guard. Only the two areas are then opened, and the source is closed to writes once filled.
  // If the mapping fails, base_ stays null and Ready() says so.
  Arena() {
    bytes_ = (2 * AreaPages + 3) * Page;
    void* base = mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = base == MAP_FAILED ? nullptr : static_cast<uint8_t*>(base);
    if (base_ == nullptr) return;
    source_ = base_ + Page;
    dest_ = source_ + AreaBytes() + Page;
    mprotect(source_, AreaBytes(), PROT_READ | PROT_WRITE);
    for (size_t i = 0; i < AreaBytes(); ++i) source_[i] = Pattern(i);
    mprotect(source_, AreaBytes(), PROT_READ);
    mprotect(dest_, AreaBytes(), PROT_READ | PROT_WRITE);
  }
  ~Arena() {
    if (base_ != nullptr) munmap(base_, bytes_);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  bool Ready() const { return base_ != nullptr; }
  static size_t AreaBytes() { return AreaPages * Page; }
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
    std::snprintf(text, sizeof text, "%s %#lx, outside both buffers", verb,
                  static_cast<unsigned long>(at));
    return text;
  }

 private:
  size_t bytes_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* source_ = nullptr;
  uint8_t* dest_ = nullptr;
};

// A fault inside the routine: the handler notes where and jumps back.
sigjmp_buf FaultReturn;
// Nonzero only around the call through the probe, so a fault in the checker's own code is not
// blamed on the routine.
volatile sig_atomic_t Guarding = 0;
uintptr_t FaultAddress = 0;
bool FaultWrite = false;
int FaultSignal = 0;

extern "C" void OnFault(int signal, siginfo_t* info, void* context) {
  if (!Guarding) {
    // Not in a routine under check: the fault is copysweep's own.
    ::signal(signal, SIG_DFL);
    // Returning runs the faulting instruction again, and the default action now ends the process.
    return;
  }
  FaultSignal = signal;
  FaultAddress = reinterpret_cast<uintptr_t>(info->si_addr);
  const auto* uc = static_cast<const ucontext_t*>(context);
  // Bit 1 of the x86 page-fault error code is set when the access was a write.
  FaultWrite = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  siglongjmp(FaultReturn, 1);
}

// Catches SIGSEGV and SIGBUS while it lives, and puts back what was there.
class FaultGuard {
 public:
  FaultGuard() {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &oldSegv_);
    sigaction(SIGBUS, &action, &oldBus_);
  }
  ~FaultGuard() {
    sigaction(SIGSEGV, &oldSegv_, nullptr);
    sigaction(SIGBUS, &oldBus_, nullptr);
  }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;

 private:
  struct sigaction oldSegv_ {}, oldBus_ {};
};

std::string DescribeProbe(uint32_t mask) {
  std::string text;
  // Mask 0x81 has bits 0 and 7 set and reads "changed rbx, left the direction flag set".
  for (uint32_t bit = 0; bit < std::size(ProbeBits); ++bit) {
    if (!((mask >> bit) & 1)) continue;
    text += text.empty() ? "" : ", ";
    text += bit == 7 ? "left the direction flag set"
            : bit == 10 ? "did not return the destination"
                        : std::string("changed ") + ProbeBits[bit];
  }
  return text;
}

// The routine's checks, case by case, with the first failure kept.
class Checker {
 public:
  Checker(const ConformanceSubject& subject, const Arena& arena, ConformanceResult& result)
      : subject_(subject), arena_(arena), result_(result) {}

  bool Enough() const { return result_.failures >= MaxFailures; }
  bool UpperYmmDirty() const { return upperYmmDirty_; }

  // One copy of count bytes from source to dest, checked.
  void Copy(uint8_t* dest, const uint8_t* source, size_t count) {
    // Adding a negative offset to this index can wrap below zero; filling and checking compute it
    // alike, so the values still agree.
    const size_t sourceIndex = static_cast<size_t>(source - arena_.Source());
    // The canaries are cut at the area's edges, since the pages beyond would fault the checker
    // itself: a destination ending 3 bytes short of the edge gets 3 bytes checked after it.
    uint8_t* const low = dest - Canary < arena_.Dest() ? arena_.Dest() : dest - Canary;
    uint8_t* const high = dest + count + Canary > arena_.DestEnd() ? arena_.DestEnd()
                                                                   : dest + count + Canary;
    // What a copy would put there, complemented: any byte left or strayed shows.
    for (uint8_t* p = low; p < high; ++p)
      *p = static_cast<uint8_t>(~Pattern(sourceIndex + static_cast<size_t>(p - dest)));
    std::string wrong = Call(dest, source, count);
    if (wrong.empty() && std::memcmp(dest, source, count) != 0) {
      size_t i = 0;
      while (dest[i] == source[i]) ++i;
      wrong = "byte " + std::to_string(i) + " of the destination wrong";
    }
    // Scanning upwards, the first hit is the furthest changed canary byte before the destination
    // but the nearest one after it: a changed dest[-3] with nothing lower reads as 3 bytes before,
    // a changed dest[count] as 1 past.
    for (uint8_t* p = low; wrong.empty() && p < high; ++p) {
      if (p >= dest && p < dest + count) continue;
      if (*p != static_cast<uint8_t>(~Pattern(sourceIndex + static_cast<size_t>(p - dest)))) {
        wrong = p < dest ? "wrote " + std::to_string(dest - p) + " bytes before the destination"
                         : "wrote " + std::to_string(p - (dest + count) + 1) +
                               " bytes past the destination";
      }
    }
    Note(wrong, dest, source, count, "");
  }

  // memmove's case: count bytes `distance` further on (or back) within the
  // destination area, checked against a copy made through a buffer.
  void Overlap(size_t count, size_t distance, bool forwards) {
    uint8_t* const base = arena_.Dest() + 1024;
    uint8_t* const source = forwards ? base : base + distance;
    uint8_t* const dest = forwards ? base + distance : base;
    const size_t span = count + distance + 2 * Canary;
    uint8_t* const low = base - Canary;
    for (size_t i = 0; i < span; ++i) low[i] = Pattern(i + 3);
    std::vector<uint8_t> expected(low, low + span);
    std::memmove(expected.data() + (dest - low), expected.data() + (source - low), count);
    std::string wrong = Call(dest, source, count);
    // Comparing the whole span also catches changes to source bytes outside the destination.
    for (size_t i = 0; wrong.empty() && i < span; ++i)
      if (low[i] != expected[i])
        wrong = "byte " + std::to_string(low + i - dest) + " from the destination wrong";
    Note(wrong, dest, source, count,
         std::string(forwards ? "overlap, destination " : "overlap, source ") +
             std::to_string(distance) + " bytes after the " +
             (forwards ? "source" : "destination") + ": ");
  }

 private:
  // The call through the probe with faults caught; what went wrong, or "".
  std::string Call(uint8_t* dest, const uint8_t* source, size_t count) {
    uint32_t mask = 0;
    uint32_t mxcsr;
    uint16_t x87;
    // Saved before sigsetjmp and not changed after it, so both values are still defined when the
    // jump returns here.
    __asm__ volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(mxcsr), "=m"(x87));
    // The nonzero second argument saves the signal mask. The handler runs with its signal blocked,
    // and unless the jump restored the mask the next fault would kill the process.
    if (sigsetjmp(FaultReturn, 1) == 0) {
      Guarding = 1;
      mask = ConformanceProbe(subject_.fn, dest, source, count);
      Guarding = 0;
    } else {
      Guarding = 0;
      // A fault cuts the routine off midway, so the control words and direction flag it may have
      // changed are put back before other code relies on them.
      __asm__ volatile("ldmxcsr %0\n\tfldcw %1\n\tcld" : : "m"(mxcsr), "m"(x87));
      return arena_.Place(FaultAddress, FaultWrite) + " (" +
             (FaultSignal == SIGBUS ? "SIGBUS" : "SIGSEGV") + ")";
    }
    if (!subject_.returnsDest) mask &= ~ReturnValueBit;
    // Cleared from the mask so that it ends as one warning for the whole routine and not as a
    // failed case.
    if (mask & UpperYmmBit) {
      upperYmmDirty_ = true;
      mask &= ~UpperYmmBit;
    }
    return DescribeProbe(mask);
  }

  void Note(const std::string& wrong, const uint8_t* dest, const uint8_t* source, size_t count,
            const std::string& what) {
    ++result_.cases;
    if (wrong.empty()) return;
    if (result_.failures++ > 0) return;
    result_.firstFailure = what + "count " + std::to_string(count) + ", destination offset " +
                           std::to_string(reinterpret_cast<uintptr_t>(dest) & 15) +
                           ", source offset " +
                           std::to_string(reinterpret_cast<uintptr_t>(source) & 15) + ": " + wrong;
  }

  const ConformanceSubject& subject_;
  const Arena& arena_;
  ConformanceResult& result_;
  bool upperYmmDirty_ = false;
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

}  // namespace

ConformanceResult CheckConformance(const ConformanceSubject& subject) {
  const auto start = std::chrono::steady_clock::now();
  ConformanceResult result;
  Arena arena;
  if (!arena.Ready()) {
    // Recorded as a failure although no case ran, so that the result does not look like a success.
    result.failures = 1;
    result.firstFailure = "no memory for the check's buffers";
    return result;
  }
  ConformanceProbeReadsYmmState = YmmStateReadable();
  // Declared after the arena, so the old handlers are back before the buffers are unmapped.
  FaultGuard guard;
  Checker check(subject, arena, result);
  for (const size_t count : Counts()) {
    // In the middle of both areas, at every offset pair.
    for (size_t d = 0; d < 16 && !check.Enough(); ++d)
      for (size_t s = 0; s < 16; ++s)
        check.Copy(arena.Dest() + 1024 + d, arena.Source() + 1024 + s, count);
    // Against the no-access pages: a source that ends within a block of the
    // page after it or starts within one of the page before it, at every
    // destination offset, and a destination that ends within a block of
    // its page.  (The largest counts at a few of the slacks only.)
    for (size_t slack = 0; slack < 16 && !check.Enough(); ++slack) {
      // Up to 4096 bytes, a count gets 256 + 16 * 34 = 800 cases; above that, 3 slacks leave 256 +
      // 102 = 358.
      if (count > 4096 && slack != 0 && slack != 1 && slack != 15) continue;
      for (size_t d = 0; d < 16; ++d) {
        uint8_t* const dest = arena.Dest() + 1024 + d;
        check.Copy(dest, arena.SourceEnd() - slack - count, count);
        check.Copy(dest, arena.Source() + slack, count);
      }
      check.Copy(arena.DestEnd() - slack - count, arena.Source() + 1024 + slack, count);
      check.Copy(arena.Dest() + slack, arena.Source() + 1024 + 15 - slack, count);
    }
  }
  if (subject.overlapping) {
    std::vector<size_t> distances;
    for (size_t distance = 1; distance <= 320; ++distance) distances.push_back(distance);
    // Within 16 bytes of a page, the low 12 bits of the two addresses agree or nearly agree.
    for (size_t distance = 4080; distance <= 4112; ++distance) distances.push_back(distance);
    const size_t counts[] = {1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128,
                             255, 256, 511, 1000, 4096, 5000};
    for (const size_t distance : distances)
      for (const size_t count : counts)
        for (const bool forwards : {true, false})
          if (!check.Enough()) check.Overlap(count, distance, forwards);
  }
  if (check.UpperYmmDirty())
    result.warnings.push_back(
        "leaves the upper YMM state in use (no vzeroupper): the caller's SSE code may run "
        "slower after it");
  // Enough is tested between groups of cases above, so the count can pass 1000 before those loops
  // stop.
  if (check.Enough())
    result.warnings.push_back("stopped after " + std::to_string(MaxFailures) + " failures");
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// Gives one summary line, then the first failure if there is one, then each warning, so a routine
// that passed can still carry warnings.
std::string ConformanceReport(const std::string& name, const ConformanceResult& result) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", result.seconds);
  std::string text = name + ": " + (result.Passed() ? "passed" : "FAILED") + ", " +
                     std::to_string(result.cases) + " cases in " + seconds + " s, " +
                     std::to_string(result.failures) + " failed\n";
  if (!result.Passed()) text += "  first failure: " + result.firstFailure + "\n";
  for (const std::string& warning : result.warnings) text += "  warning: " + warning + "\n";
  return text;
}
