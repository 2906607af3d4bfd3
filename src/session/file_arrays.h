// The legacy array formulas of a workbook as it was read, so that an array
// a write to its anchor removed comes back whole when its formula does (an
// undo, a redo, a peer's entry): every replica knows them from the same file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "model/cell_address.h"
#include "model/workbook.h"
#include "ops/batch.h"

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
  // Calls `visit(anchor, range, formula)` for every array, in no set order.
  template <typename Visit>
  void each(Visit&& visit) const {
    for (const Own& own : own_) visit(own.anchor, model::one_cell_range(own.anchor), own.formula);
    for (const Spanning& spanning : spanning_) visit(spanning.anchor, spanning.range, spanning.formula);
  }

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

// Where a cell stands once a row, column or sheet step stands; none when the
// step took it out.
using CellFollower = std::function<std::optional<model::CellAddress>(const model::CellAddress&)>;

// The arrays as a row, column or sheet step leaves them, so that an undo of
// a later write over an anchor still finds its array: each follows its
// anchor and, where the array stands there, takes the formula text the step
// rewrote; an anchor written over keeps the text it had. Those the step took
// out drop, and those the model holds again (a deletion taken back) return.
FileArrays file_arrays_after(const FileArrays& before, const model::WorkbookModel& workbook,
                             const CellFollower& follow);

// After cells were written: an anchor without an array that holds its
// file array's formula again (typed in this session or not) fills the file's
// range again, unless an array anchored outside it now meets it; content in the
// range blocks it (the anchor alone holds it, and shows #SPILL!).
void restore_file_arrays(const FileArrays& arrays, model::WorkbookModel& workbook,
                         const std::vector<model::CellAddress>& edited);

// The same for the arrays a step's writes carry back to their anchors (the
// undo of a write over an anchor), wherever the file's arrays stand by now.
void restore_carried_arrays(const ops::Batch& step, model::WorkbookModel& workbook,
                            const std::vector<model::CellAddress>& edited);

}  // namespace cmx::session
