// Closures over the formulas that read cells (dependents_of): what an edit
// reaches, and what a further wave of a recalculation evaluates again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formula/graph/engine_state.h"
#include "formula/recalc/recalc.h"

namespace cmx::formula {

// The closure of `start` over dependents_of, breadth first.
// A cell is explored when it enters `out`, so each at most once beyond the
// starting ones; `added` gets the cells that entered, in turn. False when
// `added` grew past `limit` and the closure was left unfinished.
bool close_over_dependents(const EngineState& state, std::vector<CellKey> queue, FormulaMarks& out,
                           std::vector<CellKey>& added, size_t limit = SIZE_MAX);

// Where an edit's recalculation starts: the edited cells and the volatile
// ones, whose readers it reaches (`stack`), the arrays spilling over an
// edited cell and, where an array area changed, the cells on cycles, which
// it evaluates again; the formulas among them each once in `out` and
// `added`. Both roads of an edit, and each run of either, start here and
// then pass by the lookups whose sought keys the edit cannot meet, so that
// they list the same stale results. `spills` false: no array spilled
// when the edit's reach started, so none is looked up.
void seed_edit_reach(const EngineState& state, const std::vector<model::CellAddress>& edited,
                     const EditStart& start, FormulaMarks& out, std::vector<CellKey>& stack,
                     std::vector<CellKey>& added, bool spills = true);

// The cells on cycles (`cycles`, EngineState::cycle_cells as an edit found
// them) that a cell of `added` reads, and what reads them, added to `out`
// and `added` until none is left.
// Whether a cell that reads a cycle stands on a cycle of its own depends on
// which cells are still to settle around it: an edit's run takes in the
// cycles its cells read, as a run of every formula holds them, so that both
// settle the same cells on cycles.
void close_over_cycles_read(const EngineState& state, const cmx::FlatHashSet<CellKey>& cycles, FormulaMarks& out,
                            std::vector<CellKey>& added);

// Whether a cell of `reached` reads a cell on a cycle (`cycles`) outside it
// through formulas outside it: a run of every formula holds those readers
// unsettled as well, and which cells of a loop of references the reached
// cells meet stand on a cycle then depends on what is still to settle
// around them.
bool reads_cycles_beyond(const EngineState& state, const cmx::FlatHashSet<CellKey>& cycles, FormulaMarks& reached);

// The formulas whose formed references take in a cell `added` holds, and
// what reads them, added to `out` and `added` until none is left: a further
// wave recalculates what reads its cells through references the ordering
// cannot see.
void close_over_formed(const EngineState& state, const FormedEdges& formed, FormulaMarks& out,
                       std::vector<CellKey>& added);

}  // namespace cmx::formula
