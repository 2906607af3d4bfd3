// Making the indexes of a recalculation's dirty cells (dirty_cell_indexes.h).
#include "formula/recalc/dirty_cell_indexes.h"

#include "base/parallel_buckets.h"

namespace cmx::formula::order_graph {

// Needs the keys grouped by sheet with rows ascending: each sheet is then one run [b, e), and the
// stable placing by column leaves each column's rows ascending, which the searches rely on. Keys
// (row, column) (1,2), (1,5), (2,2) give cols {2, 5}, start {0, 2, 3} and cells_ {0, 2, 1}.
DirtyGrid::DirtyGrid(const std::vector<CellKey>& keys, base::JobCrew* crew) {
  std::vector<uint32_t> first;  // per column of the sheet, its first cell's place
  // Left unwritten here: every place is written once, on the crew, which
  // maps the pages as it writes.
  rows_.reset(new uint32_t[keys.size()]);
  cells_.reset(new uint32_t[keys.size()]);
  size_ = static_cast<uint32_t>(keys.size());
  for (size_t b = 0; b < keys.size();) {
    const uint32_t sheet = keys[b].sheet;
    size_t e = b;
    uint32_t widest = 0;
    for (; e < keys.size() && keys[e].sheet == sheet; ++e) widest = std::max(widest, keys[e].col);
    first.resize(size_t{widest} + 1);
    base::place_in_buckets(
        e - b, size_t{widest} + 1, first.data(), [&](size_t i) { return keys[b + i].col; },
        [&](size_t i, uint32_t at) {
          rows_[b + at] = keys[b + i].row;
          cells_[b + at] = static_cast<uint32_t>(b + i);
        },
        crew);
    Sheet grid;
    grid.first_cursor = static_cast<uint32_t>(first_at_.size());
    for (uint32_t c = 0; c <= widest; ++c) {
      const uint32_t past = c < widest ? first[c + 1] : static_cast<uint32_t>(e - b);
      if (past == first[c]) continue;
      grid.cols.push_back(c);
      grid.start.push_back(static_cast<uint32_t>(b) + first[c]);
    }
    grid.start.push_back(static_cast<uint32_t>(e));
    // The closing bound stays out: the next sheet's first column starts there, and column_start
    // answers size_ past the last.
    first_at_.insert(first_at_.end(), grid.start.begin(), grid.start.end() - 1);
    // Ranges find their columns in a table where it is no bigger than a
    // few entries a cell, else by a search.
    if (size_t{widest} + 2 <= 4 * (e - b) + 64) {
      // The entry past the widest column holds cols.size(), where columns() clamps ranges that
      // reach further. With cols {2, 5} the table is 0 0 0 1 1 1 2, so columns 3 to 9 give the
      // span [1, 2).
      grid.from_col.resize(size_t{widest} + 2);
      uint32_t j = 0;
      for (uint32_t c = 0; c <= widest + 1; ++c) {
        while (j < grid.cols.size() && grid.cols[j] < c) ++j;
        grid.from_col[c] = j;
      }
    }
    if (sheets_.size() <= sheet) sheets_.resize(size_t{sheet} + 1, kNone);
    sheets_[sheet] = static_cast<uint32_t>(grids_.size());
    grids_.push_back(std::move(grid));
    b = e;
  }
}

// Each area is filed both by columns (by_col_ or wide_) and by rows (by_row_ or tall_), so that
// meeting() can search by whichever suits the range read.
DirtyArrayAreas::DirtyArrayAreas(const EngineState& state, const std::vector<CellKey>& keys) {
  for (const auto& [sheet, anchors] : state.array_ranges_by_sheet) {
    for (const ArrayAnchor& a : anchors) {
      auto found = std::lower_bound(keys.begin(), keys.end(), a.anchor);
      if (found == keys.end() || !(*found == a.anchor)) continue;
      CellRange area = a.range;
      // The corners are put in order first, as the unsigned differences below would wrap
      // otherwise.
      area.start.row = std::min(a.range.start.row, a.range.end.row);
      area.end.row = std::max(a.range.start.row, a.range.end.row);
      area.start.col = std::min(a.range.start.col, a.range.end.col);
      area.end.col = std::max(a.range.start.col, a.range.end.col);
      const uint32_t index = static_cast<uint32_t>(areas_.size());
      areas_.push_back(Area{area, a.anchor, static_cast<uint32_t>(found - keys.begin())});
      by_sheet_[sheet].push_back(index);
      // The difference is one less than the width: 64 columns are still filed singly, 65 are wide.
      if (area.end.col - area.start.col >= kWideCols) {
        wide_[sheet].push_back(index);
      } else {
        for (uint32_t col = area.start.col; col <= area.end.col; ++col) by_col_[row_key(sheet, col)].push_back(index);
      }
      if (area.end.row - area.start.row >= kTallRangeRows) {
        tall_[sheet].push_back(index);
        continue;
      }
      // The end is tested after filing, so that a last row of UINT32_MAX cannot wrap the loop.
      for (uint32_t row = area.start.row;; ++row) {
        by_row_[row_key(sheet, row)].push_back(index);
        if (row == area.end.row) break;
      }
    }
  }
}

}  // namespace cmx::formula::order_graph
