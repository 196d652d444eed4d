#include "measure.h"

SampleSet Samples;
uint32_t LoopCounter;

int64_t RoundedDivide(int64_t total, int32_t divisor) {
  int64_t quotient;
  // FINIT: round to nearest, ties to even, full precision.  The 64-bit
  // total loads exactly and FISTP rounds the quotient in that mode.
  __asm__ volatile(
      "finit\n\t"
      "fildq %[total]\n\t"
      "fidivl %[divisor]\n\t"
      "fistpq %[quotient]"
      : [quotient] "=m"(quotient)
      : [total] "m"(total), [divisor] "m"(divisor)
      : "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
  return quotient;
}
