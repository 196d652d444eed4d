// How a benchmark's pairs of batches become its figures, and how sure they
// are.  One statistic throughout: a routine's ticks per call is the mean
// over its timed batches, the baseline's the mean over the batches paired
// with them, and the ratio to the baseline is the one over the other, so
// that the ratio a row shows is always its cycles over its baseline_cycles.
// No figure is picked by the routine's own speed, and no minimum of
// differences is ever a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A figure and its 95% interval.
struct Estimate {
  double value = 0, low = 0, high = 0;
};

struct PairedFigures {
  Estimate cycles;    // the routine's ticks per call
  Estimate baseline;  // the baseline's ticks per call in the same pairs
  Estimate ratio;     // cycles over baseline
};

// The figures of pairs timed in this order, `own[i]` the routine's ticks
// of pair i and `other[i]` the baseline's, each batch of `calls` calls.
// The interval is a bootstrap over blocks of consecutive pairs (the pairs
// of one stretch of time share the machine's state, so that they are not
// independent draws; the blocks are): PairBlocks blocks, or one pair a block
// when there are fewer pairs, resampled BootstrapRounds times with a fixed
// seed, the 2.5th and 97.5th percentiles of the resampled figures.  One
// pair says nothing of how far it may be: its interval is its point.
inline constexpr size_t PairBlocks = 20;
inline constexpr int BootstrapRounds = 2000;
PairedFigures FiguresOfPairs(const std::vector<int64_t>& own, const std::vector<int64_t>& other,
                             uint32_t calls);

// The mean of the figures of repetitions and its 95% interval: Student's t
// on their logarithms (a figure and its reciprocal are alike sure), the
// mean's interval from the spread of the repetitions: how far the mean of
// the repetitions may be, not where another run lands (for that,
// PredictionOverRepetitions).  The value is the geometric mean; with one
// repetition the interval is that point.
Estimate OverRepetitions(const std::vector<double>& values);

// Where another run of the same command may put its figure: Student's
// prediction interval on the logarithms, the geometric mean times or over
// exp(t * s * sqrt(1 + 1/n)), as for one more repetition.  The mean of
// another run's n repetitions would need only sqrt(2/n) in place of
// sqrt(1 + 1/n), were runs as alike as the processes within one; on this
// project's machine they are not (the host moves between runs), and the
// narrower interval held another run's _mean ratio in 90% of cells where
// this one held 94.5% (docs/method.md).  Value 0 with fewer than two.
Estimate PredictionOverRepetitions(const std::vector<double>& values);

// Figures (of processes, or of repetitions in one process) that fall into
// two levels: sorted, split at their widest gap (in logarithms); two levels
// when each group holds a fifth of them (at least one), the gap is at least
// ModeGap, and the gap over the wider of the two groups' middle halves
// (figures that met both levels lie between them, at the groups' near ends)
// passes ModeSpreadLimit(n).  That limit is what n figures of one level
// pass less than once in 200: the 99.5th percentile of the same statistic
// over ModeTrials seeded draws of n normal figures, and never below 4.
// So one low figure in four is a level only where the other three lie
// far closer together than a gap between one and three normal figures
// ever is.
inline constexpr double ModeGap = 0.03;
inline constexpr int ModeTrials = 20000;
double ModeSpreadLimit(size_t n);
struct Modes {
  bool found = false;
  double low = 0, high = 0;  // each group's geometric mean
  double lowLeast = 0, lowMost = 0, highLeast = 0, highMost = 0;  // each group's range
  size_t lowCount = 0, highCount = 0;
};
Modes FindModes(const std::vector<double>& values);
// "two levels: 8 of 40 processes at 2.93, 30 at 3.80-4.00": each level its
// count and its range (one figure where the range rounds to one); `unit`
// what the figures are of.
std::string ModesText(const Modes& modes, int digits, const char* unit);
