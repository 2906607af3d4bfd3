// CellColumns: a set of cells kept column by column, rows ascending, each
// with a number (its place in some order), answering which of them a range
// holds at a cost that follows the columns and cells it spans rather than
// the rows it covers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/hash_tables.h"
#include "formula/eval/cell_key.h"
#include "formula/eval/evaluator.h"

namespace cmx::formula {

class CellColumns {
 public:
  CellColumns() = default;
  // Each key numbered by its position in `keys`.
  explicit CellColumns(const std::vector<CellKey>& keys) {
    for (uint32_t i = 0; i < keys.size(); ++i) add(keys[i], i);
    finish();
  }

  // Cells are added in any order; finish() before the first question.
  void add(const CellKey& k, uint32_t number) {
    Column& column = cells_[column_key(k.sheet, k.col)];
    if (column.rows.empty()) sheets_[k.sheet].push_back(k.col);
    column.rows.emplace_back(k.row, number);
  }

  void finish() {
    for (auto& [sheet, cols] : sheets_) std::sort(cols.begin(), cols.end());
    for (auto& [key, column] : cells_) {
      std::vector<std::pair<uint32_t, uint32_t>>& rows = column.rows;
      if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
      // A bottom-up tree of the largest number over each block of rows.
      const size_t m = rows.size();
      column.largest.assign(2 * m, 0);
      for (size_t i = 0; i < m; ++i) column.largest[m + i] = rows[i].second;
      for (size_t i = m; i-- > 1;) column.largest[i] = std::max(column.largest[2 * i], column.largest[2 * i + 1]);
    }
  }

  bool empty() const { return cells_.empty(); }

  // Whether the range holds a cell numbered `from` or above.
  bool any_inside(const SheetRange& range, uint32_t from = 0) const {
    if (range.height == 0 || range.width == 0) return false;
    auto sheet = sheets_.find(range.sheet);
    if (sheet == sheets_.end()) return false;
    const uint64_t last_row = uint64_t{range.start.row} + range.height - 1;
    const uint64_t last_col = uint64_t{range.start.col} + range.width - 1;
    const std::vector<uint32_t>& cols = sheet->second;
    for (auto c = std::lower_bound(cols.begin(), cols.end(), range.start.col); c != cols.end() && *c <= last_col;
         ++c) {
      const Column& column = cells_.find(column_key(range.sheet, *c))->second;
      const auto& rows = column.rows;
      auto lo = std::lower_bound(rows.begin(), rows.end(), std::pair<uint32_t, uint32_t>{range.start.row, 0});
      auto hi = std::upper_bound(lo, rows.end(), last_row,
                                 [](uint64_t row, const std::pair<uint32_t, uint32_t>& at) { return row < at.first; });
      if (lo == hi) continue;
      if (from == 0) return true;
      const size_t m = rows.size();
      for (size_t l = static_cast<size_t>(lo - rows.begin()) + m, r = static_cast<size_t>(hi - rows.begin()) + m;
           l < r; l >>= 1, r >>= 1) {
        if ((l & 1) && column.largest[l++] >= from) return true;
        if ((r & 1) && column.largest[--r] >= from) return true;
      }
    }
    return false;
  }

  bool contains(const CellKey& k, uint32_t from = 0) const {
    return any_inside(SheetRange{k.sheet, model::CellRef{k.row, k.col, false, false}, 1, 1}, from);
  }

 private:
  struct Column {
    std::vector<std::pair<uint32_t, uint32_t>> rows;  // (row, number), ascending
    std::vector<uint32_t> largest;
  };
  static uint64_t column_key(uint32_t sheet, uint32_t col) { return (uint64_t{sheet} << 32) | col; }

  cmx::FlatHashMap<uint64_t, Column> cells_;
  cmx::FlatHashMap<uint32_t, std::vector<uint32_t>> sheets_;
};

}  // namespace cmx::formula
