// LimitedCells: the formula cells whose value comes from a budget stop, and the formulas that read them.
#include "formula/limited_cells.h"

#include "formula/engine_state.h"

namespace cmx::formula {

void LimitedCells::add(const CellKey& key) {
  if (rows_[{key.sheet, key.col}].insert(key.row).second) {
    ++added_;
    ++changes_;
  }
}

void LimitedCells::remove(const CellKey& key) {
  auto column = rows_.find({key.sheet, key.col});
  if (column == rows_.end()) return;
  if (column->second.erase(key.row) != 0) ++changes_;
  if (column->second.empty()) rows_.erase(column);
}

bool LimitedCells::contains(const CellKey& key) const {
  auto column = rows_.find({key.sheet, key.col});
  return column != rows_.end() && column->second.contains(key.row);
}

void LimitedCells::for_each(const std::function<void(const CellKey&)>& fn) const {
  for (const auto& [column, rows] : rows_) {
    for (uint32_t row : rows) fn(CellKey{column.first, row, column.second});
  }
}

bool LimitedCells::holds_any(uint32_t sheet, const model::CellRange& r) const {
  for (auto it = rows_.lower_bound({sheet, r.start.col});
       it != rows_.end() && it->first.first == sheet && it->first.second <= r.end.col; ++it) {
    auto row = it->second.lower_bound(r.start.row);
    if (row != it->second.end() && *row <= r.end.row) return true;
  }
  return false;
}

bool LimitedCells::read_by(const EngineState& state, const CellKey& key,
                           const FormulaEntry& entry) const {
  if (rows_.empty() || entry.shape == nullptr) return false;
  ReferenceList refs;
  formula_references(state, key, entry, refs);
  for (const ReferencedRange& ref : refs) {
    if (holds_any(ref.sheet, ref.range)) return true;
  }
  return false;
}

}  // namespace cmx::formula
