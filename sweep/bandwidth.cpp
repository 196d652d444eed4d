/*
 * Measures how many bytes per second memcpy moves with one thread and with one per listed core,
 * and answers for counts in between by estimate. Each worker pins itself, maps and warms its own
 * buffers, then waits at a barrier so that the timed loops overlap. Results meet only after the
 * joins.
 */
#include "bandwidth.h"

#include <time.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <thread>

#include "placement.h"
#include "threads.h"

namespace {

// memcpy as a program calls it, through a pointer.
void* (*volatile Memcpy)(void*, const void*, size_t) = &std::memcpy;

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

double CopyBandwidth(const std::vector<int>& cores, int threads, uint64_t bytes, double seconds) {
  const uint64_t half = bytes / 2 / Page * Page;
  std::vector<double> rates(threads, 0.0);
  std::barrier start(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      PinThread(cores[i]);
      uint8_t* source = MapArea(half);
      uint8_t* dest = MapArea(half);
      Memcpy(dest, source, half);  // the first copy brings the routine and the pages to speed
      start.arrive_and_wait();
      uint64_t copied = 0;
      const double begin = Now();
      double end;
      do {
        Memcpy(dest, source, half);
        copied += half;
        // Read after each whole copy, so overshooting the deadline lengthens the time and the byte
        // count together.
        end = Now();
      } while (end - begin < seconds);
      // Each worker writes its own element, so the vector needs no lock.
      rates[i] = static_cast<double>(copied) / (end - begin);
      UnmapArea(source, half);
      UnmapArea(dest, half);
    });
  }
  for (std::thread& thread : pool) thread.join();
  double total = 0;
  for (const double rate : rates) total += rate;
  return total;
}

Ceiling MeasureCeiling(const std::vector<int>& cores, uint64_t bytes) {
  Ceiling ceiling;
  ceiling.measured = true;
  ceiling.threads = static_cast<int>(cores.size());
  ceiling.oneThread = CopyBandwidth(cores, 1, bytes, CeilingSeconds);
  ceiling.allThreads = ceiling.threads > 1
                           ? CopyBandwidth(cores, ceiling.threads, bytes, CeilingSeconds)
                           : ceiling.oneThread;
  return ceiling;
}

double CeilingFor(const Ceiling& ceiling, int threads) {
  if (threads <= 1) return ceiling.oneThread;
  if (threads >= ceiling.threads) return ceiling.allThreads;
  // With 10 GB/s for one thread and 30 for all of 8, two threads get 20 and four get 30.
  return std::min(threads * ceiling.oneThread, ceiling.allThreads);
}
