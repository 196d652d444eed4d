/*
 * Works out which cores a run may use, pins threads to them and gathers what each thread measured.
 * PinOrder ranks the allowed CPUs through ParseCpuList, and PinnedThread indexes such a list by
 * thread number. In a ThreadGather, Arrive and AwaitAll share figures and a count under one mutex.
 */
#include "threads.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform.h"

std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  const char* at = text.c_str();
  // "0-2,8" gives 0, 1, 2, 8; anything but a digit after a number or comma, such as a newline,
  // ends the list.
  while (*at >= '0' && *at <= '9') {
    char* end;
    const long first = std::strtol(at, &end, 10);
    long last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    for (long cpu = first; cpu <= last; ++cpu) cpus.push_back(static_cast<int>(cpu));
    at = *end == ',' ? end + 1 : end;
  }
  return cpus;
}

std::vector<int> PinOrder(const std::vector<int>& allowed,
                          const std::function<std::string(int)>& siblings) {
  // A CPU's rank: how many allowed CPUs of its core come before it.
  std::vector<std::pair<int, int>> ranked;
  for (const int cpu : allowed) {
    int rank = 0;
    for (const int sibling : ParseCpuList(siblings(cpu)))
      if (sibling < cpu && std::find(allowed.begin(), allowed.end(), sibling) != allowed.end())
        ++rank;
    ranked.push_back({rank, cpu});
  }
  // With cores {0,1} and {2,3}, the ranks 0, 1, 0, 1 sort to 0, 2, 1, 3.
  std::sort(ranked.begin(), ranked.end());
  std::vector<int> order;
  for (const auto& [rank, cpu] : ranked) order.push_back(cpu);
  return order;
}

std::vector<int> AllowedCores() {
  return PinOrder(PlatformProcessCpus(), PlatformCoreSiblings);
}

bool ResolveThreads(const Options& options, size_t cores, std::vector<int>& counts,
                    std::string& error) {
  for (const uint64_t count : options.threads) {
    if (count > cores) {
      error = "copysweep: --threads=" + std::to_string(count) + ": more threads than the " +
              std::to_string(cores) + " cores this process may run on (its affinity mask)";
      return false;
    }
    // Zero stands for "all"; with 8 cores, 1, 8, 0 leaves 1, 8.
    const int n = count == 0 ? static_cast<int>(cores) : static_cast<int>(count);
    if (std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
  }
  return true;
}

void PinThread(int cpu) { PlatformSetThreadCpus({cpu}); }

PinnedThread::PinnedThread(bool pinned, int thread, const std::vector<int>& cores) {
  if (!pinned) return;
  if (thread == 0) {
    // Read before pinning, or the destructor would restore the pin itself.
    saved_ = PlatformThreadCpus();
    restore_ = true;
  }
  PinThread(cores[thread]);
}

PinnedThread::~PinnedThread() {
  if (restore_) PlatformSetThreadCpus(saved_);
}

void ThreadGather::Arrive(int thread, const ThreadFigures& figures) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Threads arrive in any order, so a later number may come first.
  if (figures_.size() <= static_cast<size_t>(thread)) figures_.resize(thread + 1);
  figures_[thread] = figures;
  ++count_;
  arrived_.notify_all();
}

std::vector<ThreadFigures> ThreadGather::AwaitAll(int threads) {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait(lock, [&] { return count_ == threads; });
  // Reset for the next run, which counts from zero again.
  count_ = 0;
  std::vector<ThreadFigures> all(figures_.begin(), figures_.begin() + threads);
  return all;
}
