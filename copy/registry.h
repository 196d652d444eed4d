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
enum class CopyNeeds { Sse3, Avx2, Avx512 };

// A need as messages name it: "AVX2" in "this processor has no AVX2".
inline const char* CopyNeedsName(CopyNeeds needs) {
  switch (needs) {
    case CopyNeeds::Sse3: return "SSE3";
    case CopyNeeds::Avx2: return "AVX2";
    case CopyNeeds::Avx512: return "AVX-512F";
  }
  return "?";
}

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
    // References for the sweep: the machine's own floor, at each vector
    // width, and with stores that go around the caches.
    {"RepMovsb", &RepMovsb, &RepMovsbSize, CopyReads::SourceRange, CopyNeeds::Sse3},
    {"Avx2Loop", &Avx2Loop, &Avx2LoopSize, CopyReads::SourceRange, CopyNeeds::Avx2},
    {"Avx512Loop", &Avx512Loop, &Avx512LoopSize, CopyReads::SourceRange, CopyNeeds::Avx512},
    {"NtLoop", &NtLoop, &NtLoopSize, CopyReads::SourceRange, CopyNeeds::Avx2},
};
inline constexpr size_t CopyRoutineCount = std::size(CopyRoutines);

// The four result registers of CPUID leaf (subleaf 0): eax, ebx, ecx, edx.
inline void Cpuid(uint32_t leaf, uint32_t out[4]) {
  __asm__("cpuid" : "=a"(out[0]), "=b"(out[1]), "=c"(out[2]), "=d"(out[3]) : "a"(leaf), "c"(0));
}

// Whether this processor runs the routine: the feature bits of CPUID leaf
// 7 (AVX2, and AVX-512F beside it for AVX-512), and the operating system's
// saving of the state they use, as XGETBV reads it from XCR0: XMM and YMM
// (bits 1 and 2), and for AVX-512 also the opmask, ZMM_Hi256 and Hi16_ZMM
// state (bits 5, 6 and 7).
inline bool ProcessorRuns(CopyNeeds needs) {
  if (needs == CopyNeeds::Sse3) return true;
  uint32_t r[4];
  Cpuid(1, r);
  const bool osxsave = (r[2] >> 27) & 1, avx = (r[2] >> 28) & 1;
  if (!osxsave || !avx) return false;
  uint32_t xcr0, xcr0High;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  const uint32_t saved = needs == CopyNeeds::Avx512 ? 0xe6 : 0x06;
  if ((xcr0 & saved) != saved) return false;
  Cpuid(7, r);
  const bool avx2 = (r[1] >> 5) & 1, avx512f = (r[1] >> 16) & 1;
  return avx2 && (needs != CopyNeeds::Avx512 || avx512f);
}

// NtLoop's store width for this processor: 64 bytes (ZMM) where it runs
// AVX-512F, else 32 (YMM).  Each tool that calls the routines calls this
// once, before the first call; NtLoop itself reads only the byte.
inline void ChooseNtLoopWidth() { NtLoopWidth = ProcessorRuns(CopyNeeds::Avx512) ? 64 : 32; }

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
