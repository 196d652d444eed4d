// Text output, text length, decimal text, table fields and the key wait.
#include "console.h"

#include <cstring>

#include "platform.h"

uint32_t WriteText(const char* text) {
  return PlatformWrite(text, TextLengthWords(text));
}

uint32_t TextLength(const char* text) {
  for (uint32_t k = 0;; k += 4) {
    if (text[k] == 0) return k;
    if (text[k + 1] == 0) return k + 1;
    if (text[k + 2] == 0) return k + 2;
    if (text[k + 3] == 0) return k + 3;
  }
}

namespace {

// Flags bit 7 of every byte that may be NUL; the lowest flag is exact.
inline uint32_t NulFlags(const char* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof v);  // little-endian word, any alignment
  return (v - 0x01010101u) & ~v & 0x80808080u;
}

// Index of the first NUL within a word whose flags are not 0.
inline uint32_t FirstNul(uint32_t m) {
  if (m & 0x8080u) return (m & 0x80u) ? 0 : 1;
  return (m & 0x800000u) ? 2 : 3;
}

}  // namespace

uint32_t TextLengthWords(const char* text) {
  // Four words a pass; each is tested before the next one is read, so no
  // load reaches past the word that holds the NUL.
  for (uint32_t k = 0;; k += 16) {
    uint32_t m;
    if ((m = NulFlags(text + k)) != 0) return k + FirstNul(m);
    if ((m = NulFlags(text + k + 4)) != 0) return k + 4 + FirstNul(m);
    if ((m = NulFlags(text + k + 8)) != 0) return k + 8 + FirstNul(m);
    if ((m = NulFlags(text + k + 12)) != 0) return k + 12 + FirstNul(m);
  }
}

void FormatDecimal(int32_t value, char* out) {
  if (value == 0) {
    out[0] = '0';
    out[1] = 0;
    return;
  }
  char* digits = out;
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    *digits++ = '-';
    magnitude = 0u - magnitude;  // -2147483648 becomes 2147483648
  }
  char* end = digits;
  while (magnitude != 0) {
    // Division by 10 as a multiplication with its reciprocal.
    const uint32_t quotient =
        static_cast<uint32_t>((uint64_t{magnitude} * 0xCCCCCCCDu) >> 35);
    *end++ = static_cast<char>('0' + (magnitude - 10 * quotient));
    magnitude = quotient;
  }
  *end = 0;
  // The digits came least significant first.
  for (char* last = end - 1; digits < last; ++digits, --last) {
    const char swap = *digits;
    *digits = *last;
    *last = swap;
  }
}

void WriteField(const char* text, int32_t width) {
  // A space, at most FieldCapacity characters, the NUL and the word scan's
  // room behind it.
  static char field[1 + FieldCapacity + 1 + TextRoom];
  const uint32_t n = TextLength(text);
  uint32_t at = 0;
  field[at++] = ' ';
  if (width < 0) {
    // Cell: w - 1 columns, right-aligned; computed unsigned, so that the
    // most negative width does not overflow.
    uint32_t columns = (0u - static_cast<uint32_t>(width)) - 1;
    if (columns > FieldCapacity) columns = FieldCapacity;
    const uint32_t shown = n < columns ? n : columns;
    for (uint32_t i = shown; i < columns; ++i) field[at++] = ' ';
    for (uint32_t i = 0; i < shown; ++i) field[at++] = text[i];
  } else {
    // Label: a leading CR LF takes no columns.
    uint32_t columns = static_cast<uint32_t>(width) + (text[0] == '\r' ? 2 : 0);
    if (columns > FieldCapacity) columns = FieldCapacity;
    const uint32_t shown = n < columns ? n : columns;
    for (uint32_t i = 0; i < shown; ++i) field[at++] = text[i];
    for (uint32_t i = shown; i < columns; ++i) field[at++] = ' ';
  }
  field[at] = 0;
  WriteText(field);
}

void WaitForKey() {
  PlatformOpenKeyboard();  // keys pressed during the run do not count
  PlatformAwaitKey();
  PlatformReadKey();
  PlatformCloseKeyboard();
}
