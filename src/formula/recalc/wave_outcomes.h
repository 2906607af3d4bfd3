// What a run of recalculation waves does with each formula's outcome: the
// value stored or the spill made, the cell on a cycle, the formula a further
// wave would have calculated.
#pragma once

#include <vector>

#include "formula/eval/limited_cells.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/recalc.h"
#include "formula/recalc/stale_results.h"
#include "model/cell_finger.h"
#include "model/workbook.h"

namespace cmx::formula {

// A scalar evaluated out of its turn whose value is in its cell already:
// whether it changed the cell, and what the cell held (null: not kept, as
// nothing asks for first values then).
struct StoredAlready {
  bool changed = false;
  const model::CellValue* before = nullptr;
};

// Scalars store through the finger (into `cell` when it is found already);
// anything else may insert or remove cells, so the finger forgets. The
// outcome's value or spill is taken. A value stored already into its own
// cell alone is only listed.
void handle_outcome(model::WorkbookModel& model, const EngineState& state, const CellKey& k,
                    const FormulaEntry& entry, EvalOutcome& outcome, EvalBudget* budget, RecalcLists& lists,
                    model::CellFinger& finger, const StaleRun& stale, model::SheetCell* cell = nullptr,
                    const StoredAlready* stored = nullptr);

// A cell on a cycle: Number 0, or Text "" in the anchor of an array that
// fills more than its anchor (see wave_outcomes.cpp). `own_area`: an array
// whose cycle runs through its own area keeps that area.
void give_cycle_value(model::WorkbookModel& model, const CellKey& k, RecalcLists& lists, bool own_area);

// The formulas a further wave would have calculated: their values are out of
// date, so they show "#NUM!" and are listed as limited.
void mark_not_calculated(model::WorkbookModel& model, const EngineState& state,
                         const std::vector<CellKey>& keys, RecalcLists& lists, LimitedCells& stopped);

}  // namespace cmx::formula
