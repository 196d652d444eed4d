// Runs one copy routine once under single-step tracing and prints what it
// executes, so that a test can check each path of each routine.
//
// Usage: path_trace ROUTINE DEST_OFFSET SOURCE_OFFSET COUNT [NTLOOP_WIDTH]
//
// NTLOOP_WIDTH, 32 or 64, sets NtLoop's store width; without it the width
// is the one ChooseNtLoopWidth picks for this processor.
//
// Prints "entry E dest D source S" (hexadecimal addresses), then one line
// per step inside the routine: the offset of the instruction from the entry
// and rdi, rsi and rcx before it.  A repeated string move makes one step per
// repetition, all at the same offset.
//
// Exits with 0 when the copy was right, 3 when it was wrong, 77 when this
// processor does not run the routine (or NtLoop at 64 bytes); a signal (a
// fault) or a run of more than MaxSteps steps ends the trace at once with a
// line on standard error and exit status 7 or 8.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "registry.h"

namespace {

// Far more steps than any traced copy takes (a few thousand): a routine
// that runs on past them never ends.
constexpr long MaxSteps = 100000;

alignas(64) unsigned char Source[8192];
alignas(64) unsigned char Dest[8192];

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s ROUTINE DEST_OFFSET SOURCE_OFFSET COUNT [NTLOOP_WIDTH]\n",
                 argv[0]);
    return 2;
  }
  const CopyRoutineInfo* routine = nullptr;
  for (const CopyRoutineInfo& r : CopyRoutines)
    if (std::strcmp(r.name, argv[1]) == 0) routine = &r;
  if (routine == nullptr) {
    std::fprintf(stderr, "no routine %s\n", argv[1]);
    return 2;
  }
  if (!ProcessorRuns(routine->needs)) {
    std::fprintf(stderr, "this processor does not run %s\n", routine->name);
    return 77;
  }
  ChooseNtLoopWidth();
  if (argc == 6) {
    const unsigned long width = std::strtoul(argv[5], nullptr, 10);
    if (width != 32 && width != 64) {
      std::fprintf(stderr, "NTLOOP_WIDTH is 32 or 64, not %s\n", argv[5]);
      return 2;
    }
    if (width == 64 && !ProcessorRuns(CopyNeeds::Avx512)) {
      std::fprintf(stderr, "this processor does not run NtLoop at 64 bytes\n");
      return 77;
    }
    NtLoopWidth = static_cast<uint8_t>(width);
  }
  unsigned char* const dest = Dest + 1024 + std::strtoul(argv[2], nullptr, 10);
  const unsigned char* const source = Source + 1024 + std::strtoul(argv[3], nullptr, 10);
  const auto count = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  for (size_t i = 0; i < sizeof Source; ++i) Source[i] = static_cast<unsigned char>(i * 7 + 1);

  const pid_t child = fork();
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    routine->copy(dest, source, count);
    _exit(std::memcmp(dest, source, count) == 0 ? 0 : 3);
  }
  int status;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 4;

  const auto entry = reinterpret_cast<uintptr_t>(routine->copy);
  const uintptr_t end = entry + *routine->codeSize;
  std::printf("entry %" PRIxPTR " dest %" PRIxPTR " source %" PRIxPTR "\n", entry,
              reinterpret_cast<uintptr_t>(dest), reinterpret_cast<uintptr_t>(source));
  for (long steps = 0;; ++steps) {
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, child, nullptr, &regs) != 0) return 5;
    if (regs.rip >= entry && regs.rip < end)
      std::printf("%" PRIxPTR " %llx %llx %llx\n", static_cast<uintptr_t>(regs.rip - entry),
                  regs.rdi, regs.rsi, regs.rcx);
    if (steps == MaxSteps) {
      std::fprintf(stderr, "%s runs on past %ld steps, at %llx\n", routine->name, MaxSteps,
                   regs.rip);
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return 8;
    }
    if (ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr) != 0) return 5;
    if (waitpid(child, &status, 0) != child) return 5;
    if (WIFEXITED(status)) return WEXITSTATUS(status);  // 3: the copy was wrong
    if (!WIFSTOPPED(status)) return 6;
    if (WSTOPSIG(status) != SIGTRAP) {
      // A fault: resumed, the instruction would only fault again.
      if (ptrace(PTRACE_GETREGS, child, nullptr, &regs) != 0) return 5;
      std::fprintf(stderr, "%s: signal %d (%s) at %llx", routine->name, WSTOPSIG(status),
                   strsignal(WSTOPSIG(status)), regs.rip);
      if (regs.rip >= entry && regs.rip < end)
        std::fprintf(stderr, ", offset %" PRIxPTR " in the routine",
                     static_cast<uintptr_t>(regs.rip - entry));
      std::fprintf(stderr, "; rdi %llx rsi %llx rcx %llx\n", regs.rdi, regs.rsi, regs.rcx);
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return 7;
    }
  }
}
