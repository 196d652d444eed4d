/*
 * Turns repeated timings into estimates with 95% intervals, and decides whether a set of them
 * falls into two levels. Within a run, FiguresOfPairs sums paired timings into blocks and
 * resamples those. Across repetitions, the Student functions work on logarithms, so errors are
 * factors and a mean is geometric. FindModes splits sorted logarithms at their widest gap and
 * holds the result to a limit simulated with the same WidestGap. The random generators are seeded
 * from counts alone, so equal input gives equal output.
 */
#include "statistic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

// Reorders `values` and needs at least one. The index is cut to the last element, so a share of 1
// gives the largest; 0.5 of 10 values picks index 5 in sorted order.
double Percentile(std::vector<double>& values, double share) {
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * values.size()));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

// Student's t for a two-sided 95% interval with `df` degrees of freedom.
double StudentT95(size_t df) {
  static constexpr double Table[] = {12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306,
                                     2.262,  2.228, 2.201, 2.179, 2.160, 2.145, 2.131, 2.120,
                                     2.110,  2.101, 2.093, 2.086, 2.080, 2.074, 2.069, 2.064,
                                     2.060,  2.056, 2.052, 2.048, 2.045, 2.042};
  if (df == 0) return 0;
  // Entry 0 is for df 1: five repetitions have df 4 and get 2.776.
  if (df <= std::size(Table)) return Table[df - 1];
  return df <= 60 ? 2.000 : df <= 120 ? 1.980 : 1.960;
}

}  // namespace

PairedFigures FiguresOfPairs(const std::vector<int64_t>& own, const std::vector<int64_t>& other,
                             uint32_t calls) {
  PairedFigures figures;
  const size_t pairs = std::min(own.size(), other.size());
  // With no pairs there would be no block to draw from, and with no calls the divisions below
  // would be by zero.
  if (pairs == 0 || calls == 0) return figures;
  // Each block's sums, the pairs in order.
  const size_t blocks = std::min(pairs, PairBlocks);
  std::vector<double> ownSums(blocks, 0), otherSums(blocks, 0), batches(blocks, 0);
  for (size_t i = 0; i < pairs; ++i) {
    // Blocks are runs of neighbouring pairs, so slow drift stays within a block when resampled. 10
    // pairs in 4 blocks fall 3, 2, 3, 2; as blocks never exceed pairs, none is empty.
    const size_t block = i * blocks / pairs;
    ownSums[block] += static_cast<double>(own[i]);
    otherSums[block] += static_cast<double>(other[i]);
    batches[block] += 1;
  }
  // Divides totals by totals, so a block weighs by its pairs, and one picked twice counts twice.
  const auto figuresOf = [&](const std::vector<size_t>& pick, double& cycles, double& baseline) {
    double ownTotal = 0, otherTotal = 0, count = 0;
    for (const size_t block : pick) {
      ownTotal += ownSums[block];
      otherTotal += otherSums[block];
      count += batches[block];
    }
    cycles = ownTotal / (count * calls);
    baseline = otherTotal / (count * calls);
  };
  std::vector<size_t> all(blocks);
  for (size_t i = 0; i < blocks; ++i) all[i] = i;
  figuresOf(all, figures.cycles.value, figures.baseline.value);
  const auto ratioOf = [](double cycles, double baseline) {
    return baseline > 0 ? cycles / baseline : 0.0;
  };
  figures.ratio.value = ratioOf(figures.cycles.value, figures.baseline.value);

  std::mt19937_64 random(pairs * 0x9e3779b97f4a7c15ull);
  std::uniform_int_distribution<size_t> anyBlock(0, blocks - 1);
  std::vector<double> cycles, baseline, ratio;
  std::vector<size_t> pick(blocks);
  for (int round = 0; round < BootstrapRounds; ++round) {
    // Drawn with replacement. One pick serves both sides, which keeps pairs together, so noise
    // common to both largely cancels in the ratio.
    for (size_t& block : pick) block = anyBlock(random);
    double c, b;
    figuresOf(pick, c, b);
    cycles.push_back(c);
    baseline.push_back(b);
    ratio.push_back(ratioOf(c, b));
  }
  for (auto [estimate, values] : {std::pair{&figures.cycles, &cycles},
                                  std::pair{&figures.baseline, &baseline},
                                  std::pair{&figures.ratio, &ratio}}) {
    // The resampled percentiles can miss the estimate itself; min and max keep it inside its
    // interval.
    estimate->low = std::min(estimate->value, Percentile(*values, 0.025));
    estimate->high = std::max(estimate->value, Percentile(*values, 0.975));
  }
  return figures;
}

namespace {

// Student's t interval on the logarithms of the values, its half-width
// t * s * sqrt(share(n)).
Estimate StudentOnLogs(const std::vector<double>& values, double (*share)(double)) {
  // Values of zero or below have no logarithm and are dropped, so n counts only the rest. 1 and 4
  // give an estimate of 2.
  std::vector<double> logs;
  for (const double value : values)
    if (value > 0) logs.push_back(std::log(value));
  if (logs.empty()) return {};
  double mean = 0;
  for (const double x : logs) mean += x;
  mean /= static_cast<double>(logs.size());
  double squares = 0;
  for (const double x : logs) squares += (x - mean) * (x - mean);
  const size_t n = logs.size();
  const double count = static_cast<double>(n);
  const double half =
      n > 1 ? StudentT95(n - 1) * std::sqrt(squares / (count - 1) * share(count)) : 0;
  return {std::exp(mean), std::exp(mean - half), std::exp(mean + half)};
}

}  // namespace

Estimate OverRepetitions(const std::vector<double>& values) {
  return StudentOnLogs(values, [](double n) { return 1 / n; });
}

// The interval in which one further repetition would fall, not the mean: the added 1 is that
// repetition's own scatter. For n = 4 the factor on t * s is sqrt(1.25), against sqrt(0.25) in
// OverRepetitions.
Estimate PredictionOverRepetitions(const std::vector<double>& values) {
  size_t positive = 0;
  for (const double value : values) positive += value > 0;
  // One value has no scatter to measure, and StudentOnLogs would give it an interval of zero
  // width.
  if (positive < 2) return {};
  return StudentOnLogs(values, [](double n) { return 1 + 1 / n; });
}

namespace {

// The split of sorted logarithms at their widest gap, with the statistic
// that FindModes holds to ModeSpreadLimit: 0 where the split leaves a group
// under a fifth of the figures.
struct Split {
  size_t at = 0;       // the first of the upper group
  double gap = 0;      // logs[at] - logs[at - 1]
  double spread = 0;   // gap over the wider middle half (infinite where both are 0)
};

// `logs` must be sorted. Fewer than four leave the spread at 0, which FindModes takes as no split.
Split WidestGap(const std::vector<double>& logs) {
  Split split;
  const size_t n = logs.size();
  if (n < 4) return split;
  split.at = 1;
  for (size_t i = 2; i < n; ++i)
    if (logs[i] - logs[i - 1] > logs[split.at] - logs[split.at - 1]) split.at = i;
  split.gap = logs[split.at] - logs[split.at - 1];
  // A fifth of n, rounded up: 2 of 10, 3 of 11.
  const size_t least = std::max<size_t>(1, (n + 4) / 5);
  if (split.at < least || n - split.at < least) return split;
  // Each group's middle half (a group of one has none).
  const auto middleHalf = [&](size_t from, size_t to) {
    const size_t count = to - from;
    if (count < 2) return 0.0;
    // Drops a quarter at each end: of 8 values it spans indexes 2 to 5, the -1 applying only when
    // the count divides by 4.
    return logs[from + (3 * count) / 4 - (count % 4 == 0)] - logs[from + count / 4];
  };
  const double wider = std::max(middleHalf(0, split.at), middleHalf(split.at, n));
  split.spread = wider > 0 ? split.gap / wider : HUGE_VAL;
  return split;
}

}  // namespace

// The spread that one-level normal samples of size n exceed in about 1 of 200 cases, and at least
// 4. Spread is a ratio of distances, so the standard normal stands for any mean and deviation.
double ModeSpreadLimit(size_t n) {
  static std::vector<double> limits;  // by n, 0 until drawn
  if (n >= limits.size()) limits.resize(n + 1, 0);
  if (limits[n] > 0) return limits[n];
  std::mt19937_64 random(n * 0x9e3779b97f4a7c15ull + 1);
  std::normal_distribution<double> normal;
  std::vector<double> spreads, logs(n);
  for (int trial = 0; trial < ModeTrials; ++trial) {
    for (double& x : logs) x = normal(random);
    std::sort(logs.begin(), logs.end());
    spreads.push_back(WidestGap(logs).spread);
  }
  return limits[n] = std::max(4.0, Percentile(spreads, 0.995));
}

Modes FindModes(const std::vector<double>& values) {
  std::vector<double> logs;
  for (const double value : values)
    if (value > 0) logs.push_back(std::log(value));
  std::sort(logs.begin(), logs.end());
  Modes modes;
  const size_t n = logs.size();
  const Split split = WidestGap(logs);
  // The gap is tested too because equal values give an infinite spread with a gap of 0. The limit
  // comes last, since its first call for an n runs all the trials.
  if (split.spread == 0 || split.gap < std::log1p(ModeGap) ||
      split.spread <= ModeSpreadLimit(n))
    return modes;
  const auto geometricMean = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += logs[i];
    return std::exp(sum / static_cast<double>(to - from));
  };
  modes.found = true;
  modes.low = geometricMean(0, split.at);
  modes.high = geometricMean(split.at, n);
  modes.lowLeast = std::exp(logs[0]);
  modes.lowMost = std::exp(logs[split.at - 1]);
  modes.highLeast = std::exp(logs[split.at]);
  modes.highMost = std::exp(logs[n - 1]);
  modes.lowCount = split.at;
  modes.highCount = n - split.at;
  return modes;
}

std::string ModesText(const Modes& modes, int digits, const char* unit) {
  // Ends that print alike are shown once: with 2 digits, 1.021 and 1.024 become "1.02", while 1.31
  // and 1.35 become "1.31-1.35".
  const auto level = [&](double least, double most) {
    char one[40], other[40];
    std::snprintf(one, sizeof one, "%.*f", digits, least);
    std::snprintf(other, sizeof other, "%.*f", digits, most);
    return std::string(one) == other ? std::string(one) : std::string(one) + "-" + other;
  };
  const size_t n = modes.lowCount + modes.highCount;
  return "two levels: " + std::to_string(modes.lowCount) + " of " + std::to_string(n) + " " +
         unit + " at " + level(modes.lowLeast, modes.lowMost) + ", " +
         std::to_string(modes.highCount) + " at " + level(modes.highLeast, modes.highMost);
}
