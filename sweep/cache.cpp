/*
 * Finds the size of the last-level cache by trying sources in order, where a size of 0 means "not
 * found, try the next", and turns it into the cold region's size and a description of it. The size
 * and its description each run the search anew, so they agree only while both are given the same
 * options and the sources answer alike. Separately, it picks two copy thresholds out of the
 * loader's list of tunables.
 */
#include "cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "platform.h"

namespace {

constexpr uint64_t AssumedCache = uint64_t{32} << 20;
constexpr uint64_t CachesPerRegion = 4;

// Sizes that are not whole MiB fall back to KiB, rounded down: 1.5 MiB gives "1536 KiB".
std::string Mebibytes(uint64_t bytes) {
  if (bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

LastLevelCache ReadCacheDirectory(const std::string& directory) {
  LastLevelCache found;
  for (const PlatformCache& cache : PlatformCaches(directory)) {
    // Keep the highest level, and the largest cache of that level.
    if (cache.bytes == 0) continue;
    // A higher level wins even when its cache is smaller; size only breaks ties.
    if (cache.level > found.level || (cache.level == found.level && cache.bytes > found.bytes)) {
      found.bytes = cache.bytes;
      found.level = cache.level;
      found.source = cache.source;
    }
  }
  return found;
}

uint64_t ReadCacheLevel(const std::string& directory, int level) {
  uint64_t largest = 0;
  for (const PlatformCache& cache : PlatformCaches(directory))
    if (cache.level == level && cache.bytes > largest) largest = cache.bytes;
  return largest;
}

LastLevelCache FindLastLevelCache() {
  LastLevelCache found = ReadCacheDirectory(SystemCacheDescription);
  if (found.bytes != 0) return found;
  for (const benchmark::CPUInfo::CacheInfo& cache : benchmark::CPUInfo::Get().caches) {
    if (cache.type != "Data" && cache.type != "Unified") continue;
    // Checked before the cast, which would turn a negative size into a huge one.
    if (cache.size <= 0) continue;
    const auto bytes = static_cast<uint64_t>(cache.size);
    if (cache.level > found.level || (cache.level == found.level && bytes > found.bytes)) {
      found.bytes = bytes;
      found.level = cache.level;
      found.source = "Google Benchmark's CPUInfo";
    }
  }
  if (found.bytes != 0) return found;
  // The level stays 0 here, so ColdRegionSource names no level.
  found.bytes = AssumedCache;
  found.source = "assumed: no cache description found";
  return found;
}

uint64_t ColdRegionBytes(const Options& options) {
  if (options.coldBytes != 0) return options.coldBytes;
  return CachesPerRegion * FindLastLevelCache().bytes;
}

std::string ColdRegionSource(const Options& options) {
  if (options.coldBytes != 0) return "--cold-bytes";
  const LastLevelCache cache = FindLastLevelCache();
  std::string text = std::to_string(CachesPerRegion) + " x the " + Mebibytes(cache.bytes);
  if (cache.level != 0) text += " L" + std::to_string(cache.level);
  return text + " cache (" + cache.source + ")";
}

GlibcCopyThresholds ReadGlibcCopyThresholds() {
  GlibcCopyThresholds thresholds;
  std::istringstream list(PlatformLoaderTunables());
  std::string text;
  while (std::getline(list, text)) {
    const char* line = text.c_str();
    // "glibc.cpu.x86_non_temporal_threshold: 0x10e00000 (min: ..., max: ...)"
    const auto value = [&](const char* name, uint64_t& out) {
      const size_t length = std::strlen(name);
      // The colon test rejects longer names that share the prefix. Base 0 accepts the 0x form, and
      // parsing stops at the blank before "(min": 0x10e00000 gives 283115520, or 270 MiB.
      if (std::strncmp(line, name, length) == 0 && line[length] == ':')
        out = std::strtoull(line + length + 1, nullptr, 0);
    };
    value("glibc.cpu.x86_rep_movsb_threshold", thresholds.repMovsb);
    value("glibc.cpu.x86_non_temporal_threshold", thresholds.nonTemporal);
  }
  return thresholds;
}
