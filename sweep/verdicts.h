// The run's verdicts on its own readings of the machine: the calibration
// at the start, the readings beside the benchmarks and the calibration at
// the end.  Made in one place, from the same figures, for the console and
// for the JSON file (the calibration/end row's label, which the report
// shows as it is).  Each verdict says which figures it touches:
//
//   ticks        follow the core clock, which a virtual machine's host and
//                the processor's own power management move;
//   core cycles  each row's ticks over the ticks per core cycle read beside
//                it: a change of clock does not move them, a thread that
//                shares the core does;
//   ratios       a routine's batches over the baseline's, paired at the same
//                placement: neither a change of clock nor a slow stretch
//                that touches both moves them.
//
// A reading that the machine cannot produce (a store limit below the
// fewest cycles its stores can take, a ticks-per-core-cycle reading far
// outside the run's own) is a spoilt reading: taken again, and if it stays
// spoilt set aside and said so, never judged as a finding.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Kinds of verdict, as the label and the console write them before a colon.
inline constexpr const char* VerdictOk = "ok";
inline constexpr const char* VerdictNote = "note";
inline constexpr const char* VerdictWarning = "warning";
inline constexpr const char* VerdictSpoilt = "spoilt";

struct Verdict {
  std::string kind, text;
};

// The limits of the rules.
// The floor (an empty routine timed as the copies are) above this many TSC
// ticks per call is of the order of a small copy.
inline constexpr double FloorLimitTicks = 10.0;
// Batches of N and 2N calls of memcpy at 2048 bytes differing per call by
// more than this share: taking the short loop from the long one does not
// leave the calls' own cost.
inline constexpr double LinearityLimit = 0.02;
// The store limit in core cycles moving by more than this share of its
// start between the start and the end.  The chain of adds that counts core
// cycles runs as fast beside another thread on the core, the stores do
// not.  (On this project's machine the limit read 32.8 to 33.7 core cycles
// in quiet processes and 41 to 44 in processes whose copies ran 1.6 times
// slower throughout.)
inline constexpr double StoreLimitMoveLimit = 0.10;
// A ticks-per-core-cycle reading beyond the run's own readings (their 2nd
// to 98th percentile and the start) by more than this share of them is
// spoilt; a store limit below this share of the fewest cycles the
// processor's stores can take is spoilt.
inline constexpr double SpoiltReadingMargin = 0.10;
inline constexpr double StoreBoundShare = 0.9;
// How many times a spoilt reading is taken again before it is set aside.
inline constexpr int SpoiltRetakes = 3;

// What one process read.  A figure of 0 is one not read.
struct ProcessReadings {
  double floorTicks = 0;               // calibration/floor's figure per call
  double linearityError = 0;           // signed; see LinearityLimit
  bool linearityRead = false;
  double startTicksPerCycle = 0;       // the calibration's, at the start
  // The readings beside the benchmarks: their 2nd and 98th percentile and
  // median (CalibrationRange), and how many there were.
  double lowTicksPerCycle = 0, highTicksPerCycle = 0, medianTicksPerCycle = 0;
  double endTicksPerCycle = 0;         // the end's reading, or what stands in for it
  double spoiltEndTicksPerCycle = 0;   // the end's reading set aside, or 0
  double storeWidthBytes = 0;          // the widest store's bytes
  double storeStartCycles = 0;         // store limit for 2048 bytes, at the start
  double storeEndCycles = 0;           // at the end (0 where set aside)
  double spoiltStoreEndCycles = 0;     // the end's store limit set aside, or 0
  double tickIntervalWidth = 0;        // the median over benchmarks of (high - low) / figure
};

// Whether `reading` of ticks per core cycle lies within what the run read
// beside its benchmarks and at its start, widened by SpoiltReadingMargin.
// Without readings beside benchmarks, the start alone bounds it.
bool PlausibleTicksPerCycle(const ProcessReadings& readings, double reading);

// The fewest core cycles that 2048 bytes of the widest stores can take:
// 2048 / width stores at the whole number of stores per cycle (at least
// one) that the start's store limit shows; 0 without a start.
double StoreCyclesBound(const ProcessReadings& readings);

// Whether a store limit of `cycles` for 2048 bytes is one the processor can
// produce (StoreCyclesBound, with StoreBoundShare for the counter's steps).
bool PlausibleStoreCycles(const ProcessReadings& readings, double cycles);

// The end's readings settled, in `readings` (whose start and readings
// beside the benchmarks are in): `perCycle`, the end's ticks per core
// cycle, taken again with `retakeClock` while it is not plausible, up to
// SpoiltRetakes times, and if it stays so set aside, the median of the
// readings beside the benchmarks (else the start) standing in for it; then
// the store limit's ticks from `storeTicks` (none if empty), over that
// clock, likewise.  Returns the store limit's ticks at the end (0: none).
double SettleEnd(ProcessReadings& readings, double perCycle,
                 const std::function<double()>& retakeClock,
                 const std::function<double()>& storeTicks);

// The verdicts of a run of these processes (one for a run in this
// process), in a fixed order: floor, linearity, the spoilt readings, the
// store limit, the clock.  Over several processes a rule that holds in all
// of them is one "ok" with the range of their figures; one that fails is
// said for each process it fails in ("process 2 of 4: ...").
std::vector<Verdict> JudgeRun(const std::vector<ProcessReadings>& processes);

// The verdicts as the calibration/end row's label holds them: one line
// each, "KIND: TEXT", lines joined by "\n"; and back.
std::string VerdictLabel(const std::vector<Verdict>& verdicts);
std::vector<Verdict> ParseVerdictLabel(const std::string& label);

// Whether any verdict is a warning or a spoilt reading.
bool AnyWarning(const std::vector<Verdict>& verdicts);
