// Which owed results a save into the source keeps: a kept result stands only
// while the model still holds the value the file stored for that cell.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "model/source_moves.h"
#include "model/workbook.h"
#include "writer/parts.h"

namespace cmx::writer {

struct VouchedResults {
  // Per sheet, as the session's lists, with every kept result whose value
  // is no longer the file's turned into one saved without a value.
  std::vector<OwedCells> cells;
  // Some result is saved without a value.
  bool any_left = false;
};

// `owed` per sheet in current places; `origins` and `moves` per sheet (may be shorter,
// a missing entry counts as none). A cell of a sheet the file did not hold,
// or one the file did not store, has no value of the file's to keep.
VouchedResults vouch_owed_results(const model::WorkbookModel& model, const model::WorkbookModel& baseline,
                                  std::span<const model::SheetOrigin> origins, std::span<const OwedCells> owed,
                                  std::span<const std::optional<model::SheetMoveMap>> moves);

}  // namespace cmx::writer
