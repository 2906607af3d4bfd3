// Where an array on a cycle decides its area from: a start its cells give it, never one its history left.
#pragma once

#include "formula/recalc/cell_eval.h"
#include "model/workbook.h"

namespace cmx::formula {

// The area an array on a cycle starts from: the one the file gave it while
// the cell holds the file's array formula, its own cell for a typed one.
model::CellRange cycle_start_area(const model::SheetModel& sheet, const CellKey& anchor);

// Whether the array stands at that start: the area is the start area and
// no cell past the anchor holds a value other than a formula's own.
bool at_cycle_start(const model::WorkbookModel& model, const CellKey& anchor);

// Puts the array back at that start: the cells past the anchor of its area
// and of the start area emptied (a formula's own cell aside), the area the
// start area.
void reset_to_cycle_start(model::WorkbookModel& model, const CellKey& anchor, RecalcLists& lists);

}  // namespace cmx::formula
