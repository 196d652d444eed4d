// The checks a routine passes before copysweep times it, run in a process
// of their own so that nothing the routine does can take copysweep down.
//
// The cases: counts 0 to 512 and around 1024, 2048, 4096 and 65536; each
// copy in the middle of its areas, across a page boundary (both areas
// start one 64-byte line before one), at destination and source offsets
// within a 64-byte line: every one of the 64 x 64 pairs at counts 0 to 64
// and at the counts where wide routines change path (127 to 129, 255 to
// 257, 511, 512, 1024, 2048, 4096), and elsewhere every destination offset
// with four source offsets that turn with the count, so that any 16
// consecutive counts take every pair; and every copy whose source or
// destination ends 0 to 63 bytes before a no-access page or starts 0 to 63
// bytes after one, beside two offsets of the other side (at the counts
// around 65536, the distances 0, 1 and 15 within each 16).  The bytes around
// the destination kept; the calling convention kept (see ConformanceProbe);
// the return value where the routine promises one; and, for a routine
// that must handle overlapping ranges, overlaps in both directions at every
// distance up to 320 bytes and around 4096.
//
// Beside these sampled cases, the copies a run will time (PlannedCase: its
// sizes, the largest included, at the places within a page where it puts
// them) go through the same probe and the same checks of bytes, before the
// run times anything; a run checks a built-in routine at those alone.
//
// A fault in the routine is caught and named ("reads past the source");
// an exit, an abort, any other signal or a hang ends the check's process
// and is named with the case under way ("called exit(0)").  A check that
// did not run every case does not pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A copy that a run times: its count, and where the destination and the
// source start within their pages.
struct PlannedCase {
  uint64_t count = 0;
  uint32_t destAt = 0, sourceAt = 0;  // 0 to 4095
  bool operator<(const PlannedCase& other) const {
    return count != other.count       ? count < other.count
           : destAt != other.destAt   ? destAt < other.destAt
                                      : sourceAt < other.sourceAt;
  }
};

struct ConformanceSubject {
  std::string name;
  void* fn = nullptr;
  bool returnsDest = true;   // memcpy's signature: returns dest
  bool overlapping = false;  // must copy overlapping ranges as memmove does
  // Where a process started anew finds the routine (Windows, which has no
  // fork): the library and symbol of a loaded routine; empty for a
  // built-in one, found by its name.
  std::string path, symbol;
  bool sampled = true;               // the sampled cases above; else the planned ones alone
  std::vector<PlannedCase> planned;  // the copies the run will time
};

struct ConformanceResult {
  uint64_t planned = 0;   // the cases of the check
  uint64_t cases = 0;     // those run (the one under way when it ended among them)
  uint64_t failures = 0;
  std::string firstFailure;           // "" when every case run passed
  std::string ended;                  // why the check ended early, or ""
  std::vector<std::string> warnings;  // what does not make a copy wrong
  double seconds = 0;
  bool Passed() const { return failures == 0 && ended.empty() && cases == planned; }
};

ConformanceResult CheckConformance(const ConformanceSubject& subject);

// What a check holds: its cases, the bytes they move, and the longest the
// whole check may take before its watchdog takes the routine to crawl (ten
// seconds, and its bytes at 20 MB/s).
struct ConformancePlan {
  uint64_t cases = 0, bytes = 0;
  double wholeSeconds = 0;
};
ConformancePlan PlanConformance(const ConformanceSubject& subject);

// What the probe's mask says a call did not keep, in words ("changed r12,
// left the direction flag set"); "" for none.  `returnsDest`: the routine
// promises to return the destination.  The upper YMM state is left out
// (it makes no copy wrong).
std::string ProbeText(uint32_t mask, bool returnsDest);

// One call of fn(dest, source, count) through the check's probe, in this
// process: what it did not keep, in words, or "".  (A fault is not caught.)
std::string ProbedCall(void* fn, void* dest, const void* source, uint64_t count);

// The report of --check for one routine: a few lines, the first naming it
// and "passed" or "FAILED".
std::string ConformanceReport(const std::string& name, const ConformanceResult& result);

// The check's own process where the system starts it anew (Windows):
// copysweep run with this one option, whose value names the memory it
// shares with copysweep; `builtin` finds a built-in routine by its name.
// Returns the process's exit status.
inline constexpr const char* ConformanceChildOption = "--conformance-child=";
int RunConformanceChild(const std::string& shared,
                        const std::function<void*(const std::string& name)>& builtin);
