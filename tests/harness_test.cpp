#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "catalogue.h"
#include "measure.h"
#include "serialisation.h"

namespace {

TEST(SourceText, HoldsTheTextItsNulAndZeros) {
  BuildSourceText();
  std::memset(DestBuffer, 0xEE, sizeof Region.dest);
  BuildSourceText();  // a second build gives the same region
  EXPECT_TRUE(std::all_of(std::begin(Region.dest), std::end(Region.dest),
                          [](unsigned char b) { return b == 0xEE; }));
  const char* text = reinterpret_cast<const char*>(SourceText);
  for (int unit = 0; unit < 127; ++unit)
    ASSERT_EQ(std::string(text + 16 * unit, 16), "A 16 bytes text.") << unit;
  EXPECT_EQ(std::string(text + 2032, 16), "A 16 bytes t++++");
  EXPECT_TRUE(std::all_of(SourceText + 2048, SourceText + sizeof Region.source,
                          [](unsigned char b) { return b == 0; }));
}

TEST(Region, DestinationFollowsTheSourceOn16ByteBoundaries) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(SourceText) % 16, 0u);
  EXPECT_EQ(DestBuffer - SourceText, 2112);
}

// The timed loop calls the routine with the cell's own addresses and count:
// afterwards the destination holds exactly the copied bytes.
template <auto Routine, uint32_t DestOffset, uint32_t SourceOffset>
void ExpectCellCopies(uint32_t copied) {
  BuildSourceText();
  std::memset(DestBuffer, 0xEE, sizeof Region.dest);
  Samples.count = 0;
  MeasureCell<Routine, DestOffset, SourceOffset>();
  EXPECT_EQ(Samples.count, SampleCount);
  EXPECT_EQ(std::memcmp(DestBuffer + DestOffset, SourceText + SourceOffset, copied), 0);
  const auto untouched = [](unsigned char b) { return b == 0xEE; };
  EXPECT_TRUE(std::all_of(DestBuffer, DestBuffer + DestOffset, untouched));
  EXPECT_TRUE(std::all_of(DestBuffer + DestOffset + copied, std::end(Region.dest), untouched));
  // Copying 2048 bytes costs more than the empty loop: most samples are
  // positive whatever else the machine does.
  int32_t sorted[SampleCount];
  std::copy(Samples.values, Samples.values + SampleCount, sorted);
  std::nth_element(sorted, sorted + SampleCount / 2, sorted + SampleCount);
  EXPECT_GT(sorted[SampleCount / 2], 0);
}

TEST(MeasureCell, CallsTheRoutineWithTheCellsArguments) {
  ExpectCellCopies<&MemCoL, 7, 9>(CopyCount);
  ExpectCellCopies<&MemCo1, 15, 0>(CopyCount);
}

// (T3 - T2) - (T1 - T0), wrapping: the readings of one sample.
TEST(SampleTotal, SubtractsTheReferenceIntervalFromTheCalls) {
  const struct {
    TscReadings readings;
    int64_t total;
  } cases[] = {
      {{1000, 1300, 2000, 12300}, 10000},
      {{1000, 1300, 2000, 2100}, -200},  // calls faster than the empty loop
      {{UINT64_MAX - 100, 199, 500, 900}, 100},  // the counter wraps
      {{0, 0, 0, uint64_t{1} << 63}, INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(SampleTotal(c.readings), c.total) << c.total;
}

// A routine whose calls take a known number of ticks each, measured
// through the real timing code: the samples are that number, give or take
// what the serialising instructions vary by, spread over the 50 calls.
// Adding the reference interval, or dividing by anything but the loop
// count, moves them well outside that.
extern "C" void SpinTicks(void*, const void*, uint32_t);
constexpr int32_t SpinTickCount = 20000;

TEST(MeasureCell, MeasuresARoutineOfKnownCost) {
  // A shared virtual machine moves the cost of the serialising CPUID by
  // thousands of ticks now and then, which can push a whole cell out of
  // the bounds; a fault in the measurement moves every cell.  So the cell
  // is taken up to three times, and one must land within the bounds.
  bool within = false;
  for (int attempt = 0; attempt < 3 && !within; ++attempt) {
    MeasureCell<&SpinTicks, 0, 0>();
    int32_t sorted[SampleCount];
    std::copy(Samples.values, Samples.values + SampleCount, sorted);
    std::sort(sorted, sorted + SampleCount);
    // The tenth percentile: above the rare samples whose reference loop was
    // interrupted, below the many whose calls were.
    const int32_t typical = sorted[SampleCount / 10];
    std::printf("known cost %d ticks: samples %d (10%%), %d (25%%), %d (50%%)\n", SpinTickCount,
                typical, sorted[SampleCount / 4], sorted[SampleCount / 2]);
    within = typical >= SpinTickCount - 40 && typical <= SpinTickCount + 40;
  }
  EXPECT_TRUE(within) << "no cell within 40 ticks of " << SpinTickCount;
}

// The decision from made-up samples of a routine of no work (ticks per
// call): steady readings keep the eleventh-lowest sample near the median,
// a trapping CPUID spreads it by tens of ticks.
TEST(Serialisation, NoisyWhenTheLowTailPassesTheLimit) {
  const struct {
    const char* what;
    int32_t median, spread;  // samples median - spread .. median + spread, evenly
    int32_t lowTail;
    bool noisy;
  } cases[] = {
      {"steady, LFENCE-like", 2, 1, 1, false},
      {"steady, at the limit", 40, 4, 4, false},
      {"one past the limit", 40, 5, 5, true},
      {"trapping CPUID, as on the EPYC virtual machine", 10, 30, 30, true},
  };
  for (const auto& c : cases) {
    int32_t samples[SampleCount];
    // Descending, so that LowTail must sort them.
    for (uint32_t i = 0; i < SampleCount; ++i)
      samples[i] = c.median + c.spread - static_cast<int32_t>((2 * c.spread + 1) * i / SampleCount);
    const SerialisationLook look{16000, LowTail(samples, SampleCount)};
    EXPECT_EQ(look.lowTail, c.lowTail) << c.what;
    EXPECT_EQ(SerialisationTooNoisy(look), c.noisy) << c.what;
  }
  // The ten lowest samples may lie anywhere (a reading cut short now and
  // then): the tail is from the eleventh-lowest, steady here; an eleventh
  // one low makes it noisy.
  int32_t samples[SampleCount];
  for (uint32_t i = 0; i < SampleCount; ++i) samples[i] = i % 100 == 0 ? 2 : 40;
  EXPECT_EQ(LowTail(samples, SampleCount), 0);
  samples[SampleCount - 1] = 2;  // (LowTail sorted them: one of the 40s)
  EXPECT_EQ(LowTail(samples, SampleCount), 38);
}

TEST(MeasureCell, LibraryColumnCopiesUpToTheNul) {
  ExpectCellCopies<&std::strcpy, 0, 0>(2049);
  ExpectCellCopies<&std::strcpy, 9, 15>(2034);
}

}  // namespace
