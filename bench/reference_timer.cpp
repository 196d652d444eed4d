// reference_timer: ticks per call of the copy routines and of the C
// library's memcpy, by a method of its own, to check copysweep against.
//
// Each cell (routine, size, destination and source offsets within 16-byte
// blocks) is timed in batches of N and of 2N back-to-back calls, and its
// figure per call is (T(2N) - T(N)) / N: whatever a batch costs once (the
// readings, the loop's set-up, the first call, the stores that drain after
// the second reading) drops out without an empty loop timed beside it.
//
// The destination sits at each of the distances 64, 128, ..., 4032 bytes (or
// those of --distances) further within its page than the source (beyond the
// offsets), one per visit, in rotation.  A visit of a cell is one untimed
// batch of N, then the two timed batches in alternating order; every pass of
// visits goes through all cells, so that a slow stretch of the machine
// touches every cell alike.  Per distance, T(N) and T(2N) are each the mean of
// the visits' batches near their median (within 5% of it, or three steps of
// the time-stamp counter if that is more), which leaves out batches that an
// interrupt or a slow stretch of the machine lengthened; their difference
// gives that distance's figure, and the cell's figure is the mean over the
// distances.  Not the median itself: on a virtual machine the counter may
// advance in steps (of about 24.5 ticks on the one this was written on),
// every reading falls on a step, and the median of a batch that lasts between
// two steps sticks to one of them, by up to half a step per batch (0.25 ticks
// per call at N = 50); the mean of the readings near it does not.  With
// --repetitions, the passes are run that many times over, each repetition
// reduced on its own, and the figure is the median over the repetitions (the
// least is also given): the repetitions are windows in time, and on a machine
// whose speed comes and goes, the least of them is its figure at full speed.
//
// To find out where another harness reads differently, a cell can also be
// timed with other readings (--reading=fenced), with a batch of another
// routine or a call to the system ahead of every timed batch (--between),
// through copysweep's own batch code (--reading=sweep), with every batch in
// the figure (--estimator=mean), and beside an empty loop
// (--detail); several readings and neighbours are timed side by side, as
// cells of the same passes.  --area-gap moves the destinations' area
// against the sources' in the address space.
//
// The program does not pin itself: run it under taskset on one core.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "registry.h"
#include "timing.h"

using BatchFn = uint64_t (*)(void (*fn)(), void* dest, const void* source, uint64_t count,
                             uint64_t calls);
extern "C" {
uint64_t RefBatch(void (*fn)(), void* dest, const void* source, uint64_t count, uint64_t calls);
uint64_t RefBatchFenced(void (*fn)(), void* dest, const void* source, uint64_t count,
                        uint64_t calls);
uint64_t RefEmpty(void (*fn)(), void* dest, const void* source, uint64_t count, uint64_t calls);
uint64_t RefEmptyFenced(void (*fn)(), void* dest, const void* source, uint64_t count,
                        uint64_t calls);
}

namespace {

// copysweep's own batch (sweep/timing.cpp: its fenced readings, its short
// loop of a quarter of the calls less, its stack and loop), as one more way of
// timing: the ticks of `calls` calls, which the reference then differences
// and reduces as it does its own.  A batch that reads below zero counts 0.
uint64_t SweepLoopBatch(void (*fn)(), void* dest, const void* source, uint64_t count,
                        uint64_t calls) {
  const int64_t ticks = BatchTicks(Serialisation::Lfence, Form::Throughput, fn, dest, source,
                                   count, static_cast<uint32_t>(calls));
  return ticks > 0 ? static_cast<uint64_t>(ticks) : 0;
}

constexpr uint64_t PageBytes = 4096;
constexpr uint64_t DistanceStep = 64;
constexpr uint64_t Guard = 64;  // bytes checked on either side of a copy

const char Usage[] =
    "usage: reference_timer [--sizes=16,64,256,2048] [--offsets=0/0,7/8]\n"
    "                       [--routines=NAME,...] [--calls=N] [--visits=V] [--prime=N]\n"
    "                       [--repetitions=R] [--distances=D,...] [--area-gap=PAGES]\n"
    "                       [--warmup-ms=MS] [--reading=rdtscp,fenced]\n"
    "                       [--between=none,syscall,ROUTINE,...] [--detail]\n"
    "                       [--estimator=central|mean] [--format=table|json]\n"
    "  --calls     N, the smaller batch (default 50; the larger is 2N)\n"
    "  --visits    visits per distance (default 16)\n"
    "  --distances of the destination beyond the source's place in its page\n"
    "              (default: every multiple of 64 from 64 to 4032)\n"
    "  --area-gap  pages from the sources' area to the destinations' (negative: the\n"
    "              destinations below; default: right after the sources')\n"
    "  --repetitions  R times all the visits, each reduced on its own (default 1)\n"
    "  --prime     calls of the untimed batch that opens every visit (default 50)\n"
    "  --warmup-ms every cell in turn for this long before timing (default 200)\n"
    "  --routines  default: every routine of copy/ this processor runs, and memcpy\n"
    "Ways of timing, each a cell of its own, timed side by side:\n"
    "  --reading   rdtscp: RDTSCP, LFENCE (default); fenced: MFENCE, LFENCE, RDTSC,\n"
    "              LFENCE, which drains the batch's stores inside its interval;\n"
    "              sweep: copysweep's own batch (sweep/timing.cpp: its readings,\n"
    "              stack and loops), each T(N) its long loop of 5N/4 calls less\n"
    "              its short loop of N/4\n"
    "  --between   none (default), or an untimed batch of ROUTINE (--prime calls,\n"
    "              the same arguments) before every timed batch, as in a harness\n"
    "              that pairs each batch with one of a baseline; syscall: a call to\n"
    "              the system (getppid) before every timed batch, as a harness\n"
    "              that reads a count of the kernel's between its batches makes\n"
    "  --estimator central: each T the mean of the batches near their median\n"
    "              (default); mean: of all of them, as copysweep's figure is\n"
    "  --detail    also what a batch costs once, 2T(N) - T(2N), the empty loop of N\n"
    "              passes, (T(N) - T(empty N)) / N, the figure of a harness that\n"
    "              subtracts an empty loop instead of taking differences, and\n"
    "              T(2N) / 2N, with nothing subtracted (with --calls in the\n"
    "              thousands, a check of the differences that shares no step with them)\n";

// glibc's memcpy as a program calls it: through a pointer.
void* (*volatile LibraryMemcpy)(void*, const void*, size_t) = &memcpy;

struct Routine {
  std::string name;
  void (*fn)();
};

struct Config {
  std::vector<uint64_t> sizes{16, 64, 256, 2048};
  std::vector<std::pair<uint64_t, uint64_t>> offsets{{0, 0}, {7, 8}};
  std::vector<std::string> routines;
  std::vector<std::string> readings{"rdtscp"};
  std::vector<std::string> between{"none"};
  std::vector<uint64_t> distances;
  int64_t areaGap = 0;
  uint64_t calls = 50;
  uint64_t prime = 50;
  uint64_t visits = 16;
  uint64_t repetitions = 1;
  double warmupMs = 200;
  bool detail = false;
  bool plainMean = false;   // --estimator=mean
  bool json = false;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "reference_timer: %s\n", message.c_str());
  std::exit(2);
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    items.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return items;
    start = end + 1;
  }
}

uint64_t Number(const std::string& text, const char* option, uint64_t low, uint64_t high) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value < low || value > high)
    Fail(std::string(option) + ": '" + text + "' is not a number from " + std::to_string(low) +
         " to " + std::to_string(high));
  return value;
}

Config ParseArguments(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    const bool valued = equals != std::string::npos;
    const std::string name = arg.substr(0, equals);
    const std::string value = valued ? arg.substr(equals + 1) : "";
    if (arg == "--help") {
      std::fputs(Usage, stdout);
      std::exit(0);
    } else if (name == "--sizes" && valued) {
      config.sizes.clear();
      for (const std::string& item : Split(value, ','))
        config.sizes.push_back(Number(item, "--sizes", 0, 1 << 20));
    } else if (name == "--offsets" && valued) {
      config.offsets.clear();
      for (const std::string& item : Split(value, ',')) {
        const std::vector<std::string> pair = Split(item, '/');
        if (pair.size() != 2) Fail("--offsets: '" + item + "' is not DST/SRC");
        config.offsets.push_back(
            {Number(pair[0], "--offsets", 0, 15), Number(pair[1], "--offsets", 0, 15)});
      }
    } else if (name == "--distances" && valued) {
      config.distances.clear();
      for (const std::string& item : Split(value, ','))
        config.distances.push_back(Number(item, "--distances", 0, PageBytes - 1));
    } else if (name == "--area-gap" && valued) {
      const bool below = !value.empty() && value[0] == '-';
      const auto pages =
          static_cast<int64_t>(Number(below ? value.substr(1) : value, "--area-gap", 1, 1 << 16));
      config.areaGap = below ? -pages : pages;
    } else if (name == "--routines" && valued) {
      config.routines = Split(value, ',');
    } else if (name == "--reading" && valued) {
      config.readings = Split(value, ',');
      for (const std::string& item : config.readings)
        if (item != "rdtscp" && item != "fenced" && item != "sweep")
          Fail("--reading: '" + item + "' is not rdtscp, fenced or sweep");
    } else if (name == "--between" && valued) {
      config.between = Split(value, ',');
    } else if (name == "--calls" && valued) {
      config.calls = Number(value, "--calls", 1, 100000);
    } else if (name == "--prime" && valued) {
      config.prime = Number(value, "--prime", 1, 1000000);
    } else if (name == "--repetitions" && valued) {
      config.repetitions = Number(value, "--repetitions", 1, 1000);
    } else if (name == "--visits" && valued) {
      config.visits = Number(value, "--visits", 1, 100000);
    } else if (name == "--warmup-ms" && valued) {
      config.warmupMs = static_cast<double>(Number(value, "--warmup-ms", 0, 600000));
    } else if (name == "--estimator" && (value == "central" || value == "mean")) {
      config.plainMean = value == "mean";
    } else if (arg == "--detail") {
      config.detail = true;
    } else if (name == "--format" && (value == "table" || value == "json")) {
      config.json = value == "json";
    } else {
      std::fputs(Usage, stderr);
      Fail("unknown or malformed argument '" + arg + "'");
    }
  }
  return config;
}

// The routines named (all that run here when none are), in that order.
std::vector<Routine> ChooseRoutines(const std::vector<std::string>& names, const char* option) {
  std::vector<Routine> all;
  for (const CopyRoutineInfo& info : CopyRoutines)
    if (ProcessorRuns(info.needs))
      all.push_back({info.name, reinterpret_cast<void (*)()>(info.copy)});
  all.push_back({"memcpy", reinterpret_cast<void (*)()>(LibraryMemcpy)});
  if (names.empty()) return all;
  std::vector<Routine> chosen;
  for (const std::string& name : names) {
    if (std::strcmp(option, "--between") == 0 && (name == "none" || name == "syscall")) {
      chosen.push_back({name, nullptr});
      continue;
    }
    const auto found =
        std::find_if(all.begin(), all.end(), [&](const Routine& r) { return r.name == name; });
    if (found == all.end()) Fail(std::string(option) + ": no routine '" + name + "' runs here");
    chosen.push_back(*found);
  }
  return chosen;
}

double NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One page-aligned area each for the sources and the destinations: a page
// of guard ahead, then room for the largest distance, offset and copy.  Both
// in one block, the destinations' area `gap` pages after the sources' (before
// them when negative; by default right after them).
struct Areas {
  uint8_t* block = nullptr;
  uint8_t* source = nullptr;
  uint8_t* dest = nullptr;
  uint64_t bytes = 0;

  Areas(uint64_t largest, int64_t gap) {
    const int64_t pages =
        static_cast<int64_t>((largest + 3 * PageBytes + PageBytes - 1) / PageBytes);
    bytes = static_cast<uint64_t>(pages) * PageBytes;
    if (gap == 0) gap = pages;
    if (gap > -pages && gap < pages)
      Fail("--area-gap: the areas are " + std::to_string(pages) +
           " pages, the gap must be at least that");
    const uint64_t distance = static_cast<uint64_t>(gap < 0 ? -gap : gap) * PageBytes;
    block = static_cast<uint8_t*>(std::aligned_alloc(PageBytes, distance + bytes));
    if (block == nullptr) Fail("out of memory");
    source = gap > 0 ? block : block + distance;
    dest = gap > 0 ? block + distance : block;
    for (uint64_t i = 0; i < bytes; ++i) source[i] = static_cast<uint8_t>(i * 13 + (i >> 9) + 5);
    std::memset(dest, 0, bytes);
  }
  ~Areas() { std::free(block); }
  const uint8_t* Source(uint64_t src) const { return source + PageBytes + src; }
  uint8_t* Dest(uint64_t dst, uint64_t distance) const { return dest + PageBytes + distance + dst; }
};

// A way of timing: the readings (with and without the calls), and the
// routine run untimed before every timed batch (null: none).
struct Method {
  std::string reading;
  BatchFn batch, empty;
  Routine between;
};

// Per call: the mean over distances, the cheapest and the dearest
// distance.  Per batch (means over distances): what it costs once, the
// empty loop, the figure with the empty loop subtracted instead, and the
// figure with nothing subtracted, T(2N) / 2N (which, with N in the
// thousands, leaves only a trace of what a batch costs once).
struct Figure {
  double perCall = 0, lowest = 0, highest = 0;
  double fixed = 0, empty = 0, subtracted = 0, whole = 0;
};

struct Cell {
  const Routine* routine;
  const Method* method;
  uint64_t size, dst, src;
  // Per distance, the ticks of every timed batch of N and of 2N calls, and
  // of the empty loop of N passes (with --detail), in this repetition.
  std::vector<std::vector<uint64_t>> single, twice, empty;
  std::vector<Figure> repetitions;
};

std::string CellName(const Cell& cell) {
  return cell.routine->name + " size " + std::to_string(cell.size) + " " +
         std::to_string(cell.dst) + "/" + std::to_string(cell.src);
}

// The copy once at every distance, with the bytes around the destination
// set to a guard pattern, through the batch code that times the cell.
void CheckCell(const Cell& cell, const Areas& areas, const std::vector<uint64_t>& distances) {
  const uint8_t* source = areas.Source(cell.src);
  for (const uint64_t distance : distances) {
    uint8_t* dest = areas.Dest(cell.dst, distance);
    std::memset(dest - Guard, 0xC3, cell.size + 2 * Guard);
    cell.method->batch(cell.routine->fn, dest, source, cell.size, 1);
    bool guardKept = true;
    for (uint64_t i = 0; i < Guard; ++i)
      guardKept =
          guardKept && dest[-1 - static_cast<int64_t>(i)] == 0xC3 && dest[cell.size + i] == 0xC3;
    if (std::memcmp(dest, source, cell.size) != 0 || !guardKept)
      Fail(CellName(cell) + " distance " + std::to_string(distance) +
           ": the copy is wrong or writes outside its destination");
  }
}

// One visit: the untimed batch that brings the cell's code and branches
// back after the other cells, then N and 2N (or 2N and N) timed, and with
// --detail the empty loop of N passes; the method's neighbour ahead of
// each timed batch.
void Visit(Cell& cell, const Areas& areas, const Config& config, uint64_t distance, size_t slot,
           bool twiceFirst, bool keep) {
  uint8_t* dest = areas.Dest(cell.dst, distance);
  const uint8_t* source = areas.Source(cell.src);
  void (*fn)() = cell.routine->fn;
  const Method& method = *cell.method;
  method.batch(fn, dest, source, cell.size, config.prime);
  const auto timed = [&](BatchFn form, uint64_t calls) {
    if (method.between.fn != nullptr)
      method.batch(method.between.fn, dest, source, cell.size, config.prime);
    if (method.between.name == "syscall") syscall(SYS_getppid);
    return form(fn, dest, source, cell.size, calls);
  };
  uint64_t single, twice;
  if (twiceFirst) {
    twice = timed(method.batch, 2 * config.calls);
    single = timed(method.batch, config.calls);
  } else {
    single = timed(method.batch, config.calls);
    twice = timed(method.batch, 2 * config.calls);
  }
  const uint64_t empty = config.detail ? timed(method.empty, config.calls) : 0;
  if (!keep) return;
  cell.single[slot].push_back(single);
  cell.twice[slot].push_back(twice);
  cell.empty[slot].push_back(empty);
}

// The smallest step between two back-to-back readings of the time-stamp
// counter that differ: its resolution as a program sees it (the time of
// one reading on most machines; the counter's own steps on some virtual
// ones).
uint64_t CounterStep() {
  uint64_t step = UINT64_MAX;
  uint64_t last = __rdtsc();
  for (int found = 0; found < 1000;) {
    const uint64_t now = __rdtsc();
    if (now == last) continue;
    step = std::min(step, now - last);
    last = now;
    ++found;
  }
  return step;
}

// The mean of the batches within 5% of the median, or within three counter
// steps of it if that is wider (see the top of the file); of all of them
// with `every` (--estimator=mean, as copysweep takes its figure).
double CentralMean(std::vector<uint64_t> values, uint64_t step, bool every) {
  if (values.empty()) return 0;
  if (every) {
    double sum = 0;
    for (const uint64_t value : values) sum += static_cast<double>(value);
    return sum / static_cast<double>(values.size());
  }
  std::sort(values.begin(), values.end());
  // The middle batch itself (of an even count, the upper of the two), so that
  // at least one lies near it even when the machine changed speed halfway.
  const double median = static_cast<double>(values[values.size() / 2]);
  const double width = std::max(0.05 * median, 3.0 * static_cast<double>(step));
  double sum = 0;
  size_t kept = 0;
  for (const uint64_t value : values) {
    if (std::abs(static_cast<double>(value) - median) > width) continue;
    sum += static_cast<double>(value);
    ++kept;
  }
  return sum / static_cast<double>(kept);
}

// One repetition's figure from its batches.
Figure Reduce(const Cell& cell, uint64_t calls, uint64_t step, bool every) {
  Figure figure;
  const double n = static_cast<double>(calls);
  const double distances = static_cast<double>(cell.single.size());
  for (size_t slot = 0; slot < cell.single.size(); ++slot) {
    const double single = CentralMean(cell.single[slot], step, every);
    const double twice = CentralMean(cell.twice[slot], step, every);
    const double empty = CentralMean(cell.empty[slot], step, every);
    const double perCall = (twice - single) / n;
    figure.perCall += perCall / distances;
    if (slot == 0 || perCall < figure.lowest) figure.lowest = perCall;
    if (slot == 0 || perCall > figure.highest) figure.highest = perCall;
    figure.fixed += (2 * single - twice) / distances;
    figure.empty += empty / distances;
    figure.subtracted += (single - empty) / n / distances;
    figure.whole += twice / (2 * n) / distances;
  }
  return figure;
}

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Over the repetitions: the median of every part of the figure, and the
// least ticks per call.
struct Summary {
  Figure median;
  double least = 0;
};

Summary Summarise(const std::vector<Figure>& repetitions) {
  const auto part = [&](double Figure::*member) {
    std::vector<double> values;
    for (const Figure& figure : repetitions) values.push_back(figure.*member);
    return values;
  };
  Summary summary;
  for (double Figure::*member : {&Figure::perCall, &Figure::lowest, &Figure::highest,
                                 &Figure::fixed, &Figure::empty, &Figure::subtracted,
                                 &Figure::whole})
    summary.median.*member = MedianOf(part(member));
  const std::vector<double> perCall = part(&Figure::perCall);
  summary.least = *std::min_element(perCall.begin(), perCall.end());
  return summary;
}

}  // namespace

int main(int argc, char** argv) {
  const Config config = ParseArguments(argc, argv);
  std::string maskError;
  if (!ApplyFeatureMask(maskError)) {
    std::fprintf(stderr, "reference_timer: %s\n", maskError.c_str());
    return 2;
  }
  ChooseNtLoopWidth();
  const std::vector<Routine> routines = ChooseRoutines(config.routines, "--routines");
  const std::vector<Routine> neighbours = ChooseRoutines(config.between, "--between");
  std::vector<Method> methods;
  for (const std::string& reading : config.readings)
    for (const Routine& neighbour : neighbours)
      methods.push_back({reading,
                         reading == "fenced"  ? &RefBatchFenced
                         : reading == "sweep" ? &SweepLoopBatch
                                              : &RefBatch,
                         reading == "rdtscp" ? &RefEmpty : &RefEmptyFenced, neighbour});
  const bool methodColumns =
      methods.size() > 1 || config.readings[0] != "rdtscp" || methods[0].between.name != "none";

  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) != 1)
    std::fprintf(stderr, "reference_timer: warning: not pinned to one core (%d allowed)\n",
                 CPU_COUNT(&cpus));

  // The distances of the destination from the source within a page.
  std::vector<uint64_t> distances = config.distances;
  if (distances.empty())
    for (uint64_t d = DistanceStep; d < PageBytes; d += DistanceStep) distances.push_back(d);

  uint64_t largest = 0;
  for (const uint64_t size : config.sizes) largest = std::max(largest, size);
  const Areas areas(largest, config.areaGap);
  const uint64_t step = CounterStep();

  // Every cell, routine by routine, each checked at every distance before
  // anything is timed.
  std::vector<Cell> cells;
  for (const Routine& routine : routines)
    for (const uint64_t size : config.sizes)
      for (const auto& [dst, src] : config.offsets)
        for (const Method& method : methods)
          cells.push_back({&routine, &method, size, dst, src, {}, {}, {}, {}});
  for (const Cell& cell : cells) CheckCell(cell, areas, distances);

  // At this point every copy is right: run the cells in turn, untimed,
  // until the vector units and the clock have settled.
  const double warmupEnd = NowMs() + config.warmupMs;
  for (uint64_t visit = 0; NowMs() < warmupEnd; ++visit)
    for (Cell& cell : cells)
      Visit(cell, areas, config, distances[visit % distances.size()], 0, visit % 2, false);

  // The timed visits, repetition by repetition: each pass goes through
  // every cell at one distance.
  const uint64_t passes = config.visits * distances.size();
  for (uint64_t repetition = 0; repetition < config.repetitions; ++repetition) {
    for (Cell& cell : cells) {
      cell.single.assign(distances.size(), {});
      cell.twice.assign(distances.size(), {});
      cell.empty.assign(distances.size(), {});
    }
    for (uint64_t pass = 0; pass < passes; ++pass) {
      const size_t slot = pass % distances.size();
      for (Cell& cell : cells)
        Visit(cell, areas, config, distances[slot], slot, (pass / distances.size()) % 2, true);
    }
    for (Cell& cell : cells) cell.repetitions.push_back(Reduce(cell, config.calls, step, config.plainMean));
  }

  // The table (or its JSON form), one line per cell.
  const auto n = static_cast<unsigned long long>(config.calls);
  const bool repeated = config.repetitions > 1;
  if (config.json) {
    std::printf(
        "{\"calls\": %llu, \"visits_per_distance\": %llu, \"distances\": %zu, "
        "\"repetitions\": %llu, \"counter_step\": %llu, \"cells\": [",
        n, static_cast<unsigned long long>(config.visits), distances.size(),
        static_cast<unsigned long long>(config.repetitions), static_cast<unsigned long long>(step));
  } else {
    std::printf(
        "ticks per call: (T(%llu calls) - T(%llu calls)) / %llu; each T the mean of the batches "
        "near the median of %llu visits per distance (counter step %llu ticks), the mean over "
        "%zu distances %llu..%llu (lowest, highest: the cheapest and the dearest distance)",
        2 * n, n, n, static_cast<unsigned long long>(config.visits),
        static_cast<unsigned long long>(step), distances.size(),
        static_cast<unsigned long long>(*std::min_element(distances.begin(), distances.end())),
        static_cast<unsigned long long>(*std::max_element(distances.begin(), distances.end())));
    if (repeated)
      std::printf("; the median over %llu repetitions (least: the least of them)",
                  static_cast<unsigned long long>(config.repetitions));
    std::printf("\n%-10s %6s %8s", "routine", "size", "dst/src");
    if (methodColumns) std::printf(" %-7s %-9s", "reading", "between");
    std::printf(" %9s %9s %9s", "ticks", "lowest", "highest");
    if (repeated) std::printf(" %9s", "least");
    if (config.detail) std::printf(" %9s %9s %9s %9s", "once", "empty", "subtract", "whole");
    std::printf("\n");
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    const Summary summary = Summarise(cell.repetitions);
    const Figure& figure = summary.median;
    const std::string offsets = std::to_string(cell.dst) + "/" + std::to_string(cell.src);
    if (config.json) {
      std::printf(
          "%s\n  {\"routine\": \"%s\", \"size\": %llu, \"dst\": %llu, \"src\": %llu, "
          "\"reading\": \"%s\", \"between\": \"%s\", \"ticks_per_call\": %.3f, "
          "\"least\": %.3f, \"lowest\": %.3f, \"highest\": %.3f",
          i ? "," : "", cell.routine->name.c_str(), static_cast<unsigned long long>(cell.size),
          static_cast<unsigned long long>(cell.dst), static_cast<unsigned long long>(cell.src),
          cell.method->reading.c_str(), cell.method->between.name.c_str(), figure.perCall,
          summary.least, figure.lowest, figure.highest);
      if (config.detail)
        std::printf(", \"once_per_batch\": %.1f, \"empty_batch\": %.1f, \"subtracted\": %.3f, "
                    "\"whole\": %.3f",
                    figure.fixed, figure.empty, figure.subtracted, figure.whole);
      std::printf(", \"repetitions\": [");
      for (size_t r = 0; r < cell.repetitions.size(); ++r)
        std::printf("%s%.3f", r ? ", " : "", cell.repetitions[r].perCall);
      std::printf("]}");
    } else {
      std::printf("%-10s %6llu %8s", cell.routine->name.c_str(),
                  static_cast<unsigned long long>(cell.size), offsets.c_str());
      if (methodColumns)
        std::printf(" %-7s %-9s", cell.method->reading.c_str(), cell.method->between.name.c_str());
      std::printf(" %9.2f %9.2f %9.2f", figure.perCall, figure.lowest, figure.highest);
      if (repeated) std::printf(" %9.2f", summary.least);
      if (config.detail)
        std::printf(" %9.1f %9.1f %9.2f %9.2f", figure.fixed, figure.empty, figure.subtracted,
                    figure.whole);
      std::printf("\n");
    }
  }
  if (config.json) std::printf("\n]}\n");
  if (config.detail && !config.json)
    std::printf(
        "once: 2T(N) - T(2N), ticks a batch costs besides its calls; empty: ticks of "
        "the loop without its calls, N passes; subtract: (T(N) - empty) / N; whole: "
        "T(2N) / 2N\n");
  return 0;
}
