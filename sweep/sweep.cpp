#include "sweep.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include <benchmark/benchmark.h>

#include "cache.h"
#include "distribution.h"
#include "measure.h"
#include "options.h"
#include "placement.h"
#include "replay.h"
#include "report.h"

extern "C" void SweepFloor();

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

// The latency form at a few small sizes by default, at offsets 0/0.
const uint64_t DefaultLatencySizes[] = {16, 64, 256, 2048};

// A point configuration: a size, the two offsets, and the shift when one
// benchmark pins its own (the distance sweep).
struct Point {
  uint64_t size, dst, src;
  Form form;
  bool ownShift;
  uint64_t shift;
};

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

Options TheOptions;
Buffers* TheBuffers = nullptr;
std::vector<uint64_t> TheShifts;
SweepFn TheBaseline = nullptr;
uint64_t MeasuredTscHz = 0;
Warmup TheWarmup;
// Benchmarks whose copies have been checked (Google Benchmark calls a
// benchmark several times while it finds the iteration count).
std::vector<bool> Checked;
double StartTicksPerCoreCycle = 0;
// What tells an interrupted batch, measured at the start: the slack below
// zero, twice the most that a reading alone was seen to take (its 99th
// percentile); the gap, half the least time the thread was seen not to run
// (0, and no check, if it ran 20 ms without a break).  Each benchmark adds
// its batch's loops.
InterruptRule TheInterruptRule;

InterruptRule RuleFor(uint32_t lead, uint32_t calls, bool alike) {
  InterruptRule rule = TheInterruptRule;
  rule.lead = lead;
  rule.calls = calls;
  rule.alike = alike;
  return rule;
}

// Warm-up between benchmarks that follow each other, and the pause after
// which a benchmark gets the whole warm-up again.
constexpr double BriefWarmupSeconds = 0.002;
constexpr double WarmupGapSeconds = 0.010;

// Calls per batch: 50, as in copybench, 200 for the smallest copies, down
// to 1 for the largest.
uint32_t BatchCalls(uint64_t size) {
  if (size <= 256) return 200;  // so that the readings do not outweigh the calls
  if (size <= 16384) return 50;
  return static_cast<uint32_t>(std::max<uint64_t>(1, 50 * 16384 / size));
}

std::string PointText(const char* routine, const Point& point) {
  return std::string(routine) + " size " + std::to_string(point.size) + " dst " +
         std::to_string(point.dst) + " src " + std::to_string(point.src);
}

// The copy once at every shift the benchmark times, checked against the
// source, with the destination's neighbourhood unchanged.
std::string CheckPoint(const SweepRoutine& routine, const Point& point) {
  if (!routine.copies) return {};
  const std::vector<uint64_t> one{point.shift};
  for (const uint64_t shift : point.ownShift ? one : TheShifts) {
    const std::string wrong =
        CheckOneCopy(routine.fn, TheBuffers->Dest(0, point.dst, shift),
                     TheBuffers->Source(0, point.src), point.size);
    if (!wrong.empty()) return PointText(routine.name, point) + " shift " +
                               std::to_string(shift) + ": " + wrong;
  }
  return {};
}

// Above this share of pairs taken again, a benchmark's row says so: its
// figure is whole, but the machine was busy around it.
constexpr double InterruptedShareLimit = 0.1;

std::string Fixed(double value, int digits);

void SetCounters(benchmark::State& state, const PairedResult& result, double bytesPerCall,
                 uint32_t calls) {
  const double tried = static_cast<double>(result.pairs + result.interrupted);
  const double share = tried > 0 ? static_cast<double>(result.interrupted) / tried : 0;
  state.counters["interrupted_pairs"] = static_cast<double>(result.interrupted);
  if (share > InterruptedShareLimit)
    state.SetLabel("warning: " + Fixed(100 * share, 1) +
                   "% of paired batches were interrupted and timed again: the machine is busy; "
                   "run on a quiet core (taskset)");
  state.counters["cycles"] = result.ticksPerCall;
  state.counters["bytes_per_cycle"] =
      result.ticksPerCall > 0 ? bytesPerCall / result.ticksPerCall : 0.0;
  state.counters["calls_per_batch"] = calls;
  state.counters["ratio_to_baseline"] = result.ratioToBaseline;
  state.counters["baseline_cycles"] = result.baselineTicksPerCall;
  state.counters["ticks_per_core_cycle"] = result.ticksPerCoreCycle;
  state.SetBytesProcessed(static_cast<int64_t>(bytesPerCall * static_cast<double>(state.iterations())));
}

// A point benchmark: batches rotate through the shifts (and, cold, the
// slots); each is paired with a batch of the baseline at the same place.
void TimePoint(benchmark::State& state, SweepRoutine routine, Point point, size_t id) {
  if (!Checked[id]) {
    const std::string wrong = CheckPoint(routine, point);
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      return;
    }
    Checked[id] = true;
  }
  const uint32_t calls = TheOptions.cold ? 1 : BatchCalls(point.size);
  const Serialisation serialisation = TheOptions.serialisation;
  const uint64_t slots = TheBuffers->Slots();
  const Batch batch = [&](SweepFn fn, uint64_t k, uint64_t slotIndex) {
    const uint64_t shift = point.ownShift ? point.shift : TheShifts[k % TheShifts.size()];
    const uint64_t slot = slotIndex % slots;
    return BatchTicks(serialisation, point.form, fn, TheBuffers->Dest(slot, point.dst, shift),
                      TheBuffers->Source(slot, point.src), point.size, calls);
  };
  const PairedResult result = TimePaired(state, batch, routine.fn, TheBaseline, calls, TheWarmup, id,
                                         1.0 / static_cast<double>(MeasuredTscHz), serialisation,
                                         RuleFor(LeadCalls(calls), calls, true));
  if (result.failed) return;
  SetCounters(state, result, static_cast<double>(point.size), calls);
}

// A replayed distribution: batches walk the sequence slice by slice.
void TimeReplay(benchmark::State& state, SweepRoutine routine, const ReplaySequence* sequence,
                Form form, size_t id) {
  if (routine.copies && !Checked[id]) {
    const std::string wrong = CheckSequence(routine.fn, *sequence);
    if (!wrong.empty()) {
      const std::string what = std::string(routine.name) + " dist " + sequence->name + " " + wrong;
      state.SkipWithError(what.c_str());
      return;
    }
    Checked[id] = true;
  }
  const Serialisation serialisation = TheOptions.serialisation;
  const uint64_t slices = sequence->Drawn() / ReplayBatchCalls;
  // Hot, both batches of a pair replay the same slice; cold, each its own,
  // so that the second does not find the first one's places in the cache,
  // and with no short loop, whose calls would warm the long loop's.
  const bool cold = TheOptions.cold;
  const uint32_t lead = cold ? 0 : ReplayLeadCalls;
  const Batch batch = [&](SweepFn fn, uint64_t k, uint64_t slot) {
    const uint64_t slice = (cold ? slot : k) % slices;
    return ReplayTicks(serialisation, form, fn,
                       sequence->calls.data() + slice * ReplayBatchCalls, ReplayBatchCalls, lead);
  };
  const PairedResult result =
      TimePaired(state, batch, routine.fn, TheBaseline, ReplayBatchCalls, TheWarmup, id,
                 1.0 / static_cast<double>(MeasuredTscHz), serialisation,
                 RuleFor(lead, ReplayBatchCalls, false));
  if (result.failed) return;
  SetCounters(state, result, sequence->meanBytes, ReplayBatchCalls);
  state.counters["bytes_per_call"] = sequence->meanBytes;
}

// The calibration at the start: what the harness adds per call, ticks per
// core cycle, and whether a copy's figure is the same in batches of N and
// 2N calls (what taking the short loop from the long one must make true).
constexpr double CalibrationWarmupSeconds = 0.1;

struct StartCalibration {
  double floor = 0, ticksPerCycle = 0, linearity = 0;
};

StartCalibration Calibrate() {
  const Serialisation serialisation = TheOptions.serialisation;
  StartCalibration c;
  c.floor = MedianPerCall(serialisation, &SweepFloor, 50, 401);
  c.ticksPerCycle = MeasureTicksPerCoreCycle(serialisation, 101);
  // memcpy at 2048 bytes, 0/0, at the first spread shift, batches of 25
  // and 50.
  uint8_t* dest = TheBuffers->Dest(0, 0, TheShifts[0]);
  const uint8_t* source = TheBuffers->Source(0, 0);
  const auto fn = reinterpret_cast<SweepFn>(LibraryMemcpy);
  const auto perCall = [&](uint32_t calls) {
    return [=] {
      return static_cast<double>(
                 BatchTicks(serialisation, Form::Throughput, fn, dest, source, 2048, calls)) / calls;
    };
  };
  // At this point no copy has run: first bring memcpy to speed.
  const uint64_t start = ReadTsc();
  while (ReadTsc() - start < CalibrationWarmupSeconds * static_cast<double>(MeasuredTscHz))
    perCall(50)();
  const auto [n, twoN] = AlternateMedians(perCall(25), perCall(50), 401);
  c.linearity = twoN > 0 ? std::abs(n - twoN) / twoN : 0;
  return c;
}

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Thresholds of the calibration's verdicts.
constexpr double LinearityLimit = 0.02;  // batches of N and 2N calls differ by more

std::string CalibrationLine;

// A routine of known cost, timed like the copies: batches of 50 calls.
void TimeFloor(benchmark::State& state) {
  const Batch batch = [&](SweepFn fn, uint64_t, uint64_t) {
    static uint8_t scratch[64];
    return BatchTicks(TheOptions.serialisation, Form::Throughput, fn, scratch, scratch, 0, 50);
  };
  const PairedResult result = TimePaired(state, batch, &SweepFloor, &SweepFloor, 50, Warmup{}, ~uint64_t{0} - 1,
                                         1.0 / static_cast<double>(MeasuredTscHz),
                                         TheOptions.serialisation,
                                         RuleFor(LeadCalls(50), 50, true));
  if (result.failed) return;
  state.counters["cycles"] = result.ticksPerCall;
  state.counters["ticks_per_core_cycle"] = result.ticksPerCoreCycle;
}

// The calibration again at the end, against the start and the range
// measured beside every benchmark.
void TimeEnd(benchmark::State& state) {
  std::vector<double> values;
  for (auto _ : state) {
    const uint64_t start = ReadTsc();
    values.push_back(MeasureTicksPerCoreCycle(TheOptions.serialisation, 21));
    state.SetIterationTime(static_cast<double>(ReadTsc() - start) / static_cast<double>(MeasuredTscHz));
  }
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  const double now = values[values.size() / 2];
  const CalibrationRange range = RunCalibration();
  const double drift = CalibrationDrift(StartTicksPerCoreCycle, now);
  state.counters["ticks_per_core_cycle"] = now;
  state.counters["ticks_per_core_cycle_start"] = StartTicksPerCoreCycle;
  state.counters["ticks_per_core_cycle_low"] = range.samples ? range.low : now;
  state.counters["ticks_per_core_cycle_high"] = range.samples ? range.high : now;
  state.counters["calibration_drift"] = drift;
  if (DriftSuspect(drift)) {
    const std::string text = "speed moved " + Fixed(100 * drift, 1) +
                             "% between the start and the end of the run: its figures are suspect";
    std::fprintf(stderr, "copysweep: warning: %s\n", text.c_str());
    state.SetLabel("warning: " + text);
  }
}


double Minimum(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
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
    return 2;
  }
  if (!StandardOutputOpen(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // A short default minimum time (of measured copy time), so that the
  // default sweep takes about a minute; a --benchmark_min_time given later
  // on the command line wins.
  std::vector<char*> args(argv, argv + argc);
  char minTime[] = "--benchmark_min_time=0.01";
  args.insert(args.begin() + 1, minTime);
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  // The routines this processor runs, and the baseline among them.
  std::vector<SweepRoutine> runnable;
  for (const SweepRoutine& routine : routines) {
    if (ProcessorRuns(routine.needs)) {
      runnable.push_back(routine);
    } else {
      std::fprintf(stderr, "copysweep: %s skipped: this processor has no AVX2\n", routine.name);
    }
  }
  for (const SweepRoutine& routine : runnable)
    if (TheOptions.baseline == routine.name) TheBaseline = routine.fn;
  if (TheBaseline == nullptr) {
    std::string names;
    for (const SweepRoutine& routine : runnable) names += std::string(names.empty() ? "" : ", ") + routine.name;
    std::fprintf(stderr, "copysweep: --baseline=%s names no routine of this run (%s)\n",
                 TheOptions.baseline.c_str(), names.c_str());
    return 2;
  }

  // The distributions, every file read and checked before anything is timed.
  std::vector<Distribution> distributions;
  std::string distributionList = TheOptions.distributions;
  if (TheOptions.defaults && distributionList.empty()) distributionList = "all";
  if (!distributionList.empty() && !LoadDistributions(distributionList, distributions, error)) {
    std::fprintf(stderr, "copysweep: --distribution=%s: %s\n", distributionList.c_str(),
                 error.c_str());
    return 2;
  }

  // The point configurations, each once, in the order they are listed.
  std::vector<Point> points;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t, int, bool, uint64_t>> seen;
  const auto add = [&](uint64_t size, uint64_t d, uint64_t s, Form form, bool ownShift = false,
                       uint64_t shift = 0) {
    if (seen.insert({size, d, s, static_cast<int>(form), ownShift, shift}).second)
      points.push_back({size, d, s, form, ownShift, shift});
  };
  if (TheOptions.defaults) {
    for (const auto& [d, s] : TableRows) add(2048, d, s, Form::Throughput);
    for (uint64_t size : DefaultCurve) add(size, 0, 0, Form::Throughput);
    for (uint64_t size : DefaultCurve) add(size, 7, 8, Form::Throughput);
    for (uint64_t size : DefaultLatencySizes) add(size, 0, 0, Form::Latency);
  }
  for (uint64_t size : TheOptions.gridSizes)
    for (uint64_t d = 0; d < 16; ++d)
      for (uint64_t s = 0; s < 16; ++s) add(size, d, s, Form::Throughput);
  for (uint64_t size : TheOptions.curveSizes) {
    add(size, 0, 0, Form::Throughput);
    add(size, 7, 8, Form::Throughput);
  }
  for (uint64_t size : TheOptions.latencySizes) add(size, 0, 0, Form::Latency);
  if (TheOptions.shiftSweep) {
    for (uint64_t shift = 0; shift < Page; shift += ShiftStep)
      add(TheOptions.shiftSweepSize, TheOptions.shiftSweepDst, TheOptions.shiftSweepSrc,
          Form::Throughput, true, shift);
  }
  uint64_t largest = 2048;  // the calibration's copies
  for (const Point& point : points) largest = std::max(largest, point.size);
  uint64_t largestReplayed = 0;
  for (const Distribution& distribution : distributions)
    largestReplayed = std::max(largestReplayed, LargestSize(distribution));

  const uint64_t region = TheOptions.cold ? ColdRegionBytes(TheOptions) : 0;
  Buffers buffers(largest, region);
  TheBuffers = &buffers;
  TheShifts = PlacementShifts(TheOptions);
  std::unique_ptr<ReplayArea> replayArea;
  std::vector<ReplaySequence> sequences;
  if (!distributions.empty()) {
    replayArea = std::make_unique<ReplayArea>(largestReplayed, region);
    for (const Distribution& distribution : distributions)
      sequences.push_back(DrawSequence(distribution, TheOptions, *replayArea, TheShifts));
  }
  MeasuredTscHz = MeasureTscHz();
  const double hz = static_cast<double>(MeasuredTscHz);
  TheWarmup = {static_cast<uint64_t>(TheOptions.warmupSeconds * hz),
               static_cast<uint64_t>(std::min(TheOptions.warmupSeconds, BriefWarmupSeconds) * hz),
               static_cast<uint64_t>(WarmupGapSeconds * hz)};

  const char* serialisation = TheOptions.serialisation == Serialisation::Lfence ? "lfence" : "cpuid";
  benchmark::AddCustomContext("serialisation", serialisation);
  benchmark::AddCustomContext("tsc_hz", std::to_string(MeasuredTscHz));
  const ReadingCost reading = ReadingOverhead(TheOptions.serialisation);
  TheInterruptRule.slack = 2 * std::max<int64_t>(reading.high, 1);
  TheInterruptRule.overhead = reading.median;
  TheInterruptRule.gap =
      InterruptGap(MeasuredTscHz / 50, std::max<uint64_t>(MeasuredTscHz / 1000000,
                                                           20 * std::max<int64_t>(reading.median, 1))) / 2;
  benchmark::AddCustomContext("serialisation_overhead_ticks", std::to_string(reading.median));
  benchmark::AddCustomContext("interrupt_slack_ticks", std::to_string(TheInterruptRule.slack));
  benchmark::AddCustomContext("interrupt_gap_ticks", std::to_string(TheInterruptRule.gap));
  benchmark::AddCustomContext("compiler", __VERSION__);
  benchmark::AddCustomContext("invariant_tsc", InvariantTsc() ? "yes" : "no");
  benchmark::AddCustomContext("hypervisor", Hypervisor() ? "yes" : "no");
  benchmark::AddCustomContext("placement", PlacementRule(TheOptions));
  benchmark::AddCustomContext("buffers", TheOptions.cold
                                             ? "cold: " + std::to_string(buffers.RegionBytes() >> 20) +
                                                   " MiB walked (" + ColdRegionSource(TheOptions) + ")"
                                             : "hot");
  benchmark::AddCustomContext("baseline", TheOptions.baseline);
  benchmark::AddCustomContext("warmup_seconds", Fixed(TheOptions.warmupSeconds, 3));
  benchmark::AddCustomContext(
      "warmup", Fixed(TheOptions.warmupSeconds, 3) + " s of the routine and the baseline at the "
                "first benchmark and after any pause of " + Fixed(WarmupGapSeconds * 1e3, 0) +
                " ms without timed batches; " +
                Fixed(std::min(TheOptions.warmupSeconds, BriefWarmupSeconds), 3) +
                " s before every other benchmark");
  benchmark::AddCustomContext(
      "timing", "a loop of the batch's calls and a quarter more, less a loop of that quarter "
                "(cold: of none), loop counter in a register; ratio_to_baseline: median "
                "of paired batches of the routine and the baseline at the same placement; a pair "
                "is timed again when the thread's context switches moved across it, a batch "
                "read below -interrupt_slack_ticks, or (points) a batch's long loop took "
                "interrupt_gap_ticks more than its calls at the short loop's pace");
  if (!sequences.empty()) {
    benchmark::AddCustomContext("seed", std::to_string(TheOptions.seed));
    benchmark::AddCustomContext(
        "replay", std::to_string(sequences[0].Drawn()) + " calls per distribution, " +
                      std::to_string(ReplayBatchCalls) + " per batch, offsets " +
                      (TheOptions.fixedOffsets ? std::to_string(TheOptions.replayDst) + "/" +
                                                     std::to_string(TheOptions.replaySrc)
                                               : std::string("uniform 0 to 15")) +
                      ", places " + (TheOptions.cold ? "over the cold region" : "in 16 KiB"));
  }
  const StartCalibration calibration = Calibrate();
  StartTicksPerCoreCycle = calibration.ticksPerCycle;
  benchmark::AddCustomContext("calibration_floor_ticks_per_call", Fixed(calibration.floor, 2));
  benchmark::AddCustomContext("calibration_tsc_ticks_per_core_cycle",
                              Fixed(calibration.ticksPerCycle, 4));
  benchmark::AddCustomContext("calibration_linearity_error", Fixed(calibration.linearity, 4));
  benchmark::AddCustomContext("calibration_linearity",
                              "memcpy at 2048 bytes in batches of 25 and 50 calls: the relative "
                              "difference of their medians per call");
  CalibrationLine = "calibration: floor " + Fixed(calibration.floor, 1) + " ticks per call, " +
                    Fixed(calibration.ticksPerCycle, 3) + " TSC ticks per core cycle, linearity error " +
                    Fixed(100 * calibration.linearity, 1) + "%: " +
                    (calibration.linearity > LinearityLimit
                         ? "warning: batches of 25 and 50 calls disagree, the figures are suspect"
                         : "ok");

  // Calibration first, so that a user sees it before the numbers, and again
  // at the end.
  benchmark::RegisterBenchmark("calibration/floor", TimeFloor)->UseManualTime();
  for (const SweepRoutine& routine : runnable) {
    for (const Point& point : points) {
      std::string name = std::string(routine.name) + "/size:" + std::to_string(point.size) +
                         "/dst:" + std::to_string(point.dst) + "/src:" + std::to_string(point.src);
      if (point.ownShift) name += "/shift:" + std::to_string(point.shift);
      if (point.form == Form::Latency) name += "/latency";
      benchmark::RegisterBenchmark(name.c_str(), TimePoint, routine, point, Checked.size())
          ->UseManualTime()
          ->ComputeStatistics("min", Minimum);
      Checked.push_back(false);
    }
    for (const ReplaySequence& sequence : sequences) {
      for (const Form form : {Form::Throughput, Form::Latency}) {
        std::string name = std::string(routine.name) + "/dist:" + sequence.name;
        if (form == Form::Latency) name += "/latency";
        benchmark::RegisterBenchmark(name.c_str(), TimeReplay, routine, &sequence, form,
                                     Checked.size())
            ->UseManualTime()
            ->ComputeStatistics("min", Minimum);
        Checked.push_back(false);
      }
    }
  }
  benchmark::RegisterBenchmark("calibration/end", TimeEnd)->UseManualTime();
  SetLineAfterContext(CalibrationLine);
  const int status = RunBenchmarks(TheOptions);
  benchmark::Shutdown();
  return status;
}
