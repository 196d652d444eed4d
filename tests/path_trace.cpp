// Runs one copy routine once under single-step tracing and prints what it
// executes, so that a test can check each path of each routine.
//
// Usage: path_trace [--emulate-avx512] ROUTINE DEST_OFFSET SOURCE_OFFSET COUNT
//                   [NTLOOP_WIDTH]
//
// NTLOOP_WIDTH, 32 or 64, sets NtLoop's store width; without it the width
// is the one ChooseNtLoopWidth picks for this processor.  COPYSWEEP_HWCAPS
// takes features away as it does for copysweep (registry.h).
//
// --emulate-avx512: the routine's 512-bit moves (EVEX vmovdqu*, vmovdqa*
// and vmovntdq between a ZMM register and memory, no mask) are not run but
// done by the tracer, each as one step: their addresses from the registers
// as the processor would take them, the aligned ones faulting as the
// processor's do when the address is not 64-byte aligned.  So a routine
// that needs AVX-512 is traced on a processor with AVX2 alone, and its
// address arithmetic checked there.  (The tracer reads and writes through
// /proc/PID/mem, which passes page protection by: an emulated move into a
// page the routine may not touch is not a fault here.  The copy's result,
// checked at the end, still shows a move to the wrong place.)
//
// Prints "entry E dest D source S" (hexadecimal addresses), then one line
// per step inside the routine: the offset of the instruction from the entry
// and rdi, rsi and rcx before it.  A repeated string move makes one step per
// repetition, all at the same offset.
//
// Exits with 0 when the copy was right, 3 when it was wrong, 77 when this
// processor does not run the routine (or NtLoop at 64 bytes); a signal (a
// fault, or an emulated aligned move at an address that is not aligned) or
// a run of more than MaxSteps steps ends the trace at once with a line on
// standard error and exit status 7 or 8; an instruction the emulation does
// not know, with 9.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "registry.h"

namespace {

// Far more steps than any traced copy takes (a few thousand): a routine
// that runs on past them never ends.
constexpr long MaxSteps = 100000;

alignas(64) unsigned char Source[8192];
alignas(64) unsigned char Dest[8192];

// The general registers by their encoding's number.
unsigned long long& Register(user_regs_struct& regs, unsigned number) {
  unsigned long long* const byNumber[16] = {&regs.rax, &regs.rcx, &regs.rdx, &regs.rbx,
                                            &regs.rsp, &regs.rbp, &regs.rsi, &regs.rdi,
                                            &regs.r8,  &regs.r9,  &regs.r10, &regs.r11,
                                            &regs.r12, &regs.r13, &regs.r14, &regs.r15};
  return *byNumber[number & 15];
}

// The ZMM registers as the emulated moves leave them.
unsigned char Zmm[32][64];

enum class Emulated { Not, Done, Misaligned, Unknown, Unreadable };

// Emulates the 512-bit move at the child's rip when it is one (an EVEX
// prefix, 0x62): loads into Zmm, stores from it through the child's memory
// file `mem`, rip past it.  `what` names what went wrong.
Emulated EmulateEvexMove(int mem, user_regs_struct& regs, unsigned long long& address,
                         const char*& what) {
  unsigned char code[16];
  if (pread(mem, code, sizeof code, static_cast<off_t>(regs.rip)) != sizeof code)
    return Emulated::Not;
  if (code[0] != 0x62) return Emulated::Not;
  const unsigned p0 = code[1], p1 = code[2], p2 = code[3], opcode = code[4], modrm = code[5];
  const unsigned map = p0 & 3, pp = p1 & 3, length = (p2 >> 5) & 3, mask = p2 & 7;
  const unsigned mod = modrm >> 6, rm = modrm & 7;
  const unsigned reg = ((modrm >> 3) & 7) | (((p0 >> 7) & 1) ^ 1) << 3 | (((p0 >> 4) & 1) ^ 1) << 4;
  const bool load = opcode == 0x6f, nonTemporal = opcode == 0xe7 && pp == 1;
  what = "an EVEX instruction other than a 512-bit move between a ZMM register and memory";
  if (map != 1 || length != 2 || mask != 0 || mod == 3 || (p2 & 0x10) ||
      !(opcode == 0x6f || opcode == 0x7f || nonTemporal) || pp == 0)
    return Emulated::Unknown;
  // The memory operand: base, index and scale, displacement (8 bits
  // scaled by the 64 bytes moved).
  size_t at = 6;
  unsigned long long effective = 0;
  unsigned base = rm | (((p0 >> 5) & 1) ^ 1) << 3;
  if (rm == 4) {
    const unsigned sib = code[at++];
    const unsigned index = ((sib >> 3) & 7) | (((p0 >> 6) & 1) ^ 1) << 3;
    base = (sib & 7) | (((p0 >> 5) & 1) ^ 1) << 3;
    if (index != 4) effective += Register(regs, index) << (sib >> 6);
    if ((sib & 7) == 5 && mod == 0) return Emulated::Unknown;  // no base
  } else if (rm == 5 && mod == 0) {
    return Emulated::Unknown;  // rip-relative
  }
  effective += Register(regs, base);
  if (mod == 1) {
    effective += static_cast<unsigned long long>(static_cast<long long>(
        static_cast<signed char>(code[at++])) * 64);
  } else if (mod == 2) {
    int32_t displacement;
    std::memcpy(&displacement, code + at, 4);
    at += 4;
    effective += static_cast<unsigned long long>(static_cast<long long>(displacement));
  }
  address = effective;
  // 66 (pp 1): vmovdqa32/64 and vmovntdq, which fault unless aligned.
  if (pp == 1 && effective % 64 != 0) {
    what = nonTemporal ? "vmovntdq" : load ? "vmovdqa64 load" : "vmovdqa64 store";
    return Emulated::Misaligned;
  }
  const off_t where = static_cast<off_t>(effective);
  what = load ? "a load" : "a store";
  if (load ? pread(mem, Zmm[reg], 64, where) != 64 : pwrite(mem, Zmm[reg], 64, where) != 64)
    return Emulated::Unreadable;
  regs.rip += at;
  return Emulated::Done;
}

}  // namespace

int main(int argc, char** argv) {
  const bool emulate = argc > 1 && std::strcmp(argv[1], "--emulate-avx512") == 0;
  if (emulate) {
    --argc;
    ++argv;
  }
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: %s [--emulate-avx512] ROUTINE DEST_OFFSET SOURCE_OFFSET COUNT "
                 "[NTLOOP_WIDTH]\n",
                 argv[0]);
    return 2;
  }
  std::string maskError;
  if (!ApplyFeatureMask(maskError)) {
    std::fprintf(stderr, "%s\n", maskError.c_str());
    return 2;
  }
  // What runs natively (less what COPYSWEEP_HWCAPS takes away): with the
  // emulation, AVX2 is enough for any routine.
  const auto runs = [&](CopyNeeds needs) {
    return ProcessorRuns(emulate && needs == CopyNeeds::Avx512 ? CopyNeeds::Avx2 : needs);
  };
  const CopyRoutineInfo* routine = nullptr;
  for (const CopyRoutineInfo& r : CopyRoutines)
    if (std::strcmp(r.name, argv[1]) == 0) routine = &r;
  if (routine == nullptr) {
    std::fprintf(stderr, "no routine %s\n", argv[1]);
    return 2;
  }
  if (!runs(routine->needs)) {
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
    if (width == 64 && !runs(CopyNeeds::Avx512)) {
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

  int mem = -1;
  if (emulate) {
    mem = open(("/proc/" + std::to_string(child) + "/mem").c_str(), O_RDWR);
    if (mem < 0) return 4;
  }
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
    if (emulate && regs.rip >= entry && regs.rip < end) {
      unsigned long long address = 0;
      const char* what = "";
      const Emulated emulated = EmulateEvexMove(mem, regs, address, what);
      if (emulated != Emulated::Not && emulated != Emulated::Done) {
        std::fprintf(stderr, "%s: emulated %s at %llx, offset %" PRIxPTR " in the routine: %s%llx\n",
                     routine->name, what, regs.rip,
                     static_cast<uintptr_t>(regs.rip - entry),
                     emulated == Emulated::Misaligned   ? "not 64-byte aligned, address "
                     : emulated == Emulated::Unreadable ? "no memory there, address "
                                                        : "cannot emulate, address ",
                     address);
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return emulated == Emulated::Unknown ? 9 : 7;
      }
      if (emulated == Emulated::Done) {
        if (ptrace(PTRACE_SETREGS, child, nullptr, &regs) != 0) return 5;
        continue;
      }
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
