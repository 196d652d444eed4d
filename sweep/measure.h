// How the sweep turns batches into figures: the machine's clocks, warm-up,
// batches of a routine and of the baseline taken in pairs, and the
// calibration that runs through the sweep.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "statistic.h"
#include "timing.h"

// TSC ticks per second, against the monotonic clock over 200 ms.
uint64_t MeasureTscHz();

// TSC ticks per core cycle: a chain of 2N dependent adds less one of N,
// over N, the median of `batches` batches each.  Cheap enough to take
// beside every benchmark with a few batches.
double MeasureTicksPerCoreCycle(Serialisation serialisation, int batches);
// The first figure above 0 of up to `tries` calls of measure, else 0 (a
// figure no measurement could give: the caller leaves it out).
double PositiveOrZero(const std::function<double()>& measure, int tries);

// The medians of two measurements taken alternately `rounds` times, so
// that a change of the machine's speed touches both alike.
std::pair<double, double> AlternateMedians(const std::function<double()>& first,
                                           const std::function<double()>& second, int rounds);
// The median over `rounds` alternate rounds of first() over second(), each
// round's two taken one after the other: a change of the machine's speed
// between rounds (this project's machines move by 10% within seconds)
// touches both of a round alike and drops out of its ratio, where the
// ratio of two medians can land in two different speeds.  0 if no round
// gave second() above 0.
double MedianRoundRatio(const std::function<double()>& first,
                        const std::function<double()>& second, int rounds);

// The median ticks per call of fn in batches of `calls`, its destination
// and source `area` (a scratch area of 64 bytes by default) and count 0.
double MedianPerCall(Serialisation serialisation, SweepFn fn, uint32_t calls, int batches,
                     uint8_t* area = nullptr);

// One batch of `fn` at placement `k` (the caller rotates the shifts by it)
// in slot `slot` of a cold region, in ticks for its calls.  The two batches
// of a pair share the placement and take slots of their own, so that the
// second never finds the first one's lines in the cache.  `site` is the
// call site it runs through: the routine's, or the baseline's (timing.h).
using Batch = std::function<int64_t(SweepFn fn, uint64_t k, uint64_t slot, CallSite site)>;

// The thread's context switches so far, voluntary and involuntary, as the
// kernel counts them.
uint64_t ContextSwitches();

struct PairedResult {
  PairedFigures figures;        // ticks per call of the routine and of the baseline in the
                                // same pairs, and the one over the other (statistic.h)
  double ticksPerCoreCycle = 0; // measured right after the benchmark
  uint64_t pairs = 0;           // pairs timed and kept
  uint64_t interrupted = 0;     // pairs timed, found interrupted, and timed again
  uint64_t switched = 0;        // of those, lost to a context switch: what only the machine
                                // does (a batch below zero or past its pace may also be the
                                // routine's own doing, as non-temporal stores that drain
                                // into the next loop are)
  bool failed = false;          // too many interrupted: the benchmark has no figure
};

// What tells an interrupted batch from a whole one, from the batch's two
// loops: the short one of `lead` calls (`shortTicks`, readings included)
// and the long one of lead + `calls` (its figure `ticks` more).
//  - Its figure is below -`slack`: more than the readings alone ever vary
//    by; an interrupt lengthened the short loop.
//  - With `alike` calls (a point, every call the same) and a short loop of
//    any calls: the long loop's calls beyond the short loop's took more
//    than LongLoopPace times as long as at the short loop's pace, and
//    `gap` ticks more; an interrupt lengthened it.  (The short loop holds
//    the batch's start, which makes it the slower of the two per call, as a
//    rule; where a benchmark's long loops run slower per call all the same,
//    TimePaired stops holding it to this.)  A replay's calls differ from
//    slice to slice, so that no such pace holds there, and `gap` of 0
//    checks nothing.
inline constexpr double LongLoopPace = 1.5;
struct InterruptRule {
  int64_t slack = 0;     // ticks below zero
  int64_t overhead = 0;  // what the two readings add to a loop's interval
  int64_t gap = 0;       // ticks that only an interrupt adds
  uint32_t lead = 0, calls = 0;
  bool alike = false;
};
enum class Interruption { None, BelowZero, LongLoop };
Interruption BatchInterrupted(int64_t ticks, int64_t shortTicks, const InterruptRule& rule);

// When a pair's context switches are read.  Reading them is a call to the
// system, whose return leaves the calls after it slower for a while (still
// after 0.1 ms of other work here): read after every pair, it made
// Avx2Loop at 384 bytes read 1.41 times the independent reference (the
// median of 5 rounds, 1.25 to 1.54), read once in 256 pairs 1.16 (0.97 to
// 1.28).  So the count is read after the first pair and then once in
// `SwitchReadPairs` pairs; after a pair that may have lost its core (its
// readings span more than twice the benchmark's shortest pair and an
// interrupt's gap: the thread gave its core to another for a while, inside
// a loop or between them); and after every pair for `SwitchReadPairs`
// pairs once a reading found a switch, so that a thread that keeps losing
// its core (a routine that sleeps in every pair, whose pairs are all as
// long) is read pair by pair.  With no gap measured, after every pair.
inline constexpr uint32_t SwitchReadPairs = 256;
class SwitchReads {
 public:
  // Whether to read the count after a pair whose readings span `span`
  // ticks, an interrupt costing at least `gap`.
  bool Due(int64_t span, int64_t gap);
  // What the reading found.
  void Saw(bool switched) {
    readEvery_ = switched ? SwitchReadPairs : readEvery_ > 0 ? readEvery_ - 1 : 0;
  }

 private:
  int64_t shortest_ = -1;   // the shortest pair's span so far; -1 before the first
  uint32_t sinceRead_ = 0;  // pairs since the last reading
  uint32_t readEvery_ = 0;  // pairs still read one by one
};

// A pair of batches is timed again when either batch was interrupted, or
// the thread's context switches moved across the pair (it lost its core,
// for far longer than a batch; the count read as SwitchReads says).
// `MaxPairTries` interrupted tries of one pair in a row end the benchmark
// with an error instead of a figure.
// `MaxLongLoopTries` in a row that only the long loop's pace rejects say
// that the pace does not hold for this benchmark: it is checked no more.
inline constexpr uint32_t MaxPairTries = 100;
inline constexpr uint32_t MaxLongLoopTries = 10;

// How long a benchmark runs its routine and the baseline before it is
// timed: long at the first benchmark and after a pause of more than
// `gapTicks` since the last timed batch or check of a copy, briefly
// otherwise (the batches of the benchmark before, paired with the same
// baseline, or the check's copies kept the vector units awake).
struct Warmup {
  uint64_t fullTicks = 0, briefTicks = 0, gapTicks = 0;
};

// How far the ticks per core cycle moved between the start and the end of
// the run, as a share of the start, whichever way it moved (0 without a
// start).  What it touches is the verdicts' (verdicts.h).
double CalibrationDrift(double start, double now);

// The ticks per core cycle measured through the run so far, beside each
// benchmark, each from a few batches only: one reading in a hundred lands
// far from the rest when the host takes the core for part of it (a default
// run on a quiet core read 0.614 and 0.657 where 98 of every 100 readings
// lay between 0.569 and 0.594), so that the lowest and highest reading
// would say that the clock moved when it held.  The range is that of the
// readings from their 2nd to their 98th percentile (with fewer than 50,
// the lowest and the highest).  A reading of 0 or less is one that stayed
// spoilt (PositiveOrZero): it is left out.
struct CalibrationRange {
  std::vector<double> values;
  void Add(double value) {
    if (value > 0) values.push_back(value);
  }
  size_t Samples() const { return values.size(); }
  double Low() const;
  double High() const;
  double Median() const;
};

// What one benchmark of a run leaves for the next: when its last timed
// batch ended and which benchmark it was (for the warm-up), and the ticks
// per core cycle measured beside every benchmark so far.
struct RunTrail {
  uint64_t lastEnd = 0;
  uint64_t lastId = ~uint64_t{0};
  CalibrationRange calibration;
  // Each benchmark's interval of its ticks per call, (high - low) / figure:
  // what the clock's moves are judged against.
  std::vector<double> tickIntervalWidths;
};

// What every pair of a run shares: the baseline, the warm-up, the
// counter's rate and how readings are serialised.
struct Pairing {
  SweepFn baseline = nullptr;
  Warmup warmup;
  double secondsPerTick = 0;
  Serialisation serialisation = Serialisation::Lfence;
};

// Warms fn and the baseline up (alternate batches, see Warmup; `id` names
// the benchmark, which needs none when it follows itself), then
// gives Google Benchmark batches of `calls` calls of fn, each counted as
// `calls` iterations with its time as theirs; after each a batch of the
// baseline at the same placement, in alternating order, for the ratio.
// When fn is the baseline, every pair is two batches of it.  An interrupted
// pair (see InterruptRule) is not counted and is timed again at the next
// placement; after MaxPairTries in a row the benchmark skips with an error
// that says so, and the result is `failed`.
PairedResult TimePaired(benchmark::State& state, const Batch& batch, SweepFn fn, uint32_t calls,
                        uint64_t id, const Pairing& pairing, const InterruptRule& rule,
                        RunTrail& trail);


