#include "timing.h"

#include <algorithm>
#include <vector>

namespace {

// Loop counter of both loops, in memory, decremented in place; the
// reference interval; the stack pointer while the calls use their own.
uint32_t SweepCounter;
int64_t SweepReference;
uint64_t SweepSavedStack;

#define LFENCE_READ "lfence\n\trdtsc\n\tlfence\n\tshl $32, %%rdx\n\tor %%rdx, %%rax\n\t"
#define LFENCE_SERIALISE "lfence\n\t"
#define CPUID_SERIALISE "xor %%eax, %%eax\n\tcpuid\n\t"
#define CPUID_READ CPUID_SERIALISE "rdtsc\n\tshl $32, %%rdx\n\tor %%rdx, %%rax\n\t"

// Both loops start on 64-byte boundaries, as do both readings that open an
// interval, so that the filler ahead of each loop is the same.  T0 and T2
// wait in rbx; fn, dest, source and count in r12 to r15, which calls keep;
// the pass count in r11, read before any call.
#define BATCH_ASM(READ, SERIALISE)                                                        \
  __asm__ volatile(                                                                       \
      "mov %%rsp, %[saved]\n\t"                                                           \
      "sub $128, %%rsp\n\t"                                                               \
      "and $-16, %%rsp\n\t"                                                               \
      ".p2align 6\n\t" READ                                                               \
      "mov %%rax, %%rbx\n\t"                                                              \
      "movl %%r11d, %[counter]\n\t" SERIALISE                                             \
      ".p2align 6\n"                                                                      \
      "1:\n\t"                                                                            \
      "decl %[counter]\n\t"                                                               \
      "jnz 1b\n\t" READ                                                                   \
      "sub %%rbx, %%rax\n\t"                                                              \
      "mov %%rax, %[reference]\n\t"                                                       \
      ".p2align 6\n\t" READ                                                               \
      "mov %%rax, %%rbx\n\t"                                                              \
      "movl %%r11d, %[counter]\n\t" SERIALISE                                             \
      ".p2align 6\n"                                                                      \
      "2:\n\t"                                                                            \
      "mov %%r13, %%rdi\n\t"                                                              \
      "mov %%r14, %%rsi\n\t"                                                              \
      "mov %%r15, %%rdx\n\t"                                                              \
      "call *%%r12\n\t"                                                                   \
      "decl %[counter]\n\t"                                                               \
      "jnz 2b\n\t" READ                                                                   \
      "sub %%rbx, %%rax\n\t"                                                              \
      "sub %[reference], %%rax\n\t"                                                       \
      "mov %[saved], %%rsp"                                                               \
      : "=a"(total), "+r"(passes), [counter] "+m"(SweepCounter),                         \
        [reference] "+m"(SweepReference), [saved] "+m"(SweepSavedStack)                   \
      : "r"(routine), "r"(to), "r"(from), "r"(bytes)                                      \
      : "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "xmm0", "xmm1", "xmm2",     \
        "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
        "xmm13", "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)",       \
        "st(6)", "st(7)", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7", "memory", \
        "cc")

}  // namespace

int64_t BatchTicks(Serialisation serialisation, SweepFn fn, void* dest, const void* source,
                   uint64_t count, uint32_t calls) {
  register SweepFn routine __asm__("r12") = fn;
  register void* to __asm__("r13") = dest;
  register const void* from __asm__("r14") = source;
  register uint64_t bytes __asm__("r15") = count;
  register uint32_t passes __asm__("r11") = calls;
  int64_t total;
  if (serialisation == Serialisation::Lfence) {
    BATCH_ASM(LFENCE_READ, LFENCE_SERIALISE);
  } else {
    BATCH_ASM(CPUID_READ, CPUID_SERIALISE);
  }
  return total;
}

int64_t ReadingOverhead(Serialisation serialisation) {
  std::vector<int64_t> ticks;
  for (int i = 0; i < 1001; ++i) {
    uint64_t first, second;
    if (serialisation == Serialisation::Lfence) {
      __asm__ volatile(LFENCE_READ "mov %%rax, %%rcx\n\t" LFENCE_READ
                       : "=a"(second), "=c"(first)
                       :
                       : "rdx");
    } else {
      __asm__ volatile(CPUID_READ "mov %%rax, %%rsi\n\t" CPUID_READ
                       : "=a"(second), "=S"(first)
                       :
                       : "rbx", "rcx", "rdx");
    }
    ticks.push_back(static_cast<int64_t>(second - first));
  }
  std::nth_element(ticks.begin(), ticks.begin() + 500, ticks.end());
  return ticks[500];
}
