/*
 * Pins the arithmetic that turns raw timing samples into one printed table cell. RoundedDivide and
 * ShrinkGap are checked value by value, CombSort against std::sort, and ReduceSamples through the
 * text it writes, which CapturedWrites collects while a lambda runs. Samples builds the sets for
 * that last test, and its seeded shuffle gives the same order on every run.
 */
#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "measure.h"
#include "reduce.h"

namespace {

// Ties go to the even neighbour: 75 / 50 = 1.5 and 125 / 50 = 2.5 both give 2. Negative totals
// mirror this, so -25 / 50 = -0.5 gives 0.
TEST(RoundedDivide, RoundsPerCallValuesToNearestEven) {
  const struct {
    int64_t total;
    int64_t perCall;
  } cases[] = {
      {74, 1},   {75, 2},   {76, 2},   {125, 2},  {175, 4},         {25, 0},
      {-1, 0},   {-75, -2}, {-74, -1}, {-25, 0},  {-125, -2},       {0, 0},
      {5000, 100}, {int64_t{1} << 40, 21990232556}, {-(int64_t{1} << 40), -21990232556},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundedDivide(c.total, 50), c.perCall) << c.total;
}

TEST(CombSort, ShrinksThroughTheReferenceGaps) {
  const int32_t reference[] = {768, 590, 453, 347, 266, 204, 156, 119, 91, 69,
                               52,  39,  29,  21,  15,  11,  7,   4,   2,  1};
  int32_t gap = 1000;
  for (int32_t expected : reference) {
    gap = ShrinkGap(gap);
    EXPECT_EQ(gap, expected);
  }
  // The sequence must end at 1 and stay there: a gap of 0 would compare an element with itself.
  EXPECT_EQ(ShrinkGap(1), 1);
  EXPECT_EQ(ShrinkGap(2), 1);
}

TEST(CombSort, SortsAndTakesTwentyPassesWhenAlreadySorted) {
  std::mt19937 random(12345);
  std::vector<std::vector<int32_t>> inputs;
  std::vector<int32_t> values(1000);
  for (auto& v : values) v = static_cast<int32_t>(random());  // full range, signs mixed
  inputs.push_back(values);
  for (auto& v : values) v = static_cast<int32_t>(random() % 4) - 1;  // duplicate-heavy
  inputs.push_back(values);
  std::iota(values.rbegin(), values.rend(), -500);  // descending
  inputs.push_back(values);
  inputs.push_back({INT32_MAX, INT32_MIN, 0, -1, 1});
  inputs.push_back({42});
  for (auto input : inputs) {
    auto expected = input;
    std::sort(expected.begin(), expected.end());
    CombSort(input.data(), static_cast<int32_t>(input.size()));
    EXPECT_EQ(input, expected);
  }
  std::iota(values.begin(), values.end(), 0);
  // The reference table holds twenty gaps from 768 down to 1; a sorted input takes one pass at
  // each and no further pass at gap 1.
  EXPECT_EQ(CombSort(values.data(), 1000), 20u);
}

// Builds a sample set from groups of (count, value), shuffled, since the
// reduction sorts first.
SampleSet Samples(std::initializer_list<std::pair<int, int32_t>> groups) {
  std::vector<int32_t> values;
  for (const auto& [count, value] : groups) values.insert(values.end(), count, value);
  // Groups that add up to less than SampleCount are padded with INT32_MAX, which lies past the
  // scan's threshold: in the nine-digit case only 123456789 enters the mean.
  values.resize(SampleCount, INT32_MAX);
  std::shuffle(values.begin(), values.end(), std::mt19937(7));
  SampleSet set;
  std::copy(values.begin(), values.end(), set.values);
  set.count = SampleCount;
  return set;
}

// The mean starts at s[10], after the ten lowest, and stops at the first sample past the
// threshold: with s[10] = 1000, 1251 still counts, and (1000 + 1251) / 2 = 1125.5 prints as 1125.
TEST(ReduceSamples, PrintsTheTrimmedMeanAsOneCell) {
  const struct {
    const char* what;
    SampleSet samples;
    const char* cell;
  } cases[] = {
      {"equal samples", Samples({{1000, 137}}), "      137"},
      {"equal zeros", Samples({{1000, 0}}), "        0"},
      {"threshold 1251 accepted", Samples({{10, 0}, {1, 1000}, {1, 1251}, {988, 1252}}),
       "     1125"},
      {"1252 ends the scan", Samples({{10, 0}, {1, 1000}, {989, 1252}}), "     1000"},
      {"remainder dropped", Samples({{10, 0}, {1, 650}, {1, 651}, {988, 900}}), "      650"},
      {"ten lowest never count", Samples({{10, INT32_MIN}, {990, 300}}), "      300"},
      {"ten lowest never count", Samples({{10, 299}, {990, 300}}), "      300"},
      {"negative s[10] wraps below itself", Samples({{1000, -5}}), "        0"},
      {"s[10] = -858993460", Samples({{1000, -858993460}}), "        0"},
      // Below that the unsigned threshold lies above s[10]; the 990
      // accepted samples sum modulo 2^32 to 4294965514.
      {"s[10] = -858993461 sums wrapping", Samples({{1000, -858993461}}), "  4338349"},
      {"mean of nine digits is cut", Samples({{10, 0}, {1, 123456789}}), " 12345678"},
  };
  for (auto c : cases) {
    const auto writes = CapturedWrites([&] { ReduceSamples(c.samples); });
    ASSERT_EQ(writes.size(), 1u) << c.what;
    EXPECT_EQ(writes[0], c.cell) << c.what;
  }
}

}  // namespace
