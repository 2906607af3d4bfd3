// How a write settles the array areas it meets: spills blocked or emptied, the file's arrays a write takes back.
#include <algorithm>
#include <cstddef>
#include <tuple>
#include <vector>

#include "formula/recalc/cell_eval.h"
#include "formula/text/static_refs.h"
#include "model/store_journal.h"
#include "session/edit_targets.h"
#include "session/file_arrays.h"
#include "session/set_cells.h"

namespace cmx::session {
namespace {

using Written = std::set<std::tuple<uint32_t, uint32_t, uint32_t>>;

// The anchors of the other arrays whose areas take a cell of `area`: what
// an array that gives `area` up left there, emptied on its cycle or its
// output, is theirs to fill. A small area looks its cells up, a large one
// reads the list of arrays.
std::vector<model::CellKey> arrays_meeting(const model::SheetModel& sheet, const model::CellKey& anchor,
                                           const model::CellRange& area) {
  std::set<model::CellKey> found;
  const uint64_t cells = uint64_t{area.end.row - area.start.row + 1} * (area.end.col - area.start.col + 1);
  if (cells > sheet.array_ranges.spanning_anchors().size()) {
    for (const model::CellKey& other : sheet.array_ranges.spanning_anchors()) {
      const model::CellRange range = formula::normalized_range(sheet.array_ranges.at(other));
      if (!(other == anchor) && range_intersection(range, area)) found.insert(other);
    }
  } else {
    const model::ArrayCover cover(sheet);
    for (uint32_t row = area.start.row; row <= area.end.row; ++row) {
      for (uint32_t col = area.start.col; col <= area.end.col; ++col) {
        cover.each_at(row, col, [&](const model::ArrayCover::Anchored& entry) {
          if (!(entry.first == anchor) && !(entry.second.start == entry.second.end)) found.insert(entry.first);
        });
      }
    }
  }
  return {found.begin(), found.end()};
}

// The array at `anchor` gives up `filled`, the area it filled: the values
// it left past its anchor go, but for cells written now and cells another
// array's area takes, and the arrays whose areas meet it evaluate again.
// Both go to `more`, the emptied cells to `emptied` too.
void give_up_area(model::WorkbookModel& model, uint32_t sheet_index, const model::CellKey& anchor,
                  const model::CellRange& filled, const Written& written, std::vector<model::CellAddress>& more,
                  std::vector<model::CellAddress>* emptied) {
  model::SheetModel& sheet = model.sheets[sheet_index];
  const model::CellRange area = formula::normalized_range(filled);
  // An area of its anchor alone meets no other past it.
  const std::vector<model::CellKey> meeting =
      area.start == area.end ? std::vector<model::CellKey>{} : arrays_meeting(sheet, anchor, area);
  const model::ArrayCover cover(sheet);
  auto taken_by_another = [&](const model::CellKey& cell) {
    bool taken = false;
    if (!meeting.empty()) {
      cover.each_at(cell.row, cell.col, [&](const model::ArrayCover::Anchored& entry) {
        taken = taken || !(entry.first == anchor);
      });
    }
    return taken;
  };
  std::vector<model::CellKey> outputs;
  uint64_t stored = 0;
  model::CellRangeIter iter(area, sheet.cells);
  while (auto item = model::cell_range_iter_next(iter)) {
    ++stored;
    const model::CellKey cell{item->ref.row, item->ref.col};
    if (cell == anchor || item->cell->formula || item->cell->value.is_empty()) continue;
    if (!written.contains({sheet_index, cell.row, cell.col}) && !taken_by_another(cell)) outputs.push_back(cell);
  }
  // The area blocked other spills as content does, its empty cells too
  // (kept emptied on a cycle): those are edited, so that a spill they
  // blocked goes again.
  if (stored < uint64_t{area.end.row - area.start.row + 1} * (area.end.col - area.start.col + 1)) {
    for (uint32_t row = area.start.row; row <= area.end.row; ++row) {
      for (uint32_t col = area.start.col; col <= area.end.col; ++col) {
        if (!sheet.cells.contains(model::CellKey{row, col})) {
          more.push_back(model::CellAddress{sheet_index, model::CellRef{row, col}});
        }
      }
    }
  }
  for (const model::CellKey& cell : outputs) {
    formula::store_cell_value(model.sheets, formula::CellKey{sheet_index, cell.row, cell.col}, {});
    more.push_back(model::CellAddress{sheet_index, model::CellRef{cell.row, cell.col}});
    if (emptied != nullptr) emptied->push_back(more.back());
  }
  for (const model::CellKey& other : meeting) {
    more.push_back(model::CellAddress{sheet_index, model::CellRef{other.row, other.col}});
  }
}

}  // namespace

// A value typed into a dynamic array's spill area stays: the spill gives its
// area up but for its anchor, and its next evaluation finds the value in its
// way (#SPILL!) until the cell is cleared. Answers the cells to calculate
// besides the edited ones: those anchors and the spilled cells emptied.
std::vector<model::CellAddress> give_up_blocked_spill_areas(model::WorkbookModel& model,
                                                            const std::vector<model::CellAddress>& edited,
                                                            bool typed_arrays_written,
                                                            std::vector<model::CellAddress>* emptied) {
  std::vector<model::CellAddress> more;
  Written written_now;
  auto note_written = [&] {
    if (written_now.empty()) {
      for (const model::CellAddress& e : edited) written_now.emplace(e.sheet, e.cell.row, e.cell.col);
    }
  };
  // An array whose anchor lost its formula goes, and the values its
  // evaluation left in the rest of its range go with it (but for cells
  // written now): they are its output, not content.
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
    note_written();
    give_up_area(model, at.sheet, key, *filled, written_now, more, emptied);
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
    if (!covering.empty()) note_written();
    for (const model::ArrayCover::Anchored& entry : covering) {
      const model::CellKey anchor = entry.first;
      give_up_area(model, at.sheet, anchor, entry.second, written_now, more, emptied);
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
