// copybench: times each routine of the catalogue copying 2048 bytes at each
// alignment of the test plan, and prints cycles per call as a table.
#include <array>
#include <utility>

#include "catalogue.h"
#include "console.h"
#include "measure.h"
#include "platform.h"
#include "reduce.h"
#include "serialisation.h"

namespace {

// 0 until the header is printed; the column being measured while a row is in
// progress; -1 between rows.
int32_t ColumnState = 0;

// The measurement of one cell, with its routine and offsets built in.
template <size_t Row, size_t Column>
void MeasureTableCell() {
  constexpr RoutineEntry entry = RoutineCatalogue[Column];
  constexpr AlignmentCase row = TestPlan[Row];
  if constexpr (entry.kind == RoutineKind::Library) {
    MeasureCell<entry.library, row.destOffset, row.sourceOffset>();
  } else {
    MeasureCell<entry.copy, row.destOffset, row.sourceOffset>();
  }
}

using CellMeasure = void (*)();

template <size_t... Cell>
constexpr std::array<CellMeasure, sizeof...(Cell)> MakeCellTable(std::index_sequence<Cell...>) {
  return {&MeasureTableCell<Cell / ColumnCount, Cell % ColumnCount>...};
}

// Row-major: the cell of row r and column c is at r * ColumnCount + c.
constexpr auto CellTable = MakeCellTable(std::make_index_sequence<RowCount * ColumnCount>{});

// CR LF and 157 dashes; the label field shows 75 of them.
constexpr auto DashLine = [] {
  std::array<char, 2 + 157 + 1> line{};
  line[0] = '\r';
  line[1] = '\n';
  for (size_t i = 2; i < 2 + 157; ++i) line[i] = '-';
  return line;
}();

void PrintHeader() {
  WriteField("\r\nAlgo", 12);
  for (const RoutineEntry& entry : RoutineCatalogue) WriteField(entry.name, -9);
  WriteField("\r\nDescription", 12);
  for (const RoutineEntry& entry : RoutineCatalogue) WriteField(entry.line1, -9);
  WriteField("\r\n", 12);
  for (const RoutineEntry& entry : RoutineCatalogue) WriteField(entry.line2, -9);
  WriteField("\r\nCode size", 12);
  static char sizeText[ColumnCount][DecimalTextSize];
  for (size_t column = 0; column < ColumnCount; ++column) {
    const RoutineEntry& entry = RoutineCatalogue[column];
    if (entry.kind == RoutineKind::Library) {
      WriteField("?", -9);
    } else {
      FormatDecimal(static_cast<int32_t>(*entry.codeSize), sizeText[column]);
      WriteField(sizeText[column], -9);
    }
  }
  WriteField(DashLine.data(), 75);
}

}  // namespace

int main() {
  PrintProcessorLine(1);
  // Before the table: whether the serialised readings are steady enough for
  // its cells, said on standard error only.
  if (const SerialisationLook look = LookAtSerialisation(); SerialisationTooNoisy(look))
    WarnOfSerialisation(look);
  BuildSourceText();
  WriteText(PAD_TEXT("\r\r\r\r\r\r\r\r\r\r\r\r\r\r"));

  for (size_t row = 0; row < RowCount; ++row) {
    if (ColumnState == 0) PrintHeader();
    WriteField(TestPlan[row].label, 12);
    ColumnState = 1;
    for (size_t column = 0; column < ColumnCount; ++column) {
      PlatformSleep(5);
      CellTable[row * ColumnCount + column]();
      ReduceSamples(Samples);
      if (column + 1 < ColumnCount) ++ColumnState;
    }
    ColumnState = -1;
  }

  WriteText(PAD_TEXT("\r\n"));
  WriteText(PAD_TEXT("\r\n\n--- ok ---\r"));
  WaitForKey();
  WriteText(PAD_TEXT("\r\n"));
  PlatformExit(0);
}
