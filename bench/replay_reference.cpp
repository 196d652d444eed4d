// replay_reference: ticks per call of glibc's memcpy on a copy size
// distribution, by a method of its own, to check copysweep's replay against.
//
// copysweep draws one sequence of calls per distribution and replays it
// many times over; a branch predictor that learnt part of it would make the
// replayed calls cheaper than calls a program makes.  Here no timed call
// has been made before: every call's size, offsets, place and shift are
// drawn fresh, the same way as copysweep draws them (sizes from the
// distribution's weights; offsets 0..15 within 16-byte blocks; places in
// 64-byte steps over 16 KiB of source and of destination; the destination
// a further 64..4032 bytes within its page), in two ways:
//
//   block   before each timed batch, an untimed loop draws the batch's calls
//           into an array, which the batch then calls through once; the
//           generator costs the batch nothing, and the calls' arguments
//           come from the nearest caches.
//   ring    an untimed loop draws 2^18 calls at once (8 MiB of arguments,
//           read back from the last-level cache, as copysweep reads its
//           sequence), which the batches then call through, each call
//           once, before the next 2^18 are drawn.
//   inline  each call is drawn in the timed loop, just before it is made;
//           the same loop calling an empty routine instead is timed beside
//           it and subtracted: what is left is memcpy's cost with the
//           generator's taken out (where the generator's work overlaps
//           with memcpy's, it reads low by the overlap).
//
// Each figure is (T(2N) - T(N)) / N, of batches of N and 2N calls, which
// cancels whatever a batch costs once (the readings, the start after the
// untimed loop, the stores that drain at the end).  T is the median over
// the visits of the batch's ticks; a visit times one batch of each length
// (and, inline, of each routine), in an order that alternates.
//
// Sizes come from a Walker alias table, which draws exactly (to 2^-32) and
// without a branch: two loads and a compare per call.
//
// The program does not pin itself: run it under taskset on one core.
#include <sys/mman.h>
#include <x86intrin.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char Usage[] =
    "usage: replay_reference [--calls=N] [--visits=V] [--seed=S] FILE.csv...\n"
    "  FILE.csv  a distribution: one line of weights, the i-th that of size i\n"
    "  --calls   N, the smaller batch (default 4096; the larger is 2N)\n"
    "  --visits  visits per distribution and method (default 400)\n"
    "  --seed    the generator's seed (default 1)\n"
    "Prints one JSON object per distribution: name, mean_bytes (of the weights),\n"
    "drawn_mean_bytes (of the calls timed), block, ring, inline, generator (ticks\n"
    "per call of the inline loop with the empty routine) and visits.\n";

// glibc's memcpy as a program calls it: through a pointer.
void* (*volatile LibraryMemcpy)(void*, const void*, size_t) = &memcpy;

extern "C" void* EmptyCopy(void*, const void*, size_t);
asm(".text\n"
    ".globl EmptyCopy\n"
    ".type EmptyCopy, @function\n"
    "EmptyCopy:\n"
    "  mov %rdi, %rax\n"
    "  ret\n"
    ".size EmptyCopy, .-EmptyCopy\n");
void* (*volatile Empty)(void*, const void*, size_t) = &EmptyCopy;

using CopyFn = void* (*)(void*, const void*, size_t);

constexpr uint64_t Page = 4096;
constexpr uint64_t PlaceBytes = 16384;

struct Distribution {
  std::string name;
  std::vector<double> weight;
  double meanBytes = 0;
};

bool Load(const std::string& path, Distribution& out) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "replay_reference: cannot open %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  const char* p = all.c_str();
  double sum = 0;
  while (*p) {
    char* end = nullptr;
    errno = 0;
    const double w = std::strtod(p, &end);
    if (end == p || errno != 0 || !(w >= 0) || std::isinf(w)) {
      std::fprintf(stderr, "replay_reference: %s: value %zu is not a weight\n", path.c_str(),
                   out.weight.size() + 1);
      return false;
    }
    out.weight.push_back(w);
    sum += w;
    p = end;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p == ',') ++p;
  }
  if (!(sum > 0)) {
    std::fprintf(stderr, "replay_reference: %s: no weight above 0\n", path.c_str());
    return false;
  }
  for (size_t i = 0; i < out.weight.size(); ++i) out.meanBytes += out.weight[i] / sum * i;
  const size_t slash = path.find_last_of('/');
  out.name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (out.name.size() > 4 && out.name.compare(out.name.size() - 4, 4, ".csv") == 0)
    out.name.resize(out.name.size() - 4);
  return true;
}

// Walker's alias table: size i is drawn when a uniform index lands on i and
// the low word is below its threshold, else the index's alias.
struct AliasEntry {
  uint32_t threshold;
  uint32_t alias;
};

std::vector<AliasEntry> AliasTable(const std::vector<double>& weight) {
  const size_t n = weight.size();
  double sum = 0;
  for (const double w : weight) sum += w;
  std::vector<double> scaled(n);
  std::vector<size_t> small, large;
  for (size_t i = 0; i < n; ++i) {
    scaled[i] = weight[i] / sum * static_cast<double>(n);
    (scaled[i] < 1 ? small : large).push_back(i);
  }
  std::vector<AliasEntry> table(n);
  for (size_t i = 0; i < n; ++i) table[i] = {0xffffffffu, static_cast<uint32_t>(i)};
  while (!small.empty() && !large.empty()) {
    const size_t s = small.back();
    small.pop_back();
    const size_t l = large.back();
    table[s] = {static_cast<uint32_t>(std::min(scaled[s] * 4294967296.0, 4294967295.0)),
                static_cast<uint32_t>(l)};
    scaled[l] -= 1 - scaled[s];
    if (scaled[l] < 1) {
      large.pop_back();
      small.push_back(l);
    }
  }
  // What is left is 1 but for rounding: always itself.
  return table;
}

// The areas: a no-access page on either side of each.
uint8_t* MapArea(uint64_t bytes) {
  void* area = mmap(nullptr, bytes + 2 * Page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED ||
      mprotect(static_cast<uint8_t*>(area) + Page, bytes, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "replay_reference: cannot map %llu bytes: %s\n",
                 static_cast<unsigned long long>(bytes), std::strerror(errno));
    std::exit(1);
  }
  uint8_t* base = static_cast<uint8_t*>(area) + Page;
  for (uint64_t i = 0; i < bytes; ++i) base[i] = static_cast<uint8_t>(i * 131 + 7);
  return base;
}

struct Call {
  void* dest;
  const void* source;
  size_t count;
  uint64_t pad;  // 32 bytes a call, as copysweep's
};

// The generator: xorshift64*, two words a call, no branch.
struct Draw {
  uint64_t state;
  const AliasEntry* table;
  uint64_t entries;
  uint8_t* destBase;
  const uint8_t* sourceBase;

  uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  Call operator()() {
    const uint64_t r = Next();
    const uint64_t index = ((r >> 32) * entries) >> 32;
    const AliasEntry entry = table[index];
    const uint64_t below = static_cast<uint32_t>(r) < entry.threshold;  // 0 or 1
    const uint64_t size = entry.alias ^ ((index ^ entry.alias) & (0 - below));
    const uint64_t q = Next();
    const uint64_t d = q & 15, s = (q >> 4) & 15;
    const uint64_t place = ((q >> 8) & (PlaceBytes / 64 - 1)) * 64;
    const uint64_t shift = ((((q >> 16) & 0xffffffffu) * 63) >> 32) * 64 + 64;
    return {destBase + place + shift + d, sourceBase + place + s, size, 0};
  }
};

inline uint64_t Ticks() {
  asm volatile("" ::: "memory");
  _mm_mfence();
  _mm_lfence();
  const uint64_t t = __rdtsc();
  _mm_lfence();
  asm volatile("" ::: "memory");
  return t;
}

uint64_t TimeBlock(CopyFn fn, const Call* calls, uint64_t n) {
  const uint64_t start = Ticks();
  for (uint64_t i = 0; i < n; ++i) fn(calls[i].dest, calls[i].source, calls[i].count);
  return Ticks() - start;
}

uint64_t TimeInline(CopyFn fn, Draw& draw, uint64_t n) {
  Draw local = draw;  // in registers for the loop
  const uint64_t start = Ticks();
  for (uint64_t i = 0; i < n; ++i) {
    const Call call = local();
    fn(call.dest, call.source, call.count);
  }
  const uint64_t end = Ticks();
  draw.state = local.state;
  return end - start;
}

double Median(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? static_cast<double>(v[m]) : (static_cast<double>(v[m - 1]) + v[m]) / 2;
}

bool Number(const char* arg, const char* name, uint64_t& out) {
  const size_t len = std::strlen(name);
  if (std::strncmp(arg, name, len) != 0) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(arg + len, &end, 10);
  if (end == arg + len || *end != '\0' || errno != 0 || v == 0) {
    std::fprintf(stderr, "replay_reference: bad value in %s\n", arg);
    std::exit(2);
  }
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t calls = 4096, visits = 400, seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0) {
      std::fputs(Usage, stdout);
      return 0;
    }
    if (Number(arg, "--calls=", calls) || Number(arg, "--visits=", visits) ||
        Number(arg, "--seed=", seed))
      continue;
    if (arg[0] == '-') {
      std::fprintf(stderr, "replay_reference: unknown option %s\n%s", arg, Usage);
      return 2;
    }
    files.push_back(arg);
  }
  if (files.empty()) {
    std::fputs(Usage, stderr);
    return 2;
  }
  std::vector<Distribution> distributions(files.size());
  uint64_t largest = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!Load(files[i], distributions[i])) return 1;
    largest = std::max<uint64_t>(largest, distributions[i].weight.size() - 1);
  }
  const uint64_t areaBytes = (Page + PlaceBytes + Page + largest + 16) / Page * Page + Page;
  uint8_t* source = MapArea(areaBytes);
  uint8_t* dest = MapArea(areaBytes);
  const CopyFn copy = LibraryMemcpy, empty = Empty;
  std::vector<Call> block(3 * calls);
  constexpr uint64_t RingCalls = 1 << 18;
  std::vector<Call> ring(RingCalls);

  for (const Distribution& distribution : distributions) {
    const std::vector<AliasEntry> table = AliasTable(distribution.weight);
    Draw draw{seed * 0x9E3779B97F4A7C15ull | 1, table.data(), table.size(), dest + Page,
              source + Page};
    // The drawn calls' mean size, from a draw of their own.
    Draw check = draw;
    double drawnBytes = 0;
    const uint64_t checkCalls = 1 << 22;
    for (uint64_t i = 0; i < checkCalls; ++i) drawnBytes += static_cast<double>(check().count);
    // Warm up: memcpy and the loops brought to speed.
    for (int w = 0; w < 50; ++w) {
      for (Call& c : block) c = draw();
      TimeBlock(copy, block.data(), block.size());
      TimeInline(copy, draw, calls);
    }
    std::vector<uint64_t> blockN, block2N, ringN, ring2N, copyN, copy2N, emptyN, empty2N;
    uint64_t ringNext = RingCalls;
    for (uint64_t v = 0; v < visits; ++v) {
      const bool longFirst = v % 2;
      for (int k = 0; k < 2; ++k) {
        const uint64_t n = (k == 0) == longFirst ? 2 * calls : calls;
        for (uint64_t i = 0; i < n; ++i) block[i] = draw();
        (n == calls ? blockN : block2N).push_back(TimeBlock(copy, block.data(), n));
      }
      for (int k = 0; k < 2; ++k) {
        const uint64_t n = (k == 0) == longFirst ? 2 * calls : calls;
        if (ringNext + n > RingCalls) {
          for (Call& c : ring) c = draw();
          ringNext = 0;
        }
        (n == calls ? ringN : ring2N).push_back(TimeBlock(copy, ring.data() + ringNext, n));
        ringNext += n;
      }
      for (int k = 0; k < 4; ++k) {
        const int which = (k + static_cast<int>(v)) % 4;  // rotates the order by visit
        const uint64_t n = which % 2 ? 2 * calls : calls;
        const bool isCopy = which < 2;
        const uint64_t t = TimeInline(isCopy ? copy : empty, draw, n);
        (isCopy ? (n == calls ? copyN : copy2N) : (n == calls ? emptyN : empty2N)).push_back(t);
      }
    }
    const double n = static_cast<double>(calls);
    const double blockFigure = (Median(block2N) - Median(blockN)) / n;
    const double ringFigure = (Median(ring2N) - Median(ringN)) / n;
    const double generator = (Median(empty2N) - Median(emptyN)) / n;
    const double inlineFigure = (Median(copy2N) - Median(copyN)) / n - generator;
    std::printf(
        "{\"name\": \"%s\", \"mean_bytes\": %.3f, \"drawn_mean_bytes\": %.3f, \"block\": %.3f, "
        "\"ring\": %.3f, \"inline\": %.3f, \"generator\": %.3f, \"visits\": %llu}\n",
        distribution.name.c_str(), distribution.meanBytes, drawnBytes / checkCalls, blockFigure,
        ringFigure, inlineFigure, generator, static_cast<unsigned long long>(visits));
    std::fflush(stdout);
  }
  return 0;
}
