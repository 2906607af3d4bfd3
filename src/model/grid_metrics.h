// The pixel geometry of a sheet: where every column and row edge lies, which
// cells a pixel rectangle touches, and whether a font makes its row grow.
// Widths follow the file format's 7-pixel digit, heights are points at 96 DPI.
// Read anchor_rect.h next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/address.h"
#include "model/styles.h"
#include "model/workbook.h"

namespace cmx::model {

// The width of 8.43 characters, every column without an entry.
inline constexpr float kDefaultColPx = 64.01171875f;

struct GridMetrics {
  // Left edges of columns 0..explicit_cols-1, then the right edge of the
  // last: explicit_cols + 1 running sums, the first 0. Rows alike.
  std::vector<float> col_edges{0.0f};
  std::vector<float> row_edges{0.0f};
  uint32_t explicit_cols = 0;
  uint32_t explicit_rows = 0;
  float default_col_px = kDefaultColPx;
  float default_row_px = 20.0f;
};

// Ends exclusive.
struct CellSpan {
  uint32_t first_row = 0;
  uint32_t end_row = 0;
  uint32_t first_col = 0;
  uint32_t end_col = 0;
  friend bool operator==(const CellSpan&, const CellSpan&) = default;
};

// The largest font size a spreadsheet accepts. Layout takes a larger stored
// size as this one; the stored value itself is kept for saves.
inline constexpr double kMaxLayoutFontPoints = 409;

// A stored font size as layout uses it: at most kMaxLayoutFontPoints.
inline double layout_font_size(double size_pt) { return size_pt > kMaxLayoutFontPoints ? kMaxLayoutFontPoints : size_pt; }

// The size of the workbook's default font: that of cell format 0's font,
// else of the first font, when positive and finite; else 11 (at most
// kMaxLayoutFontPoints).
double default_font_size(const StyleSheet& styles);

// Points of a row holding text of `size_pt` points; 11 gives 14.0, 12 gives 15.5.
double font_row_height(double size_pt);

// Pixels of a column `width` characters wide; 8.43 gives 64.01171875.
double col_width_px(double width);

// One pass over the stored cells. A row height that is not finite counts as
// if the row had no entry: it would otherwise make every later edge NaN.
GridMetrics compute_grid_metrics(const SheetModel& sheet, const StyleSheet& styles);

// A sheet's grid metrics kept with what its rows were measured from, so that
// after cell writes only the rows written are measured again: the metrics
// then equal, bit for bit, those a whole measure of the sheet gives.
class MeasuredGrid {
 public:
  // Rows whose cells ask a height of their own, points by row, ascending.
  using RowHeights = std::vector<std::pair<uint32_t, double>>;
  struct Inputs;

  // compute_grid_metrics' one pass.
  MeasuredGrid(const SheetModel& sheet, const StyleSheet& styles);
  MeasuredGrid(const MeasuredGrid& other);
  MeasuredGrid(MeasuredGrid&&) noexcept;
  MeasuredGrid& operator=(MeasuredGrid&&) noexcept;
  ~MeasuredGrid();

  const GridMetrics& metrics() const { return metrics_; }
  GridMetrics take_metrics() && { return std::move(metrics_); }

  // Brings the metrics up to date with `sheet` when, since it was measured,
  // only cells in `rows` (ascending, each once) were stored, changed or
  // removed and formats were
  // added to `styles`; the sheet's explicit heights are as they were. Any
  // other change to what a row measures from (the sheet's default height and
  // flags, its column formats, its tall merges, the height of a format it
  // knew) is found here, and the whole sheet is measured again. Costs the
  // cells of those rows, plus the rows below the first whose height changed.
  void remeasure_rows(const SheetModel& sheet, const StyleSheet& styles, std::span<const uint32_t> rows);

 private:
  void measure_columns(const SheetModel& sheet);
  void measure_rows_from(const SheetModel& sheet, uint32_t first);

  GridMetrics metrics_;
  std::unique_ptr<Inputs> inputs_;
  RowHeights automatic_;
};

// The left edge of column `col` / top edge of row `row`, beyond the measured
// ones by the default sizes.
double col_left_px(const GridMetrics& metrics, uint32_t col);
double row_top_px(const GridMetrics& metrics, uint32_t row);

// The rows and columns the rectangle touches; two binary searches per axis.
// A side exactly on an edge includes the row or column starting there. A
// zero default size answers the first index past the measured ones.
CellSpan hit_test_grid(const GridMetrics& metrics, float x, float y, float width, float height);

// The column / row whose span holds the pixel position `p`, with the rules of
// hit_test_grid (a zero default size answers the first unmeasured index, so
// no caller divides by it).
uint32_t col_at_px(const GridMetrics& metrics, float p);
uint32_t row_at_px(const GridMetrics& metrics, float p);

// Whether a cell at `cell` with format `style` needs its row taller than the
// sheet's default height.
bool cell_font_needs_taller_row(const SheetModel& sheet, const StyleSheet& styles, const CellRef& cell,
                                std::optional<uint32_t> style);

}  // namespace cmx::model
