#include "formula/limited_cells.h"

namespace cmx::formula {

bool LimitedCells::read_by(const EngineState& state, const CellKey& key,
                           const FormulaEntry& entry) const {
  if (rows_.empty() || entry.shape == nullptr) return false;
  ReferenceList refs;
  formula_references(state, key, entry, refs);
  for (const ReferencedRange& ref : refs) {
    const model::CellRange& r = ref.range;
    for (auto it = rows_.lower_bound({ref.sheet, r.start.col});
         it != rows_.end() && it->first.first == ref.sheet && it->first.second <= r.end.col; ++it) {
      auto row = it->second.lower_bound(r.start.row);
      if (row != it->second.end() && *row <= r.end.row) return true;
    }
  }
  return false;
}

}  // namespace cmx::formula
