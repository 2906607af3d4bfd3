// LimitedCells: the formula cells of one recalculation that a budget stopped.
// Their "#NUM!" says "not calculated", not a value: a formula that reads one
// is not calculated either, so that no guard (an error test, a fallback)
// turns the missing value into a plausible one.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "formula/engine_state.h"

namespace cmx::formula {

class LimitedCells {
 public:
  bool empty() const { return rows_.empty(); }
  void add(const CellKey& key) { rows_[{key.sheet, key.col}].insert(key.row); }
  // Whether a range the formula at `key` reads holds a limited cell.
  bool read_by(const EngineState& state, const CellKey& key, const FormulaEntry& entry) const;

 private:
  std::map<std::pair<uint32_t, uint32_t>, std::set<uint32_t>> rows_;  // (sheet, column) → rows
};

}  // namespace cmx::formula
