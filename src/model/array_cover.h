// Which array formula's or merge's range covers a cell, answered by lookup:
// a sheet may hold 10^4 legacy arrays or merges, and a write of 10^4 cells
// asks once per cell.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "model/cover_buckets.h"
#include "model/workbook.h"

namespace cmx::model {

// The sheet's arrays by lookup, through the filing its array ranges keep
// current (array_ranges.h): it costs nothing to make, and sees the ranges
// as they stand at each lookup.
class ArrayCover {
 public:
  using Anchored = ArrayRanges::Anchored;
  explicit ArrayCover(const SheetModel& sheet) : ranges_(sheet.array_ranges) {}
  // The anchor and range of the array covering the cell, if any.
  std::optional<Anchored> at(uint32_t row, uint32_t col) const {
    return ranges_.covering(row, col);
  }
  // Calls `visit` with every array covering the cell, an Anchored
  // (overlapping ranges come only from damaged files).
  template <typename Visit>
  void each_at(uint32_t row, uint32_t col, Visit&& visit) const {
    ranges_.each_covering(row, col, visit);
  }

 private:
  const ArrayRanges& ranges_;
};

// Whether the cell holds a value an array left past its anchor (no formula,
// inside an array's range but not at its anchor): the array's output, not
// content. `cover` indexes the sheet's arrays; `cell` is the record found
// there already (null: none stored).
inline bool holds_spilled_value(const SheetCell* cell, uint32_t row, uint32_t col, const ArrayCover& cover) {
  if (cell == nullptr || cell->formula || cell->value.is_empty()) return false;
  const auto covering = cover.at(row, col);
  return covering && !(covering->first.row == row && covering->first.col == col);
}
// The same, looking the cell up.
inline bool holds_spilled_value(const SheetModel& sheet, uint32_t row, uint32_t col, const ArrayCover& cover) {
  const auto found = sheet.cells.find(CellKey{row, col});
  return holds_spilled_value(found == sheet.cells.end() ? nullptr : &found->second, row, col, cover);
}

// The sheet's merged ranges by lookup, each named by its place in the
// sheet's list. The sheet's merges must stay as they are while it is used.
class MergeCover {
 public:
  explicit MergeCover(const SheetModel& sheet);
  // Calls `visit` with the place of every merge covering the cell.
  template <typename Visit>
  void each_at(uint32_t row, uint32_t col, Visit&& visit) const {
    buckets_.each_near(row, [&](uint32_t index) {
      if (range_covers(merges_[index], row, col)) visit(index);
    });
  }

 private:
  const std::vector<CellRange>& merges_;
  CoverBuckets<uint32_t> buckets_;
};

}  // namespace cmx::model
