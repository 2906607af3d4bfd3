// Stale results: stored values the engine cannot compute, kept until an edit reaches them, and their readers.
#include "formula/stale_results.h"

namespace cmx::formula {

// Decides after an evaluation whether a cell's result is stale, and keeps the set of stale cells
// in step. An uncalculated outcome is stale. A kept stored value is stale if it was before, was
// reached, or reads a stale cell; any other outcome only if it is not limited and reads one.
bool settle_staleness(const EngineState& state, const CellKey& key, const FormulaEntry* entry,
                      const EvalOutcome& outcome, const StaleRun& run) {
  if (run.cells == nullptr) return false;
  LimitedCells& cells = *run.cells;
  bool stale = false;
  if (outcome.uncalculated) {
    stale = true;
  } else if (outcome.kept_stored) {
    // take_stale_cells empties the set, so a run that called it must ask its snapshot instead.
    const bool was = run.before != nullptr ? run.before->contains(key) : cells.contains(key);
    stale = was || run.every_reached || (run.reached && run.reached(key)) ||
            (entry != nullptr && cells.read_by(state, key, *entry));
  } else if (!outcome.limited && !cells.empty() && entry != nullptr) {
    stale = cells.read_by(state, key, *entry);
  }
  if (stale) {
    cells.add(key);
  } else if (!cells.empty()) {
    cells.remove(key);
  }
  return stale && !outcome.limited;
}

cmx::FlatHashSet<CellKey> take_stale_cells(LimitedCells& cells) {
  cmx::FlatHashSet<CellKey> before;
  cells.for_each([&](const CellKey& key) { before.insert(key); });
  cells.clear();
  return before;
}

LimitedCells carried_stale_cells(const LimitedCells& previous, const EngineState& state) {
  LimitedCells carried;
  previous.for_each([&](const CellKey& key) {
    // Cells that no longer hold a formula are dropped.
    if (state.formulas.contains(key)) carried.add(key);
  });
  return carried;
}

}  // namespace cmx::formula
