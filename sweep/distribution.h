// Copy size distributions: the files shipped in sweep/distributions/ and a
// user's own, as copysweep replays them.
//
// A distribution file is one line of comma-separated non-negative decimal
// numbers (a fraction and an exponent are allowed; blanks around a value and
// a line end after the last are ignored).  The i-th value is the weight of
// size i; weights need not sum to 1, they are normalised on loading.  A
// recording (libcopytrace.so, whose weights are counts of calls) may add a
// second line "# larger: N": N calls larger than the largest size the file
// can hold, which it could not keep.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct Distribution {
  std::string name;                // the file's stem: "MemcpyGoogleA"
  std::vector<double> probability;  // probability[i]: share of calls of size i, sums to 1
  std::string path;                 // the file it was read from, as absolute as known
  double calls = 0;                 // the weights' sum: a recording's calls
  double largerCalls = 0;           // a recording's calls it could not keep ("# larger: N")
  // The share of a recording's calls that its file could not keep.
  double LostShare() const { return largerCalls > 0 ? largerCalls / (calls + largerCalls) : 0; }
};

// The share of lost calls above which a replay says so in its row.
constexpr double LostShareLimit = 0.01;

// Sizes 0..65536: a file holds at most this many values.
constexpr size_t MaxDistributionSizes = 65537;

// The names of the shipped files (without .csv), sorted: the published ones
// and those recorded on this project's machine (the recorded/ folder).
std::vector<std::string> ShippedDistributions();

// Where the shipped files are: $COPYSWEEP_DISTRIBUTIONS if set, else
// <directory of the executable>/../share/copysweep/distributions if it
// exists (an installed copysweep), else the source tree's sweep/distributions.
std::string ShippedDistributionDirectory();

// One item of --distribution=LIST: a shipped name or a path to a file, whose
// name is then the file's stem.  On failure returns false with one line in
// `error` naming the file, the place (value index from 1, byte offset from 0)
// and what is wrong.
bool LoadDistribution(const std::string& nameOrPath, Distribution& out, std::string& error);

// The whole LIST: comma-separated items, "all" for every shipped file.  The
// same distribution named twice is loaded once; two different files with the
// same name are an error.  On failure `out` is left as it was.
bool LoadDistributions(const std::string& list, std::vector<Distribution>& out,
                       std::string& error);
