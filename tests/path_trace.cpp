// Runs one copy routine once under single-step tracing and prints what it
// executes, so that a test can check each path of each routine.
//
// Usage: path_trace ROUTINE DEST_OFFSET SOURCE_OFFSET COUNT
//
// Prints "entry E dest D source S" (hexadecimal addresses), then one line
// per step inside the routine: the offset of the instruction from the entry
// and rdi, rsi and rcx before it.  A repeated string move makes one step per
// repetition, all at the same offset.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copy.h"

namespace {

struct Routine {
  const char* name;
  CopyFn copy;
  const uint32_t* size;
};

const Routine Routines[] = {
    {"MemCo1", &MemCo1, &MemCo1Size},   {"MemCo2", &MemCo2, &MemCo2Size},
    {"MemCoC3", &MemCoC3, &MemCoC3Size}, {"MemCoP4", &MemCoP4, &MemCoP4Size},
    {"MemCoC2", &MemCoC2, &MemCoC2Size}, {"MemCoL", &MemCoL, &MemCoLSize},
};

alignas(64) unsigned char Source[8192];
alignas(64) unsigned char Dest[8192];

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ROUTINE DEST_OFFSET SOURCE_OFFSET COUNT\n", argv[0]);
    return 2;
  }
  const Routine* routine = nullptr;
  for (const Routine& r : Routines)
    if (std::strcmp(r.name, argv[1]) == 0) routine = &r;
  if (routine == nullptr) {
    std::fprintf(stderr, "no routine %s\n", argv[1]);
    return 2;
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
  const uintptr_t end = entry + *routine->size;
  std::printf("entry %" PRIxPTR " dest %" PRIxPTR " source %" PRIxPTR "\n", entry,
              reinterpret_cast<uintptr_t>(dest), reinterpret_cast<uintptr_t>(source));
  for (;;) {
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, child, nullptr, &regs) != 0) return 5;
    if (regs.rip >= entry && regs.rip < end)
      std::printf("%" PRIxPTR " %llx %llx %llx\n", static_cast<uintptr_t>(regs.rip - entry),
                  regs.rdi, regs.rsi, regs.rcx);
    if (ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr) != 0) return 5;
    if (waitpid(child, &status, 0) != child) return 5;
    if (WIFEXITED(status)) return WEXITSTATUS(status);  // 3: the copy was wrong
    if (!WIFSTOPPED(status)) return 6;
  }
}
