// Where an array on a cycle decides its area from: a start its cells give it, never one its history left.
#include "formula/recalc/cycle_areas.h"

#include <vector>

#include "formula/text/static_refs.h"
#include "model/store_journal.h"

namespace cmx::formula {
namespace {

model::CellRange own_cell(const CellKey& anchor) {
  const model::CellRef at{anchor.row, anchor.col, false, false};
  return model::CellRange{at, at};
}

// The start area as the sheet stands: its own cell where content outside
// the area it fills now takes a cell of it.
model::CellRange start_area_now(const model::WorkbookModel& model, const CellKey& anchor,
                                const model::CellRange& area) {
  const model::CellRange start = cycle_start_area(model.sheets[anchor.sheet], anchor);
  return spill_area_blocked(anchor, start, area, model) ? own_cell(anchor) : start;
}

}  // namespace

model::CellRange cycle_start_area(const model::SheetModel& sheet, const CellKey& anchor) {
  const model::CellKey key{anchor.row, anchor.col};
  const auto cell = sheet.cells.find(key);
  if (cell != sheet.cells.end() && cell->second.typed_array) return own_cell(anchor);
  if (const std::optional<model::CellRange> stored = sheet.stored_array_ranges.find(key)) {
    return normalized_range(*stored);
  }
  // Neither read from a file nor typed (a model built in code): the area it
  // was given is the one it has.
  const std::optional<model::CellRange> given = sheet.array_ranges.range_of(key);
  return given ? normalized_range(*given) : own_cell(anchor);
}

bool at_cycle_start(const model::WorkbookModel& model, const CellKey& anchor) {
  if (anchor.sheet >= model.sheets.size()) return true;
  const model::SheetModel& sheet = model.sheets[anchor.sheet];
  const std::optional<model::CellRange> filled = sheet.array_ranges.range_of(model::CellKey{anchor.row, anchor.col});
  if (!filled) return true;
  const model::CellRange area = normalized_range(*filled);
  // An array filling its anchor alone, whose start is its anchor too (a
  // file's dynamic array, declared at its anchor): nothing to walk. Where
  // the file gave it no other area, its start is the anchor whether it was
  // typed or not, so its cell need not be found.
  if (area == own_cell(anchor)) {
    const std::optional<model::CellRange> stored =
        sheet.stored_array_ranges.find(model::CellKey{anchor.row, anchor.col});
    if (!stored || normalized_range(*stored) == area) return true;
    if (cycle_start_area(sheet, anchor) == area) return true;
  }
  if (!(area == start_area_now(model, anchor, area))) return false;
  model::CellRangeIter iter(area, sheet.cells);
  while (auto item = model::cell_range_iter_next(iter)) {
    if (item->ref.row == anchor.row && item->ref.col == anchor.col) continue;
    if (!item->cell->formula && !item->cell->value.is_empty()) return false;
  }
  return true;
}

void reset_to_cycle_start(model::WorkbookModel& model, const CellKey& anchor, RecalcLists& lists) {
  if (anchor.sheet >= model.sheets.size()) return;
  const model::CellKey key{anchor.row, anchor.col};
  const std::optional<model::CellRange> filled = model.sheets[anchor.sheet].array_ranges.range_of(key);
  if (!filled) return;
  const model::CellRange area = normalized_range(*filled);
  const model::CellRange start = start_area_now(model, anchor, area);
  // Only what the array's results filled is emptied: content typed into the
  // start area past it kept the start to the anchor's own cell.
  std::vector<CellKey> emptied;
  model::CellRangeIter iter(area, model.sheets[anchor.sheet].cells);
  while (auto item = model::cell_range_iter_next(iter)) {
    if (item->ref.row == anchor.row && item->ref.col == anchor.col) continue;
    if (!item->cell->formula) emptied.push_back(CellKey{anchor.sheet, item->ref.row, item->ref.col});
  }
  for (const CellKey& k : emptied) store_spill_value(model.sheets, k, model::CellValue(), lists);
  if (area == start) return;
  model::StoreJournal::before_range_store(model.sheets, anchor.sheet, key);
  model.sheets[anchor.sheet].array_ranges.insert_or_assign(key, start);
}

}  // namespace cmx::formula
