// LimitedCells: the formula cells whose value comes from a budget stop, and the formulas that read them.
#include "formula/limited_cells.h"

#include <algorithm>

#include "formula/cell_eval.h"
#include "formula/engine_state.h"

namespace cmx::formula {

// The column's set is made on first use; the result is true only for a row not yet in it.
bool LimitedCells::insert(Rows& rows, const CellKey& key) { return rows[{key.sheet, key.col}].insert(key.row).second; }

bool LimitedCells::erase(Rows& rows, const CellKey& key) {
  auto column = rows.find({key.sheet, key.col});
  if (column == rows.end()) return false;
  const bool erased = column->second.erase(key.row) != 0;
  // An emptied column is removed, so that empty() on the map means that no cell is held, which the
  // shortcuts in add() and read_by() rely on.
  if (column->second.empty()) rows.erase(column);
  return erased;
}

// Columns are ordered by sheet, then column, so the walk starts at the first one in range. One
// lookup per column is enough: with rows 3 and 9 and a range of 4 to 8, the first row from 4 on is
// 9, past the end.
bool LimitedCells::holds(const Rows& rows, uint32_t sheet, const model::CellRange& r) {
  for (auto it = rows.lower_bound({sheet, r.start.col});
       it != rows.end() && it->first.first == sheet && it->first.second <= r.end.col; ++it) {
    auto row = it->second.lower_bound(r.start.row);
    if (row != it->second.end() && *row <= r.end.row) return true;
  }
  return false;
}

// A cell stands in one of the two sets at most, so it leaves the unchecked one first. Such a move
// raises changes_ twice and added_ once.
void LimitedCells::add(const CellKey& key) {
  if (!unchecked_rows_.empty() && erase(unchecked_rows_, key)) ++changes_;
  if (insert(rows_, key)) {
    ++added_;
    ++changes_;
  }
}

void LimitedCells::add_unchecked(const CellKey& key) {
  if (!rows_.empty() && erase(rows_, key)) ++changes_;
  if (insert(unchecked_rows_, key)) {
    ++added_;
    ++changes_;
  }
}

// Leaves added_ alone, which counts insertions and not the cells held.
void LimitedCells::remove(const CellKey& key) {
  if (erase(rows_, key)) ++changes_;
  if (!unchecked_rows_.empty() && erase(unchecked_rows_, key)) ++changes_;
}

bool LimitedCells::contains(const CellKey& key) const {
  auto column = rows_.find({key.sheet, key.col});
  return (column != rows_.end() && column->second.contains(key.row)) || unchecked(key);
}

bool LimitedCells::unchecked(const CellKey& key) const {
  auto column = unchecked_rows_.find({key.sheet, key.col});
  return column != unchecked_rows_.end() && column->second.contains(key.row);
}

// The callback must not add or remove cells, since the sets are being iterated.
void LimitedCells::for_each(const std::function<void(const CellKey&)>& fn) const {
  for (const Rows* rows : {&rows_, &unchecked_rows_}) {
    for (const auto& [column, held] : *rows) {
      for (uint32_t row : held) fn(CellKey{column.first, row, column.second});
    }
  }
}

const std::vector<model::CellAddress>& LimitedCells::sorted_addresses() {
  // Each insertion and removal raises changes_, so an equal count means the list still fits. The
  // returned reference shows new contents after a later rebuild.
  if (sorted_at_ == changes_) return sorted_;
  sorted_.clear();
  for_each([&](const CellKey& k) { sorted_.push_back(address_of(k)); });
  sort_unique_addresses(sorted_);
  sorted_at_ = changes_;
  return sorted_;
}

bool LimitedCells::holds_any(uint32_t sheet, const model::CellRange& r) const {
  return holds(rows_, sheet, r) || (!unchecked_rows_.empty() && holds(unchecked_rows_, sheet, r));
}

bool LimitedCells::read_by(const EngineState& state, const CellKey& key, const FormulaEntry& entry,
                           bool ordinary_only) const {
  // Collecting a formula's references is skipped when the sets in question hold nothing.
  if ((ordinary_only ? rows_.empty() : empty()) || entry.shape == nullptr) return false;
  ReferenceList refs;
  formula_references(state, key, entry, refs);
  for (const ReferencedRange& ref : refs) {
    if (ordinary_only ? holds(rows_, ref.sheet, ref.range) : holds_any(ref.sheet, ref.range)) return true;
  }
  return false;
}

void sort_unique_addresses(std::vector<model::CellAddress>& cells) {
  std::sort(cells.begin(), cells.end(), model::address_less);
  // Removes only neighbouring duplicates, hence the sort before it.
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
}

}  // namespace cmx::formula
