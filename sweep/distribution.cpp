/*
 * Finds the file that a distribution's name or path stands for and turns its one line of weights
 * into probabilities. LoadDistributions splits and expands the list, then hands each item to
 * LoadDistribution, which resolves it, reads the whole file into memory and parses it. Each step
 * that fails puts one line in the caller's `error` and returns false, and results are built in
 * locals and moved out only on success. Nothing is cached: the shipped directory is looked up
 * again on each call.
 */
#include "distribution.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform.h"

#ifndef COPYSWEEP_SOURCE_DISTRIBUTIONS
#error "COPYSWEEP_SOURCE_DISTRIBUTIONS: the source tree's sweep/distributions"
#endif

namespace fs = std::filesystem;

namespace {

// Files recorded on this machine, beside the published ones.
constexpr const char* RecordedFolder = "recorded";

// A distribution file of 65537 values is under 2 MB; anything far larger is
// not one (and a device such as /dev/zero never ends).
constexpr size_t MaxFileBytes = size_t{16} << 20;

// A carriage return counts as blank, so a line ending in CR LF parses like one ending in LF. The
// newline is left to IsSpace because it ends the line of values.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\n'; }

// A value as it appears in a message: quoted, at most 24 characters, with
// anything unprintable as '?', so that the message stays one line.
std::string Quoted(std::string_view text) {
  std::string q = "\"";
  for (char c : text.substr(0, 24)) q += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > 24) q += "...";
  return q + "\"";
}

// The whole file, or false with the reason.
bool ReadFile(const std::string& path, std::string& text, std::string& error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  text.clear();
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    text.append(buffer, got);
    // Checked after each block of up to 64 KiB, so an endless input stops soon after the limit; a
    // file of exactly 16 MiB still passes.
    if (text.size() > MaxFileBytes) {
      std::fclose(f);
      error = path + ": larger than " + std::to_string(MaxFileBytes >> 20) +
              " MiB, not a distribution file";
      return false;
    }
  }
  const bool failed = std::ferror(f);
  // Kept before fclose, which may change errno.
  const int readErrno = errno;
  std::fclose(f);
  if (failed) {
    error = path + ": cannot read: " + std::strerror(readErrno);
    return false;
  }
  return true;
}

// A recording's second line, "# larger: N", at `at`: the count in `larger`;
// false if the text there is something else.
bool ParseLarger(const std::string& text, size_t at, double& larger) {
  static constexpr std::string_view Lead = "# larger:";
  // `at` must not be past the end of the text, or compare throws; Parse calls this only when
  // something is left after the first line.
  if (text.compare(at, Lead.size(), Lead) != 0) return false;
  at += Lead.size();
  while (at < text.size() && IsBlank(text[at])) ++at;
  const size_t digits = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == digits) return false;
  // strtod may read further than the digits counted above, as in "12e3", but then the loop below
  // meets the 'e' and rejects the line.
  larger = std::strtod(text.c_str() + digits, nullptr);
  for (; at < text.size(); ++at)
    if (!IsSpace(text[at])) return false;
  return true;
}

// Parses one file's text into normalised probabilities, with the sum of
// its weights and a recording's calls it could not keep.
bool Parse(const std::string& path, const std::string& text, Distribution& d,
           std::string& error) {
  std::vector<double>& probability = d.probability;
  // One line, and a recording's second: after them only white space.
  const size_t lineEnd = std::min(text.find('\n'), text.size());
  // Starts on the newline itself, so empty lines before "# larger:" are skipped too.
  size_t rest = lineEnd;
  while (rest < text.size() && IsSpace(text[rest])) ++rest;
  if (rest < text.size() && !ParseLarger(text, rest, d.largerCalls)) {
    error = path + ": byte offset " + std::to_string(rest) +
            ": a second line that is not '# larger: N'; the file is one line of values";
    return false;
  }
  // A view into `text` without the newline, so an index in it is also the byte offset in the file
  // that messages give.
  const std::string_view line(text.data(), lineEnd);
  if (std::all_of(line.begin(), line.end(), IsBlank)) {
    error = path + ": empty, no values";
    return false;
  }

  std::vector<double> weights;
  size_t start = 0;
  // One field a turn. A comma at the end leaves one more, empty field: "1,2," fails as value 3 at
  // byte offset 4.
  while (true) {
    size_t end = std::min(line.find(',', start), line.size());
    // The value without the blanks around it; its place for the message.
    size_t first = start, last = end;
    while (first < last && IsBlank(line[first])) ++first;
    while (last > first && IsBlank(line[last - 1])) --last;
    const std::string_view field = line.substr(first, last - first);
    const std::string where = path + ": value " + std::to_string(weights.size() + 1) +
                              " at byte offset " + std::to_string(first) + ": ";
    // Tested before the field is parsed: with 65537 weights held, this field is value 65538, and
    // the message says so.
    if (weights.size() == MaxDistributionSizes) {
      error = where + "more than " + std::to_string(MaxDistributionSizes) +
              " values (sizes 0.." + std::to_string(MaxDistributionSizes - 1) + " are supported)";
      return false;
    }
    if (field.empty()) {
      error = where + "empty value";
      return false;
    }
    double w = 0;
    // from_chars ignores the locale and skips no white space, hence the trimming above. It also
    // takes no leading '+', so "+1" is not a number here.
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), w);
    if (ec == std::errc::invalid_argument) {
      error = where + Quoted(field) + " is not a number";
      return false;
    }
    // Comes before the range test, so "1e999x" is reported as junk, not as out of range.
    if (ptr != field.data() + field.size()) {
      error = where + Quoted(field) + " has junk after the number";
      return false;
    }
    if (ec == std::errc::result_out_of_range) {
      error = where + Quoted(field) + " is out of range";
      return false;
    }
    // from_chars accepts "inf" and "nan" as numbers, so they have to be turned away here.
    if (!std::isfinite(w)) {
      error = where + Quoted(field) + " is not a finite number";
      return false;
    }
    if (w < 0) {
      error = where + Quoted(field) + " is negative";
      return false;
    }
    weights.push_back(w);
    if (end == line.size()) break;
    start = end + 1;
  }

  double sum = 0;
  for (double w : weights) sum += w;
  // No weight is negative, so the sum is zero only when every weight is; the division below relies
  // on this.
  if (sum == 0) {
    error = path + ": all " + std::to_string(weights.size()) + " weights are zero";
    return false;
  }
  // Finite weights can still add up to infinity, as two of 1e308 do, and dividing by that would
  // make every share 0.
  if (!std::isfinite(sum)) {
    error = path + ": the weights' sum is too large for a double";
    return false;
  }
  probability.resize(weights.size());
  // "1, 3" has the sum 4 and gives 0.25 and 0.75.
  for (size_t i = 0; i < weights.size(); ++i) probability[i] = weights[i] / sum;
  // The sum before normalising, which LostShare needs: 90 calls kept and 10 larger ones make a
  // share of 0.1.
  d.calls = sum;
  return true;
}

// The shipped file of that name, or "" if there is none.
std::string ShippedPath(const std::string& name) {
  // Anything with a slash is left for LoadDistribution to take as a path.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return "";
  const fs::path dir = ShippedDistributionDirectory();
  std::error_code ec;
  // The published folder is tried first, so its file wins over a recording of the same name.
  for (const fs::path& candidate : {dir / (name + ".csv"), dir / RecordedFolder / (name + ".csv")})
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  return "";
}

// For LoadDistribution's message; with no files, it names the directory searched instead.
std::string JoinedShippedNames() {
  std::string names;
  for (const std::string& name : ShippedDistributions()) names += (names.empty() ? "" : ", ") + name;
  return names.empty() ? "none found in " + ShippedDistributionDirectory() : names;
}

}  // namespace

std::string ShippedDistributionDirectory() {
  // A variable set to nothing counts as unset. A directory given here is not checked, so a wrong
  // one yields no names rather than falling back.
  if (const char* dir = std::getenv("COPYSWEEP_DISTRIBUTIONS"); dir && *dir) return dir;
  std::error_code ec;
  const fs::path exe = PlatformProgramPath();
  if (!exe.empty()) {
    // /usr/local/bin/copysweep leads to /usr/local/share/copysweep/distributions.
    const fs::path installed = exe.parent_path() / ".." / "share" / "copysweep" / "distributions";
    if (fs::is_directory(installed, ec)) return installed.lexically_normal().string();
  }
  return COPYSWEEP_SOURCE_DISTRIBUTIONS;
}

std::vector<std::string> ShippedDistributions() {
  const fs::path dir = ShippedDistributionDirectory();
  std::vector<std::string> names;
  for (const fs::path& folder : {dir, dir / RecordedFolder}) {
    // One error code per folder: a missing folder gives an end iterator and no names, and the
    // other is still listed.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".csv" && it->is_regular_file(ec))
        names.push_back(it->path().stem().string());
    }
  }
  // Directory order is unspecified; sorting keeps the order of "all" steady.
  std::sort(names.begin(), names.end());
  return names;
}

bool LoadDistribution(const std::string& nameOrPath, Distribution& out, std::string& error) {
  // A shipped name takes precedence over a file of that name in the working directory.
  std::string path = ShippedPath(nameOrPath);
  std::string name = nameOrPath;
  if (path.empty()) {
    std::error_code ec;
    // Something that looks like a path goes on to ReadFile even if it does not exist, for the
    // system's own reason; only a bare word gets the list of shipped names.
    const bool looksLikePath = nameOrPath.find('/') != std::string::npos ||
                               fs::path(nameOrPath).extension() == ".csv";
    if (!looksLikePath && !fs::exists(nameOrPath, ec)) {
      error = "no shipped distribution named " + Quoted(nameOrPath) +
              " and no such file; shipped: " + JoinedShippedNames();
      return false;
    }
    path = nameOrPath;
    name = fs::path(nameOrPath).stem().string();
  }
  std::string text;
  Distribution d;
  if (!ReadFile(path, text, error) || !Parse(path, text, d, error)) return false;
  d.name = name;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  d.path = ec ? path : absolute.lexically_normal().string();
  out = std::move(d);
  return true;
}

bool LoadDistributions(const std::string& list, std::vector<Distribution>& out,
                       std::string& error) {
  // The items in order, "all" expanded.
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, end - start);
    // Catches an empty list as well as "a,,b" and "a,". Since every comma splits, a path
    // containing one cannot be given.
    if (item.empty()) {
      error = "empty item in the distribution list " + Quoted(list);
      return false;
    }
    if (item == "all") {
      const std::vector<std::string> shipped = ShippedDistributions();
      if (shipped.empty()) {
        error = "\"all\": no distribution files in " + ShippedDistributionDirectory();
        return false;
      }
      items.insert(items.end(), shipped.begin(), shipped.end());
    } else {
      items.push_back(item);
    }
    if (end == list.size()) break;
    start = end + 1;
  }

  std::vector<Distribution> loaded;
  std::map<std::string, std::string> fileOfName;  // where each name was loaded from
  for (const std::string& item : items) {
    // The same lookup as in LoadDistribution, repeated to learn which file the item means; the two
    // must stay in step.
    std::string path = ShippedPath(item);
    if (path.empty()) path = item;
    std::error_code ec;
    // Resolves links and "..", so that two spellings of one file compare equal.
    const fs::path canonical = fs::weakly_canonical(path, ec);
    const std::string file = ec ? path : canonical.string();
    Distribution d;
    if (!LoadDistribution(item, d, error)) return false;
    // emplace keeps an earlier entry and returns it in `seen`. x/a.csv and y/a.csv are both named
    // "a" and clash, while x/a.csv and x/../x/a.csv are one file.
    const auto [seen, added] = fileOfName.emplace(d.name, file);
    if (!added) {
      if (seen->second == file) continue;  // the same file twice: once is enough
      error = "two distributions named " + Quoted(d.name) + ": " + seen->second + " and " + file;
      return false;
    }
    loaded.push_back(std::move(d));
  }
  out = std::move(loaded);
  return true;
}
