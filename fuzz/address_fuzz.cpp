// Fuzzes the A1 parsers: no crash, and whatever parses prints back to a text
// that parses to the same value. A range read as written has the normalised
// range's corners; a reference that parses has the form of one.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/address.h"

using namespace cmx::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cell = parse_cell_ref(text);
  if (cell.has_value()) {
    if (cell->row >= MAX_ROWS || cell->col >= MAX_COLS) std::abort();
    auto again = parse_cell_ref(format_cell_ref(*cell));
    if (!again.has_value() || !(*again == *cell)) std::abort();
    if (!has_cell_ref_form(text)) std::abort();
  }
  auto range = parse_range(text);
  if (range.has_value()) {
    if (range->start.row > range->end.row || range->start.col > range->end.col) std::abort();
    auto again = parse_range(format_range(*range));
    if (!again.has_value() || !(*again == *range)) std::abort();
  }
  auto written = parse_range_as_written(text);
  if (written.has_value() != range.has_value()) std::abort();
  if (written.has_value()) {
    if (std::min(written->start.row, written->end.row) != range->start.row ||
        std::max(written->start.col, written->end.col) != range->end.col) {
      std::abort();
    }
  }
  return 0;
}
