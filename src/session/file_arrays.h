// The legacy array formulas of a workbook as it was read, so that an array
// a write to its anchor removed comes back whole when its formula does (an
// undo, a redo, a peer's entry): every replica knows them from the same file.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::session {

struct FileArray {
  model::CellRange range;
  SharedString formula;
};

// By sheet position, then anchor; one-cell arrays too, whose formula alone
// would read as a plain one.
using FileArrays = std::vector<std::map<model::CellKey, FileArray>>;

FileArrays file_arrays_of(const model::WorkbookModel& workbook);

// After cells were written: an anchor without an array that holds its
// file array's formula again (typed in this session or not) fills the file's
// range again, unless an array anchored outside it now meets it; content in the
// range blocks it (the anchor alone holds it, and shows #SPILL!).
void restore_file_arrays(const FileArrays& arrays, model::WorkbookModel& workbook,
                         const std::vector<model::CellAddress>& edited);

}  // namespace cmx::session
