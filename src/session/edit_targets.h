// Cells an edit may not write: every cell of a merged range but its top-left
// one, the cells an array formula fills, and, for edits an agent makes, the
// cells of a protected sheet. Agent batches, proposals and the host's own
// writes share these rules; each caller words its refusal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "absl/functional/function_ref.h"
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

// A sheet's merges and arrays by lookup, built once for the edits of a call.
struct TargetCovers {
  explicit TargetCovers(const model::SheetModel& sheet) : merges(sheet), arrays(sheet) {}
  model::MergeCover merges;
  model::ArrayCover arrays;
};

// Each sheet's covers, built when an edit of the call first names the
// sheet. The sheets' merges and arrays must stay as they are meanwhile.
class CoversBySheet {
 public:
  explicit CoversBySheet(const model::WorkbookModel& model) : model_(model), built_(model.sheets.size()) {}
  // The sheet must exist.
  const TargetCovers& of(uint32_t sheet) {
    if (!built_[sheet]) built_[sheet] = std::make_unique<TargetCovers>(model_.sheets[sheet]);
    return *built_[sheet];
  }

 private:
  const model::WorkbookModel& model_;
  std::vector<std::unique_ptr<TargetCovers>> built_;
};

// The first merged range of the sheet, in its order, that the rectangle
// writes past its top-left cell; a rectangle that holds the top-left cell may
// write it. `cover` indexes the sheet's merges.
std::optional<TargetConflict> merged_conflict(const model::SheetModel& sheet, const model::CellRange& range,
                                              const model::MergeCover& cover);

// The range grown to the smallest rectangle that holds every merged area it
// meets, as a spreadsheet's selection grows: a style edit over part of a
// merged area styles the whole area.
model::CellRange with_merged_areas(const model::SheetModel& sheet, model::CellRange range);

// The first array-formula range of the sheet, in anchor order, that shares a
// cell with the rectangle, anchor included. `cover` indexes the sheet's arrays.
std::optional<TargetConflict> array_conflict(const model::SheetModel& sheet, const model::CellRange& range,
                                             const model::ArrayCover& cover);

// True when the sheet came from the source package and its part turns
// protection on: a top-level sheetProtection whose "sheet" attribute is
// exactly "true" or "1"; an unreadable start tag counts as protected.
bool sheet_protected(const WorkbookSession& session, uint32_t sheet);

// InvalidOperation "{cell} follows a merged cell ({range}): ...; write to
// {first cell}" for a cell a merge covers: what a host's `set` and
// `set_many` refuse.
Result<void, EngineError> check_merge_target(const model::SheetModel& sheet, model::CellRef cell,
                                             const model::MergeCover& cover);

// InvalidOperation "{cell} is filled by an array formula ({range})" for a
// cell of an array formula's range but its anchor, unless the array is a
// dynamic one (which a value typed into its area blocks): what `set` and
// `set_many` refuse besides merged cells. `cover` indexes the session
// sheet's arrays, once for many cells; the arrays `replaced` names (whose
// anchors the same write replaces, so that they go) refuse nothing.
Result<void, EngineError> check_array_target(
    const WorkbookSession& session, uint32_t sheet, model::CellRef cell, const model::ArrayCover& cover,
    absl::FunctionRef<bool(const model::CellKey&)> replaced = [](const model::CellKey&) { return false; });

// What an agent's proposal refuses, in this order: "sheet {name} is
// protected", the merge refusal, and what check_array_target refuses (an
// array's anchor and a dynamic array's spill area are taken, as by set).
// The sheet must exist; `covers` index it.
Result<void, EngineError> check_agent_cell_target(const WorkbookSession& session, uint32_t sheet, model::CellRef cell,
                                                  const TargetCovers& covers);

}  // namespace cmx::session
