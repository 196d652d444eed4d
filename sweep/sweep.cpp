#include "sweep.h"

#include "options.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include <benchmark/benchmark.h>

extern "C" {
void SweepFloor();
void AddChainN();
void AddChain2N();
extern const uint32_t AddChainCount;
}

namespace {

// memcpy and memmove as a program calls them: through a pointer.
void* (*volatile LibraryMemcpy)(void*, const void*, size_t) = &std::memcpy;
void* (*volatile LibraryMemmove)(void*, const void*, size_t) = &std::memmove;

// copybench's twelve rows: destination and source offsets at 2048 bytes.
const std::pair<uint64_t, uint64_t> TableRows[] = {
    {0, 0}, {1, 1}, {7, 7}, {7, 8}, {7, 9}, {8, 7}, {8, 8}, {8, 9}, {9, 7}, {9, 8}, {9, 9},
    {15, 15}};

const uint64_t DefaultCurve[] = {0,    1,    3,     7,     8,     15,     16,     17,    31,
                                 32,   33,   63,    64,    65,    127,    128,    255,   256,
                                 257,  511,  512,   1024,  2048,  4095,   4096,   8192,  16384,
                                 32768, 65536, 131072, 262144, 524288, 1 << 20, 2 << 20, 4 << 20};

constexpr uint64_t Page = 4096;
// The destination's place in its page relative to the source's, as in
// copybench's region; 0 with --aliased.
constexpr uint64_t DestinationShift = 2112;
constexpr uint64_t Canary = 64;

uint64_t MeasuredTscHz = 0;

// TSC ticks per second, against the monotonic clock over 200 ms.
uint64_t MeasureTscHz() {
  const auto now = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return t.tv_sec * 1000000000.0 + t.tv_nsec;
  };
  const auto tsc = [] {
    uint32_t low, high;
    __asm__ volatile("lfence\n\trdtsc\n\tlfence" : "=a"(low), "=d"(high));
    return (uint64_t{high} << 32) | low;
  };
  const double start = now();
  const uint64_t startTicks = tsc();
  double end;
  do end = now();
  while (end - start < 2e8);
  return static_cast<uint64_t>((tsc() - startTicks) / ((end - start) / 1e9));
}

bool InvariantTsc() {
  uint32_t r[4];
  Cpuid(0x80000000u, r);
  if (r[0] < 0x80000007u) return false;
  Cpuid(0x80000007u, r);
  return (r[3] >> 8) & 1;
}

bool Hypervisor() {
  uint32_t r[4];
  Cpuid(1, r);
  return (r[2] >> 31) & 1;
}

// Page-aligned areas, touched once so that no timed call takes a first-touch
// page fault.  Hot: one source and one destination area used by every call.
// Cold: a region larger than the last-level cache, walked slot by slot.
class Buffers {
 public:
  Buffers(uint64_t largest, bool cold) {
    slot_ = ((largest + Canary * 2 + DestinationShift + 15) / Page + 2) * Page;
    uint64_t llc = static_cast<uint64_t>(sysconf(_SC_LEVEL3_CACHE_SIZE));
    if (llc == 0 || llc > (uint64_t{1} << 32)) llc = 32 << 20;
    slots_ = cold ? std::max<uint64_t>(2, (4 * llc) / slot_ + 1) : 1;
    bytes_ = slot_ * slots_;
    source_ = Map(bytes_);
    dest_ = Map(bytes_);
    for (uint64_t i = 0; i < bytes_; ++i) source_[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memset(dest_, 0, bytes_);
  }
  ~Buffers() {
    munmap(source_, bytes_);
    munmap(dest_, bytes_);
  }
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;

  uint64_t Slots() const { return slots_; }
  uint64_t RegionBytes() const { return bytes_; }
  const uint8_t* Source(uint64_t slot, uint64_t offset) const {
    return source_ + slot * slot_ + Page + offset;
  }
  uint8_t* Dest(uint64_t slot, uint64_t offset, bool aliased) const {
    return dest_ + slot * slot_ + Page + (aliased ? 0 : DestinationShift) + offset;
  }

 private:
  static uint8_t* Map(uint64_t bytes) {
    void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
      std::perror("copysweep: mmap");
      std::exit(1);
    }
    return static_cast<uint8_t*>(area);
  }
  uint64_t slot_ = 0, slots_ = 0, bytes_ = 0;
  uint8_t* source_ = nullptr;
  uint8_t* dest_ = nullptr;
};

Buffers* TheBuffers = nullptr;
Options TheOptions;
bool Aliased() { return TheOptions.shiftPinned && TheOptions.shift == 0; }

// Calls per batch: 50, as in copybench, down to 1 for the largest copies.
uint32_t BatchCalls(uint64_t size) {
  if (size <= 16384) return 50;
  return static_cast<uint32_t>(std::max<uint64_t>(1, 50 * 16384 / size));
}

// The copy once, through the timing code, checked against the source; the
// destination's neighbourhood must keep its bytes.  Returns what is wrong.
std::string CheckCopy(const SweepRoutine& routine, uint64_t size, uint64_t d, uint64_t s) {
  const uint8_t* source = TheBuffers->Source(0, s);
  uint8_t* dest = TheBuffers->Dest(0, d, Aliased());
  std::memset(dest - Canary, 0xA5, size + 2 * Canary);
  BatchTicks(TheOptions.serialisation, routine.fn, dest, source, size, 1);
  char what[160];
  for (uint64_t i = 0; i < size; ++i) {
    if (dest[i] != source[i]) {
      std::snprintf(what, sizeof what, "%s size %llu dst %llu src %llu: byte %llu wrong",
                    routine.name, static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(d), static_cast<unsigned long long>(s),
                    static_cast<unsigned long long>(i));
      return what;
    }
  }
  for (uint64_t i = 0; i < Canary; ++i) {
    if (dest[-1 - static_cast<int64_t>(i)] != 0xA5 || dest[size + i] != 0xA5) {
      std::snprintf(what, sizeof what,
                    "%s size %llu dst %llu src %llu: wrote outside the destination", routine.name,
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(d),
                    static_cast<unsigned long long>(s));
      return what;
    }
  }
  return {};
}

// Batches of `calls` calls of fn until Google Benchmark has enough, each
// batch counted as `calls` iterations and its time as theirs, so that
// real_time is the time of one call: what compare.py compares.  Cold
// buffers move on a slot per batch.  Returns the mean ticks per call.
double TimeBatches(benchmark::State& state, SweepFn fn, uint64_t size, uint64_t d, uint64_t s,
                   uint32_t calls) {
  const double secondsPerTick = 1.0 / static_cast<double>(MeasuredTscHz);
  int64_t ticks = 0;
  uint64_t slot = 0;
  while (state.KeepRunningBatch(calls)) {
    const int64_t batch =
        BatchTicks(TheOptions.serialisation, fn, TheBuffers->Dest(slot, d, Aliased()),
                   TheBuffers->Source(slot, s), size, calls);
    ticks += batch;
    state.SetIterationTime(static_cast<double>(std::max<int64_t>(batch, 0)) * secondsPerTick);
    if (++slot == TheBuffers->Slots()) slot = 0;
  }
  return static_cast<double>(ticks) / static_cast<double>(state.iterations());
}

void TimeCopies(benchmark::State& state, SweepRoutine routine) {
  const auto size = static_cast<uint64_t>(state.range(0));
  const auto d = static_cast<uint64_t>(state.range(1));
  const auto s = static_cast<uint64_t>(state.range(2));
  const std::string wrong = CheckCopy(routine, size, d, s);
  if (!wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  const uint32_t calls = TheOptions.cold ? 1 : BatchCalls(size);
  const double perCall = TimeBatches(state, routine.fn, size, d, s, calls);
  state.counters["cycles"] = perCall;
  state.counters["bytes_per_cycle"] = perCall > 0 ? static_cast<double>(size) / perCall : 0.0;
  state.counters["calls_per_batch"] = calls;
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}

// Median ticks per call of a routine through the timing code.
double MedianPerCall(SweepFn fn, int batches) {
  std::vector<int64_t> ticks;
  void* dest = TheBuffers->Dest(0, 0, false);
  const void* source = TheBuffers->Source(0, 0);
  for (int i = 0; i < batches; ++i)
    ticks.push_back(BatchTicks(TheOptions.serialisation, fn, dest, source, 0, 50));
  std::nth_element(ticks.begin(), ticks.begin() + batches / 2, ticks.end());
  return static_cast<double>(ticks[batches / 2]) / 50;
}

void Calibrate() {
  const double floor = MedianPerCall(&SweepFloor, 401);
  const double n = MedianPerCall(&AddChainN, 401);
  const double twoN = MedianPerCall(&AddChain2N, 401);
  const double ticksPerCycle = (twoN - n) / AddChainCount;
  const double linearity = std::abs((twoN - floor) - 2 * (n - floor)) / (2 * (n - floor));
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", floor);
  benchmark::AddCustomContext("calibration_floor_ticks_per_call", text);
  std::snprintf(text, sizeof text, "%.4f", ticksPerCycle);
  benchmark::AddCustomContext("calibration_tsc_ticks_per_core_cycle", text);
  std::snprintf(text, sizeof text, "%.4f", linearity);
  benchmark::AddCustomContext("calibration_linearity_error", text);
}

// A routine of known cost, timed like the copies: batches of 50 calls.
void TimeKnownCost(benchmark::State& state, SweepFn fn) {
  state.counters["cycles"] = TimeBatches(state, fn, 0, 0, 0, 50);
}

double Minimum(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

benchmark::internal::Benchmark* Register(const std::string& name, const SweepRoutine& routine) {
  return benchmark::RegisterBenchmark(name.c_str(), TimeCopies, routine)
      ->ArgNames({"size", "dst", "src"})
      ->UseManualTime()
      ->ComputeStatistics("min", Minimum);
}

}  // namespace

std::vector<SweepRoutine> StandardRoutines() {
  std::vector<SweepRoutine> routines;
  for (const CopyRoutineInfo& r : CopyRoutines)
    routines.push_back({r.name, reinterpret_cast<SweepFn>(r.copy), r.needs});
  routines.push_back({"memcpy", reinterpret_cast<SweepFn>(LibraryMemcpy), CopyNeeds::Sse3});
  routines.push_back({"memmove", reinterpret_cast<SweepFn>(LibraryMemmove), CopyNeeds::Sse3});
  return routines;
}

int RunSweep(int argc, char** argv, const std::vector<SweepRoutine>& routines) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) std::fputs(Usage, stdout);
  }
  std::string error;
  if (!ParseOptions(argc, argv, TheOptions, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::fputs(Usage, stderr);
    return 2;
  }
  // A short default minimum time (of measured copy time), so that the
  // default sweep takes about a minute; a --benchmark_min_time given later
  // on the command line wins.
  std::vector<char*> args(argv, argv + argc);
  char minTime[] = "--benchmark_min_time=0.02";
  args.insert(args.begin() + 1, minTime);
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  // The configurations, each once, in the order they are listed.
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> configs;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> seen;
  const auto add = [&](uint64_t size, uint64_t d, uint64_t s) {
    if (seen.insert({size, d, s}).second) configs.emplace_back(size, d, s);
  };
  if (TheOptions.defaults) {
    for (const auto& [d, s] : TableRows) add(2048, d, s);
    for (uint64_t size : DefaultCurve) add(size, 0, 0);
    for (uint64_t size : DefaultCurve) add(size, 7, 8);
  }
  for (uint64_t size : TheOptions.gridSizes)
    for (uint64_t d = 0; d < 16; ++d)
      for (uint64_t s = 0; s < 16; ++s) add(size, d, s);
  for (uint64_t size : TheOptions.curveSizes) {
    add(size, 0, 0);
    add(size, 7, 8);
  }
  uint64_t largest = 0;
  for (const auto& config : configs) largest = std::max(largest, std::get<0>(config));

  Buffers buffers(largest, TheOptions.cold);
  TheBuffers = &buffers;
  MeasuredTscHz = MeasureTscHz();

  const char* serialisation = TheOptions.serialisation == Serialisation::Lfence ? "lfence" : "cpuid";
  benchmark::AddCustomContext("serialisation", serialisation);
  benchmark::AddCustomContext("tsc_hz", std::to_string(MeasuredTscHz));
  benchmark::AddCustomContext("serialisation_overhead_ticks",
                              std::to_string(ReadingOverhead(TheOptions.serialisation)));
  benchmark::AddCustomContext("compiler", __VERSION__);
  benchmark::AddCustomContext("invariant_tsc", InvariantTsc() ? "yes" : "no");
  benchmark::AddCustomContext("hypervisor", Hypervisor() ? "yes" : "no");
  benchmark::AddCustomContext("placement", Aliased()
                                               ? "aliased: destination at the source's page offset"
                                               : "destination 2112 bytes further in its page");
  benchmark::AddCustomContext("buffers", TheOptions.cold
                                             ? "cold: " + std::to_string(buffers.RegionBytes() >> 20) +
                                                   " MiB walked"
                                             : "hot");
  Calibrate();

  // Calibration first, so that a user sees it before the numbers.
  benchmark::RegisterBenchmark("calibration/floor", TimeKnownCost, &SweepFloor)
      ->UseManualTime();
  benchmark::RegisterBenchmark(("calibration/adds/n:" + std::to_string(AddChainCount)).c_str(),
                               TimeKnownCost, &AddChainN)
      ->UseManualTime();
  benchmark::RegisterBenchmark(("calibration/adds/n:" + std::to_string(2 * AddChainCount)).c_str(),
                               TimeKnownCost, &AddChain2N)
      ->UseManualTime();

  for (const SweepRoutine& routine : routines) {
    if (!ProcessorRuns(routine.needs)) {
      std::fprintf(stderr, "copysweep: %s skipped: this processor has no AVX2\n", routine.name);
      continue;
    }
    benchmark::internal::Benchmark* family = Register(routine.name, routine);
    for (const auto& [size, d, s] : configs) {
      family->Args({static_cast<int64_t>(size), static_cast<int64_t>(d), static_cast<int64_t>(s)});
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
