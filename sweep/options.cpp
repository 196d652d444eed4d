#include "options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char* const Usage =
    "copysweep: copy routines at any size and alignment, on Google Benchmark.\n"
    "\n"
    "Its own options (everything else is Google Benchmark's, --help lists them):\n"
    "  --grid=SIZES      the 16 x 16 destination/source offsets at each size\n"
    "  --sizes=SIZES     a size curve at offsets 0/0 and 7/8\n"
    "  --latency=SIZES   each call waiting for the last one's bytes, at 0/0\n"
    "                    SIZES: decimal or 0x hex, comma-separated (1,31,0x1000),\n"
    "                    each 0 to 1 GiB (1073741824)\n"
    "  --distribution=LIST  replay the copy sizes of distributions: shipped\n"
    "                    ones by name (no .csv), all, or files of their format\n"
    "  --seed=N          the replay's draw (0 to 2^64-1; default 1)\n"
    "  --offsets=DST/SRC every replayed call at these offsets (0 to 15 each;\n"
    "                    default: drawn for each call)\n"
    "  --shift-sweep=SIZE:DST/SRC  the destination at every multiple of 64\n"
    "                    bytes within its page, at one size and offsets\n"
    "                    (e.g. 2048:7/8)\n"
    "                    without any of these: copybench's twelve rows at 2048\n"
    "                    bytes, a curve of 35 sizes from 0 to 4 MiB, --latency=\n"
    "                    16,64,256,2048 and --distribution=all\n"
    "  --shift=N         the destination N bytes further in its 4 KiB page than\n"
    "                    the source (0 to 4095; default: spread over the page)\n"
    "  --aliased         --shift=0: the destination at the source's page offset\n"
    "  --warmup=SECONDS  the routine and the baseline run this long before the\n"
    "                    first benchmark and after a pause of 10 ms, 2 ms (at\n"
    "                    most this) before the others (0 to 10; default 0.1)\n"
    "  --baseline=ROUTINE  what ratio_to_baseline compares with (default memcpy)\n"
    "  --serialise=lfence|cpuid   how the time-stamp readings are ordered\n"
    "                    (default lfence; cpuid is copybench's way)\n"
    "  --cold            walk a region of 4 times the last-level cache\n"
    "  --cold-bytes=N    --cold over N bytes (K, M, G: KiB, MiB, GiB; 1M to 16G)\n"
    "  --working-set=LIST  every benchmark once per item, its calls walking a\n"
    "                    region in a shuffled order: L1, L2, LLC (half of that\n"
    "                    cache), DRAM (the --cold region) or BYTES (4K to 16G);\n"
    "                    not with --cold\n"
    "  --threads=LIST    every benchmark on each number of threads at once\n"
    "                    (e.g. 1,2,4,all), each pinned to a core of its own\n"
    "  --routine=PATH:SYMBOL[:memmove][=NAME]  also time SYMBOL of the shared\n"
    "                    object PATH, a function with memcpy's signature, named\n"
    "                    NAME (default SYMBOL); :memmove checks it on overlaps\n"
    "                    too.  Checked before it is timed; one that fails is\n"
    "                    not timed.  Repeatable.\n"
    "  --check           only check the routines (those of --routine, else the\n"
    "                    built-in ones), each in a process of its own (an exit,\n"
    "                    an abort or a hang is its failure), and report; exit 0\n"
    "                    when all pass\n"
    "  --processes=N     run the plan in N fresh processes, one after another,\n"
    "                    and report each benchmark over them: its _mean and\n"
    "                    _median rows and their intervals are the processes'\n"
    "                    (1 to 100; default 10, with --threads 1); each\n"
    "                    process's --benchmark_min_time defaults to 0.001 s,\n"
    "                    a run of one process's to 0.01 s\n"
    "  --quiet           no progress line on a terminal's stderr\n"
    "\n"
    "Environment: COPYSWEEP_HWCAPS=-avx2,-avx512f (either or both) acts as if\n"
    "the processor lacked these features: the routines that need them, the\n"
    "widest store and NtLoop's width follow.\n"
#ifdef _WIN32
    "\n"
    "On Windows: PATH of --routine is a DLL, SYMBOL one of its exports called as\n"
    "Windows x64 calls memcpy (rcx, rdx, r8; rdi, rsi, xmm6 to xmm15 kept), and\n"
    "--check runs in a process of its own (copysweep.exe started anew); the\n"
    "baseline is the C runtime's memcpy; Ctrl-C ends a run as SIGINT does, a\n"
    "closed console as SIGHUP.  The recorder of a program's copy sizes\n"
    "(libcopytrace, an LD_PRELOAD library) is Linux's and not built here: record\n"
    "on Linux, replay the file here.\n"
#endif
    "\n"
    "Exit status: 0 done; 1 a copy was wrong or the output could not be written;\n"
    "2 a bad option or no benchmark matched the filter; 130, 143 or 129 on SIGINT,\n"
    "SIGTERM or SIGHUP, after the benchmark under way (--benchmark_out holds what\n"
    "finished;\n"
    "with random interleaving, which reports nothing before the end: at the end).\n";

namespace {

// The limits of each kind of value, as the error messages state them.
constexpr const char* SizesRule =
    "SIZES: decimal or 0x hex, comma-separated, each at most 1 GiB = 1073741824";
constexpr const char* ShiftRule = "bytes within a 4 KiB page: 0 to 4095";
constexpr const char* OffsetsRule = "DST/SRC: each 0 to 15";
constexpr const char* ShiftSweepRule =
    "SIZE:DST/SRC: SIZE at most 1 GiB = 1073741824, offsets 0 to 15";
constexpr const char* SeedRule = "decimal or 0x hex, 0 to 18446744073709551615";
constexpr const char* WarmupRule = "seconds, a decimal from 0 to 10";
constexpr const char* ColdBytesRule = "bytes with an optional K, M or G: 1M to 16G";
constexpr const char* WorkingSetRule =
    "L1, L2, LLC, DRAM or bytes with an optional K, M or G from 4K to 16G, comma-separated, "
    "each once";
constexpr const char* ThreadsRule =
    "thread counts from 1 or all, comma-separated, each once";
constexpr const char* FormatRule = "console, json or csv";
constexpr const char* RepetitionsRule = "a whole number from 1 to 1000000";
constexpr const char* MinTimeRule = "seconds of measured copying, a decimal above 0";
constexpr const char* RoutineRule =
    "PATH:SYMBOL[:memmove][=NAME], NAME of letters, digits, _ . and -";

// One line naming the option, its value, what is wrong and the limit.
std::string Bad(const std::string& arg, const std::string& what, const char* rule) {
  return "copysweep: " + arg + ": " + what + " (" + rule + ")";
}

bool Identifier(const std::string& text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool RoutineName(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
      return false;
  return true;
}

// PATH:SYMBOL[:memmove][=NAME]: the path may hold ':' and '=' itself; the
// name is what follows the last '=' when that holds no '/' or ':'.
bool ParseRoutine(const std::string& arg, const std::string& value, RoutineSpec& spec,
                  std::string& error) {
  std::string rest = value;
  const size_t equals = rest.rfind('=');
  if (equals != std::string::npos && rest.find_first_of("/:", equals) == std::string::npos) {
    spec.name = rest.substr(equals + 1);
    rest.resize(equals);
    if (!RoutineName(spec.name)) {
      error = Bad(arg, "'" + spec.name + "' is not a name", RoutineRule);
      return false;
    }
  }
  const std::string flag = ":memmove";
  if (rest.size() > flag.size() && rest.compare(rest.size() - flag.size(), flag.size(), flag) == 0 &&
      rest.find(':') < rest.size() - flag.size()) {
    spec.overlapping = true;
    rest.resize(rest.size() - flag.size());
  }
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = Bad(arg, "no PATH:SYMBOL", RoutineRule);
    return false;
  }
  spec.path = rest.substr(0, colon);
  spec.symbol = rest.substr(colon + 1);
  if (!Identifier(spec.symbol)) {
    error = Bad(arg, "'" + spec.symbol + "' is not a symbol", RoutineRule);
    return false;
  }
  if (spec.name.empty()) spec.name = spec.symbol;
  return true;
}

// The text from `at` up to the first `end` (0: the end of the string).
std::string Item(const char* at, char end) {
  const char* stop = end != 0 ? std::strchr(at, end) : nullptr;
  return stop ? std::string(at, stop) : std::string(at);
}

// 'text', quoted in a message.
std::string Quoted(const std::string& text) {
  std::string quoted(1, '\'');
  quoted += text;
  quoted += '\'';
  return quoted;
}

enum class Read { Ok, NotANumber, Overflow };

// Reads an unsigned number at `at`, decimal or hex after 0x, and moves `at`
// past its digits; a number past 2^64-1 is an overflow.
Read ReadNumber(const char*& at, uint64_t& value) {
  unsigned base = 10;
  const char* digits = at;
  if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
    base = 16;
    digits = at + 2;
  }
  value = 0;
  bool overflow = false;
  const char* p = digits;
  for (;; ++p) {
    unsigned digit;
    if (*p >= '0' && *p <= '9') {
      digit = static_cast<unsigned>(*p - '0');
    } else if (base == 16 && *p >= 'a' && *p <= 'f') {
      digit = static_cast<unsigned>(*p - 'a' + 10);
    } else if (base == 16 && *p >= 'A' && *p <= 'F') {
      digit = static_cast<unsigned>(*p - 'A' + 10);
    } else {
      break;
    }
    if (value > (UINT64_MAX - digit) / base) overflow = true;
    else value = value * base + digit;
  }
  if (p == digits) return Read::NotANumber;
  at = p;
  return overflow ? Read::Overflow : Read::Ok;
}

// One number up to `end` (a character that ends it, or 0), at most `max`.
// On success moves `at` to the character after the number.
bool ParseBounded(const std::string& arg, const char*& at, char end, uint64_t max,
                  const char* rule, uint64_t& value, std::string& error) {
  const char* start = at;
  if (*at == '-') {
    error = Bad(arg, "negative value", rule);
    return false;
  }
  const Read read = ReadNumber(at, value);
  if (read == Read::NotANumber) {
    error = Bad(arg, *at == end ? "no number" : Quoted(Item(start, end)) + " is not a number",
                rule);
    return false;
  }
  const std::string number(start, at);
  if (read == Read::Overflow || value > max) {
    error = Bad(arg, number + " is past the limit of " + std::to_string(max), rule);
    return false;
  }
  if (*at == 0 && end != 0) {
    error = Bad(arg, "no " + Quoted(std::string(1, end)) + " after " + number, rule);
    return false;
  }
  if (*at != end) {
    error = Bad(arg, "junk " + Quoted(Item(at, end)) + " after " + number, rule);
    return false;
  }
  return true;
}

// A comma-separated list of sizes, each at most MaxSweepSize.
bool ParseSizes(const std::string& arg, const char* text, std::vector<uint64_t>& sizes,
                std::string& error) {
  if (*text == 0) {
    error = Bad(arg, "empty list", SizesRule);
    return false;
  }
  const char* at = text;
  for (int item = 1;; ++item) {
    if (*at == ',' || *at == 0) {
      error = Bad(arg, "empty item " + std::to_string(item), SizesRule);
      return false;
    }
    const char* start = at;
    uint64_t size;
    if (*at == '-') {
      error = Bad(arg, "negative size " + Item(start, ','), SizesRule);
      return false;
    }
    const Read read = ReadNumber(at, size);
    if (read == Read::NotANumber) {
      error = Bad(arg, Quoted(Item(start, ',')) + " is not a size", SizesRule);
      return false;
    }
    const std::string number(start, at);
    if (read == Read::Overflow || size > MaxSweepSize) {
      error = Bad(arg, number + " is past the limit of 1 GiB", SizesRule);
      return false;
    }
    if (*at != ',' && *at != 0) {
      error = Bad(arg, "junk " + Quoted(Item(at, ',')) + " after " + number, SizesRule);
      return false;
    }
    sizes.push_back(size);
    if (*at == 0) return true;
    ++at;
  }
}

// DST/SRC, each an offset within a 16-byte block.
bool ParseOffsets(const std::string& arg, const char*& at, const char* rule, uint64_t& dst,
                  uint64_t& src, std::string& error) {
  if (!ParseBounded(arg, at, '/', MaxOffset, rule, dst, error)) return false;
  ++at;
  return ParseBounded(arg, at, 0, MaxOffset, rule, src, error);
}

// A power of two of bytes in words: "16 GiB", "1 MiB", "4 KiB".
std::string BinaryBytes(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 30)) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (uint64_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

// Bytes with an optional binary suffix K, M or G, from `min` to `max`
// (powers of two).
bool ParseBytes(const std::string& arg, const char* text, uint64_t min, uint64_t max,
                const char* rule, uint64_t& bytes, std::string& error) {
  const char* at = text;
  if (*at == '-') {
    error = Bad(arg, "negative value", rule);
    return false;
  }
  uint64_t count;
  const Read read = ReadNumber(at, count);
  if (read == Read::NotANumber) {
    error = Bad(arg, Quoted(text) + " is not a number", rule);
    return false;
  }
  const std::string number(text, at);
  unsigned shift = 0;
  switch (*at) {
    case 'K': case 'k': shift = 10; ++at; break;
    case 'M': case 'm': shift = 20; ++at; break;
    case 'G': case 'g': shift = 30; ++at; break;
    default: break;
  }
  if (*at != 0) {
    error = Bad(arg, "junk " + Quoted(at) + " after " + std::string(text, at), rule);
    return false;
  }
  if (read == Read::Overflow || count > (max >> shift)) {
    error = Bad(arg, std::string(text) + " is past the limit of " + BinaryBytes(max), rule);
    return false;
  }
  bytes = count << shift;
  if (bytes < min) {
    error = Bad(arg, std::to_string(bytes) + " bytes is under the minimum of " + BinaryBytes(min),
                rule);
    return false;
  }
  return true;
}

// --working-set's list: L1, L2, LLC, DRAM or bytes, each once.
bool ParseWorkingSets(const std::string& arg, const char* text,
                      std::vector<WorkingSetRequest>& sets, std::string& error) {
  if (*text == 0) {
    error = Bad(arg, "empty list", WorkingSetRule);
    return false;
  }
  for (const char* at = text;; ++at) {
    const std::string item = Item(at, ',');
    WorkingSetRequest set;
    set.name = item;
    if (item == "L1") {
      set.level = Level::L1;
    } else if (item == "L2") {
      set.level = Level::L2;
    } else if (item == "LLC") {
      set.level = Level::Llc;
    } else if (item == "DRAM") {
      set.level = Level::Dram;
    } else if (item.empty()) {
      error = Bad(arg, "empty item " + std::to_string(sets.size() + 1), WorkingSetRule);
      return false;
    } else {
      const std::string one = arg.substr(0, arg.find('=') + 1) + item;
      if (!ParseBytes(one, item.c_str(), MinWorkingSetBytes, MaxWorkingSetBytes, WorkingSetRule,
                      set.bytes, error))
        return false;
      set.level = Level::Bytes;
      set.name = std::to_string(set.bytes);
    }
    for (const WorkingSetRequest& other : sets) {
      if (other.name == set.name) {
        error = Bad(arg, set.name + " twice", WorkingSetRule);
        return false;
      }
    }
    sets.push_back(set);
    at += item.size();
    if (*at == 0) return true;
  }
}

// --threads's list: thread counts from 1 up, or all (kept as 0), each once.
bool ParseThreads(const std::string& arg, const char* text, std::vector<uint64_t>& counts,
                  std::string& error) {
  if (*text == 0) {
    error = Bad(arg, "empty list", ThreadsRule);
    return false;
  }
  for (const char* at = text;; ++at) {
    const std::string item = Item(at, ',');
    uint64_t count = 0;
    if (item.empty()) {
      error = Bad(arg, "empty item " + std::to_string(counts.size() + 1), ThreadsRule);
      return false;
    }
    if (item != "all") {
      const char* digits = at;
      if (!ParseBounded(arg, digits, *(at + item.size()) == ',' ? ',' : 0, MaxThreads,
                        ThreadsRule, count, error))
        return false;
      if (count == 0) {
        error = Bad(arg, "0 threads", ThreadsRule);
        return false;
      }
    }
    for (const uint64_t other : counts) {
      if (other == count) {
        error = Bad(arg, item + " twice", ThreadsRule);
        return false;
      }
    }
    counts.push_back(count);
    at += item.size();
    if (*at == 0) return true;
  }
}

// Seconds as a plain decimal: digits with at most one point, no sign, no
// exponent; `rule` names the option's limits.
bool ParseSeconds(const std::string& arg, const char* text, double max, double& seconds,
                  std::string& error, const char* rule = WarmupRule) {
  if (*text == '-') {
    error = Bad(arg, "negative value", rule);
    return false;
  }
  size_t digits = 0, points = 0;
  const char* at = text;
  for (; (*at >= '0' && *at <= '9') || *at == '.'; ++at) (*at == '.' ? points : digits) += 1;
  if (digits == 0 || points > 1 || *at != 0) {
    error = Bad(arg, Quoted(text) + " is not a decimal", rule);
    return false;
  }
  seconds = std::strtod(text, nullptr);
  if (!(seconds <= max)) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", max);
    error = Bad(arg, std::string(text) + " is past the limit of " + limit, rule);
    return false;
  }
  return true;
}

bool Truthy(const std::string& value) {
  if (value.empty()) return true;
  std::string lower;
  for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.size() == 1) return lower != "0" && lower != "f" && lower != "n";
  return lower != "false" && lower != "no" && lower != "off";
}

// Google Benchmark takes any value of a flag of truth as true and answers a
// time unit it does not know with its help and exit status 0: these are
// checked here, each value against what the library means by it.
constexpr const char* TruthRule = "true or false, yes or no, on or off, 1 or 0";
constexpr const char* TruthFlags[] = {
    "--benchmark_list_tests", "--benchmark_enable_random_interleaving",
    "--benchmark_report_aggregates_only",
    "--benchmark_display_aggregates_only", "--benchmark_counters_tabular"};

bool TruthWord(const std::string& value) {
  std::string lower;
  for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* word : {"true", "false", "yes", "no", "on", "off", "1", "0", "t", "f", "y", "n"})
    if (lower == word) return true;
  return false;
}

// The value of one of Google Benchmark's flags that copysweep does not read
// itself; false with one line in `error` when the library would misread it.
bool CheckLibraryValue(const std::string& arg, std::string& error) {
  const size_t equals = arg.find('=');
  if (equals == std::string::npos) return true;
  const std::string name = arg.substr(0, equals), value = arg.substr(equals + 1);
  for (const char* flag : TruthFlags) {
    if (name == flag && !TruthWord(value)) {
      error = Bad(arg, Quoted(value) + " is not a truth value", TruthRule);
      return false;
    }
  }
  if (name == "--benchmark_color" && value != "auto" && !TruthWord(value)) {
    error = Bad(arg, Quoted(value) + " is not a colour setting", "auto, true or false");
    return false;
  }
  if (name == "--benchmark_time_unit" && value != "ns" && value != "us" && value != "ms" &&
      value != "s") {
    error = Bad(arg, Quoted(value) + " is not a time unit", "ns, us, ms or s");
    return false;
  }
  if (name == "--benchmark_min_warmup_time") {
    double seconds = 0;
    return ParseSeconds(arg, value.c_str(), 1e6, seconds, error, "seconds, a decimal");
  }
  if (name == "--v") {
    uint64_t level = 0;
    const char* at = value.c_str();
    return ParseBounded(arg, at, 0, 1000000, "a whole number from 0 to 1000000", level, error);
  }
  if (name == "--benchmark_context") {
    // KEY=VALUE[,KEY=VALUE...]
    size_t at = 0;
    while (true) {
      const size_t comma = value.find(',', at);
      const std::string item = value.substr(at, comma == std::string::npos ? comma : comma - at);
      const size_t sign = item.find('=');
      if (sign == std::string::npos || sign == 0) {
        error = Bad(arg, Quoted(item) + " is not KEY=VALUE", "KEY=VALUE[,KEY=VALUE...]");
        return false;
      }
      if (comma == std::string::npos) return true;
      at = comma + 1;
    }
  }
  return true;
}

bool KnownFormat(const std::string& format) {
  return format == "console" || format == "json" || format == "csv";
}

// The value of `arg` if it is `--name=VALUE`, else nullptr.
const char* ValueOf(const std::string& arg, const char* name) {
  const size_t length = std::strlen(name);
  if (arg.compare(0, length, name) != 0 || arg.size() <= length || arg[length] != '=')
    return nullptr;
  return arg.c_str() + length + 1;
}

// The options that need a value, for the message when one comes without.
constexpr const char* Valued[] = {
    "--grid=SIZES",          "--sizes=SIZES",  "--latency=SIZES",
    "--distribution=LIST",   "--seed=N",       "--offsets=DST/SRC",
    "--shift=N",             "--shift-sweep=SIZE:DST/SRC",
    "--warmup=SECONDS",      "--baseline=ROUTINE",
    "--serialise=lfence|cpuid", "--cold-bytes=N",
    "--working-set=L1|L2|LLC|DRAM|BYTES", "--threads=LIST",
    "--routine=PATH:SYMBOL[:memmove][=NAME]", "--processes=N"};
constexpr const char* ProcessesRule = "1 to 100";

}  // namespace

bool ParseOptions(int& argc, char** argv, Options& options, std::string& error) {
  // Google Benchmark's defaults for these come from its environment variables.
  if (const char* out = std::getenv("BENCHMARK_OUT")) options.benchmarkOut = out;
  if (const char* format = std::getenv("BENCHMARK_OUT_FORMAT")) {
    if (!KnownFormat(format)) {
      error = Bad(std::string("BENCHMARK_OUT_FORMAT=") + format, "not a format", FormatRule);
      return false;
    }
    options.benchmarkOutFormat = format;
  }
  if (const char* format = std::getenv("BENCHMARK_FORMAT"); format && !KnownFormat(format)) {
    error = Bad(std::string("BENCHMARK_FORMAT=") + format, "not a format", FormatRule);
    return false;
  }
  if (const char* interleave = std::getenv("BENCHMARK_ENABLE_RANDOM_INTERLEAVING"))
    options.interleaved = Truthy(interleave);

  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value;
    if ((value = ValueOf(arg, "--grid"))) {
      if (!ParseSizes(arg, value, options.gridSizes, error)) return false;
      options.defaults = false;
    } else if ((value = ValueOf(arg, "--sizes"))) {
      if (!ParseSizes(arg, value, options.curveSizes, error)) return false;
      options.defaults = false;
    } else if ((value = ValueOf(arg, "--latency"))) {
      if (!ParseSizes(arg, value, options.latencySizes, error)) return false;
      options.defaults = false;
    } else if ((value = ValueOf(arg, "--distribution"))) {
      if (*value == 0) {
        error = Bad(arg, "empty list", "names of shipped distributions, all, or files");
        return false;
      }
      options.distributions = value;
      options.defaults = false;
    } else if ((value = ValueOf(arg, "--seed"))) {
      if (!ParseBounded(arg, value, 0, UINT64_MAX, SeedRule, options.seed, error)) return false;
      options.seedGiven = true;
    } else if ((value = ValueOf(arg, "--offsets"))) {
      if (!ParseOffsets(arg, value, OffsetsRule, options.replayDst, options.replaySrc, error))
        return false;
      options.fixedOffsets = true;
    } else if ((value = ValueOf(arg, "--shift"))) {
      if (!ParseBounded(arg, value, 0, MaxShift, ShiftRule, options.shift, error)) return false;
      options.shiftPinned = true;
    } else if ((value = ValueOf(arg, "--shift-sweep"))) {
      if (!ParseBounded(arg, value, ':', MaxSweepSize, ShiftSweepRule, options.shiftSweepSize,
                        error))
        return false;
      ++value;
      if (!ParseOffsets(arg, value, ShiftSweepRule, options.shiftSweepDst, options.shiftSweepSrc,
                        error))
        return false;
      options.shiftSweep = true;
      options.defaults = false;
    } else if ((value = ValueOf(arg, "--warmup"))) {
      if (!ParseSeconds(arg, value, MaxWarmupSeconds, options.warmupSeconds, error)) return false;
    } else if ((value = ValueOf(arg, "--baseline"))) {
      if (*value == 0) {
        error = Bad(arg, "no routine named", "a routine of the sweep, e.g. memcpy");
        return false;
      }
      options.baseline = value;
    } else if ((value = ValueOf(arg, "--serialise"))) {
      if (std::strcmp(value, "lfence") == 0) {
        options.serialisation = Serialisation::Lfence;
      } else if (std::strcmp(value, "cpuid") == 0) {
        options.serialisation = Serialisation::Cpuid;
      } else {
        error = Bad(arg, "not a serialisation", "lfence or cpuid");
        return false;
      }
    } else if ((value = ValueOf(arg, "--cold-bytes"))) {
      if (!ParseBytes(arg, value, MinColdBytes, MaxColdBytes, ColdBytesRule, options.coldBytes,
                      error))
        return false;
      options.cold = true;
    } else if ((value = ValueOf(arg, "--working-set"))) {
      if (!ParseWorkingSets(arg, value, options.workingSets, error)) return false;
    } else if ((value = ValueOf(arg, "--threads"))) {
      if (!ParseThreads(arg, value, options.threads, error)) return false;
    } else if ((value = ValueOf(arg, "--routine"))) {
      RoutineSpec spec;
      if (!ParseRoutine(arg, value, spec, error)) return false;
      options.routines.push_back(spec);
    } else if ((value = ValueOf(arg, "--processes"))) {
      if (!ParseBounded(arg, value, 0, MaxProcesses, ProcessesRule, options.processes, error))
        return false;
      if (options.processes == 0) {
        error = Bad(arg, "no processes", ProcessesRule);
        return false;
      }
      options.processesGiven = true;
    } else if ((value = ValueOf(arg, "--as-process"))) {
      // How a run starts its processes: the I-th of N.
      if (!ParseBounded(arg, value, '/', MaxProcesses, ProcessesRule, options.asProcess, error))
        return false;
      ++value;
      if (!ParseBounded(arg, value, 0, MaxProcesses, ProcessesRule, options.ofProcesses, error))
        return false;
      if (options.asProcess == 0 || options.asProcess > options.ofProcesses) {
        error = Bad(arg, "not one of the processes", "I/N, 1 <= I <= N");
        return false;
      }
      options.processes = 1;
    } else if (arg == "--check") {
      options.checkOnly = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--cold") {
      options.cold = true;
    } else if (arg == "--aliased") {
      options.shiftPinned = true;
      options.shift = 0;
    } else if (arg.rfind("--cold=", 0) == 0 || arg.rfind("--aliased=", 0) == 0 ||
               arg.rfind("--check=", 0) == 0 || arg.rfind("--quiet=", 0) == 0) {
      error = "copysweep: " + arg + ": " + arg.substr(0, arg.find('=')) + " takes no value";
      return false;
    } else if (arg.rfind("--benchmark_", 0) == 0 || arg == "--help" || arg.rfind("--v=", 0) == 0) {
      // Google Benchmark's, passed on; it answers a format it does not know
      // with its help and exit status 0, so those are checked here.
      if ((value = ValueOf(arg, "--benchmark_format"))) {
        if (!KnownFormat(value)) {
          error = Bad(arg, "not a format", FormatRule);
          return false;
        }
      } else if ((value = ValueOf(arg, "--benchmark_out_format"))) {
        if (!KnownFormat(value)) {
          error = Bad(arg, "not a format", FormatRule);
          return false;
        }
        options.benchmarkOutFormat = value;
      } else if ((value = ValueOf(arg, "--benchmark_out"))) {
        options.benchmarkOut = value;
      } else if ((value = ValueOf(arg, "--benchmark_color"))) {
        if (!CheckLibraryValue(arg, error)) return false;
      } else if ((value = ValueOf(arg, "--benchmark_repetitions"))) {
        // Google Benchmark aborts on a negative count and takes junk as 0.
        if (!ParseBounded(arg, value, 0, 1000000, RepetitionsRule, options.repetitions, error))
          return false;
        if (options.repetitions == 0) {
          error = Bad(arg, "no repetitions", RepetitionsRule);
          return false;
        }
      } else if ((value = ValueOf(arg, "--benchmark_min_time"))) {
        double seconds = 0;
        if (*value == '-') {
          error = Bad(arg, "negative value", MinTimeRule);
          return false;
        }
        if (!ParseSeconds(arg, value, 1e6, seconds, error, MinTimeRule)) return false;
        if (!(seconds > 0)) {
          error = Bad(arg, "no time", MinTimeRule);
          return false;
        }
        options.minTime = seconds;
      } else if (arg == "--benchmark_list_tests") {
        options.listOnly = true;
      } else if ((value = ValueOf(arg, "--benchmark_list_tests"))) {
        if (!CheckLibraryValue(arg, error)) return false;
        options.listOnly = Truthy(value);
      } else if (arg == "--benchmark_enable_random_interleaving") {
        options.interleaved = true;
      } else if ((value = ValueOf(arg, "--benchmark_enable_random_interleaving"))) {
        if (!CheckLibraryValue(arg, error)) return false;
        options.interleaved = Truthy(value);
      } else if (!CheckLibraryValue(arg, error)) {
        return false;
      }
      argv[kept++] = argv[i];
    } else {
      for (const char* form : Valued) {
        if (arg == Item(form, '=')) {
          error = "copysweep: " + arg + " needs a value: " + form;
          return false;
        }
      }
      error = "copysweep: unknown option " + arg + " (--help lists the options)";
      return false;
    }
  }
  if (!options.threads.empty() && options.processes > 1) {
    if (options.processesGiven) {
      error = "copysweep: --processes=" + std::to_string(options.processes) +
              " with --threads: a run of threads takes one process (give --processes=1)";
      return false;
    }
    options.processes = 1;
  }
  if (!options.workingSets.empty() && options.cold) {
    error = "copysweep: --working-set walks its own regions: it cannot go with --cold or "
            "--cold-bytes (--working-set=DRAM is a walk beyond the caches)";
    return false;
  }
  // Options that only a replay reads, where nothing is replayed (a walk
  // over a working set is shuffled by --seed too).
  const bool replays = options.defaults || !options.distributions.empty();
  if (!replays && (options.fixedOffsets || (options.seedGiven && options.workingSets.empty()))) {
    error = std::string("copysweep: ") + (options.fixedOffsets ? "--offsets" : "--seed") +
            " applies to replayed distributions, and this run replays none (add "
            "--distribution=LIST, or leave it out)";
    return false;
  }
  argc = kept;
  return true;
}
