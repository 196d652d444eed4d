#include "benchmarks.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform.h"
#include "thread_counters.h"
#include "verdicts.h"

extern "C" void SweepFloor();

namespace {

// Above this share of pairs taken again, a benchmark's row says so: its
// figure is whole, but the machine was busy around it.
constexpr double InterruptedShareLimit = 0.1;

std::string PointText(const char* routine, const Point& point) {
  return std::string(routine) + " size " + std::to_string(point.size) + " dst " +
         std::to_string(point.dst) + " src " + std::to_string(point.src);
}

// The copy once at every shift the benchmark times, checked against the
// source, with the destination's neighbourhood unchanged.
std::string CheckPoint(const RunContext& run, const Buffers& buffers, const SweepRoutine& routine,
                       const Point& point) {
  if (!routine.copies) return {};
  const std::vector<uint64_t> one{point.shift};
  for (const uint64_t shift : point.ownShift ? one : run.shifts) {
    const std::string wrong =
        CheckOneCopy(routine.fn, buffers.Dest(0, point.dst, shift), buffers.Source(0, point.src),
                     point.size);
    if (!wrong.empty())
      return PointText(routine.name, point) + " shift " + std::to_string(shift) + ": " + wrong;
  }
  return {};
}

std::string CheckReplay(const SweepRoutine& routine, const ReplaySequence& sequence) {
  if (!routine.copies) return {};
  const std::string wrong = CheckSequence(routine.fn, sequence);
  return wrong.empty() ? wrong : std::string(routine.name) + " dist " + sequence.name + " " + wrong;
}

void SetCounters(benchmark::State& state, const PairedResult& result, double bytesPerCall,
                 uint32_t calls, const std::string& note = "") {
  const double tried = static_cast<double>(result.pairs + result.interrupted);
  // The label speaks of the machine (the pairs that lost the core) and of
  // what was replayed (a recording that lost calls).
  const double share = tried > 0 ? static_cast<double>(result.switched) / tried : 0;
  state.counters["interrupted_pairs"] = static_cast<double>(result.interrupted);
  std::string label = note;
  if (share > InterruptedShareLimit)
    label = "warning: " + Fixed(100 * share, 1) +
            "% of paired batches lost the core to another thread and were timed again: the "
            "machine is busy; run on a quiet core (taskset)" +
            (label.empty() ? "" : "; " + label);
  if (!label.empty()) state.SetLabel(label);
  const PairedFigures& figures = result.figures;
  state.counters["cycles"] = figures.cycles.value;
  state.counters["cycles_low"] = figures.cycles.low;
  state.counters["cycles_high"] = figures.cycles.high;
  state.counters["bytes_per_cycle"] =
      figures.cycles.value > 0 ? bytesPerCall / figures.cycles.value : 0.0;
  state.counters["calls_per_batch"] = calls;
  state.counters["ratio_to_baseline"] = figures.ratio.value;
  state.counters["ratio_low"] = figures.ratio.low;
  state.counters["ratio_high"] = figures.ratio.high;
  state.counters["baseline_cycles"] = figures.baseline.value;
  state.counters["ticks_per_core_cycle"] = result.ticksPerCoreCycle;
  state.SetBytesProcessed(
      static_cast<int64_t>(bytesPerCall * static_cast<double>(state.iterations())));
}

// A point benchmark: batches rotate through the shifts (and, cold, the
// slots); each is paired with a batch of the baseline at the same place.
Timed TimePoint(benchmark::State& state, RunContext& run, size_t id, const Buffers& buffers,
                RunTrail& trail) {
  const SweepRoutine& routine = run.routines[run.plan[id].routine];
  const Point& point = run.plan[id].point;
  const bool cold = run.options.cold;
  const uint32_t calls = cold ? 1 : BatchCalls(point.size);
  const Serialisation serialisation = run.options.serialisation;
  const uint64_t areas = buffers.HotAreasFor(point.size);
  const Batch batch = [&](SweepFn fn, uint64_t k, uint64_t slotIndex, CallSite site) {
    const uint64_t shift = point.ownShift ? point.shift : run.shifts[k % run.shifts.size()];
    // Cold, each batch in a slot of its own; hot, both batches of a pair in
    // one of the areas, the next one each pair, and every shift in each.
    const uint64_t slot = buffers.Slots() > 1 ? slotIndex % buffers.Slots()
                          : areas > 1         ? 1 + (k + k / run.shifts.size()) % areas
                                              : 0;
    uint8_t* dest = buffers.Dest(slot, point.dst, shift);
    const uint8_t* source = buffers.Source(slot, point.src);
    // Hot, a batch meets the buffers as its own routine leaves them, not as
    // the other routine of the pair did: an untimed batch of one call
    // first, through the same code.  Without it, after non-temporal stores
    // (which take the destination's lines out of the caches) the short loop
    // paid the misses and the long loop ran warm, so that memcpy beside
    // NtLoop read 0.6 of its own cost at 512 bytes, and 1.4 at 1 MiB (one
    // call, no short loop).  (The call made from elsewhere, CallOnce, read
    // MemCo2 at 64 KiB 15% dearer than reference_timer does.)
    if (!cold) BatchTicks(serialisation, point.form, fn, dest, source, point.size, 1, site);
    return BatchTicks(serialisation, point.form, fn, dest, source, point.size, calls, site);
  };
  const PairedResult result = TimePaired(state, batch, routine.fn, calls, id, run.pairing,
                                         RuleFor(run, LeadCalls(calls), calls, true), trail);
  if (result.failed) return {result, 0};
  SetCounters(state, result, static_cast<double>(point.size), calls);
  return {result, static_cast<double>(point.size)};
}

// A point at a working set: batches of consecutive calls of its walk, a
// pair's two batches half the walk apart, each short loop from the batch a
// quarter of the walk further on (as a replay takes its slices), so that
// no batch meets the places that the one before it has just warmed.
Timed TimeWalk(benchmark::State& state, RunContext& run, size_t id,
               const std::vector<ReplayCall>& walk, RunTrail& trail) {
  const SweepRoutine& routine = run.routines[run.plan[id].routine];
  const Point& point = run.plan[id].point;
  const uint32_t calls = BatchCalls(point.size);
  const uint32_t lead = LeadCalls(calls);
  const uint64_t slices = (walk.size() - lead) / calls;
  const Serialisation serialisation = run.options.serialisation;
  const Batch batch = [&](SweepFn fn, uint64_t, uint64_t slot, CallSite site) {
    const uint64_t slice = (slot / 2 + (slot % 2) * (slices / 2)) % slices;
    const ReplayCall* first = walk.data() + slice * calls;
    const ReplayCall* shortFirst =
        walk.data() + (slice + std::max<uint64_t>(slices / 4, 1)) % slices * calls;
    return ReplayTicks(serialisation, point.form, fn, first, calls, lead, shortFirst, site);
  };
  const PairedResult result = TimePaired(state, batch, routine.fn, calls, id, run.pairing,
                                         RuleFor(run, lead, calls, true), trail);
  if (result.failed) return {result, 0};
  SetCounters(state, result, static_cast<double>(point.size), calls);
  return {result, static_cast<double>(point.size)};
}

// A replayed distribution: batches walk the sequence slice by slice.
Timed TimeReplay(benchmark::State& state, RunContext& run, size_t id,
                 const ReplaySequence& sequence, RunTrail& trail) {
  const SweepRoutine& routine = run.routines[run.plan[id].routine];
  const Form form = run.plan[id].form;
  const Serialisation serialisation = run.options.serialisation;
  const uint32_t calls = sequence.batchCalls;
  const uint64_t slices = sequence.Drawn() / calls;
  // No batch replays calls that were replayed just before it, by itself or
  // by the other batch of its pair: a branch predictor would have learnt
  // them, and the second routine of a pair would meet easier calls than the
  // first.  Hot, the first batch of pair k replays slice k, the second the
  // slice half the sequence further on, so that each routine goes round
  // every slice; each short loop replays the first calls of the slice a
  // quarter further on.  Cold, each batch replays the slice of its slot,
  // with no short loop, whose calls would warm the long loop's lines.
  const bool cold = run.options.cold;
  const uint32_t lead = cold ? 0 : sequence.leadCalls;
  const Batch batch = [&](SweepFn fn, uint64_t, uint64_t slot, CallSite site) {
    const uint64_t slice = cold ? slot % slices : (slot / 2 + (slot % 2) * (slices / 2)) % slices;
    const ReplayCall* first = sequence.calls.data() + slice * calls;
    const ReplayCall* shortFirst =
        sequence.calls.data() + (slice + std::max<uint64_t>(slices / 4, 1)) % slices * calls;
    return ReplayTicks(serialisation, form, fn, first, calls, lead, shortFirst, site);
  };
  const PairedResult result =
      TimePaired(state, batch, routine.fn, calls, id, run.pairing,
                 RuleFor(run, lead, calls, false), trail);
  if (result.failed) return {result, 0};
  SetCounters(state, result, sequence.meanBytes, calls, sequence.recordingNote);
  state.counters["bytes_per_call"] = sequence.meanBytes;
  return {result, sequence.meanBytes};
}

// The check of benchmark `id`'s copies in this thread's places: "" or what
// is wrong.
std::string CheckPlanned(RunContext& run, ThreadPlaces& own, size_t id) {
  const PlannedBenchmark& planned = run.plan[id];
  const SweepRoutine& routine = run.routines[planned.routine];
  if (planned.replay) {
    const auto key = std::make_pair(planned.routine, SequenceKey(run, planned));
    const auto found = own.replayChecks->find(key);
    return found != own.replayChecks->end()
               ? found->second
               : ((*own.replayChecks)[key] = CheckReplay(routine, SequenceOf(run, own, planned)));
  }
  if (planned.workingSet >= 0) {
    if (!routine.copies) return {};
    // The walk first: it sets the places it has.
    const std::vector<ReplayCall>& walk = WalkOf(run, own, id, BatchCalls(planned.point.size));
    const std::string wrong = CheckWalk(routine.fn, walk, own.walkPlaces);
    return wrong.empty() ? wrong : PointText(routine.name, planned.point) + " " + wrong;
  }
  return CheckPoint(run, *own.buffers, routine, planned.point);
}

}  // namespace

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

uint32_t BatchCalls(uint64_t size) {
  // Long enough that the readings do not outweigh the calls, and that what
  // a batch costs once and the two loops do not cancel stays out of the
  // figure: at 384 and 512 bytes memcpy read 1.06 to 1.10 times an
  // independent harness in batches of 50 calls, 1.00 to 1.02 in batches of
  // 200.
  if (size <= 1024) return 200;
  if (size <= 16384) return 50;
  return static_cast<uint32_t>(std::max<uint64_t>(1, 50 * 16384 / size));
}

InterruptRule RuleFor(const RunContext& run, uint32_t lead, uint32_t calls, bool alike) {
  InterruptRule rule = run.interrupts;
  rule.lead = lead;
  rule.calls = calls;
  rule.alike = alike;
  return rule;
}

// Google Benchmark calls a benchmark several times while it finds the
// iteration count: its copies are checked the first time only, by each
// thread in its own places.  Every thread ends through ThreadCounters, which
// gathers the threads' figures, also after an error.
void TimePlanned(benchmark::State& state, RunContext& run, size_t id) {
  const int thread = state.thread_index();
  const PinnedThread pinned(!run.threadCounts.empty(), thread, run.cores);
  ThreadPlaces& own = PlacesOf(run, thread);
  const PlannedBenchmark& planned = run.plan[id];
  Timed timed;
  if (planned.routine < run.refused.size() && !run.refused[planned.routine].empty()) {
    const std::string why =
        std::string(run.routines[planned.routine].name) + " " + run.refused[planned.routine];
    state.SkipWithError(why.c_str());
    ThreadCounters(state, run, id, timed);
    return;
  }
  if (!(*own.checked)[id]) {
    const std::string wrong = CheckPlanned(run, own, id);
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      ThreadCounters(state, run, id, timed);
      return;
    }
    (*own.checked)[id] = true;
    // The check ran the routine just now, at every place: no pause that
    // calls for the full warm-up (counted from the last timed batch, the
    // checks of large copies made 189 of a default process's 1,278
    // benchmarks warm up for 0.1 s each, 19 of its 50 s).
    own.trail->lastEnd = ReadTsc();
  }
  const auto time = [&] {
    if (planned.replay) {
      timed = TimeReplay(state, run, id, SequenceOf(run, own, planned), *own.trail);
    } else if (planned.workingSet >= 0) {
      timed = TimeWalk(state, run, id, WalkOf(run, own, id, BatchCalls(planned.point.size)),
                       *own.trail);
    } else {
      if (own.buffers->Slots() == 1) {
        own.buffers->RemapHotAreas();
        own.buffers->RecordDraw(planned.name, planned.point.size);
      }
      timed = TimePoint(state, run, id, *own.buffers, *own.trail);
    }
  };
  // On one thread a crash in the routine (one its checks did not meet) ends
  // this benchmark and its routine's others, named, and the run goes on;
  // the threads of --threads wait for each other, and a crash ends them all.
  std::string crash;
  if (!run.threadCounts.empty() || PlatformCatchCrash(time, crash)) {
    if (!run.threadCounts.empty()) time();
    ThreadCounters(state, run, id, timed);
    return;
  }
  run.refused[planned.routine] = "crashed while timed, on " + crash + ", and is not timed again";
  const std::string why = std::string(run.routines[planned.routine].name) + " crashed while " +
                          "timed, on " + crash;
  if (run.options.asProcess <= 1)
    std::fprintf(stderr, "copysweep: %s: its benchmarks end in that error\n", why.c_str());
  state.SkipWithError(why.c_str());
  ThreadCounters(state, run, id, Timed{});
}

void TimeFloor(benchmark::State& state, RunContext& run) {
  const Batch batch = [&](SweepFn fn, uint64_t, uint64_t, CallSite site) {
    static uint8_t scratch[64];
    return BatchTicks(run.options.serialisation, Form::Throughput, fn, scratch, scratch, 0, 50,
                      site);
  };
  // Against itself, with no warm-up, under an id of no planned benchmark.
  Pairing pairing = run.pairing;
  pairing.baseline = &SweepFloor;
  pairing.warmup = Warmup{};
  const PairedResult result = TimePaired(state, batch, &SweepFloor, 50, ~uint64_t{0} - 1, pairing,
                                         RuleFor(run, LeadCalls(50), 50, true), run.trail);
  if (result.failed) return;
  run.floorTicks = result.figures.cycles.value;  // the last call's is the row's
  state.counters["cycles"] = result.figures.cycles.value;
  state.counters["ticks_per_core_cycle"] = result.ticksPerCoreCycle;
}

namespace {

// The median of `values` (which it reorders); 0 without any.
double MedianOf(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// What this process read of the machine, the end's readings taken (and a
// spoilt one taken again, then set aside), and its verdicts.  `end`: the
// end's readings of ticks per core cycle.
void JudgeEnd(RunContext& run, std::vector<double>& end) {
  ProcessReadings& r = run.readings;
  const CalibrationRange& range = run.trail.calibration;
  r.floorTicks = run.floorTicks;
  r.linearityError = run.linearityError;
  r.linearityRead = run.startTicksPerCoreCycle > 0;
  r.startTicksPerCycle = run.startTicksPerCoreCycle;
  r.lowTicksPerCycle = range.Low();
  r.highTicksPerCycle = range.High();
  r.medianTicksPerCycle = range.Median();
  r.storeWidthBytes = run.storeWidth;
  r.storeStartCycles = run.startStoreLimitCycles;
  r.tickIntervalWidth = MedianOf(run.trail.tickIntervalWidths);
  const Serialisation serialisation = run.options.serialisation;
  run.endStoreLimitTicks = SettleEnd(
      r, MedianOf(end), [&] { return MeasureTicksPerCoreCycle(serialisation, 21); },
      run.storeLimitTicks);
  run.endTicksPerCoreCycle = r.endTicksPerCycle;
  run.endStoreLimitCycles = r.storeEndCycles;
  run.verdicts = JudgeRun({r});
}

}  // namespace

// The run has one end, whose readings are taken the first time this runs
// (the last benchmark of a run without random interleaving) and are the
// same in every row after it (Google Benchmark runs it again while it
// finds the iteration count, and once a repetition); its row's label holds
// the run's verdicts (verdicts.h), which the console says once at the end.
void TimeEnd(benchmark::State& state, RunContext& run) {
  std::vector<double> values;
  for (auto _ : state) {
    const uint64_t start = ReadTsc();
    if (run.endTicksPerCoreCycle == 0)
      values.push_back(MeasureTicksPerCoreCycle(run.options.serialisation, 21));
    state.SetIterationTime(static_cast<double>(ReadTsc() - start) /
                           static_cast<double>(run.tscHz));
  }
  if (run.endTicksPerCoreCycle == 0 && !values.empty()) JudgeEnd(run, values);
  const ProcessReadings& r = run.readings;
  const double now = run.endTicksPerCoreCycle;
  state.counters["ticks_per_core_cycle"] = now;
  state.counters["ticks_per_core_cycle_start"] = run.startTicksPerCoreCycle;
  state.counters["ticks_per_core_cycle_low"] = r.lowTicksPerCycle > 0 ? r.lowTicksPerCycle : now;
  state.counters["ticks_per_core_cycle_high"] = r.highTicksPerCycle > 0 ? r.highTicksPerCycle : now;
  state.counters["ticks_per_core_cycle_median"] =
      r.medianTicksPerCycle > 0 ? r.medianTicksPerCycle : now;
  state.counters["ticks_per_core_cycle_spoilt"] = r.spoiltEndTicksPerCycle;
  state.counters["tick_interval_width"] = r.tickIntervalWidth;
  state.counters["calibration_drift"] = CalibrationDrift(run.startTicksPerCoreCycle, now);
  if (run.storeLimitTicks) {
    state.counters["store_limit_core_cycles_start"] = run.startStoreLimitCycles;
    state.counters["store_limit_core_cycles_end"] = run.endStoreLimitCycles;
    state.counters["store_limit_core_cycles_spoilt"] = r.spoiltStoreEndCycles;
    state.counters["store_limit_ticks_end"] = run.endStoreLimitTicks;
    state.counters["store_limit_moved"] =
        run.endStoreLimitCycles > 0
            ? CalibrationDrift(run.startStoreLimitCycles, run.endStoreLimitCycles)
            : 0;
  }
  state.counters["verdicts"] = static_cast<double>(run.verdicts.size());
  if (!run.verdicts.empty()) state.SetLabel(VerdictLabel(run.verdicts));
}
