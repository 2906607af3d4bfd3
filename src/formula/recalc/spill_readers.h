// The formulas that read a cell a wave's spills stored before its last store
// there landed: they evaluate again in the next wave, while those that read
// it after (ordered after an anchor whose area the order did not know yet)
// do not. A long list of stores is searched in pieces on a crew's threads;
// the formulas found are the same on any number of threads.
#pragma once

#include <vector>

#include "base/parallel_jobs.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/read_stores.h"
#include "model/cell_address.h"

namespace cmx::formula {

// From this many stored cells the search goes in pieces side by side; tests
// lower it.
inline size_t spill_readers_in_pieces_from = 16'384;

// Adds to `next` each formula that read a cell of `stores` (the wave's spill
// stores, in the order they landed) before the last store into that cell,
// as `read_after` noted the stores each had seen (none noted: before the
// first); each formula newly marked is appended to `added` and `stack`, in
// an order of no meaning. `crew`: the threads to search on (null: this one).
void readers_before_stores(const EngineState& state, const std::vector<model::CellAddress>& stores,
                           ReadStores& read_after, base::JobCrew* crew, FormulaMarks& next,
                           std::vector<CellKey>& added, std::vector<CellKey>& stack);

}  // namespace cmx::formula
