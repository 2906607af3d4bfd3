// Dropping the texts that a cell's fill renders exactly: a column of formulas
// filled down keeps one text, not one per cell.
#pragma once

#include "model/workbook.h"

namespace cmx::formula {

// Turns every formula cell of the sheet whose text is, byte for byte, the
// text of a cell above it in its column moved down to it into a cell of
// that fill (see model/cell_formula.h); a fill's text holds a reference.
// Any other text, and one no other cell shares a fill with, stays held as
// it was. Changes no text as read.
void drop_fill_texts(model::SheetModel& sheet);

}  // namespace cmx::formula
