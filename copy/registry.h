// Every copy routine of copy/, one line each, for the tools that take them
// all: the copy contract suite and the sweep.  A new routine needs its .S,
// its declaration in copy.h and one line here.
#pragma once

#include <cstdint>
#include <iterator>

#include "copy.h"

// What a routine may read besides the source range.
enum class CopyReads {
  SourceRange,   // the source range alone
  SourceBlocks,  // the aligned 16-byte blocks that hold source bytes
};

// What the processor must offer beyond SSE3.
enum class CopyNeeds { Sse3, Avx2 };

struct CopyRoutineInfo {
  const char* name;
  CopyFn copy;
  const uint32_t* codeSize;
  CopyReads reads;
  CopyNeeds needs;
};

inline constexpr CopyRoutineInfo CopyRoutines[] = {
    {"MemCo1", &MemCo1, &MemCo1Size, CopyReads::SourceRange, CopyNeeds::Sse3},
    {"MemCo2", &MemCo2, &MemCo2Size, CopyReads::SourceBlocks, CopyNeeds::Sse3},
    {"MemCoC3", &MemCoC3, &MemCoC3Size, CopyReads::SourceRange, CopyNeeds::Sse3},
    {"MemCoP4", &MemCoP4, &MemCoP4Size, CopyReads::SourceRange, CopyNeeds::Sse3},
    {"MemCoC2", &MemCoC2, &MemCoC2Size, CopyReads::SourceRange, CopyNeeds::Sse3},
    {"MemCoL", &MemCoL, &MemCoLSize, CopyReads::SourceRange, CopyNeeds::Sse3},
    // References for the sweep: the machine's own floor.
    {"RepMovsb", &RepMovsb, &RepMovsbSize, CopyReads::SourceRange, CopyNeeds::Sse3},
    {"Avx2Loop", &Avx2Loop, &Avx2LoopSize, CopyReads::SourceRange, CopyNeeds::Avx2},
};
inline constexpr size_t CopyRoutineCount = std::size(CopyRoutines);

// The four result registers of CPUID leaf (subleaf 0): eax, ebx, ecx, edx.
inline void Cpuid(uint32_t leaf, uint32_t out[4]) {
  __asm__("cpuid" : "=a"(out[0]), "=b"(out[1]), "=c"(out[2]), "=d"(out[3]) : "a"(leaf), "c"(0));
}

// Whether this processor runs the routine (CPUID leaf 7, and the operating
// system's saving of the AVX state through XGETBV, for AVX2).
inline bool ProcessorRuns(CopyNeeds needs) {
  if (needs == CopyNeeds::Sse3) return true;
  uint32_t r[4];
  Cpuid(1, r);
  const bool osxsave = (r[2] >> 27) & 1, avx = (r[2] >> 28) & 1;
  if (!osxsave || !avx) return false;
  uint32_t xcr0, xcr0High;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6) != 6) return false;  // XMM and YMM state saved
  Cpuid(7, r);
  return (r[1] >> 5) & 1;
}

// Whether XGETBV with ECX = 1 tells which state components are in use
// (CPUID.(EAX=0DH,ECX=1):EAX bit 2, with XGETBV enabled by the system) and
// the system keeps the YMM state (XCR0 bit 2): what a check needs to see
// whether a call left the upper YMM state in use.
inline bool YmmStateReadable() {
  uint32_t r[4];
  Cpuid(0, r);
  if (r[0] < 0xd) return false;
  Cpuid(1, r);
  if (!((r[2] >> 27) & 1)) return false;  // no OSXSAVE: no XGETBV
  uint32_t xcr0, xcr0High;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if (!((xcr0 >> 2) & 1)) return false;
  uint32_t eax, ebx, ecx, edx;
  __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0xd), "c"(1));
  return (eax >> 2) & 1;
}
