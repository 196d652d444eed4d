#include "options.h"

#include <cstdlib>
#include <string>

const char* const Usage =
    "copysweep: copy routines at any size and alignment, on Google Benchmark.\n"
    "\n"
    "Its own options (everything else is Google Benchmark's, --help lists them):\n"
    "  --grid=SIZES      the 16 x 16 destination/source offsets at each size\n"
    "  --sizes=SIZES     a size curve at offsets 0/0 and 7/8 (SIZES: 1,31,0x1000,...)\n"
    "                    without --grid or --sizes: copybench's twelve rows at 2048\n"
    "                    bytes and a curve of 35 sizes from 0 to 4 MiB\n"
    "  --serialise=lfence|cpuid   how the time-stamp readings are ordered\n"
    "                    (default lfence; cpuid is copybench's way)\n"
    "  --cold            walk a region larger than the last-level cache\n"
    "  --aliased         destination at the source's place within its 4 KiB page\n";

namespace {

bool ParseSizes(const char* text, std::vector<uint64_t>& sizes) {
  const char* at = text;
  while (*at != 0) {
    char* end;
    const unsigned long long size = std::strtoull(at, &end, 0);
    if (end == at || (*end != ',' && *end != 0) || size > MaxSweepSize) return false;
    sizes.push_back(size);
    at = *end == ',' ? end + 1 : end;
  }
  return !sizes.empty();
}

}  // namespace

bool ParseOptions(int& argc, char** argv, Options& options, std::string& error) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--grid=", 0) == 0) {
      if (!ParseSizes(argv[i] + 7, options.gridSizes)) {
        error = "copysweep: bad size list " + arg;
        return false;
      }
      options.defaults = false;
    } else if (arg.rfind("--sizes=", 0) == 0) {
      if (!ParseSizes(argv[i] + 8, options.curveSizes)) {
        error = "copysweep: bad size list " + arg;
        return false;
      }
      options.defaults = false;
    } else if (arg == "--serialise=lfence") {
      options.serialisation = Serialisation::Lfence;
    } else if (arg == "--serialise=cpuid") {
      options.serialisation = Serialisation::Cpuid;
    } else if (arg == "--cold") {
      options.cold = true;
    } else if (arg == "--aliased") {
      options.shiftPinned = true;
      options.shift = 0;
    } else if (arg.rfind("--benchmark_", 0) == 0 || arg == "--help") {
      argv[kept++] = argv[i];
    } else {
      error = "copysweep: unknown argument " + arg;
      return false;
    }
  }
  argc = kept;
  return true;
}
