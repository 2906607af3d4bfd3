// Which array formula's or merge's range covers a cell, answered by lookup:
// a sheet may hold 10^4 legacy arrays or merges, and a write of 10^4 cells
// asks once per cell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "model/workbook.h"

namespace cmx::model {

inline bool range_covers(const CellRange& range, uint32_t row, uint32_t col) {
  return std::min(range.start.row, range.end.row) <= row && row <= std::max(range.start.row, range.end.row) &&
         std::min(range.start.col, range.end.col) <= col && col <= std::max(range.start.col, range.end.col);
}

// Entries listed by the rows their ranges span: ranges shorter than
// kBlockRows under each row they cover, taller ones (spills down a column)
// under each block of kBlockRows rows they meet, so neither kind costs more
// than a few entries per lookup.
template <typename Entry>
class CoverBuckets {
 public:
  void add(const CellRange& range, Entry entry) {
    const uint32_t top = std::min(range.start.row, range.end.row);
    const uint32_t bottom = std::max(range.start.row, range.end.row);
    if (bottom - top >= kBlockRows) {
      for (uint32_t block = top / kBlockRows; block <= bottom / kBlockRows; ++block) by_block_[block].push_back(entry);
      return;
    }
    for (uint32_t row = top;; ++row) {
      by_row_[row].push_back(entry);
      if (row == bottom) break;
    }
  }
  // Calls `visit` with every entry whose range may span the row, in the
  // order added within each kind.
  template <typename Visit>
  void each_near(uint32_t row, Visit&& visit) const {
    if (const auto found = by_row_.find(row); found != by_row_.end()) {
      for (const Entry& entry : found->second) visit(entry);
    }
    if (const auto found = by_block_.find(row / kBlockRows); found != by_block_.end()) {
      for (const Entry& entry : found->second) visit(entry);
    }
  }

 private:
  static constexpr uint32_t kBlockRows = 64;
  FlatHashMap<uint32_t, std::vector<Entry>> by_row_;
  FlatHashMap<uint32_t, std::vector<Entry>> by_block_;
};

class ArrayCover {
 public:
  using Entry = const std::pair<const CellKey, CellRange>*;
  // Indexes the sheet's array ranges as they stand. The sheet must outlive
  // the index, which reads each range afresh on every lookup: a range may
  // shrink to its anchor meanwhile, but none may be added or removed.
  explicit ArrayCover(const SheetModel& sheet);
  // The anchor and range of the array covering the cell, or null.
  const std::pair<const CellKey, CellRange>* at(uint32_t row, uint32_t col) const;
  // Calls `visit` with every array covering the cell (overlapping ranges
  // come only from damaged files).
  template <typename Visit>
  void each_at(uint32_t row, uint32_t col, Visit&& visit) const {
    buckets_.each_near(row, [&](Entry entry) {
      if (range_covers(entry->second, row, col)) visit(entry);
    });
  }

 private:
  CoverBuckets<Entry> buckets_;
};

// Whether the cell holds a value an array left past its anchor (no formula,
// inside an array's range but not at its anchor): the array's output, not
// content. `cover` indexes the sheet's arrays.
inline bool holds_spilled_value(const SheetModel& sheet, uint32_t row, uint32_t col, const ArrayCover& cover) {
  const auto found = sheet.cells.find(CellKey{row, col});
  if (found == sheet.cells.end() || found->second.formula || found->second.value.is_empty()) return false;
  const auto* covering = cover.at(row, col);
  return covering != nullptr && !(covering->first.row == row && covering->first.col == col);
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
