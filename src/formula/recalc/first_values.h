// What the cells a recalculation changed held before it, noted once a run
// may give back what it stored (a spill area moved, a formula formed a
// reference): a cell stored more than once that holds that value again, as
// a spill given up leaves the cells it covered and their readers, changed
// nothing. Noting is a push a store; the lists are read only for the cells
// stored more than once.
#pragma once

#include <utility>
#include <vector>

#include "formula/graph/sheet_dependents.h"
#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::formula {

struct FirstValues {
  // Each store that changed a cell once noting began, with what the cell
  // held: a cell's first entry is what it began with.
  std::vector<std::pair<CellKey, model::CellValue>> noted;
  // The cells changed before noting began: their first entries are not what
  // they began with.
  std::vector<model::CellAddress> before_noting;
};

// Of `changed` (ascending, each once), takes out the cells of `stored_again`
// that hold in `model` what `first` says they began with.
void drop_returned(const model::WorkbookModel& model, std::vector<model::CellAddress>& changed,
                   const std::vector<CellKey>& stored_again, const FirstValues& first);

}  // namespace cmx::formula
