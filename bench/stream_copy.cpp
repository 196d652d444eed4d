// stream_copy: the copy bandwidth of N threads at once, each on a core of its
// own copying buffers of its own, with code of its own, to check copysweep's
// aggregate DRAM bandwidth against.
//
// The threads take the CPUs of the process's affinity mask in this order: the
// lowest allowed CPU of each physical core (thread_siblings_list), in CPU
// order, then the other siblings, so that two threads share a core only when
// there are more threads than cores.  Each thread pins itself to its CPU,
// maps its source and destination (--bytes each, page-aligned) and writes
// every page of both from there, so that their pages are placed for that CPU,
// then copies the source to the destination once, untimed, and checks it.
//
// A repetition: the threads wait, spinning, for the main thread, which reads
// steady_clock (the start) and releases them; each copies its source to its
// destination chunk by chunk (--chunk bytes, going round its buffers) until a
// chunk ends past start + --seconds.  The window runs from the start to the
// end of the last thread's last chunk, and the figure is the bytes copied by
// all threads, each byte counted once, over the window.  (STREAM's Copy counts
// each byte twice, read and written: its figure is twice this one.)  Every
// thread count is timed --repetitions times; the table gives the median and
// the best, and the spread, (best - least) / median.
//
// --copy=memcpy calls the C library's memcpy once per chunk, which picks its
// own way by the chunk's size (glibc 2.36 here: ordinary stores up to its
// non-temporal threshold, 0x10e00000 bytes on the machine this was written
// on, far above the default chunk).  --copy=loop copies 8-byte words in a
// plain loop, which GCC vectorises (16-byte SSE2 loads and stores: the build
// names no -march).
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t MiB = 1 << 20;

const char Usage[] =
    "usage: stream_copy [--threads=1,2,4,8,all] [--bytes=N] [--chunk=N] [--seconds=S]\n"
    "                   [--repetitions=R] [--copy=memcpy|loop] [--json] [--verbose]\n"
    "  --threads     thread counts, each timed on its own (default 1,all); all = the\n"
    "                CPUs of the process's affinity mask\n"
    "  --bytes       per thread, of its source and of its destination (a multiple of 8;\n"
    "                K, M, G: binary multiples; default 4 x the last-level cache, at\n"
    "                least 64M)\n"
    "  --chunk       bytes copied between two readings of the clock (default 1M)\n"
    "  --seconds     of each repetition (default 0.5)\n"
    "  --repetitions per thread count (default 5)\n"
    "  --copy        memcpy: the C library's, per chunk (default); loop: 8-byte words\n"
    "  --json        the results as JSON instead of the table\n"
    "  --verbose     the CPU each thread runs on and every repetition, on stderr\n";

enum class CopyKind { Memcpy, Loop };

struct Config {
  std::vector<uint64_t> threads{1, 0};  // 0 stands for all
  uint64_t bytes = 0;                   // 0: from the last-level cache
  uint64_t chunk = MiB;
  double seconds = 0.5;
  uint64_t repetitions = 5;
  CopyKind copy = CopyKind::Memcpy;
  bool json = false;
  bool verbose = false;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "stream_copy: %s\n", message.c_str());
  std::exit(2);
}

// A fault of the run itself (not of its options), from any thread.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "stream_copy: %s\n", message.c_str());
  std::_Exit(1);
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    items.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return items;
    start = end + 1;
  }
}

// A decimal count, with K, M or G for 2^10, 2^20, 2^30 when `scaled`; false
// when the text is not one.
bool ReadCount(const std::string& text, bool scaled, uint64_t& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return false;
  uint64_t scale = 1;
  if (scaled && *end != '\0' && end[1] == '\0') {
    if (*end == 'K') scale = 1ull << 10;
    else if (*end == 'M') scale = 1ull << 20;
    else if (*end == 'G') scale = 1ull << 30;
    else return false;
    ++end;
  }
  if (*end != '\0' || number > UINT64_MAX / scale) return false;
  value = number * scale;
  return true;
}

uint64_t Count(const std::string& option, const std::string& text, bool scaled, uint64_t low,
               uint64_t high) {
  uint64_t value = 0;
  if (!ReadCount(text, scaled, value) || value < low || value > high)
    Fail(option + "=" + text + ": not a number from " + std::to_string(low) + " to " +
         std::to_string(high));
  return value;
}

Config ParseArguments(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    const bool valued = equals != std::string::npos;
    const std::string name = arg.substr(0, equals);
    const std::string value = valued ? arg.substr(equals + 1) : "";
    if (arg == "--help") {
      std::fputs(Usage, stdout);
      std::exit(0);
    } else if (name == "--threads" && valued) {
      config.threads.clear();
      for (const std::string& item : Split(value, ','))
        config.threads.push_back(item == "all" ? 0 : Count("--threads", item, false, 1, 4096));
    } else if (name == "--bytes" && valued) {
      config.bytes = Count("--bytes", value, true, 8, 1ull << 40);
      if (config.bytes % 8 != 0) Fail("--bytes=" + value + ": not a multiple of 8");
    } else if (name == "--chunk" && valued) {
      config.chunk = Count("--chunk", value, true, 8, 1ull << 40);
      if (config.chunk % 8 != 0) Fail("--chunk=" + value + ": not a multiple of 8");
    } else if (name == "--seconds" && valued) {
      char* end = nullptr;
      config.seconds = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(config.seconds >= 0.001 && config.seconds <= 3600))
        Fail("--seconds=" + value + ": not a number from 0.001 to 3600");
    } else if (name == "--repetitions" && valued) {
      config.repetitions = Count("--repetitions", value, false, 1, 1000);
    } else if (name == "--copy" && (value == "memcpy" || value == "loop")) {
      config.copy = value == "loop" ? CopyKind::Loop : CopyKind::Memcpy;
    } else if (arg == "--json") {
      config.json = true;
    } else if (arg == "--verbose") {
      config.verbose = true;
    } else {
      Fail("unknown or malformed argument '" + arg + "' (--help lists the options)");
    }
  }
  return config;
}

std::string ReadLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// A CPU list as sysfs writes it ("0-3,8,10-11"); empty when it is not one.
std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  for (const std::string& range : Split(text, ',')) {
    const std::vector<std::string> ends = Split(range, '-');
    uint64_t low = 0, high = 0;
    if (ends.size() > 2 || !ReadCount(ends[0], false, low) ||
        !ReadCount(ends.back(), false, high) || high < low || high >= CPU_SETSIZE)
      return {};
    for (uint64_t cpu = low; cpu <= high; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

// The physical core of a CPU, named by its lowest sibling; by its package and
// core_id where the siblings list is missing; by the CPU itself where both are.
std::pair<int64_t, int64_t> CoreOf(int cpu) {
  const std::string topology =
      "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
  const std::vector<int> siblings = ParseCpuList(ReadLine(topology + "thread_siblings_list"));
  if (!siblings.empty()) return {-1, *std::min_element(siblings.begin(), siblings.end())};
  uint64_t package = 0, core = 0;
  if (ReadCount(ReadLine(topology + "physical_package_id"), false, package) &&
      ReadCount(ReadLine(topology + "core_id"), false, core))
    return {static_cast<int64_t>(package), static_cast<int64_t>(core)};
  return {-2, cpu};
}

// The allowed CPUs, one per physical core first, then the rest, each part in
// CPU order: threads 0 to N-1 take the first N.
std::vector<int> CpuOrder() {
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) Die("sched_getaffinity failed");
  std::vector<int> first, rest;
  std::vector<std::pair<int64_t, int64_t>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &mask)) continue;
    const std::pair<int64_t, int64_t> core = CoreOf(cpu);
    if (std::find(cores.begin(), cores.end(), core) == cores.end()) {
      cores.push_back(core);
      first.push_back(cpu);
    } else {
      rest.push_back(cpu);
    }
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// The largest data or unified cache of the highest level that cpu0 lists, in
// bytes; 0 when sysfs gives none.
uint64_t LastLevelCacheBytes() {
  uint64_t bestLevel = 0, bestBytes = 0;
  for (int index = 0; index < 16; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index);
    uint64_t level = 0, bytes = 0;
    if (!ReadCount(ReadLine(dir + "/level"), false, level)) continue;
    if (ReadLine(dir + "/type") == "Instruction") continue;
    if (!ReadCount(ReadLine(dir + "/size"), true, bytes)) continue;
    if (level > bestLevel || (level == bestLevel && bytes > bestBytes)) {
      bestLevel = level;
      bestBytes = bytes;
    }
  }
  return bestBytes;
}

// MemAvailable of /proc/meminfo, in bytes; 0 when it cannot be read.
uint64_t AvailableMemory() {
  std::ifstream file("/proc/meminfo");
  std::string key, unit;
  uint64_t kib = 0;
  while (file >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024;
  return 0;
}

// glibc's memcpy as a program calls it: through a pointer, so that the call
// stays a call to the library whatever the compiler knows of memcpy.
void* (*volatile LibraryMemcpy)(void*, const void*, size_t) = &memcpy;

// The plain loop.  noipa keeps it one function that copies every time it is
// called, learning nothing from its callers; the build keeps GCC from turning
// it into a call to memcpy (-fno-tree-loop-distribute-patterns).
__attribute__((noipa)) void CopyWords(uint64_t* dest, const uint64_t* source, size_t words) {
  for (size_t i = 0; i < words; ++i) dest[i] = source[i];
}

void CopyChunk(CopyKind kind, uint8_t* dest, const uint8_t* source, uint64_t bytes) {
  if (kind == CopyKind::Memcpy)
    LibraryMemcpy(dest, source, bytes);
  else
    CopyWords(reinterpret_cast<uint64_t*>(dest), reinterpret_cast<const uint64_t*>(source),
              bytes / 8);
}

// What the main thread and the copying threads share.  The main thread
// writes `deadline`, then stores the repetition's number in `round`
// (release); a thread that reads that number (acquire) reads the deadline.
// Each thread adds one to `arrived` when it is set up and after every
// repetition, having written its results first.
struct Shared {
  std::atomic<uint64_t> round{0};
  std::atomic<uint64_t> arrived{0};
  Clock::time_point deadline;
};

struct Worker {
  int cpu = -1;
  int seenCpu = -1;  // sched_getcpu() right after pinning
  std::vector<uint64_t> copied;         // bytes, per repetition
  std::vector<Clock::time_point> ends;  // of the last chunk, per repetition
};

uint8_t* MapBuffer(uint64_t bytes) {
  void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) Die("mmap of " + std::to_string(bytes) + " bytes failed");
  return static_cast<uint8_t*>(area);
}

void RunWorker(uint64_t index, Worker& worker, Shared& shared, const Config& config) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(worker.cpu, &one);
  if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0)
    Die("thread " + std::to_string(index) + ": cannot pin to CPU " + std::to_string(worker.cpu));
  // The kernel has moved the thread by the time the call returns.
  worker.seenCpu = sched_getcpu();
  if (worker.seenCpu != worker.cpu)
    Die("thread " + std::to_string(index) + " pinned to CPU " + std::to_string(worker.cpu) +
        " runs on CPU " + std::to_string(worker.seenCpu));

  // Every page written from this CPU: a pattern of this thread's in the
  // source, zeros in the destination.
  const uint64_t bytes = config.bytes;
  uint8_t* const source = MapBuffer(bytes);
  uint8_t* const dest = MapBuffer(bytes);
  auto* const words = reinterpret_cast<uint64_t*>(source);
  for (uint64_t i = 0; i < bytes / 8; ++i) words[i] = (index << 56) ^ (i * 0x9E3779B97F4A7C15u);
  std::memset(dest, 0, bytes);
  for (uint64_t offset = 0; offset < bytes; offset += config.chunk)
    CopyChunk(config.copy, dest + offset, source + offset, std::min(config.chunk, bytes - offset));
  if (std::memcmp(dest, source, bytes) != 0)
    Die("thread " + std::to_string(index) + ": the destination differs from the source");
  shared.arrived.fetch_add(1, std::memory_order_release);

  uint64_t offset = 0;
  for (uint64_t round = 1; round <= config.repetitions; ++round) {
    while (shared.round.load(std::memory_order_acquire) < round) _mm_pause();
    const Clock::time_point deadline = shared.deadline;
    uint64_t copied = 0;
    Clock::time_point now;
    do {
      const uint64_t n = std::min(config.chunk, bytes - offset);
      CopyChunk(config.copy, dest + offset, source + offset, n);
      copied += n;
      offset = offset + n == bytes ? 0 : offset + n;
      now = Clock::now();
    } while (now < deadline);
    worker.copied.push_back(copied);
    worker.ends.push_back(now);
    shared.arrived.fetch_add(1, std::memory_order_release);
  }
  if (sched_getcpu() != worker.cpu)
    Die("thread " + std::to_string(index) + " left CPU " + std::to_string(worker.cpu));
  munmap(source, bytes);
  munmap(dest, bytes);
}

void WaitForArrivals(const Shared& shared, uint64_t count) {
  while (shared.arrived.load(std::memory_order_acquire) < count)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

struct Result {
  uint64_t threads = 0;
  std::vector<int> cpus;
  std::vector<double> bandwidths;  // bytes per second, per repetition
  double median = 0, best = 0, spread = 0;
};

// One thread count: its threads set up, then its repetitions.
Result Measure(uint64_t threads, const std::vector<int>& order, const Config& config) {
  Shared shared;
  std::vector<Worker> workers(threads);
  for (uint64_t i = 0; i < threads; ++i) workers[i].cpu = order[i];
  std::vector<std::thread> running;
  for (uint64_t i = 0; i < threads; ++i)
    running.emplace_back(RunWorker, i, std::ref(workers[i]), std::ref(shared), std::cref(config));
  WaitForArrivals(shared, threads);

  std::vector<int> seen;
  for (const Worker& worker : workers) seen.push_back(worker.seenCpu);
  std::vector<int> distinct = seen;
  std::sort(distinct.begin(), distinct.end());
  if (std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end())
    Die("two threads run on one CPU");
  if (config.verbose) {
    std::string line;
    for (uint64_t i = 0; i < threads; ++i)
      line += (i ? ", " : "") + std::to_string(i) + " on " + std::to_string(seen[i]);
    std::fprintf(stderr, "stream_copy: threads=%llu, sched_getcpu() after pinning: %s\n",
                 static_cast<unsigned long long>(threads), line.c_str());
  }

  const auto window = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(config.seconds));
  std::vector<Clock::time_point> starts;
  for (uint64_t round = 1; round <= config.repetitions; ++round) {
    starts.push_back(Clock::now());
    shared.deadline = starts.back() + window;
    shared.round.store(round, std::memory_order_release);
    std::this_thread::sleep_until(shared.deadline);
    WaitForArrivals(shared, threads * (round + 1));
  }
  for (std::thread& thread : running) thread.join();

  Result result;
  result.threads = threads;
  result.cpus = seen;
  for (uint64_t r = 0; r < config.repetitions; ++r) {
    uint64_t copied = 0, least = UINT64_MAX, most = 0;
    int leastCpu = -1;
    Clock::time_point end = starts[r];
    for (const Worker& worker : workers) {
      copied += worker.copied[r];
      if (worker.copied[r] < least) {
        least = worker.copied[r];
        leastCpu = worker.cpu;
      }
      most = std::max(most, worker.copied[r]);
      end = std::max(end, worker.ends[r]);
    }
    const double seconds = std::chrono::duration<double>(end - starts[r]).count();
    result.bandwidths.push_back(static_cast<double>(copied) / seconds);
    // A thread whose CPU something else shares copies less than the others.
    if (config.verbose)
      std::fprintf(stderr,
                   "stream_copy: threads=%llu, repetition %llu: %.3f GB/s over %.4f s, "
                   "one thread's %.3f (CPU %d) to %.3f GB/s\n",
                   static_cast<unsigned long long>(threads),
                   static_cast<unsigned long long>(r + 1), result.bandwidths.back() / 1e9,
                   seconds, static_cast<double>(least) / seconds / 1e9, leastCpu,
                   static_cast<double>(most) / seconds / 1e9);
  }
  std::vector<double> sorted = result.bandwidths;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  result.median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  result.best = sorted.back();
  result.spread = (sorted.back() - sorted.front()) / result.median;
  return result;
}

// CPUs as a list of ranges, in the order given: "0-7,16".
std::string CpuRanges(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (j > i) text.append("-").append(std::to_string(cpus[j]));
    i = j + 1;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Config config = ParseArguments(argc, argv);
  const std::vector<int> order = CpuOrder();
  for (uint64_t& threads : config.threads) {
    if (threads == 0) threads = order.size();
    if (threads > order.size())
      Fail("--threads: " + std::to_string(threads) + " is more than the " +
           std::to_string(order.size()) + " CPUs this process may run on");
  }
  const uint64_t cacheBytes = LastLevelCacheBytes();
  if (config.bytes == 0) config.bytes = std::max(4 * cacheBytes, 64 * MiB);
  const uint64_t most = *std::max_element(config.threads.begin(), config.threads.end());
  const uint64_t available = AvailableMemory();
  if (available != 0 && 2 * most * config.bytes > available / 10 * 9)
    Fail("--bytes=" + std::to_string(config.bytes) + " for " + std::to_string(most) +
         " threads needs " + std::to_string(2 * most * config.bytes >> 20) +
         " MiB, more than 90% of the " + std::to_string(available >> 20) + " MiB available");

  std::vector<Result> results;
  for (const uint64_t threads : config.threads)
    results.push_back(Measure(threads, order, config));

  const char* copyName = config.copy == CopyKind::Loop ? "loop" : "memcpy";
  if (config.json) {
    std::printf("{\"copy\": \"%s\", \"bytes_per_thread\": %llu, \"chunk_bytes\": %llu,\n"
                " \"last_level_cache_bytes\": %llu, \"seconds\": %g, \"repetitions\": %llu,\n"
                " \"counted\": \"each copied byte once\",\n \"results\": [",
                copyName, static_cast<unsigned long long>(config.bytes),
                static_cast<unsigned long long>(config.chunk),
                static_cast<unsigned long long>(cacheBytes), config.seconds,
                static_cast<unsigned long long>(config.repetitions));
    for (size_t i = 0; i < results.size(); ++i) {
      const Result& r = results[i];
      std::string cpus, bandwidths;
      for (const int cpu : r.cpus) cpus += (cpus.empty() ? "" : ", ") + std::to_string(cpu);
      for (const double b : r.bandwidths)
        bandwidths += (bandwidths.empty() ? "" : ", ") + std::to_string(b);
      std::printf("%s\n  {\"threads\": %llu, \"cpus\": [%s], \"bytes_per_second\": [%s],\n"
                  "   \"median\": %.0f, \"best\": %.0f, \"spread\": %.4f}",
                  i ? "," : "", static_cast<unsigned long long>(r.threads), cpus.c_str(),
                  bandwidths.c_str(), r.median, r.best, r.spread);
    }
    std::printf("]}\n");
    return 0;
  }
  std::printf("stream_copy: --copy=%s, %llu bytes per thread in each buffer (last-level cache "
              "%llu), chunks of %llu, %llu x %g s per thread count\n",
              copyName, static_cast<unsigned long long>(config.bytes),
              static_cast<unsigned long long>(cacheBytes),
              static_cast<unsigned long long>(config.chunk),
              static_cast<unsigned long long>(config.repetitions), config.seconds);
  std::printf("GB/s: 1e9 bytes copied per second, each byte counted once (STREAM's Copy counts "
              "it read and written: twice this)\n");
  size_t cpuWidth = 4;
  for (const Result& r : results) cpuWidth = std::max(cpuWidth, CpuRanges(r.cpus).size());
  std::printf("threads  %-*s  median GB/s  best GB/s  spread\n", static_cast<int>(cpuWidth),
              "cpus");
  for (const Result& r : results)
    std::printf("%7llu  %-*s  %11.2f  %9.2f  %5.1f%%\n", static_cast<unsigned long long>(r.threads),
                static_cast<int>(cpuWidth), CpuRanges(r.cpus).c_str(), r.median / 1e9,
                r.best / 1e9, 100 * r.spread);
  return 0;
}
