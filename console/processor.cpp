// The processor line: brand text and SSE level from CPUID.
#include <cstdint>
#include <cstring>

#include "console.h"

namespace {

struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};

CpuidResult Cpuid(uint32_t leaf) {
  CpuidResult r;
  __asm__ volatile("cpuid"
                   : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                   : "a"(leaf), "c"(0));
  return r;
}

}  // namespace

uint32_t SseLevel(uint32_t ecx, uint32_t edx) {
  return ((edx >> 25) & 1) + ((edx >> 26) & 1) + (ecx & 1) + ((ecx >> 9) & 1);
}

void WriteProcessorLine(const char* brand, uint32_t level) {
  while (*brand == ' ') ++brand;
  WriteText(brand);
  if (level != 0) {
    static char levelText[DecimalTextSize + TextRoom];
    WriteText(PAD_TEXT(" (SSE"));
    FormatDecimal(static_cast<int32_t>(level), levelText);
    WriteText(levelText);
    WriteText(PAD_TEXT(")\r\n"));
  }
}

uint32_t PrintProcessorLine(int32_t print) {
  // 48 brand bytes, the NUL that ends a brand without one, and the room the
  // word scan may read.
  char brand[48 + 1 + TextRoom] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    const CpuidResult r = Cpuid(0x80000002u + i);
    const uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
    std::memcpy(brand + 16 * i, words, sizeof words);
  }
  const CpuidResult features = Cpuid(1);
  const uint32_t level = SseLevel(features.ecx, features.edx);
  if (print == 1) WriteProcessorLine(brand, level);
  return level;
}
