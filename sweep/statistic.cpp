#include "statistic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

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
  if (df <= std::size(Table)) return Table[df - 1];
  return df <= 60 ? 2.000 : df <= 120 ? 1.980 : 1.960;
}

}  // namespace

PairedFigures FiguresOfPairs(const std::vector<int64_t>& own, const std::vector<int64_t>& other,
                             uint32_t calls) {
  PairedFigures figures;
  const size_t pairs = std::min(own.size(), other.size());
  if (pairs == 0 || calls == 0) return figures;
  // Each block's sums, the pairs in order.
  const size_t blocks = std::min(pairs, PairBlocks);
  std::vector<double> ownSums(blocks, 0), otherSums(blocks, 0), batches(blocks, 0);
  for (size_t i = 0; i < pairs; ++i) {
    const size_t block = i * blocks / pairs;
    ownSums[block] += static_cast<double>(own[i]);
    otherSums[block] += static_cast<double>(other[i]);
    batches[block] += 1;
  }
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
    estimate->low = std::min(estimate->value, Percentile(*values, 0.025));
    estimate->high = std::max(estimate->value, Percentile(*values, 0.975));
  }
  return figures;
}

namespace {

// Student's t interval on the logarithms of the values, its half-width
// t * s * sqrt(share(n)).
Estimate StudentOnLogs(const std::vector<double>& values, double (*share)(double)) {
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

Estimate PredictionOverRepetitions(const std::vector<double>& values) {
  size_t positive = 0;
  for (const double value : values) positive += value > 0;
  if (positive < 2) return {};
  return StudentOnLogs(values, [](double n) { return 1 + 1 / n; });
}

Modes FindModes(const std::vector<double>& values) {
  std::vector<double> logs;
  for (const double value : values)
    if (value > 0) logs.push_back(std::log(value));
  std::sort(logs.begin(), logs.end());
  Modes modes;
  const size_t n = logs.size();
  if (n < 4) return modes;
  size_t split = 1;  // the first of the upper group
  for (size_t i = 2; i < n; ++i)
    if (logs[i] - logs[i - 1] > logs[split] - logs[split - 1]) split = i;
  const double gap = logs[split] - logs[split - 1];
  // Each group's middle half: repetitions that met both modes land between
  // them, at the groups' near ends, and do not make one mode of two.
  const auto middleHalf = [&](size_t from, size_t to) {
    const size_t count = to - from;
    return logs[from + (3 * count) / 4 - (count % 4 == 0)] - logs[from + count / 4];
  };
  const size_t least = std::max<size_t>(2, (n + 4) / 5);
  if (split < least || n - split < least || gap < std::log1p(ModeGap) ||
      gap < 4 * std::max(middleHalf(0, split), middleHalf(split, n)))
    return modes;
  const auto geometricMean = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += logs[i];
    return std::exp(sum / static_cast<double>(to - from));
  };
  modes.found = true;
  modes.low = geometricMean(0, split);
  modes.high = geometricMean(split, n);
  modes.lowCount = split;
  modes.highCount = n - split;
  return modes;
}

std::string ModesText(const Modes& modes, int digits) {
  char text[160];
  const size_t n = modes.lowCount + modes.highCount;
  std::snprintf(text, sizeof text, "two modes: %.*f (%zu of %zu repetitions) and %.*f (%zu of %zu)",
                digits, modes.low, modes.lowCount, n, digits, modes.high, modes.highCount, n);
  return text;
}
