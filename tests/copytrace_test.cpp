// libcopytrace.so under LD_PRELOAD, recording copytrace_program's known calls.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copytrace_test.h"
#include "distribution.h"

// Each test starts a program with the recorder preloaded in its own temporary directory, then
// checks what the whole process tree left behind: the report lines on standard error and the
// counts file. TracedCommand runs the tree and gathers its output, Lines and ReadCounts parse the
// two results strictly, and Rounds computes the expected numbers from the same tables in
// copytrace_test.h that the traced program takes its calls from. Reading standard error to its end
// comes before any look at the file, because that end shows that the processes writing to it have
// finished.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// If the pipe or the spawn fails, status stays -1, which counts as neither a normal exit nor a
// signal, so the callers' status checks fail.
struct Outcome {
  pid_t pid = 0;
  int status = -1;
  std::string err;  // standard error
};

// Runs argv[0] with the recorder preloaded, in `cwd`, with COPYTRACE_OUT set
// to `out` unless that is empty.
Outcome TracedCommand(std::vector<std::string> argv, const std::string& out, const fs::path& cwd) {
  // Inherited LD_PRELOAD and COPYTRACE_ settings are dropped, so that the caller's environment
  // cannot alter a run and an empty `out` really leaves COPYTRACE_OUT unset.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("LD_PRELOAD=", 0) != 0 && v.rfind("COPYTRACE_", 0) != 0) env.push_back(v);
  }
  env.push_back("LD_PRELOAD=" COPYTRACE_LIBRARY);
  if (!out.empty()) env.push_back("COPYTRACE_OUT=" + out);
  // These pointers lead into the strings of env and argv, so neither vector may change from here
  // until the spawn.
  std::vector<char*> envp, argvp;
  for (auto& v : env) envp.push_back(v.data());
  for (auto& v : argv) argvp.push_back(v.data());
  envp.push_back(nullptr);
  argvp.push_back(nullptr);

  int pipeFds[2];
  Outcome run;
  if (pipe(pipeFds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard error goes into the pipe; standard output stays the test's own.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  // The directory changes before the program is executed, so a relative argv[0] would be looked up
  // from `cwd`.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const int spawned = posix_spawn(&run.pid, argvp[0], &actions, nullptr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading, or the read loop would never see the end
  // of the pipe. Forked and spawned descendants inherit the write end too, so the loop also
  // collects their lines.
  close(pipeFds[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) run.err.append(buffer, got);
    // Waiting comes after the reading: a child that filled the pipe would block, and waiting for
    // it first would never end.
    waitpid(run.pid, &run.status, 0);
  }
  close(pipeFds[0]);
  return run;
}

// The test program with these arguments.
Outcome Traced(const std::vector<std::string>& args, const std::string& out, const fs::path& cwd) {
  std::vector<std::string> argv = {COPYTRACE_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return TracedCommand(argv, out, cwd);
}

// The largest size a recording counts by itself: the largest a distribution
// file holds.
constexpr size_t Exact = MaxDistributionSizes - 1;

// The counts a file of the recorder holds, read strictly: integers only, and
// in `larger` the calls of its second line ("# larger: N"), 0 without one.
std::vector<uint64_t> ReadCounts(const fs::path& path, uint64_t* larger = nullptr) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // (By hand: std::regex recurses once a character, too deep for 65537 counts.)
  const size_t end = text.find('\n');
  const std::string first = text.substr(0, end);
  const std::string rest = end == std::string::npos ? "" : text.substr(end + 1);
  EXPECT_TRUE(!first.empty() && first.find_first_not_of("0123456789,") == std::string::npos &&
              first.front() != ',' && first.back() != ',' && first.find(",,") == std::string::npos)
      << path;
  // (The second line only where there were larger calls.)
  static const std::regex second("(# larger: ([1-9][0-9]*)\n)?");
  std::smatch m;
  EXPECT_TRUE(end != std::string::npos && std::regex_match(rest, m, second)) << path << ": " << rest;
  if (larger) *larger = m.size() > 2 && m[2].matched ? std::stoull(m[2]) : 0;
  std::vector<uint64_t> counts;
  std::istringstream values(first);
  for (std::string v; std::getline(values, v, ',');) counts.push_back(std::stoull(v));
  return counts;
}

// What `rounds` rounds of copytrace_test.h's calls are: the counts of sizes
// 0..65536 and the number of larger calls.
struct Expected {
  std::vector<uint64_t> counts = std::vector<uint64_t>(Exact + 1);
  uint64_t above = 0;
  uint64_t calls() const {
    uint64_t n = above;
    for (uint64_t c : counts) n += c;
    return n;
  }
};

Expected Rounds(uint64_t rounds) {
  Expected e;
  for (int k = 0; k < COPYTRACE_FUNCTIONS; ++k)
    for (int j = 0; j < COPYTRACE_CLASSES; ++j) {
      const size_t size = CopytraceSizes[k][j];
      (size <= Exact ? e.counts[size] : e.above) += rounds * CopytraceRepeats[j];
    }
  return e;
}

// Two decimals, to compare as text with the recorder's line: 1 of 8 gives "12.50%".
std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", 100.0 * part / whole);
  return text;
}

// One line per traced process: "copytrace: NAME (pid P): N calls recorded,
// L (S%) larger than 65536 bytes (counted apart, on the file's second line),
// written to F", "added to F, which holds T calls now" or "nothing written
// to F", then " (COPYTRACE_OUT not set)" if it was not.
struct Line {
  std::string program, pid, calls, larger, share, verb, file, total, unset;
};

std::vector<Line> Lines(const std::string& err) {
  static const std::regex line(
      R"(copytrace: (\S+) \(pid (\d+)\): (\d+) calls recorded, (\d+) \(([0-9.]+%)\) larger )"
      R"(than 65536 bytes \(counted apart, on the file's second line\), )"
      R"((written|added|nothing written) to (/[^,]*?)(?:, which holds (\d+) calls now)?)"
      R"(( \(COPYTRACE_OUT not set\))?)");
  std::vector<Line> lines;
  std::istringstream in(err);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, line)) << text;
    if (!m.empty()) lines.push_back({m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9]});
  }
  return lines;
}

class Copytrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/copytrace-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Copytrace, CountsEveryCallOfEveryNameExactly) {
  const struct {
    std::vector<std::string> args;
    uint64_t rounds;     // in the whole process tree
    size_t processes;    // that report
  } cases[] = {
      {{"calls", "1", "0"}, 1, 1},
      {{"calls", "3", "0"}, 3, 1},
      {{"calls", "20", "4"}, 80, 1},  // four threads at once
      {{"early"}, 1, 1},              // before the recorder's constructor
      {{"tree"}, 3, 3},               // itself, a forked child, a spawned copy
      {{"together"}, 33, 33},         // 32 children that exit at once
  };
  for (const auto& c : cases) {
    const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    const Expected expected = Rounds(c.rounds);
    const Expected perProcess = Rounds(c.rounds / c.processes);
    const fs::path out = dir_ / (c.args[0] + ".csv");
    // Twice into the same file: the second run replaces the first's counts.
    for (int time = 0; time < 2; ++time) {
      const Outcome run = Traced(c.args, out.filename().string(), dir_);
      ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << label << run.err;
      uint64_t larger = 0;
      EXPECT_EQ(ReadCounts(out, &larger), expected.counts) << label;
      EXPECT_EQ(larger, expected.above) << label;

      const std::vector<Line> lines = Lines(run.err);
      ASSERT_EQ(lines.size(), c.processes) << label << run.err;
      for (const Line& line : lines) {
        EXPECT_EQ(line.calls, std::to_string(perProcess.calls())) << label;
        EXPECT_EQ(line.larger, std::to_string(perProcess.above)) << label;
        EXPECT_EQ(line.share, Percent(perProcess.above, perProcess.calls())) << label;
        EXPECT_EQ(fs::path(line.file), out) << label;
        EXPECT_EQ(line.unset, "") << label;
      }
      // The first process of the tree reports last, the file's whole count.
      EXPECT_EQ(lines.back().pid, std::to_string(run.pid)) << label;
      if (c.processes > 1) {
        EXPECT_EQ(lines.back().verb, "added") << label;
        EXPECT_EQ(lines.back().total, std::to_string(expected.calls())) << label;
      } else {
        EXPECT_EQ(lines.back().verb, "written") << label;
      }
    }

    // The file is a distribution as copysweep reads it.
    Distribution d;
    std::string error;
    ASSERT_TRUE(LoadDistribution(out.string(), d, error)) << error;
    EXPECT_EQ(d.name, c.args[0]);
    ASSERT_EQ(d.probability.size(), Exact + 1);
    const double recorded = expected.calls() - expected.above;
    for (size_t size = 0; size <= Exact; ++size)
      EXPECT_DOUBLE_EQ(d.probability[size], expected.counts[size] / recorded) << label << size;
    EXPECT_DOUBLE_EQ(d.LostShare(), static_cast<double>(expected.above) / expected.calls())
        << label;
  }
}

// A recording of small copies alone is one line of counts: no second line
// of larger calls where there were none.
TEST_F(Copytrace, NoLargerCallsWritesNoSecondLine) {
  const fs::path out = dir_ / "small.csv";
  const Outcome run = Traced({"bench", "300"}, out.string(), dir_);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text.substr(text.rfind(',') + 1);
  uint64_t larger = 1;
  const std::vector<uint64_t> counts = ReadCounts(out, &larger);
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), uint64_t{0}), 300u);
  EXPECT_EQ(larger, 0u);
}

std::string Contents(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file is replaced only by a whole recording: a process that copied
// nothing, or a tree killed before any of its processes exits, leaves the
// previous file as it was (and nothing beside it); one whose first process
// is killed after a child has exited leaves that child's whole counts.
TEST_F(Copytrace, TheFileIsReplacedOnlyByAWholeRecording) {
  const std::string previous = "1,2\n";
  const std::string program = COPYTRACE_PROGRAM;
  const struct {
    const char* what;
    std::vector<std::string> command;
    uint64_t rounds;  // in the file afterwards; 0: the previous file
  } cases[] = {
      {"nothing copied", {program, "calls", "0", "0"}, 0},
      {"killed", {"/bin/sh", "-c", "kill -KILL $$; " + program + " calls 1 0"}, 0},
      {"killed after a child", {"/bin/sh", "-c", program + " calls 2 0; kill -KILL $$"}, 2},
  };
  for (const auto& c : cases) {
    const fs::path out = dir_ / "kept.csv";
    std::ofstream(out) << previous;
    const Outcome run = TracedCommand(c.command, out.string(), dir_);
    ASSERT_NE(run.status, -1) << c.what;
    if (c.rounds == 0) {
      EXPECT_EQ(Contents(out), previous) << c.what << run.err;
    } else {
      EXPECT_EQ(ReadCounts(out), Rounds(c.rounds).counts) << c.what << run.err;
    }
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u) << c.what << ": files beside the recording";
  }
  const Outcome nothing = Traced({"calls", "0", "0"}, (dir_ / "kept.csv").string(), dir_);
  const std::vector<Line> lines = Lines(nothing.err);
  ASSERT_EQ(lines.size(), 1u) << nothing.err;
  EXPECT_EQ(lines[0].calls, "0");
  EXPECT_EQ(lines[0].verb, "nothing written");
}

TEST_F(Copytrace, WithoutAnOutputNameWritesOneInTheWorkingDirectory) {
  const Outcome run = Traced({"calls", "1", "0"}, "", dir_);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  const fs::path out = dir_ / ("copytrace-" + std::to_string(run.pid) + ".csv");
  EXPECT_EQ(ReadCounts(out), Rounds(1).counts);
  const std::vector<Line> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(fs::path(lines[0].file), out);
  EXPECT_EQ(lines[0].unset, " (COPYTRACE_OUT not set)");
}

// A shell script's commands in other directories add to the first process's
// file, named or not.  dash ends without running destructors, so its file
// holds exactly the commands' calls; bash adds its own.
TEST_F(Copytrace, ShellCommandsInOtherDirectoriesAddToOneFile) {
  fs::create_directories(dir_ / "sub");
  // The program runs once in sub and once above it, three rounds in total. The closing true keeps
  // the second run from being the script's last command, which some shells execute in their own
  // process instead of a child.
  const std::string script = std::string("cd sub && ") + COPYTRACE_PROGRAM + " calls 1 0; cd .. && " +
                             COPYTRACE_PROGRAM + " calls 2 0; true";
  for (const char* shell : {"/bin/dash", "/bin/bash"})
    for (const std::string out : {"script.csv", ""}) {
      const std::string label = std::string(shell) + " COPYTRACE_OUT=" + out;
      if (!fs::exists(shell)) continue;
      const Outcome run = TracedCommand({shell, "-c", script}, out, dir_);
      ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << label << run.err;
      // The default name carries the pid of the shell, the first traced process, not that of
      // either command.
      const fs::path file =
          dir_ / (out.empty() ? "copytrace-" + std::to_string(run.pid) + ".csv" : out);
      EXPECT_TRUE(fs::is_empty(dir_ / "sub")) << label;

      const std::vector<Line> lines = Lines(run.err);
      uint64_t shellCalls = 0;
      std::vector<std::string> programCalls;
      for (const Line& line : lines) {
        EXPECT_EQ(fs::path(line.file), file) << label;
        if (line.program == "copytrace_program") programCalls.push_back(line.calls);
        else shellCalls += std::stoull(line.calls);
      }
      // The commands run one after the other, so their lines come in script order.
      EXPECT_EQ(programCalls, (std::vector<std::string>{std::to_string(Rounds(1).calls()),
                                                        std::to_string(Rounds(2).calls())}))
          << label;
      const std::vector<uint64_t> counts = ReadCounts(file), expected = Rounds(3).counts;
      ASSERT_EQ(counts.size(), expected.size()) << label;
      // Whatever exceeds the three known rounds must be the shell's own copies. It may be less
      // than shellCalls, which also counts calls above 4096 bytes.
      uint64_t extra = 0;
      for (size_t size = 0; size < counts.size(); ++size) {
        EXPECT_GE(counts[size], expected[size]) << label << " size " << size;
        extra += counts[size] - expected[size];
      }
      if (std::string(shell) == "/bin/dash") {
        EXPECT_EQ(extra, 0u) << label;
      }
      EXPECT_LE(extra, shellCalls) << label;
      // Without this, a shell that recorded nothing could pass on the file of the one before it.
      fs::remove(file);
    }
}

TEST_F(Copytrace, FortifiedCopiesStillAbortWhenTheDestinationIsTooSmall) {
  // Both moments matter: "early-overflow" makes the call before the libraries' constructors have
  // run. Each copies 17 bytes into a destination declared as 16.
  for (const char* when : {"overflow", "early-overflow"})
    for (const char* name : {"__memcpy_chk", "__memmove_chk", "__mempcpy_chk"}) {
      const Outcome run = Traced({when, name}, (dir_ / "overflow.csv").string(), dir_);
      EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT)
          << when << " " << name << " status " << run.status;
      // The abort message shares standard error with any report, so it is searched for and the
      // strict Lines is not used.
      EXPECT_NE(run.err.find("*** buffer overflow detected ***"), std::string::npos)
          << when << " " << name << ": " << run.err;
    }
}

TEST_F(Copytrace, TheRecordedFileReplaysInCopysweep) {
#ifndef COPYSWEEP
  GTEST_SKIP() << "copysweep is not built";
#else
  const fs::path out = dir_ / "recorded.csv";
  const Outcome run = Traced({"calls", "1", "0"}, out.string(), dir_);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  const std::string command = std::string(COPYSWEEP) + " --distribution=" + out.string() +
                              " --benchmark_filter='^memcpy/dist:recorded/'"
                              " --benchmark_format=console"
                              " --warmup=0 --benchmark_min_time=0.01 2>&1";
  FILE* sweep = popen(command.c_str(), "r");
  ASSERT_NE(sweep, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, sweep)) > 0;) output.append(buffer, got);
  EXPECT_EQ(pclose(sweep), 0) << output;
  EXPECT_NE(output.find("memcpy/dist:recorded/manual_time"), std::string::npos) << output;
  // A recording that lost more than a small share of its calls (too large
  // for the file) says so in its rows and the run's context; one that lost
  // a little does not.
  for (const auto& [larger, note] :
       {std::pair<int, const char*>{94, "the recording left out 94.0% of its calls (94 of 100, "
                                        "larger than 65536 bytes); this replays the rest"},
        std::pair<int, const char*>{0, nullptr}}) {
    const fs::path lossy = dir_ / "lossy.csv";
    std::ofstream(lossy) << "1,2,3\n# larger: " << larger << "\n";
    const std::string json = (dir_ / "lossy.json").string();
    const std::string replay = std::string(COPYSWEEP) + " --distribution=" + lossy.string() +
                               " --benchmark_filter='^memcpy/dist:lossy/' --processes=1"
                               " --warmup=0 --benchmark_min_time=0.01 --benchmark_out=" + json +
                               " 2>&1";
    FILE* run = popen(replay.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string shown;
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, run)) > 0;) shown.append(buffer, got);
    EXPECT_EQ(pclose(run), 0) << shown;
    std::ifstream in(json);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (note != nullptr) {
      EXPECT_NE(shown.find(note), std::string::npos) << shown;
      // (In the row's label, after any warning of the run's own, such as a
      // busy machine's.)
      bool labelled = false;
      for (size_t at = data.find("\"label\": \""); at != std::string::npos;
           at = data.find("\"label\": \"", at + 1))
        labelled = labelled ||
                   data.substr(at, data.find('\n', at) - at).find(note) != std::string::npos;
      EXPECT_TRUE(labelled) << data;
      EXPECT_NE(data.find(std::string("\"distribution_lost_lossy\": \"") + note),
                std::string::npos)
          << data;
    } else {
      EXPECT_EQ(shown.find("the recording left out"), std::string::npos) << shown;
      EXPECT_EQ(data.find("the recording left out"), std::string::npos) << data;
    }
  }
#endif
}

}  // namespace
