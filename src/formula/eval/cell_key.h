// CellKey: a formula cell as the engine's graph, its caches and its
// recalculation name it, kept apart so that what only names cells needs no
// more of the graph.
#pragma once

#include <cstdint>
#include <utility>

#include "base/hash_tables.h"
#include "model/cell_address.h"

namespace cmx::formula {

// A formula cell: sheet position, row and column, all zero-based. Ordered
// by sheet, row, column.
struct CellKey {
  uint32_t sheet = 0;
  uint32_t row = 0;
  uint32_t col = 0;
  friend auto operator<=>(const CellKey&, const CellKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const CellKey& k) {
    return H::combine(std::move(h), k.sheet, k.row, k.col);
  }
};
using CellKeySet = cmx::FlatHashSet<CellKey>;

inline model::CellAddress address_of(const CellKey& key) {
  return model::CellAddress{key.sheet, model::CellRef{key.row, key.col, false, false}};
}

}  // namespace cmx::formula
