// The checks a routine passes before copysweep times it: every pair of
// destination and source offsets within 16-byte blocks at counts 0 to 512
// and around 1024, 2048, 4096 and 65536, in the middle of their areas and
// against a no-access page on either side of the source and of the
// destination; the bytes around the destination kept; the calling
// convention kept (see ConformanceProbe); the return value where the
// routine promises one; and, for a routine that must handle overlapping
// ranges, overlaps in both directions at every distance up to 320 bytes
// and around 4096.  A fault in the routine is caught and named ("reads
// past the source"), not a crash of copysweep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ConformanceSubject {
  std::string name;
  void* fn = nullptr;
  bool returnsDest = true;   // memcpy's signature: returns dest
  bool overlapping = false;  // must copy overlapping ranges as memmove does
};

struct ConformanceResult {
  uint64_t cases = 0;
  uint64_t failures = 0;
  std::string firstFailure;           // "" when every case passed
  std::vector<std::string> warnings;  // what does not make a copy wrong
  double seconds = 0;
  bool Passed() const { return failures == 0; }
};

ConformanceResult CheckConformance(const ConformanceSubject& subject);

// The report of --check for one routine: a few lines, the first naming it
// and "passed" or "FAILED".
std::string ConformanceReport(const std::string& name, const ConformanceResult& result);
