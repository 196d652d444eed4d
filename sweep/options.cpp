/*
 * Turns the command line and a few BENCHMARK_ environment variables into an Options, and writes
 * the help text from the same table of options. ParseOptions reads the environment first, then
 * walks argv: it looks up the row of an argument, and the row's function parses the value with the
 * helpers above it and stores it. Arguments meant for Google Benchmark stay in argv and
 * copysweep's own are removed. Combinations are judged after the last argument, since options may
 * come in any order. A failed parse returns false with one line in `error`; Refused is the other
 * way round and returns true when it objects.
 */
#include "options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The limits of each kind of value, as the error messages state them.
constexpr const char* SizesRule =
    "SIZES: decimal or 0x hex, comma-separated, each at most 1 GiB = 1073741824";
// These texts spell their numbers out by hand, while the checks use constants such as MaxShift and
// MaxOffset. A changed limit needs both changed, or the message states a range the check does not
// apply.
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
constexpr const char* ProcessesRule = "1 to 100";
constexpr const char* RoutineRule =
    "PATH:SYMBOL[:memmove][=NAME], NAME of letters, digits, _ . and -";

// One line naming the option, its value, what is wrong and the limit.
std::string Bad(const std::string& arg, const std::string& what, const char* rule) {
  // For --shift=5000 this gives "copysweep: --shift=5000: 5000 is past the limit of 4095 (bytes
  // within a 4 KiB page: 0 to 4095)".
  return "copysweep: " + arg + ": " + what + " (" + rule + ")";
}

bool Identifier(const std::string& text) {
  // The cast to unsigned char is needed because the <cctype> functions are undefined for negative
  // values, which a plain char can hold for bytes above 127.
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Looser than Identifier: a name may start with a digit and hold '.' and '-', so 2.fast-copy is a
// name though it could not be a symbol. An empty name is refused, which is how a value ending in
// '=' fails.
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
  // The value is taken apart from the right, since the path on the left may hold the separators
  // itself. With /a/b.so:copy:memmove=fast, first =fast is cut off, then :memmove, and the last
  // ':' of what is left divides /a/b.so from copy.
  std::string rest = value;
  const size_t equals = rest.rfind('=');
  // In /x=1/lib.so:f the text after the last '=' holds '/' and ':', so that '=' belongs to the
  // path and no name is taken.
  if (equals != std::string::npos && rest.find_first_of("/:", equals) == std::string::npos) {
    spec.name = rest.substr(equals + 1);
    rest.resize(equals);
    if (!RoutineName(spec.name)) {
      error = Bad(arg, "'" + spec.name + "' is not a name", RoutineRule);
      return false;
    }
  }
  const std::string flag = ":memmove";
  // The last condition asks for another ':' before the flag. In lib.so:memmove the only ':' is the
  // flag's own, so memmove stays as the symbol; in lib.so:memmove:memmove the second one is the
  // flag.
  if (rest.size() > flag.size() && rest.compare(rest.size() - flag.size(), flag.size(), flag) == 0 &&
      rest.find(':') < rest.size() - flag.size()) {
    spec.overlapping = true;
    rest.resize(rest.size() - flag.size());
  }
  // Searching from the right keeps a ':' inside the path, as in C:\x.dll:f. A ':' at position 0
  // would leave an empty path and is refused.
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
  // An empty name can only mean that no '=NAME' was given, since an empty one after '=' was
  // refused above.
  if (spec.name.empty()) spec.name = spec.symbol;
  return true;
}

// The text from `at` up to the first `end` (0: the end of the string).
std::string Item(const char* at, char end) {
  // When `end` does not occur, the text runs to the end of the string, so the last item of a list
  // needs no separator after it.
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

// NotANumber leaves the caller's pointer where it was. Overflow still moves it past all the
// digits, so a message can quote the whole number.
enum class Read { Ok, NotANumber, Overflow };

// Reads an unsigned number at `at`, decimal or hex after 0x, and moves `at`
// past its digits; a number past 2^64-1 is an overflow.
Read ReadNumber(const char*& at, uint64_t& value) {
  unsigned base = 10;
  const char* digits = at;
  // A leading 0 without x does not mean octal: 010 is ten. After 0x at least one hex digit must
  // follow, so 0x alone is not a number rather than a 0 with junk behind it.
  if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
    base = 16;
    digits = at + 2;
  }
  value = 0;
  bool overflow = false;
  const char* p = digits;
  // The loop goes on after an overflow so that the remaining digits are consumed too; the flag
  // stays set and `value` is then of no use.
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
    // Tests before multiplying, so the arithmetic cannot wrap. With 1844674407370955161 read so
    // far, a next digit 5 gives the bound 1844674407370955161 and fits as 2^64-1; a 6 gives the
    // bound 1844674407370955160 and overflows.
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
  // ReadNumber knows no sign, so without this test a minus would be reported as something that is
  // not a number.
  if (*at == '-') {
    error = Bad(arg, "negative value", rule);
    return false;
  }
  // There is no lower limit here: callers for which 0 is not valid, such as --processes and
  // --threads, test for it themselves.
  const Read read = ReadNumber(at, value);
  if (read == Read::NotANumber) {
    // ReadNumber has not moved `at`, so finding `end` there means that nothing was written before
    // it, as in :7/8 for --shift-sweep.
    error = Bad(arg, *at == end ? "no number" : Quoted(Item(start, end)) + " is not a number",
                rule);
    return false;
  }
  // Taken from the text as typed, so a hex number is quoted back in hex.
  const std::string number(start, at);
  if (read == Read::Overflow || value > max) {
    error = Bad(arg, number + " is past the limit of " + std::to_string(max), rule);
    return false;
  }
  // Tells a missing separator from a wrong character: 2048 for --shift-sweep gives "no ':' after
  // 2048", while 2048x:7/8 gives "junk 'x' after 2048".
  if (*at == 0 && end != 0) {
    error = Bad(arg, "no " + Quoted(std::string(1, end)) + " after " + number, rule);
    return false;
  }
  if (*at != end) {
    error = Bad(arg, "junk " + Quoted(Item(at, end)) + " after " + number, rule);
    return false;
  }
  // `at` now stands on the separator, not past it; a caller that reads on has to step over it
  // first.
  return true;
}

// A comma-separated list of sizes, each at most MaxSweepSize.
bool ParseSizes(const std::string& arg, const char* text, std::vector<uint64_t>& sizes,
                std::string& error) {
  // Sizes are appended to what the vector holds, so giving an option twice joins its lists.
  // Duplicates and 0 are accepted. After a failure the sizes before the bad one remain in the
  // vector.
  if (*text == 0) {
    error = Bad(arg, "empty list", SizesRule);
    return false;
  }
  const char* at = text;
  for (int item = 1;; ++item) {
    // Testing for the end of the string here catches a trailing comma: for "1," the second round
    // starts on the terminator and reports empty item 2.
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
    // The list ends only after a complete size. Otherwise `at` is on a comma, and stepping over it
    // starts the next item.
    if (*at == 0) return true;
    ++at;
  }
}

// DST/SRC, each an offset within a 16-byte block.
bool ParseOffsets(const std::string& arg, const char*& at, const char* rule, uint64_t& dst,
                  uint64_t& src, std::string& error) {
  // For 7/8 the first call reads 7 and stops on the '/', which is stepped over; the second reads 8
  // and demands the end of the string.
  if (!ParseBounded(arg, at, '/', MaxOffset, rule, dst, error)) return false;
  ++at;
  return ParseBounded(arg, at, 0, MaxOffset, rule, src, error);
}

// A power of two of bytes in words: "16 GiB", "1 MiB", "4 KiB".
std::string BinaryBytes(uint64_t bytes) {
  // Shifting drops the remainder, so the words are exact only for whole units: 1572864 bytes would
  // read "1 MiB". The limits passed in have to be powers of two of at least 1 KiB.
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
  // The suffix letters are not hex digits, so ReadNumber stops before them after a hex number too:
  // 0x10K is 16 << 10 = 16384.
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
  // Junk is looked for before the limit, because the limit can be applied only once the suffix is
  // known.
  if (*at != 0) {
    error = Bad(arg, "junk " + Quoted(at) + " after " + std::string(text, at), rule);
    return false;
  }
  // Compares the count with the limit in the suffix's own unit, before shifting, so the shift
  // below cannot lose bits. With a limit of 16 GiB and the suffix G, max >> 30 is 16: 16G passes
  // and 17G does not.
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
    // `item` is a copy that ends at the comma, which lets it be compared whole and be given to
    // ParseBytes, which expects its text to end after the suffix.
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
      // Puts the option's name before this one item, so that a message about 4K,2K names
      // --working-set=2K and not the whole list.
      const std::string one = arg.substr(0, arg.find('=') + 1) + item;
      if (!ParseBytes(one, item.c_str(), MinWorkingSetBytes, MaxWorkingSetBytes, WorkingSetRule,
                      set.bytes, error))
        return false;
      set.level = Level::Bytes;
      // The name becomes the number of bytes, so different spellings of one size compare equal:
      // 4K,4096 is refused as "4096 twice". The level names are matched in capitals only.
      set.name = std::to_string(set.bytes);
    }
    for (const WorkingSetRequest& other : sets) {
      if (other.name == set.name) {
        error = Bad(arg, set.name + " twice", WorkingSetRule);
        return false;
      }
    }
    sets.push_back(set);
    // Lands on the comma or the terminator. The loop's ++at then steps over the comma, and a
    // trailing comma leads to an empty item, which is refused.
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
    // 0 is the stored form of all. That is why a 0 typed as a number has to be refused below: it
    // would otherwise ask for all.
    uint64_t count = 0;
    if (item.empty()) {
      error = Bad(arg, "empty item " + std::to_string(counts.size() + 1), ThreadsRule);
      return false;
    }
    if (item != "all") {
      // ParseBounded moves the pointer it is given, so it gets a copy; `at` must stay at the
      // item's start for the step at the loop's end. The character expected after the number is
      // whichever ends this item, a comma or the end of the string.
      const char* digits = at;
      if (!ParseBounded(arg, digits, *(at + item.size()) == ',' ? ',' : 0, MaxThreads,
                        ThreadsRule, count, error))
        return false;
      if (count == 0) {
        error = Bad(arg, "0 threads", ThreadsRule);
        return false;
      }
    }
    // Compares values, not text, so 2,0x2 is a duplicate, as is all,all.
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
  // The form is checked by hand because strtod takes more than is wanted: leading spaces,
  // exponents, hex, inf and nan.
  size_t digits = 0, points = 0;
  const char* at = text;
  // The conditional picks the counter that is raised. 0.5 gives two digits and one point; .5 and
  // 5. pass as well, while a lone point has no digit and is refused.
  for (; (*at >= '0' && *at <= '9') || *at == '.'; ++at) (*at == '.' ? points : digits) += 1;
  if (digits == 0 || points > 1 || *at != 0) {
    error = Bad(arg, Quoted(text) + " is not a decimal", rule);
    return false;
  }
  seconds = std::strtod(text, nullptr);
  // Written as a negation so that a value which does not compare, such as a NaN, would also be
  // refused. A row of digits too long for a double becomes infinity and fails here. 0 passes: a
  // caller that needs more than 0 checks that itself.
  if (!(seconds <= max)) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", max);
    error = Bad(arg, std::string(text) + " is past the limit of " + limit, rule);
    return false;
  }
  return true;
}

// Anything that is not a known word for false counts as true, in any mix of cases: OFF is false, 2
// is true. The two flags that use this have their value checked by TruthWord first, so an odd or
// empty value gets here only from the environment variable.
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
// The first two also have rows in Table(), whose functions call CheckLibraryValue themselves; the
// others reach it through ParseOptions as flags without a row.
constexpr const char* TruthFlags[] = {
    "--benchmark_list_tests", "--benchmark_enable_random_interleaving",
    "--benchmark_report_aggregates_only",
    "--benchmark_display_aggregates_only", "--benchmark_counters_tabular"};

// Says whether the value is a word for true or false at all, not which one it is. An empty value
// is neither.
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
  // A flag given without '=' has no value to check and is left to the library.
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
  // The numbers read here and for --v are thrown away: the calls serve for their checks, and the
  // library parses the text again.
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
    // Each round takes one item up to the next comma. a=1,b=2 passes in two rounds; a=1, fails in
    // the second, whose item is empty. A value may be empty or hold '=' itself, since only the
    // first '=' counts, but a key may not be empty.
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

// Matches exactly, so JSON in capitals is refused.
bool KnownFormat(const std::string& format) {
  return format == "console" || format == "json" || format == "csv";
}


// The value of `arg` after its name and '=', or nullptr when it has none.
const char* ValueAfter(const std::string& arg, const std::string& name) {
  // Expects `arg` to start with `name`, as RowOf has established. The pointer goes into arg's own
  // storage and lasts only while that string does. --name= yields an empty string and not nullptr,
  // so it counts as having a value.
  return arg.size() > name.size() && arg[name.size()] == '=' ? arg.c_str() + name.size() + 1
                                                             : nullptr;
}

// ---------------------------------------------------------------------------
// The table of options: one row each.  The parser below, --help and the
// user guide's list of options (docs/user_guide.md, made from --help by
// tests/docs_test.py --write-options) all read it.  To add an option, add a
// row; a value it refuses goes in the row's `apply`, a combination refused
// in Refused() further down.

// Whose option it is: where --help shows it and whether it stays in argv.
enum class Owner {
  Own,       // copysweep's: taken out of argv
  Library,   // Google Benchmark's that copysweep reads and checks too: passed on
  Internal,  // how a run starts its processes: not shown, not passed on
};

// Reads the option's value (nullptr when it came without one) into
// `options`; false with one line in `error` naming the option, the value
// and the limit.
using Apply = bool (*)(const std::string& arg, const char* value, Options& options,
                       std::string& error);

// The first character of `value` steers the parser as well as the help: empty refuses a value, '['
// allows the option with or without one, and anything else demands one. ParseOptions enforces this
// before calling `apply`, so only a row with '[' or with no value can be handed nullptr.
struct OptionRow {
  Owner owner;
  std::string name;      // "--grid"
  std::string value;     // its value's form: "=SIZES"; "" for a flag that takes none;
                         //   "[=BOOL]" for one whose value may be left out (true)
  std::string fallback;  // the default, in words; "": none worth saying
  std::string help;      // what it does, in one line (--help wraps it)
  // A plain function pointer, so the lambdas in the table cannot capture anything; all they change
  // goes through `options` and `error`.
  Apply apply;
};

bool TakesNoValue(const OptionRow& row) { return row.value.empty(); }
bool ValueOptional(const OptionRow& row) { return !row.value.empty() && row.value[0] == '['; }

bool Format(const std::string& arg, const char* value, std::string& error) {
  if (KnownFormat(value)) return true;
  error = Bad(arg, "not a format", FormatRule);
  return false;
}

// The rows are built on the first call and live until the program ends, so pointers to them stay
// valid. Their order is the order in --help; matching does not depend on it.
const std::vector<OptionRow>& Table() {
  using O = Options;
  using S = const std::string&;
  static const std::vector<OptionRow> rows = {
      // What to time.
      {Owner::Own, "--grid", "=SIZES", "",
       "the 16 x 16 destination/source offsets at each size",
       [](S arg, const char* value, O& o, std::string& error) {
         // Choosing something to time turns off the default set. The five options that do so add
         // to each other: --grid=64 --sizes=128 runs both and nothing of the defaults.
         o.defaults = false;
         return ParseSizes(arg, value, o.gridSizes, error);
       }},
      {Owner::Own, "--sizes", "=SIZES", "", "a size curve at offsets 0/0 and 7/8",
       [](S arg, const char* value, O& o, std::string& error) {
         o.defaults = false;
         return ParseSizes(arg, value, o.curveSizes, error);
       }},
      {Owner::Own, "--latency", "=SIZES", "",
       "each call waiting for the last one's bytes, at offsets 0/0",
       [](S arg, const char* value, O& o, std::string& error) {
         o.defaults = false;
         return ParseSizes(arg, value, o.latencySizes, error);
       }},
      {Owner::Own, "--distribution", "=LIST", "",
       "replay the copy sizes of distributions: shipped ones by name (no .csv), all, or files "
       "of their format",
       [](S arg, const char* value, O& o, std::string& error) {
         if (*value == 0) {
           error = Bad(arg, "empty list", "names of shipped distributions, all, or files");
           return false;
         }
         // Kept as text without looking at the names in it. Unlike the lists of sizes, a second
         // --distribution replaces the first.
         o.distributions = value;
         o.defaults = false;
         return true;
       }},
      {Owner::Own, "--shift-sweep", "=SIZE:DST/SRC", "",
       "the destination at every multiple of 64 bytes within its page, at one size and "
       "offsets (e.g. 2048:7/8)",
       [](S arg, const char* value, O& o, std::string& error) {
         // The lambda's own `value` serves as the cursor: for 2048:7/8 it stops on ':', is moved
         // past it, and ParseOffsets reads 7/8 from there.
         if (!ParseBounded(arg, value, ':', MaxSweepSize, ShiftSweepRule, o.shiftSweepSize,
                           error))
           return false;
         ++value;
         if (!ParseOffsets(arg, value, ShiftSweepRule, o.shiftSweepDst, o.shiftSweepSrc, error))
           return false;
         o.shiftSweep = true;
         o.defaults = false;
         return true;
       }},
      // How the replay draws.
      {Owner::Own, "--seed", "=N", "1",
       "the replay's draw and the working sets' shuffle (0 to 2^64-1)",
       [](S arg, const char* value, O& o, std::string& error) {
         // Records that the option was given, even with the default's value, because Refused
         // objects to a seed that nothing in the run would use.
         o.seedGiven = true;
         return ParseBounded(arg, value, 0, UINT64_MAX, SeedRule, o.seed, error);
       }},
      {Owner::Own, "--offsets", "=DST/SRC", "drawn for each call",
       "every replayed call at these offsets (0 to 15 each)",
       [](S arg, const char* value, O& o, std::string& error) {
         o.fixedOffsets = true;
         return ParseOffsets(arg, value, OffsetsRule, o.replayDst, o.replaySrc, error);
       }},
      // Where the buffers lie.
      {Owner::Own, "--shift", "=N", "spread over the page",
       "the destination N bytes further in its 4 KiB page than the source (0 to 4095)",
       [](S arg, const char* value, O& o, std::string& error) {
         // --aliased sets shiftPinned too but not shiftGiven, which lets Refused tell --aliased
         // alone from --aliased together with a --shift.
         o.shiftPinned = o.shiftGiven = true;
         return ParseBounded(arg, value, 0, MaxShift, ShiftRule, o.shift, error);
       }},
      {Owner::Own, "--aliased", "", "", "--shift=0: the destination at the source's page offset",
       [](S, const char*, O& o, std::string&) {
         o.shiftPinned = o.aliased = true;
         return true;
       }},
      {Owner::Own, "--cold", "", "", "walk a region of 4 times the last-level cache",
       [](S, const char*, O& o, std::string&) {
         o.cold = true;
         return true;
       }},
      {Owner::Own, "--cold-bytes", "=N", "",
       "--cold over N bytes (K, M, G: KiB, MiB, GiB; 1M to 16G)",
       [](S arg, const char* value, O& o, std::string& error) {
         // A size for the cold region implies --cold, so Refused needs to look only at `cold` to
         // keep both options apart from --working-set.
         o.cold = true;
         return ParseBytes(arg, value, MinColdBytes, MaxColdBytes, ColdBytesRule, o.coldBytes,
                           error);
       }},
      {Owner::Own, "--working-set", "=LIST", "",
       "every benchmark once per item, its calls walking a region in a shuffled order: L1, L2, "
       "LLC (half of that cache), DRAM (the --cold region) or BYTES (4K to 16G); not with "
       "--cold",
       [](S arg, const char* value, O& o, std::string& error) {
         return ParseWorkingSets(arg, value, o.workingSets, error);
       }},
      {Owner::Own, "--threads", "=LIST", "",
       "every benchmark on each number of threads at once (e.g. 1,2,4,all), each pinned to a "
       "core of its own",
       [](S arg, const char* value, O& o, std::string& error) {
         return ParseThreads(arg, value, o.threads, error);
       }},
      // How it times.
      {Owner::Own, "--warmup", "=SECONDS", "0.1",
       "the routine and the baseline run this long before the first benchmark and after a "
       "pause of 10 ms, 2 ms (at most this) before the others (0 to 10)",
       [](S arg, const char* value, O& o, std::string& error) {
         return ParseSeconds(arg, value, MaxWarmupSeconds, o.warmupSeconds, error);
       }},
      {Owner::Own, "--baseline", "=ROUTINE", "memcpy", "what ratio_to_baseline compares with",
       [](S arg, const char* value, O& o, std::string& error) {
         if (*value == 0) {
           error = Bad(arg, "no routine named", "a routine of the sweep, e.g. memcpy");
           return false;
         }
         o.baseline = value;
         return true;
       }},
      {Owner::Own, "--serialise", "=lfence|cpuid", "lfence",
       "how the time-stamp readings are ordered (cpuid is copybench's way)",
       [](S arg, const char* value, O& o, std::string& error) {
         if (std::strcmp(value, "lfence") == 0) {
           o.serialisation = Serialisation::Lfence;
         } else if (std::strcmp(value, "cpuid") == 0) {
           o.serialisation = Serialisation::Cpuid;
         } else {
           error = Bad(arg, "not a serialisation", "lfence or cpuid");
           return false;
         }
         return true;
       }},
      {Owner::Own, "--processes", "=N",
       std::to_string(DefaultProcesses) + ", with --threads 1",
       "run the plan in N fresh processes, one after another, and report each benchmark over "
       "them: its _mean and _median rows and their intervals are the processes' (1 to " +
           std::to_string(MaxProcesses) + ")",
       [](S arg, const char* value, O& o, std::string& error) {
         if (!ParseBounded(arg, value, 0, MaxProcesses, ProcessesRule, o.processes, error))
           return false;
         // ParseBounded checks only the upper limit, so 0 is refused here.
         if (o.processes == 0) {
           error = Bad(arg, "no processes", ProcessesRule);
           return false;
         }
         // Lets Refused tell a count the user asked for, which clashes with --threads, from the
         // default, which it may lower silently.
         o.processesGiven = true;
         return true;
       }},
      // Which routines.
      {Owner::Own, "--routine", "=PATH:SYMBOL[:memmove][=NAME]", "",
       "also time SYMBOL of the shared object PATH, a function with memcpy's signature, named "
       "NAME (default SYMBOL); :memmove checks it on overlaps too. Checked before it is timed; "
       "one that fails is not timed. Repeatable.",
       [](S arg, const char* value, O& o, std::string& error) {
         // A new spec for each --routine, so no name or :memmove carries over from the one before;
         // it joins the list only when it parsed in full.
         RoutineSpec spec;
         if (!ParseRoutine(arg, value, spec, error)) return false;
         o.routines.push_back(spec);
         return true;
       }},
      {Owner::Own, "--check", "", "",
       "only check the routines (those of --routine, else the built-in ones), each in a "
       "process of its own (an exit, an abort or a hang is its failure), and report; exit 0 "
       "when all pass",
       [](S, const char*, O& o, std::string&) {
         o.checkOnly = true;
         return true;
       }},
      // What it says.
      {Owner::Own, "--quiet", "", "",
       "no estimate line before a long run, no progress line and no note of the points a "
       "working set leaves out on stderr; errors and warnings still show",
       [](S, const char*, O& o, std::string&) {
         o.quiet = true;
         return true;
       }},

      // How a run of processes starts each of them: the I-th of N.
      {Owner::Internal, "--as-process", "=I/N", "", "",
       [](S arg, const char* value, O& o, std::string& error) {
         if (!ParseBounded(arg, value, '/', MaxProcesses, ProcessesRule, o.asProcess, error))
           return false;
         ++value;
         if (!ParseBounded(arg, value, 0, MaxProcesses, ProcessesRule, o.ofProcesses, error))
           return false;
         if (o.asProcess == 0 || o.asProcess > o.ofProcesses) {
           error = Bad(arg, "not one of the processes", "I/N, 1 <= I <= N");
           return false;
         }
         // Leaves this run with one process as its count, unless a --processes further along the
         // line sets another.
         o.processes = 1;
         return true;
       }},

      // Google Benchmark's flags that copysweep reads too.  Their values are
      // checked here, since the library takes junk as 0 or true, aborts on
      // some and answers others with its help and exit status 0.
      {Owner::Library, "--benchmark_filter", "=REGEX", "all",
       "only the benchmarks whose names REGEX matches (-REGEX: those it does not), and the "
       "calibration's two; one that matches none is exit status 2",
       [](S, const char*, O&, std::string&) { return true; }},
      {Owner::Library, "--benchmark_repetitions", "=N", "1",
       "each benchmark N times in each process, with their aggregates (1 to 1000000)",
       [](S arg, const char* value, O& o, std::string& error) {
         // The number goes to two places: here into Options, and unchanged to the library, since a
         // Library row's argument stays in argv.
         if (!ParseBounded(arg, value, 0, 1000000, RepetitionsRule, o.repetitions, error))
           return false;
         if (o.repetitions == 0) {
           error = Bad(arg, "no repetitions", RepetitionsRule);
           return false;
         }
         return true;
       }},
      {Owner::Library, "--benchmark_min_time", "=SECONDS",
       std::string(ProcessMinTime) + " in each process of a run of several, " +
           OneProcessMinTime + " in a run of one",
       "the measured copying of each benchmark (a decimal above 0)",
       [](S arg, const char* value, O& o, std::string& error) {
         if (*value == '-') {
           error = Bad(arg, "negative value", MinTimeRule);
           return false;
         }
         double seconds = 0;
         if (!ParseSeconds(arg, value, 1e6, seconds, error, MinTimeRule)) return false;
         // ParseSeconds lets 0 through, so it is refused here. It takes no suffix either: 2s and
         // 100x are "not a decimal".
         if (!(seconds > 0)) {
           error = Bad(arg, "no time", MinTimeRule);
           return false;
         }
         o.minTime = seconds;
         return true;
       }},
      {Owner::Library, "--benchmark_format", "=console|json|csv", "a table",
       "the form of the results on standard output; without it, a table at the end (per size "
       "band each routine's ratio, its interval and its ticks); console: Google Benchmark's, "
       "each row with every counter as it is done",
       [](S arg, const char* value, O&, std::string& error) { return Format(arg, value, error); }},
      {Owner::Library, "--benchmark_out", "=FILE", "",
       "the results in FILE too (BENCHMARK_OUT); an interrupted run's holds what finished",
       [](S arg, const char* value, O& o, std::string& error) {
         if (*value == 0) {
           error = "copysweep: " + arg + ": no file named (FILE: where the results go)";
           return false;
         }
         o.benchmarkOut = value;
         return true;
       }},
      {Owner::Library, "--benchmark_out_format", "=json|console|csv", "json",
       "the form of the results in --benchmark_out's file",
       [](S arg, const char* value, O& o, std::string& error) {
         if (!Format(arg, value, error)) return false;
         o.benchmarkOutFormat = value;
         // Set for the flag but not for BENCHMARK_OUT_FORMAT, so the variable may stay set in an
         // environment without a file being named, while the flag without a file is refused.
         o.outFormatGiven = true;
         return true;
       }},
      {Owner::Library, "--benchmark_list_tests", "[=BOOL]", "false",
       "list the benchmarks' names and run none",
       [](S arg, const char* value, O& o, std::string& error) {
         // Without a value the flag means true. With one, the word is checked first, so that
         // Truthy does not turn a misspelling into true.
         if (value && !CheckLibraryValue(arg, error)) return false;
         o.listOnly = value ? Truthy(value) : true;
         return true;
       }},
      {Owner::Library, "--benchmark_enable_random_interleaving", "[=BOOL]", "false",
       "the repetitions of all benchmarks in a shuffled order, reported at the end of the run",
       [](S arg, const char* value, O& o, std::string& error) {
         if (value && !CheckLibraryValue(arg, error)) return false;
         o.interleaved = value ? Truthy(value) : true;
         return true;
       }},
  };
  return rows;
}

// The row of `arg` (--name or --name=VALUE), or nullptr.
const OptionRow* RowOf(const std::string& arg) {
  // The name must be followed by '=' or by nothing. Without that test --shift-sweep=2048:7/8 would
  // match the row of --shift, whose name it starts with.
  for (const OptionRow& row : Table())
    if (arg.compare(0, row.name.size(), row.name) == 0 &&
        (arg.size() == row.name.size() || arg[row.name.size()] == '='))
      return &row;
  return nullptr;
}

// Combinations of options that cannot go together, or that do nothing in
// this run: one line in `error`.  Adjusts what the run's options imply.
bool Refused(Options& options, std::string& error) {
  // --aliased --shift=0 says the same thing twice and is allowed; with any other shift the two
  // contradict each other.
  if (options.aliased) {
    if (options.shiftGiven && options.shift != 0) {
      error = "copysweep: --aliased --shift=" + std::to_string(options.shift) +
              ": --aliased is --shift=0; give one of them";
      return true;
    }
    options.shift = 0;
  }
  if (options.outFormatGiven && options.benchmarkOut.empty()) {
    error = "copysweep: --benchmark_out_format=" + options.benchmarkOutFormat +
            ": no --benchmark_out=FILE to write in that form (the console's is "
            "--benchmark_format)";
    return true;
  }
  // The default number of processes gives way to --threads and becomes 1; a number above 1 that
  // the user typed is an error instead, so that it is not dropped unseen.
  if (!options.threads.empty() && options.processes > 1) {
    if (options.processesGiven) {
      error = "copysweep: --processes=" + std::to_string(options.processes) +
              " with --threads: a run of threads takes one process (give --processes=1)";
      return true;
    }
    options.processes = 1;
  }
  if (!options.workingSets.empty() && options.cold) {
    error = "copysweep: --working-set walks its own regions: it cannot go with --cold or "
            "--cold-bytes (--working-set=DRAM is a walk beyond the caches)";
    return true;
  }
  // Options that only a replay reads, where nothing is replayed (a walk
  // over a working set is shuffled by --seed too).
  const bool replays = options.defaults || !options.distributions.empty();
  // --grid=64 --seed=3 is refused, as nothing would draw from the seed. With --working-set=L1
  // added it passes, because the seed then shuffles the walk. --offsets has no such second use and
  // always needs a replay.
  if (!replays && (options.fixedOffsets || (options.seedGiven && options.workingSets.empty()))) {
    error = std::string("copysweep: ") + (options.fixedOffsets ? "--offsets" : "--seed") +
            " applies to replayed distributions, and this run replays none (add "
            "--distribution=LIST, or leave it out)";
    return true;
  }
  return false;
}

// `text` broken at spaces into lines of at most `width` columns, the first
// going on from `column`, the others indented by `indent`.
std::string Wrapped(const std::string& text, size_t indent, size_t column, size_t width) {
  std::string out;
  // `column` counts what is already on the current line, and column == indent means that the line
  // is still empty, so no space goes before its first word. Runs of spaces in the text shrink to
  // one.
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find(' ', at);
    const std::string word = text.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (word.empty()) continue;
    // The 1 is the space before the word. With a width of 79 and 70 columns used, a word of 8
    // letters just fits (70 + 1 + 8 = 79) and one of 9 moves to the next line. A word wider than a
    // line is not broken; it stands on a line of its own.
    if (column > indent && column + 1 + word.size() > width) {
      out += '\n' + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out + '\n';
}

constexpr size_t HelpWidth = 79;   // the widest line of --help
constexpr size_t HelpColumn = 24;  // where each option's help starts

// One option in --help: its form, then its help and default wrapped beside it.
std::string HelpEntry(const OptionRow& row) {
  std::string entry = "  " + row.name + row.value;
  size_t column = entry.size();
  // At least two spaces must separate the form from its help. "  --grid=SIZES" takes 14 columns
  // and is padded by 10; "  --shift-sweep=SIZE:DST/SRC" takes 28, so its help starts on the next
  // line.
  if (column + 2 > HelpColumn) {
    entry += '\n';
    column = 0;
  }
  entry += std::string(HelpColumn - column, ' ');
  const std::string help =
      row.fallback.empty() ? row.help : row.help + "; default " + row.fallback;
  return entry + Wrapped(help, HelpColumn, HelpColumn, HelpWidth);
}

std::string Paragraph(const std::string& text) { return Wrapped(text, 0, 0, HelpWidth); }

}  // namespace

// Goes through the table twice, once for each group that is shown. An Internal row matches neither
// test and so stays out of the help.
std::string Usage() {
  std::string text =
      "copysweep: copy routines at any size and alignment, on Google Benchmark.\n"
      "\n"
      "copysweep's own options:\n";
  for (const OptionRow& row : Table())
    if (row.owner == Owner::Own) text += HelpEntry(row);
  // Paragraph ends its text with a line break, so each "\n" between two of them makes an empty
  // line.
  text += "\n" +
          Paragraph("SIZES: decimal or 0x hex, comma-separated (1,31,0x1000), each 0 to 1 GiB "
                    "(1073741824).") +
          "\n" +
          Paragraph("Without --grid, --sizes, --latency, --distribution or --shift-sweep: "
                    "copybench's twelve rows at 2048 bytes, a curve of 35 sizes from 0 to 4 MiB, "
                    "--latency=16,64,256,2048 and --distribution=all.") +
          "\n" +
          Paragraph("Google Benchmark's flags that copysweep reads too, checking their values "
                    "before the library sees them (copysweep --help goes on with all of the "
                    "library's flags):");
  for (const OptionRow& row : Table())
    if (row.owner == Owner::Library) text += HelpEntry(row);
  text += "\n" +
          Paragraph("Environment: COPYSWEEP_HWCAPS=-avx2,-avx512f (either or both) acts as if "
                    "the processor lacked these features: the routines that need them, the "
                    "widest store and NtLoop's width follow. BENCHMARK_OUT, "
                    "BENCHMARK_OUT_FORMAT, BENCHMARK_FORMAT and "
                    "BENCHMARK_ENABLE_RANDOM_INTERLEAVING are read as Google Benchmark reads "
                    "them; the flags win. TMPDIR: where a run of several processes keeps their "
                    "rows while it runs (default /tmp). COPYSWEEP_DRAWS=FILE (Linux): a line appended "
                    "to FILE each time a hot benchmark runs, of the pool's pages its areas drew, "
                    "as the system maps them.");
#ifdef _WIN32
  text += "\n" +
          Paragraph("On Windows: PATH of --routine is a DLL, SYMBOL one of its exports called as "
                    "Windows x64 calls memcpy (rcx, rdx, r8; rdi, rsi, xmm6 to xmm15 kept), and "
                    "--check runs in a process of its own (copysweep.exe started anew); the "
                    "baseline is the C runtime's memcpy; Ctrl-C ends a run as SIGINT does, a "
                    "closed console as SIGHUP. The recorder of a program's copy sizes "
                    "(libcopytrace, an LD_PRELOAD library) is Linux's and not built here: "
                    "record on Linux, replay the file here.");
#endif
  text += "\n" +
          Paragraph("Exit status: 0 done; 1 a copy was wrong, a routine failed its checks or "
                    "crashed while timed, a benchmark ended in an error, or the output could "
                    "not be written; 2 a bad option or no benchmark matched the filter; 130, "
                    "143 or 129 on SIGINT, SIGTERM or SIGHUP, after the benchmark under way, "
                    "with --benchmark_out's file holding what finished (with random "
                    "interleaving, which reports nothing before the end: everything, at the "
                    "end); 128 + N when a process of a run of several ended on signal N at "
                    "once (137 SIGKILL, 139 SIGSEGV, 134 SIGABRT, ...), the file holding what "
                    "the processes before it finished.");
  return text;
}

// On success argc and argv hold the program's name and what is meant for the library. On failure
// argc is unchanged, but argv may already be partly rearranged and `options` partly filled, so
// neither is fit for a run.
bool ParseOptions(int& argc, char** argv, Options& options, std::string& error) {
  // Google Benchmark's defaults for these come from its environment variables.
  if (const char* out = std::getenv("BENCHMARK_OUT")) options.benchmarkOut = out;
  // The variables are read before the arguments so that a flag, applied later, overwrites them.
  if (const char* format = std::getenv("BENCHMARK_OUT_FORMAT")) {
    if (!KnownFormat(format)) {
      error = Bad(std::string("BENCHMARK_OUT_FORMAT=") + format, "not a format", FormatRule);
      return false;
    }
    options.benchmarkOutFormat = format;
  }
  // Checked but not stored, just like --benchmark_format: the library reads the setting itself.
  if (const char* format = std::getenv("BENCHMARK_FORMAT"); format && !KnownFormat(format)) {
    error = Bad(std::string("BENCHMARK_FORMAT=") + format, "not a format", FormatRule);
    return false;
  }
  if (const char* interleave = std::getenv("BENCHMARK_ENABLE_RANDOM_INTERLEAVING"))
    options.interleaved = Truthy(interleave);

  // argv[0] stays in place. `kept` is where the next argument to pass on goes; it never exceeds
  // `i`, so compacting in place overwrites nothing still to be read. From --quiet
  // --benchmark_filter=x --seed=3 the filter moves to argv[1] and argc becomes 2.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (const OptionRow* row = RowOf(arg)) {
      // Points into `arg`, which lives for this round of the loop only, so a row has to copy any
      // text it wants to keep.
      const char* value = ValueAfter(arg, row->name);
      if (value && TakesNoValue(*row)) {
        error = "copysweep: " + arg + ": " + row->name + " takes no value";
        return false;
      }
      if (!value && !TakesNoValue(*row) && !ValueOptional(*row)) {
        error = "copysweep: " + arg + " needs a value: " + row->name + row->value;
        return false;
      }
      if (!row->apply(arg, value, options, error)) return false;
      // Done after `apply`, so a value that copysweep refuses does not reach the library.
      if (row->owner == Owner::Library) argv[kept++] = argv[i];
    } else if (arg.rfind("--benchmark_", 0) == 0 || arg == "--help" ||
               arg.rfind("--v=", 0) == 0) {
      // The rest of Google Benchmark's flags, passed on: the values it
      // would misread are refused here.
      if (!CheckLibraryValue(arg, error)) return false;
      argv[kept++] = argv[i];
    } else {
      // Takes in everything else, including plain words without dashes and a bare --v, of which
      // only the form with '=' is passed on.
      error = "copysweep: unknown option " + arg + " (--help lists the options)";
      return false;
    }
  }
  // Runs once all arguments are in, which makes the verdict independent of their order:
  // --benchmark_out_format may come before --benchmark_out.
  if (Refused(options, error)) return false;
  argc = kept;
  return true;
}
