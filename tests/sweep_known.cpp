// copysweep with test-only routines of known behaviour, registered only
// here: add chains of known cost, an empty routine, routines that give up
// the core now and then, one whose calls slow down in a row, recorders that
// copy and note where and what they were asked to copy and in what turn, and
// copies wrong in one way each.  What the recorders saw is printed to stderr
// at exit.
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sweep.h"

extern "C" {
void SweepFloor();
void AddChainN();
void AddChain2N();
}

namespace {

// What one recorder saw over the whole run.
struct Record {
  const char* name;
  bool distance[4096];     // (dest - source) mod 4096
  uint64_t sourceChanges;  // calls whose source differs from the call before
  const void* lastSource;
  uint64_t sizes[8];       // calls of each size below 8
  uint64_t larger;         // and of larger sizes
  uint64_t calls;
  uint64_t firstHash;      // FNV-1a of the first FirstCalls calls' size and offsets
  std::set<std::pair<uintptr_t, uintptr_t>> places;  // every (dest, source) called with
  std::set<uintptr_t> sourcePages;                    // the pages of every source
};
constexpr uint64_t FirstCalls = 16384;
Record Records[2] = {{"RecorderA", {}, 0, nullptr, {}, 0, 0, 14695981039346656037ull, {}, {}},
                     {"RecorderB", {}, 0, nullptr, {}, 0, 0, 14695981039346656037ull, {}, {}}};

// Which recorder ran in turn: the lengths of the runs of calls of one
// before the other's (the first MaxRuns of them).
constexpr size_t MaxRuns = 4096;
int LastRecorder = -1;
uint64_t RunLength = 0;
std::vector<std::pair<int, uint64_t>> Runs;

template <int Which>
void Recorder(void* dest, const void* source, uint64_t count) {
  Record& r = Records[Which];
  if (Which != LastRecorder) {
    if (LastRecorder >= 0 && Runs.size() < MaxRuns) Runs.push_back({LastRecorder, RunLength});
    LastRecorder = Which;
    RunLength = 0;
  }
  ++RunLength;
  const auto d = reinterpret_cast<uintptr_t>(dest), s = reinterpret_cast<uintptr_t>(source);
  r.distance[(d - s) & 4095] = true;
  r.places.insert({d, s});
  r.sourcePages.insert(s >> 12);
  if (source != r.lastSource) ++r.sourceChanges;
  r.lastSource = source;
  if (count < 8) ++r.sizes[count];
  else ++r.larger;
  if (r.calls++ < FirstCalls) {
    for (const uint64_t v : {count, uint64_t{d & 15}, uint64_t{s & 15}})
      r.firstHash = (r.firstHash ^ v) * 1099511628211ull;
  }
  std::memcpy(dest, source, count);
}

void PrintRecords() {
  if (!Runs.empty()) {
    std::string runs;
    for (const auto& [which, length] : Runs)
      runs.append(which == 0 ? "A" : "B").append(std::to_string(length)).append(" ");
    std::fprintf(stderr, "recorders in turn: %s\n", runs.c_str());
  }
  for (const Record& r : Records) {
    if (r.calls == 0) continue;
    std::string distances;
    for (int i = 0; i < 4096; ++i)
      if (r.distance[i]) distances.append(std::to_string(i)).append(",");
    std::string sizes;
    for (int i = 0; i < 8; ++i)
      if (r.sizes[i]) sizes.append(std::to_string(i)).append(":").append(std::to_string(r.sizes[i])).append(",");
    std::fprintf(stderr, "recorded %s calls=%llu places=%zu source_pages=%zu source_changes=%llu first_hash=%llx sizes=%s larger=%llu distances=%s\n",
                 r.name, static_cast<unsigned long long>(r.calls), r.places.size(),
                 r.sourcePages.size(),
                 static_cast<unsigned long long>(r.sourceChanges),
                 static_cast<unsigned long long>(r.firstHash), sizes.c_str(),
                 static_cast<unsigned long long>(r.larger), distances.c_str());
  }
}

// Right but for one byte each: before the destination, after it, or only
// where the destination lies 1024 bytes further in its page than the source.
void WritesBefore(uint8_t* dest, const uint8_t* source, uint64_t count) {
  std::memcpy(dest, source, count);
  dest[-1] ^= 1;
}
void WritesAfter(uint8_t* dest, const uint8_t* source, uint64_t count) {
  std::memcpy(dest, source, count);
  dest[count] ^= 1;
}
void WrongAtShift1024(uint8_t* dest, const uint8_t* source, uint64_t count) {
  std::memcpy(dest, source, count);
  if (count > 0 && ((reinterpret_cast<uintptr_t>(dest) - reinterpret_cast<uintptr_t>(source)) & 4095) == 1024)
    dest[count - 1] ^= 1;
}

// Nothing, but every Period-th call gives up the core for a while: the
// thread sleeps (a context switch the kernel counts), as a preempted one
// waits.  Once in 50000 calls interrupts a rare batch; once in 1000 one
// pair in three or so; once in 16 every batch.
template <uint64_t Period, long Nanoseconds>
void SleepsEvery() {
  static uint64_t calls = 0;
  if (++calls % Period == 0) {
    const timespec pause{0, Nanoseconds};
    nanosleep(&pause, nullptr);
  }
}

// Copies, and spins for longer the more calls in a row it has made at one
// destination: a point's long loop (its calls after the short loop's) runs
// slower per call than its short loop, every batch, as no interrupt makes it.
void SlowerInARow(void* dest, const void* source, uint64_t count) {
  static const void* last = nullptr;
  static uint64_t inARow = 0;
  inARow = dest == last ? inARow + 1 : 0;
  last = dest;
  const uint64_t until = __rdtsc() + 20 * std::min<uint64_t>(inARow, 200);
  while (__rdtsc() < until) {
  }
  std::memcpy(dest, source, count);
}

template <typename F>
SweepFn Fn(F* f) {
  return reinterpret_cast<SweepFn>(f);
}

}  // namespace

// memcpy's own code under another address: a routine that learns nothing
// of its own, beside which memcpy must cost what it costs beside itself.
extern "C" void JumpToMemcpy();
__asm__(".text\n\t.p2align 6\n\t.globl JumpToMemcpy\nJumpToMemcpy:\n\tjmp memcpy@PLT\n\t");

int main(int argc, char** argv) {
  std::vector<SweepRoutine> routines = StandardRoutines();
  routines.push_back({"Adds2000", &AddChainN, CopyNeeds::Sse3, false});
  routines.push_back({"Adds4000", &AddChain2N, CopyNeeds::Sse3, false});
  routines.push_back({"Empty", &SweepFloor, CopyNeeds::Sse3, false});
  routines.push_back({"SleepsRarely", &SleepsEvery<50000, 2000000>, CopyNeeds::Sse3, false});
  routines.push_back({"SleepsOften", &SleepsEvery<16, 50000>, CopyNeeds::Sse3, false});
  routines.push_back({"SleepsSometimes", &SleepsEvery<1000, 50000>, CopyNeeds::Sse3, false});
  routines.push_back({"RecorderA", Fn(&Recorder<0>), CopyNeeds::Sse3});
  routines.push_back({"RecorderB", Fn(&Recorder<1>), CopyNeeds::Sse3});
  routines.push_back({"WritesBefore", Fn(&WritesBefore), CopyNeeds::Sse3});
  routines.push_back({"WritesAfter", Fn(&WritesAfter), CopyNeeds::Sse3});
  routines.push_back({"WrongAtShift1024", Fn(&WrongAtShift1024), CopyNeeds::Sse3});
  routines.push_back({"JumpToMemcpy", &JumpToMemcpy, CopyNeeds::Sse3});
  routines.push_back({"SlowerInARow", Fn(&SlowerInARow), CopyNeeds::Sse3});
  const int code = RunSweep(argc, argv, routines);
  PrintRecords();
  return code;
}
