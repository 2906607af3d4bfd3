// The sheet's gridlines, broken where spreadsheets hide them: along the edges
// of a filled cell and inside a merged range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/shared_string.h"
#include "chart_layout/display_list.h"
#include "render/axis_layout.h"

namespace cmx::render {

// Above this many displayed cells the gridlines run unbroken; the render's
// own cap (250,000 cells) stays far below it.
inline constexpr size_t kMaxCoveredCells = size_t{1} << 22;

// What covers each displayed cell, by its position among the displayed row
// and column tracks.
class GridCover {
 public:
  GridCover(size_t rows, size_t cols);
  bool enabled() const { return !cells_.empty(); }
  void fill(size_t row, size_t col);
  // `merge` names the merged range: equal names on both sides of an edge
  // hide it; 0 is no range.
  void merge(size_t row, size_t col, uint32_t merge);
  bool filled(size_t row, size_t col) const { return cells_[row * cols_ + col].filled; }
  uint32_t merge_at(size_t row, size_t col) const { return cells_[row * cols_ + col].merge; }

 private:
  struct Cell {
    bool filled = false;
    uint32_t merge = 0;
  };
  size_t cols_ = 0;
  std::vector<Cell> cells_;
};

// One line per unbroken run along every column edge, then along every row
// edge, in the order of the edges. Tracks of zero size (hidden rows and
// columns) neither show nor hide a gridline. Without a cover every edge is one
// line across the displayed tracks.
std::vector<DrawCommand> gridline_commands(const AxisLayout& rows, const AxisLayout& cols, const GridCover& cover,
                                           const SharedString& colour, float width);

}  // namespace cmx::render
