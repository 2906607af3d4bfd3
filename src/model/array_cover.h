// Which array formula's range covers a cell, answered by lookup: a sheet may
// hold 10^4 legacy arrays, and a write of 10^4 cells asks once per cell.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "model/workbook.h"

namespace cmx::model {

class ArrayCover {
 public:
  // Indexes the sheet's array ranges as they stand. The sheet must outlive
  // the index, which reads each range afresh on every lookup: a range may
  // shrink to its anchor meanwhile, but none may be added or removed.
  explicit ArrayCover(const SheetModel& sheet);
  // The anchor and range of the array covering the cell, or null.
  const std::pair<const CellKey, CellRange>* at(uint32_t row, uint32_t col) const;

 private:
  using Entry = const std::pair<const CellKey, CellRange>*;
  // Ranges shorter than kBlockRows are listed under each row they cover;
  // taller ones (spills down a column) under each block of kBlockRows rows
  // they meet, so neither kind costs more than a few entries per lookup.
  static constexpr uint32_t kBlockRows = 64;
  FlatHashMap<uint32_t, std::vector<Entry>> by_row_;
  FlatHashMap<uint32_t, std::vector<Entry>> by_block_;
};

}  // namespace cmx::model
