// Console services: every byte the benchmark shows goes through here.
//
// Texts are NUL-terminated bytes written unchanged; a line break is CR LF
// inside the text.  WriteText measures its text with a word scan that reads
// whole four-byte words, so every text handed to it must keep at least three
// bytes of storage behind its NUL (string literals get them with PAD_TEXT).
#pragma once

#include <cstdint>

// Appends the three bytes of room the word scan may read behind the NUL.
#define PAD_TEXT(literal) literal "\0\0\0"

// Bytes of room a text must keep behind its NUL for TextLengthWords.
inline constexpr uint32_t TextRoom = 3;

// Largest number of characters one field can hold.
inline constexpr uint32_t FieldCapacity = 318;

// Bytes FormatDecimal may write: a minus sign, ten digits and the NUL.
inline constexpr uint32_t DecimalTextSize = 12;

// One write of the text to standard output; returns the bytes written.
uint32_t WriteText(const char* text);

// Length of the text before its NUL: byte scan, never reads past the NUL.
uint32_t TextLength(const char* text);

// Length of the text before its NUL: word scan, may read up to three bytes
// past the NUL.
uint32_t TextLengthWords(const char* text);

// Decimal text of value into out (at least DecimalTextSize bytes).
void FormatDecimal(int32_t value, char* out);

// One table field, preceded by one space and written in one WriteText call.
// width >= 0: the text left-aligned in width columns (width + 2 when it
// starts with CR, so that a leading CR LF does not count); width < 0: the
// text right-aligned in -width - 1 columns, cut to fit.
void WriteField(const char* text, int32_t width);

// Discards pending keyboard input, then waits for one key and discards it.
void WaitForKey();

// Writes the processor line when print is 1; returns the SSE level (0 to 4).
uint32_t PrintProcessorLine(int32_t print);

// The SSE level named by the feature registers of CPUID leaf 1: the count of
// SSE (EDX bit 25), SSE2 (EDX bit 26), SSE3 (ECX bit 0) and SSSE3 (ECX bit 9).
uint32_t SseLevel(uint32_t ecx, uint32_t edx);

// Writes the processor line for a given brand text (48 bytes, the NUL at
// index 48, room behind it) and SSE level.
void WriteProcessorLine(const char* brand, uint32_t level);
