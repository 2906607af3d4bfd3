// Moving the stored cells and array-formula anchors of a sheet when rows or
// columns are inserted or deleted. The edit operations call this and build
// their inverse from the cells it hands back.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "model/address.h"
#include "model/workbook.h"

namespace cmx::model {

enum class StructuralKind : uint8_t { InsertRows, DeleteRows, InsertColumns, DeleteColumns };

// `at` is the zero-based first row or column of the edit, `count` how many.
struct StructuralShift {
  StructuralKind kind = StructuralKind::InsertRows;
  uint32_t at = 0;
  uint32_t count = 0;
};

// The position of `key` after the edit, or absent when the key falls into a
// deleted band or is pushed past the last row or column.
std::optional<CellKey> shifted_cell_key(const StructuralShift& shift, CellKey key);

// The array ranges an edit took out with their anchors, at their old
// positions: the current ones and those the file gave, so that the edit's
// inverse fills them again as they were.
struct TakenArrays {
  std::vector<std::pair<CellKey, CellRange>> ranges;
  std::vector<std::pair<CellKey, CellRange>> stored;
  bool empty() const { return ranges.empty() && stored.empty(); }
  friend bool operator==(const TakenArrays&, const TakenArrays&) = default;
};

// Every array range of the sheet, for a sheet taken out whole.
TakenArrays arrays_of(const SheetModel& sheet);

// Puts the ranges back over anchors that stand where they stood.
void put_back_arrays(SheetModel& sheet, const TakenArrays& arrays);

// Moves `sheet.cells` and `sheet.array_ranges` by the edit. Returns the cells
// it removed (deleted or pushed off the grid) at their old positions, in
// row-major order. Empty records are dropped everywhere and never returned;
// array anchors that fall off go to `taken` where it is given. Row edits
// touch only the cells from the first moved one on; an edit whose moved
// cells would interleave with unmoved ones rebuilds the map.
std::vector<std::pair<CellRef, SheetCell>> shift_cells_for_structural_op(SheetModel& sheet,
                                                                         const StructuralShift& shift,
                                                                         TakenArrays* taken = nullptr);

}  // namespace cmx::model
