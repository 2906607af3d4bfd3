// Finding a sheet's cells by keys that ascend, stepping on from the last one
// found: anchors walked in order (a column of array formulas) lie a few cells
// apart, where a step inside a node costs far less than a descent.
#pragma once

#include "model/workbook.h"

namespace cmx::model {

// Moves `at` on to the first cell of `cells` at or after `key` when that
// lies within `steps` cells, and answers whether it did; false leaves `at`
// short of it. `at` must not stand past `key`.
template <typename Cells, typename Iterator>
bool step_to(const Cells& cells, Iterator& at, const CellKey& key, int steps) {
  for (int step = 0; at != cells.end() && at->first < key; ++step) {
    if (step == steps) return false;
    ++at;
  }
  return true;
}

class AscendingSeek {
 public:
  explicit AscendingSeek(const CellMap& cells) : cells_(cells), at_(cells.begin()) {}

  // The stored cell at `key`, or null; `key` must not come before the key
  // of the call before.
  const SheetCell* find(const CellKey& key) {
    if (!step_to(cells_, at_, key, kStepsBeforeSearch)) at_ = cells_.lower_bound(key);
    return at_ != cells_.end() && at_->first == key ? &at_->second : nullptr;
  }

 private:
  // Cells stepped over before a search from the root costs less.
  static constexpr int kStepsBeforeSearch = 16;
  const CellMap& cells_;
  CellMap::const_iterator at_;
};

}  // namespace cmx::model
