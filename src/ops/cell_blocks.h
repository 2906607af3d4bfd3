// SetCellBlock: a rectangle of cells replaced in one step, and the same
// step as the single cell writes it amounts to, for readers of steps that
// take cells one by one (the document, the undo of cells in place).
#pragma once

#include "absl/functional/function_ref.h"
#include "base/result.h"
#include "model/workbook.h"
#include "ops/batch.h"
#include "ops/error.h"
#include "ops/workbook_op.h"

namespace cmx::ops {

// The checks apply_set_cell_block makes before it changes anything.
Result<void, OpsError> check_cell_block(const model::WorkbookModel& model, const SetCellBlock& step);

// Checks the sheet and every table header cell of the block before changing
// anything; memory running short changes nothing either. Its inverse is one
// SetCellBlock listing the cells of the range that held something. Errors:
// SheetNotFound, TableHeaderNotRenamable.
Result<InverseList, OpsError> apply_set_cell_block(model::WorkbookModel& model, const SetCellBlock& step);

// Each cell the block writes, in row-major order, with its record: every
// listed cell, and an empty record for each cell of the range not listed;
// with `now` only for those that `now` (the sheet the block is about to be
// applied to) holds.
void for_each_block_write(const SetCellBlock& step, const model::SheetModel* now,
                          absl::FunctionRef<void(const model::CellKey&, const model::SheetCell&)> write);

// The same as SetCell steps.
Batch cell_writes_of_block(const SetCellBlock& step, const model::SheetModel* now);

bool holds_cell_block(const Batch& batch);

// `batch` with each SetCellBlock replaced by its cell writes
// (cell_writes_of_block, against the sheets of `now` when given).
Batch expand_cell_blocks(const Batch& batch, const model::WorkbookModel* now);

}  // namespace cmx::ops
