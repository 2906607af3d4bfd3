// Cells an edit may not write: every cell of a merged range but its top-left
// one, the cells an array formula fills, and, for edits an agent makes, the
// cells of a protected sheet. Agent batches, proposals and the host's own
// writes share these rules; each caller words its refusal.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "model/address.h"
#include "model/array_cover.h"
#include "model/workbook.h"
#include "session/error.h"
#include "session/session.h"

namespace cmx::session {

struct TargetConflict {
  model::CellRef cell;    // the first cell of the rectangle that may not be written
  model::CellRange range;  // the merged range or array-formula range it lies in
};

// The cells two rectangles share, none when they are apart.
std::optional<model::CellRange> range_intersection(const model::CellRange& a, const model::CellRange& b);

// The first merged range of the sheet, in its order, that the rectangle
// writes past its top-left cell; a rectangle that holds the top-left cell may
// write it.
std::optional<TargetConflict> merged_conflict(const model::SheetModel& sheet, const model::CellRange& range);

// The first array-formula range of the sheet that shares a cell with the
// rectangle, anchor included.
std::optional<TargetConflict> array_conflict(const model::SheetModel& sheet, const model::CellRange& range);

// True when the sheet came from the source package and its part turns
// protection on: a top-level sheetProtection whose "sheet" attribute is
// exactly "true" or "1"; an unreadable start tag counts as protected.
bool sheet_protected(const WorkbookSession& session, uint32_t sheet);

// InvalidOperation "{cell} follows a merged cell ({range})" for a cell a
// merge covers: what a host's `set` and `set_many` refuse.
Result<void, EngineError> check_merge_target(const model::SheetModel& sheet, model::CellRef cell);

// InvalidOperation "{cell} is filled by an array formula ({range})" for a
// cell of an array formula's range but its anchor, unless the array is a
// dynamic one (which a value typed into its area blocks): what `set` and
// `set_many` refuse besides merged cells. `cover` indexes the session
// sheet's arrays, once for many cells.
Result<void, EngineError> check_array_target(const WorkbookSession& session, uint32_t sheet, model::CellRef cell,
                                             const model::ArrayCover& cover);

// What an agent's proposal refuses, in this order: "sheet {name} is
// protected", the merge refusal, "{cell} is filled by an array formula
// ({range})". The sheet must exist.
Result<void, EngineError> check_agent_cell_target(const WorkbookSession& session, uint32_t sheet, model::CellRef cell);

}  // namespace cmx::session
