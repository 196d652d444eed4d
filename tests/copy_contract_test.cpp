// The contract every copy routine meets, checked at offsets over a whole
// 64-byte line on both sides and every count up to 512, and counts around
// 2048 and 4096, in the middle of the areas (across a page boundary) and at
// either end of each against a no-access page: each
// destination byte equals its source byte, nothing outside the destination
// changes, the source stays as it was (it is read-only), and nothing outside
// what the routine may read is touched; and every call keeps what the
// calling convention has a routine keep (through the ABI probe, which also
// reads the upper YMM state where the processor lets it).  No-access pages catch accesses past
// either end; under valgrind memcheck every byte the routine may not read is
// marked no-access as well, so that reads are checked byte-exactly.  NtLoop
// runs the suite at each store width the processor has.
#if defined(__linux__) && __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
// No memcheck here: the no-access pages alone catch accesses past either end.
#define RUNNING_ON_VALGRIND 0
#define VALGRIND_COUNT_ERRORS 0u
#define VALGRIND_MAKE_MEM_NOACCESS(at, bytes) ((void)(at), (void)(bytes))
#define VALGRIND_MAKE_MEM_DEFINED(at, bytes) ((void)(at), (void)(bytes))
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry.h"
#include "pages.h"

extern "C" uint32_t AbiProbe(CopyFn fn, void* dest, const void* source, uint32_t count);
extern "C" uint32_t AbiProbeReadsYmmState;

namespace {

// What each bit of the probe's mask says the call did.
const char* const AbiChanges[] = {
    "rbx", "rbp", "r12", "r13", "r14", "r15", "rsp", nullptr, "rdi", "rsi",
    "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"};
constexpr uint32_t DirectionFlagSet = 1u << 7;
constexpr uint32_t UpperYmmInUse = 1u << 20;

// The mask in words ("changed rbx, xmm6; left the direction flag set"), or
// an empty text for none.
std::string DescribeAbiChanges(uint32_t mask) {
  std::string changed, left;
  for (uint32_t bit = 0; bit < std::size(AbiChanges); ++bit)
    if (AbiChanges[bit] && ((mask >> bit) & 1))
      changed += (changed.empty() ? "changed " : ", ") + std::string(AbiChanges[bit]);
  if (mask & DirectionFlagSet) left = "the direction flag set";
  if (mask & UpperYmmInUse)
    left += std::string(left.empty() ? "" : ", ") + "the upper YMM state in use";
  std::string text = changed;
  if (!left.empty()) text += (text.empty() ? "left " : "; left ") + left;
  return text;
}

// The probe reads the upper YMM state wherever it can, from the first call on.
const bool YmmStateRead = [] {
  AbiProbeReadsYmmState = YmmStateReadable();
  return AbiProbeReadsYmmState != 0;
}();

// A routine as the suite runs it, under its name in the reports, with the
// NtLoop width byte that each of its tests sets first.
struct SuiteRoutine {
  CopyRoutineInfo info;
  const char* name;
  uint8_t ntLoopWidth;
};

// How GoogleTest names a routine in its reports.
void PrintTo(const SuiteRoutine& routine, std::ostream* out) { *out << routine.name; }

// Every routine of copy/ that this processor runs (less what the
// environment's feature mask takes away); NtLoop at 32-byte stores and,
// where the processor has them, again at 64-byte stores as NtLoop64 (under
// memcheck, which runs no AVX-512, */NtLoop is the 32-byte run).
std::vector<SuiteRoutine> RoutinesHere() {
  std::string error;
  if (!ApplyFeatureMask(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(2);
  }
  ChooseNtLoopWidth();
  const uint8_t widest = NtLoopWidth;
  std::vector<SuiteRoutine> routines;
  for (const CopyRoutineInfo& routine : CopyRoutines) {
    if (!ProcessorRuns(routine.needs)) {
      // Said where the test's output keeps it, for a run that tests nothing.
      std::printf("skipped: %s: %s%s\n", routine.name, NotRunReason(routine.needs).c_str(),
                  RUNNING_ON_VALGRIND ? " (valgrind's processor, which runs this test: valgrind "
                                        "emulates no AVX-512)"
                                      : "");
      continue;
    }
    routines.push_back({routine, routine.name, 32});
    if (routine.copy == &NtLoop && widest == 64) routines.push_back({routine, "NtLoop64", 64});
  }
  return routines;
}

// The counts every placement is tried with.
std::vector<uint32_t> Counts() {
  std::vector<uint32_t> counts;
  for (uint32_t count = 0; count <= 512; ++count) counts.push_back(count);
  for (uint32_t count = 2032; count <= 2064; ++count) counts.push_back(count);
  for (uint32_t count = 4080; count <= 4112; ++count) counts.push_back(count);
  return counts;
}

// Offsets are tried within a 64-byte line, the widest any routine aligns to.
constexpr uint32_t Line = 64;

// The counts at which all 64 x 64 offset pairs are tried: up to a line, and
// where the routines move from one path to the next.
bool EveryPair(uint32_t count) {
  for (const uint32_t at : {127u, 128u, 129u, 255u, 256u, 257u, 511u, 512u, 2048u, 4096u})
    if (count == at) return true;
  return count <= Line;
}

// The source offsets tried with destOffset at count: all of them, or four
// skews a quarter of a line apart that turn by one with each count (so that
// any 16 consecutive counts try every pair).
std::vector<uint32_t> SourceOffsets(uint32_t count, uint32_t destOffset) {
  std::vector<uint32_t> offsets;
  for (uint32_t s = 0; s < Line; ++s)
    if (EveryPair(count) || (s - destOffset - count) % 16 == 0) offsets.push_back(s);
  return offsets;
}

constexpr uint32_t Canary = 64;  // bytes checked on either side of the destination

// Source byte at index i of the source area: any 256 consecutive bytes
// differ, so a byte copied from the wrong place shows.
inline uint8_t Pattern(intptr_t i) { return static_cast<uint8_t>(i * 7 + 1); }

// Two areas, each between no-access pages: the source (read-only) and the
// destination.
class Arena {
 public:
  static constexpr size_t AreaPages = 3;

  Arena() {
    page_ = PageSize();
    size_ = page_ * (2 * AreaPages + 3);
    base_ = MapPages(size_);
    source_ = base_ + page_;
    dest_ = source_ + AreaSize() + page_;
    ProtectPages(source_, AreaSize(), PageAccess::ReadWrite);
    for (size_t i = 0; i < AreaSize(); ++i) source_[i] = Pattern(static_cast<intptr_t>(i));
    ProtectPages(source_, AreaSize(), PageAccess::Read);
    ProtectPages(dest_, AreaSize(), PageAccess::ReadWrite);
  }
  ~Arena() { UnmapPages(base_, size_); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  size_t AreaSize() const { return AreaPages * page_; }
  const uint8_t* Source() const { return source_; }
  const uint8_t* SourceEnd() const { return source_ + AreaSize(); }
  uint8_t* Dest() const { return dest_; }
  uint8_t* DestEnd() const { return dest_ + AreaSize(); }
  uint8_t* NoAccess() const { return base_; }

 private:
  size_t page_ = 0;
  size_t size_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* source_ = nullptr;
  uint8_t* dest_ = nullptr;
};

Arena& TheArena() {
  static Arena arena;
  return arena;
}

// Copies count bytes from source to dest with the routine and checks the
// contract; returns what went wrong, or an empty text.
std::string CheckCopy(const SuiteRoutine& routine, uint8_t* dest, const uint8_t* source,
                      uint32_t count) {
  const Arena& arena = TheArena();
  const intptr_t sourceIndex = source - arena.Source();
  // The destination's neighbourhood holds the complement of what a copy
  // would put there, so that any stray or missing byte shows.
  uint8_t* const low = dest - Canary < arena.Dest() ? arena.Dest() : dest - Canary;
  uint8_t* const high =
      dest + count + Canary > arena.DestEnd() ? arena.DestEnd() : dest + count + Canary;
  for (uint8_t* p = low; p < high; ++p)
    *p = static_cast<uint8_t>(~Pattern(sourceIndex + (p - dest)));

  // Under memcheck: no-access everywhere the routine may not read or write.
  const uintptr_t first = reinterpret_cast<uintptr_t>(source);
  uintptr_t readable = first, readableEnd = first + count;
  if (routine.info.reads == CopyReads::SourceBlocks && count != 0) {
    readable = first & ~uintptr_t{15};
    readableEnd = (readableEnd + 15) & ~uintptr_t{15};
  }
  const unsigned errorsBefore = VALGRIND_COUNT_ERRORS;
  VALGRIND_MAKE_MEM_NOACCESS(arena.Source(), arena.AreaSize());
  VALGRIND_MAKE_MEM_DEFINED(readable, readableEnd - readable);
  VALGRIND_MAKE_MEM_NOACCESS(low, dest - low);
  VALGRIND_MAKE_MEM_NOACCESS(dest + count, high - (dest + count));
  const uint32_t abiChanges = AbiProbe(routine.info.copy, dest, source, count);
  VALGRIND_MAKE_MEM_DEFINED(arena.Source(), arena.AreaSize());
  VALGRIND_MAKE_MEM_DEFINED(low, high - low);
  const unsigned errors = VALGRIND_COUNT_ERRORS - errorsBefore;

  std::ostringstream failure;
  failure << routine.name << " dest offset " << (reinterpret_cast<uintptr_t>(dest) & 63)
          << " source offset " << (first & 63) << " count " << count << ": ";
  if (abiChanges != 0) {
    failure << "the call " << DescribeAbiChanges(abiChanges);
    return failure.str();
  }
  if (errors != 0) {
    failure << errors << " memcheck errors (reads or writes outside the allowed bytes)";
    return failure.str();
  }
  for (uint8_t* p = low; p < high; ++p) {
    const intptr_t i = p - dest;
    const bool inside = i >= 0 && i < static_cast<intptr_t>(count);
    const uint8_t expected =
        inside ? source[i] : static_cast<uint8_t>(~Pattern(sourceIndex + i));
    if (*p != expected) {
      failure << "byte " << i << (inside ? " (inside)" : " (outside)") << " is " << int{*p}
              << ", expected " << int{expected};
      return failure.str();
    }
  }
  return {};
}

class CopyContract : public testing::TestWithParam<SuiteRoutine> {
 protected:
  void SetUp() override { NtLoopWidth = GetParam().ntLoopWidth; }
};

// In the middle of both areas, starting a line before a page boundary, so
// that all but the shortest copies cross one.
TEST_P(CopyContract, CopiesEveryOffsetPairAndCount) {
  const Arena& arena = TheArena();
  const size_t middle = PageSize() - Line;
  for (uint32_t count : Counts())
    for (uint32_t destOffset = 0; destOffset < Line; ++destOffset)
      for (uint32_t sourceOffset : SourceOffsets(count, destOffset))
        ASSERT_EQ(CheckCopy(GetParam(), arena.Dest() + middle + destOffset,
                            arena.Source() + middle + sourceOffset, count),
                  "");
}

// Sources and destinations whose last byte lies 0 to 63 bytes before a
// no-access page or whose first lies 0 to 63 bytes after one, each beside
// two offsets of the other side (one that runs through every value with the
// distance, one whose skew does): nothing may touch the page.
TEST_P(CopyContract, StaysOffNoAccessPages) {
  const Arena& arena = TheArena();
  const size_t middle = PageSize() - Line;
  for (uint32_t count : Counts()) {
    for (uint32_t slack = 0; slack < Line; ++slack) {
      for (const uint32_t other : {(3 * slack + count) % Line, (2 * slack + count + 17) % Line}) {
        uint8_t* const dest = arena.Dest() + middle + other;
        const uint8_t* const source = arena.Source() + middle + other;
        ASSERT_EQ(CheckCopy(GetParam(), dest, arena.SourceEnd() - slack - count, count), "");
        ASSERT_EQ(CheckCopy(GetParam(), dest, arena.Source() + slack, count), "");
        ASSERT_EQ(CheckCopy(GetParam(), arena.DestEnd() - slack - count, source, count), "");
        ASSERT_EQ(CheckCopy(GetParam(), arena.Dest() + slack, source, count), "");
      }
    }
  }
}

TEST_P(CopyContract, ZeroCountTouchesNothing) {
  // Both addresses inside a no-access page: any access faults.
  uint8_t* const nowhere = TheArena().NoAccess();
  for (uint32_t destOffset = 0; destOffset < Line; ++destOffset)
    for (uint32_t sourceOffset = 0; sourceOffset < Line; ++sourceOffset)
      EXPECT_EQ(DescribeAbiChanges(AbiProbe(GetParam().info.copy, nowhere + 512 + destOffset,
                                            nowhere + 1024 + sourceOffset, 0)),
                "");
}

// Every path: short (each width of Avx2Loop's), equal offsets, both skewed
// halves, aligned ends, the pairs of YMM and of ZMM moves, and the unrolled
// loops with and without their single stores (none at all for NtLoop at
// twice its width with an aligned destination: 64 and 128 bytes).
struct ProbeCall {
  uint32_t destOffset, sourceOffset, count;
};
constexpr ProbeCall ProbeCalls[] = {
    {0, 0, 0},   {2, 3, 1},    {2, 3, 3},    {2, 3, 5},   {2, 3, 12},  {3, 5, 31},
    {1, 1, 100}, {0, 0, 64},   {7, 8, 100},  {8, 7, 100}, {0, 8, 33},  {0, 9, 64},
    {0, 0, 128}, {0, 0, 160},  {7, 8, 2048}, {9, 7, 2048}};

// The probe's mask for each call, with the bits in keep.
void ExpectNoAbiChanges(CopyFn copy, uint32_t keep) {
  const Arena& arena = TheArena();
  for (const ProbeCall& call : ProbeCalls) {
    const uint32_t mask = AbiProbe(copy, arena.Dest() + 1024 + call.destOffset,
                                   arena.Source() + 1024 + call.sourceOffset, call.count);
    EXPECT_EQ(DescribeAbiChanges(mask & keep), "")
        << "offsets " << call.destOffset << "/" << call.sourceOffset << " count " << call.count;
  }
}

TEST_P(CopyContract, PreservesCalleeSavedRegisters) {
  ExpectNoAbiChanges(GetParam().info.copy, ~UpperYmmInUse);
}

// A YMM move leaves the upper YMM state in use until vzeroupper; both
// calling conventions expect it clean at a return, and on many processors
// SSE code after the return runs slower while it is not.
TEST_P(CopyContract, LeavesUpperYmmStateClean) {
  if (!YmmStateRead) GTEST_SKIP() << "this processor cannot tell whether the YMM state is in use";
  ExpectNoAbiChanges(GetParam().info.copy, UpperYmmInUse);
}

INSTANTIATE_TEST_SUITE_P(Routines, CopyContract, testing::ValuesIn(RoutinesHere()),
                         [](const testing::TestParamInfo<SuiteRoutine>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
