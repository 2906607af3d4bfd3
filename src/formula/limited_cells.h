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
#include <vector>

#include "model/address.h"
#include "model/cell_address.h"

namespace cmx::formula {

struct CellKey;
struct EngineState;
struct FormulaEntry;

class LimitedCells {
 public:
  bool empty() const { return rows_.empty() && unchecked_rows_.empty(); }
  void clear() {
    if (!empty()) ++changes_;
    rows_.clear();
    unchecked_rows_.clear();
  }
  // How many cells add() and add_unchecked() have added so far.
  uint64_t added() const { return added_; }
  // How many times a cell came in, went out or changed kind so far.
  uint64_t changes() const { return changes_; }
  void add(const CellKey& key);
  // A cell whose value nothing shows to be wrong, only not to be checked:
  // the stored result of a formula nothing says the reads of, and formulas
  // calculated from such results alone. add() makes it an ordinary one.
  void add_unchecked(const CellKey& key);
  void remove(const CellKey& key);
  bool contains(const CellKey& key) const;
  bool unchecked(const CellKey& key) const;
  // The ordinary cells, then the unchecked ones.
  void for_each(const std::function<void(const CellKey&)>& fn) const;
  // Every cell, ordinary or unchecked, ascending by (sheet, row, column):
  // made again only after a change, so that an edit reaching none of them
  // lists them all at the cost of a copy. Not to be called while another
  // thread reads the set.
  const std::vector<model::CellAddress>& sorted_addresses();
  // Whether the range of the sheet holds a limited cell.
  bool holds_any(uint32_t sheet, const model::CellRange& range) const;
  // Whether a range the formula at `key` reads holds a limited cell; with
  // `ordinary_only`, one that is not unchecked.
  bool read_by(const EngineState& state, const CellKey& key, const FormulaEntry& entry,
               bool ordinary_only = false) const;

 private:
  using Rows = std::map<std::pair<uint32_t, uint32_t>, std::set<uint32_t>>;  // (sheet, column) → rows
  static bool insert(Rows& rows, const CellKey& key);
  static bool erase(Rows& rows, const CellKey& key);
  static bool holds(const Rows& rows, uint32_t sheet, const model::CellRange& range);
  Rows rows_;
  Rows unchecked_rows_;
  uint64_t added_ = 0;
  uint64_t changes_ = 0;
  std::vector<model::CellAddress> sorted_;
  // changes_ when sorted_ was made; never a count before the first.
  uint64_t sorted_at_ = UINT64_MAX;
};

// Sorts `cells` in address order and drops repeats.
void sort_unique_addresses(std::vector<model::CellAddress>& cells);

}  // namespace cmx::formula
