// apply_op: one edit step applied in place, returning the steps that undo it.
// Read batch.h next for all-or-nothing lists of steps and the undo history.
#pragma once

#include "base/result.h"
#include "model/workbook.h"
#include "ops/error.h"
#include "ops/workbook_op.h"

namespace cmx::ops {

// Checks the sheet index (and, for SetCellFormats, its grid first) before
// changing anything. Rows and columns are not checked against the grid;
// that is the caller's duty. Applying the inverse list front to back
// restores what the step changed. Refusals leave the model as it was.
// Errors: SheetNotFound; InvalidStyle, NumFmtTableFull and StyleTableFull
// for the style kinds; ChartNotFound and ChartFrameShifted for
// SetChartAnchor.
Result<InverseList, OpsError> apply_op(model::WorkbookModel& model, const WorkbookOp& step);

// A table's header cell names its column, and the table part a save keeps
// says so too: writing `cell` over `previous` there may change its format,
// or give it the column's name as text, but nothing else. Errors:
// TableHeaderNotRenamable. Every writer of cell content checks it.
Result<void, OpsError> check_table_header(const model::WorkbookModel& model, uint32_t sheet, const model::CellRef& at,
                                          const model::SheetCell& previous, const model::SheetCell& cell);

}  // namespace cmx::ops
