// Which cells a sheet holds content for in the document: all but an array formula's values past its anchor.
#include "collab/content_cells.h"

namespace cmx::collab {

ContentCells::ContentCells(const model::SheetModel& sheet) {
  if (!sheet.array_ranges.empty()) cover_.emplace(sheet);
}

bool ContentCells::holds(model::CellKey key, const model::SheetCell& cell) const {
  if (!cell.formula && cell.value.is_empty()) return false;
  return !cover_ || !model::holds_spilled_value(&cell, key.row, key.col, *cover_);
}

}  // namespace cmx::collab
