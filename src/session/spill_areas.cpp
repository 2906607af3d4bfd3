// How a write settles the array areas it meets: spills blocked or emptied, the file's arrays a write takes back.
#include <algorithm>
#include <cstddef>
#include <tuple>
#include <vector>

#include "formula/cell_eval.h"
#include "model/store_journal.h"
#include "session/file_arrays.h"
#include "session/set_cells.h"

namespace cmx::session {

// A value typed into a dynamic array's spill area stays: the spill gives its
// area up but for its anchor, and its next evaluation finds the value in its
// way (#SPILL!) until the cell is cleared. Answers the cells to calculate
// besides the edited ones: those anchors and the spilled cells emptied.
std::vector<model::CellAddress> give_up_blocked_spill_areas(model::WorkbookModel& model,
                                                            const std::vector<model::CellAddress>& edited,
                                                            bool typed_arrays_written,
                                                            std::vector<model::CellAddress>* emptied) {
  std::vector<model::CellAddress> more;
  // An array whose anchor lost its formula goes, and the values its
  // evaluation left in the rest of its range go with it (but for cells
  // written now): they are its output, not content.
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> written_now;
  for (const model::CellAddress& at : edited) {
    if (at.sheet >= model.sheets.size()) continue;
    model::SheetModel& sheet = model.sheets[at.sheet];
    // A pasted range of values on a sheet without arrays: no cell to look up.
    if (!typed_arrays_written && sheet.array_ranges.empty()) continue;
    const model::CellKey key{at.cell.row, at.cell.col};
    if (sheet.array_ranges.empty()) {
      // Nothing to take away: only a typed array formula gains a range.
      const auto cell = sheet.cells.find(key);
      if (cell == sheet.cells.end() || !cell->second.formula || !cell->second.typed_array) continue;
    }
    const auto before = sheet.array_ranges.find(key);
    const std::optional<model::CellRange> filled =
        before == sheet.array_ranges.end() ? std::nullopt : std::optional<model::CellRange>(before->second);
    model::StoreJournal::before_range_store(model.sheets, at.sheet, key);
    model::settle_typed_array_range(sheet, key);
    if (!filled) continue;
    // An array that stays as it was keeps its output; one that went, or a
    // typed array formula's one cell in its place, leaves none.
    const auto after = sheet.array_ranges.find(key);
    if (after != sheet.array_ranges.end() && after->second == *filled) continue;
    if (written_now.empty()) {
      for (const model::CellAddress& e : edited) written_now.emplace(e.sheet, e.cell.row, e.cell.col);
    }
    std::vector<model::CellKey> outputs;
    model::CellRangeIter iter(*filled, sheet.cells);
    while (auto item = model::cell_range_iter_next(iter)) {
      const model::CellKey cell{item->ref.row, item->ref.col};
      if (cell == key || item->cell->formula || item->cell->value.is_empty()) continue;
      if (!written_now.contains({at.sheet, cell.row, cell.col})) outputs.push_back(cell);
    }
    for (const model::CellKey& cell : outputs) {
      formula::store_cell_value(model.sheets, formula::CellKey{at.sheet, cell.row, cell.col}, {});
      more.push_back(model::CellAddress{at.sheet, model::CellRef{cell.row, cell.col}});
      if (emptied != nullptr) emptied->push_back(more.back());
    }
  }
  for (const model::CellAddress& at : edited) {
    if (at.sheet >= model.sheets.size()) continue;
    model::SheetModel& sheet = model.sheets[at.sheet];
    // A paste into a sheet without arrays looks up none of its cells here.
    if (sheet.array_ranges.empty()) continue;
    const auto written = sheet.cells.find(model::CellKey{at.cell.row, at.cell.col});
    // Every array whose area takes the cell, not the first alone: areas
    // overlap where a file gave them so, or where one on a cycle keeps its
    // area emptied, and an area left over the cell would take it back.
    std::vector<model::ArrayCover::Anchored> covering;
    model::ArrayCover(sheet).each_at(at.cell.row, at.cell.col, [&](const model::ArrayCover::Anchored& entry) {
      if (!(entry.first.row == at.cell.row && entry.first.col == at.cell.col)) covering.push_back(entry);
    });
    if (written == sheet.cells.end() || (written->second.value.is_empty() && !written->second.formula)) {
      // A spilled cell cleared: its anchor fills it again.
      for (const model::ArrayCover::Anchored& entry : covering) {
        more.push_back(model::CellAddress{at.sheet, model::CellRef{entry.first.row, entry.first.col}});
      }
      continue;
    }
    for (const model::ArrayCover::Anchored& entry : covering) {
      const model::CellKey anchor = entry.first;
      const model::CellRange filled = entry.second;
      std::vector<model::CellKey> spilled;
      for (auto it = sheet.cells.lower_bound(model::CellKey{filled.start.row, 0});
           it != sheet.cells.end() && it->first.row <= filled.end.row; ++it) {
        const model::CellKey key = it->first;
        if (key.col < filled.start.col || key.col > filled.end.col || key == anchor || it->second.formula) continue;
        const bool typed_now = std::ranges::any_of(edited, [&](const model::CellAddress& e) {
          return e.sheet == at.sheet && e.cell.row == key.row && e.cell.col == key.col;
        });
        if (!typed_now) spilled.push_back(key);
      }
      for (const model::CellKey& key : spilled) {
        formula::store_cell_value(model.sheets, formula::CellKey{at.sheet, key.row, key.col}, {});
        more.push_back(model::CellAddress{at.sheet, model::CellRef{key.row, key.col}});
        if (emptied != nullptr) emptied->push_back(more.back());
      }
      model::StoreJournal::before_range_store(model.sheets, at.sheet, anchor);
      sheet.array_ranges.insert_or_assign(anchor, model::one_cell_range(anchor));
      more.push_back(model::CellAddress{at.sheet, model::CellRef{anchor.row, anchor.col}});
    }
  }
  return more;
}

// A spilled cell's value is its anchor's output, not content: a write into
// it takes the value out first, so that undoing the write leaves the cell
// empty for the spill to fill again instead of a constant that blocks it.
void drop_spilled_value(model::WorkbookModel& model, uint32_t sheet, model::CellRef cell,
                        const model::ArrayCover& cover) {
  if (model::holds_spilled_value(model.sheets[sheet], cell.row, cell.col, cover)) {
    formula::store_cell_value(model.sheets, formula::CellKey{sheet, cell.row, cell.col}, {});
  }
}

void list_emptied_cells(const model::WorkbookModel& model, std::vector<model::CellAddress>& changed,
                        const std::vector<model::CellAddress>& emptied) {
  if (emptied.empty()) return;
  auto key = [](const model::CellAddress& a) { return std::tuple(a.sheet, a.cell.row, a.cell.col); };
  auto less = [&](const model::CellAddress& a, const model::CellAddress& b) { return key(a) < key(b); };
  const auto listed = static_cast<std::ptrdiff_t>(changed.size());
  for (const model::CellAddress& at : emptied) {
    const model::CellMap& cells = model.sheets[at.sheet].cells;
    const auto found = cells.find(model::CellKey{at.cell.row, at.cell.col});
    if (found == cells.end() || (found->second.value.is_empty() && !found->second.formula)) changed.push_back(at);
  }
  std::sort(changed.begin() + listed, changed.end(), less);
  std::inplace_merge(changed.begin(), changed.begin() + listed, changed.end(), less);
  changed.erase(std::unique(changed.begin(), changed.end(),
                            [&](const model::CellAddress& a, const model::CellAddress& b) { return key(a) == key(b); }),
                changed.end());
}

std::vector<model::CellAddress> settle_written_arrays(const FileArrays& file_arrays, model::WorkbookModel& model,
                                                      std::vector<model::CellAddress> edited,
                                                      bool typed_arrays_written,
                                                      std::vector<model::CellAddress>* emptied) {
  const std::vector<model::CellAddress> more = give_up_blocked_spill_areas(model, edited, typed_arrays_written, emptied);
  restore_file_arrays(file_arrays, model, edited);
  edited.insert(edited.end(), more.begin(), more.end());
  return edited;
}

}  // namespace cmx::session
