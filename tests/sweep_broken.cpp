// copysweep with one more routine, registered only here, that copies one
// byte short: its check before timing must mark it as an error.
#include <cstring>

#include "sweep.h"

namespace {
void CopiesOneByteShort(void* dest, const void* source, uint64_t count) {
  if (count > 0) std::memcpy(dest, source, count - 1);
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<SweepRoutine> routines = StandardRoutines();
  routines.push_back({"Broken", reinterpret_cast<SweepFn>(&CopiesOneByteShort), CopyNeeds::Sse3});
  return RunSweep(argc, argv, routines);
}
