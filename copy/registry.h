// Every copy routine of copy/, one line each, for the tools that take them
// all: the copy contract suite and the sweep.  A new routine needs its .S,
// its declaration in copy.h and one line here.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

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

// What the processor says of its features: CPUID leaf 1's ecx, leaf 7's
// ebx, and XCR0's low word as XGETBV reads it (0 where the system has not
// enabled XGETBV: leaf 1's OSXSAVE bit clear).
struct ProcessorWords {
  uint32_t leaf1Ecx = 0, leaf7Ebx = 0, xcr0 = 0;
};

// Whether a processor of these words offers what the routine needs: the
// feature bits of CPUID leaf 7 (AVX2, and AVX-512F beside it for AVX-512),
// and the operating system's saving of the state they use, as XCR0 says:
// XMM and YMM (bits 1 and 2), and for AVX-512 also the opmask, ZMM_Hi256
// and Hi16_ZMM state (bits 5, 6 and 7).
inline bool WordsOffer(const ProcessorWords& words, CopyNeeds needs) {
  if (needs == CopyNeeds::Sse3) return true;
  const bool osxsave = (words.leaf1Ecx >> 27) & 1, avx = (words.leaf1Ecx >> 28) & 1;
  if (!osxsave || !avx) return false;
  const uint32_t saved = needs == CopyNeeds::Avx512 ? 0xe6 : 0x06;
  if ((words.xcr0 & saved) != saved) return false;
  const bool avx2 = (words.leaf7Ebx >> 5) & 1, avx512f = (words.leaf7Ebx >> 16) & 1;
  return avx2 && (needs != CopyNeeds::Avx512 || avx512f);
}

// This processor's words.
inline ProcessorWords ReadProcessorWords() {
  ProcessorWords words;
  uint32_t r[4];
  Cpuid(1, r);
  words.leaf1Ecx = r[2];
  if ((words.leaf1Ecx >> 27) & 1) {
    uint32_t xcr0High;
    __asm__("xgetbv" : "=a"(words.xcr0), "=d"(xcr0High) : "c"(0));
  }
  Cpuid(7, r);
  words.leaf7Ebx = r[1];
  return words;
}

// Whether this processor offers what the routine needs.
inline bool ProcessorOffers(CopyNeeds needs) {
  return WordsOffer(ReadProcessorWords(), needs);
}

// The features a tool acts as if the processor lacked, in the manner of the
// C library's hwcaps tunable: the environment's COPYSWEEP_HWCAPS, a comma-
// separated list of "-avx2" and "-avx512f".  It can only take features
// away; taking AVX2 away takes the routines that need AVX-512 with it, as
// they need AVX2 too.
inline constexpr const char* FeatureMaskVariable = "COPYSWEEP_HWCAPS";
struct FeatureMask {
  bool avx2 = false, avx512f = false;  // taken away
  bool Takes(CopyNeeds needs) const {
    return (needs != CopyNeeds::Sse3 && avx2) || (needs == CopyNeeds::Avx512 && avx512f);
  }
  // As the variable would give it: "-avx2,-avx512f", "" for none.
  std::string Text() const {
    std::string text = avx2 ? "-avx2" : "";
    if (avx512f) text += std::string(text.empty() ? "" : ",") + "-avx512f";
    return text;
  }
};
inline FeatureMask& ActiveFeatureMask() {
  static FeatureMask mask;
  return mask;
}

// The mask of `text` (the variable's value; null or empty: none); false
// with `error` naming the bad item.
inline bool ParseFeatureMask(const char* text, FeatureMask& mask, std::string& error) {
  mask = {};
  if (text == nullptr) return true;
  const std::string all = text;
  for (size_t at = 0; at <= all.size();) {
    size_t comma = all.find(',', at);
    if (comma == std::string::npos) comma = all.size();
    const std::string item = all.substr(at, comma - at);
    at = comma + 1;
    if (item.empty() && all.empty()) break;
    if (item == "-avx2") {
      mask.avx2 = true;
    } else if (item == "-avx512f") {
      mask.avx512f = true;
    } else {
      error = std::string(FeatureMaskVariable) + "=" + all + ": " +
              (item.empty() ? std::string("an empty item")
               : item[0] != '-' ? "\"" + item + "\" does not take a feature away (each item is -NAME)"
                                : "\"" + item + "\" names no feature that a path here depends on") +
              "; known: -avx2, -avx512f";
      return false;
    }
  }
  return true;
}

// The environment's mask made the active one; false with `error` (and no
// mask) when the variable holds a bad item.
inline bool ApplyFeatureMask(std::string& error) {
  return ParseFeatureMask(std::getenv(FeatureMaskVariable), ActiveFeatureMask(), error);
}

// Whether this tool runs the routine: the processor offers what it needs,
// and the active mask does not take it away.
inline bool ProcessorRuns(CopyNeeds needs) {
  return ProcessorOffers(needs) && !ActiveFeatureMask().Takes(needs);
}

// Why a routine that needs `needs` does not run: "this processor has no
// AVX-512F", or "AVX-512F taken away by COPYSWEEP_HWCAPS=-avx512f".
inline std::string NotRunReason(CopyNeeds needs) {
  if (!ProcessorOffers(needs)) return std::string("this processor has no ") + CopyNeedsName(needs);
  const FeatureMask& mask = ActiveFeatureMask();
  return std::string(mask.avx2 ? "AVX2" : CopyNeedsName(needs)) + " taken away by " +
         FeatureMaskVariable + "=" + mask.Text();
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
  // No OSXSAVE (no XGETBV), or no YMM state saved by the system.
  const ProcessorWords words = ReadProcessorWords();
  if (!((words.leaf1Ecx >> 27) & 1) || !((words.xcr0 >> 2) & 1)) return false;
  uint32_t eax, ebx, ecx, edx;
  __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0xd), "c"(1));
  return (eax >> 2) & 1;
}
