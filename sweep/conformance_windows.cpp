// Placeholder for the Windows check: every routine fails it, so that none
// is timed unchecked.
#include "conformance.h"

ConformanceResult CheckConformance(const ConformanceSubject& subject) {
  ConformanceResult result;
  result.planned = 1;
  result.failures = 1;
  result.firstFailure = "copysweep.exe does not check routines yet";
  (void)subject;
  return result;
}

std::string ConformanceReport(const std::string& name, const ConformanceResult& result) {
  return name + ": FAILED: " + result.firstFailure + "\n";
}

uint64_t ConformanceCases(bool) { return 1; }
