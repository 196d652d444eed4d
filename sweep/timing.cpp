#include "timing.h"

#include <algorithm>
#include <vector>

namespace {

// The reading that opens an interval, the short loop's interval, the stack
// pointer while the calls use their own stack, and the passes of the two
// loops: the timing code's scratch memory, each thread its own.  Each is
// written once per loop, outside it.
// One structure, so that where the system reaches a thread's own data
// through a call (MinGW's emulated thread-local storage) every field is
// one offset from the one address the compiler keeps in a register.
struct TimingScratch {
  int64_t start;
  int64_t shortTicks;
  uint64_t savedStack;
  uint32_t shortPasses;
  uint32_t longPasses;
  // A replay's first call of the short loop (the long loop's is in r13).
  const ReplayCall* shortFirst;
};
thread_local TimingScratch Scratch;
#define SweepStart Scratch.start
#define SweepShort Scratch.shortTicks
#define SweepSavedStack Scratch.savedStack
#define SweepShortPasses Scratch.shortPasses
#define SweepLongPasses Scratch.longPasses
#define SweepShortFirst Scratch.shortFirst

#define LFENCE_READ \
  "mfence\n\tlfence\n\trdtsc\n\tlfence\n\tshl $32, %%rdx\n\tor %%rdx, %%rax\n\t"
#define LFENCE_SERIALISE "lfence\n\t"
#define CPUID_SERIALISE "xor %%eax, %%eax\n\tcpuid\n\t"
#define CPUID_READ CPUID_SERIALISE "rdtsc\n\tshl $32, %%rdx\n\tor %%rdx, %%rax\n\t"

// Loop bodies.  Repeat: fn, dest, source and count in r12 to r15.  Replay:
// fn in r12, the first call in r13, the cursor in r14, and for the latency
// form the chained value (always 0) in r15.  The counter is in rbx.
// A call's arguments go in ARG1 to ARG3: rdi, rsi and rdx on System V,
// rcx, rdx and r8 on Windows x64, where the callee may also use the 32
// bytes above its return address (the stack the batches set aside holds
// them).
#ifdef _WIN32
#define ARG1 "%%rcx"
#define ARG2 "%%rdx"
#define ARG3 "%%r8"
#else
#define ARG1 "%%rdi"
#define ARG2 "%%rsi"
#define ARG3 "%%rdx"
#endif
#define REPEAT_START ""
#define REPEAT_CALL \
  "mov %%r13, " ARG1 "\n\tmov %%r14, " ARG2 "\n\tmov %%r15, " ARG3 "\n\tcall *%%r12\n\t"
#define REPEAT_CHAIN \
  "movzbl -1(%%r13,%%r15), %%eax\n\tand $0, %%eax\n\tadd %%rax, %%r13\n\tadd %%rax, %%r14\n\t"

#define REPLAY_SHORT_START "mov %[shortFirst], %%r14\n\txor %%r15d, %%r15d\n\t"
#define REPLAY_START "mov %%r13, %%r14\n\txor %%r15d, %%r15d\n\t"
#define REPLAY_ARGS \
  "mov (%%r14), " ARG1 "\n\tmov 8(%%r14), " ARG2 "\n\tmov 16(%%r14), " ARG3 "\n\t"
#define REPLAY_CHAINED_ARGS                                                            \
  "mov (%%r14), " ARG1 "\n\tadd %%r15, " ARG1 "\n\tmov 8(%%r14), " ARG2 "\n\tadd %%r15, " ARG2 \
  "\n\tmov 16(%%r14), " ARG3 "\n\t"
#define REPLAY_CALL "call *%%r12\n\t"
#define REPLAY_CHAIN \
  "mov 24(%%r14), %%rcx\n\tmovzbl (%%rcx,%%r15), %%eax\n\tand $0, %%eax\n\tmov %%rax, %%r15\n\t"
#define REPLAY_NEXT "add $32, %%r14\n\t"

// What a call may change besides rax and rbx (the readings' and the loop
// counter's, declared by each user): every caller-saved register, and memory.
// (xmm6 to xmm15 are the callee's to keep on Windows x64 too, and declared
// all the same; rsi and rdi are not declared there, so that the compiler
// has a register for the scratch memory's address.)
#ifdef _WIN32
#define CALLER_SAVED_GPRS "rcx", "rdx", "r8", "r9", "r10", "r11"
#else
#define CALLER_SAVED_GPRS "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11"
#endif
#define CALL_CLOBBERS                                                                      \
  CALLER_SAVED_GPRS, "xmm0", "xmm1", "xmm2", "xmm3",                                       \
      "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", \
      "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)",        \
      "st(7)", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7", "memory", "cc"

// The short loop and then the long one: the same instructions, each
// starting on a 64-byte boundary, as does the reading that opens each
// interval.  The counter is set after the serialising instruction, which
// for CPUID writes rbx; a loop of no passes is skipped.  SHORT_START and
// START set up each loop's arguments (a replay's short loop starts
// elsewhere in the sequence).
#define BATCH_ASM(READ, SERIALISE, SHORT_START, START, BODY)                                \
  __asm__ volatile(                                                                        \
      "mov %%rsp, %[saved]\n\t"                                                            \
      "sub $128, %%rsp\n\t"                                                                \
      "and $-16, %%rsp\n\t"                                                                \
      "# call site %c[site]\n\t"                                                          \
      ".p2align 6\n\t" READ                                                                \
      "mov %%rax, %[start]\n\t" SERIALISE SHORT_START                                      \
      "mov %[shortPasses], %%ebx\n\t"                                                      \
      "test %%ebx, %%ebx\n\t"                                                              \
      "jz 3f\n\t"                                                                          \
      ".p2align 6\n"                                                                       \
      "1:\n\t" BODY "dec %%ebx\n\tjnz 1b\n"                                                 \
      "3:\n\t" READ                                                                        \
      "sub %[start], %%rax\n\t"                                                            \
      "mov %%rax, %[shortTicks]\n\t"                                                            \
      ".p2align 6\n\t" READ                                                                \
      "mov %%rax, %[start]\n\t" SERIALISE START                                            \
      "mov %[longPasses], %%ebx\n\t"                                                       \
      "test %%ebx, %%ebx\n\t"                                                              \
      "jz 4f\n\t"                                                                          \
      ".p2align 6\n"                                                                       \
      "2:\n\t" BODY "dec %%ebx\n\tjnz 2b\n"                                                 \
      "4:\n\t" READ                                                                        \
      "sub %[start], %%rax\n\t"                                                            \
      "sub %[shortTicks], %%rax\n\t"                                                            \
      "mov %[saved], %%rsp"                                                                \
      : "=a"(total), "+r"(routine), "+r"(a), "+r"(b), "+r"(c), [start] "+m"(SweepStart),    \
        [shortTicks] "+m"(SweepShort), [saved] "+m"(SweepSavedStack)                            \
      : [shortPasses] "m"(SweepShortPasses), [longPasses] "m"(SweepLongPasses),            \
        [shortFirst] "m"(SweepShortFirst), [site] "i"(static_cast<int>(Site))              \
      : "rbx", CALL_CLOBBERS)

}  // namespace

// The four batches of one kind: both forms under both serialisations.
#define BATCH_FORMS(SHORT_START, START, THROUGHPUT, LATENCY)                        \
  if (calls == 0) return 0;                                                         \
  SweepShortPasses = lead;                                                          \
  SweepLongPasses = lead + calls;                                                   \
  const bool lfence = serialisation == Serialisation::Lfence;                       \
  if (form == Form::Throughput && lfence) {                                         \
    BATCH_ASM(LFENCE_READ, LFENCE_SERIALISE, SHORT_START, START, THROUGHPUT);       \
  } else if (form == Form::Throughput) {                                            \
    BATCH_ASM(CPUID_READ, CPUID_SERIALISE, SHORT_START, START, THROUGHPUT);         \
  } else if (lfence) {                                                              \
    BATCH_ASM(LFENCE_READ, LFENCE_SERIALISE, SHORT_START, START, LATENCY);          \
  } else {                                                                          \
    BATCH_ASM(CPUID_READ, CPUID_SERIALISE, SHORT_START, START, LATENCY);            \
  }                                                                                 \
  return total

namespace {

// One copy of the batches for each call site (see CallSite): a template
// the compiler may not fold into one, since its instances differ in the
// operand that names them.
template <CallSite Site>
__attribute__((noinline, noclone)) int64_t BatchTicksAt(Serialisation serialisation, Form form,
                                                        SweepFn fn, void* dest,
                                                        const void* source, uint64_t count,
                                                        uint32_t calls) {
  const uint32_t lead = LeadCalls(calls);
  register SweepFn routine __asm__("r12") = fn;
  register void* a __asm__("r13") = dest;
  register const void* b __asm__("r14") = source;
  register uint64_t c __asm__("r15") = count;
  int64_t total;
  BATCH_FORMS(REPEAT_START, REPEAT_START, REPEAT_CALL, REPEAT_CALL REPEAT_CHAIN);
}

template <CallSite Site>
__attribute__((noinline, noclone)) int64_t ReplayTicksAt(Serialisation serialisation, Form form,
                                                         SweepFn fn, const ReplayCall* first,
                                                         uint32_t calls, uint32_t lead,
                                                         const ReplayCall* shortFirst) {
  SweepShortFirst = shortFirst;
  register SweepFn routine __asm__("r12") = fn;
  register const ReplayCall* a __asm__("r13") = first;
  register const ReplayCall* b __asm__("r14") = first;
  register uint64_t c __asm__("r15") = 0;
  int64_t total;
  BATCH_FORMS(REPLAY_SHORT_START, REPLAY_START, REPLAY_ARGS REPLAY_CALL REPLAY_NEXT,
              REPLAY_CHAINED_ARGS REPLAY_CALL REPLAY_CHAIN REPLAY_NEXT);
}

}  // namespace

int64_t BatchTicks(Serialisation serialisation, Form form, SweepFn fn, void* dest,
                   const void* source, uint64_t count, uint32_t calls, CallSite site) {
  return site == CallSite::Routine
             ? BatchTicksAt<CallSite::Routine>(serialisation, form, fn, dest, source, count, calls)
             : BatchTicksAt<CallSite::Baseline>(serialisation, form, fn, dest, source, count,
                                                calls);
}

int64_t ReplayTicks(Serialisation serialisation, Form form, SweepFn fn, const ReplayCall* first,
                    uint32_t calls, uint32_t lead, const ReplayCall* shortFirst, CallSite site) {
  return site == CallSite::Routine
             ? ReplayTicksAt<CallSite::Routine>(serialisation, form, fn, first, calls, lead,
                                                shortFirst)
             : ReplayTicksAt<CallSite::Baseline>(serialisation, form, fn, first, calls, lead,
                                                 shortFirst);
}

ReadingCost ReadingOverhead(Serialisation serialisation) {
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
  std::sort(ticks.begin(), ticks.end());
  return {ticks[500], ticks[990]};
}

void CallOnce(SweepFn fn, void* dest, const void* source, uint64_t count) {
  register SweepFn routine __asm__("r12") = fn;
  register void* a __asm__("r13") = dest;
  register const void* b __asm__("r14") = source;
  register uint64_t c __asm__("r15") = count;
  __asm__ volatile(
      "mov %%rsp, %[saved]\n\t"
      "sub $128, %%rsp\n\t"
      "and $-16, %%rsp\n\t" REPEAT_CALL
      "mov %[saved], %%rsp"
      : "+r"(routine), "+r"(a), "+r"(b), "+r"(c), [saved] "+m"(SweepSavedStack)
      :
      : "rax", "rbx", CALL_CLOBBERS);
}

int64_t LastShortLoopTicks() { return SweepShort; }

int64_t InterruptGap(uint64_t spinTicks, uint64_t floorTicks) {
  uint64_t gap = 0;
  const uint64_t start = ReadTsc();
  for (uint64_t last = start, now; (now = ReadTsc()) - start < spinTicks; last = now) {
    if (now - last > floorTicks && (gap == 0 || now - last < gap)) gap = now - last;
  }
  return static_cast<int64_t>(gap);
}

uint64_t CounterStep(const std::vector<uint64_t>& readings) {
  std::vector<uint64_t> moves;
  for (size_t i = 1; i < readings.size(); ++i)
    if (readings[i] != readings[i - 1]) moves.push_back(readings[i] - readings[i - 1]);
  if (moves.empty()) return 1;
  for (uint64_t step = 1000; step >= 4; --step) {
    size_t near = 0;
    for (const uint64_t move : moves) {
      const uint64_t rest = move % step;
      near += rest <= 1 || rest == step - 1;
    }
    if (near * 100 >= moves.size() * 99) return step;
  }
  return 1;
}

uint64_t MeasureCounterStep() {
  std::vector<uint64_t> readings(4096);
  uint32_t wait = 1;
  for (uint64_t& reading : readings) {
    wait = wait * 1103515245u + 12345u;  // a wait of 0 to 255 loop passes
    for (uint32_t n = (wait >> 16) & 255; n > 0; --n) __asm__ volatile("");
    uint32_t low, high;
    __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
    reading = uint64_t{high} << 32 | low;
  }
  return CounterStep(readings);
}

uint64_t ReadTsc() {
  uint64_t ticks;
  __asm__ volatile(LFENCE_READ : "=a"(ticks) : : "rdx");
  return ticks;
}
