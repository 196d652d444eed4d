// The whole run, top to bottom, on a platform layer that records each call
// it gets instead of making it: the pause before every cell and the
// raised-priority window around every sample are seen in the order the run
// asks for them.  The measurement itself is the real one.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"

// The run's entry point, under another name.
#define main CopybenchRun
#include "../harness/main.cpp"
#undef main

namespace {

// One letter a call, in order: W write, E write to standard error, S sleep, R raise priority, N normal
// priority, O open keyboard, A await key, K read key, C close keyboard.
std::string calls;
std::vector<uint32_t> sleeps;  // each sleep's milliseconds

struct Exited {
  int code;
};

}  // namespace

uint32_t PlatformWrite(const char*, uint32_t count) {
  calls += 'W';
  return count;
}

void PlatformWriteError(const char*, uint32_t) { calls += 'E'; }

void PlatformSleep(uint32_t milliseconds) {
  calls += 'S';
  sleeps.push_back(milliseconds);
}

void PlatformRaisePriority() { calls += 'R'; }
void PlatformNormalPriority() { calls += 'N'; }
void PlatformOpenKeyboard() { calls += 'O'; }
void PlatformAwaitKey() { calls += 'A'; }
void PlatformReadKey() { calls += 'K'; }
void PlatformCloseKeyboard() { calls += 'C'; }
void PlatformAppendText(char* to, const char* text) { std::strcat(to, text); }
void PlatformExit(int code) { throw Exited{code}; }

namespace {

// The calls in short: repeats of one letter or of "RN" as a count.
std::string Summary(const std::string& text) {
  std::string summary;
  for (size_t i = 0; i < text.size();) {
    const std::string unit = text.compare(i, 2, "RN") == 0 ? "RN" : text.substr(i, 1);
    size_t repeats = 0;
    while (text.compare(i, unit.size(), unit) == 0) {
      i += unit.size();
      ++repeats;
    }
    if (!summary.empty()) summary += ' ';
    summary += unit;
    if (repeats > 1) summary += 'x' + std::to_string(repeats);
  }
  return summary;
}

// Every cell: a sleep of 5 ms, then its samples, each alone between a raise
// and a restore of the priority, then its printing; nothing else touches
// the priority.  After the table, the key wait and the exit with code 0.
TEST(Run, SleepsBeforeEachCellAndRaisesThePriorityForEachSampleAlone) {
  calls.clear();
  sleeps.clear();
  int code = -1;
  try {
    CopybenchRun();
  } catch (const Exited& exited) {
    code = exited.code;
  }
  EXPECT_EQ(code, 0);

  constexpr size_t Cells = RowCount * ColumnCount;
  ASSERT_EQ(sleeps.size(), Cells) << "one sleep a cell";
  for (uint32_t milliseconds : sleeps) EXPECT_EQ(milliseconds, 5u);
  std::string samples;
  for (uint32_t i = 0; i < SampleCount; ++i) samples += "RN";
  for (size_t cell = 0, at = calls.find('S'); cell < Cells; ++cell) {
    const size_t next = calls.find('S', at + 1);
    const std::string cellCalls = calls.substr(at, next - at);
    ASSERT_TRUE(cellCalls.compare(0, samples.size() + 2, 'S' + samples + 'W') == 0)
        << "cell " << cell << ": " << Summary(cellCalls) << ", not S RNx" << SampleCount
        << " W...";
    at = next;
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 'R'), Cells * SampleCount);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 'N'), Cells * SampleCount);
  EXPECT_EQ(calls.find_first_of("RN"), calls.find('S') + 1) << Summary(calls.substr(0, 60));
  // The last cell, the closing texts and the key wait.
  EXPECT_EQ(calls.substr(calls.size() - 8), "WWWOAKCW")
      << Summary(calls.substr(calls.size() - 20));
}

}  // namespace
