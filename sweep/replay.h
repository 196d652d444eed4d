// Replay of a copy size distribution: one sequence of calls drawn once per
// run with a seeded generator, every call with its own size, offsets and
// place, replayed alike by every routine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "distribution.h"
#include "options.h"
#include "timing.h"

// Calls per batch: a slice of the sequence; the batches walk the slices in
// turn, so that the branch predictor meets the whole sequence.  Long, so
// that what a batch pays for the predictor's state that the other routine
// of its pair left is a small part of it: over the shipped distributions,
// memcpy's baseline_cycles beside the ten routines other than memcpy and
// memmove read a median 1.051 and 1.036 times its own row's in batches of
// 1024 calls, 1.022 to 1.026 in batches of 4096 (four runs; 1.025 with a
// short loop of 4096 calls, so not a cost at the batch's start) and 1.000
// to 1.012 in batches of 16384 (five runs, alternated with them).  Where
// the calls are dear (a mean size above ReplayLongMeanBytes, cold, or
// walking a working set) the predictor's share of them is small, and
// batches of ReplayShortBatchCalls keep the slowest routines' batches near
// a millisecond, which fewer pairs lose the core across.
inline constexpr uint32_t ReplayLongBatchCalls = 16384;
inline constexpr uint32_t ReplayShortBatchCalls = 4096;
inline constexpr double ReplayLongMeanBytes = 512;
uint32_t ReplayBatchCalls(double meanBytes, bool dear);
// Calls in a hot sequence: more than a branch predictor learns.  (Of 8192
// calls it learnt enough that glibc's memcpy replayed MemcpyGoogleB at 4.5
// ticks a call beside itself and 13 beside a routine whose branches took
// the predictor's room; over 2^18 calls it reads 17 to 22 beside any.)
// A multiple of either batch.
inline constexpr uint32_t ReplayHotCalls = 1 << 18;
// A hot batch's short loop: LeadCalls(batch) calls from another slice; the
// long loop replays those many more than a slice.  The sequence ends with
// its own first calls again, as many, so that a long loop may start at any
// slice.

// Source and destination areas that every sequence draws its places from:
// a few pages (hot), a region larger than the last-level cache (cold), or
// a working set's region, whose halves the places cover (walked).
class ReplayArea {
 public:
  ReplayArea(uint64_t largest, uint64_t region, bool walked = false);
  ~ReplayArea();
  ReplayArea(const ReplayArea&) = delete;
  ReplayArea& operator=(const ReplayArea&) = delete;

  uint64_t Places() const { return places_; }  // 64-byte steps a call may start at
  uint8_t* SourceBase() const { return source_ + 4096; }
  uint8_t* DestBase() const { return dest_ + 4096; }
  bool Cold() const { return cold_; }
  bool Walked() const { return walked_; }

 private:
  uint64_t places_ = 0, bytes_ = 0;
  bool cold_ = false, walked_ = false;
  uint8_t* source_ = nullptr;
  uint8_t* dest_ = nullptr;
};

struct ReplaySequence {
  std::string name;
  std::vector<ReplayCall> calls;  // whole slices, then the first leadCalls again
  std::vector<uint8_t> dst, src;  // each call's offsets within 16-byte blocks
  double meanBytes = 0;
  uint32_t batchCalls = 0;        // a slice, as ReplayBatchCalls gives it
  uint32_t leadCalls = 0;         // a hot batch's short loop: LeadCalls(batchCalls)
  // What its rows say of a recording that could not keep all its calls, or "".
  std::string recordingNote;
  // The calls drawn, before the first ones again.
  uint64_t Drawn() const { return calls.size() - leadCalls; }
};

// "the recording left out 95.0% of its calls (38 of 40, larger than 65536
// bytes); this replays the rest": what a replay of a recording that could
// not keep them all says in its rows and the run's context.
std::string RecordingNote(const Distribution& distribution);

// The largest size a distribution gives any weight to.
uint64_t LargestSize(const Distribution& distribution);

// The sequence of one distribution: sizes drawn from it, offsets uniform
// 0..15 (or fixed), places uniform over the area, the destination's shift
// within its page from `shifts`.  The same seed draws the same sequence.
ReplaySequence DrawSequence(const Distribution& distribution, const Options& options,
                            const ReplayArea& area, const std::vector<uint64_t>& shifts);

// Every call once, through the timing code, checked; returns "" or what is
// wrong, naming the call index, size and offsets.
std::string CheckSequence(SweepFn fn, const ReplaySequence& sequence);
