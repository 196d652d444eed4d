// copysweep's rules that need no timing: which batches count as
// interrupted, the calibration's range and drift, the replay's drawn
// sequence, the check that every copy passes before it is timed, the
// working sets' walks and the threads' cores, and the statistic.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conformance.h"
#include "measure.h"
#include "options.h"
#include "placement.h"
#include "platform.h"
#include "plan.h"
#include "processes.h"
#include "replay.h"
#include "bandwidth.h"
#include "statistic.h"
#include "sweep.h"
#include "threads.h"
#include "verdicts.h"
#include "workingset.h"

namespace {

TEST(InterruptRule, TellsInterruptedBatchesFromWholeOnes) {
  // Readings of 80 ticks, slack 200, gap 1000; a point batch of 200 calls
  // with a short loop of 50, whose 50 calls took 500 ticks (10 a call).
  InterruptRule point{200, 80, 1000, 50, 200, true};
  InterruptRule replay = point;
  replay.alike = false;
  InterruptRule cold = point;
  cold.lead = 0;
  InterruptRule paceDropped = point;  // what a benchmark whose long loops run slow is held to
  paceDropped.gap = 0;
  const struct {
    const char* what;
    const InterruptRule& rule;
    int64_t ticks, shortTicks;
    bool interrupted;
  } cases[] = {
      {"at the short loop's pace", point, 2000, 580, false},
      {"a little below zero: the readings' own jitter", point, -150, 580, false},
      {"far below zero: the short loop was interrupted", point, -30000, 30580, true},
      {"just below the slack", point, -201, 580, true},
      {"the long loop half again and a whole gap longer than its pace", point, 4001, 580, true},
      {"the long loop less than that", point, 3999, 580, false},
      {"a slow start in the short loop makes the pace only slower", point, 2000, 1580, false},
      {"replay: no pace to hold its calls to", replay, 30000, 580, false},
      {"replay: still below zero", replay, -30000, 30580, true},
      {"no short loop: no pace", cold, 30000, 80, false},
      {"gap 0: the pace is not checked", paceDropped, 30000, 580, false},
      {"gap 0: still below zero", paceDropped, -30000, 30580, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BatchInterrupted(c.ticks, c.shortTicks, c.rule) != Interruption::None,
              c.interrupted)
        << c.what;
}

TEST(InterruptRule, ContextSwitchesAreReadRarelyButWhereAPairMayHaveLostTheCore) {
  // Pairs of 3,000 ticks, an interrupt's gap of 2,000: a pair of up to
  // 8,000 ticks had no time to lose its core.
  const auto pairs = [](SwitchReads& reads, uint32_t count, int64_t span) {
    uint32_t read = 0;
    for (uint32_t i = 0; i < count; ++i)
      if (reads.Due(span, 2000)) {
        ++read;
        reads.Saw(false);
      }
    return read;
  };
  SwitchReads quiet;
  EXPECT_EQ(pairs(quiet, 1, 3000), 1u) << "the first pair";
  EXPECT_EQ(pairs(quiet, 10 * SwitchReadPairs, 3000), 10u) << "then once in SwitchReadPairs";

  const struct {
    const char* what;
    int64_t span, gap;
    bool due;
  } cases[] = {
      {"twice the shortest pair, one tick short of the gap more", 7999, 2000, false},
      {"a tick more than that", 8001, 2000, true},
      {"a 2 ms sleep", 6000000, 2000, true},
      {"no gap measured: every pair", 3000, 0, true},
  };
  for (const auto& c : cases) {
    SwitchReads reads;
    reads.Due(3000, 2000);
    reads.Saw(false);
    EXPECT_EQ(reads.Due(c.span, c.gap), c.due) << c.what;
  }

  // A reading that found a switch: every pair read for SwitchReadPairs
  // pairs that find none, then once in SwitchReadPairs again.
  SwitchReads busy;
  busy.Due(3000, 2000);
  busy.Saw(true);
  EXPECT_EQ(pairs(busy, SwitchReadPairs, 3000), SwitchReadPairs);
  EXPECT_EQ(pairs(busy, SwitchReadPairs, 3000), 1u);
}

// Readings after waits of varying length, of a counter that moves in steps
// of `step`, now and then read a tick early.
std::vector<uint64_t> Readings(uint64_t step, uint64_t start) {
  std::vector<uint64_t> readings;
  uint64_t t = start;
  for (uint64_t i = 0; i < 500; ++i) {
    // Because 37 leaves 4 when divided by 11, i * 37 % 11 passes through all eleven remainders
    // before it repeats, so the waits have no common factor that could pass for a larger step.
    t += (1 + (i * 37) % 11) * step;  // 1 to 11 steps later
    // One reading in five is a tick early, 100 of the 500. A plain greatest common divisor of the
    // differences would then be 1 for a step of 26, so CounterStep has to tolerate a minority that
    // is off the grid.
    readings.push_back(t - (i % 5 == 0 ? 1 : 0));
  }
  return readings;
}

// The starts are not multiples of the steps, so only the distances between readings carry the
// step. In the wrapping case the eighth reading, 43 steps on, passes 2^64; since 2^64 is no
// multiple of 26, the step survives only in unsigned differences. A counter that never moved gives
// 1, not 0.
TEST(Calibration, CounterStepIsTheStepItsReadingsKeep) {
  const struct {
    const char* what;
    std::vector<uint64_t> readings;
    uint64_t step;
  } cases[] = {
      {"steps of 26, as on the EPYC virtual machine", Readings(26, 1000), 26},
      {"steps of 1: every remainder", Readings(1, 1000), 1},
      {"steps of 100", Readings(100, 7), 100},
      {"wrapping past 2^64", Readings(26, UINT64_MAX - 1000), 26},
      {"never moved", {7, 7, 7}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CounterStep(c.readings), c.step) << c.what;
}

// A few readings: the lowest and the highest.  Many: one in a hundred far
// out on either side (the host's) leaves the range where the rest are,
// while a clock that moved for a stretch of the run moves it.
TEST(Calibration, RangeHoldsTheReadingsButTheirOutliersAndDriftIsEitherWay) {
  CalibrationRange few;
  for (const double value : {0.60, 0.58, 0.63, 0.61}) few.Add(value);
  EXPECT_EQ(few.Low(), 0.58);
  EXPECT_EQ(few.High(), 0.63);
  EXPECT_EQ(few.Samples(), 4u);
  CalibrationRange held, moved;
  for (int i = 0; i < 1000; ++i) {
    const double reading = 0.57 + 0.001 * (i % 10);
    held.Add(i % 100 == 0 ? 0.66 : i % 100 == 50 ? 0.50 : reading);
    moved.Add(i >= 900 ? 0.66 : reading);
  }
  EXPECT_GE(held.Low(), 0.57);
  EXPECT_LE(held.High(), 0.579);
  EXPECT_LE(moved.Low(), 0.571);
  EXPECT_EQ(moved.High(), 0.66);
  EXPECT_NEAR(CalibrationDrift(0.60, 0.63), 0.05, 1e-12);
  EXPECT_NEAR(CalibrationDrift(0.60, 0.57), 0.05, 1e-12);
  EXPECT_EQ(CalibrationDrift(0, 0.60), 0);
}

// A quiet process's readings as this project's machine gives them.
ProcessReadings QuietProcess() {
  ProcessReadings r;
  r.floorTicks = 3.5;
  r.linearityError = 0.002;
  r.linearityRead = true;
  r.startTicksPerCycle = 0.620;
  r.lowTicksPerCycle = 0.615;
  r.highTicksPerCycle = 0.630;
  r.medianTicksPerCycle = 0.622;
  r.endTicksPerCycle = 0.625;
  r.storeWidthBytes = 64;
  r.storeStartCycles = 32.8;
  r.storeEndCycles = 33.2;
  r.tickIntervalWidth = 0.03;
  return r;
}

// The verdicts whose text begins with `start`.
std::vector<Verdict> VerdictsOf(const std::vector<Verdict>& all, const std::string& start) {
  std::vector<Verdict> found;
  for (const Verdict& v : all)
    if (v.text.rfind(start, 0) == 0) found.push_back(v);
  return found;
}

// Each rule on each side of its limit: the floor, the linearity (either
// way), the store limit's move (either way), and the clock, which is a
// note on ticks alone, judged against the ticks' own intervals.
TEST(Verdicts, EachRuleFiresOnEachSideOfItsLimitAndOnlyThere) {
  const struct {
    const char* what;
    void (*change)(ProcessReadings&);
    const char* start;  // the verdict's text begins so
    const char* kind;
  } cases[] = {
      {"quiet floor", [](ProcessReadings&) {}, "calibration floor 3.50", VerdictOk},
      {"floor under", [](ProcessReadings& r) { r.floorTicks = 9.9; }, "calibration floor 9.90",
       VerdictOk},
      {"floor over", [](ProcessReadings& r) { r.floorTicks = 10.1; },
       "calibration floor 10.10 TSC ticks per call, above 10", VerdictWarning},
      {"linear", [](ProcessReadings& r) { r.linearityError = 0.019; }, "linearity error 1.9%",
       VerdictOk},
      {"long batches dearer", [](ProcessReadings& r) { r.linearityError = -0.021; },
       "linearity error 2.1%, above 2.0%", VerdictWarning},
      {"store held", [](ProcessReadings& r) { r.storeEndCycles = 36.0; },
       "the store limit held: 32.8 to 36.0", VerdictOk},
      {"store slower", [](ProcessReadings& r) { r.storeEndCycles = 36.2; },
       "the store limit moved 10.4%", VerdictWarning},
      {"store faster", [](ProcessReadings& r) { r.storeEndCycles = 29.4; },
       "the store limit moved 10.4%", VerdictWarning},
      {"clock within the ticks' intervals", [](ProcessReadings& r) { r.highTicksPerCycle = 0.632; },
       "the core clock held: 0.6150 to 0.6320", VerdictOk},
      {"clock beyond them", [](ProcessReadings& r) { r.highTicksPerCycle = 0.638; },
       "ticks only: the core clock ranged from 0.6150 to 0.6380", VerdictNote},
      {"clock beyond, wider intervals",
       [](ProcessReadings& r) {
         r.highTicksPerCycle = 0.638;
         r.tickIntervalWidth = 0.05;
       },
       "the core clock held: 0.6150 to 0.6380", VerdictOk},
  };
  for (const auto& c : cases) {
    ProcessReadings r = QuietProcess();
    c.change(r);
    const std::vector<Verdict> all = JudgeRun({r});
    const std::vector<Verdict> found = VerdictsOf(all, c.start);
    ASSERT_EQ(found.size(), 1u) << c.what << ": " << VerdictLabel(all);
    EXPECT_EQ(found[0].kind, c.kind) << c.what << ": " << found[0].text;
    // No other rule fires on a quiet process.
    EXPECT_EQ(AnyWarning(all), std::string(c.kind) == VerdictWarning) << c.what;
  }
}

// Over several processes a rule that fails names the process it fails in,
// and one that holds in all is one ok with their range.
TEST(Verdicts, ProcessesAreJudgedOneByOne) {
  std::vector<ProcessReadings> run(4, QuietProcess());
  run[2].linearityError = 0.258;
  const std::vector<Verdict> all = JudgeRun(run);
  const std::vector<Verdict> linearity = VerdictsOf(all, "process 3 of 4: linearity error 25.8%");
  ASSERT_EQ(linearity.size(), 1u) << VerdictLabel(all);
  EXPECT_EQ(linearity[0].kind, VerdictWarning);
  EXPECT_TRUE(VerdictsOf(all, "linearity error").empty()) << VerdictLabel(all);
  EXPECT_EQ(VerdictsOf(all, "the store limit held: 32.8 to 33.2 core cycles for 2048 bytes at "
                            "the start and the end of 4 processes")
                .size(),
            1u)
      << VerdictLabel(all);
  // The label holds them as they are.
  const std::vector<Verdict> back = ParseVerdictLabel(VerdictLabel(all));
  ASSERT_EQ(back.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(back[i].kind, all[i].kind);
    EXPECT_EQ(back[i].text, all[i].text);
  }
}

// A fake end of a run: its clock reads 1.322 TSC ticks per core cycle where
// the run read 0.615 to 0.63 throughout (the host held the core across the
// reading), so that the store limit's good ticks would read as half the
// fewest cycles 32 stores of 64 bytes can take.  Taken again and still
// spoilt, the reading is set aside and named, and no store limit's move is
// called; taken again and good, it stands.  A store limit below the
// processor's bound is set aside likewise.
TEST(Verdicts, SpoiltReadingIsTakenAgainThenSetAsideAndNamed) {
  const struct {
    const char* what;
    std::vector<double> clock;  // the first reading, then each retake's
    double storeTicks;          // each reading of the store limit's ticks
    double end, spoiltClock, storeEnd;
    bool spoiltStore;
  } cases[] = {
      {"clock spoilt throughout", {1.322, 1.3, 1.31, 1.29}, 20.8, 0.622, 1.29, 20.8 / 0.622,
       false},
      {"clock good when taken again", {1.322, 0.627}, 20.8, 0.627, 0, 20.8 / 0.627, false},
      {"clock good", {0.624}, 20.8, 0.624, 0, 20.8 / 0.624, false},
      {"store below the bound", {0.624}, 10.0, 0.624, 0, 0, true},
  };
  for (const auto& c : cases) {
    ProcessReadings r = QuietProcess();
    r.endTicksPerCycle = r.storeEndCycles = 0;
    size_t next = 1;
    const double storeTicks = SettleEnd(
        r, c.clock[0], [&] { return c.clock.at(next++); }, [&] { return c.storeTicks; });
    EXPECT_EQ(next, c.clock.size()) << c.what << ": every retake, and no more";
    EXPECT_NEAR(r.endTicksPerCycle, c.end, 1e-9) << c.what;
    EXPECT_NEAR(r.spoiltEndTicksPerCycle, c.spoiltClock, 1e-9) << c.what;
    EXPECT_NEAR(r.storeEndCycles, c.storeEnd, 1e-9) << c.what;
    EXPECT_EQ(storeTicks, c.storeTicks) << c.what;
    EXPECT_EQ(r.spoiltStoreEndCycles > 0, c.spoiltStore) << c.what;
    const std::vector<Verdict> all = JudgeRun({r});
    size_t spoilt = 0;
    for (const Verdict& v : all) {
      EXPECT_NE(v.kind, VerdictWarning) << c.what << ": " << v.text;
      if (v.kind != VerdictSpoilt) continue;
      ++spoilt;
      EXPECT_EQ(v.text.rfind("a spoilt reading: ", 0), 0u) << v.text;
      EXPECT_NE(v.text.find("set aside"), std::string::npos) << v.text;
    }
    EXPECT_EQ(spoilt, (c.spoiltClock > 0) + c.spoiltStore) << c.what << ": " << VerdictLabel(all);
    if (c.spoiltStore) {
      EXPECT_NE(VerdictLabel(all).find("below the 32.0 that 32 stores of 64 bytes take at the 1 "
                                       "per cycle"),
                std::string::npos)
          << VerdictLabel(all);
    }
  }
}

// A reading that stayed spoilt (0, PositiveOrZero's) or came out below zero
// is no clock: the range leaves it out.
TEST(Calibration, RangeLeavesOutSpoiltReadings) {
  CalibrationRange range;
  for (const double value : {0.58, 0.0, -0.09, 0.61}) range.Add(value);
  EXPECT_EQ(range.Samples(), 2u);
  EXPECT_EQ(range.Low(), 0.58);
  EXPECT_EQ(range.High(), 0.61);
}

// Batches of N and 2N on a machine whose speed changed in the middle of
// the rounds, at another round for each (N slow in 240 of 401 rounds, 2N in
// 160): each side's median lands on another speed, the median of the
// rounds' ratios does not; a batch that is off by a fixed part shows in
// every round.  (A round that lost the core is run again, which moves the
// change by a round: the margins hold for dozens.)
TEST(Calibration, LinearityIsTheMedianOfEachRoundsRatio) {
  for (const double offBy : {0.0, 0.05}) {
    int round = 0;
    const auto n = [&] { return (round < 240 ? 60.0 : 50.0) * (1 + offBy); };
    const auto twoN = [&] { return round++ < 160 ? 60.0 : 50.0; };
    const auto [a, b] = AlternateMedians(n, twoN, 401);
    EXPECT_NEAR(a / b, 1.2 * (1 + offBy), 1e-12);
    round = 0;
    EXPECT_NEAR(MedianRoundRatio(n, twoN, 401), 1 + offBy, 1e-12);
  }
}

// A measurement that the host spoilt is taken again; one that stays spoilt
// gives 0, which the run's range leaves out.
TEST(Calibration, ASpoiltMeasurementIsTakenAgainThenGivenUp) {
  const struct {
    std::vector<double> figures;  // what the measurement gives, call by call
    double kept;
    size_t calls;
  } cases[] = {
      {{0.8}, 0.8, 1},
      {{-0.09, 0.81}, 0.81, 2},
      {{0, -1, 0.79}, 0.79, 3},
      {{-0.09, -0.2, 0, 0.8}, 0, 3},
  };
  for (const auto& c : cases) {
    size_t calls = 0;
    const double kept = PositiveOrZero([&] { return c.figures[calls++]; }, 3);
    EXPECT_EQ(kept, c.kept) << c.figures[0];
    EXPECT_EQ(calls, c.calls) << c.figures[0];
  }
}

// A distribution of sizes 1 to 64, all alike.
Distribution Sizes(const std::string& name) {
  // The index is the size in bytes, so 65 entries cover 0 to 64. Clearing entry 0 leaves 64
  // entries of 1/64, which add up to 1, and keeps out empty calls, which have no last byte to
  // probe.
  Distribution distribution{name, std::vector<double>(65, 1.0 / 64), ""};
  distribution.probability[0] = 0;
  return distribution;
}

TEST(Replay, SequenceProbesEachDestinationsLastByteAndEndsWithItsStart) {
  const ReplayArea area(64, 0);
  const ReplaySequence sequence = DrawSequence(Sizes("a"), Options{}, area, {64, 4032});
  ASSERT_EQ(sequence.calls.size(), sequence.Drawn() + sequence.leadCalls);
  std::set<int> dst, src;
  for (size_t i = 0; i < sequence.calls.size(); ++i) {
    const ReplayCall& call = sequence.calls[i];
    // The latency form waits for the byte a call writes last.
    EXPECT_EQ(call.probe, static_cast<const uint8_t*>(call.dest) + call.count - 1) << i;
    dst.insert(sequence.dst[i]);
    src.insert(sequence.src[i]);
    if (i >= sequence.Drawn()) {
      const ReplayCall& first = sequence.calls[i - sequence.Drawn()];
      EXPECT_TRUE(call.dest == first.dest && call.source == first.source &&
                  call.count == first.count) << i;
    }
  }
  EXPECT_EQ(dst.size(), 16u);
  EXPECT_EQ(src.size(), 16u);
}

TEST(Replay, EachDistributionDrawsFromItsOwnSeedAndName) {
  // One area serves all the draws, because the fingerprints below contain addresses: with an area
  // for each draw, equal seeds could differ merely by where the memory was mapped.
  const ReplayArea area(64, 0);
  const auto draw = [&](const char* name, uint64_t seed) {
    Options options;
    options.seed = seed;
    const ReplaySequence sequence = DrawSequence(Sizes(name), options, area, {64, 4032});
    std::vector<uint64_t> calls;
    // Folds a call into one number. The shift binds tighter than the exclusive or, and a count is
    // at most 64, so it fits in the low eight bits that the shifted destination leaves free and
    // the two do not mix. The source is left out.
    for (const ReplayCall& call : sequence.calls)
      calls.push_back(call.count ^ reinterpret_cast<uintptr_t>(call.dest) << 8);
    return calls;
  };
  EXPECT_EQ(draw("a", 1), draw("a", 1));
  EXPECT_NE(draw("a", 1), draw("b", 1));
  EXPECT_NE(draw("a", 1), draw("a", 2));
}

// The names a plan gives, in order.
std::vector<std::string> Names(const std::vector<PlannedBenchmark>& plan) {
  std::vector<std::string> names;
  for (const PlannedBenchmark& b : plan) names.push_back(b.name);
  return names;
}

// The order is fixed: all of routine A, then all of B, and within each the rows, the curves, the
// latency sizes and the replays. Each routine has 12 + 34 + 34 + 4 + 4 = 88 entries, so half is
// 88, and the indices counted back from it address the end of A's part.
TEST(Plan, DefaultSetIsTheRowsTheCurvesTheLatencySizesAndEachDistribution) {
  const std::vector<SweepRoutine> routines = {{"A", nullptr, CopyNeeds::Sse3},
                                              {"B", nullptr, CopyNeeds::Sse3}};
  const std::vector<PlannedBenchmark> plan = PlanRun(Options{}, routines, {"Gcc", "Uniform"});
  // Per routine: 12 rows, 35 sizes at 0/0 and at 7/8 (2048 at each is a
  // row already), 4 latency sizes, and 2 distributions in two forms.
  ASSERT_EQ(plan.size(), 2u * (12 + 34 + 34 + 4 + 4));
  const std::vector<std::string> names = Names(plan);
  // No name may occur twice. This is why size 2048, already among the rows at 0/0 and 7/8, is left
  // out of both curves, which makes them 34 long instead of 35.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  const size_t half = plan.size() / 2;
  EXPECT_EQ(names[0], "A/size:2048/dst:0/src:0");
  EXPECT_EQ(names[11], "A/size:2048/dst:15/src:15");
  EXPECT_EQ(names[12], "A/size:0/dst:0/src:0");
  EXPECT_EQ(names[half - 5], "A/size:2048/dst:0/src:0/latency");
  EXPECT_EQ(names[half - 4], "A/dist:Gcc");
  EXPECT_EQ(names[half - 3], "A/dist:Gcc/latency");
  EXPECT_EQ(names[half - 1], "A/dist:Uniform/latency");
  EXPECT_EQ(names[half], "B/size:2048/dst:0/src:0");
  EXPECT_EQ(plan[half].routine, 1u);
  EXPECT_TRUE(plan[half - 1].replay);
  // An index into the distributions passed to PlanRun, here 1 for Uniform.
  EXPECT_EQ(plan[half - 1].sequence, 1u);
  EXPECT_EQ(plan[half - 1].form, Form::Latency);
  // The flags select which benchmarks count. With all of them chosen, the largest curve size, 4
  // MiB, decides; with only the twelve rows it is 2048, so a filtered run need not provide for
  // sizes it will not copy.
  EXPECT_EQ(LargestPoint(plan, std::vector<bool>(plan.size(), true)), uint64_t{4} << 20);
  std::vector<bool> rowsOnly(plan.size(), false);
  for (size_t i = 0; i < 12; ++i) rowsOnly[i] = true;
  EXPECT_EQ(LargestPoint(plan, rowsOnly), 2048u);
}

TEST(Plan, ChosenFormsReplaceTheDefaultSet) {
  const std::vector<SweepRoutine> routines = {{"A", nullptr, CopyNeeds::Sse3}};
  // Starts each case from fresh options with the default set switched off, so that the plan holds
  // only what the one chosen form asks for.
  const auto options = [](auto&& set) {
    Options o;
    o.defaults = false;
    set(o);
    return o;
  };
  // A grid is 16 destination by 16 source offsets, 256 points. The repeated size 5 is planned
  // once, at 0/0 and at 7/8, which makes 2. A shift sweep runs from 0 to 4032 in steps of 64,
  // which makes 64. No distributions are passed, so no replays are added.
  const struct {
    const char* what;
    Options options;
    size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {"--grid=64", options([](Options& o) { o.gridSizes = {64}; }), 256,
       "A/size:64/dst:0/src:0", "A/size:64/dst:15/src:15"},
      {"--sizes=5,5", options([](Options& o) { o.curveSizes = {5, 5}; }), 2,
       "A/size:5/dst:0/src:0", "A/size:5/dst:7/src:8"},
      {"--latency=64", options([](Options& o) { o.latencySizes = {64}; }), 1,
       "A/size:64/dst:0/src:0/latency", "A/size:64/dst:0/src:0/latency"},
      {"--shift-sweep=100:1/2", options([](Options& o) {
         o.shiftSweep = true;
         o.shiftSweepSize = 100;
         o.shiftSweepDst = 1;
         o.shiftSweepSrc = 2;
       }),
       64, "A/size:100/dst:1/src:2/shift:0", "A/size:100/dst:1/src:2/shift:4032"},
  };
  for (const auto& c : cases) {
    const std::vector<PlannedBenchmark> plan = PlanRun(c.options, routines, {});
    ASSERT_EQ(plan.size(), c.count) << c.what;
    EXPECT_EQ(plan.front().name, c.first) << c.what;
    EXPECT_EQ(plan.back().name, c.last) << c.what;
  }
}

// A copy that is right but for one byte where told.
const void* WrongDest = nullptr;
const void* WrongSource = nullptr;
uint64_t WrongCount = 0;
// The off value is -1 because each value from 0 to 255 is a byte the test may want written.
int WrongAfter = -1;  // >= 0: writes this value at dest[count]
// A SweepFn is a bare function pointer that carries no state, so the tests steer this routine
// through the variables above. The wrong first byte needs destination, source and count to match
// together, so calls that share only one of them stay right. The byte after the destination is
// written on every call while WrongAfter is set, so dest needs room for count + 1 bytes.
void CopyWrongWhereTold(uint8_t* dest, const uint8_t* source, uint64_t count) {
  std::memcpy(dest, source, count);
  if (dest == WrongDest && source == WrongSource && count == WrongCount && count > 0) dest[0] ^= 1;
  if (WrongAfter >= 0) dest[count] = static_cast<uint8_t>(WrongAfter);
}
const auto WrongWhereTold = reinterpret_cast<SweepFn>(&CopyWrongWhereTold);

TEST(Replay, CheckFindsAWrongCopyAtTheLastDrawnCall) {
  const ReplayArea area(64, 0);
  // A sequence whose last call no earlier call repeats (a hot sequence
  // draws from few places, so that some seeds repeat it).
  ReplaySequence sequence;
  Options options;
  // CopyWrongWhereTold recognises a call only by its three arguments. If an earlier call had the
  // same ones, the check would stop there and report the earlier number.
  const auto lastIsUnique = [&] {
    const size_t last = sequence.Drawn() - 1;
    const ReplayCall& end = sequence.calls[last];
    for (size_t i = 0; i < last; ++i) {
      const ReplayCall& call = sequence.calls[i];
      if (call.dest == end.dest && call.source == end.source && call.count == end.count)
        return false;
    }
    return true;
  };
  // Tries one seed after another until the last drawn call is unique. The seed is raised before
  // each draw, so the first one tried is the default plus 1.
  do {
    ++options.seed;
    sequence = DrawSequence(Sizes("a"), options, area, {64, 4032});
  } while (!lastIsUnique());
  // The last call that was drawn, not the last in the vector: the lead calls behind it are repeats
  // of the start.
  const size_t last = sequence.Drawn() - 1;
  WrongDest = sequence.calls[last].dest;
  WrongSource = sequence.calls[last].source;
  WrongCount = sequence.calls[last].count;
  const std::string wrong = CheckSequence(WrongWhereTold, sequence);
  // Switches the fault off, since no call has a null destination. The same routine and sequence
  // must then pass, which shows that the message came from the one wrong byte.
  WrongDest = nullptr;
  // rfind with position 0 tests for a prefix. The space after the number keeps call 12 from
  // matching call 123.
  EXPECT_EQ(wrong.rfind("call " + std::to_string(last) + " ", 0), 0u) << wrong;
  EXPECT_EQ(CheckSequence(WrongWhereTold, sequence), "");
}

// A check that looked for one fixed fill byte after the destination would miss a routine that
// happens to write that very value. Trying all 256 values shows that none of them can hide.
TEST(Check, AnyByteWrittenAfterTheDestinationIsSeen) {
  const Buffers buffers(256, 0);
  for (int value = 0; value < 256; ++value) {
    WrongAfter = value;
    EXPECT_EQ(CheckOneCopy(WrongWhereTold, buffers.Dest(0, 7, 64), buffers.Source(0, 8), 100),
              "wrote 1 bytes after the destination")
        << value;
  }
  // Back to a right copy, which must give an empty message. The variable is global, so leaving it
  // set would also spoil the copies of other tests in this process.
  WrongAfter = -1;
  EXPECT_EQ(CheckOneCopy(WrongWhereTold, buffers.Dest(0, 7, 64), buffers.Source(0, 8), 100), "");
}

// The watchdog's limit on a whole check: a routine that moves the check's
// bytes at 5 MB/s crawls, and is named before its check would end; one at
// 50 MB/s (a byte loop on a slow, busy machine) is not.
TEST(Check, AWholeCheckCrawlsBelowMegabytesASecond) {
  for (const bool overlapping : {false, true}) {
    ConformanceSubject subject;
    subject.overlapping = overlapping;
    const ConformancePlan plan = PlanConformance(subject);
    SCOPED_TRACE(overlapping ? "with overlaps" : "without overlaps");
    EXPECT_GT(plan.bytes, plan.cases * 64);
    EXPECT_GT(plan.wholeSeconds, static_cast<double>(plan.bytes) / 50e6);
    EXPECT_LT(plan.wholeSeconds, static_cast<double>(plan.bytes) / 5e6);
  }
}

TEST(HotPages, EachDrawPutsDistinctPagesOfThePoolAtTheSamePlaces) {
  const uint64_t places = 4;
  uint8_t* area = MapArea(places * Page);
  // Twice as many pages as places, so that a second draw can put other pages there than the first
  // did.
  PagePool pool(2 * places);
  std::vector<std::vector<uint8_t>> draws;
  for (int draw = 0; draw < 2; ++draw) {
    pool.NewDraw();
    pool.Draw(area, places * Page);
    // A page that two places shared would show the later place's mark.
    std::vector<uint8_t> before;
    // What the pages hold on arrival has to be read before the marks overwrite it: it tells which
    // pages this draw received.
    for (uint64_t i = 0; i < places; ++i) before.push_back(area[i * Page]);
    // All the marks are written before any is read back. Written and checked one at a time, two
    // places that share a page would each still show their own mark.
    for (uint64_t i = 0; i < places; ++i) area[i * Page] = static_cast<uint8_t>(0x10 * draw + i);
    for (uint64_t i = 0; i < places; ++i)
      EXPECT_EQ(area[i * Page], 0x10 * draw + i) << "draw " << draw << ", place " << i;
    draws.push_back(before);
  }
  // The second draw's places hold what the first left in other pages.
  EXPECT_EQ(draws[0], std::vector<uint8_t>(places, 0));
  // The first draw marked its places 0 to 3. Finding the same four values in the same order would
  // mean that the second draw had mapped the same pages again.
  EXPECT_NE(draws[1], (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03}));
  UnmapArea(area, places * Page);
}

TEST(HotPages, RemappedAreasKeepTheirContents) {
  Buffers buffers(2048, 0);
  ASSERT_EQ(buffers.HotAreasFor(2048), HotAreas);
  const auto contents = [&] {
    std::vector<uint8_t> bytes;
    for (uint64_t slot = 1; slot <= HotAreas; ++slot) {
      bytes.insert(bytes.end(), buffers.Source(slot, 0), buffers.Source(slot, 0) + 4096);
      buffers.Dest(slot, 0, 0)[0] = 0xEE;
    }
    return bytes;
  };
  // The sources hold the pattern a copy is checked against: every byte
  // value, not the zeros of a page the pool has just handed out.
  const auto patterned = [&](const char* when) {
    for (uint64_t slot = 1; slot <= HotAreas; ++slot) {
      const uint8_t* source = buffers.Source(slot, 0);
      EXPECT_EQ(std::set<uint8_t>(source, source + 4096).size(), 256u)
          << when << ", slot " << slot;
    }
  };
  patterned("first draw");
  const std::vector<uint8_t> first = contents();
  buffers.RemapHotAreas();
  for (uint64_t slot = 1; slot <= HotAreas; ++slot)
    EXPECT_EQ(buffers.Dest(slot, 0, 0)[0], 0) << "slot " << slot;
  patterned("drawn again");
  EXPECT_EQ(contents(), first);
}

// Over many draws each page of the pool lands at each place about equally
// often, and a place keeps the page of the draw before as often as any
// other (a shuffle that moved every page would never leave one in place).
TEST(HotPages, EveryPageLandsAtEveryPlaceAlike) {
  const uint64_t pages = 4;
  uint8_t* area = MapArea(pages * Page);
  PagePool pool(pages);
  pool.NewDraw();
  pool.Draw(area, pages * Page);
  for (uint64_t i = 0; i < pages; ++i) area[i * Page] = static_cast<uint8_t>(i);  // names each page
  const int draws = 2000;
  std::vector<std::vector<int>> seen(pages, std::vector<int>(pages, 0));
  int kept = 0;
  std::vector<uint8_t> before(area, area + 1);
  for (uint64_t i = 1; i < pages; ++i) before.push_back(area[i * Page]);
  for (int draw = 0; draw < draws; ++draw) {
    pool.NewDraw();
    pool.Draw(area, pages * Page);
    for (uint64_t i = 0; i < pages; ++i) {
      const uint8_t page = area[i * Page];
      ASSERT_LT(page, pages);
      ++seen[i][page];
      kept += page == before[i];
      before[i] = page;
    }
  }
  // Each of the 16 (place, page) cells: 500 expected, a standard deviation
  // of about 19.
  for (uint64_t place = 0; place < pages; ++place)
    for (uint64_t page = 0; page < pages; ++page)
      EXPECT_NEAR(seen[place][page], draws / pages, 100) << "page " << page << " at " << place;
  EXPECT_NEAR(kept, draws, 200);  // a quarter of 4 places in 2000 draws
  UnmapArea(area, pages * Page);
}

// The latency form waits for the last byte each call wrote, and reads no
// byte beyond it: a copy that ends at a no-access page is timed.
TEST(Timing, TheLatencyChainReadsTheDestinationsLastByte) {
  uint8_t* area = MapArea(Page);  // a no-access page on either side
  for (const uint64_t count : {1, 64, 2048}) {
    uint8_t* dest = area + Page - count;
    const uint8_t* source = area;
    EXPECT_EXIT(
        {
          BatchTicks(Serialisation::Lfence, Form::Latency, WrongWhereTold, dest, source, count,
                     8);
          std::exit(0);
        },
        testing::ExitedWithCode(0), "")
        << count << " bytes";
  }
  UnmapArea(area, Page);
}

// Which routines a processor offers, from its CPUID and XCR0 words: AVX2
// needs the AVX2 bit and the system's saving of the XMM and YMM state;
// AVX-512 needs AVX-512F as well and the saving of the opmask and ZMM state.
TEST(Features, AProcessorOffersARoutineOnlyWithItsBitsAndTheSystemsState) {
  const uint32_t osxsaveAvx = 1u << 27 | 1u << 28;
  const uint32_t avx2 = 1u << 5, avx512f = 1u << 16;
  const uint32_t ymmState = 0x06, zmmState = 0xe0;
  const struct {
    const char* what;
    ProcessorWords words;
    bool avx2, avx512;
  } cases[] = {
      {"AVX-512F and every state saved", {osxsaveAvx, avx2 | avx512f, ymmState | zmmState}, true,
       true},
      {"AVX2 only", {osxsaveAvx, avx2, ymmState | zmmState}, true, false},
      {"AVX-512F, but the system saves no ZMM state", {osxsaveAvx, avx2 | avx512f, ymmState},
       true, false},
      {"AVX-512F, the ZMM state but for Hi16_ZMM", {osxsaveAvx, avx2 | avx512f, 0x66}, true,
       false},
      {"AVX-512F, the ZMM state but for the opmask", {osxsaveAvx, avx2 | avx512f, 0xc6}, true,
       false},
      {"no YMM state saved", {osxsaveAvx, avx2 | avx512f, 0x02 | zmmState}, false, false},
      {"no OSXSAVE: no XGETBV", {1u << 28, avx2 | avx512f, 0}, false, false},
      {"no AVX", {1u << 27, avx2 | avx512f, ymmState | zmmState}, false, false},
      {"AVX-512F without AVX2", {osxsaveAvx, avx512f, ymmState | zmmState}, false, false},
      {"nothing", {0, 0, 0}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(WordsOffer(c.words, CopyNeeds::Sse3)) << c.what;
    EXPECT_EQ(WordsOffer(c.words, CopyNeeds::Avx2), c.avx2) << c.what;
    EXPECT_EQ(WordsOffer(c.words, CopyNeeds::Avx512), c.avx512) << c.what;
  }
  // This processor's own words say what the kernel says of it: the kernel
  // names a feature in /proc/cpuinfo only where it saves the feature's state.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no flags in /proc/cpuinfo";
  std::set<std::string> flags;
  std::istringstream words(line.substr(line.find(':') + 1));
  for (std::string flag; words >> flag;) flags.insert(flag);
  const ProcessorWords here = ReadProcessorWords();
  EXPECT_EQ(WordsOffer(here, CopyNeeds::Avx2), flags.count("avx2") == 1);
  EXPECT_EQ(WordsOffer(here, CopyNeeds::Avx512),
            flags.count("avx2") == 1 && flags.count("avx512f") == 1);
}

// The store limit's loop of each width is one of stores of that width: each
// aligned to it, so that at an address half the width off its boundary the
// first store faults; at the boundary, all 2048 bytes are written.
TEST(StoreLimit, EachWidthsLoopStoresThatWidthAligned) {
  alignas(64) static uint8_t area[2048 + 64];
  for (const CopyNeeds needs : {CopyNeeds::Sse3, CopyNeeds::Avx2, CopyNeeds::Avx512}) {
    const StoreLoop loop = StoreLoopFor(needs);
    EXPECT_EQ(loop.width, needs == CopyNeeds::Avx512 ? 64u : needs == CopyNeeds::Avx2 ? 32u : 16u);
    if (!ProcessorOffers(needs)) continue;  // its stores would not run here
    std::memset(area, 0xff, sizeof area);
    reinterpret_cast<void (*)(uint8_t*)>(loop.fn)(area);
    EXPECT_EQ(std::count(area, area + 2048, 0), 2048) << loop.width;
    EXPECT_EQ(area[2048], 0xff) << loop.width;
    EXPECT_EXIT(
        {
          reinterpret_cast<void (*)(uint8_t*)>(loop.fn)(area + loop.width / 2);
          std::exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "")
        << loop.width << "-byte stores at " << loop.width / 2 << " bytes off their boundary";
  }
}

// A directory as the kernel describes caches in, of (level, type, size).
class CacheFixture {
 public:
  explicit CacheFixture(const std::vector<std::tuple<int, std::string, std::string>>& caches) {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/sweep_caches_XXXXXX";
    directory_ = mkdtemp(pattern);
    for (size_t i = 0; i < caches.size(); ++i) {
      const std::string index = directory_ + "/index" + std::to_string(i);
      std::filesystem::create_directory(index);
      std::ofstream(index + "/level") << std::get<0>(caches[i]) << "\n";
      std::ofstream(index + "/type") << std::get<1>(caches[i]) << "\n";
      std::ofstream(index + "/size") << std::get<2>(caches[i]) << "\n";
    }
  }
  // The directory belongs to this object, so a copy would delete it while the original still
  // refers to it. Share the fixture by reference, as the table of cases does.
  ~CacheFixture() { std::filesystem::remove_all(directory_); }
  const std::string& Directory() const { return directory_; }

 private:
  std::string directory_;
};

// A set is half its cache: 48K of L1 data gives 24 KiB, 1024K of L2 gives 512 KiB and 32768K of L3
// gives 16 MiB. Without an L2, asking for L2 by name is refused, but LLC settles for the highest
// level present, here L1 with 32K / 2 = 16 KiB.
TEST(WorkingSet, LevelsAreHalfTheirCacheAndAMissingLevelIsRefused) {
  const CacheFixture full({{1, "Data", "48K"}, {1, "Instruction", "32K"}, {2, "Unified", "1024K"},
                           {3, "Unified", "32768K"}});
  const CacheFixture noL2({{1, "Data", "32K"}, {1, "Instruction", "32K"}});
  struct Case {
    const CacheFixture& caches;
    Level level;
    const char* name;
    uint64_t bytes;  // 0: refused
  } cases[] = {
      {full, Level::L1, "L1", 24 << 10},   // the data cache, not the instruction cache
      {full, Level::L2, "L2", 512 << 10},
      {full, Level::Llc, "LLC", 16 << 20},
      {noL2, Level::L1, "L1", 16 << 10},
      {noL2, Level::L2, "L2", 0},
      {noL2, Level::Llc, "LLC", 16 << 10},  // the highest level there is
  };
  for (const Case& c : cases) {
    Options options;
    options.workingSets = {{c.level, 0, c.name}};
    std::vector<WorkingSet> sets;
    std::string error;
    const bool resolved = ResolveWorkingSets(options, c.caches.Directory(), sets, error);
    EXPECT_EQ(resolved, c.bytes != 0) << c.name << " " << error;
    if (c.bytes == 0) {
      // The text can be fixed to L2 because that is the one refused case. It names the directory
      // searched, which differs from run to run.
      EXPECT_NE(error.find("--working-set=L2: " + c.caches.Directory() +
                           " describes no such cache"), std::string::npos) << error;
    } else {
      ASSERT_EQ(sets.size(), 1u);
      EXPECT_EQ(sets[0].bytes, c.bytes) << c.name;
    }
  }
}

// The first calls visit each place once in shuffled order, later rounds repeat that order, and the
// lead calls at the end repeat the beginning. The three points try a large copy, an empty one and
// one with equal offsets.
TEST(WorkingSet, WalkVisitsEveryPlaceOnceInAShuffledOrderAtEachPlacesShift) {
  const WalkRegion region(64 << 10);
  const std::vector<uint64_t> shifts = {64, 128, 192};
  for (const Point point : {Point{2048, 7, 9}, Point{0, 0, 0}, Point{100, 15, 15}}) {
    const uint32_t calls = 50;
    const uint64_t places = WalkPlaces(region.Half(), point.size);
    const std::vector<ReplayCall> walk = BuildWalk(region, point, shifts, 1, calls);
    // Without its lead calls the walk is a whole number of batches of 50, so no batch runs off the
    // end. It must also be long enough to visit every place and to hold two batches.
    ASSERT_EQ((walk.size() - LeadCalls(calls)) % calls, 0u);
    ASSERT_GE(walk.size(), std::max<uint64_t>(places, 2 * calls));
    std::set<uint64_t> seen;
    uint64_t inOrder = 0;
    for (uint64_t j = 0; j < places; ++j) {
      const auto source = static_cast<const uint8_t*>(walk[j].source) - region.SourceBase();
      const auto dest = static_cast<uint8_t*>(walk[j].dest) - region.DestBase();
      ASSERT_EQ(source % 64, static_cast<int64_t>(point.src));
      // The division drops the source offset and leaves the number of the place. An empty copy
      // needs a stride above 0 as well, or its places would coincide.
      const uint64_t place = static_cast<uint64_t>(source) / WalkStride(point.size);
      seen.insert(place);
      // A shift belongs to the place, not to the position in the walk: place 4 takes shifts[1],
      // 128. With both offsets at 15 the distance from source to destination is then exactly 128.
      EXPECT_EQ(dest - source, static_cast<int64_t>(shifts[place % 3] + point.dst - point.src));
      EXPECT_LE(static_cast<uint64_t>(source) + point.size, region.Half());
      EXPECT_EQ(walk[j].probe, static_cast<uint8_t*>(walk[j].dest) + point.size - 1);
      // Counts the steps that go upwards in memory. A shuffle gives about half; a walk in
      // ascending order would give nearly all and a descending one none, so the bounds of a
      // quarter and three quarters reject both.
      if (j > 0 && walk[j].source > walk[j - 1].source) ++inOrder;
    }
    EXPECT_EQ(seen.size(), places) << point.size;
    EXPECT_GT(inOrder, places / 4);
    EXPECT_LT(inOrder, 3 * places / 4);
    // Round after round of the same places, then the first calls again.
    for (uint64_t j = 0; j < walk.size(); ++j)
      EXPECT_EQ(walk[j].source, walk[j < walk.size() - LeadCalls(calls) ? j % places : j - (walk.size() - LeadCalls(calls))].source);
  }
}

// The plan has six entries: two sizes at two offset pairs, and Gcc in two forms. The result goes
// set by set in plan order, and each entry carries the index of its set.
TEST(WorkingSet, EachBenchmarkRunsAtEverySetThatHoldsTwoOfItsCopies) {
  Options options;
  options.defaults = false;
  options.curveSizes = {2048, 16384};
  const std::vector<PlannedBenchmark> plan =
      PlanRun(options, {{"memcpy", nullptr, CopyNeeds::Sse3}}, {"Gcc"});
  // Half of a set holds sources and half destinations. For 131072 bytes a half is 65536, which has
  // room for copies of 16384, so only the L1 set skips its two entries and 6 + 6 - 2 = 10 remain.
  const std::vector<WorkingSet> sets = {{"L1", Level::L1, 24 << 10, ""},
                                        {"131072", Level::Bytes, 131072, ""}};
  size_t skipped = 0;
  std::vector<std::string> names;
  for (const PlannedBenchmark& planned : AtWorkingSets(plan, sets, skipped))
    names.push_back(planned.name + " " + std::to_string(planned.workingSet));
  // 16384 bytes: L1's 12 KiB halves hold none.
  EXPECT_EQ(skipped, 2u);
  const std::vector<std::string> expected = {
      "memcpy/size:2048/dst:0/src:0/ws:L1 0", "memcpy/size:2048/dst:7/src:8/ws:L1 0",
      "memcpy/dist:Gcc/ws:L1 0", "memcpy/dist:Gcc/latency/ws:L1 0",
      "memcpy/size:2048/dst:0/src:0/ws:131072 1", "memcpy/size:2048/dst:7/src:8/ws:131072 1",
      "memcpy/size:16384/dst:0/src:0/ws:131072 1", "memcpy/size:16384/dst:7/src:8/ws:131072 1",
      "memcpy/dist:Gcc/ws:131072 1", "memcpy/dist:Gcc/latency/ws:131072 1"};
  EXPECT_EQ(names, expected);
}

// One CPU of each core comes first, then the second ones: with pairs 0-1 and 2-3 the order is 0,
// 2, 1, 3. Threads thus share a core only once each core has one. An empty sibling list makes a
// CPU a core of its own.
TEST(Threads, PhysicalCoresComeBeforeTheirSiblings) {
  struct Case {
    std::vector<int> allowed;
    std::map<int, std::string> siblings;
    std::vector<int> order;
  } cases[] = {
      {{0, 1, 2, 3}, {{0, "0-1"}, {1, "0-1"}, {2, "2-3"}, {3, "2-3"}}, {0, 2, 1, 3}},
      {{0, 1, 2, 3}, {{0, "0,2"}, {1, "1,3"}, {2, "0,2"}, {3, "1,3"}}, {0, 1, 2, 3}},
      // A sibling outside the mask leaves its core's other CPU first.
      {{1, 2, 3}, {{1, "0-1"}, {2, "2-3"}, {3, "2-3"}}, {1, 2, 3}},
      {{5, 9}, {{5, "5"}, {9, ""}}, {5, 9}},
  };
  for (const Case& c : cases) {
    // The sibling lists come from the case and not from the machine. The map's at throws for an
    // unknown CPU, so PinOrder may ask only about those allowed.
    EXPECT_EQ(PinOrder(c.allowed, [&](int cpu) { return c.siblings.at(cpu); }), c.order);
  }
  EXPECT_EQ(ParseCpuList("0-2,8,10-11\n"), (std::vector<int>{0, 1, 2, 8, 10, 11}));
}

TEST(Threads, ThreadZeroGetsItsAffinityBackAndCountsStopAtTheCores) {
  const std::vector<int> cores = AllowedCores();
  ASSERT_FALSE(cores.empty());
  const std::vector<int> before = PlatformThreadCpus();
  {
    const PinnedThread pinned(true, 0, cores);
    EXPECT_EQ(PlatformThreadCpus(), std::vector<int>{cores[0]});
  }
  EXPECT_EQ(PlatformThreadCpus(), before);
  Options options;
  options.threads = {1, 0, 4};
  std::vector<int> counts;
  std::string error;
  EXPECT_TRUE(ResolveThreads(options, 4, counts, error));
  EXPECT_EQ(counts, (std::vector<int>{1, 4}));  // all is 4, listed already
  counts.clear();
  EXPECT_FALSE(ResolveThreads(options, 3, counts, error));
  EXPECT_EQ(error, "copysweep: --threads=4: more threads than the 3 cores this process may run on "
                   "(its affinity mask)");
}

// The bounds are the threads times one thread's 10e9, and the 40e9 that all 8 reach together. Two
// threads get 20e9, four meet both bounds at 40e9, and six stay at 40e9 although 6 * 10e9 is more.
TEST(Bandwidth, CeilingOfACountBetweenOneAndAllIsTheLesserOfTheTwoBounds) {
  const Ceiling ceiling{true, 10e9, 40e9, 8};
  for (const auto& [threads, expected] :
       std::vector<std::pair<int, double>>{{1, 10e9}, {2, 20e9}, {4, 40e9}, {6, 40e9}, {8, 40e9}})
    EXPECT_EQ(CeilingFor(ceiling, threads), expected) << threads;
}

}  // namespace

namespace {

// Pairs of a routine that costs `ratio` times the baseline, with noise that
// a fixed seed draws: each batch off by up to `noise` of its own.
void MadeUpPairs(double ratio, double noise, size_t pairs, std::vector<int64_t>& own,
                 std::vector<int64_t>& other) {
  // The fixed seed makes every run see the same pairs, so the bounds in the tests cannot fail by
  // chance.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> jitter(1 - noise, 1 + noise);
  for (size_t i = 0; i < pairs; ++i) {
    const double baseline = 1000 * jitter(random);
    other.push_back(static_cast<int64_t>(baseline));
    // Draws its own jitter, so the noise of the two batches of a pair does not cancel in their
    // ratio.
    own.push_back(static_cast<int64_t>(ratio * 1000 * jitter(random)));
  }
}

TEST(Statistic, TheRatioIsTheRowsCyclesOverItsBaselineWithAKnownRatioInItsInterval) {
  const struct {
    double ratio, noise;
    size_t pairs;
  } cases[] = {{2.0, 0.05, 2000}, {0.5, 0.2, 300}, {1.0, 0.01, 7}, {3.0, 0.1, 1}};
  for (const auto& c : cases) {
    std::vector<int64_t> own, other;
    MadeUpPairs(c.ratio, c.noise, c.pairs, own, other);
    const PairedFigures f = FiguresOfPairs(own, other, 50);
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << ", " << c.pairs << " pairs");
    EXPECT_DOUBLE_EQ(f.ratio.value, f.cycles.value / f.baseline.value);
    // A batch is 1000 ticks times the ratio over 50 calls, so a ratio of 2 should give 40 a call.
    // The noise of a single batch is the tolerance, which the middle of many pairs stays within.
    EXPECT_NEAR(f.cycles.value, c.ratio * 1000 / 50, c.ratio * 1000 / 50 * c.noise);
    for (const Estimate& e : {f.cycles, f.baseline, f.ratio}) {
      EXPECT_LE(e.low, e.value);
      EXPECT_GE(e.high, e.value);
    }
    if (c.pairs == 1) {
      // Nothing says how far one pair may be: the interval is its point.
      EXPECT_EQ(f.ratio.low, f.ratio.high);
      continue;
    }
    // The interval holds the true ratio, and narrows with the pairs.
    EXPECT_LE(f.ratio.low, c.ratio * 1.002);
    EXPECT_GE(f.ratio.high, c.ratio / 1.002);
    if (c.pairs >= 300) {
      // With noise of 0.05 and 2000 pairs the whole interval must be narrower than 2.5%.
      EXPECT_LT(f.ratio.high / f.ratio.low, 1 + c.noise / 2);
    }
  }
}

// The interval is a 95% one: over seeded trials of pairs whose true means
// are known, each of the three figures' intervals misses its truth below in
// about 2.5% of trials, and above in about as many (a bootstrap over 20
// blocks misses a little more often: some 3.5% each way).
TEST(Statistic, EachIntervalCoversItsTrueFigureInAbout95PercentOfTrials) {
  std::mt19937_64 random(11);
  std::normal_distribution<double> noise(0, 0.05);
  const int trials = 2000;
  const uint32_t calls = 10;
  const double truth[] = {20000.0 / calls, 10000.0 / calls, 2.0};
  int below[3] = {}, above[3] = {};
  for (int trial = 0; trial < trials; ++trial) {
    std::vector<int64_t> own, other;
    for (int i = 0; i < 200; ++i) {
      other.push_back(std::llround(10000 * (1 + noise(random))));
      own.push_back(std::llround(20000 * (1 + noise(random))));
    }
    const PairedFigures f = FiguresOfPairs(own, other, calls);
    const Estimate* estimates[] = {&f.cycles, &f.baseline, &f.ratio};
    for (int i = 0; i < 3; ++i) {
      below[i] += truth[i] < estimates[i]->low;
      above[i] += truth[i] > estimates[i]->high;
    }
  }
  const char* names[] = {"cycles", "baseline", "ratio"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    // 5% of 2000 trials, and 1.5%.
    EXPECT_LT(below[i], 100);
    EXPECT_LT(above[i], 100);
    EXPECT_GT(below[i], 30);
    EXPECT_GT(above[i], 30);
  }
}

// Whatever the pairs, a figure lies inside its own interval: also where the
// baseline's batches lie about zero (the bootstrap's ratios then spread
// over a baseline of nothing and far above or below the figure).
TEST(Statistic, TheIntervalHoldsItsFigureWhateverThePairs) {
  const std::vector<int64_t> own = {2450, 1045, 1737, 2152, 1695, 2205, 1249, 1977, 2954, 1196};
  const std::vector<int64_t> other = {-279, -10, -408, -255, 1200, -420, -204, -153, 120, 472};
  for (const int sign : {1, -1}) {
    std::vector<int64_t> signed_ = own;
    for (int64_t& ticks : signed_) ticks *= sign;
    const PairedFigures f = FiguresOfPairs(signed_, other, 1);
    for (const Estimate& e : {f.cycles, f.baseline, f.ratio}) {
      EXPECT_LE(e.low, e.value) << sign;
      EXPECT_GE(e.high, e.value) << sign;
    }
  }
}

TEST(Statistic, AStretchOfSlowPairsWidensTheIntervalThatIndependentDrawsWouldNot) {
  // The second half of the run at a 10% higher ratio: pairs of one stretch
  // are alike, so that the interval must span the two stretches' ratios.
  std::vector<int64_t> own(1000, 2000), other(1000, 1000);
  // The ratios are 2.0 and then 2.2, a deviation of 0.1 around 2.1. Taken as 1000 independent
  // pairs, the standard error would be 0.1 / sqrt(1000) = 0.0032, far too sure of itself for two
  // stretches that disagree.
  for (size_t i = 500; i < 1000; ++i) own[i] = 2200;
  const PairedFigures f = FiguresOfPairs(own, other, 50);
  EXPECT_NEAR(f.ratio.value, 2.1, 1e-9);
  // Pairs drawn independently would give about 2.1 +- 0.006.
  EXPECT_LT(f.ratio.low, 2.07);
  EXPECT_GT(f.ratio.high, 2.13);
}

TEST(Statistic, RepetitionsGiveAStudentIntervalAndTwoLevelsAreNamed) {
  // Logarithms 0 and 2 ln 1.1: mean ln 1.1, standard error ln 1.1, t(1)
  // 12.706.
  const Estimate two = OverRepetitions({1.0, 1.21});
  EXPECT_NEAR(two.value, 1.1, 1e-9);
  EXPECT_NEAR(std::log(two.high / two.value), 12.706 * std::log(1.1), 1e-6);
  const Estimate one = OverRepetitions({2.0});
  EXPECT_EQ(one.low, one.high);
  // Where one more lands: the standard deviation ln 1.1 sqrt 2 times
  // sqrt(1 + 1/2), t(1) again; none from one repetition.
  const Estimate next = PredictionOverRepetitions({1.0, 1.21});
  EXPECT_NEAR(next.value, 1.1, 1e-9);
  EXPECT_NEAR(std::log(next.high / next.value), 12.706 * std::log(1.1) * std::sqrt(3.0), 1e-6);
  EXPECT_NEAR(std::log(next.value / next.low), 12.706 * std::log(1.1) * std::sqrt(3.0), 1e-6);
  EXPECT_EQ(PredictionOverRepetitions({2.0}).value, 0);
  // A repetition without a figure (an error row's zero) is left out.
  for (const std::vector<double>& values :
       {std::vector<double>{0.0, 1.0, 1.21}, std::vector<double>{1.0, -1.0, 1.21, 0.0}}) {
    const Estimate left = OverRepetitions(values);
    EXPECT_NEAR(left.value, two.value, 1e-12) << values.size();
    EXPECT_NEAR(left.high, two.high, 1e-9) << values.size();
  }

  const struct {
    std::vector<double> ratios;
    const char* text;  // "" for one level
  } cases[] = {
      {{3.0, 4.1, 3.01, 4.12, 2.99, 4.09, 4.1, 3.02, 4.11, 4.08},
       "two levels: 4 of 10 processes at 2.990-3.020, 6 at 4.080-4.120"},
      // Processes that met both levels, between them (a run of MemCo2 at
      // 2048 bytes, 1/1, by tenths).
      {{2.89, 2.89, 3.31, 3.68, 3.83, 3.9, 3.91, 3.92, 3.92, 3.92},
       "two levels: 2 of 10 processes at 2.890, 8 at 3.310-3.920"},
      // One low process in four, the other three close together (MemCoP4
      // at 2048 bytes, 9/9); and the same four with the three as far apart
      // as one level's noise puts them.
      {{3.90, 2.93, 3.91, 3.92}, "two levels: 1 of 4 processes at 2.930, 3 at 3.900-3.920"},
      {{3.80, 2.93, 3.90, 4.00}, ""},
      {{3.90, 3.91, 3.92, 3.93}, ""},                               // none low
      {{3.0, 3.05, 3.1, 3.02, 2.98, 3.07}, ""},                     // one spread-out level
      {{3.0, 3.1, 3.2, 3.3, 3.4, 3.5, 3.6, 3.7, 3.8, 3.9}, ""},      // evenly spread
      {{3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 4.1}, ""},      // one outlier in ten
      {{1.0, 1.01, 1.02, 1.0}, ""},                                 // too close to say
      {{1.0, 2.0, 1.0}, ""},                                        // too few
      // Identical figures beside one apart: a level of one, whatever its
      // side (no spread of one level makes such a gap).
      {{3.0, 3.0, 3.0, 4.1}, "two levels: 3 of 4 processes at 3.000, 1 at 4.100"},
      {{3.0, 3.0, 3.0, 3.0, 4.1}, "two levels: 4 of 5 processes at 3.000, 1 at 4.100"},
      {{3.0, 3.0, 3.0, 4.1, 4.1}, "two levels: 3 of 5 processes at 3.000, 2 at 4.100"},
      // Processes without a figure are no level of their own.
      {{0.0, 0.0, 3.0, 3.0, 3.0, 3.0}, ""},
  };
  for (const auto& c : cases) {
    const Modes modes = FindModes(c.ratios);
    EXPECT_EQ(modes.found, *c.text != 0) << c.ratios[0] << " " << c.ratios[1];
    if (modes.found) {
      EXPECT_EQ(ModesText(modes, 3, "processes"), c.text);
    }
  }
}

// Student's t of the repetitions' interval at each row of its table and
// beyond it: the half-width over the standard error of the logarithms.
TEST(Statistic, TheRepetitionsIntervalTakesStudentsTOfItsDegreesOfFreedom) {
  const struct {
    size_t df;
    double t;
  } cases[] = {{1, 12.706}, {2, 4.303}, {10, 2.228}, {29, 2.045}, {30, 2.042}, {31, 2.000},
               {60, 2.000}, {61, 1.980}, {99, 1.980}, {120, 1.980}, {121, 1.960}, {400, 1.960}};
  for (const auto& c : cases) {
    // Logarithms of +-0.1 in turn (an odd count: one 0 more).
    std::vector<double> values;
    const size_t n = c.df + 1;
    for (size_t i = 0; i < n; ++i) values.push_back(i + 1 == n && n % 2 ? 1.0 : std::exp(i % 2 ? 0.1 : -0.1));
    double mean = 0, squares = 0;
    for (const double v : values) mean += std::log(v) / n;
    for (const double v : values) squares += (std::log(v) - mean) * (std::log(v) - mean);
    const double error = std::sqrt(squares / (n - 1) / n);
    const Estimate e = OverRepetitions(values);
    EXPECT_NEAR(std::log(e.high / e.value) / error, c.t, 1e-9) << c.df << " degrees of freedom";
    EXPECT_NEAR(std::log(e.value / e.low) / error, c.t, 1e-9) << c.df << " degrees of freedom";
  }
}

// Every block of pairs can be drawn: one slow block, wherever it lies,
// reaches the interval's far end (it is drawn more than once in some of
// the resamples), and missing it reaches the near one.
TEST(Statistic, TheBootstrapDrawsEveryBlockFirstToLast) {
  for (const size_t pairs : {size_t{20}, size_t{100}}) {
    const size_t perBlock = pairs / PairBlocks;
    for (const size_t slow : {size_t{0}, size_t{7}, PairBlocks - 1}) {
      std::vector<int64_t> own(pairs, 2000), other(pairs, 1000);
      for (size_t i = slow * perBlock; i < (slow + 1) * perBlock; ++i) own[i] = 4000;
      const PairedFigures f = FiguresOfPairs(own, other, 1);
      SCOPED_TRACE(testing::Message() << pairs << " pairs, block " << slow << " slow");
      EXPECT_NEAR(f.ratio.value, 2.1, 1e-12);
      EXPECT_NEAR(f.ratio.low, 2.0, 1e-12);
      EXPECT_GT(f.ratio.high, 2.2);
    }
  }
}

// Over seeded trials at 4, 12 and 40 figures: those of one level (normal
// on the logarithms, of any spread) are named two levels in less than 1%;
// those of two levels 15% apart, with a quarter to a half of them low and
// each level's own spread a quarter of the gap's order, nearly always are
// from 12 figures on.  (At 4 a low one is a level only when the other
// three lie close: the trials' spread is too wide for most of them.)
TEST(Statistic, TwoLevelsAreNamedWhereThereAreTwoAndNotWhereThereIsOne) {
  std::mt19937_64 random(5);
  const int trials = 2000;
  for (const size_t n : {size_t{4}, size_t{12}, size_t{40}}) {
    std::normal_distribution<double> spread(0, 0.02);
    int falseModes = 0, foundModes = 0;
    for (int trial = 0; trial < trials; ++trial) {
      std::vector<double> one, two;
      const size_t low = n / 4 + trial % (n / 4 + 1);
      const double scale = 0.5 + trial % 7;  // one level of any spread
      for (size_t i = 0; i < n; ++i) {
        one.push_back(3.0 * std::exp(scale * spread(random)));
        two.push_back((i < low ? 3.0 : 3.45) * std::exp(spread(random) / 4));
      }
      falseModes += FindModes(one).found;
      foundModes += FindModes(two).found;
    }
    EXPECT_LT(falseModes, trials / 100) << n;
    if (n >= 12) {
      EXPECT_GE(foundModes, trials * 9 / 10) << n;
    }
  }
}

// The words of truth as Google Benchmark reads them (it runs the benchmarks
// where copysweep must not take the run for a listing, and the reverse).
TEST(Options, EachTruthWordMeansWhatGoogleBenchmarkTakesItFor) {
  const struct {
    const char* word;
    bool truth;
  } cases[] = {{"", true},     {"1", true},    {"t", true},    {"T", true},     {"y", true},
               {"Y", true},    {"true", true}, {"Yes", true},  {"on", true},    {"ON", true},
               {"0", false},   {"f", false},   {"F", false},   {"n", false},    {"N", false},
               {"false", false}, {"FALSE", false}, {"no", false}, {"No", false}, {"off", false},
               {"Off", false}};
  for (const auto& c : cases) {
    for (const std::string flag : {"--benchmark_list_tests", "--benchmark_enable_random_interleaving"}) {
      std::string program = "copysweep", arg = *c.word ? flag + "=" + c.word : flag;
      char* argv[] = {program.data(), arg.data(), nullptr};
      int argc = 2;
      Options options;
      std::string error;
      ASSERT_TRUE(ParseOptions(argc, argv, options, error)) << arg << ": " << error;
      EXPECT_EQ(flag == "--benchmark_list_tests" ? options.listOnly : options.interleaved, c.truth)
          << arg;
    }
  }
}

// A process's rows come back as it wrote them: names, figures to the last
// bit, and labels and errors with tabs, line ends and backslashes in them.
TEST(Processes, RowsComeBackAsTheyWereWritten) {
  using Run = benchmark::BenchmarkReporter::Run;
  Run row;
  row.run_name.function_name = "MemCo2/size:2048";
  row.run_name.time_type = "manual_time";
  row.run_type = Run::RT_Iteration;
  row.iterations = 3;
  row.real_accumulated_time = 1.0 / 3;
  row.report_label = "warning:\ta\\b\nc";
  row.counters["cycles"] = benchmark::Counter(45.123456789012345);
  Run failed = row;
  failed.run_name.function_name = "Broken/size:1";
  failed.error_occurred = true;
  failed.error_message = "wrong\tbyte\n7";
  Run mean = row;
  mean.run_type = Run::RT_Aggregate;
  mean.aggregate_name = "mean";
  mean.run_name.function_name = "MemCo2/size:2048";
  mean.run_name.time_type = "manual_time_mean";

  // A file of this run's own, so that two build trees' tests never share it.
  std::string path =
      (std::filesystem::temp_directory_path() / "sweep_unit_process-XXXXXX").string();
  const int made = mkstemp(path.data());
  ASSERT_GE(made, 0);
  close(made);
  {
    std::ofstream out(path);
    const auto reporter = ProcessRowsReporter();
    reporter->SetOutputStream(&out);
    reporter->ReportRuns({row, failed});
    reporter->ReportRuns({mean});
    reporter->Finalize();
  }
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ProcessFile file;
  std::string error;
  ASSERT_TRUE(ReadProcessFile(path, file, error)) << error;
  EXPECT_TRUE(file.complete);
  ASSERT_EQ(file.rows.size(), 3u);
  const ProcessRow& back = file.rows[0];
  EXPECT_EQ(back.name, "MemCo2/size:2048/manual_time");
  EXPECT_EQ(back.iterations, 3);
  EXPECT_EQ(back.secondsPerIteration, 1.0 / 9);
  EXPECT_EQ(back.label, row.report_label);
  ASSERT_EQ(back.counters.size(), 1u);
  EXPECT_EQ(back.counters[0].second, 45.123456789012345);
  EXPECT_TRUE(file.rows[1].error);
  EXPECT_EQ(file.rows[1].errorMessage, failed.error_message);
  // The figure of a process: its _mean row where it has one.
  EXPECT_EQ(ProcessFigure(file, "MemCo2/size:2048/manual_time"), &file.rows[2]);
  EXPECT_EQ(ProcessFigure(file, "Broken/size:1/manual_time"), &file.rows[1]);
  EXPECT_EQ(ProcessFigure(file, "nothing"), nullptr);

  // A file cut short (a full disk, a kill): its whole lines, never a row
  // with its last fields lost, and not complete.  Cut in the mean's row,
  // after its ninth field (before its counters), and at the end of a line.
  const size_t meanRow = text.rfind("row\t");
  const size_t cuts[] = {text.find("cycles=", meanRow) + 3, meanRow, text.size() - 1};
  for (const size_t at : cuts) {
    std::ofstream(path) << text.substr(0, at);
    ASSERT_TRUE(ReadProcessFile(path, file, error)) << error;
    EXPECT_FALSE(file.complete) << at;
    EXPECT_EQ(file.rows.size(), at == text.size() - 1 ? 3u : 2u) << at;
  }

  const std::pair<std::string, std::string> wrong[] = {
      {"row\tonly three\tfields\n", ":1: not a line of a process's rows"},
      {text + text, ": a line after the end"},
  };
  for (const auto& [contents, says] : wrong) {
    std::ofstream(path) << contents;
    EXPECT_FALSE(ReadProcessFile(path, file, error));
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
  std::remove(path.c_str());
}

}  // namespace
