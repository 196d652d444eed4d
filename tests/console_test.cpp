#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "capture.h"
#include "console.h"
#include "pages.h"

namespace {

struct FieldCase {
  std::string text;
  int32_t width;
  std::string output;
};

// head, n copies of c, then tail.
std::string Repeated(const char* head, char c, size_t n, const char* tail = "") {
  std::string text(head);
  text.append(n, c);
  text.append(tail);
  return text;
}

TEST(WriteField, WritesEachFieldExactlyInOneWrite) {
  const FieldCase cases[] = {
      // Header labels and cells.
      {"\r\nAlgo", 12, " \r\nAlgo        "},
      {"_imp__strcpy", -9, " _imp__st"},
      {"MemCo1", -9, "   MemCo1"},
      {"MemCoC3", -9, "  MemCoC3"},
      {"\r\nDescription", 12, " \r\nDescription "},
      {"CRT", -9, "      CRT"},
      {"rep movsd", -9, " rep movs"},
      {"lps+hps", -9, "  lps+hps"},
      {"\r\n", 12, " \r\n            "},
      {"src+dest", -9, " src+dest"},
      {"\r\nCode size", 12, " \r\nCode size   "},
      {"?", -9, "        ?"},
      {"291", -9, "      291"},
      {Repeated("\r\n", '-', 157), 75, Repeated(" \r\n", '-', 75)},
      // Row labels: twelve characters after CR LF fit, fourteen are cut.
      {"\r\n2048, d0s0-0", 12, " \r\n2048, d0s0-0"},
      {"\r\n2048, d9s8+1", 12, " \r\n2048, d9s8+1"},
      {"\r\n2048, d15s15-0", 12, " \r\n2048, d15s15"},
      // Result numbers: longer ones lose their last digits.
      {"0", -9, "        0"},
      {"-5", -9, "       -5"},
      {"12345678", -9, " 12345678"},
      {"123456789", -9, " 12345678"},
      {"-2147483648", -9, " -2147483"},
      {"", -9, "         "},
      // Degenerate widths.
      {"abc", -1, " "},
      {"abc", 0, " "},
      {"", 0, " "},
      {"\r\nab", 0, " \r\n"},
      {"ab", 4, " ab  "},
      // Fields wider than the buffer's 318 characters are cut to fit.
      {Repeated("", 'x', 400), 400, Repeated(" ", 'x', 318)},
      {"7", -1000, Repeated(" ", ' ', 317, "7")},
      {"7", INT32_MIN, Repeated(" ", ' ', 317, "7")},
      {"ab", INT32_MAX, Repeated(" ab", ' ', 316)},
  };
  for (const FieldCase& c : cases) {
    const auto writes = CapturedWrites([&] { WriteField(c.text.c_str(), c.width); });
    ASSERT_EQ(writes.size(), 1u) << "text \"" << c.text << "\" width " << c.width;
    EXPECT_EQ(writes[0], c.output) << "width " << c.width;
  }
}

TEST(WriteText, WritesTheTextAsItIsAndReturnsTheCount) {
  uint32_t counts[2];
  const auto writes = CapturedWrites([&] {
    counts[0] = WriteText(PAD_TEXT(""));
    counts[1] = WriteText(PAD_TEXT("\r\n\n--- ok ---\r"));
  });
  EXPECT_EQ(counts[0], 0u);
  EXPECT_EQ(counts[1], 14u);
  ASSERT_EQ(writes.size(), 2u);  // the empty text too is one write
  EXPECT_EQ(writes[0], "");
  EXPECT_EQ(writes[1], "\r\n\n--- ok ---\r");
}

TEST(FormatDecimal, WritesSignedDecimalWithoutPadding) {
  const struct {
    int32_t value;
    const char* text;
  } cases[] = {
      {0, "0"},           {7, "7"},
      {-1, "-1"},         {10, "10"},
      {1000000000, "1000000000"},
      {2147483647, "2147483647"},
      {-2147483647, "-2147483647"},
      {INT32_MIN, "-2147483648"},
  };
  for (const auto& c : cases) {
    char out[DecimalTextSize];
    std::memset(out, '#', sizeof out);
    FormatDecimal(c.value, out);
    EXPECT_STREQ(out, c.text);
  }
}

// The two scans agree for every length and start alignment, with the text's
// last room byte against a no-access page: a scan that reads further faults.
TEST(TextLength, WordScanAgreesWithByteScanAndStaysInItsRoom) {
  const size_t page = PageSize();
  uint8_t* const pages = MapPages(2 * page);
  ASSERT_NE(pages, nullptr);
  ASSERT_TRUE(ProtectPages(pages, page, PageAccess::ReadWrite));
  char* const area = reinterpret_cast<char*>(pages);
  char* const end = area + page;
  for (uint32_t length = 0; length <= 300; ++length) {
    for (uint32_t shift = 0; shift < 4; ++shift) {
      // NUL at end - TextRoom - 1 - shift; the room bytes hold junk flags.
      char* text = end - TextRoom - 1 - shift - length;
      std::memset(area, 0x80, page);
      std::memset(text, 'a' + static_cast<char>(length % 26), length);
      text[length] = 0;
      ASSERT_EQ(TextLength(text), length);
      ASSERT_EQ(TextLengthWords(text), length) << "length " << length << " shift " << shift;
    }
  }
  UnmapPages(pages, 2 * page);
}

// Bytes whose flag is set without being NUL (0x80 after 0x01, for instance)
// must not be mistaken for the end.
TEST(TextLength, WordScanFindsTheFirstNulAmongFalseFlags) {
  const char* texts[] = {
      PAD_TEXT("\x01\x80"), PAD_TEXT("\x80\x01\x01"), PAD_TEXT("ab\x01\x81x"),
      PAD_TEXT("\xff\xff\xff\xff\x01"), PAD_TEXT("abcd\x01\x01\x01\x01\x80"),
  };
  for (const char* text : texts) EXPECT_EQ(TextLengthWords(text), std::strlen(text));
}

struct BrandCase {
  std::string brand;  // up to 48 bytes; shorter ones end in NULs
  uint32_t level;
  std::string line;
};

TEST(ProcessorLine, WritesBrandWithoutLeadingSpacesAndTheLevel) {
  const BrandCase cases[] = {
      {"  Intel(R) Core(TM) i7 CPU  ", 4, "Intel(R) Core(TM) i7 CPU   (SSE4)\r\n"},
      {"AMD EPYC", 2, "AMD EPYC (SSE2)\r\n"},
      {"AMD EPYC", 0, "AMD EPYC"},
      {"        ", 3, " (SSE3)\r\n"},
      {Repeated("", 'B', 48), 1, Repeated("", 'B', 48, " (SSE1)\r\n")},
  };
  for (const BrandCase& c : cases) {
    char brand[48 + 1 + TextRoom] = {};
    std::memcpy(brand, c.brand.data(), c.brand.size());
    std::string line;
    for (const std::string& write : CapturedWrites([&] { WriteProcessorLine(brand, c.level); }))
      line += write;
    EXPECT_EQ(line, c.line);
  }
}

// Leaf 1's ECX and EDX: each of the four flags counts once, and no other bit
// of either register counts, its neighbours and the later SSE flags
// included.
TEST(ProcessorLine, SseLevelCountsTheFourFlagsOfLeaf1) {
  constexpr uint32_t Sse = 1u << 25, Sse2 = 1u << 26;  // EDX
  constexpr uint32_t Sse3 = 1u << 0, Ssse3 = 1u << 9;  // ECX
  const struct {
    uint32_t ecx, edx, level;
  } cases[] = {
      {0, 0, 0},
      {0, Sse, 1},
      {0, Sse2, 1},
      {Sse3, 0, 1},
      {Ssse3, 0, 1},
      {0, Sse | Sse2, 2},
      {Sse3, Sse | Sse2, 3},
      {Sse3 | Ssse3, Sse | Sse2, 4},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 4},
      // Every bit but the four.
      {~(Sse3 | Ssse3), ~(Sse | Sse2), 0},
      // The four flags' positions in the other register.
      {Sse | Sse2, Sse3 | Ssse3, 0},
      // SSE4.1 (ECX bit 19), SSE4.2 (bit 20) and AVX (bit 28) are not counted.
      {(1u << 19) | (1u << 20) | (1u << 28), Sse | Sse2, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SseLevel(c.ecx, c.edx), c.level) << std::hex << "ecx " << c.ecx << " edx " << c.edx;
}

TEST(ProcessorLine, PrintsOnlyWhenAsked) {
  uint32_t level = 0;
  EXPECT_TRUE(CapturedWrites([&] { level = PrintProcessorLine(0); }).empty());
  EXPECT_LE(level, 4u);
  uint32_t printedLevel = 0;
  std::string line;
  for (const std::string& write : CapturedWrites([&] { printedLevel = PrintProcessorLine(1); }))
    line += write;
  EXPECT_EQ(printedLevel, level);
  if (level != 0) {
    const std::string tail = " (SSE" + std::to_string(level) + ")\r\n";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  }
}

}  // namespace
