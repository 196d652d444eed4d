#include <gtest/gtest.h>

#include <string>

#include "platform.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#endif

namespace {

// Bytes that do not repeat within 251: output resumed at the wrong place
// shows in the bytes that arrive.
std::string Pattern(size_t size) {
  std::string bytes(size, 0);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// How many bytes from the start of arrived are those of expected.
size_t AgreeingBytes(const std::string& arrived, const std::string& expected) {
  size_t same = 0;
  while (same < arrived.size() && same < expected.size() && arrived[same] == expected[same])
    ++same;
  return same;
}

#ifdef _WIN32
}  // namespace

// The import table's slot for WriteFile, through which the platform layer
// calls it.
extern "C" decltype(&WriteFile) __imp_WriteFile;

namespace {

// Standard output's WriteFile replaced, while the object lives, by one that
// takes at most limits[i] bytes at its i-th call (the last limit for every
// call after), or that fails with refusal as the last error.  Writes to any
// other handle go to the real WriteFile.
class FakeOutput {
 public:
  explicit FakeOutput(std::vector<DWORD> limits, DWORD refusal = ERROR_SUCCESS)
      : limits_(std::move(limits)), refusal_(refusal) {
    active_ = this;
    Swap(&Fake);
  }
  ~FakeOutput() {
    Swap(real_);
    active_ = nullptr;
  }
  FakeOutput(const FakeOutput&) = delete;
  FakeOutput& operator=(const FakeOutput&) = delete;

  std::string bytes;  // what reached standard output
  size_t calls = 0;

 private:
  void Swap(decltype(&WriteFile) to) {
    DWORD access;
    VirtualProtect(&__imp_WriteFile, sizeof __imp_WriteFile, PAGE_READWRITE, &access);
    if (to == &Fake) real_ = __imp_WriteFile;
    __imp_WriteFile = to;
    VirtualProtect(&__imp_WriteFile, sizeof __imp_WriteFile, access, &access);
  }

  static BOOL WINAPI Fake(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written,
                          LPOVERLAPPED overlapped) {
    FakeOutput& self = *active_;
    if (file != GetStdHandle(STD_OUTPUT_HANDLE))
      return self.real_(file, buffer, count, written, overlapped);
    const DWORD limit = self.limits_[std::min(self.calls, self.limits_.size() - 1)];
    ++self.calls;
    if (self.refusal_ != ERROR_SUCCESS) {
      *written = 0;
      SetLastError(self.refusal_);
      return FALSE;
    }
    *written = std::min(count, limit);
    self.bytes.append(static_cast<const char*>(buffer), *written);
    return TRUE;
  }

  std::vector<DWORD> limits_;
  DWORD refusal_;
  decltype(&WriteFile) real_ = nullptr;
  static inline FakeOutput* active_ = nullptr;
};

// A short WriteFile is continued from the first byte it did not take.
TEST(Write, GoesOnWhereAShortWriteStopped) {
  const struct {
    const char* what;
    std::vector<DWORD> limits;
    size_t calls;
  } cases[] = {
      {"whole", {MAXDWORD}, 1},
      {"a byte a call", {1}, 1000},
      {"part, then the rest", {300, MAXDWORD}, 2},
      {"short by one", {999, 1}, 2},
  };
  const std::string text = Pattern(1000);
  for (const auto& c : cases) {
    FakeOutput output(c.limits);
    const uint32_t count = PlatformWrite(text.data(), static_cast<uint32_t>(text.size()));
    EXPECT_EQ(count, text.size()) << c.what;
    EXPECT_TRUE(output.bytes == text)
        << c.what << ": " << output.bytes.size() << " bytes arrived of " << text.size()
        << ", the first " << AgreeingBytes(output.bytes, text) << " as written";
    EXPECT_EQ(output.calls, c.calls) << c.what;
  }
}

// Refused output: one line naming the error on standard error, exit code 1.
// An error without a system text is named by its number.
TEST(Write, RefusedOutputEndsTheProcessWithCode1) {
  const struct {
    DWORD refusal;
    std::vector<DWORD> limits;
    const char* line;
  } cases[] = {
      {ERROR_DISK_FULL, {MAXDWORD}, "^copybench: cannot write to standard output: \\S+"},
      // Bit 29 marks an application's own code, which has no system text.
      {0x20001234, {MAXDWORD},
       "^copybench: cannot write to standard output: error 536875572\\s*$"},
      // Nothing taken, yet no error reported.
      {ERROR_SUCCESS, {0}, "^copybench: cannot write to standard output: \\S+"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          FakeOutput output(c.limits, c.refusal);
          PlatformWrite("abc", 3);
        },
        testing::ExitedWithCode(1), c.line)
        << c.refusal;
  }
}

// High priority class for the sample, normal again afterwards.
TEST(Priority, RaisesToHighAndReturnsToNormal) {
  for (int sample = 0; sample < 3; ++sample) {
    PlatformRaisePriority();
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), DWORD{HIGH_PRIORITY_CLASS});
    PlatformNormalPriority();
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), DWORD{NORMAL_PRIORITY_CLASS});
  }
}
#else
int Nice() { return getpriority(PRIO_PROCESS, 0); }

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// In a freshly started child (the layer remembers the priority it found at
// its first raise): raised as far as allowed, then put back to that value.
TEST(Priority, RaisesAsFarAsAllowedAndPutsBackTheStartingValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setpriority(PRIO_PROCESS, 0, 5);
        bool ok = true;
        for (int sample = 0; sample < 3; ++sample) {
          PlatformRaisePriority();
          ok = ok && (geteuid() == 0 ? Nice() == -20 : Nice() <= 5);
          PlatformNormalPriority();
          ok = ok && Nice() == 5;
        }
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Standard output's write() replaced, while ZeroWrites is set, by one that
// takes nothing and reports no error, as no file should; a thousand such
// calls in a row end the process with code 3, so that a writer that tries
// for ever fails at once.  Every other write is the system's.
std::atomic<bool> ZeroWrites{false};
}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
  static int zeros = 0;
  if (fd == STDOUT_FILENO && ZeroWrites) {
    if (++zeros == 1000) _exit(3);
    return 0;
  }
  return syscall(SYS_write, fd, bytes, count);
}

namespace {

// A write that takes nothing yet reports no error: one line naming the
// error on standard error, exit code 1.
TEST(Write, AWriteThatTakesNothingEndsTheProcessWithCode1) {
  EXPECT_EXIT(
      {
        ZeroWrites = true;
        PlatformWrite("abc", 3);
      },
      testing::ExitedWithCode(1), "^copybench: cannot write to standard output: \\S+");
}

// Signals that the thread under test takes while it is blocked in a system
// call: a handler without SA_RESTART, so that the call returns early (EINTR,
// or the part of a write done so far) as it would for any caught signal.
std::atomic<int> Interruptions{0};
void CountInterruption(int) { Interruptions.fetch_add(1); }

void CatchInterruptions() {
  struct sigaction action = {};
  action.sa_handler = CountInterruption;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
}

// Whether the kernel shows each thread's current system call, which the
// tests below wait on.
bool SystemCallsShown() { return access("/proc/self/syscall", R_OK) == 0; }

// Waits until thread tid is blocked in one of the system calls named (or
// until done is set, or ten seconds have passed); true when it is.
bool AwaitBlockedIn(pid_t tid, std::initializer_list<int> calls, const std::atomic<bool>& done) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto start = std::chrono::steady_clock::now();
  while (!done && MillisecondsSince(start) < 10000) {
    char text[32] = {};
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
      (void)!read(fd, text, sizeof text - 1);
      close(fd);
    }
    // The call's number and arguments, "-1 ..." outside a call, "running".
    for (int call : calls)
      if (std::atoi(text) == call) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// Interrupts thread target with SIGUSR1 and waits until its handler has run,
// so that the system call it was blocked in has ended.
void Interrupt(pthread_t target) {
  const int before = Interruptions;
  pthread_kill(target, SIGUSR1);
  while (Interruptions == before) std::this_thread::yield();
}

// Standard output is a one-page pipe that a reader drains a page at a time.
// Before each page it interrupts the writer, blocked on the full pipe, once
// or twice: the first signal after a page ends the write that took it with
// a short count, a second one ends the next write before its first byte
// (EINTR).  A pipe filled beforehand makes the first signal an EINTR too.
// Ends the process: 0 when every byte arrived once, in order, and the count
// returned is the text's; 1, naming the difference, otherwise.
[[noreturn]] void WriteToInterruptingReader(size_t size, bool filledBefore, int signalsPerPage) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) std::exit(2);
  const int capacity = fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
  const std::string filler = filledBefore ? std::string(static_cast<size_t>(capacity), '#') : "";
  if (write(pipeEnds[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size()))
    std::exit(2);
  dup2(pipeEnds[1], STDOUT_FILENO);
  close(pipeEnds[1]);
  CatchInterruptions();

  const pid_t writerId = gettid();
  const pthread_t writer = pthread_self();
  std::atomic<bool> written{false};
  std::string arrived;
  std::thread reader([&] {
    char page[4096];
    for (;;) {
      for (int k = 0; k < signalsPerPage; ++k)
        if (AwaitBlockedIn(writerId, {SYS_write}, written)) Interrupt(writer);
      const ssize_t n = read(pipeEnds[0], page, sizeof page);
      if (n <= 0) return;
      arrived.append(page, static_cast<size_t>(n));
    }
  });
  const std::string text = Pattern(size);
  const uint32_t count = PlatformWrite(text.data(), static_cast<uint32_t>(text.size()));
  written = true;
  close(STDOUT_FILENO);  // the reader's end of input
  reader.join();

  if (count != text.size()) {
    fprintf(stderr, "returned %u of %zu\n", count, text.size());
    std::exit(1);
  }
  const std::string expected = filler + text;
  if (arrived != expected) {
    fprintf(stderr, "%zu bytes arrived of %zu, the first %zu as written\n", arrived.size(),
            expected.size(), AgreeingBytes(arrived, expected));
    std::exit(1);
  }
  std::exit(0);
}

// The write goes on where it stopped until every byte is out.
TEST(Write, GoesOnWhereAShortOrInterruptedWriteStopped) {
  const struct {
    const char* what;
    size_t size;
    bool filledBefore;
    int signalsPerPage;
  } cases[] = {
      {"interrupted before its first byte", 1000, true, 1},
      {"short writes", 64 * 1024, false, 1},
      {"short and interrupted writes in turn", 64 * 1024, false, 2},
  };
  if (!SystemCallsShown()) GTEST_SKIP() << "no /proc/self/syscall";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : cases)
    EXPECT_EXIT(WriteToInterruptingReader(c.size, c.filledBefore, c.signalsPerPage),
                testing::ExitedWithCode(0), "")
        << c.what;
}

// At least the time asked for, also when a signal interrupts the sleep, and
// not much more.
TEST(Sleep, SleepsTheWholeTimeThroughSignals) {
  const struct {
    uint32_t milliseconds;
    bool interrupted;
  } cases[] = {{0, false}, {1, false}, {5, false}, {20, false}, {300, true}};
  if (!SystemCallsShown()) GTEST_SKIP() << "no /proc/self/syscall";
  CatchInterruptions();
  for (const auto& c : cases) {
    const pid_t sleeperId = gettid();
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> slept{false};
    const int before = Interruptions;
    std::thread interrupter([&] {
      if (c.interrupted && AwaitBlockedIn(sleeperId, {SYS_nanosleep, SYS_clock_nanosleep}, slept))
        Interrupt(sleeper);
    });
    const auto start = std::chrono::steady_clock::now();
    PlatformSleep(c.milliseconds);
    const double elapsed = MillisecondsSince(start);
    slept = true;
    interrupter.join();
    EXPECT_EQ(Interruptions - before, c.interrupted ? 1 : 0) << c.milliseconds << " ms";
    EXPECT_GE(elapsed, c.milliseconds) << (c.interrupted ? "interrupted" : "");
    EXPECT_LT(elapsed, c.milliseconds + 1000.0);
  }
}

// The key wait goes on through a signal, and ends at the key.
TEST(KeyWait, WaitsThroughSignalsUntilTheKey) {
  if (!SystemCallsShown()) GTEST_SKIP() << "no /proc/self/syscall";
  CatchInterruptions();
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  const int savedInput = dup(STDIN_FILENO);
  dup2(keys[0], STDIN_FILENO);
  close(keys[0]);
  const pid_t waiterId = gettid();
  const pthread_t waiter = pthread_self();
  std::atomic<bool> returned{false};
  std::atomic<bool> stillWaiting{false};
  const int before = Interruptions;
  std::thread presser([&] {
    if (AwaitBlockedIn(waiterId, {SYS_poll, SYS_ppoll}, returned)) {
      Interrupt(waiter);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stillWaiting = !returned && AwaitBlockedIn(waiterId, {SYS_poll, SYS_ppoll}, returned);
    }
    (void)!write(keys[1], "k", 1);
  });
  PlatformAwaitKey();
  returned = true;
  presser.join();
  char key = 0;
  EXPECT_EQ(read(STDIN_FILENO, &key, 1), 1);
  dup2(savedInput, STDIN_FILENO);
  close(savedInput);
  close(keys[1]);
  EXPECT_EQ(Interruptions - before, 1);
  EXPECT_TRUE(stillWaiting) << "the signal ended the wait";
  EXPECT_EQ(key, 'k');
}
#endif

}  // namespace
