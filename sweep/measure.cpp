#include "measure.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform.h"

extern "C" {
void AddChainN();
void AddChain2N();
extern const uint32_t AddChainCount;
}

uint64_t MeasureTscHz() {
  const auto now = [] { return PlatformClockNanoseconds(); };
  const double start = now();
  const uint64_t startTicks = ReadTsc();
  double end;
  do end = now();
  while (end - start < 2e8);
  return static_cast<uint64_t>(static_cast<double>(ReadTsc() - startTicks) /
                               ((end - start) / 1e9));
}

double MedianPerCall(Serialisation serialisation, SweepFn fn, uint32_t calls, int batches,
                     uint8_t* area) {
  std::vector<int64_t> ticks;
  static uint8_t scratch[64];
  if (area == nullptr) area = scratch;
  for (int i = 0; i < batches; ++i)
    ticks.push_back(BatchTicks(serialisation, Form::Throughput, fn, area, area, 0, calls));
  std::nth_element(ticks.begin(), ticks.begin() + batches / 2, ticks.end());
  return static_cast<double>(ticks[batches / 2]) / calls;
}

uint64_t ContextSwitches() { return PlatformContextSwitches(); }

Interruption BatchInterrupted(int64_t ticks, int64_t shortTicks, const InterruptRule& rule) {
  if (ticks < -rule.slack) return Interruption::BelowZero;
  if (!rule.alike || rule.gap <= 0 || rule.lead == 0) return Interruption::None;
  // The long loop's calls beyond the short loop's, at the short loop's pace.
  const double pace = static_cast<double>(std::max<int64_t>(shortTicks - rule.overhead, 0)) /
                      static_cast<double>(rule.lead);
  const double most = LongLoopPace * pace * static_cast<double>(rule.calls) +
                      static_cast<double>(rule.gap);
  return static_cast<double>(ticks) > most ? Interruption::LongLoop : Interruption::None;
}

bool SwitchReads::Due(int64_t span, int64_t gap) {
  const bool due = gap <= 0 || shortest_ < 0 || readEvery_ > 0 ||
                   sinceRead_ + 1 >= SwitchReadPairs || span > 2 * shortest_ + gap;
  shortest_ = shortest_ < 0 ? span : std::min(shortest_, span);
  sinceRead_ = due ? 0 : sinceRead_ + 1;
  return due;
}

namespace {

// `rounds` rounds of first() then second(); a round during which the
// thread lost its core is taken again (a few times at most, so that a
// machine that never lets it be still ends).
std::pair<std::vector<double>, std::vector<double>> AlternateRounds(
    const std::function<double()>& first, const std::function<double()>& second, int rounds) {
  std::vector<double> a, b;
  constexpr int MaxTries = 10;
  for (int i = 0; i < rounds; ++i) {
    double x = 0, y = 0;
    for (int tries = 0; tries < MaxTries; ++tries) {
      const uint64_t before = ContextSwitches();
      x = first();
      y = second();
      if (ContextSwitches() == before) break;
    }
    a.push_back(x);
    b.push_back(y);
  }
  return {a, b};
}

double Median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

std::pair<double, double> AlternateMedians(const std::function<double()>& first,
                                           const std::function<double()>& second, int rounds) {
  const auto [a, b] = AlternateRounds(first, second, rounds);
  return {Median(a), Median(b)};
}

double MedianRoundRatio(const std::function<double()>& first,
                        const std::function<double()>& second, int rounds) {
  const auto [a, b] = AlternateRounds(first, second, rounds);
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size(); ++i)
    if (b[i] > 0) ratios.push_back(a[i] / b[i]);
  return ratios.empty() ? 0 : Median(ratios);
}

double MeasureTicksPerCoreCycle(Serialisation serialisation, int batches) {
  static uint8_t scratch[64];
  const auto chain = [&](SweepFn fn) {
    return [=] {
      return static_cast<double>(
                 BatchTicks(serialisation, Form::Throughput, fn, scratch, scratch, 0, 10)) / 10;
    };
  };
  const auto [n, twoN] = AlternateMedians(chain(&AddChainN), chain(&AddChain2N), batches);
  return (twoN - n) / AddChainCount;
}

namespace {

// The call sites of pair k (timing.h): the routine's batches go through one
// and the baseline's through the other for SiteRun pairs in a row, then the
// two change places (changing every 16 pairs, memcpy read 5 to 8% dearer
// beside MemCo1 and MemCo2 on two replayed distributions than beside
// itself; every 64 pairs, 3 to 7%).  Each site calls one routine for long stretches, so
// that its target predictor is not taught another target after every
// batch; and each routine meets both sites alike, so that what a site's
// place does to a routine (its branches and those of the routine it calls
// may share a predictor's entries, by where the process's code landed:
// memcpy at 64 bytes read up to 1.37 times its own cost beside itself
// through a site of its own in some processes) falls on both sides of the
// ratio.
constexpr uint64_t SiteRun = 64;
CallSite OwnSite(uint64_t k) { return k / SiteRun % 2 ? CallSite::Baseline : CallSite::Routine; }
CallSite OtherSite(uint64_t k) {
  return OwnSite(k) == CallSite::Routine ? CallSite::Baseline : CallSite::Routine;
}

}  // namespace

PairedResult TimePaired(benchmark::State& state, const Batch& batch, SweepFn fn, uint32_t calls,
                        uint64_t id, const Pairing& pairing, const InterruptRule& rule,
                        RunTrail& trail) {
  const SweepFn baseline = pairing.baseline;
  const Warmup& warmup = pairing.warmup;
  uint64_t& lastEnd = trail.lastEnd;
  uint64_t& lastId = trail.lastId;
  uint64_t k = 0;
  // The count read before the warm-up, so that the return from the system
  // is long past when the first pair is timed.
  uint64_t switches = ContextSwitches();
  const uint64_t start = ReadTsc();
  // At this point nothing of the benchmark has run: bring the routine and
  // the baseline to speed, each at every placement in turn; for long after
  // a pause, in which the vector units may have gone to sleep; not at all
  // when Google Benchmark runs the same benchmark again at once (it does
  // while it finds the iteration count).
  const bool pause = lastEnd == 0 || start - lastEnd > warmup.gapTicks;
  const uint64_t ticks = pause ? warmup.fullTicks : id == lastId ? 0 : warmup.briefTicks;
  lastId = id;
  while (ReadTsc() - start < ticks) {
    batch(fn, k, 2 * k, OwnSite(k));
    batch(baseline, k, 2 * k + 1, OtherSite(k));
    ++k;
  }
  std::vector<int64_t> owns, others;  // the kept pairs' batches, in order
  PairedResult result;
  k = 0;
  InterruptRule held = rule;  // the rule this benchmark is held to
  uint32_t longLoopOnly = 0;  // tries in a row that only the long loop's pace rejected
  SwitchReads reads;
  while (state.KeepRunningBatch(calls)) {
    // Each try at the next placement and slots, so that a cold pair taken
    // again does not find its own lines.
    int64_t own = 0, other = 0;
    uint32_t tries = 0;
    for (;; ++k) {
      bool interrupted = false, byPaceOnly = true;
      const uint64_t pairStart = ReadTsc();
      const auto timed = [&](SweepFn f, uint64_t slot, CallSite site) {
        const int64_t ticks = batch(f, k, slot, site);
        const Interruption why = BatchInterrupted(ticks, LastShortLoopTicks(), held);
        interrupted = interrupted || why != Interruption::None;
        byPaceOnly = byPaceOnly && why != Interruption::BelowZero;
        return ticks;
      };
      if (k % 2 == 0) {
        own = timed(fn, 2 * k, OwnSite(k));
        other = timed(baseline, 2 * k + 1, OtherSite(k));
      } else {
        other = timed(baseline, 2 * k, OtherSite(k));
        own = timed(fn, 2 * k + 1, OwnSite(k));
      }
      const int64_t span = static_cast<int64_t>(ReadTsc() - pairStart);
      const bool read = reads.Due(span, rule.gap);
      const uint64_t now = read ? ContextSwitches() : switches;
      const bool switched = now != switches;
      if (read) reads.Saw(switched);
      byPaceOnly = byPaceOnly && !switched;
      interrupted = interrupted || switched;
      switches = now;
      if (!interrupted) break;
      longLoopOnly = byPaceOnly ? longLoopOnly + 1 : 0;
      if (longLoopOnly == MaxLongLoopTries) held.gap = 0;
      ++result.interrupted;
      if (switched) ++result.switched;
      if (++tries == MaxPairTries) break;
    }
    if (tries == MaxPairTries) {
      result.failed = true;
      const std::string error =
          "interrupted: " + std::to_string(MaxPairTries) +
          " tries in a row of one pair of batches were interrupted (" +
          std::to_string(result.interrupted) + " interrupted, " + std::to_string(result.pairs) +
          " kept): the machine is too busy to time this benchmark; run it on a quiet core";
      state.SkipWithError(error.c_str());
      break;
    }
    ++result.pairs;
    owns.push_back(own);
    others.push_back(other);
    state.SetIterationTime(static_cast<double>(std::max<int64_t>(own, 0)) *
                           pairing.secondsPerTick);
    ++k;
  }
  if (result.failed) {
    lastEnd = ReadTsc();
    return result;
  }
  result.figures = FiguresOfPairs(owns, others, calls);
  // A few batches only, so that a stretch in which the host held the core
  // can spoil them all (seen here: -0.09 ticks per core cycle).
  result.ticksPerCoreCycle = PositiveOrZero(
      [&] { return MeasureTicksPerCoreCycle(pairing.serialisation, 5); }, 3);
  trail.calibration.Add(result.ticksPerCoreCycle);
  const Estimate& perCall = result.figures.cycles;
  if (perCall.value > 0)
    trail.tickIntervalWidths.push_back((perCall.high - perCall.low) / perCall.value);
  lastEnd = ReadTsc();
  return result;
}

double PositiveOrZero(const std::function<double()>& measure, int tries) {
  for (int i = 0; i < tries; ++i) {
    const double value = measure();
    if (value > 0) return value;
  }
  return 0;
}

double CalibrationDrift(double start, double now) {
  return start > 0 ? std::abs(now - start) / start : 0;
}

namespace {

// The value at `share` of the way through the sorted values.
double Percentile(std::vector<double> values, double share) {
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(
                                       share * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

constexpr size_t FewReadings = 50;

}  // namespace

double CalibrationRange::Low() const {
  if (values.empty()) return 0;
  return values.size() < FewReadings ? *std::min_element(values.begin(), values.end())
                                     : Percentile(values, 0.02);
}

double CalibrationRange::High() const {
  if (values.empty()) return 0;
  return values.size() < FewReadings ? *std::max_element(values.begin(), values.end())
                                     : Percentile(values, 0.98);
}

double CalibrationRange::Median() const {
  return values.empty() ? 0 : Percentile(values, 0.5);
}
