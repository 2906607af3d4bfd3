// The legacy array formulas of a workbook as it was read, so that an array
// a write to its anchor removed comes back whole when its formula does (an
// undo, a redo, a peer's entry): every replica knows them from the same file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::session {

// One sheet's arrays as read, by anchor. Most are one cell over their own
// anchor (lookups written as arrays), kept without a range and without a
// map node each: the XLOOKUP/COUNTIFS mix of 10^6 cells, 285,714 of them,
// held about 27 MB in a map, 4.6 MB so.
class SheetFileArrays {
 public:
  struct Found {
    model::CellRange range;
    const model::CellFormula* formula;
  };
  // Room for this many arrays of the anchor's own cell and this many others.
  void reserve(size_t own, size_t spanning);
  // Anchors come in ascending order, within each kind.
  void add(const model::CellKey& anchor, const model::CellRange& range, const model::CellFormula& formula);
  // Drops the room the adds left over, where it is much.
  void settle();
  bool empty() const { return own_.empty() && spanning_.empty(); }
  std::optional<Found> find(const model::CellKey& anchor) const;

 private:
  struct Own {
    model::CellKey anchor;
    model::CellFormula formula;  // shares its cell's text or fill
  };
  struct Spanning {
    model::CellKey anchor;
    model::CellRange range;
    model::CellFormula formula;
  };
  std::vector<Own> own_;
  std::vector<Spanning> spanning_;
};

// By sheet position; one-cell arrays too, whose formula alone would read as a
// plain one.
using FileArrays = std::vector<SheetFileArrays>;

FileArrays file_arrays_of(const model::WorkbookModel& workbook);

// After cells were written: an anchor without an array that holds its
// file array's formula again (typed in this session or not) fills the file's
// range again, unless an array anchored outside it now meets it; content in the
// range blocks it (the anchor alone holds it, and shows #SPILL!).
void restore_file_arrays(const FileArrays& arrays, model::WorkbookModel& workbook,
                         const std::vector<model::CellAddress>& edited);

}  // namespace cmx::session
