// The legacy array formulas as read from the file, restored whole when an undo or a peer brings their formula back.
#include "session/file_arrays.h"

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

#include "model/ascending_seek.h"

namespace cmx::session {
namespace {

bool meets(const model::CellRange& a, const model::CellRange& b) {
  return a.start.row <= b.end.row && b.start.row <= a.end.row && a.start.col <= b.end.col && b.start.col <= a.end.col;
}

bool key_inside(const model::CellRange& range, const model::CellKey& key) {
  return range.start.row <= key.row && key.row <= range.end.row && range.start.col <= key.col &&
         key.col <= range.end.col;
}

template <typename Entry>
const Entry* find_anchor(const std::vector<Entry>& entries, const model::CellKey& anchor) {
  const auto it = std::lower_bound(entries.begin(), entries.end(), anchor,
                                   [](const Entry& entry, const model::CellKey& key) { return entry.anchor < key; });
  return it != entries.end() && it->anchor == anchor ? &*it : nullptr;
}

}  // namespace

void SheetFileArrays::add(const model::CellKey& anchor, const model::CellRange& range,
                          const model::CellFormula& formula) {
  if (range == model::one_cell_range(anchor)) {
    own_.push_back(Own{anchor, formula});
  } else {
    spanning_.push_back(Spanning{anchor, range, formula});
  }
}

void SheetFileArrays::reserve(size_t own, size_t spanning) {
  own_.reserve(own);
  spanning_.reserve(spanning);
}

void SheetFileArrays::settle() {
  // Room reserved for anchors without a formula is a little at most: the
  // copy a shrink makes costs more than it gives back.
  auto settle = [](auto& entries) {
    if (entries.capacity() - entries.size() > entries.size() / 8) entries.shrink_to_fit();
  };
  settle(own_);
  settle(spanning_);
}

std::optional<SheetFileArrays::Found> SheetFileArrays::find(const model::CellKey& anchor) const {
  if (const Own* own = find_anchor(own_, anchor)) return Found{model::one_cell_range(anchor), &own->formula};
  if (const Spanning* spanning = find_anchor(spanning_, anchor)) return Found{spanning->range, &spanning->formula};
  return std::nullopt;
}

FileArrays file_arrays_of(const model::WorkbookModel& workbook) {
  FileArrays arrays(workbook.sheets.size());
  for (size_t i = 0; i < workbook.sheets.size(); ++i) {
    const model::SheetModel& sheet = workbook.sheets[i];
    const model::ArrayRanges& ranges = sheet.array_ranges;
    // Each kind in ascending order on its own, into room made to measure:
    // most arrays are lookups over their own cell.
    arrays[i].reserve(ranges.own_anchors().size(), ranges.spanning_ranges().size());
    model::AscendingSeek own_cells(sheet.cells);
    for (const model::CellKey& anchor : ranges.own_anchors()) {
      const model::SheetCell* cell = own_cells.find(anchor);
      if (cell == nullptr || !cell->formula) continue;
      arrays[i].add(anchor, model::one_cell_range(anchor), cell->formula);
    }
    model::AscendingSeek spanning_cells(sheet.cells);
    for (const auto& [anchor, range] : ranges.spanning_ranges()) {
      const model::SheetCell* cell = spanning_cells.find(anchor);
      if (cell == nullptr || !cell->formula) continue;
      arrays[i].add(anchor, range, cell->formula);
    }
    arrays[i].settle();
  }
  return arrays;
}

void restore_file_arrays(const FileArrays& arrays, model::WorkbookModel& workbook,
                         const std::vector<model::CellAddress>& edited) {
  for (const model::CellAddress& at : edited) {
    if (at.sheet >= arrays.size() || at.sheet >= workbook.sheets.size() || arrays[at.sheet].empty()) continue;
    const model::CellKey key{at.cell.row, at.cell.col};
    const std::optional<SheetFileArrays::Found> known = arrays[at.sheet].find(key);
    if (!known) continue;
    model::SheetModel& sheet = workbook.sheets[at.sheet];
    const auto cell = sheet.cells.find(key);
    if (cell == sheet.cells.end() || !cell->second.formula || cell->second.typed_array ||
        !(cell->second.formula == *known->formula) || sheet.array_ranges.contains(key)) {
      continue;
    }
    // Another array reaching in from outside keeps the range; a typed
    // formula inside it is content, which blocks it as below.
    bool taken = false;
    for (const auto& [anchor, range] : sheet.array_ranges) {
      if (meets(range, known->range) && !key_inside(known->range, anchor)) {
        taken = true;
        break;
      }
    }
    if (taken) continue;
    // Content in its range blocks it, as a value typed into a spill area
    // does: the anchor alone holds the array then, and shows #SPILL!.
    bool blocked = false;
    model::CellRangeIter iter(known->range, sheet.cells);
    while (auto item = model::cell_range_iter_next(iter)) {
      if (item->ref.row == key.row && item->ref.col == key.col) continue;
      if (item->cell->formula || !item->cell->value.is_empty()) {
        blocked = true;
        break;
      }
    }
    sheet.array_ranges.emplace(key, blocked ? model::one_cell_range(key) : known->range);
  }
}

void restore_carried_arrays(const ops::Batch& step, model::WorkbookModel& workbook,
                            const std::vector<model::CellAddress>& edited) {
  std::map<uint32_t, std::map<model::CellKey, const ops::SetCell*>> carried;
  for (const ops::WorkbookOp& op : step) {
    const auto* set = std::get_if<ops::SetCell>(&op);
    if (set == nullptr || set->style_only || set->array.empty() || !set->cell.formula) continue;
    if (set->address.sheet >= workbook.sheets.size()) continue;
    carried[set->address.sheet].insert_or_assign(model::CellKey{set->address.cell.row, set->address.cell.col}, set);
  }
  if (carried.empty()) return;
  FileArrays arrays(workbook.sheets.size());
  for (const auto& [sheet, anchors] : carried) {
    // In key order, so each kind comes in ascending order.
    for (const auto& [anchor, set] : anchors) {
      arrays[sheet].add(anchor, set->array.range_from(anchor), set->cell.formula);
    }
  }
  restore_file_arrays(arrays, workbook, edited);
}

FileArrays file_arrays_after(const FileArrays& before, const model::WorkbookModel& workbook,
                             const CellFollower& follow) {
  using Entry = std::pair<model::CellRange, model::CellFormula>;
  std::vector<std::map<model::CellKey, Entry>> kept(workbook.sheets.size());
  // Whether the array anchored there stands, its formula then being its own.
  auto stands = [&](uint32_t sheet, const model::CellKey& key) -> const model::SheetCell* {
    const model::SheetModel& held = workbook.sheets[sheet];
    if (!held.array_ranges.contains(key)) return nullptr;
    const auto cell = held.cells.find(key);
    return cell == held.cells.end() || !cell->second.formula ? nullptr : &cell->second;
  };
  for (uint32_t sheet = 0; sheet < before.size(); ++sheet) {
    before[sheet].each([&](const model::CellKey& anchor, const model::CellRange& range,
                           const model::CellFormula& formula) {
      const std::optional<model::CellAddress> to =
          follow(model::CellAddress{sheet, model::CellRef{anchor.row, anchor.col}});
      if (!to || to->sheet >= workbook.sheets.size()) return;
      const model::CellKey key{to->cell.row, to->cell.col};
      // The step moves a whole array, which no edit may cut through.
      model::CellRange moved = range;
      moved.start.row = range.start.row - anchor.row + key.row;
      moved.end.row = range.end.row - anchor.row + key.row;
      moved.start.col = range.start.col - anchor.col + key.col;
      moved.end.col = range.end.col - anchor.col + key.col;
      const model::SheetCell* cell = stands(to->sheet, key);
      kept[to->sheet].insert_or_assign(key, Entry{moved, cell ? cell->formula : formula});
    });
  }
  for (uint32_t sheet = 0; sheet < workbook.sheets.size(); ++sheet) {
    workbook.sheets[sheet].stored_array_ranges.each([&](const model::CellKey& anchor, const model::CellRange& range) {
      if (kept[sheet].contains(anchor)) return;
      if (const model::SheetCell* cell = stands(sheet, anchor)) kept[sheet].emplace(anchor, Entry{range, cell->formula});
    });
  }
  FileArrays arrays(workbook.sheets.size());
  for (uint32_t sheet = 0; sheet < workbook.sheets.size(); ++sheet) {
    // In key order, so each kind comes in ascending order.
    for (const auto& [anchor, entry] : kept[sheet]) arrays[sheet].add(anchor, entry.first, entry.second);
    arrays[sheet].settle();
  }
  return arrays;
}

}  // namespace cmx::session
