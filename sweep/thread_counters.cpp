#include "thread_counters.h"

#include <algorithm>
#include <string>

void ThreadCounters(benchmark::State& state, RunContext& run, size_t id, const Timed& timed) {
  const bool threaded = !run.threadCounts.empty();
  const int set = run.plan[id].workingSet;
  const bool dram = set >= 0 && run.workingSets[set].level == Level::Dram && run.ceiling.measured;
  if (!threaded && !dram) return;
  // A thread that skipped with an error left Google Benchmark's loop
  // before its end, at which the other threads wait for it.
  if (threaded && state.error_occurred()) state.KeepRunningBatch(1);
  ThreadFigures mine;
  mine.timed = !state.error_occurred() && !timed.result.failed && timed.bytesPerCall >= 0;
  mine.ticksPerCall = timed.result.figures.cycles.value;
  const double secondsPerCall = mine.ticksPerCall * run.pairing.secondsPerTick;
  mine.bytesPerSecond = secondsPerCall > 0 ? timed.bytesPerCall / secondsPerCall : 0;
  std::vector<ThreadFigures> all{mine};
  if (threaded) {
    for (auto& [name, counter] : state.counters)
      if (name != "bytes_per_second" && name != "interrupted_pairs")
        counter.flags = static_cast<benchmark::Counter::Flags>(counter.flags |
                                                               benchmark::Counter::kAvgThreads);
    const int thread = state.thread_index();
    run.gather.Arrive(thread, mine);
    if (thread != 0) return;
    all = run.gather.AwaitAll(state.threads());
  }
  if (!std::all_of(all.begin(), all.end(), [](const ThreadFigures& f) { return f.timed; })) return;
  double low = all[0].ticksPerCall, high = low, rates = 0;
  for (const ThreadFigures& figures : all) {
    low = std::min(low, figures.ticksPerCall);
    high = std::max(high, figures.ticksPerCall);
    rates += figures.bytesPerSecond;
  }
  if (threaded) {
    state.counters["thread_cycles_low"] = low;
    state.counters["thread_cycles_high"] = high;
    state.counters["threads_bytes_per_second"] = rates;
  }
  // The row's rate, threads_bytes_per_second (the report makes it the row's
  // bytes_per_second): the threads' own rates added up, what all of them
  // copy a second while they copy at once, as a reference that times every
  // thread over one window reads it.  Google Benchmark's own takes all bytes
  // over the threads' mean time, which reads low where the threads' times
  // differ (the slowest took 2 to 3.5 times as long as the fastest from
  // memory here).
  const double ceiling = CeilingFor(run.ceiling, static_cast<int>(all.size()));
  if (dram && rates > 0 && ceiling > 0) state.counters["bandwidth_share"] = rates / ceiling;
}
