// The formulas a row or column step may give another value, so that its recalculation runs only those and what
// reads them: every other formula reads, after the step, the same cells with the same contents as before it.
#pragma once

#include <optional>
#include <vector>

#include "formula/graph/engine_state.h"
#include "model/cell_address.h"
#include "model/workbook.h"
#include "ops/batch.h"
#include "session/session.h"

namespace cmx::session {

// A formula a row or column step writes back (its undo puts texts back as
// they stood): it keeps its value where it reads, node for node, the places
// the formula it replaces read as the step moves them (one for one, or over
// empty lines where that formula keeps its value so), through the same
// tree, and the write carries the value that formula shows.
struct WrittenFormula {
  model::CellAddress at;
  formula::ExprPtr was_tree;
  std::vector<formula::ReferencedRange> reads;  // depth first, repeats kept, at their places after the step
};

// Where the recalculation after a row or column step starts.
struct MoveReach {
  // At their places after the step: each formula whose references the step
  // moves otherwise than one for one (a range that takes in or loses lines,
  // a reference it cuts), that reads positions, names, tables or cells by
  // text, or that anchors an array; each cell the step writes other than
  // the formulas below; each formula that has no formula before it. A range
  // that takes in empty lines (or loses empty ones) keeps the value of a
  // sum, count or extreme of it that skips empty cells, and of a criteria
  // sum, average or extreme whose ranges all span the same lines across the
  // edit on one sheet.
  std::vector<model::CellAddress> reached;
  // Formulas the step writes that may keep their values, checked against
  // the graph built for the moved workbook.
  std::vector<WrittenFormula> written;
};

// Read from the session before `step` is installed, `after` the model it
// leaves. None where the step is not one row or column edit followed by
// cell writes, or some value is the file's (no full calculation ran since
// the workbook was opened), stale, stopped or on a cycle: then the whole
// workbook is recalculated.
std::optional<MoveReach> move_reach(const WorkbookSession& session, const ops::Batch& step,
                                    const model::WorkbookModel& after);

// The recalculation after an installed step whose reach is `reach`: a graph
// built for the moved workbook, and the cells reached and what reads them
// run. `exact`: as exact_calculation_holds stood before the step.
formula::RecalcResult recalculate_moved_step(WorkbookSession& session, MoveReach reach, bool exact,
                                             std::optional<double> now_serial);

}  // namespace cmx::session
