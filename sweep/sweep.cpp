// The run, in the order it happens: the command line, the routines and
// distributions checked, the plan, the places of the copies, the clocks,
// the run's description, the calibration, registration, then Google
// Benchmark runs the benchmarks and the reporters write their rows.
#include "sweep.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks.h"
#include "cache.h"
#include "conformance.h"
#include "context.h"
#include "distribution.h"
#include "platform.h"
#include "processes.h"
#include "report.h"
#include "verdicts.h"
#include "workingset.h"

extern "C" {
void SweepFloor();
void StoreOnly16();
void StoreOnly32();
void StoreOnly64();
}

namespace {

// memcpy and memmove as a program calls them: through a pointer.
void* (*volatile LibraryMemcpy)(void*, const void*, size_t) = &std::memcpy;
void* (*volatile LibraryMemmove)(void*, const void*, size_t) = &std::memmove;

// Warm-up between benchmarks that follow each other, and the pause after
// which a benchmark gets the whole warm-up again.
constexpr double BriefWarmupSeconds = 0.002;
constexpr double WarmupGapSeconds = 0.010;
// memcpy brought to speed before the calibration.
constexpr double CalibrationWarmupSeconds = 0.1;
// What the check of one loaded routine takes (on this project's machine,
// 11 routines took 10.8 s more than none), for the estimate.
constexpr double CheckSeconds = 1.0;
// A calibration batch spans this many steps of the counter at least.
constexpr double StepsPerBatch = 200;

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

bool IsLoaded(const RunContext& run, const SweepRoutine& routine) {
  for (const LoadedRoutine& loaded : run.loaded)
    if (loaded.spec.name == routine.name) return true;
  return false;
}

// Whether this run times its plan in fresh processes of its own (and
// reports their rows) rather than in this one.
bool RunsProcesses(const Options& options) {
  return options.processes > 1 && !options.checkOnly && !options.listOnly;
}

// copysweep's options out of argv, then Google Benchmark's, with a short
// default minimum time (of measured copy time; options.h) so that the
// default sweep takes a few minutes; a --benchmark_min_time on the command
// line wins.  A run of processes reports each benchmark once per process,
// as a repetition of one iteration.  `given`:
// the command line as it came, for the processes.
// Returns -1 to go on, else the exit status.
int ParseCommandLine(int argc, char** argv, std::vector<char*>& args, Options& options,
                     std::vector<std::string>& given) {
  given.assign(argv, argv + argc);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0) std::fputs(Usage().c_str(), stdout);
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (!StandardOutputOpen(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  static std::string minTime;
  minTime = std::string("--benchmark_min_time=") +
            (options.asProcess > 0 ? ProcessMinTime : OneProcessMinTime);
  static char oneIteration[] = "--benchmark_min_time=1e-12";
  static char inOrder[] = "--benchmark_enable_random_interleaving=false";
  static std::string repetitions;
  args.assign(argv, argv + argc);
  args.insert(args.begin() + 1, minTime.data());
  // The file is written beside --benchmark_out and takes its place whole
  // (OutputPath); the last --benchmark_out wins, the environment's too.
  static std::string written;
  if (!options.benchmarkOut.empty()) {
    written = "--benchmark_out=" + OutputPath(options);
    args.push_back(written.data());
  }
  if (RunsProcesses(options)) {
    repetitions = "--benchmark_repetitions=" + std::to_string(options.processes);
    args.push_back(oneIteration);
    args.push_back(repetitions.data());
    args.push_back(inOrder);
  }
  args.push_back(nullptr);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  KeepCalibration();
  ChooseConsole(given);
  return -1;
}

// The working sets' bytes from the caches, and the cores and thread counts
// of --threads; false with a line on stderr for a level the machine does
// not describe or more threads than cores.
bool ChooseWorkingSetsAndThreads(RunContext& run) {
  std::string error;
  if (!ResolveWorkingSets(run.options, SystemCacheDescription, run.workingSets, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  const bool dram = std::any_of(run.workingSets.begin(), run.workingSets.end(),
                                [](const WorkingSet& set) { return set.level == Level::Dram; });
  if (run.options.threads.empty() && !dram) return true;
  run.cores = AllowedCores();
  if (!ResolveThreads(run.options, run.cores.size(), run.threadCounts, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

// Every planned benchmark once per working set, and a line when a set
// leaves points out.
void PlanWorkingSets(RunContext& run) {
  if (run.workingSets.empty()) return;
  size_t skipped = 0;
  run.plan = AtWorkingSets(run.plan, run.workingSets, skipped);
  if (skipped > 0 && !run.options.quiet && run.options.asProcess == 0)
    std::fprintf(stderr,
                 "copysweep: %zu points not run at a working set that holds fewer than two of "
                 "their copies\n",
                 skipped);
}

// The routines this processor runs (those it does not, with why, kept for
// the run's description), then those of --routine, loaded; false with a
// line on stderr when one cannot be loaded.
bool ChooseRoutines(const std::vector<SweepRoutine>& routines, RunContext& run) {
  for (const SweepRoutine& routine : routines) {
    if (ProcessorRuns(routine.needs)) {
      run.routines.push_back(routine);
    } else {
      run.skipped.push_back({routine.name, NotRunReason(routine.needs)});
    }
  }
  std::vector<LoadedRoutine> loaded;
  std::string error;
  if (!LoadRoutines(run.options.routines, routines, loaded, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  for (const LoadedRoutine& routine : loaded) {
    run.loaded.push_back(routine);
    const LoadedRoutine& kept = run.loaded.back();
    run.routines.push_back({kept.spec.name.c_str(), reinterpret_cast<SweepFn>(kept.fn),
                            CopyNeeds::Sse3, true, true, kept.spec.overlapping});
  }
  return true;
}

// One line for each built-in routine that this run leaves out, for the
// console where the routines are checked or timed.
std::string SkippedLines(const RunContext& run) {
  std::string lines;
  for (const SkippedRoutine& skipped : run.skipped)
    lines += "copysweep: " + skipped.name + " skipped: " + skipped.reason + "\n";
  return lines;
}

// The features of the processor that decide which routines run and how, as
// CPUID names them; those the mask takes away are still listed (the
// context's hwcaps says what was taken away).
std::string ProcessorFeatures() {
  uint32_t one[4], seven[4];
  Cpuid(1, one);
  Cpuid(0, seven);
  const bool leaf7 = seven[0] >= 7;
  if (leaf7) Cpuid(7, seven);
  std::string text;
  const auto add = [&](bool has, const char* name) {
    if (has) text += std::string(text.empty() ? "" : " ") + name;
  };
  add(one[2] & 1, "sse3");
  add((one[2] >> 9) & 1, "ssse3");
  add((one[2] >> 19) & 1, "sse4.1");
  add((one[2] >> 20) & 1, "sse4.2");
  add(ProcessorOffers(CopyNeeds::Avx2), "avx2");
  add(ProcessorOffers(CopyNeeds::Avx512), "avx512f");
  add(leaf7 && ((seven[1] >> 9) & 1), "erms");
  add(leaf7 && ((seven[3] >> 4) & 1), "fsrm");
  return text;
}

// One routine as its conformance check takes it.
ConformanceSubject Subject(const RunContext& run, const SweepRoutine& routine) {
  ConformanceSubject subject{routine.name, reinterpret_cast<void*>(routine.fn),
                             routine.returnsDest, routine.overlapping, {}, {}, true, {}};
  for (const LoadedRoutine& loaded : run.loaded) {
    if (loaded.spec.name != routine.name) continue;
    subject.path = loaded.spec.path;
    subject.symbol = loaded.spec.symbol;
  }
  return subject;
}

// --check: each routine checked and reported on stdout (those of --routine,
// else the built-in ones); 0 when all pass, else 1.
int CheckOnly(const RunContext& run) {
  int status = 0;
  for (const SweepRoutine& routine : run.routines) {
    if (!run.loaded.empty() && !IsLoaded(run, routine)) continue;
    if (!routine.copies) continue;
    const ConformanceResult result = CheckConformance(Subject(run, routine));
    std::fputs(ConformanceReport(routine.name, result).c_str(), stdout);
    std::fflush(stdout);
    if (!result.Passed()) status = 1;
  }
  if (run.loaded.empty()) std::fputs(SkippedLines(run).c_str(), stderr);
  return status;
}

// A run of processes checks its loaded routines at the check's sampled
// cases once, before the first process, and hands each process what it
// found in this variable: a line per routine that passed,
// "NAME\tSHA256\tCHECKED".  A process takes those cases as checked only
// where the file it loaded has that hash (the context's routine_NAME gives
// it), and checks any other itself; the copies it times it checks always.
constexpr const char* CheckedVariable = "COPYSWEEP_CHECKED_ROUTINES";

void HandOnChecks(const RunContext& run) {
  std::string lines;
  for (const LoadedRoutine& loaded : run.loaded)
    for (size_t r = 0; r < run.routines.size(); ++r)
      if (loaded.spec.name == run.routines[r].name && run.refused[r].empty())
        lines += loaded.spec.name + "\t" + loaded.sha256 + "\t" + loaded.checked + "\n";
#ifdef _WIN32
  static std::string entry;  // _putenv keeps the string itself
  entry = std::string(CheckedVariable) + "=" + lines;
  _putenv(entry.c_str());
#else
  setenv(CheckedVariable, lines.c_str(), 1);
#endif
}

// What the run found of this loaded routine, if it checked this very file
// and handed it on; else "".
std::string CheckedByTheRun(const RunContext& run, const LoadedRoutine& loaded) {
  const char* handed = std::getenv(CheckedVariable);
  if (run.options.asProcess == 0 || handed == nullptr) return {};
  const std::string want = loaded.spec.name + "\t" + loaded.sha256 + "\t";
  const std::string lines = std::string("\n") + handed;
  const size_t at = lines.find("\n" + want);
  if (at == std::string::npos) return {};
  const size_t from = at + 1 + want.size();
  return lines.substr(from, lines.find('\n', from) - from);
}

// The bytes that the check of a routine's planned copies may move at
// shifts beyond each copy's first (see PlannedCases).
constexpr uint64_t PlannedShiftBytes = uint64_t{64} << 20;

// The copies the plan times with routine `r`, as the check meets them:
// each point's size and offsets (a walk's too) at the first shift of the
// destination it is timed at, and at its other shifts while they add up
// to PlannedShiftBytes, the smallest copies first (so every shift of the
// small ones, the first of the largest); and each replayed distribution's
// sizes that it gives weight to, at offsets and a shift that turn with the
// size (the replay draws them for each call).
std::vector<PlannedCase> PlannedCases(const RunContext& run,
                                      const std::vector<Distribution>& distributions, size_t r) {
  const std::vector<uint64_t> shifts = PlacementShifts(run.options);
  const Options& options = run.options;
  std::set<PlannedCase> cases;
  const auto add = [&](uint64_t count, uint64_t destAt, uint64_t sourceAt) {
    return cases.insert({count, static_cast<uint32_t>(destAt % PlatformPage),
                         static_cast<uint32_t>(sourceAt % PlatformPage)})
        .second;
  };
  std::set<size_t> replayed;
  std::set<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> spread;  // size, offsets
  for (size_t id = 0; id < run.plan.size(); ++id) {
    const PlannedBenchmark& planned = run.plan[id];
    if (planned.routine != r || !run.selected[id]) continue;
    if (planned.replay) {
      replayed.insert(planned.sequence);
      continue;
    }
    const Point& point = planned.point;
    if (point.ownShift) {
      add(point.size, point.shift + point.dst, point.src);
      continue;
    }
    add(point.size, shifts[0] + point.dst, point.src);
    spread.insert({point.size, {point.dst, point.src}});
  }
  uint64_t bytes = 0;
  for (const auto& [size, offsets] : spread) {
    for (size_t k = 1; k < shifts.size() && bytes + size <= PlannedShiftBytes; ++k)
      if (add(size, shifts[k] + offsets.first, offsets.second)) bytes += size;
  }
  for (const size_t sequence : replayed) {
    const std::vector<double>& probability = distributions[sequence].probability;
    for (uint64_t size = 0; size < probability.size(); ++size) {
      if (probability[size] <= 0) continue;
      const uint64_t dst = options.fixedOffsets ? options.replayDst : size % 16;
      const uint64_t src = options.fixedOffsets ? options.replaySrc : size / 16 % 16;
      add(size, shifts[size % shifts.size()] + dst, src);
    }
  }
  return {cases.begin(), cases.end()};
}

// Before anything is timed, each routine that copies is checked at the
// copies the plan times with it, a loaded one at the check's sampled cases
// too; the run of several processes checks its loaded routines, and each
// process all of its own.  One that fails is named on stderr with its
// first failing case, and its benchmarks end with that error.  Returns how
// many failed.
size_t CheckRoutines(RunContext& run, const std::vector<Distribution>& distributions) {
  size_t failed = 0, checked = 0;
  uint64_t planned = 0;
  double seconds = 0;
  for (size_t r = 0; r < run.routines.size(); ++r) {
    const SweepRoutine& routine = run.routines[r];
    const bool loaded = IsLoaded(run, routine);
    if (!routine.copies || (!loaded && RunsProcesses(run.options))) continue;
    ConformanceSubject subject = Subject(run, routine);
    std::string handed;
    if (loaded)
      for (const LoadedRoutine& kept : run.loaded)
        if (kept.spec.name == routine.name) handed = CheckedByTheRun(run, kept);
    subject.sampled = loaded && handed.empty();
    subject.planned = PlannedCases(run, distributions, r);
    if (!loaded && subject.planned.empty()) continue;
    const ConformanceResult result = CheckConformance(subject);
    ++checked;
    planned += subject.planned.size();
    seconds += result.seconds;
    // What the run has checked and said, its processes check again
    // quietly (a built-in routine, which only they check, the first).
    const bool say = loaded ? run.options.asProcess == 0 : run.options.asProcess <= 1;
    if (loaded)
      for (const std::string& warning : result.warnings)
        if (say) std::fprintf(stderr, "copysweep: warning: %s %s\n", routine.name, warning.c_str());
    for (LoadedRoutine& kept : run.loaded) {
      if (kept.spec.name != routine.name) continue;
      kept.checked = !result.Passed() ? "failed its checks and not timed: " + result.firstFailure
                     : handed.empty() ? std::to_string(result.cases) + " checked cases passed"
                                      : handed + " (checked once for the run, before its first "
                                                 "process; this process checked the " +
                                                     std::to_string(result.cases) +
                                                     " copies it times)";
    }
    if (result.Passed()) continue;
    if (say)
      std::fprintf(stderr, "copysweep: %s failed its checks and is not timed: %s\n", routine.name,
                   result.firstFailure.c_str());
    run.refused[r] = "failed its checks and is not timed: " + result.firstFailure;
    ++failed;
  }
  if (checked > 0 && !RunsProcesses(run.options))
    AddContext("checks_before_timing",
               std::to_string(checked) + " routines checked at " + std::to_string(planned) +
                   " copies the run times (loaded ones at the check's cases too) in " +
                   Fixed(seconds, 2) + " s");
  return failed;
}

// Whether the baseline failed its checks (then nothing can be timed against
// it), with a line on stderr.
bool BaselineRefused(const RunContext& run) {
  for (size_t r = 0; r < run.routines.size(); ++r) {
    if (run.routines[r].name != run.options.baseline || run.refused[r].empty()) continue;
    if (run.options.asProcess <= 1)
      std::fprintf(stderr, "copysweep: --baseline=%s %s\n", run.options.baseline.c_str(),
                   run.refused[r].c_str());
    return true;
  }
  return false;
}

// The baseline among the routines; false with a line on stderr when it
// names none of them.
bool ChooseBaseline(RunContext& run) {
  for (const SweepRoutine& routine : run.routines)
    if (run.options.baseline == routine.name) run.pairing.baseline = routine.fn;
  if (run.pairing.baseline != nullptr) return true;
  std::string names;
  for (const SweepRoutine& routine : run.routines)
    names += std::string(names.empty() ? "" : ", ") + routine.name;
  std::fprintf(stderr, "copysweep: --baseline=%s names no routine of this run (%s)\n",
               run.options.baseline.c_str(), names.c_str());
  return false;
}

// Every distribution file read and checked before anything is timed.
bool LoadRunDistributions(const Options& options, std::vector<Distribution>& distributions) {
  std::string list = options.distributions;
  if (options.defaults && list.empty()) list = "all";
  std::string error;
  if (list.empty() || LoadDistributions(list, distributions, error)) return true;
  std::fprintf(stderr, "copysweep: --distribution=%s: %s\n", list.c_str(), error.c_str());
  return false;
}

// The buffers of the points, the destination's distances, one drawn
// sequence per distribution in its area, and the main thread's places.
void PlaceCopies(RunContext& run, const std::vector<Distribution>& distributions) {
  const uint64_t region = run.options.cold ? ColdRegionBytes(run.options) : 0;
  run.buffers = std::make_unique<Buffers>(LargestPoint(run.plan, run.selected), region);
  run.shifts = PlacementShifts(run.options);
  run.checked.assign(run.plan.size(), false);
  run.places.resize(run.threadCounts.empty()
                        ? 1
                        : *std::max_element(run.threadCounts.begin(), run.threadCounts.end()));
  if (!distributions.empty()) {
    uint64_t largest = 0;
    for (const Distribution& distribution : distributions)
      largest = std::max(largest, LargestSize(distribution));
    run.replayArea = std::make_unique<ReplayArea>(largest, region);
    for (const Distribution& distribution : distributions) {
      run.sequences.push_back(DrawSequence(distribution, run.options, *run.replayArea, run.shifts));
      run.distributionFiles.push_back(distribution.path);
    }
  }
  // With --threads every thread, thread 0 too, makes its own once pinned.
  if (run.threadCounts.empty()) run.places[0] = MainThreadPlaces(run);
}

// With --threads or a DRAM working set, the machine's copy bandwidth beyond
// the caches on one thread and on every core (see bandwidth.h); else
// nothing, and no time taken.
void MeasureBandwidthCeiling(RunContext& run) {
  if (run.cores.empty() || run.options.listOnly) return;
  run.ceiling = MeasureCeiling(run.cores, ColdRegionBytes(run.options));
}

// The counter's rate, the warm-up in its ticks, and what tells an
// interrupted batch: the slack below zero, twice the most that a reading
// alone was seen to take (its 99th percentile); the gap, half the least
// time the thread was seen not to run (0, and no check, if it ran 20 ms
// without a break).
void MeasureClocks(RunContext& run) {
  run.tscHz = MeasureTscHz();
  run.counterStep = MeasureCounterStep();
  const double hz = static_cast<double>(run.tscHz);
  const double warmup = run.options.warmupSeconds;
  run.pairing.warmup = {static_cast<uint64_t>(warmup * hz),
                        static_cast<uint64_t>(std::min(warmup, BriefWarmupSeconds) * hz),
                        static_cast<uint64_t>(WarmupGapSeconds * hz)};
  run.pairing.secondsPerTick = 1.0 / hz;
  run.pairing.serialisation = run.options.serialisation;
  const ReadingCost reading = ReadingOverhead(run.options.serialisation);
  run.interrupts.slack = 2 * std::max<int64_t>(reading.high, 1);
  run.interrupts.overhead = reading.median;
  run.interrupts.gap =
      InterruptGap(run.tscHz / 50, std::max<uint64_t>(run.tscHz / 1000000,
                                                      20 * std::max<int64_t>(reading.median, 1))) /
      2;
}

// Whether the user's filter chose some of the plan and left out the rest.
bool Filtered(const RunContext& run) {
  return std::find(run.selected.begin(), run.selected.end(), false) != run.selected.end();
}

// What --benchmark_filter left out of the plan: how many benchmarks, the
// routines and the kinds of benchmark it left out whole.
std::string FilterText(const RunContext& run) {
  size_t kept = 0;
  std::map<std::string, std::pair<size_t, size_t>> routines, kinds;  // kept, planned
  for (size_t i = 0; i < run.plan.size(); ++i) {
    const PlannedBenchmark& planned = run.plan[i];
    const std::string kind = planned.replay ? "replayed distributions"
                             : planned.form == Form::Latency ? "latency points"
                                                             : "throughput points";
    for (auto* counts : {&routines[run.routines[planned.routine].name], &kinds[kind]}) {
      counts->first += run.selected[i];
      ++counts->second;
    }
    kept += run.selected[i];
  }
  std::string whole;
  for (const auto* group : {&routines, &kinds})
    for (const auto& [name, counts] : *group)
      if (counts.first == 0) whole += (whole.empty() ? "" : ", ") + name;
  return "--benchmark_filter=" + UserFilter() + " ran " + std::to_string(kept) + " of the " +
         std::to_string(run.plan.size()) + " planned benchmarks and left out " +
         std::to_string(run.plan.size() - kept) +
         (whole.empty() ? std::string() : ", every one of " + whole) +
         "; the calibration's (calibration/floor and calibration/end) ran as always";
}

// What a process of the run is estimated to take, at the minimum time it
// runs with.
RunEstimate ProcessEstimate(const RunContext& run) {
  const Options& options = run.options;
  const bool series = RunsProcesses(options) || options.asProcess > 0;
  const double minTime = options.minTime > 0 ? options.minTime
                                             : std::atof(series ? ProcessMinTime : OneProcessMinTime);
  return EstimateRun(run.plan, run.selected, minTime);
}

// The run's context lines: how it was measured and where.
void DescribeRun(const RunContext& run) {
  const Options& options = run.options;
  const auto add = [](const char* key, const std::string& value) {
    AddContext(key, value);
  };
  add("serialisation", options.serialisation == Serialisation::Lfence ? "lfence" : "cpuid");
  add("tsc_hz", std::to_string(run.tscHz));
  add("tsc_step_ticks", std::to_string(run.counterStep));
  add("serialisation_overhead_ticks", std::to_string(run.interrupts.overhead));
  add("interrupt_slack_ticks", std::to_string(run.interrupts.slack));
  add("interrupt_gap_ticks", std::to_string(run.interrupts.gap));
  add("compiler", __VERSION__);
  add("invariant_tsc", InvariantTsc() ? "yes" : "no");
  add("hypervisor", Hypervisor() ? "yes" : "no");
  add("placement", PlacementRule(options));
  // What this process was estimated to take, to hold against what it took.
  const RunEstimate estimate = ProcessEstimate(run);
  add("estimate_seconds_once", Fixed(estimate.seconds, 3));
  add("estimate_seconds_a_repetition", Fixed(estimate.repeated, 3));
  // Where glibc's memcpy changes strategy, to read its figures by.
  const GlibcCopyThresholds glibc = ReadGlibcCopyThresholds();
  if (glibc.repMovsb != 0) add("glibc_rep_movsb_threshold_bytes", std::to_string(glibc.repMovsb));
  if (glibc.nonTemporal != 0)
    add("glibc_non_temporal_threshold_bytes", std::to_string(glibc.nonTemporal));
  add("buffers", options.cold ? "cold: " + std::to_string(run.buffers->RegionBytes() >> 20) +
                                    " MiB walked (" + ColdRegionSource(options) + ")"
                : !run.workingSets.empty() ? "working sets: see working_set"
                                           : "hot: copies of up to " +
                                                 std::to_string(HotSpreadLargest) +
                                                 " bytes rotate through " +
                                                 std::to_string(HotAreas) +
                                                 " areas whose pages are drawn anew from a pool "
                                                 "of " + std::to_string(HotPoolPages) +
                                                 " each time a benchmark runs");
  add("baseline", options.baseline);
  if (Filtered(run)) add("benchmark_filter", FilterText(run));
  add("processor_features", ProcessorFeatures());
  if (!ActiveFeatureMask().Text().empty())
    add("hwcaps", std::string(FeatureMaskVariable) + "=" + ActiveFeatureMask().Text() +
                      ": the run acts as if the processor lacked these (memcpy and memmove "
                      "follow the C library's own choice)");
  std::string skipped;
  for (const SkippedRoutine& routine : run.skipped)
    skipped += (skipped.empty() ? "" : ", ") + routine.name + " (" + routine.reason + ")";
  add("routines_skipped", skipped.empty() ? "none" : skipped);
  add("ntloop_store_bytes", std::to_string(NtLoopWidth));
  add("warmup_seconds", Fixed(options.warmupSeconds, 3));
  add("warmup", Fixed(options.warmupSeconds, 3) +
                    " s of the routine and the baseline at the first benchmark and after any "
                    "pause of " + Fixed(WarmupGapSeconds * 1e3, 0) +
                    " ms without timed batches; " +
                    Fixed(std::min(options.warmupSeconds, BriefWarmupSeconds), 3) +
                    " s before every other benchmark");
  add("timing",
      "a loop of the batch's calls and a quarter more, less a loop of that quarter (cold: of "
      "none), loop counter in a register; a hot point's batch after one untimed call of its "
      "own routine; batches of the routine and of the baseline paired at the same placement; "
      "cycles and baseline_cycles: their means per call, ratio_to_baseline "
      "the one over the other; _low and _high: a 95% interval, a bootstrap over 20 blocks of "
      "consecutive pairs (over repetitions: Student's t on their logarithms), how far this "
      "process's figure may be, not another process's (a run of several processes, "
      "--processes, has _mean and _median rows over them, with an interval for their mean and "
      "one for another run's ratio: see process_rule); a pair is "
      "timed again when " +
          std::string(PlatformCountsContextSwitches()
                          ? "the thread's context switches moved across it, "
                          : "(the system counts no context switches of a thread) ") +
          "a batch read below -interrupt_slack_ticks, or "
          "(points) a batch's long loop took interrupt_gap_ticks more than its calls at the "
          "short loop's pace");
  for (const LoadedRoutine& loaded : run.loaded) {
    add(("routine_" + loaded.spec.name).c_str(),
        loaded.spec.path + ":" + loaded.spec.symbol + (loaded.spec.overlapping ? ":memmove" : "") +
            ", sha256 " + loaded.sha256 + ", " + loaded.checked);
  }
  if (run.sequences.empty()) return;
  for (size_t i = 0; i < run.sequences.size(); ++i) {
    add(("distribution_file_" + run.sequences[i].name).c_str(), run.distributionFiles[i]);
    if (!run.sequences[i].recordingNote.empty())
      add(("distribution_lost_" + run.sequences[i].name).c_str(), run.sequences[i].recordingNote);
  }
  add("seed", std::to_string(options.seed));
  add("replay", std::to_string(run.sequences[0].Drawn()) + " calls per distribution; " +
                    std::to_string(ReplayLongBatchCalls) + " per batch hot where the mean size "
                    "is at most " + Fixed(ReplayLongMeanBytes, 0) + " bytes, else " +
                    std::to_string(ReplayShortBatchCalls) +
                    " (larger sizes, cold, or a working set); offsets " +
                    (options.fixedOffsets ? std::to_string(options.replayDst) + "/" +
                                                std::to_string(options.replaySrc)
                                          : std::string("uniform 0 to 15")) +
                    ", places " + (options.cold                ? "over the cold region"
                                   : !run.workingSets.empty() ? "over each working set's region"
                                                              : "in 16 KiB"));
}

// The context of --working-set and --threads: each set's bytes and how the
// walks go, the threads' cores and counts, and the bandwidth ceiling.
void DescribeWorkingSetsAndThreads(const RunContext& run) {
  const auto add = [](const std::string& key, const std::string& value) {
    AddContext(key, value);
  };
  for (const WorkingSet& set : run.workingSets) {
    add("working_set_" + set.name + "_bytes", std::to_string(set.bytes));
    add("working_set_" + set.name + "_source", set.source);
  }
  if (!run.workingSets.empty()) add("working_set", WorkingSetRule());
  if (!run.threadCounts.empty()) {
    std::string counts, cores;
    for (const int count : run.threadCounts) counts += (counts.empty() ? "" : ",") + std::to_string(count);
    for (const int cpu : run.cores) cores += (cores.empty() ? "" : ",") + std::to_string(cpu);
    add("threads", counts);
    add("thread_cores", cores);
    add("thread_rule",
        "thread i pinned to the i-th of thread_cores (the process's affinity mask, the first CPU "
        "of each physical core before its siblings), each with its own buffers, first touched by "
        "itself, and its own warm-up; all start at once; per-thread counters are the mean over "
        "threads, thread_cycles_low/high the fewest and most of any thread, bytes_per_second "
        "the threads' own rates added up (each thread's bytes per call over its ticks per "
        "call), mean_time_bytes_per_second all threads' bytes over their mean time (Google "
        "Benchmark's own)");
  }
  if (run.ceiling.measured) {
    add("bandwidth_1_thread_bytes_per_second", Fixed(run.ceiling.oneThread, 0));
    add("bandwidth_all_threads_bytes_per_second", Fixed(run.ceiling.allThreads, 0));
    add("bandwidth_all_threads_count", std::to_string(run.ceiling.threads));
    add("bandwidth",
        "memcpy of the whole source half of a DRAM-sized region (" +
            std::to_string(ColdRegionBytes(run.options) >> 20) +
            " MiB per thread) again and again for " + Fixed(CeilingSeconds, 1) +
            " s, on 1 thread and on all at once, pinned as the threads are; bandwidth_share of "
            "a DRAM row: its bytes_per_second over the ceiling of its thread count (between 1 "
            "and all: the lesser of that many times the 1-thread ceiling and the all-threads "
            "one)");
  }
}

// The widest store this processor has, and its store-only loop.
StoreLoop WidestStore() {
  return StoreLoopFor(ProcessorRuns(CopyNeeds::Avx512) ? CopyNeeds::Avx512
                      : ProcessorRuns(CopyNeeds::Avx2) ? CopyNeeds::Avx2
                                                       : CopyNeeds::Sse3);
}

// Calls enough that one step of the counter is at most 1/StepsPerBatch of
// a batch of calls that take `perCall` ticks each.
uint32_t CallsForSteps(double perCall, uint64_t step, uint32_t least) {
  const double calls = StepsPerBatch * static_cast<double>(step) / std::max(perCall, 0.1);
  return std::max(least, static_cast<uint32_t>(std::min(std::ceil(calls), 1e6)));
}

// The median ticks per call of fn in `batches` batches long enough for the
// counter's step, from a rough median first.
double StepSizedMedian(Serialisation serialisation, SweepFn fn, uint64_t step, int batches,
                       uint8_t* area = nullptr) {
  const double rough = MedianPerCall(serialisation, fn, 50, 41, area);
  return MedianPerCall(serialisation, fn, CallsForSteps(rough, step, 50), batches, area);
}

// The calibration at the start: what the harness adds per call, ticks per
// core cycle, the machine's store limit, and whether a copy's figure is
// the same in batches of N and 2N calls (what taking the short loop from
// the long one must make true).  Every batch is long enough for the
// counter's step.  Returns its line for the console.
std::string Calibrate(RunContext& run) {
  const Serialisation serialisation = run.options.serialisation;
  const uint64_t step = run.counterStep;
  const double floor = StepSizedMedian(serialisation, &SweepFloor, step, 401);
  // Ticks per core cycle: the median of readings spread over the
  // calibration, so that a stretch in which the host held the core spoils
  // one of them, not the run's start (one reading alone put a process's
  // start at 0.593, 3.5% from its end and from the other processes' 0.573,
  // and the drift warning fired).
  std::vector<double> perCycle = {MeasureTicksPerCoreCycle(serialisation, 101)};
  // The store limit: the widest stores' loop over 2048 bytes, in L1.
  const StoreLoop store = WidestStore();
  alignas(64) static uint8_t storeArea[2048];
  run.storeLimitTicks = [serialisation, store, step] {
    return StepSizedMedian(serialisation, store.fn, step, 101, storeArea);
  };
  const double storeLimitTicks = run.storeLimitTicks();
  perCycle.push_back(MeasureTicksPerCoreCycle(serialisation, 101));
  // memcpy at 2048 bytes, 0/0, at the first spread shift, batches of N
  // and 2N, each after an untimed call as a hot point's are.  N is what a
  // point of 2048 bytes runs, or more where the counter's step needs it: a
  // check of batches shorter than any point's would judge a length that no
  // figure is made of.
  uint8_t* dest = run.buffers->Dest(0, 0, run.shifts[0]);
  const uint8_t* source = run.buffers->Source(0, 0);
  const auto fn = reinterpret_cast<SweepFn>(LibraryMemcpy);
  const auto perCall = [&](uint32_t calls) {
    return [=] {
      BatchTicks(serialisation, Form::Throughput, fn, dest, source, 2048, 1);
      return static_cast<double>(
                 BatchTicks(serialisation, Form::Throughput, fn, dest, source, 2048, calls)) /
             calls;
    };
  };
  // At this point no copy has run: first bring memcpy to speed.
  const uint64_t start = ReadTsc();
  while (ReadTsc() - start < CalibrationWarmupSeconds * static_cast<double>(run.tscHz))
    perCall(50)();
  perCycle.push_back(MeasureTicksPerCoreCycle(serialisation, 101));
  const uint32_t calls = CallsForSteps(perCall(50)(), step, BatchCalls(2048));
  const double ratio = MedianRoundRatio(perCall(calls), perCall(2 * calls), 401);
  const double linearity = ratio > 0 ? std::abs(ratio - 1) : 0;
  for (int i = 0; i < 2; ++i) perCycle.push_back(MeasureTicksPerCoreCycle(serialisation, 101));
  std::nth_element(perCycle.begin(), perCycle.begin() + 2, perCycle.end());
  const double ticksPerCycle = perCycle[2];
  const double storeLimitCycles = ticksPerCycle > 0 ? storeLimitTicks / ticksPerCycle : 0;
  run.startStoreLimitCycles = storeLimitCycles;
  run.startTicksPerCoreCycle = ticksPerCycle;
  run.storeWidth = store.width;
  run.linearityError = ratio > 0 ? ratio - 1 : 0;

  const auto add = [](const char* key, const std::string& value) {
    AddContext(key, value);
  };
  add("calibration_floor_ticks_per_call", Fixed(floor, 2));
  add("calibration_tsc_ticks_per_core_cycle", Fixed(ticksPerCycle, 4));
  add("calibration_linearity_error", Fixed(linearity, 4));
  add("calibration_linearity", "memcpy at 2048 bytes in batches of " + std::to_string(calls) +
                                   " and " + std::to_string(2 * calls) +
                                   " calls, each after an untimed call: how far the median over "
                                   "401 rounds of one's figure per call over the other's lies "
                                   "from 1");
  add("store_limit_width_bytes", std::to_string(store.width));
  add("store_limit_ticks_2048", Fixed(storeLimitTicks, 2));
  add("store_limit_core_cycles_2048", Fixed(storeLimitCycles, 2));
  add("store_limit", "the fewest core cycles a copy of 2048 bytes can take here: a loop of " +
                         std::to_string(2048 / store.width) + " aligned " +
                         std::to_string(store.width) +
                         "-byte stores and no loads, in L1, the median of 101 batches");
  // The figures only: the verdicts on them come at the end, with the rest
  // (verdicts.h), as the file's calibration/end row holds them.
  return "calibration: " + Fixed(ticksPerCycle, 3) + " TSC ticks per core cycle, store limit " +
         Fixed(storeLimitCycles, 1) + " core cycles for 2048 bytes (" +
         std::to_string(store.width) + "-byte stores), linearity error " +
         Fixed(100 * linearity, 1) + "%";
}

// Which of `names` --benchmark_filter selects, as Google Benchmark reads
// it: a regular expression searched for in the name (with /manual_time), "-"
// before it for those it does not match; none, "all" or "." for every one.
std::vector<bool> Selected(const std::vector<std::string>& names,
                           const std::vector<int>& threadCounts = {}) {
  std::vector<std::string> suffixes;
  for (const int count : threadCounts) suffixes.push_back("/threads:" + std::to_string(count));
  if (suffixes.empty()) suffixes.push_back("");
  std::string filter = benchmark::GetBenchmarkFilter();
  const bool negative = !filter.empty() && filter[0] == '-';
  if (negative) filter.erase(0, 1);
  std::vector<bool> runs(names.size(), true);
  if (filter.empty() || filter == "all" || filter == ".") {
    if (negative) runs.assign(names.size(), false);  // "-." matches none
    return runs;
  }
  try {
    const std::regex pattern(filter, std::regex::extended);
    for (size_t i = 0; i < names.size(); ++i) {
      runs[i] = false;
      for (const std::string& suffix : suffixes)
        runs[i] = runs[i] ||
                  std::regex_search(names[i] + "/manual_time" + suffix, pattern) != negative;
    }
  } catch (const std::regex_error&) {
    // FilterError has refused it before anything is planned.
  }
  return runs;
}

// Why --benchmark_filter is no regular expression as Google Benchmark
// reads it (POSIX extended, a leading "-" for those it does not match), or "".
std::string FilterError() {
  std::string filter = benchmark::GetBenchmarkFilter();
  if (!filter.empty() && filter[0] == '-') filter.erase(0, 1);
  try {
    const std::regex pattern(filter, std::regex::extended);
  } catch (const std::regex_error& error) {
    return error.what();
  }
  return "";
}

std::vector<bool> Selected(const std::vector<PlannedBenchmark>& plan,
                           const std::vector<int>& threadCounts) {
  std::vector<std::string> names;
  for (const PlannedBenchmark& benchmark : plan) names.push_back(benchmark.name);
  return Selected(names, threadCounts);
}

// The benchmarks that will run: the selected ones at each thread count they
// match, and the calibration's.
size_t SelectedCount(const RunContext& run) {
  size_t count = 0;
  if (run.threadCounts.empty()) {
    for (const bool selected : run.selected) count += selected;
  } else {
    for (const int threads : run.threadCounts)
      for (const bool selected : Selected(run.plan, {threads})) count += selected;
  }
  const std::vector<std::string> calibration = {"calibration/floor", "calibration/end"};
  for (const bool selected : Selected(calibration)) count += selected;
  return count;
}

// With the calibration's benchmarks kept, a filter that selects none of
// the plan would still run: false, with a line on stderr, for one that
// compiles and selects nothing, not even the calibration's own benchmarks
// (one that does not compile Google Benchmark reports); else true.
bool FilterSelectsSome(const RunContext& run) {
  if (std::find(run.selected.begin(), run.selected.end(), true) != run.selected.end() ||
      run.plan.empty())
    return true;
  std::string filter = UserFilter();
  const bool negative = !filter.empty() && filter[0] == '-';
  if (negative) filter.erase(0, 1);
  try {
    const std::regex pattern(filter, std::regex::extended);
    for (const char* name : {"calibration/floor/manual_time", "calibration/end/manual_time"})
      if (std::regex_search(name, pattern) != negative) return true;
  } catch (const std::regex_error&) {
    return true;
  }
  std::fprintf(stderr, "copysweep: no benchmark matches --benchmark_filter=%s\n",
               UserFilter().c_str());
  return false;
}

// Before a run that will take long or map much memory, one line saying so.
void EstimateLine(const RunContext& run) {
  const Options& options = run.options;
  const bool series = RunsProcesses(options);
  const RunEstimate estimate = ProcessEstimate(run);
  // The loaded routines' checks at the sampled cases, once for the run (CheckRoutines).
  const double seconds =
      (estimate.seconds + estimate.repeated * static_cast<double>(options.repetitions)) *
          static_cast<double>(series ? options.processes : 1) +
      CheckSeconds * static_cast<double>(run.loaded.size());
  if (options.quiet || options.listOnly || options.asProcess > 0 || estimate.benchmarks == 0 ||
      (seconds < 60 && estimate.bufferBytes < (uint64_t{1} << 30)))
    return;
  const std::string time = seconds < 120 ? Fixed(seconds, 0) + " s"
                           : Fixed(seconds / 60, seconds < 600 ? 1 : 0) + " min";
  const std::string processes =
      series ? " in " + std::to_string(options.processes) + " processes" : "";
  std::fprintf(stderr,
               "copysweep: %zu benchmarks%s, about %s, with %s MiB of buffers (--quiet: no "
               "progress line)\n",
               SelectedCount(run), processes.c_str(), time.c_str(),
               Fixed(static_cast<double>(estimate.bufferBytes) / (1 << 20), 0).c_str());
}

// The context of a run of processes: the first process's, each key on
// which the processes differ again with every process's value
// (KEY_by_process), and how the rows are made.
void DescribeProcesses(const std::vector<ProcessFile>& files, int planned) {
  for (const auto& [key, value] : files[0].context) {
    benchmark::AddCustomContext(key, value);
    std::string values;
    bool differ = false;
    for (const ProcessFile& file : files) {
      std::string own = "(none)";
      for (const auto& [otherKey, otherValue] : file.context)
        if (otherKey == key) own = otherValue;
      differ = differ || own != value;
      values += (values.empty() ? "" : "; ") + own;
    }
    if (differ) benchmark::AddCustomContext(key + "_by_process", values);
  }
  benchmark::AddCustomContext("processes", std::to_string(files.size()));
  benchmark::AddCustomContext("processes_planned", std::to_string(planned));
  benchmark::AddCustomContext(
      "process_rule",
      "the plan ran in " + std::to_string(files.size()) +
          " fresh processes of copysweep, one after another, each with its own address space, "
          "pages and calibration; a benchmark's rows are its figure in each process (its own "
          "_mean row where it ran repetitions), counter process from 0, and its _mean and "
          "_median rows are over the processes, their intervals Student's t on the logarithms "
          "of the processes' figures: how far the mean of the processes may be; "
          "ratio_predict_low and ratio_predict_high: Student's prediction interval for one more "
          "process, where another run of the same command may put the row's ratio; the context "
          "is the first process's");
}

// What one process of a run read of the machine, from its file: its
// context's start, its calibration/floor and calibration/end rows.
ProcessReadings ReadingsOf(const ProcessFile& file) {
  ProcessReadings r;
  const auto context = [&](const char* key) {
    for (const auto& [name, value] : file.context)
      if (name == key) return std::atof(value.c_str());
    return 0.0;
  };
  const auto counter = [&](const ProcessRow* row, const char* name) {
    if (row != nullptr)
      for (const auto& [key, value] : row->counters)
        if (key == name) return value;
    return 0.0;
  };
  r.floorTicks = counter(ProcessFigure(file, "calibration/floor/manual_time"), "cycles");
  for (const auto& [name, value] : file.context)
    r.linearityRead = r.linearityRead || name == "calibration_linearity_error";
  r.linearityError = context("calibration_linearity_error");
  r.storeWidthBytes = context("store_limit_width_bytes");
  const ProcessRow* end = ProcessFigure(file, "calibration/end/manual_time");
  r.startTicksPerCycle = counter(end, "ticks_per_core_cycle_start");
  if (r.startTicksPerCycle <= 0) r.startTicksPerCycle = context("calibration_tsc_ticks_per_core_cycle");
  r.lowTicksPerCycle = counter(end, "ticks_per_core_cycle_low");
  r.highTicksPerCycle = counter(end, "ticks_per_core_cycle_high");
  r.medianTicksPerCycle = counter(end, "ticks_per_core_cycle_median");
  r.endTicksPerCycle = counter(end, "ticks_per_core_cycle");
  r.spoiltEndTicksPerCycle = counter(end, "ticks_per_core_cycle_spoilt");
  r.tickIntervalWidth = counter(end, "tick_interval_width");
  r.storeStartCycles = counter(end, "store_limit_core_cycles_start");
  if (r.storeStartCycles <= 0) r.storeStartCycles = context("store_limit_core_cycles_2048");
  r.storeEndCycles = counter(end, "store_limit_core_cycles_end");
  r.spoiltStoreEndCycles = counter(end, "store_limit_core_cycles_spoilt");
  return r;
}

// A timed run in --processes fresh processes of this program, then their
// rows reported; the exit status is the worse of the processes' and the
// report's, or 128 + the signal that ended the series.
int RunProcesses(const RunContext& run, std::vector<std::string> given) {
  std::string error;
  const std::string folder = PlatformMakeTempFolder(error);
  if (folder.empty()) {
    std::fprintf(stderr, "copysweep: %s\n", error.c_str());
    return 1;
  }
  const int count = static_cast<int>(run.options.processes);
  ProcessSeries series = RunProcessSeries(given, count, folder);
  std::error_code ignored;
  std::filesystem::remove(folder, ignored);
  // A process that a signal ended part-way, or whose file could not be
  // written whole (a full disk), has rows of some benchmarks only: beside
  // whole processes it would leave the others a repetition short, so it is
  // left out, and said so; without whole ones, they are what the run has.
  std::string partial;
  const size_t whole = static_cast<size_t>(
      std::count_if(series.files.begin(), series.files.end(),
                    [](const ProcessFile& file) { return file.complete; }));
  if (whole > 0 && whole < series.files.size()) {
    std::vector<ProcessFile> kept;
    for (ProcessFile& file : series.files) {
      if (file.complete) {
        kept.push_back(std::move(file));
      } else if (series.signal != 0 && &file == &series.files.back()) {
        partial = "; process " + std::to_string(file.process) +
                  ", which the signal ended part-way, is left out";
      } else {
        std::fprintf(stderr, "copysweep: process %d of %d wrote its rows only part-way; left "
                     "out, as other processes wrote theirs whole\n", file.process, count);
      }
    }
    series.files = std::move(kept);
  }
  const bool cut = whole == 0 && !series.files.empty();
  if (series.files.empty()) {
    if (series.signal != 0)
      std::fprintf(stderr, "copysweep: %s: the run ended in process %d of %d, before any process "
                   "finished%s\n", SignalName(series.signal).c_str(),
                   series.endedIn > 0 ? series.endedIn : 1, count,
                   run.options.benchmarkOut.empty()
                       ? ""
                       : ("; " + run.options.benchmarkOut + " is left as it was").c_str());
    return series.status != 0 ? series.status : 1;
  }
  if (series.status == 2) return 2;
  if (series.files.size() < static_cast<size_t>(count)) {
    // The series ended early: a repetition for each process that ran.
    static std::string ran;
    ran = "--benchmark_repetitions=" + std::to_string(series.files.size());
    char* flags[] = {given[0].data(), ran.data(), nullptr};
    int flagCount = 2;
    benchmark::Initialize(&flagCount, flags);
  }
  DescribeProcesses(series.files, count);
  RegisterProcessRows(series.files, count);
  Options shown = run.options;
  shown.interleaved = false;
  const std::string line =
      SkippedLines(run) + "processes: " + std::to_string(series.files.size()) + " of " +
      std::to_string(count) + (cut ? " ran, each only part-way" : " ran") +
      "; each benchmark's _mean and _median are over them";
  std::vector<ProcessReadings> readings;
  for (const ProcessFile& file : series.files) readings.push_back(ReadingsOf(file));
  int status = RunBenchmarks(shown, line, 0, VerdictLabel(JudgeRun(readings)));
  benchmark::Shutdown();
  if (series.signal != 0) {
    const int ended = series.endedIn > 0 ? series.endedIn : static_cast<int>(series.files.size());
    std::fprintf(stderr, "copysweep: %s: the run ended in process %d of %d%s%s\n",
                 SignalName(series.signal).c_str(), ended, count, partial.c_str(),
                 run.options.benchmarkOut.empty()
                     ? ""
                     : ("; " + run.options.benchmarkOut + " holds what the processes finished")
                           .c_str());
    return series.status;
  }
  return std::max(status, series.status);
}

// Calibration first, so that a user sees it before the numbers, then every
// planned benchmark, and the calibration again at the end.
void Register(RunContext& run) {
  benchmark::RegisterBenchmark("calibration/floor",
                               [&run](benchmark::State& state) { TimeFloor(state, run); })
      ->UseManualTime();
  for (size_t id = 0; id < run.plan.size(); ++id) {
    benchmark::internal::Benchmark* registered =
        benchmark::RegisterBenchmark(run.plan[id].name.c_str(),
                                     [&run, id](benchmark::State& state) {
                                       TimePlanned(state, run, id);
                                     })
            ->UseManualTime();
    for (const int threads : run.threadCounts) registered->Threads(threads);
  }
  benchmark::RegisterBenchmark("calibration/end",
                               [&run](benchmark::State& state) { TimeEnd(state, run); })
      ->UseManualTime();
}

}  // namespace

StoreLoop StoreLoopFor(CopyNeeds widest) {
  switch (widest) {
    case CopyNeeds::Avx512: return {64, &StoreOnly64};
    case CopyNeeds::Avx2: return {32, &StoreOnly32};
    case CopyNeeds::Sse3: break;
  }
  return {16, &StoreOnly16};
}

std::vector<SweepRoutine> StandardRoutines() {
  std::vector<SweepRoutine> routines;
  for (const CopyRoutineInfo& r : CopyRoutines)
    routines.push_back({r.name, reinterpret_cast<SweepFn>(r.copy), r.needs});
  routines.push_back(
      {"memcpy", reinterpret_cast<SweepFn>(LibraryMemcpy), CopyNeeds::Sse3, true, true, false});
  routines.push_back(
      {"memmove", reinterpret_cast<SweepFn>(LibraryMemmove), CopyNeeds::Sse3, true, true, true});
  return routines;
}

int RunSweep(int argc, char** argv, const std::vector<SweepRoutine>& routines) {
  std::string maskError;
  if (!ApplyFeatureMask(maskError)) {
    std::fprintf(stderr, "copysweep: %s\n", maskError.c_str());
    return 2;
  }
  ChooseNtLoopWidth();  // before the first call of NtLoop, the checks' included
  const size_t child = std::strlen(ConformanceChildOption);
  if (argc == 2 && std::strncmp(argv[1], ConformanceChildOption, child) == 0) {
    return RunConformanceChild(argv[1] + child, [&](const std::string& name) -> void* {
      for (const SweepRoutine& routine : routines)
        if (name == routine.name) return reinterpret_cast<void*>(routine.fn);
      return nullptr;
    });
  }
  RunContext run;
  std::vector<char*> args;
  std::vector<std::string> given;
  if (const int status = ParseCommandLine(argc, argv, args, run.options, given); status >= 0)
    return status;
  if (const std::string bad = FilterError(); !bad.empty()) {
    std::fprintf(stderr, "copysweep: --benchmark_filter=%s: not a regular expression (%s)\n",
                 UserFilter().c_str(), bad.c_str());
    return 2;
  }
  if (!ChooseWorkingSetsAndThreads(run)) return 2;
  if (!ChooseRoutines(routines, run)) return 2;
  if (run.options.checkOnly) return CheckOnly(run);
  if (!ChooseBaseline(run)) return 2;
  std::vector<Distribution> distributions;
  if (!LoadRunDistributions(run.options, distributions)) return 2;
  std::vector<std::string> names;
  for (const Distribution& distribution : distributions) names.push_back(distribution.name);
  run.plan = PlanRun(run.options, run.routines, names);
  PlanWorkingSets(run);
  run.selected = Selected(run.plan, run.threadCounts);
  if (!FilterSelectsSome(run)) return 2;
  // The estimate before the checks, which it counts.
  EstimateLine(run);
  // (A list of the benchmarks times nothing, and checks nothing.)
  run.refused.assign(run.routines.size(), "");
  const size_t failedChecks = run.options.listOnly ? 0 : CheckRoutines(run, distributions);
  if (BaselineRefused(run)) return 1;
  if (RunsProcesses(run.options)) {
    HandOnChecks(run);
    return std::max(RunProcesses(run, given), failedChecks > 0 ? 1 : 0);
  }

  run.distributions = distributions;
  PlaceCopies(run, distributions);
  MeasureClocks(run);
  MeasureBandwidthCeiling(run);
  DescribeRun(run);
  DescribeWorkingSetsAndThreads(run);
  const std::string calibration =
      run.options.asProcess > 0 ? "copysweep: " + ProcessLabel(run.options) + Calibrate(run)
                                : SkippedLines(run) + Calibrate(run);
  Register(run);
  const int status = RunBenchmarks(run.options, calibration, SelectedCount(run));
  benchmark::Shutdown();
  return status == 0 && failedChecks > 0 ? 1 : status;
}
