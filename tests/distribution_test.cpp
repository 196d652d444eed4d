/*
 * Checks the loader that turns a line of comma-separated weights, one per size counting from 0,
 * into probabilities that sum to 1. Most tests write small files into a temporary directory, pass
 * their paths to LoadDistribution or LoadDistributions, and compare the result or the exact error
 * text. Others load the shipped distributions by name, from a directory that
 * COPYSWEEP_DISTRIBUTIONS can replace. That variable is state shared by the whole process, so the
 * fixture clears it after each of its tests.
 */
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "distribution.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory per test, for the files it writes.
class DistributionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the six X's in place, and the result is the
    // directory's name.
    char pattern[] = "/tmp/distribution-test-XXXXXX";
    // A fatal failure here makes googletest skip the test body, so no test writes with dir_ still
    // empty.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Runs even when an assertion ended the test early. Without the unsetenv, a later test in the
  // same process would look for the shipped files in a directory that has been removed.
  void TearDown() override {
    unsetenv("COPYSWEEP_DISTRIBUTIONS");
    fs::remove_all(dir_);
  }
  // Returns the full path of the written file. The name may hold a subdirectory, which is created
  // first, and an existing file is replaced. Binary mode keeps "\r\n" and control bytes as given,
  // so the byte offsets expected in messages hold. The stream is a temporary, closed at the end of
  // its statement, so the file is complete before the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  fs::path dir_;
};

// Joins count copies with commas and no trailing one. With a one-character value, value n starts
// at byte 2 * (n - 1): in too-many.csv value 65538 starts at 131074, the offset its message gives.
std::string Repeated(const std::string& value, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + value;
  return text;
}

// Values are counted from 1 and byte offsets from 0, past leading blanks: in "1, -0.5" the second
// value is at offset 3, not 2. Quoted text is cut after 24 characters, and unprintable bytes show
// as "?". The two weights of overflow.csv are each finite, but their sum, 2e308, exceeds the
// largest double.
TEST_F(DistributionFiles, BadFilesAreRefusedWithFileAndPlace) {
  const struct {
    const char* file;
    std::string text;
    std::string message;  // after "<path>: "
  } cases[] = {
      {"empty.csv", "", "empty, no values"},
      {"blank.csv", " \t\r\n\n", "empty, no values"},
      {"word.csv", "1,x,2", "value 2 at byte offset 2: \"x\" is not a number"},
      {"sign.csv", "+1", "value 1 at byte offset 0: \"+1\" is not a number"},
      {"gap.csv", "1,,2", "value 2 at byte offset 2: empty value"},
      {"trailing-comma.csv", "1,2,\n", "value 3 at byte offset 4: empty value"},
      {"unit.csv", "0.5,2x", "value 2 at byte offset 4: \"2x\" has junk after the number"},
      {"hex.csv", "0x10", "value 1 at byte offset 0: \"0x10\" has junk after the number"},
      {"spaced.csv", "1 2,3", "value 1 at byte offset 0: \"1 2\" has junk after the number"},
      {"exponent.csv", "1,1e", "value 2 at byte offset 2: \"1e\" has junk after the number"},
      {"semicolon.csv", "1;2", "value 1 at byte offset 0: \"1;2\" has junk after the number"},
      {"inf.csv", "1,inf", "value 2 at byte offset 2: \"inf\" is not a finite number"},
      {"nan.csv", "nan,1", "value 1 at byte offset 0: \"nan\" is not a finite number"},
      {"huge.csv", "1,1e999", "value 2 at byte offset 2: \"1e999\" is out of range"},
      {"negative.csv", "1, -0.5", "value 2 at byte offset 3: \"-0.5\" is negative"},
      {"zero.csv", "0,0,0.0\n", "all 3 weights are zero"},
      {"overflow.csv", "1e308,1e308", "the weights' sum is too large for a double"},
      {"two-lines.csv", "1,2\n3,4\n",
       "byte offset 4: a second line that is not '# larger: N'; the file is one line of values"},
      {"larger-junk.csv", "1,2\n# larger: 3x\n", "byte offset 4: a second line that is not '# larger: N'; the file is one line of values"},
      {"larger-then-more.csv", "1,2\n# larger: 3\n4\n", "byte offset 4: a second line that is not '# larger: N'; the file is one line of values"},
      {"long-junk.csv", "1,abcdefghijklmnopqrstuvwxyz0123", "value 2 at byte offset 2: \"abcdefghijklmnopqrstuvwx...\" is not a number"},
      {"binary.csv", std::string("1,\x01\x02", 4), "value 2 at byte offset 2: \"??\" is not a number"},
      {"too-many.csv", Repeated("1", MaxDistributionSizes + 1),
       "value 65538 at byte offset 131074: more than 65537 values (sizes 0..65536 are supported)"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.file, c.text);
    Distribution d;
    // A marker that must survive: a refused file may not leave its name in the caller's object.
    d.name = "untouched";
    std::string error;
    EXPECT_FALSE(LoadDistribution(path, d, error)) << c.file;
    EXPECT_EQ(error, path + ": " + c.message) << c.file;
    EXPECT_EQ(d.name, "untouched") << c.file;
  }
}

TEST_F(DistributionFiles, MissingAndUnreadableFilesAndUnknownNames) {
  // A directory can be opened for reading on Linux, and only the read fails, hence "cannot read"
  // rather than "cannot open" below.
  fs::create_directories(dir_ / "folder.csv");
  // The last two items differ in how they are taken: "sizes.csv" is reported as a file that cannot
  // be opened, the bare "MemcpyGoogleZ" as an unknown shipped name.
  const struct {
    std::string item;
    std::string message;
  } cases[] = {
      {(dir_ / "missing.csv").string(), (dir_ / "missing.csv").string() + ": cannot open: No such file or directory"},
      {(dir_ / "folder.csv").string(), (dir_ / "folder.csv").string() + ": cannot read: Is a directory"},
      {"sizes.csv", "sizes.csv: cannot open: No such file or directory"},
      {"MemcpyGoogleZ", "no shipped distribution named \"MemcpyGoogleZ\" and no such file; shipped: "},
  };
  for (const auto& c : cases) {
    Distribution d;
    std::string error;
    EXPECT_FALSE(LoadDistribution(c.item, d, error)) << c.item;
    // Only the start is compared, because the message for an unknown name goes on with the list of
    // shipped ones.
    EXPECT_EQ(error.substr(0, c.message.size()), c.message) << c.item;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // The unknown name's message lists what there is.
  Distribution d;
  std::string error;
  LoadDistribution("MemcpyGoogleZ", d, error);
  for (const std::string& name : ShippedDistributions())
    EXPECT_NE(error.find(name), std::string::npos) << name;
}

TEST_F(DistributionFiles, UserFilesAreNormalisedAndNamedByTheirStem) {
  // Each weight is divided by the sum: in crlf.txt 0.25 / 0.5 gives 0.5. The "larger" count stays
  // out of that sum and enters only the lost share: recorded.csv has 3 + 1 = 4 calls kept and 12
  // lost, so the probabilities are 3/4 and 1/4 and the share is 12 / 16 = 0.75. A weight of -0
  // counts as zero, not as negative.
  const struct {
    const char* file;
    std::string text;
    std::vector<double> probability;
    double lostShare = 0;  // of a recording's calls, from its "# larger: N" line
  } cases[] = {
      {"weights.csv", "0,1,1", {0, 0.5, 0.5}},
      {"crlf.txt", " 0 ,\t2.5e-1 , 0.25\r\n\n  ", {0, 0.5, 0.5}},
      {"noextension", "3", {1}},
      {"fractions.csv", ".5,1.,-0,0", {1.0 / 3, 2.0 / 3, 0, 0}},
      {"recorded.csv", "0,3,1\n# larger: 12\n", {0, 0.75, 0.25}, 0.75},
      {"recorded-none-lost.csv", "2,2\n\n# larger:0", {0.5, 0.5}, 0},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.file, c.text);
    Distribution d;
    std::string error;
    ASSERT_TRUE(LoadDistribution(path, d, error)) << error;
    EXPECT_EQ(d.name, fs::path(c.file).stem().string());
    // Fatal, since the loop below indexes both vectors by the expected length.
    ASSERT_EQ(d.probability.size(), c.probability.size()) << c.file;
    for (size_t i = 0; i < c.probability.size(); ++i)
      EXPECT_DOUBLE_EQ(d.probability[i], c.probability[i]) << c.file << " size " << i;
    EXPECT_DOUBLE_EQ(d.LostShare(), c.lostShare) << c.file;
  }
  // The largest size the program supports is still accepted.
  Distribution d;
  std::string error;
  // Exactly MaxDistributionSizes values, one fewer than too-many.csv, which is refused.
  ASSERT_TRUE(LoadDistribution(Write("widest.csv", Repeated("2", MaxDistributionSizes)), d, error))
      << error;
  EXPECT_EQ(d.probability.size(), MaxDistributionSizes);
  EXPECT_DOUBLE_EQ(d.probability.back(), 1.0 / MaxDistributionSizes);
}

// The published files, against the summary table of their SOURCE.md.
TEST(ShippedDistributions, LoadAsTheirSourceDescribesThem) {
  // The index of a probability is its size, so 4092 values end at size 4091. below64 and below256
  // are the summed shares of sizes 0..63 and 0..255; both are 0 for the uniform distribution,
  // which starts at 384.
  const struct {
    const char* name;
    size_t values;
    double below64, below256;
    size_t largest;  // the largest size with a nonzero share
  } published[] = {
      {"MemcpyGoogleA", 4092, 0.5785, 0.6319, 4091}, {"MemcpyGoogleB", 4092, 0.7609, 0.9744, 4091},
      {"MemcpyGoogleD", 4092, 0.6425, 0.8042, 4091}, {"MemcpyGoogleL", 4092, 0.9364, 0.9703, 4091},
      {"MemcpyGoogleM", 4092, 0.9078, 0.9658, 4091}, {"MemcpyGoogleQ", 4092, 0.9633, 0.9919, 4091},
      {"MemcpyGoogleS", 4092, 0.7560, 0.9784, 4091}, {"MemcpyGoogleU", 4092, 0.9060, 0.9663, 4091},
      {"MemcpyGoogleW", 2475, 0.8278, 0.9471, 2474}, {"Uniform384To4096", 4097, 0, 0, 4096},
  };
  const std::vector<std::string> shipped = ShippedDistributions();
  EXPECT_TRUE(std::is_sorted(shipped.begin(), shipped.end()));
  for (const auto& p : published) {
    EXPECT_NE(std::find(shipped.begin(), shipped.end(), p.name), shipped.end()) << p.name;
    Distribution d;
    std::string error;
    ASSERT_TRUE(LoadDistribution(p.name, d, error)) << error;
    EXPECT_EQ(d.name, p.name);
    // Guards the iterator arithmetic and the indexing below, which would run past the end of a
    // shorter vector.
    ASSERT_EQ(d.probability.size(), p.values) << p.name;
    // The start value must be 0.0: with an int 0, accumulate would truncate each partial sum to an
    // integer.
    EXPECT_NEAR(std::accumulate(d.probability.begin(), d.probability.end(), 0.0), 1.0, 1e-12);
    // The table gives four decimals, so rounding alone can account for a difference of 5e-5; the
    // tolerance is just above that.
    EXPECT_NEAR(std::accumulate(d.probability.begin(), d.probability.begin() + 64, 0.0), p.below64,
                6e-5) << p.name;
    EXPECT_NEAR(std::accumulate(d.probability.begin(), d.probability.begin() + 256, 0.0),
                p.below256, 6e-5) << p.name;
    EXPECT_GT(d.probability[p.largest], 0) << p.name;
    for (size_t i = p.largest + 1; i < d.probability.size(); ++i) EXPECT_EQ(d.probability[i], 0);
  }
  // Every other shipped file (those recorded here) loads too.
  for (const std::string& name : shipped) {
    Distribution d;
    std::string error;
    EXPECT_TRUE(LoadDistribution(name, d, error)) << error;
    EXPECT_NEAR(std::accumulate(d.probability.begin(), d.probability.end(), 0.0), 1.0, 1e-12);
  }
}

// Keeps the order, so that comparing the result checks the sequence of a list as well as its
// members.
std::vector<std::string> Names(const std::vector<Distribution>& list) {
  std::vector<std::string> names;
  for (const Distribution& d : list) names.push_back(d.name);
  return names;
}

TEST_F(DistributionFiles, ListsExpandAllAndLoadEachFileOnce) {
  const std::string mine = Write("Mine.csv", "0,1,1");
  // Has the stem of a shipped file but is a different file, so listing it together with "all" must
  // be refused as a name clash, not merged as a repeat.
  const std::string impostor = Write("MemcpyGoogleA.csv", "1");
  const std::vector<std::string> shipped = ShippedDistributions();
  std::vector<std::string> shippedThenMine = shipped;
  shippedThenMine.push_back("Mine");
  // A repeated item keeps its first place and is loaded once. The last case spells one path in two
  // ways, with and without "./", and still gives a single entry.
  const struct {
    std::string list;
    std::vector<std::string> names;
  } good[] = {
      {"all", shipped},
      {"all," + mine, shippedThenMine},
      {"MemcpyGoogleB," + mine + ",MemcpyGoogleB,all", [&] {
         // The two items named first stay in front; "all" then adds the shipped names except
         // MemcpyGoogleB, which is already there.
         std::vector<std::string> names = {"MemcpyGoogleB", "Mine"};
         for (const std::string& n : shipped)
           if (n != "MemcpyGoogleB") names.push_back(n);
         return names;
       }()},
      {mine + "," + (dir_ / "." / "Mine.csv").string(), {"Mine"}},
  };
  for (const auto& c : good) {
    std::vector<Distribution> out;
    std::string error;
    ASSERT_TRUE(LoadDistributions(c.list, out, error)) << c.list << ": " << error;
    EXPECT_EQ(Names(out), c.names) << c.list;
  }

  const struct {
    std::string list;
    std::string message;
  } bad[] = {
      {"", "empty item in the distribution list \"\""},
      {"MemcpyGoogleA,,MemcpyGoogleB", "empty item in the distribution list \"MemcpyGoogleA,,MemcpyGoo...\""},
      {"MemcpyGoogleA,", "empty item in the distribution list \"MemcpyGoogleA,\""},
      {"all," + impostor, "two distributions named \"MemcpyGoogleA\": "},
      {"MemcpyGoogleA,nosuch", "no shipped distribution named \"nosuch\""},
      {"all," + Write("bad.csv", "1,-1"), Write("bad.csv", "1,-1") + ": value 2"},
  };
  for (const auto& c : bad) {
    // Starts with one entry, to show that a failing list neither clears nor extends the output,
    // even when its earlier items, as in "MemcpyGoogleA,nosuch", could be loaded.
    std::vector<Distribution> out(1);
    out[0].name = "untouched";
    std::string error;
    EXPECT_FALSE(LoadDistributions(c.list, out, error)) << c.list;
    EXPECT_EQ(error.substr(0, c.message.size()), c.message) << c.list;
    EXPECT_EQ(Names(out), std::vector<std::string>{"untouched"}) << c.list;
  }
}

TEST_F(DistributionFiles, TheEnvironmentChoosesTheShippedDirectory) {
  Write("Published.csv", "1,1");
  // Files in a subdirectory count as shipped too, under their stem alone, while notes.md is passed
  // over.
  Write("recorded/Recorded.csv", "0,0,5");
  Write("notes.md", "not a distribution");
  setenv("COPYSWEEP_DISTRIBUTIONS", dir_.c_str(), 1);
  EXPECT_EQ(ShippedDistributionDirectory(), dir_.string());
  EXPECT_EQ(ShippedDistributions(), (std::vector<std::string>{"Published", "Recorded"}));
  std::vector<Distribution> out;
  std::string error;
  ASSERT_TRUE(LoadDistributions("all", out, error)) << error;
  ASSERT_EQ(out.size(), 2u);
  // Exact comparison is sound here: 5 / 5 is exactly 1 and 0 / 5 exactly 0.
  EXPECT_EQ(out[1].probability, (std::vector<double>{0, 0, 1}));

  // The directory is looked up anew after the variable changes: with it unset, the default one,
  // which holds the published files, is back in use.
  unsetenv("COPYSWEEP_DISTRIBUTIONS");
  EXPECT_TRUE(fs::exists(fs::path(ShippedDistributionDirectory()) / "MemcpyGoogleA.csv"));
}

}  // namespace
