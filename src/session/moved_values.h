// What an undone or redone row, column or sheet step changes of the values
// cells show, where its recalculation alone does not tell. A formula it
// writes back holds the result it had when the step was first taken, so the
// recalculation finds nothing changed, though the cell showed another value
// while the step stood (#REF! for a reference to cells or a sheet the step
// had taken out). An array's output it moves is filled again where it
// lands, so the recalculation finds it changed, though it shows what it did.
#pragma once

#include <optional>
#include <vector>

#include "model/cell_address.h"
#include "model/workbook.h"
#include "ops/batch.h"

namespace cmx::session {

// A cell a step writes over or moves, at its place once the step stands,
// and the value it showed before.
struct FormulaShown {
  model::CellAddress at;
  model::CellValue value;
};

// Where the step takes a cell; none when it takes it out.
std::optional<model::CellAddress> follow_step(const ops::Batch& step, model::CellAddress at);

// Read from the model before the step: every formula the step writes over a
// formula, followed through the step's own row, column and sheet edits.
std::vector<FormulaShown> formulas_written_over(const model::WorkbookModel& before, const ops::Batch& step);

// Read once the step stands and is recalculated: those whose value differs
// from the one they showed, in address order.
std::vector<model::CellAddress> formulas_shown_otherwise(const model::WorkbookModel& after,
                                                         const std::vector<FormulaShown>& shown);

// The outputs of the arrays of the sheets the step moves cells on, read
// before it, at their places once it stands, with their values.
std::vector<FormulaShown> outputs_moved(const model::WorkbookModel& before, const ops::Batch& step);

// Takes out of `changed` (in address order) the outputs that show the value
// they showed before the step.
void drop_outputs_kept(const model::WorkbookModel& after, const std::vector<FormulaShown>& outputs,
                       std::vector<model::CellAddress>& changed);

}  // namespace cmx::session
