/*
 * Works out how large a region must be to outgrow the processor's caches, and reads glibc's copy
 * thresholds. Cache data comes from sysfs text files parsed by small helpers that turn an
 * unreadable or odd entry into an empty string or 0, which callers skip. FindLastLevelCache tries
 * its sources in order until one gives a nonzero size, so it has an answer even on a machine that
 * describes nothing. The region's size and its wording each run that search anew unless the option
 * fixes the size.
 */
#include "cache.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace {

constexpr uint64_t AssumedCache = uint64_t{32} << 20;
constexpr uint64_t CachesPerRegion = 4;

// The first line of a small file, or "" if it cannot be read.
std::string FirstLine(const std::string& path) {
  // A failed open makes getline fail too, leaving the line empty.
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// A sysfs cache size: a number of bytes with a K, M or G suffix ("32768K").
uint64_t SizeBytes(const std::string& text) {
  size_t at = 0;
  uint64_t count = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    count = count * 10 + static_cast<uint64_t>(text[at] - '0');
  // No leading digit, as in an empty string, counts as unknown.
  if (at == 0) return 0;
  if (at == text.size()) return count;
  switch (text[at]) {
    // "32768K" gives 32768 << 10 = 33554432 bytes, which is 32 MiB.
    case 'K': return count << 10;
    case 'M': return count << 20;
    case 'G': return count << 30;
    default: return 0;
  }
}

std::string Mebibytes(uint64_t bytes) {
  // 1310720 bytes is not a whole number of MiB and becomes "1280 KiB".
  if (bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

LastLevelCache ReadCacheDirectory(const std::string& directory) {
  LastLevelCache found;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("index", 0) != 0) continue;
    const std::string path = directory + "/" + name;
    const std::string type = FirstLine(path + "/type");
    // Instruction caches are passed over, since they do not hold the data being copied.
    if (type != "Data" && type != "Unified") continue;
    const int level = std::atoi(FirstLine(path + "/level").c_str());
    const uint64_t bytes = SizeBytes(FirstLine(path + "/size"));
    // At this point the entry is a data or unified cache: keep the highest
    // level, and the largest cache of that level.
    if (bytes == 0) continue;
    // readdir promises no order, so index3 may come before index0 and each candidate is compared
    // with the best so far.
    if (level > found.level || (level == found.level && bytes > found.bytes)) {
      found.bytes = bytes;
      found.level = level;
      found.source = path;
    }
  }
  closedir(dir);
  return found;
}

uint64_t ReadCacheLevel(const std::string& directory, int level) {
  uint64_t largest = 0;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("index", 0) != 0) continue;
    const std::string path = directory + "/" + name;
    const std::string type = FirstLine(path + "/type");
    if ((type != "Data" && type != "Unified") || std::atoi(FirstLine(path + "/level").c_str()) != level)
      continue;
    const uint64_t bytes = SizeBytes(FirstLine(path + "/size"));
    if (bytes > largest) largest = bytes;
  }
  closedir(dir);
  return largest;
}

LastLevelCache FindLastLevelCache() {
  LastLevelCache found = ReadCacheDirectory("/sys/devices/system/cpu/cpu0/cache");
  if (found.bytes != 0) return found;
  for (const benchmark::CPUInfo::CacheInfo& cache : benchmark::CPUInfo::Get().caches) {
    if (cache.type != "Data" && cache.type != "Unified") continue;
    if (cache.size <= 0) continue;
    const auto bytes = static_cast<uint64_t>(cache.size);
    if (cache.level > found.level || (cache.level == found.level && bytes > found.bytes)) {
      found.bytes = bytes;
      found.level = cache.level;
      found.source = "Google Benchmark's CPUInfo";
    }
  }
  if (found.bytes != 0) return found;
  // The level stays 0, which ColdRegionSource takes as a sign to leave out the "L" number.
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
  // If the loader is absent or lacks the option, the shell still starts, no line matches and both
  // thresholds stay 0.
  std::FILE* list = popen("/lib64/ld-linux-x86-64.so.2 --list-tunables 2>/dev/null", "r");
  if (list == nullptr) return thresholds;
  char line[256];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    // "glibc.cpu.x86_non_temporal_threshold: 0x10e00000 (min: ..., max: ...)"
    const auto value = [&](const char* name, uint64_t& out) {
      const size_t length = std::strlen(name);
      // The colon test rejects a longer tunable that merely begins with this name; base 0 lets
      // strtoull read the 0x prefix.
      if (std::strncmp(line, name, length) == 0 && line[length] == ':')
        out = std::strtoull(line + length + 1, nullptr, 0);
    };
    value("glibc.cpu.x86_rep_movsb_threshold", thresholds.repMovsb);
    value("glibc.cpu.x86_non_temporal_threshold", thresholds.nonTemporal);
  }
  pclose(list);
  return thresholds;
}
