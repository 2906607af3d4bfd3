// Writing a rectangle of cell contents as one step: on a plain workbook one
// SetCellBlock, staged, checked, applied and recorded in a single pass over
// the cells, its undo listing only the cells the area held.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "model/address.h"
#include "model/workbook.h"
#include "ops/error.h"
#include "ops/workbook_op.h"
#include "session/error.h"
#include "session/local_commit.h"
#include "session/session.h"

namespace cmx::session {

// `cells` holds `rows` × `columns` records, row by row, for the block whose
// top-left cell is `top_left` (their keys are set here); each is a cell's
// whole content as the caller built it (a value, no formula, the style it
// shows). A text that looks like a number stays text. Where the block meets what a step of
// single cells handles best (a replica, arrays, merges, a formula written,
// a document that takes its write at once), the cells go as
// set_cell_contents writes them. Errors as set_cell_contents gives them;
// none of them changes anything.
Result<EditReport, EngineError> set_cell_block(WorkbookSession& session, uint32_t sheet, model::CellRef top_left,
                                               uint32_t rows, uint32_t columns, ops::BlockCells cells,
                                               std::optional<double> now_serial);

// Applies a checked block to the model after its write was kept for the
// document (defer_local_write); memory running short takes that write back,
// so that a call that raises has changed nothing.
Result<ops::InverseList, ops::OpsError> apply_kept_block(WorkbookSession& session, const ops::SetCellBlock& block);

// What the block road leaves to the road of single cells on `sheet`: a
// replica (its document decides what it takes cell by cell), array formulas
// and their outputs, the file's arrays that a write brings back, and a merge
// across `range`.
bool block_needs_single_cells(const WorkbookSession& session, uint32_t sheet, const model::CellRange& range);

// The cells a block's write, undo or redo edited, for its recalculation and
// report: every cell of `range`, or none when no formula could read them
// (a workbook without formulas has nothing to recalculate).
std::vector<model::CellAddress> block_edited_cells(const WorkbookSession& session, uint32_t sheet,
                                                   const model::CellRange& range);

}  // namespace cmx::session
