// Arrays whose results reach, through their own spills, what they read: such
// an array is on a cycle, which a recalculation settles as it settles any.
#pragma once

#include <vector>

#include "base/hash_tables.h"
#include "formula/graph/engine_state.h"
#include "model/workbook.h"

namespace cmx::formula {

// Whether an array that a later wave evaluates again reads, through other
// formulas or directly, a cell of its own area that an earlier wave spilled
// into: the run's order did not know that area, and so passed a cycle for
// values. `spilled`: the cells earlier waves' spills stored, sorted. An
// array met on the way whose spills earlier waves stored (`resized`)
// passes its own new cells on, so that two arrays reading each other's
// areas are found too; when it feeds itself, `met` gets those met, among
// which every other array of the cycle stands.
bool feeds_itself(const model::WorkbookModel& model, const EngineState& state, const CellKey& anchor,
                  const std::vector<CellKey>& spilled, const cmx::FlatHashSet<CellKey>& resized,
                  std::vector<CellKey>* met = nullptr);

// Whether the array anchored at `anchor` reads a cell of its area other
// than the anchor, directly or through other formulas, by the ranges they
// name: its result then decides what it reads, and its area is part of the
// cycle it stands on.
bool reads_own_area(const EngineState& state, const CellKey& anchor);

}  // namespace cmx::formula
