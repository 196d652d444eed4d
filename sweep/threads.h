// --threads: a benchmark on N threads at once, each pinned to a core of
// its own, physical cores first.  Google Benchmark starts a benchmark's
// threads at a barrier and merges their counters; what a row needs of all
// of them (the fewest and most ticks of any thread, the row's rate) they
// hand on through a ThreadGather.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "options.h"

// The CPUs of a list as the kernel writes them: "0-3,8,10-11".
std::vector<int> ParseCpuList(const std::string& text);

// `allowed` in the order threads take them: the first CPU of every
// physical core (the CPUs that `siblings` of a CPU lists share a core),
// then the second of each, and so on, each in its CPU number's order.
std::vector<int> PinOrder(const std::vector<int>& allowed,
                          const std::function<std::string(int)>& siblings);

// The CPUs of the process's affinity mask in PinOrder, with the siblings
// the system names (PlatformCoreSiblings).
std::vector<int> AllowedCores();

// The thread counts of --threads, "all" as `cores`, in order, "all" left
// out when it equals a count before it; false with one line in `error`
// when a count is more than `cores`.
bool ResolveThreads(const Options& options, size_t cores, std::vector<int>& counts,
                    std::string& error);

// The calling thread pinned to `cpu` (its affinity: PlatformThreadCpus).
void PinThread(int cpu);

// A benchmark thread of a run with --threads pinned to its core while it
// runs: thread `thread` to cores[thread]; thread 0, the main thread, back to
// its own affinity after.  Without --threads (`pinned` false) nothing.
class PinnedThread {
 public:
  PinnedThread(bool pinned, int thread, const std::vector<int>& cores);
  ~PinnedThread();
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  bool restore_ = false;
  std::vector<int> saved_;
};

// What each thread of a benchmark hands on when it has timed its batches.
struct ThreadFigures {
  bool timed = false;         // it has figures (it ran no error)
  double ticksPerCall = 0;
  double bytesPerSecond = 0;  // its bytes per call over its time per call
};

// Each thread of a run of a benchmark arrives with its figures; thread 0
// waits for all of them.  Google Benchmark starts no thread of the next run
// before every thread of this one, thread 0 too, has returned.
class ThreadGather {
 public:
  void Arrive(int thread, const ThreadFigures& figures);
  std::vector<ThreadFigures> AwaitAll(int threads);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ThreadFigures> figures_;
  int count_ = 0;
};
