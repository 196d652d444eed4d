#include "replay.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "placement.h"

ReplayArea::ReplayArea(uint64_t largest, uint64_t region, bool walked) {
  cold_ = region > 0 && !walked;
  walked_ = walked;
  // Hot: 16 KiB of places, so that the sequence stays in the caches nearest
  // the core; cold: half the region each for sources and destinations;
  // walked: half the working set's region each.
  const uint64_t placeBytes = walked  ? std::max<uint64_t>(region / 2, 64)
                              : cold_ ? std::max<uint64_t>(region / 2, 1 << 20)
                                      : 16384;
  places_ = placeBytes / 64;
  // A page ahead, the places, the largest copy at the largest shift and
  // offset, the canaries after it.
  bytes_ = ((4096 + placeBytes + 4096 + largest + 16 + Canary) / 4096 + 1) * 4096;
  source_ = MapArea(bytes_);
  dest_ = MapArea(bytes_);
  FillSource(source_, bytes_);
}

ReplayArea::~ReplayArea() {
  UnmapArea(source_, bytes_);
  UnmapArea(dest_, bytes_);
}

uint32_t ReplayBatchCalls(double meanBytes, bool dear) {
  return !dear && meanBytes <= ReplayLongMeanBytes ? ReplayLongBatchCalls : ReplayShortBatchCalls;
}

std::string RecordingNote(const Distribution& distribution) {
  char text[200];
  std::snprintf(text, sizeof text,
                "the recording left out %.1f%% of its calls (%.0f of %.0f, larger than %zu "
                "bytes); this replays the rest",
                100 * distribution.LostShare(), distribution.largerCalls,
                distribution.largerCalls + distribution.calls, MaxDistributionSizes - 1);
  return text;
}

uint64_t LargestSize(const Distribution& distribution) {
  uint64_t largest = 0;
  for (uint64_t size = 0; size < distribution.probability.size(); ++size)
    if (distribution.probability[size] > 0) largest = size;
  return largest;
}

namespace {

// A double in [0, 1) from 53 bits of the generator: the same on every
// standard library, unlike std::uniform_real_distribution.
double Uniform(std::mt19937_64& generator) {
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

uint64_t Below(std::mt19937_64& generator, uint64_t bound) {
  return static_cast<uint64_t>(Uniform(generator) * static_cast<double>(bound));
}

}  // namespace

ReplaySequence DrawSequence(const Distribution& distribution, const Options& options,
                            const ReplayArea& area, const std::vector<uint64_t>& shifts) {
  ReplaySequence sequence;
  sequence.name = distribution.name;
  if (distribution.LostShare() > LostShareLimit)
    sequence.recordingNote = RecordingNote(distribution);
  std::vector<double> cumulative;
  double sum = 0;
  for (const double p : distribution.probability) cumulative.push_back(sum += p);
  // One generator per distribution, seeded from the run's seed and the
  // name, so that a sequence does not depend on which others are replayed.
  uint32_t nameHash = 2166136261u;  // FNV-1a
  for (const char c : distribution.name) nameHash = (nameHash ^ static_cast<uint8_t>(c)) * 16777619u;
  std::seed_seq seed{static_cast<uint32_t>(options.seed), static_cast<uint32_t>(options.seed >> 32),
                     nameHash};
  std::mt19937_64 generator(seed);
  // A cold sequence is long enough that its places outnumber what the
  // caches hold; a hot one only long enough for the predictor.
  uint64_t count = area.Cold() ? std::max<uint64_t>(ReplayHotCalls,
                                                  std::min<uint64_t>(area.Places(), 1 << 18))
                               : ReplayHotCalls;
  // Whole batches only: the sequence ends on a slice boundary of either
  // length.
  count = (count + ReplayLongBatchCalls - 1) / ReplayLongBatchCalls * ReplayLongBatchCalls;
  double bytes = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const double u = Uniform(generator) * sum;
    const uint64_t size = std::min<uint64_t>(
        std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin(),
        cumulative.size() - 1);
    const uint8_t d = options.fixedOffsets ? options.replayDst : Below(generator, 16);
    const uint8_t s = options.fixedOffsets ? options.replaySrc : Below(generator, 16);
    const uint64_t place = Below(generator, area.Places()) * 64;
    const uint64_t shift = shifts[Below(generator, shifts.size())];
    uint8_t* dest = area.DestBase() + place + shift + d;
    ReplayCall call{dest, area.SourceBase() + place + s, size, size > 0 ? dest + size - 1 : dest - 1};
    sequence.calls.push_back(call);
    sequence.dst.push_back(d);
    sequence.src.push_back(s);
    bytes += static_cast<double>(size);
  }
  sequence.meanBytes = bytes / static_cast<double>(count);
  sequence.batchCalls = ReplayBatchCalls(sequence.meanBytes, area.Cold() || area.Walked());
  sequence.leadCalls = LeadCalls(sequence.batchCalls);
  for (uint64_t i = 0; i < sequence.leadCalls; ++i) {
    sequence.calls.push_back(sequence.calls[i]);
    sequence.dst.push_back(sequence.dst[i]);
    sequence.src.push_back(sequence.src[i]);
  }
  return sequence;
}

std::string CheckSequence(SweepFn fn, const ReplaySequence& sequence) {
  std::vector<bool> probed(MaxDistributionSizes, false);  // a size's first call
  for (size_t i = 0; i < sequence.Drawn(); ++i) {
    const ReplayCall& call = sequence.calls[i];
    const bool first = call.count >= probed.size() || !probed[call.count];
    if (call.count < probed.size()) probed[call.count] = true;
    const std::string wrong =
        CheckOneCopy(fn, static_cast<uint8_t*>(call.dest),
                     static_cast<const uint8_t*>(call.source), call.count, first);
    if (!wrong.empty()) {
      return "call " + std::to_string(i) + " size " + std::to_string(call.count) + " dst " +
             std::to_string(sequence.dst[i]) + " src " + std::to_string(sequence.src[i]) + ": " +
             wrong;
    }
  }
  return {};
}
