// Whether a formula reads a cell a budget stopped: the formula's ranges, as
// the graph knows them, against the limited cells.
#pragma once

#include "formula/eval/cell_key.h"
#include "formula/eval/limited_cells.h"
#include "formula/graph/engine_state.h"

namespace cmx::formula {

// Whether a range the formula at `key` reads holds a limited cell; with
// `ordinary_only`, one that is not unchecked.
bool reads_limited(const LimitedCells& cells, const EngineState& state, const CellKey& key,
                   const FormulaEntry& entry, bool ordinary_only = false);

}  // namespace cmx::formula
