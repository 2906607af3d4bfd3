// Cells a recalculation stored and then put back as they were.
#include "formula/recalc/first_values.h"

#include <algorithm>

#include "model/cell_source.h"

namespace cmx::formula {

// Removes from `changed` the restored cells, by comparing each one's first noted value with what
// the model holds now. Cells changed before noting began are struck out first and stay listed,
// since their starting value is unknown.
void drop_returned(const model::WorkbookModel& model, std::vector<model::CellAddress>& changed,
                   const std::vector<CellKey>& stored_again, const FirstValues& first) {
  if (stored_again.empty()) return;
  CellKeySet sought(stored_again.begin(), stored_again.end());
  for (const model::CellAddress& a : first.before_noting) sought.erase(CellKey{a.sheet, a.cell.row, a.cell.col});
  if (sought.empty()) return;
  CellKeySet back;
  CellKeySet seen;
  for (const auto& [k, before] : first.noted) {
    // Later entries fail the insert, so a cell noted holding 1, then 5, is compared with 1 only.
    if (!sought.contains(k) || !seen.insert(k).second) continue;
    if (model::model_peek_cell_value(model, k.sheet, model::CellRef{k.row, k.col}) == before) back.insert(k);
  }
  if (back.empty()) return;
  std::erase_if(changed, [&](const model::CellAddress& a) {
    return back.contains(CellKey{a.sheet, a.cell.row, a.cell.col});
  });
}

}  // namespace cmx::formula
