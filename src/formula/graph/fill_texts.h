// Dropping the texts that a cell's fill renders exactly: a column of formulas
// filled down keeps one text, not one per cell.
#pragma once

#include <vector>

#include "model/workbook.h"

namespace cmx::formula {

// Turns every formula cell of the sheet whose text is, byte for byte, the
// text of a cell above it in its column moved down to it into a cell of
// that fill (see model/cell_formula.h); a fill's text holds a reference.
// Any other text, and one no other cell shares a fill with, stays held as
// it was. Changes no text as read.
void drop_fill_texts(model::SheetModel& sheet);

// The same for every sheet, in stripes of rows side by side on several
// threads when the sheets are big; the same on one.
void drop_fill_texts(std::vector<model::SheetModel>& sheets);

}  // namespace cmx::formula
