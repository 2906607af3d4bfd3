// A kept grid measure brought up to date from the rows written equals a whole measure of the sheet, bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "model/grid_metrics.h"
#include "model/row_write_log.h"
#include "model/sheet_cells.h"

namespace cmx::model {
namespace {

// Formats 0..3: fonts of 11, 18, 9 and 30 points.
StyleSheet four_sizes() {
  StyleSheet styles;
  for (double size : {11.0, 18.0, 9.0, 30.0}) {
    Font font;
    font.name = "Calibri";
    font.size_pt = size;
    styles.cell_xfs.push_back(CellXf{static_cast<uint32_t>(styles.fonts.size()), {}, {}, {}, {}});
    styles.fonts.push_back(font);
  }
  return styles;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

void expect_whole_measure(const MeasuredGrid& kept, const SheetModel& sheet, const StyleSheet& styles) {
  const GridMetrics whole = compute_grid_metrics(sheet, styles);
  const GridMetrics& got = kept.metrics();
  EXPECT_EQ(got.explicit_rows, whole.explicit_rows);
  EXPECT_EQ(got.explicit_cols, whole.explicit_cols);
  EXPECT_TRUE(same_bits(got.row_edges, whole.row_edges));
  EXPECT_TRUE(same_bits(got.col_edges, whole.col_edges));
  EXPECT_EQ(got.default_row_px, whole.default_row_px);
}

SheetModel random_sheet(std::mt19937& rng, bool stated_default) {
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  SheetModel sheet;
  if (stated_default) sheet.default_row_height = pick(2) ? 15.0 : 14.25;
  for (int i = 0; i < 400; ++i) {
    const uint32_t style = pick(6);
    set_sheet_cell(sheet, pick(300), pick(8),
                   SheetCell{CellValue::number(i), std::nullopt, style < 4 ? OptionalStyleIndex(style) : std::nullopt});
  }
  for (int i = 0; i < 10; ++i) sheet.row_heights[pick(300)] = pick(4) * 7.5;
  sheet.column_styles.push_back(ColumnStyle{2, 3, 1});
  sheet.merges.push_back(CellRange{{10, 1}, {12, 2}});
  sheet.col_widths[3] = 20;
  return sheet;
}

// Random cell writes, noted by the log as an edit notes them; after each
// batch the kept measure, brought up to date from the noted rows, equals a
// whole measure. Writes reach rows below the last measured one, empty rows,
// rows with explicit heights and tall merges' corners.
TEST(MeasuredGrid, RowsWrittenMeasureAsTheWholeSheet) {
  std::mt19937 rng(97);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  StyleSheet styles = four_sizes();
  for (bool stated_default : {false, true}) {
    SCOPED_TRACE(stated_default);
    std::vector<SheetModel> sheets{random_sheet(rng, stated_default)};
    MeasuredGrid kept(sheets[0], styles);
    expect_whole_measure(kept, sheets[0], styles);
    for (int round = 0; round < 200; ++round) {
      RowWriteLog log(sheets);
      const uint32_t writes = 1 + pick(4);
      for (uint32_t i = 0; i < writes; ++i) {
        const uint32_t style = pick(7);
        // Some writes remove the cell: an empty record.
        const SheetCell cell = style == 6 ? SheetCell{}
                                          : SheetCell{CellValue::number(round), std::nullopt,
                                                      style < 4 ? OptionalStyleIndex(style) : std::nullopt};
        set_sheet_cell(sheets[0], pick(round % 10 == 0 ? 400 : 320), pick(8), cell);
      }
      // Now and then a format joins the table, as a restyle adds one.
      if (round % 50 == 25) {
        styles.cell_xfs.push_back(CellXf{3, {}, {}, {}, {}});
        set_sheet_cell(sheets[0], pick(320), 0,
                       SheetCell{CellValue::number(1), std::nullopt,
                                 OptionalStyleIndex(static_cast<uint32_t>(styles.cell_xfs.size() - 1))});
      }
      ASSERT_TRUE(log.complete());
      std::set<uint32_t> rows;
      for (const auto& [sheet, row] : log.rows()) rows.insert(row);
      kept.remeasure_rows(sheets[0], styles, std::vector<uint32_t>(rows.begin(), rows.end()));
      SCOPED_TRACE(round);
      expect_whole_measure(kept, sheets[0], styles);
    }
  }
}

// What rows measure from besides their cells changes: the kept measure
// finds it and measures the whole sheet, whatever rows it is told of.
TEST(MeasuredGrid, OtherChangesMeasureTheWholeSheet) {
  struct Case {
    const char* name;
    void (*change)(SheetModel&, StyleSheet&);
  };
  const Case cases[] = {
      {"default height stated", [](SheetModel& s, StyleSheet&) { s.default_row_height = 15.0; }},
      {"custom height", [](SheetModel& s, StyleSheet&) { s.custom_height = true; }},
      {"zero height", [](SheetModel& s, StyleSheet&) { s.zero_height = true; }},
      {"column format", [](SheetModel& s, StyleSheet&) { s.column_styles.push_back(ColumnStyle{5, 5, 3}); }},
      {"tall merge over a tall cell", [](SheetModel& s, StyleSheet&) { s.merges.push_back(CellRange{{9, 0}, {10, 0}}); }},
      {"font of a known format", [](SheetModel&, StyleSheet& st) { st.fonts[1].size_pt = 40; }},
      {"default font", [](SheetModel&, StyleSheet& st) { st.fonts[0].size_pt = 20; }},
      {"format's font", [](SheetModel&, StyleSheet& st) { st.cell_xfs[1].font = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StyleSheet styles = four_sizes();
    SheetModel sheet;
    for (uint32_t row = 0; row < 60; ++row) {
      set_sheet_cell(sheet, row, row % 3, SheetCell{CellValue::number(row), std::nullopt, OptionalStyleIndex(row % 4)});
      set_sheet_cell(sheet, row, 5, SheetCell{CellValue::number(row), std::nullopt, std::nullopt});
    }
    MeasuredGrid kept(sheet, styles);
    c.change(sheet, styles);
    ASSERT_FALSE(same_bits(kept.metrics().row_edges, compute_grid_metrics(sheet, styles).row_edges));
    kept.remeasure_rows(sheet, styles, std::vector<uint32_t>{7});
    expect_whole_measure(kept, sheet, styles);
  }
}

// The log keeps the rows of the model it was made for, and only while it lives.
TEST(RowWriteLog, NotesItsOwnModelWhileItLives) {
  std::vector<SheetModel> sheets(2);
  std::vector<SheetModel> other(1);
  {
    RowWriteLog log(sheets);
    set_sheet_cell(sheets[1], 4, 0, SheetCell{CellValue::number(1), std::nullopt, std::nullopt});
    set_sheet_cell(sheets[1], 4, 1, SheetCell{CellValue::number(1), std::nullopt, std::nullopt});
    set_sheet_cell(other[0], 9, 0, SheetCell{CellValue::number(1), std::nullopt, std::nullopt});
    set_sheet_cell(sheets[0], 2, 0, SheetCell{});
    RowWriteLog::note(sheets, 0, 7);
    EXPECT_TRUE(log.complete());
    EXPECT_EQ(log.rows(), (RowWriteLog::Rows{{1, 4}, {0, 2}, {0, 7}}));
  }
  RowWriteLog later(sheets);
  EXPECT_TRUE(later.rows().empty());
}

}  // namespace
}  // namespace cmx::model
