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
// mean's interval from the spread of the repetitions, so that a run's
// repetitions, not its pairs, say how far another run may land.  The value
// is the geometric mean; with one repetition the interval is that point.
Estimate OverRepetitions(const std::vector<double>& values);

// Repetitions whose figures fall into two groups apart: sorted, split at
// their widest gap (in logarithms); two modes when each group holds at
// least two repetitions and a fifth of them, and the gap is at least
// ModeGap and four times as wide as the middle half of either group
// (repetitions that met both modes lie between them).
inline constexpr double ModeGap = 0.03;
struct Modes {
  bool found = false;
  double low = 0, high = 0;  // each group's geometric mean
  size_t lowCount = 0, highCount = 0;
};
Modes FindModes(const std::vector<double>& values);
// "two modes: 3.02 (4 of 10 repetitions) and 4.10 (6 of 10)".
std::string ModesText(const Modes& modes, int digits);
