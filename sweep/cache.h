// The size of the region that --cold walks, from the processor's own
// description of its caches.
#pragma once

#include <cstdint>
#include <string>

#include "options.h"

// The last-level data cache: the highest level among the data and unified
// caches, and where its size was read.
struct LastLevelCache {
  uint64_t bytes = 0;
  int level = 0;
  std::string source;  // e.g. "/sys/devices/system/cpu/cpu0/cache/index3"
};

// From the directory of index*/ entries the Linux kernel describes a
// processor's caches in (level, type, size); bytes is 0 when none is found.
LastLevelCache ReadCacheDirectory(const std::string& directory);

// The largest data or unified cache of `level` in such a directory: its
// bytes, 0 when the directory describes none.
uint64_t ReadCacheLevel(const std::string& directory, int level);

// cpu0's last-level cache: from sysfs, else from Google Benchmark's CPUInfo,
// else assumed to be 32 MiB.  (sysconf(_SC_LEVEL3_CACHE_SIZE) is not used:
// glibc derives it from CPUID and can report the whole package's L3, 256 MiB
// on a machine whose cores share 32 MiB.)
LastLevelCache FindLastLevelCache();

// The bytes of the cold region: --cold-bytes, else 4 times the last-level
// cache, so that no slot of the walk is still cached when it comes round.
uint64_t ColdRegionBytes(const Options& options);

// Where ColdRegionBytes came from, in words, e.g. "4 x the 32 MiB L3 cache
// (/sys/devices/system/cpu/cpu0/cache/index3)" or "--cold-bytes".
std::string ColdRegionSource(const Options& options);

// glibc's thresholds for memcpy's strategies on this machine, as its
// dynamic loader lists them (ld.so --list-tunables, glibc 2.33 on): the
// size from which it copies with rep movsb, and the size from which with
// non-temporal stores; 0 where they cannot be read.
struct GlibcCopyThresholds {
  uint64_t repMovsb = 0, nonTemporal = 0;
};
GlibcCopyThresholds ReadGlibcCopyThresholds();
