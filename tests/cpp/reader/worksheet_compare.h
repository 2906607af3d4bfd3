// Reads of one worksheet part compared whole: the model, the side records
// and every refusal, for the tests that read a part in other ways than in
// one pass over its bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "reader/worksheet.h"
#include "reader_test_util.h"

namespace cmx::reader::testing {

// Serves a text in pieces of at most chunk bytes, so a reader meets tokens cut at piece borders.
// With 10 bytes and a chunk of 4, the reads return 4, 4, 2 and then 0. The text is only viewed, so
// its bytes must outlive the source.
class ChunkSource final : public ByteSource {
 public:
  ChunkSource(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  size_t read(char* out, size_t max) override {
    // at_ grows only by n, which is capped by what is left, so the subtraction can't wrap below
    // zero.
    const size_t n = std::min({max, chunk_, text_.size() - at_});
    std::memcpy(out, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view text_;
  size_t chunk_;
  size_t at_ = 0;
};

// The side records sit beside the Result, so they stay reachable when sheet holds an error. Before
// a read is stored, sheet holds an empty model, not an error.
struct Read {
  Result<model::SheetModel, SpreadsheetParseError> sheet = model::SheetModel();
  SharedStringCells string_cells;
  SourceDimensions dimensions;
  CellTextNotes notes;
};

inline std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  const auto dir = std::filesystem::path(CMX_SOURCE_DIR) / "tests/fixtures/reader";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".xml") names.push_back(entry.path().stem().string());
  }
  // directory_iterator gives no fixed order, so sorting keeps the list the same on every machine.
  std::sort(names.begin(), names.end());
  return names;
}

// Widths and heights by their bits, since a part may write NaN.
template <typename Map>
std::vector<std::pair<uint32_t, uint64_t>> bits(const Map& sizes) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  // bit_cast compiles only for 8-byte sizes. By bits, equal NaNs match, while 0.0 and -0.0 differ.
  for (const auto& [at, size] : sizes) out.emplace_back(at, std::bit_cast<uint64_t>(size));
  return out;
}

inline void expect_same(const Read& whole, const Read& windowed) {
  // A failed ASSERT returns from this function only, before the code below could use a missing
  // model or error; the calling test goes on.
  ASSERT_EQ(whole.sheet.has_value(), windowed.sheet.has_value());
  if (!whole.sheet.has_value()) {
    EXPECT_EQ(whole.sheet.error(), windowed.sheet.error());
    // After matching refusals the side records are not compared.
    return;
  }
  EXPECT_EQ(describe(whole.sheet->cells), describe(windowed.sheet->cells));
  // Direct equality also catches differences that the described form might leave out.
  EXPECT_EQ(whole.sheet->cells, windowed.sheet->cells);
  EXPECT_EQ(bits(whole.sheet->col_widths), bits(windowed.sheet->col_widths));
  EXPECT_EQ(bits(whole.sheet->row_heights), bits(windowed.sheet->row_heights));
  EXPECT_EQ(whole.sheet->column_styles, windowed.sheet->column_styles);
  EXPECT_EQ(whole.sheet->merges, windowed.sheet->merges);
  EXPECT_EQ(whole.sheet->hyperlinks, windowed.sheet->hyperlinks);
  EXPECT_EQ(whole.sheet->array_ranges, windowed.sheet->array_ranges);
  EXPECT_EQ(whole.sheet->freeze_pane, windowed.sheet->freeze_pane);
  EXPECT_EQ(whole.sheet->row_styles, windowed.sheet->row_styles);
  EXPECT_EQ(whole.sheet->auto_filter, windowed.sheet->auto_filter);
  EXPECT_EQ(whole.sheet->default_row_height, windowed.sheet->default_row_height);
  EXPECT_EQ(whole.sheet->custom_height, windowed.sheet->custom_height);
  EXPECT_EQ(whole.sheet->zero_height, windowed.sheet->zero_height);
  EXPECT_EQ(whole.string_cells, windowed.string_cells);
  EXPECT_EQ(whole.notes.uncached_formula_cells, windowed.notes.uncached_formula_cells);
  EXPECT_EQ(whole.notes.rich_inline_strings, windowed.notes.rich_inline_strings);
  // Compared by bits for the same reason as the model's own sizes.
  EXPECT_EQ(bits(whole.dimensions.column_widths), bits(windowed.dimensions.column_widths));
  EXPECT_EQ(bits(whole.dimensions.row_heights), bits(windowed.dimensions.row_heights));
  EXPECT_EQ(whole.dimensions.sheet_data_content, windowed.dimensions.sheet_data_content);
}

}  // namespace cmx::reader::testing
