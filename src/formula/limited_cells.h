// LimitedCells: the formula cells whose shown value comes from a budget stop.
// Their "#NUM!" says "not calculated", not a value: a formula that reads one
// is not calculated either, so that no guard (an error test, a fallback)
// turns the missing value into a plausible one. The engine keeps the set
// between recalculations: an edit that runs only a guard of a cell stopped
// earlier must not let the guard's fallback through.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "model/address.h"

namespace cmx::formula {

struct CellKey;
struct EngineState;
struct FormulaEntry;

class LimitedCells {
 public:
  bool empty() const { return rows_.empty(); }
  void clear() {
    if (!rows_.empty()) ++changes_;
    rows_.clear();
  }
  // How many cells add() has added so far.
  uint64_t added() const { return added_; }
  // How many times a cell came in or went out so far.
  uint64_t changes() const { return changes_; }
  void add(const CellKey& key);
  void remove(const CellKey& key);
  bool contains(const CellKey& key) const;
  void for_each(const std::function<void(const CellKey&)>& fn) const;
  // Whether the range of the sheet holds a limited cell.
  bool holds_any(uint32_t sheet, const model::CellRange& range) const;
  // Whether a range the formula at `key` reads holds a limited cell.
  bool read_by(const EngineState& state, const CellKey& key, const FormulaEntry& entry) const;

 private:
  std::map<std::pair<uint32_t, uint32_t>, std::set<uint32_t>> rows_;  // (sheet, column) → rows
  uint64_t added_ = 0;
  uint64_t changes_ = 0;
};

}  // namespace cmx::formula
