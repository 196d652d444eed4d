/*
 * Judges whether a run's readings can be relied on and words the findings as verdicts. SettleEnd
 * comes first for a process: it retakes implausible end readings and records each as settled or
 * spoilt. JudgeRun then passes the readings of the processes through five rules, which append to
 * one list and skip a process that lacks the reading they need. VerdictLabel and ParseVerdictLabel
 * carry that list through a single string and back.
 */
#include "verdicts.h"

#include "benchmarks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

std::string Percent(double share) { return Fixed(100 * share, 1) + "%"; }

// "process I of N: " before a verdict of one process of several, else "".
std::string Whose(size_t index, size_t count) {
  // The index counts from zero and the text from one.
  return count > 1 ? "process " + std::to_string(index + 1) + " of " + std::to_string(count) + ": "
                   : "";
}

// " (of N processes, LOW to HIGH)" of the figures, for an ok over several;
// "" for one.
std::string Over(const char* what, const std::vector<double>& values, int digits,
                 const std::string& unit = "") {
  if (values.size() < 2) return "";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return " (" + std::string(what) + " " + std::to_string(values.size()) + " processes, " +
         Fixed(*low, digits) + unit + " to " + Fixed(*high, digits) + unit + ")";
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double value : values) sum += value;
  // An empty list gives 0 rather than a division by zero.
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The lowest and highest ticks per core cycle a process read: beside its
// benchmarks, at its start and (where it stood) at its end.
std::pair<double, double> ClockRange(const ProcessReadings& p) {
  double low = p.startTicksPerCycle, high = p.startTicksPerCycle;
  for (const double value : {p.lowTicksPerCycle, p.highTicksPerCycle, p.endTicksPerCycle}) {
    // Zero means not read. Skipping it keeps it from becoming the low end, and a start of zero
    // gives way to the first positive value, so a low of 0 comes back only when nothing was read.
    if (value <= 0) continue;
    low = low > 0 ? std::min(low, value) : value;
    high = std::max(high, value);
  }
  return {low, high};
}

// Each rule adds its verdicts of the run's processes to `out`.
void Floor(const std::vector<ProcessReadings>& run, std::vector<Verdict>& out) {
  std::vector<double> floors;
  bool warned = false;
  for (size_t i = 0; i < run.size(); ++i) {
    const ProcessReadings& p = run[i];
    // A process without a floor neither warns nor enters the mean, so a run in which none was read
    // gets no verdict here, not even an ok.
    if (p.floorTicks <= 0) continue;
    floors.push_back(p.floorTicks);
    if (p.floorTicks <= FloorLimitTicks) continue;
    warned = true;
    out.push_back({VerdictWarning,
                   Whose(i, run.size()) + "calibration floor " + Fixed(p.floorTicks, 2) +
                       " TSC ticks per call, above " + Fixed(FloorLimitTicks, 0) +
                       ": the harness adds to every call as much as a small copy takes, so the "
                       "ticks, core cycles and ratios of copies of a few hundred bytes and less "
                       "measure mostly the harness; pin copysweep to a quiet core (taskset -c N)"});
  }
  // One ok speaks for the whole run, so a single process over the limit withholds it.
  if (!warned && !floors.empty())
    out.push_back({VerdictOk, "calibration floor " + Fixed(Mean(floors), 2) +
                                  " TSC ticks per call" + Over("the mean of", floors, 2) +
                                  ": what the harness adds to every call, from calibration/"
                                  "floor's row, timed as the copies are"});
}

void Linearity(const std::vector<ProcessReadings>& run, std::vector<Verdict>& out) {
  std::vector<double> errors;
  bool warned = false;
  for (size_t i = 0; i < run.size(); ++i) {
    const ProcessReadings& p = run[i];
    if (!p.linearityRead) continue;
    // Only the size of the error counts: doubling the batch may make a call look dearer or
    // cheaper.
    const double error = std::abs(p.linearityError);
    // Stored in percent for the text, while the limit is compared as a share: 0.012 is stored as
    // 1.2.
    errors.push_back(100 * error);
    if (error <= LinearityLimit) continue;
    warned = true;
    out.push_back({VerdictWarning,
                   Whose(i, run.size()) + "linearity error " + Percent(error) + ", above " +
                       Percent(LinearityLimit) +
                       ": memcpy's cost per call at 2048 bytes differs between batches of N and "
                       "2N calls, so taking the short loop from the long one leaves more or less "
                       "than the calls' own cost: ticks and core cycles are touched by up to "
                       "that much, beyond their intervals, ratios (whose paired batches are of "
                       "one length) less; pin copysweep to a quiet core (taskset -c N) and run "
                       "it again"});
  }
  if (!warned && !errors.empty())
    out.push_back({VerdictOk, "linearity error " +
                                  Fixed(*std::max_element(errors.begin(), errors.end()), 1) + "%" +
                                  Over("the most of", errors, 1, "%") + ", within " +
                                  Percent(LinearityLimit)});
}

void Spoilt(const std::vector<ProcessReadings>& run, std::vector<Verdict>& out) {
  for (size_t i = 0; i < run.size(); ++i) {
    const ProcessReadings& p = run[i];
    // SettleEnd sets this only after its last retake failed too; the median named in the text is
    // what it put into endTicksPerCycle.
    if (p.spoiltEndTicksPerCycle > 0)
      out.push_back({VerdictSpoilt,
                     Whose(i, run.size()) + "a spoilt reading: " +
                         Fixed(p.spoiltEndTicksPerCycle, 4) +
                         " TSC ticks per core cycle at the end, outside what the run read "
                         "beside its benchmarks (" + Fixed(p.lowTicksPerCycle, 4) + " to " +
                         Fixed(p.highTicksPerCycle, 4) + ") also when taken again " +
                         std::to_string(SpoiltRetakes) +
                         " times: set aside, not a finding; the median of those readings, " +
                         Fixed(p.endTicksPerCycle, 4) + ", stands in for it at the end"});
    if (p.spoiltStoreEndCycles > 0) {
      const double stores = p.storeWidthBytes > 0 ? 2048 / p.storeWidthBytes : 0;
      // Cannot be zero for a reading that SettleEnd set aside, since without a bound every
      // positive reading passes; the division by it below relies on that. Dividing the stores by
      // the bound gives back the whole stores per cycle: 64 stores over a bound of 32 print as 2.
      const double bound = StoreCyclesBound(p);
      out.push_back({VerdictSpoilt,
                     Whose(i, run.size()) + "a spoilt reading: the store limit at the end read " +
                         Fixed(p.spoiltStoreEndCycles, 1) +
                         " core cycles for 2048 bytes, below the " + Fixed(bound, 1) + " that " +
                         Fixed(stores, 0) + " stores of " + Fixed(p.storeWidthBytes, 0) +
                         " bytes take at the " + Fixed(stores / bound, 0) +
                         " per cycle the start's reading (" + Fixed(p.storeStartCycles, 1) +
                         ") shows, also when taken again " + std::to_string(SpoiltRetakes) +
                         " times: set aside, not a finding; the store limit's move is not "
                         "judged"});
    }
  }
}

void StoreLimit(const std::vector<ProcessReadings>& run,  std::vector<Verdict>& out) {
  std::vector<double> cycles, moves;
  bool warned = false;
  for (size_t i = 0; i < run.size(); ++i) {
    const ProcessReadings& p = run[i];
    // SettleEnd does not write storeEndCycles when the end's reading was spoilt, so such a process
    // is not judged on a move here; Spoilt reports it instead.
    if (p.storeStartCycles <= 0 || p.storeEndCycles <= 0) continue;
    // Relative to the start and without sign: 40 cycles at the start and 42 at the end are a move
    // of 5%, as are 40 and 38.
    const double moved = std::abs(p.storeEndCycles - p.storeStartCycles) / p.storeStartCycles;
    cycles.insert(cycles.end(), {p.storeStartCycles, p.storeEndCycles});
    moves.push_back(moved);
    if (moved <= StoreLimitMoveLimit) continue;
    warned = true;
    out.push_back(
        {VerdictWarning,
         Whose(i, run.size()) + "the store limit moved " + Percent(moved) +
             " between the start and the end of the run (" + Fixed(p.storeStartCycles, 1) +
             " and " + Fixed(p.storeEndCycles, 1) +
             " core cycles for 2048 bytes), which a change of clock does not do: most likely "
             "another thread shared this core for part of the run (on a virtual machine, maybe "
             "the host's), slowing each routine by its own share; every figure is touched, "
             "ratios too: run it again on a quiet core (taskset -c N), or over several "
             "processes (--processes)"});
  }
  // The minimum and maximum below need at least one value, which a non-empty moves guarantees for
  // cycles as well.
  if (warned || moves.empty()) return;
  const auto [low, high] = std::minmax_element(cycles.begin(), cycles.end());
  out.push_back({VerdictOk, "the store limit held: " + Fixed(*low, 1) + " to " + Fixed(*high, 1) +
                                " core cycles for 2048 bytes at the start and the end" +
                                (moves.size() > 1 ? " of " + std::to_string(moves.size()) +
                                                        " processes"
                                                  : std::string()) +
                                ", at most " +
                                Percent(*std::max_element(moves.begin(), moves.end())) +
                                " apart, within " + Percent(StoreLimitMoveLimit)});
}

// The clock touches ticks alone: a note where it moved more than the ticks'
// own intervals are wide, so that ticks of benchmarks timed apart differ by
// more than their intervals allow.
void Clock(const std::vector<ProcessReadings>& run, std::vector<Verdict>& out) {
  // low, high and width span all judged processes and serve the text; whether the clock moved is
  // decided within each process, so two processes at different but steady clocks count as none
  // moved.
  double low = 0, high = 0, width = 0;
  size_t moved = 0, judged = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    const ProcessReadings& p = run[i];
    const auto [own, ownHigh] = ClockRange(p);
    if (own <= 0) continue;
    ++judged;
    low = low > 0 ? std::min(low, own) : own;
    high = std::max(high, ownHigh);
    width = std::max(width, p.tickIntervalWidth);
    // A process is held to its own interval width, or to 3% where it has none. With a range of
    // 2.00 to 2.10 the move is 5%, which exceeds 3% but not a width of 6%.
    const double limit = p.tickIntervalWidth > 0 ? p.tickIntervalWidth : 0.03;
    if (ownHigh / own - 1 > limit) ++moved;
  }
  if (judged == 0) return;
  const std::string range = Fixed(low, 4) + " to " + Fixed(high, 4) +
                            " TSC ticks per core cycle (" + Percent(high / low - 1) + ")";
  // Names the widest of the widths, though each process was compared with its own.
  const std::string intervals =
      width > 0 ? "the ticks' own intervals (" + std::string(run.size() > 1 ? "widest " : "") +
                      "median width " + Percent(width) + ")"
                : std::string("3%");
  if (moved == 0) {
    out.push_back({VerdictOk, "the core clock held: " + range + ", within " + intervals});
    return;
  }
  out.push_back(
      {VerdictNote,
       "ticks only: the core clock ranged from " + range +
           (run.size() > 1 ? ", within a process more than " : ", more than ") + intervals +
           (run.size() > 1 ? " in " + std::to_string(moved) + " of " + std::to_string(judged) +
                                 " processes"
                           : std::string()) +
           ": ticks of benchmarks timed apart differ by the clock; core cycles (ticks over the "
           "clock read beside each row) and ratios (paired batches) are not touched"});
}

}  // namespace

// Judges by the start's reading and those beside the benchmarks, not by endTicksPerCycle, which is
// what SettleEnd is still deciding.
bool PlausibleTicksPerCycle(const ProcessReadings& p, double reading) {
  if (reading <= 0) return false;
  double low = p.startTicksPerCycle, high = p.startTicksPerCycle;
  // A start of zero must not hold the low end down, or no reading could be too low.
  if (p.lowTicksPerCycle > 0) low = low > 0 ? std::min(low, p.lowTicksPerCycle) : p.lowTicksPerCycle;
  high = std::max(high, p.highTicksPerCycle);
  if (low <= 0) return true;  // nothing to judge it by
  // The margin widens the range on both sides, so that a reading just past what was seen still
  // counts.
  return reading >= low * (1 - SpoiltReadingMargin) && reading <= high * (1 + SpoiltReadingMargin);
}

// The fewest core cycles that storing 2048 bytes should take, at the whole number of stores per
// cycle nearest to the start's reading. With 32-byte stores there are 64; a start of 33 cycles
// gives 1.94, rounded to 2, and a bound of 32. Zero means there is no bound.
double StoreCyclesBound(const ProcessReadings& p) {
  if (p.storeWidthBytes <= 0 || p.storeStartCycles <= 0) return 0;
  const double stores = 2048 / p.storeWidthBytes;
  // At least one, since a slow start would round to zero and be divided by: 64 stores in 200
  // cycles are 0.32.
  const double perCycle = std::max(1.0, std::round(stores / p.storeStartCycles));
  return stores / perCycle;
}

bool PlausibleStoreCycles(const ProcessReadings& p, double cycles) {
  // Only a reading that is too fast is refused. A slow one passes, since a busy core can cause it,
  // and StoreLimit then reports the move. With a bound of 0 any positive reading passes.
  return cycles > 0 && cycles >= StoreBoundShare * StoreCyclesBound(p);
}

// Settles the clock first, because the store reading is turned into core cycles by dividing by it.
// Returns the ticks of the last store reading, even one set aside, or 0 if none was taken.
double SettleEnd(ProcessReadings& r, double perCycle, const std::function<double()>& retakeClock,
                 const std::function<double()>& storeTicks) {
  // The reading passed in is tried first, so the clock is retaken at most SpoiltRetakes times and
  // not at all when it is plausible.
  for (int retake = 0; retake < SpoiltRetakes && !PlausibleTicksPerCycle(r, perCycle); ++retake)
    perCycle = retakeClock();
  if (!PlausibleTicksPerCycle(r, perCycle)) {
    r.spoiltEndTicksPerCycle = perCycle;
    perCycle = r.medianTicksPerCycle > 0 ? r.medianTicksPerCycle : r.startTicksPerCycle;
  }
  r.endTicksPerCycle = perCycle;
  // An empty storeTicks means there is no store limit to read, and without a positive clock its
  // ticks could not become cycles.
  if (!storeTicks || perCycle <= 0) return 0;
  double ticks = storeTicks();
  for (int retake = 0; retake < SpoiltRetakes && !PlausibleStoreCycles(r, ticks / perCycle);
       ++retake)
    ticks = storeTicks();
  // The loop ends on a plausible reading or when the retakes run out, so the last one is tested
  // again to tell which.
  if (PlausibleStoreCycles(r, ticks / perCycle)) {
    r.storeEndCycles = ticks / perCycle;
  } else {
    r.spoiltStoreEndCycles = ticks / perCycle;
  }
  return ticks;
}

// The order of the calls is the order of the verdicts. An empty list of processes gives no
// verdicts.
std::vector<Verdict> JudgeRun(const std::vector<ProcessReadings>& processes) {
  std::vector<Verdict> out;
  Floor(processes, out);
  Linearity(processes, out);
  Spoilt(processes, out);
  StoreLimit(processes, out);
  Clock(processes, out);
  return out;
}

// One "kind: text" line for each verdict, with no newline after the last. A newline within a text
// would split it when the label is parsed.
std::string VerdictLabel(const std::vector<Verdict>& verdicts) {
  std::string label;
  for (const Verdict& verdict : verdicts)
    label += (label.empty() ? "" : "\n") + verdict.kind + ": " + verdict.text;
  return label;
}

std::vector<Verdict> ParseVerdictLabel(const std::string& label) {
  std::vector<Verdict> out;
  size_t at = 0;
  while (at < label.size()) {
    size_t end = label.find('\n', at);
    if (end == std::string::npos) end = label.size();
    const std::string line = label.substr(at, end - at);
    // Split at the first ": " only, because the texts contain more of them; a kind must therefore
    // contain none. A line without one is dropped.
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) out.push_back({line.substr(0, colon), line.substr(colon + 2)});
    // Steps over the newline; after the last line this lies past the end and stops the loop.
    at = end + 1;
  }
  return out;
}

// A spoilt reading counts as a warning here, while a note, such as the one on a moving clock, does
// not.
bool AnyWarning(const std::vector<Verdict>& verdicts) {
  return std::any_of(verdicts.begin(), verdicts.end(), [](const Verdict& v) {
    return v.kind == VerdictWarning || v.kind == VerdictSpoilt;
  });
}
