// Finding a sheet's cells by keys that ascend, stepping on from the last one
// found: anchors walked in order (a column of array formulas) lie a few cells
// apart, where a step inside a node costs far less than a descent.
#pragma once

#include "model/workbook.h"

namespace cmx::model {

class AscendingSeek {
 public:
  explicit AscendingSeek(const CellMap& cells) : cells_(cells), at_(cells.begin()) {}

  // The stored cell at `key`, or null; `key` must not come before the key
  // of the call before.
  const SheetCell* find(const CellKey& key) {
    for (int step = 0; at_ != cells_.end() && at_->first < key; ++step) {
      if (step == kStepsBeforeSearch) {
        at_ = cells_.lower_bound(key);
        break;
      }
      ++at_;
    }
    return at_ != cells_.end() && at_->first == key ? &at_->second : nullptr;
  }

 private:
  // Cells stepped over before a search from the root costs less.
  static constexpr int kStepsBeforeSearch = 16;
  const CellMap& cells_;
  CellMap::const_iterator at_;
};

}  // namespace cmx::model
