// The benchmark's fixed data: the source and destination region, the
// routine catalogue (the table's columns) and the test plan (its rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "copy.h"

// Bytes every cell copies.
inline constexpr uint32_t CopyCount = 2048;

// The source text and the destination buffer as one region, so that the
// destination starts exactly 2112 bytes after the source and both keep the
// same 16-byte alignment for the whole run.
struct alignas(16) BenchRegion {
  unsigned char source[2112];  // SourceText: 2048 text bytes, NUL, zeros
  unsigned char dest[2499];    // DestBuffer
};
static_assert(offsetof(BenchRegion, dest) == 2112);

extern BenchRegion Region;
inline unsigned char* const SourceText = Region.source;
inline unsigned char* const DestBuffer = Region.dest;

// Fills SourceText: "A 16 bytes text." 128 times, the last four characters
// turned into "+", then the NUL.
void BuildSourceText();

// The library column's routine: strcpy takes destination and source only.
using LibraryCopyFn = char* (*)(char*, const char*);

// What a column times: the library's strcpy, or one of the CopyFn routines.
enum class RoutineKind { Library, Copy };

// One column: its three header texts, its kind, its code size (none for the
// library column, shown as "?") and its routine: library for the Library
// kind, copy for the Copy kind.
struct RoutineEntry {
  const char* name;
  const char* line1;
  const char* line2;
  RoutineKind kind;
  const uint32_t* codeSize;
  CopyFn copy;
  LibraryCopyFn library;
};

inline constexpr RoutineEntry RoutineCatalogue[] = {
    {"_imp__strcpy", "CRT", "strcpy", RoutineKind::Library, nullptr, nullptr, &std::strcpy},
    {"MemCo1", "rep movsd", "dest-al", RoutineKind::Copy, &MemCo1Size, &MemCo1, nullptr},
    {"MemCo2", "movdqa", "psllq", RoutineKind::Copy, &MemCo2Size, &MemCo2, nullptr},
    {"MemCoC3", "lps+hps", "src+dest", RoutineKind::Copy, &MemCoC3Size, &MemCoC3, nullptr},
    {"MemCoP4", "movdqa", "dest-al", RoutineKind::Copy, &MemCoP4Size, &MemCoP4, nullptr},
    {"MemCoC2", "movdqa", "src-al", RoutineKind::Copy, &MemCoC2Size, &MemCoC2, nullptr},
    {"MemCoL", "Vortel", "library", RoutineKind::Copy, &MemCoLSize, &MemCoL, nullptr},
};
inline constexpr size_t ColumnCount = std::size(RoutineCatalogue);

// One row: its label (CR LF first) and the two offsets of its copies.
struct AlignmentCase {
  const char* label;
  uint32_t destOffset;
  uint32_t sourceOffset;
};

inline constexpr AlignmentCase TestPlan[] = {
    {"\r\n2048, d0s0-0", 0, 0},     {"\r\n2048, d1s1-0", 1, 1},
    {"\r\n2048, d7s7-0", 7, 7},     {"\r\n2048, d7s8-1", 7, 8},
    {"\r\n2048, d7s9-2", 7, 9},     {"\r\n2048, d8s7+1", 8, 7},
    {"\r\n2048, d8s8-0", 8, 8},     {"\r\n2048, d8s9-1", 8, 9},
    {"\r\n2048, d9s7+2", 9, 7},     {"\r\n2048, d9s8+1", 9, 8},
    {"\r\n2048, d9s9-0", 9, 9},     {"\r\n2048, d15s15-0", 15, 15},
};
inline constexpr size_t RowCount = std::size(TestPlan);
