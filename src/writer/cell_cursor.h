// CellCursor: a sheet's cells looked up in rising key order, as the
// sheetData patch meets them.
#pragma once

#include "model/cell_key.h"
#include "model/workbook.h"

namespace cmx::writer {

// A sheet's cells looked up in rising key order, as a patch meets them (the
// source's cells, a model's cells mapped through row and column moves, which
// keep their order): a cursor walks beside the keys, and a key behind it, or
// far ahead, is looked up.
class CellCursor {
 public:
  explicit CellCursor(const model::SheetModel& sheet) : cells_(sheet.cells), at_(cells_.cbegin()) {}

  const model::SheetCell* at(model::CellKey key) {
    const auto end = cells_.cend();
    if (at_ != end && key < at_->first) {
      at_ = cells_.lower_bound(key);
    } else {
      for (int step = 0; at_ != end && at_->first < key; ++step) {
        if (step == 8) {
          at_ = cells_.lower_bound(key);
          break;
        }
        ++at_;
      }
    }
    return at_ != end && at_->first == key ? &at_->second : nullptr;
  }

 private:
  const model::CellMap& cells_;
  model::CellMap::const_iterator at_;
};

}  // namespace cmx::writer
