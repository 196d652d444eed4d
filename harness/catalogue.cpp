#include "catalogue.h"

#include "console.h"
#include "platform.h"

BenchRegion Region;

// "A 16 bytes text." 128 times, its last four characters turned into "+".
void BuildSourceText() {
  char* text = reinterpret_cast<char*>(SourceText);
  text[0] = 0;  // from the empty text, however often it is built
  for (int unit = 0; unit < 128; ++unit) PlatformAppendText(text, "A 16 bytes text.");
  const uint32_t length = TextLength(text);
  std::memset(text + length - 4, '+', 4);
  text[2048] = 0;
}
