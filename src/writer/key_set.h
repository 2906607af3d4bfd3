// KeySet: cell keys gathered once and then only looked up, as the sheetData
// patch asks which cells changed.
#pragma once

#include <algorithm>
#include <vector>

#include "model/cell_key.h"

namespace cmx::writer {

// A sorted list rather than a tree, which took a node per changed cell (10^6
// fresh cells, 48 MB).
class KeySet {
 public:
  void add(model::CellKey key) {
    ordered_ = ordered_ && (keys_.empty() || keys_.back() < key);
    keys_.push_back(key);
  }
  // Before the first lookup.
  void settle() {
    if (!ordered_) {
      std::sort(keys_.begin(), keys_.end());
      keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
      ordered_ = true;
    }
    keys_.shrink_to_fit();
  }
  bool contains(model::CellKey key) const { return std::binary_search(keys_.begin(), keys_.end(), key); }
  std::vector<model::CellKey>::const_iterator lower_bound(model::CellKey key) const {
    return std::lower_bound(keys_.begin(), keys_.end(), key);
  }
  std::vector<model::CellKey>::const_iterator end() const { return keys_.end(); }

 private:
  std::vector<model::CellKey> keys_;
  bool ordered_ = true;
};

}  // namespace cmx::writer
