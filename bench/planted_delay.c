/* memcpy with a planted delay, for testing whether copysweep's comparisons
 * call a known change: planted_K copies as memcpy does, then runs a chain
 * of K dependent adds between two LFENCEs (the first lets the chain start
 * only once the copy's instructions are done, the second lets nothing after
 * it start before the chain ends).  The first adds after an LFENCE cost
 * more than a cycle each while the pipeline refills; from there on each add
 * is one core cycle, so planted_K for K of 2 and more costs planted_2's
 * time and K - 2 cycles more.  Built and named by bench/change_series.py
 * (copysweep --routine=LIB:planted_K=NAME). */
#include <stddef.h>
#include <string.h>

#define A1 "add $1, %%rax\n\t"
#define A2 A1 A1
#define A4 A2 A2
#define A8 A4 A4
#define PLANTED(K, ADDS)                                                 \
  void* planted_##K(void* dest, const void* source, size_t count) {       \
    memcpy(dest, source, count);                                          \
    unsigned long chain = 0;                                              \
    __asm__ volatile("lfence\n\t" ADDS "lfence" : "+a"(chain));           \
    return dest;                                                          \
  }

PLANTED(2, A2)
PLANTED(4, A4)
PLANTED(6, A4 A2)
PLANTED(8, A8)
PLANTED(11, A8 A2 A1)
PLANTED(14, A8 A4 A2)
PLANTED(20, A8 A8 A4)
