// Whether a formula reads a cell a budget stopped.
#include "formula/graph/limited_reads.h"

namespace cmx::formula {

bool reads_limited(const LimitedCells& cells, const EngineState& state, const CellKey& key,
                   const FormulaEntry& entry, bool ordinary_only) {
  if ((ordinary_only ? !cells.any_ordinary() : cells.empty()) || entry.shape == nullptr) return false;
  ReferenceList refs;
  formula_references(state, key, entry, refs);
  for (const ReferencedRange& ref : refs) {
    if (cells.holds(ordinary_only, ref.sheet, ref.range)) return true;
  }
  return false;
}

}  // namespace cmx::formula
