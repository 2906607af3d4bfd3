// Column and row edges, hit tests, font-driven row heights, kept measures and anchor rectangles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include "model/anchor_rect.h"
#include "model/grid_metrics.h"
#include "model/row_write_log.h"
#include "model/sheet_cells.h"

namespace cmx::model {
namespace {

// Checks how a sheet is measured in pixels: edges built from widths, heights and fonts, hit tests
// and chart anchors that read those edges, and a measure kept up to date row by row. Most tests
// fill a SheetModel, pass it with a StyleSheet to compute_grid_metrics, and read the result or
// hand it on to hit_test_grid or anchor_pixel_rect. The MeasuredGrid tests write through
// set_sheet_cell under a RowWriteLog, which must exist before the writes, and use a fresh whole
// measure as the reference. This helper makes format n use font n, so a style index picks the size
// at that position, and index 0 is the default.
StyleSheet styles_with_font_sizes(std::initializer_list<double> sizes) {
  StyleSheet styles;
  for (double size : sizes) {
    Font font;
    font.name = "Calibri";
    font.size_pt = size;
    // The index is read before the font is pushed, so it names the font about to be added: 0 on
    // the first pass, 1 on the second. With the two pushes swapped, each format would point one
    // past its font.
    styles.cell_xfs.push_back(CellXf{static_cast<uint32_t>(styles.fonts.size()), {}, {}, {}, {}});
    styles.fonts.push_back(font);
  }
  return styles;
}

// The number only keeps the record from being empty; row height depends on the style.
SheetCell styled(uint32_t style) { return SheetCell{CellValue::number(1), std::nullopt, style}; }

TEST(GridMetricsRules, FontRowHeightAndColumnWidth) {
  // One input feeds two unrelated functions, as a font size in points for the first result and as
  // a stored column width for the second.
  struct Case {
    double input;
    // In points. The edges tested further down are in pixels, at 4/3 pixel to the point.
    double row_points;
    // The expected widths are whole multiples of 1/256 pixel, which floats and doubles hold
    // exactly, so plain equality works.
    double col_px;
  };
  // The widths follow 7 pixels a unit plus 5: 11 gives 77 + 5 = 82 and 1.5 gives 15.5, each with
  // 1/256 on top. An input of 0 therefore still yields about 5 pixels; that a stored width of 0
  // hides the column shows only in the edges test below. Tiny font sizes give a height of 0, not a
  // negative one.
  const Case cases[] = {
      {11, 14.0, 82.00390625}, {12, 15.5, 89.00390625}, {14, 18.5, 103.00390625}, {24, 33.0, 173.00390625},
      {1.5, 0.0, 15.50390625}, {0, 0.0, 5.00390625},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(font_row_height(c.input), c.row_points);
    EXPECT_EQ(col_width_px(c.input), c.col_px);
  }
  // 8.43 × 7 + 5 is just over 64, and the result is the same width that columns without an entry
  // get in the tests below.
  EXPECT_EQ(col_width_px(8.43), 64.01171875);
  EXPECT_EQ(col_width_px(10), 75.00390625);
}

TEST(ComputeGridMetrics, EdgesTable) {
  struct Case {
    const char* name;
    // Keyed by zero-based column. Columns before the last entry that have none take the default
    // width, and a width of zero or less hides its column.
    std::map<uint32_t, double> col_widths;
    // In points: an entry of 30 becomes 40 pixels, and 0 hides the row.
    std::map<uint32_t, double> row_heights;
    // Absent and zero mean different things: with nothing stated the rows are 20 pixels tall, with
    // 0.0 stated they have no height at all.
    std::optional<double> default_row_height;
    // Hides rows that have no height of their own. With one entry of 15 points at row 2, rows 0
    // and 1 collapse and row 2 keeps its 20 pixels.
    bool zero_height;
    // Entry i is the left edge of column i, and one closing edge follows the last column. Two
    // default columns and one of width 10 give 64.01171875, then 128.0234375, then 128.0234375 +
    // 75.00390625 = 203.02734375.
    std::vector<float> col_edges;
    std::vector<float> row_edges;
    // The height used for rows after the last edge. It stays 20 even when zero_height is set.
    float default_row_px;
  };
  const Case cases[] = {
      {"empty", {}, {}, std::nullopt, false, {0}, {0}, 20},
      {"one wide column", {{2, 10.0}}, {}, std::nullopt, false, {0, 64.01171875f, 128.0234375f, 203.02734375f}, {0}, 20},
      {"hidden column", {{0, 0.0}, {1, -3.0}}, {}, std::nullopt, false, {0, 0, 0}, {0}, 20},
      {"tall and hidden rows", {}, {{0, 30.0}, {1, 0.0}}, std::nullopt, false, {0}, {0, 40, 40}, 20},
      {"zero height default", {}, {{2, 15.0}}, std::nullopt, true, {0}, {0, 0, 0, 20}, 20},
      {"zero default row height", {}, {}, 0.0, false, {0}, {0}, 0},
      {"NaN height counts as no entry", {}, {{0, std::nan("")}, {1, 30.0}}, std::nullopt, false, {0}, {0, 20, 60}, 20},
  };
  StyleSheet styles;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetModel sheet;
    sheet.col_widths = c.col_widths;
    sheet.row_heights = c.row_heights;
    sheet.default_row_height = c.default_row_height;
    sheet.zero_height = c.zero_height;
    GridMetrics m = compute_grid_metrics(sheet, styles);
    // Exact comparison is sound here, since the sums of these widths and heights fit a float
    // without rounding.
    EXPECT_EQ(m.col_edges, c.col_edges);
    EXPECT_EQ(m.row_edges, c.row_edges);
    // There is one more edge than there are measured columns, so a lone 0 means that none were
    // measured.
    EXPECT_EQ(m.explicit_cols, c.col_edges.size() - 1);
    EXPECT_EQ(m.explicit_rows, c.row_edges.size() - 1);
    EXPECT_EQ(m.default_col_px, 64.01171875f);
    EXPECT_EQ(m.default_row_px, c.default_row_px);
  }
}

TEST(ComputeGridMetrics, AutomaticHeightsAndScale) {
  // fonts: 0 → 11 pt (the default), 1 → 18 pt
  const StyleSheet styles = styles_with_font_sizes({11, 18});
  SheetModel sheet;
  sheet.cells.insert_or_assign(CellKey{5, 0}, styled(1));
  GridMetrics m = compute_grid_metrics(sheet, styles);
  // Edges accumulate from the top, so one tall cell in row 5 makes rows 0 to 5 measured. The check
  // is fatal because the next line indexes edge 6.
  ASSERT_EQ(m.explicit_rows, 6u);
  // An 18 pt font asks for 24.25 points, or 32.33 pixels. The difference of two float edges may be
  // rounded, hence the tolerant comparison.
  EXPECT_FLOAT_EQ(m.row_edges[6] - m.row_edges[5], static_cast<float>(24.25 * 4 / 3));

  // Overwrites the same cell with the default font. Its row then equals the default height and no
  // edges are stored for it.
  sheet.cells.insert_or_assign(CellKey{5, 0}, styled(0));
  EXPECT_EQ(compute_grid_metrics(sheet, styles).explicit_rows, 0u);

  sheet.default_row_height = 15.0;
  m = compute_grid_metrics(sheet, styles);
  ASSERT_EQ(m.explicit_rows, 6u);
  // Once a default of 15 points is stated, a row that holds a cell in the 11 pt font measures 14
  // points, or 18.67 pixels, and so differs from the default and has to be stored.
  EXPECT_FLOAT_EQ(m.row_edges[6] - m.row_edges[5], static_cast<float>(14.0 * 4 / 3));
  // The five empty rows above keep the stated 15 points, 20 pixels each.
  EXPECT_FLOAT_EQ(m.row_edges[5], 5 * 20.0f);

  // A cell stored without a style has the first format, not its column's: a
  // tall column format grows no row it holds; its own tall style does.
  SheetModel by_column;
  by_column.column_styles.push_back(ColumnStyle{0, 3, 1});
  by_column.cells.insert_or_assign(CellKey{2, 1}, SheetCell{CellValue::number(1), std::nullopt, std::nullopt});
  EXPECT_EQ(compute_grid_metrics(by_column, styles).explicit_rows, 0u);
  by_column.cells.insert_or_assign(CellKey{2, 1}, styled(1));
  EXPECT_EQ(compute_grid_metrics(by_column, styles).explicit_rows, 3u);

  // The top-left cell of a two-row merge never grows its row.
  SheetModel merged;
  merged.merges.push_back(CellRange{{2, 1}, {3, 1}});
  merged.cells.insert_or_assign(CellKey{2, 1}, styled(1));
  EXPECT_EQ(compute_grid_metrics(merged, styles).explicit_rows, 0u);

  // Explicit heights are scaled to the default font's height in whole points.
  SheetModel scaled;
  scaled.default_row_height = 15.0;
  scaled.row_heights[0] = 30.0;
  // The default font's row is 14 points and the sheet states 15, so the explicit 30 becomes 30 ×
  // 14 / 15 = 28 points, or 37.33 pixels.
  m = compute_grid_metrics(scaled, styles);
  EXPECT_FLOAT_EQ(m.row_edges[1], static_cast<float>(28.0 * 4 / 3));
  // A custom height turns that scaling off: 30 points stay 30, which is 40 pixels.
  scaled.custom_height = true;
  EXPECT_FLOAT_EQ(compute_grid_metrics(scaled, styles).row_edges[1], 40.0f);
}

// A sheet measures the same whether or not its stylesheet also holds a tall
// format no cell uses: only the second must read every cell.
TEST(ComputeGridMetrics, UnusedTallFormatChangesNothing) {
  // The seed fixes the engine's output, but the standard leaves the mapping done by
  // uniform_int_distribution to the library, so a round number points to the same sheet only under
  // the same library.
  std::mt19937 rng(97);
  // Returns 0 to n - 1. The argument must not be 0, or n - 1 would wrap round to the largest
  // uint32_t.
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  const double sizes[] = {8, 10, 11, 12, 14, 20};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    StyleSheet styles;
    // At least one, so that the appended format never becomes the default.
    const uint32_t formats = 1 + pick(4);
    for (uint32_t i = 0; i < formats; ++i) {
      Font font;
      font.name = "Calibri";
      // About one font in six is left without a size, which exercises the fallback to the first
      // font's size and then to 11 pt.
      if (pick(6) != 0) font.size_pt = sizes[pick(6)];
      styles.cell_xfs.push_back(CellXf{static_cast<uint32_t>(styles.fonts.size()), {}, {}, {}, {}});
      styles.fonts.push_back(font);
    }
    // Indices past the table, kept clear of the one appended below.
    auto style = [&]() -> std::optional<uint32_t> {
      const uint32_t k = pick(formats + 3);
      if (k == formats) return std::nullopt;
      // With two formats, k is 0 to 4: 0 and 1 are real, 2 means no style, and 3 and 4 become 6
      // and 7. Index 2, where the tall format is appended, is never returned; if it were, the two
      // measures would rightly differ.
      return k < formats ? k : formats + 1 + k;
    };
    SheetModel sheet;
    if (pick(3) == 0) sheet.default_row_height = pick(2) ? 15.0 : 12.75;
    sheet.custom_height = pick(8) == 0;
    sheet.zero_height = pick(10) == 0;
    for (int i = 0, n = static_cast<int>(pick(12)); i < n; ++i) {
      sheet.cells.insert_or_assign(CellKey{pick(20), pick(5)}, SheetCell{CellValue::number(i), std::nullopt, style()});
    }
    if (pick(2) == 0) {
      const std::optional<uint32_t> xf = style();
      // An index past the table can land here too, so column formats are tested with unknown
      // styles as well.
      if (xf) sheet.column_styles.push_back(ColumnStyle{1, 2, *xf});
    }
    // The top lies in rows 0 to 9 and the bottom in rows 10 to 14, so the merge spans at least two
    // rows, the kind whose corner must not grow its row.
    if (pick(3) == 0) sheet.merges.push_back(CellRange{{pick(10), 0}, {10 + pick(5), 1}});
    if (pick(3) == 0) sheet.row_heights[pick(20)] = pick(2) ? 30.0 : 0.0;
    if (pick(3) == 0) sheet.col_widths[pick(5)] = 20.0;

    // Copied once the table is complete, so the two differ by exactly one format and one font at
    // the end.
    StyleSheet with_tall = styles;
    Font tall;
    tall.size_pt = 40;
    with_tall.cell_xfs.push_back(CellXf{static_cast<uint32_t>(with_tall.fonts.size()), {}, {}, {}, {}});
    with_tall.fonts.push_back(tall);
    const GridMetrics plain = compute_grid_metrics(sheet, styles);
    const GridMetrics scanned = compute_grid_metrics(sheet, with_tall);
    EXPECT_EQ(plain.row_edges, scanned.row_edges);
    EXPECT_EQ(plain.explicit_rows, scanned.explicit_rows);
    EXPECT_EQ(plain.col_edges, scanned.col_edges);
    EXPECT_EQ(plain.default_row_px, scanned.default_row_px);
    // And every row is as tall as its cells' fonts ask, read without the metrics: a cell stored without a style
    // has the first format, whatever its column's.
    if (sheet.zero_height) continue;
    for (const auto& [key, cell] : sheet.cells) {
      const std::optional<uint32_t> xf = cell.style;
      // Skips cells whose font has no say in the height, such as those in rows with explicit
      // heights or at the corner of a tall merge.
      if (!cell_font_needs_taller_row(sheet, styles, CellRef{key.row, key.col}, xf)) continue;
      // Works out the size apart from the code under test: the cell's own font if the index is
      // known and the font has a size, else the first font's, else 11. Font and format indices
      // coincide here, so the style can index the fonts directly.
      const double size = xf && *xf < formats && styles.fonts[*xf].size_pt ? *styles.fonts[*xf].size_pt
                          : styles.fonts[0].size_pt                       ? *styles.fonts[0].size_pt
                                                                          : 11.0;
      const double height = row_top_px(plain, key.row + 1) - row_top_px(plain, key.row);
      // A lower bound, since another cell in the row may ask for more. The 0.01 pixel absorbs the
      // rounding of float edges.
      EXPECT_GE(height, font_row_height(size) * 4 / 3 - 0.01) << key.row << " " << key.col;
    }
  }
}

TEST(HitTestGrid, Table) {
  SheetModel sheet;
  sheet.row_heights = {{0, 30.0}, {1, 0.0}, {2, 0.0}, {3, 15.0}};  // edges 0, 40, 40, 40, 60
  sheet.col_widths = {{1, 0.0}};                                 // edges 0, 64.01…, 64.01…
  const GridMetrics m = compute_grid_metrics(sheet, StyleSheet{});
  struct Case {
    const char* name;
    float x, y, w, h;
    // First row, row after the last, then the same for columns, so {3, 4, 0, 1} is row 3 of column
    // 0. In the saturated case both row ends are UINT32_MAX, as there is no larger number for the
    // end.
    CellSpan span;
  };
  // A position on an edge belongs to what starts there, and among equal edges the last wins, so y
  // = 40 skips the hidden rows 1 and 2 and takes row 3. Past the last edge the default height
  // takes over: y = 160 lies 100 pixels beyond 60, five rows of 20, which gives 4 + 5 = 9. A NaN
  // position lands just past the measured columns.
  const Case cases[] = {
      {"origin", 0, 0, 1, 1, {0, 1, 0, 1}},
      {"negative", -5, -5, 0, 0, {0, 1, 0, 1}},
      {"bottom on an edge takes the row after the hidden ones", 0, 0, 1, 40, {0, 4, 0, 1}},
      {"inside hidden rows' edge", 0, 40, 1, 1, {3, 4, 0, 1}},
      {"at the last explicit edge", 0, 60, 0, 0, {4, 5, 0, 1}},
      {"100 px past it", 0, 160, 0, 0, {9, 10, 0, 1}},
      {"hidden column", 64.01171875f, 0, 0, 0, {0, 1, 2, 3}},
      {"far past the grid saturates", 0, 1e30f, 0, 0, {UINT32_MAX, UINT32_MAX, 0, 1}},
      {"NaN position", std::nanf(""), 0, 0, 0, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hit_test_grid(m, c.x, c.y, c.w, c.h), c.span);
  }
}

TEST(HitTestGrid, ZeroDefaultSizeNeverDivides) {
  SheetModel sheet;
  // Rows below the measured ones have no height, so finding a row there by division would divide
  // by zero.
  sheet.default_row_height = 0.0;
  sheet.row_heights = {{1, 15.0}};
  const GridMetrics m = compute_grid_metrics(sheet, StyleSheet{});
  EXPECT_EQ(m.row_edges, (std::vector<float>{0, 0, 20}));
  // Starts exactly on the last edge and goes out to infinity. Each position must give row 2, the
  // first one after the measured rows.
  for (float y : {20.0f, 25.0f, 1e9f, std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(y);
    EXPECT_EQ(hit_test_grid(m, 0, y, 0, 0).first_row, 2u);
  }
  EXPECT_EQ(hit_test_grid(m, 0, 0, 0, 0).first_row, 1u);  // the last of two equal edges
}

// Random heights: the binary search against a walk over every row.
TEST(HitTestGrid, MatchesLinearWalk) {
  std::mt19937 rng(105);
  SheetModel sheet;
  // Roughly a quarter of the rows are hidden. They produce runs of equal edges, where a binary
  // search can most easily stop at the wrong one.
  for (uint32_t r = 0; r < 300; ++r) sheet.row_heights[r] = (rng() % 4 == 0) ? 0.0 : (rng() % 40);
  const GridMetrics m = compute_grid_metrics(sheet, StyleSheet{});
  for (int i = 0; i < 2000; ++i) {
    // Runs from -10 to 7989. The rows add up to about 5,850 pixels on average, so positions above
    // the grid, within it and below it are all to be expected.
    const float y = static_cast<float>(rng() % 8000) - 10.0f;
    uint32_t expected = 0;
    // The cast drops the fraction: 45 pixels past the last edge, at 20 pixels a row, is two full
    // rows further on.
    if (y >= m.row_edges.back()) {
      expected = m.explicit_rows + static_cast<uint32_t>((y - m.row_edges.back()) / m.default_row_px);
    } else {
      for (uint32_t r = 0; r < m.row_edges.size(); ++r) {
        // Each match overwrites the one before, so the last edge at or above y wins, which settles
        // equal edges in favour of the visible row. A negative y matches nothing and stays at row
        // 0.
        if (m.row_edges[r] <= y) expected = r;
      }
    }
    // Fatal, so one wrong search does not print up to 2000 failures.
    ASSERT_EQ(hit_test_grid(m, 0, y, 0, 0).first_row, expected) << y;
  }
}

TEST(CellFontNeedsTallerRow, Table) {
  const StyleSheet styles = styles_with_font_sizes({11, 14, 12});
  SheetModel plain;
  SheetModel merged;
  // Spans two rows with the tested cell as its corner, so even the 14 pt font must not count.
  merged.merges.push_back(CellRange{{0, 0}, {1, 0}});
  SheetModel custom;
  custom.custom_height = true;
  SheetModel explicit_row;
  explicit_row.row_heights[0] = 10.0;
  struct Case {
    const char* name;
    // Points to one of the sheets above, which live until the test ends.
    const SheetModel* sheet;
    std::optional<uint32_t> style;
    bool taller;
  };
  // One point above the default is enough: 12 pt asks for 15.5 points where 11 pt asks for 14. A
  // missing style means the first format, and index 99, which the table lacks, never asks for
  // more.
  const Case cases[] = {
      {"14 pt", &plain, 1u, true},        {"12 pt", &plain, 2u, true},
      {"11 pt", &plain, 0u, false},       {"no style", &plain, std::nullopt, false},
      {"merge corner", &merged, 1u, false}, {"custom height", &custom, 1u, false},
      {"explicit row", &explicit_row, 1u, false}, {"style out of range", &plain, 99u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cell_font_needs_taller_row(*c.sheet, styles, CellRef{0, 0, false, false}, c.style), c.taller);
  }
}

// Takes the column first, unlike CellKey and CellRef, which put the row first, and reorders the
// arguments to AnchorCell's column, column offset, row, row offset. Offsets are in EMU: 9525 make
// a pixel and 12700 a point.
AnchorCell cell(uint32_t col, uint32_t row, int64_t col_off = 0, int64_t row_off = 0) {
  return AnchorCell{col, col_off, row, row_off};
}

TEST(AnchorPixelRect, Table) {
  SheetModel sheet;
  sheet.col_widths = {{0, 10.0}};  // A is 75.00390625 px wide
  const GridMetrics m = compute_grid_metrics(sheet, StyleSheet{});
  const GridMetrics plain = compute_grid_metrics(SheetModel{}, StyleSheet{});
  struct Case {
    const char* name;
    const GridMetrics* metrics;
    ChartAnchor anchor;
    // Empty for anchors that must be refused.
    std::optional<AnchorPixelRect> rect;
    // Read only when rect is empty; rows that succeed pass a placeholder here.
    AnchorError error;
  };
  // The left edge of the last column, XFD: 16383 columns of default width come before it.
  const double last_col_left = 16383 * 64.01171875;
  // In the wide-column case the left side is 1 pixel into a column of 75.00390625, so the width is
  // 74.00390625. The last column is 64.01 pixels wide, so an offset of 64 pixels stays inside the
  // grid and 65 leaves it. Several refused anchors break two rules at once and so fix the order of
  // the checks: a one-cell anchor reports a bad extent before a bad offset, an absolute one the
  // other way round.
  const Case cases[] = {
      {"two-cell B2:D5", &plain, TwoCellAnchor{ChartAnchorEditMode::TwoCell, cell(1, 1), cell(3, 4)},
       AnchorPixelRect{64.01171875, 20, 128.0234375, 60, false, false}, {}},
      {"two-cell over a wide column with offsets", &m,
       TwoCellAnchor{ChartAnchorEditMode::OneCell, cell(0, 0, 9525, 12700), cell(1, 1, 0, 0)},
       AnchorPixelRect{1, 4.0 / 3, 74.00390625, 20 - 4.0 / 3, false, false}, {}},
      {"one-cell", &plain, OneCellAnchor{cell(2, 3, 9525, 0), AnchorExtent{952500, 190500}},
       AnchorPixelRect{2 * 64.01171875 + 1, 60, 100, 20, false, false}, {}},
      {"absolute", &plain, AbsoluteAnchor{AnchorPos{9525, 19050}, AnchorExtent{12700, 12700}},
       AnchorPixelRect{1, 2, 4.0 / 3, 4.0 / 3, false, false}, {}},
      {"last column inside", &plain, TwoCellAnchor{{}, cell(16383, 0), cell(16383, 1, 9525 * 64, 0)},
       AnchorPixelRect{last_col_left, 0, 64, 20, false, false}, {}},
      // errors, first failing check decides
      {"from past XFD", &plain, TwoCellAnchor{{}, cell(16384, 0), cell(16384, 2)}, std::nullopt,
       AnchorError::CellOutOfBounds},
      {"to past the last row", &plain, TwoCellAnchor{{}, cell(0, 0), cell(1, MAX_ROWS)}, std::nullopt,
       AnchorError::CellOutOfBounds},
      {"negative from offset", &plain, TwoCellAnchor{{}, cell(0, 0, -1), cell(1, 1)}, std::nullopt,
       AnchorError::NegativeOffset},
      {"coincident", &plain, TwoCellAnchor{{}, cell(1, 1), cell(1, 1)}, std::nullopt, AnchorError::InvertedCorners},
      {"left of from but below", &plain, TwoCellAnchor{{}, cell(3, 1), cell(1, 5)}, std::nullopt,
       AnchorError::InvertedCorners},
      {"last column pushed past the border", &plain, TwoCellAnchor{{}, cell(16383, 0), cell(16383, 1, 9525 * 65, 0)},
       std::nullopt, AnchorError::OutsideGrid},
      {"one-cell extent before offset", &plain, OneCellAnchor{cell(0, 0, -5), AnchorExtent{0, 10}}, std::nullopt,
       AnchorError::NonPositiveExtent},
      {"absolute position before extent", &plain, AbsoluteAnchor{AnchorPos{-1, 0}, AnchorExtent{0, 0}}, std::nullopt,
       AnchorError::NegativeOffset},
      {"absolute past the bottom", &plain, AbsoluteAnchor{AnchorPos{0, 0}, AnchorExtent{10, INT64_MAX / 2}},
       std::nullopt, AnchorError::OutsideGrid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = anchor_pixel_rect(c.anchor, *c.metrics, 0, 0);
    if (!c.rect) {
      // Must hold before error() is read. After it the row is done, as there is no rectangle to
      // compare.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << anchor_error_message(got.error());
    // Tolerates a few units in the last place, since results such as 4/3 are not exact in binary.
    EXPECT_DOUBLE_EQ(got.value().x, c.rect->x);
    EXPECT_DOUBLE_EQ(got.value().y, c.rect->y);
    EXPECT_DOUBLE_EQ(got.value().width, c.rect->width);
    EXPECT_DOUBLE_EQ(got.value().height, c.rect->height);
  }
}

TEST(AnchorPixelRect, FrozenFlags) {
  const GridMetrics m = compute_grid_metrics(SheetModel{}, StyleSheet{});
  auto flags = [&](const ChartAnchor& anchor) {
    // Two frozen rows are rows 0 and 1, and one frozen column is column 0. Each anchor passed in
    // has to be valid, because the value is taken without a check.
    AnchorPixelRect r = anchor_pixel_rect(anchor, m, /*frozen_rows=*/2, /*frozen_cols=*/1).value();
    return std::pair(r.in_frozen_rows, r.in_frozen_cols);
  };
  // The starting cell decides: this anchor reaches past both frozen areas and still counts as
  // inside them. In the one-cell case below, cell(1, 1) is in a frozen row but not in the frozen
  // column. An absolute anchor has no starting cell and gets neither flag, even at position 0.
  EXPECT_EQ(flags(TwoCellAnchor{{}, cell(0, 0), cell(2, 2)}), std::pair(true, true));
  EXPECT_EQ(flags(TwoCellAnchor{{}, cell(1, 2), cell(3, 4)}), std::pair(false, false));
  EXPECT_EQ(flags(OneCellAnchor{cell(1, 1), AnchorExtent{10, 10}}), std::pair(true, false));
  EXPECT_EQ(flags(AbsoluteAnchor{AnchorPos{0, 0}, AnchorExtent{10, 10}}), std::pair(false, false));
}

TEST(AnchorPixelRect, NonFiniteGeometry) {
  SheetModel sheet;
  sheet.row_heights = {{0, 1e300}};  // a float edge of infinity
  const GridMetrics m = compute_grid_metrics(sheet, StyleSheet{});
  // The anchor starts in row 1, whose top is the infinite edge; one in row 0 would start at 0.
  auto got = anchor_pixel_rect(OneCellAnchor{cell(0, 1), AnchorExtent{10, 10}}, m, 0, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), AnchorError::NonFinite);
}

TEST(AnchorError, MessagesDistinct) {
  std::set<std::string_view> seen;
  // Counts from 0 up to NonFinite, which relies on the enumerators being consecutive with
  // NonFinite last. One added after it would go untested.
  for (int e = 0; e <= static_cast<int>(AnchorError::NonFinite); ++e) {
    std::string_view text = anchor_error_message(static_cast<AnchorError>(e));
    EXPECT_FALSE(text.empty());
    // The insert fails when the text is already there. The set holds views, so it relies on each
    // message outliving the call that returned it.
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
  EXPECT_EQ(anchor_error_message(AnchorError::InvertedCorners), "anchor corners are inverted or coincident");
}

// A kept measure brought up to date from the rows written equals a whole
// measure of the sheet, bit for bit.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Comparing bytes is stricter than ==, which takes 0 and -0 for equal. The test for empty comes
  // first because memcmp must not be given a null pointer, even for zero bytes, and an empty
  // vector's data() may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Measures the sheet afresh and holds the kept result to it. The expectations are non-fatal, so
// the caller carries on after a mismatch, and its traces tell which step went wrong.
void expect_whole_measure(const MeasuredGrid& kept, const SheetModel& sheet, const StyleSheet& styles) {
  const GridMetrics whole = compute_grid_metrics(sheet, styles);
  const GridMetrics& got = kept.metrics();
  EXPECT_EQ(got.explicit_rows, whole.explicit_rows);
  EXPECT_EQ(got.explicit_cols, whole.explicit_cols);
  EXPECT_TRUE(same_bits(got.row_edges, whole.row_edges));
  EXPECT_TRUE(same_bits(got.col_edges, whole.col_edges));
  EXPECT_EQ(got.default_row_px, whole.default_row_px);
}

// Takes the generator by reference, so the caller's later draws continue the sequence. The 400
// writes fall on 300 rows and 8 columns, and some hit the same cell and replace it.
SheetModel random_sheet(std::mt19937& rng, bool stated_default) {
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  SheetModel sheet;
  if (stated_default) sheet.default_row_height = pick(2) ? 15.0 : 14.25;
  for (int i = 0; i < 400; ++i) {
    // 0 to 3 name a format and the other two store no style, so about a third of the cells rely on
    // the first format.
    const uint32_t style = pick(6);
    set_sheet_cell(sheet, pick(300), pick(8),
                   SheetCell{CellValue::number(i), std::nullopt, style < 4 ? OptionalStyleIndex(style) : std::nullopt});
  }
  // Gives 0, 7.5, 15 or 22.5 points, where 0 hides the row.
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
  StyleSheet styles = styles_with_font_sizes({11, 18, 9, 30});
  for (bool stated_default : {false, true}) {
    SCOPED_TRACE(stated_default);
    // RowWriteLog is made for a vector of sheets, so the single sheet is held in one.
    std::vector<SheetModel> sheets{random_sheet(rng, stated_default)};
    // Made once and then only updated, so an error in one round carries over into later ones.
    MeasuredGrid kept(sheets[0], styles);
    expect_whole_measure(kept, sheets[0], styles);
    for (int round = 0; round < 200; ++round) {
      // Made before the writes because it notes only what happens while it lives, and made anew
      // each round so that it holds that round's rows alone.
      RowWriteLog log(sheets);
      const uint32_t writes = 1 + pick(4);
      for (uint32_t i = 0; i < writes; ++i) {
        const uint32_t style = pick(7);
        // Some writes remove the cell: an empty record.
        const SheetCell cell = style == 6 ? SheetCell{}
                                          : SheetCell{CellValue::number(round), std::nullopt,
                                                      style < 4 ? OptionalStyleIndex(style) : std::nullopt};
        // The sheet starts with rows up to 299. Most rounds reach row 319 and every tenth reaches
        // 399, so some writes fall below the last measured row.
        set_sheet_cell(sheets[0], pick(round % 10 == 0 ? 400 : 320), pick(8), cell);
      }
      // Now and then a format joins the table, as a restyle adds one.
      if (round % 50 == 25) {
        // The new format uses font 3, the 30 pt one. The formats already there keep their indices
        // and fonts, so the cell written next is the only one whose height it affects.
        styles.cell_xfs.push_back(CellXf{3, {}, {}, {}, {}});
        set_sheet_cell(sheets[0], pick(320), 0,
                       SheetCell{CellValue::number(1), std::nullopt,
                                 OptionalStyleIndex(static_cast<uint32_t>(styles.cell_xfs.size() - 1))});
      }
      // The update below trusts the log to name each row written; a missed row would keep its old
      // height.
      ASSERT_TRUE(log.complete());
      // The log holds pairs of sheet and row. There is one sheet, so its number is dropped, and
      // the set leaves each row once, in ascending order.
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
    // Lambdas without captures convert to a plain function pointer. Each gets the sheet and styles
    // built for its own case, so no change leaks into the next.
    void (*change)(SheetModel&, StyleSheet&);
  };
  // The merge case depends on the filling below: row 9 has its cell in column 9 % 3 = 0 with style
  // 9 % 4 = 1, the 18 pt font. That makes it the corner of a two-row merge, and its row must
  // shrink.
  const Case cases[] = {
      {"default height stated", [](SheetModel& s, StyleSheet&) { s.default_row_height = 15.0; }},
      {"custom height", [](SheetModel& s, StyleSheet&) { s.custom_height = true; }},
      {"zero height", [](SheetModel& s, StyleSheet&) { s.zero_height = true; }},
      {"tall merge over a tall cell", [](SheetModel& s, StyleSheet&) { s.merges.push_back(CellRange{{9, 0}, {10, 0}}); }},
      {"font of a known format", [](SheetModel&, StyleSheet& st) { st.fonts[1].size_pt = 40; }},
      {"default font", [](SheetModel&, StyleSheet& st) { st.fonts[0].size_pt = 20; }},
      {"format's font", [](SheetModel&, StyleSheet& st) { st.cell_xfs[1].font = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StyleSheet styles = styles_with_font_sizes({11, 18, 9, 30});
    SheetModel sheet;
    for (uint32_t row = 0; row < 60; ++row) {
      set_sheet_cell(sheet, row, row % 3, SheetCell{CellValue::number(row), std::nullopt, OptionalStyleIndex(row % 4)});
      // An unstyled cell in each row follows the first format, so a change of default font reaches
      // every row.
      set_sheet_cell(sheet, row, 5, SheetCell{CellValue::number(row), std::nullopt, std::nullopt});
    }
    MeasuredGrid kept(sheet, styles);
    c.change(sheet, styles);
    // Shows that the change really alters the measure; otherwise a kept grid that noticed nothing
    // would pass.
    ASSERT_FALSE(same_bits(kept.metrics().row_edges, compute_grid_metrics(sheet, styles).row_edges));
    // Names one row although the change concerns others as well, so an update limited to row 7
    // would leave the rest out of date.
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
    // A second write to row 4 of the same sheet must not add a second entry.
    set_sheet_cell(sheets[1], 4, 1, SheetCell{CellValue::number(1), std::nullopt, std::nullopt});
    // A write to a different vector of sheets, which the log has to ignore.
    set_sheet_cell(other[0], 9, 0, SheetCell{CellValue::number(1), std::nullopt, std::nullopt});
    // An empty record written where there was no cell still counts as a write to that row.
    set_sheet_cell(sheets[0], 2, 0, SheetCell{});
    // Notes a row directly, with no cell written, and must be recorded like the others.
    RowWriteLog::note(sheets, 0, 7);
    EXPECT_TRUE(log.complete());
    EXPECT_EQ(log.rows(), (RowWriteLog::Rows{{1, 4}, {0, 2}, {0, 7}}));
  }
  // The first log ended with the block above; a new one on the same sheets starts empty and does
  // not take over its rows.
  RowWriteLog later(sheets);
  EXPECT_TRUE(later.rows().empty());
}

}  // namespace
}  // namespace cmx::model
