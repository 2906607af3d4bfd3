// Which cells of a sheet the document holds content for: every cell with a
// formula or a value, but the values an array formula left past its anchor.
// Those are the array's results, and like every calculated result they stay
// out of the document: each replica reads an array's other cells from its
// anchor, however the document reached it.
#pragma once

#include <optional>

#include "model/array_cover.h"
#include "model/workbook.h"

namespace cmx::collab {

class ContentCells {
 public:
  // The sheet and its arrays must stay as they are while this is used.
  explicit ContentCells(const model::SheetModel& sheet);
  // `cell` is the sheet's own cell at `key`. Safe to ask from several
  // threads at once.
  bool holds(model::CellKey key, const model::SheetCell& cell) const;

 private:
  std::optional<model::ArrayCover> cover_;
};

}  // namespace cmx::collab
