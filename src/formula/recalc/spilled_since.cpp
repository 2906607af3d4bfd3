// The cells spills changed since a slice was evaluated, filed by column for the slice's turns to ask.
#include "formula/recalc/spilled_since.h"

#include <algorithm>

namespace cmx::formula {

// Files stored cells as row lists, one for each sheet and column, so that a range is tested
// against those lists and not the whole list of stores. restart() sets where filing begins,
// catch_up() files from there to the list's present end, and meets() sees only what is filed by
// then. Rows are sorted when a query first needs them in order.
void SpilledSince::restart(size_t from) {
  next_ = from;
  columns_.clear();
}

void SpilledSince::catch_up(const std::vector<model::CellAddress>& stores) {
  for (; next_ < stores.size(); ++next_) {
    const model::CellAddress& a = stores[next_];
    Column& column = columns_[column_key(a.sheet, a.cell.col)];
    // An equal row keeps the order, so a cell stored twice forces no sort.
    if (!column.rows.empty() && column.rows.back() > a.cell.row) column.sorted = false;
    column.rows.push_back(a.cell.row);
  }
}

bool SpilledSince::holds_rows(Column& column, uint32_t top, uint32_t bottom) {
  if (!column.sorted) {
    std::sort(column.rows.begin(), column.rows.end());
    column.sorted = true;
  }
  // With rows 3 and 9 and a range of 4 to 8, this finds 9, which is past the bottom: no match.
  const auto it = std::lower_bound(column.rows.begin(), column.rows.end(), top);
  return it != column.rows.end() && *it <= bottom;
}

bool SpilledSince::meets(uint32_t sheet, const model::CellRange& range) {
  if (columns_.empty()) return false;
  const uint32_t top = std::min(range.start.row, range.end.row);
  const uint32_t bottom = std::max(range.start.row, range.end.row);
  const uint32_t left = std::min(range.start.col, range.end.col);
  const uint32_t right = std::max(range.start.col, range.end.col);
  // The fewer of the range's columns and the columns stored into.
  if (uint64_t{right - left} + 1 <= columns_.size()) {
    for (uint32_t col = left;; ++col) {
      const auto found = columns_.find(column_key(sheet, col));
      if (found != columns_.end() && holds_rows(found->second, top, bottom)) return true;
      // Tested after the column is looked up, so that a range ending at UINT32_MAX cannot wrap
      // round.
      if (col == right) return false;
    }
  }
  for (auto& [key, column] : columns_) {
    const auto col = static_cast<uint32_t>(key);
    if (key >> 32 == sheet && col >= left && col <= right && holds_rows(column, top, bottom)) return true;
  }
  return false;
}

}  // namespace cmx::formula
