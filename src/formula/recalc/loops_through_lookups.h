// Loops of references closed through a lookup an edit passed by: a lookup
// reads only where it answered, so an edit passes it by where its sought
// keys cannot meet the edit, while a run of every formula counts its ranges
// whole and holds a loop through them unsettled beside a cycle or an array.
#pragma once

#include <cstdint>
#include <vector>

#include "base/hash_tables.h"
#include "formula/graph/cell_runs.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/recalc.h"
#include "model/workbook.h"

namespace cmx::formula {

// What the cycles' cells and the arrays reach, every lookup's ranges counted
// whole and every formula that forms references taken to read what it formed
// when last calculated (any cell where it formed more than are kept): the
// only cells a loop that does not settle can hold. Worked out for a graph's
// areas, its formulas forming more references than are kept and its cycles,
// and kept while they stand, following each formula whose own reads change.
struct UnsettledReach {
  uint64_t moved_at = 0;  // graph changes beyond formulas' own reads
  uint64_t formed_moved_at = 0;
  uint64_t cycles_at = 0;  // a digest of the cycles' cells
  size_t cycles_count = 0;
  CellRuns cells;
  // The formulas among them with answer ranges: without one, no loop among
  // them runs through a lookup.
  CellRuns lookup_cells;
  bool lookups() const { return !lookup_cells.empty(); }
  // The formulas that formed references, under the ranges they formed, and
  // what each is filed under.
  cmx::FlatHashMap<uint32_t, SheetDependents> formed;
  cmx::FlatHashMap<CellKey, std::vector<std::pair<uint32_t, model::CellRange>>> formed_filed;
};

// After a run: what the formulas forming references formed when it last
// evaluated them (`formed`, `formed_many`), kept in the state; a formula
// that formed none this run (and was not stopped) forms none now.
void note_formed_reads(EngineState& state, const FormedEdges& formed, const CellKeySet& formed_many);

// Whether a narrowed lookup whose whole answer ranges hold a cell of
// `reached_cells` (what the edit's run evaluated, in every wave) or of the
// area such an anchor fills is read, through its readers, by a reached cell
// in those ranges, on a loop among the cells the
// cycles (`cycles`, and the state's after the run) and the arrays reach: a
// run of every formula puts such a loop's cells on a cycle. The lookups the
// run reached count as well, since it narrowed them as it went. Costs what
// the edit reached where it meets none of the cells the cycles and arrays
// reach.
bool loops_through_narrowed_lookups(const model::WorkbookModel& model, const EngineState& state,
                                    const cmx::FlatHashSet<CellKey>& cycles,
                                    const std::vector<CellKey>& reached_cells);

// Whether an edited cell stood among the cells the cycles and arrays reached,
// with a lookup there, when last worked out (before the edit changed the
// graph), on a cycle or with its readers there leading to one, or on a cycle
// while a lookup is narrowed: an edit there may end a loop through a lookup,
// which only a run of every formula takes its cells off the cycle for.
bool edit_meets_unsettled_lookups(const EngineState& state, const std::vector<model::CellAddress>& edited);

// After a workbook's first run of every formula: where cells stand on
// cycles beside narrowed lookups, what the cycles and arrays reach is worked
// out now, so that the first edit asks of a loop through a lookup as it
// stood before the edit (a formula the edit takes away may have closed it).
void keep_unsettled_reach(const model::WorkbookModel& model, const EngineState& state);

// Before a run of every formula in an edit's place: where the cycles or
// arrays reach a lookup, every narrowed lookup counts its ranges whole, so
// that the run orders the cells as one from the file does (which cells of a
// loop stand on a cycle depends on lookups off it too). Costs what the run
// does.
void count_lookups_whole(const model::WorkbookModel& model, EngineState& state,
                         const cmx::FlatHashSet<CellKey>& cycles);

}  // namespace cmx::formula
