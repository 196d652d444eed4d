/*
 * Turns the options, routines and distribution names into a flat list of benchmarks, then sizes
 * and times a selection of that list. PlanPoints builds one list of points, and PlanRun repeats it
 * for each routine, adding the replays after that routine's points. LargestPoint and EstimateRun
 * take the finished plan with a parallel vector of flags, so `runs` needs an entry for each
 * benchmark, in plan order. No state is kept between calls.
 */
#include "plan.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "placement.h"

namespace {

// copybench's twelve rows: destination and source offsets at 2048 bytes.
const std::pair<uint64_t, uint64_t> TableRows[] = {
    {0, 0}, {1, 1}, {7, 7}, {7, 8}, {7, 9}, {8, 7}, {8, 8}, {8, 9}, {9, 7}, {9, 8}, {9, 9},
    {15, 15}};

const uint64_t DefaultCurve[] = {0,    1,    3,     7,     8,     15,     16,     17,    31,
                                 32,   33,   63,    64,    65,    127,    128,    255,   256,
                                 257,  511,  512,   1024,  2048,  4095,   4096,   8192,  16384,
                                 32768, 65536, 131072, 262144, 524288, 1 << 20, 2 << 20, 4 << 20};

// The latency form at a few small sizes by default, at offsets 0/0.
const uint64_t DefaultLatencySizes[] = {16, 64, 256, 2048};

// The shift is named only when the point pins its own; otherwise a sweep's shift 0 and the plain
// point of the same size and offsets would share a name. A latency point of 2048 bytes at 0/0 ends
// in "/size:2048/dst:0/src:0/latency".
std::string PointName(const std::string& routine, const Point& point) {
  std::string name = routine + "/size:" + std::to_string(point.size) + "/dst:" +
                     std::to_string(point.dst) + "/src:" + std::to_string(point.src);
  if (point.ownShift) name += "/shift:" + std::to_string(point.shift);
  if (point.form == Form::Latency) name += "/latency";
  return name;
}

}  // namespace

std::vector<Point> PlanPoints(const Options& options) {
  std::vector<Point> points;
  // The key holds every field of a point, so a repeat is dropped and the first occurrence keeps
  // its place. By default the curves' 2048 bytes at 0/0 and 7/8 are already in the table: 12 + 35
  // + 35 + 4 requests leave 84 points.
  std::set<std::tuple<uint64_t, uint64_t, uint64_t, int, bool, uint64_t>> seen;
  const auto add = [&](uint64_t size, uint64_t d, uint64_t s, Form form, bool ownShift = false,
                       uint64_t shift = 0) {
    if (seen.insert({size, d, s, static_cast<int>(form), ownShift, shift}).second)
      points.push_back({size, d, s, form, ownShift, shift});
  };
  if (options.defaults) {
    for (const auto& [d, s] : TableRows) add(2048, d, s, Form::Throughput);
    for (uint64_t size : DefaultCurve) add(size, 0, 0, Form::Throughput);
    for (uint64_t size : DefaultCurve) add(size, 7, 8, Form::Throughput);
    for (uint64_t size : DefaultLatencySizes) add(size, 0, 0, Form::Latency);
  }
  // Each size asks for 16 x 16 = 256 offset pairs, less those already listed.
  for (uint64_t size : options.gridSizes)
    for (uint64_t d = 0; d < 16; ++d)
      for (uint64_t s = 0; s < 16; ++s) add(size, d, s, Form::Throughput);
  for (uint64_t size : options.curveSizes) {
    add(size, 0, 0, Form::Throughput);
    add(size, 7, 8, Form::Throughput);
  }
  for (uint64_t size : options.latencySizes) add(size, 0, 0, Form::Latency);
  if (options.shiftSweep) {
    // Page itself is excluded. The true flag keeps shift 0 distinct from an ordinary point, whose
    // shift field is also 0.
    for (uint64_t shift = 0; shift < Page; shift += ShiftStep)
      add(options.shiftSweepSize, options.shiftSweepDst, options.shiftSweepSrc, Form::Throughput,
          true, shift);
  }
  return points;
}

std::vector<PlannedBenchmark> PlanRun(const Options& options,
                                      const std::vector<SweepRoutine>& routines,
                                      const std::vector<std::string>& distributions) {
  const std::vector<Point> points = PlanPoints(options);
  std::vector<PlannedBenchmark> plan;
  for (size_t r = 0; r < routines.size(); ++r) {
    const std::string routine = routines[r].name;
    // The index of the working set is left out of the braces here and for replays, so it stays at
    // -1.
    for (const Point& point : points)
      plan.push_back({r, false, point, 0, point.form, PointName(routine, point)});
    for (size_t d = 0; d < distributions.size(); ++d) {
      for (const Form form : {Form::Throughput, Form::Latency}) {
        std::string name = routine + "/dist:" + distributions[d];
        if (form == Form::Latency) name += "/latency";
        plan.push_back({r, true, Point{}, d, form, name});
      }
    }
  }
  return plan;
}

uint64_t LargestPoint(const std::vector<PlannedBenchmark>& plan, const std::vector<bool>& runs) {
  uint64_t largest = 2048;
  // A replay holds only a default Point, so the result says nothing about the sizes it copies.
  for (size_t i = 0; i < plan.size(); ++i)
    if (runs[i] && !plan[i].replay) largest = std::max(largest, plan[i].point.size);
  return largest;
}

RunEstimate EstimateRun(const std::vector<PlannedBenchmark>& plan, const std::vector<bool>& runs,
                        double minTime) {
  RunEstimate estimate;
  estimate.seconds = 0.4;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (!runs[i]) continue;
    ++estimate.benchmarks;
    if (plan[i].replay) {
      estimate.seconds += 0.021;
      estimate.repeated += 3.0 * minTime;
    } else {
      // The size is scaled to MiB: a 4 MiB point adds 0.0053 + 4 * 0.0079 = 0.0369 s, whatever
      // minTime is.
      estimate.seconds += 0.0053 + 0.0079 * static_cast<double>(plan[i].point.size) / (1 << 20);
      estimate.repeated += 6.9 * minTime;
    }
  }
  estimate.bufferBytes = 2 * (LargestPoint(plan, runs) + 3 * Page);
  return estimate;
}
