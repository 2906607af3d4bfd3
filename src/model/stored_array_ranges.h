// StoredArrayRanges: the ranges a file gave its array formulas, by anchor.
// Those of the anchor's own cell alone (lookups written as one-cell arrays,
// most of a sheet's) are kept as bits, the others in a map: an evaluation
// asks for its formula's range without the map's node, and 10^5 such
// formulas hold a few kilobytes instead of a node each.
#pragma once

#include <map>
#include <optional>

#include "model/array_ranges.h"
#include "model/cell_bits.h"

namespace cmx::model {

class StoredArrayRanges {
 public:
  bool empty() const { return own_.empty() && spanning_.empty(); }
  std::optional<CellRange> find(const CellKey& key) const {
    if (own_.contains(key)) return one_cell_range(key);
    if (spanning_.empty()) return std::nullopt;
    const auto it = spanning_.find(key);
    if (it == spanning_.end()) return std::nullopt;
    return it->second;
  }
  void insert_or_assign(const CellKey& key, const CellRange& range) {
    if (range == one_cell_range(key)) {
      own_.insert(key);
      spanning_.erase(key);
    } else {
      spanning_.insert_or_assign(key, range);
      own_.erase(key);
    }
  }
  // Calls `visit(anchor, range)` for every range, in no particular order.
  template <typename Visit>
  void each(Visit&& visit) const {
    own_.each([&](const CellKey& key) { visit(key, one_cell_range(key)); });
    for (const auto& [key, range] : spanning_) visit(key, range);
  }
  friend bool operator==(const StoredArrayRanges&, const StoredArrayRanges&) = default;

 private:
  CellBits own_;
  std::map<CellKey, CellRange> spanning_;
};

}  // namespace cmx::model
