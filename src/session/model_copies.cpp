// Copying and comparing workbook models, and carrying cached results and array ranges into a rebuilt model.
#include "session/model_copies.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "model/array_cover.h"
#include "model/style_equality.h"

namespace cmx::session {
namespace {

// Array ranges and the row and column styles are not compared here, so two sheets that differ only
// in those count as equal. Cached results do count, since they are part of the cells.
bool sheets_equal_for_cells(const model::SheetModel& a, const model::SheetModel& b) {
  // CellValue and the widths compare with ==: numbers numerically.
  return a.name == b.name && a.merges == b.merges && a.col_widths == b.col_widths &&
         a.row_heights == b.row_heights && a.cells == b.cells;
}

}  // namespace

bool same_formula(const model::SheetCell& a, const model::SheetCell& b) {
  // The formulas' own comparison: a text or fill both share is equal
  // without rendering it.
  return a.typed_array == b.typed_array && a.formula == b.formula;
}

model::WorkbookModel clone_workbook_model(const model::WorkbookModel& workbook) {
  // The lookup caches' copy constructor leaves them empty.
  return workbook;
}

// Builds a partial copy that keeps the sheet count, order and names of `live`, so a sheet index or
// a cell address means the same in both. With three sheets and one area on index 2, sheets 0 and 1
// come out with a name and nothing else. Merges, sizes, array ranges and shared strings stay
// behind. Each index in `areas` must exist in `live`; it is not checked.
model::WorkbookModel frame_of_areas(const model::WorkbookModel& live,
                                    std::span<const std::pair<uint32_t, model::CellRange>> areas) {
  model::WorkbookModel frame;
  frame.styles = live.styles;
  frame.date_system = live.date_system;
  frame.placeholder_results = live.placeholder_results;
  frame.tables = live.tables;
  frame.sheets.resize(live.sheets.size());
  std::vector<bool> framed(live.sheets.size(), false);
  for (size_t index = 0; index < live.sheets.size(); ++index) frame.sheets[index].name = live.sheets[index].name;
  for (const auto& [index, range] : areas) {
    const model::SheetModel& sheet = live.sheets[index];
    model::SheetModel& part = frame.sheets[index];
    // Several areas may lie on one sheet; its row and column styles are copied with the first of
    // them only.
    if (!framed[index]) {
      framed[index] = true;
      part.column_styles = sheet.column_styles;
      part.row_styles = sheet.row_styles;
    }
    model::CellRangeIter cells(range, sheet.cells);
    while (const std::optional<model::CellRangeItem> item = model::cell_range_iter_next(cells)) {
      // Overlapping areas meet the same cell again and simply assign the same content.
      part.cells.insert_or_assign(model::CellKey{item->ref.row, item->ref.col}, *item->cell);
    }
  }
  return frame;
}

// Sheets are paired by position, so the same sheets in another order are unequal. The size check
// has to precede the loop, which indexes both lists with one counter. Tables are not compared.
bool workbook_models_equal(const model::WorkbookModel& a, const model::WorkbookModel& b) {
  if (a.date_system != b.date_system || a.shared_strings != b.shared_strings) return false;
  if (!model::stylesheet_eq(a.styles, b.styles) || a.sheets.size() != b.sheets.size()) return false;
  for (size_t idx = 0; idx < a.sheets.size(); ++idx) {
    if (!sheets_equal_for_cells(a.sheets[idx], b.sheets[idx])) return false;
  }
  return true;
}

bool workbook_model_eq(const model::WorkbookModel& a, const model::WorkbookModel& b) {
  return model::workbook_eq(a, b);
}

// Pairs sheets by index, not by name, and leaves those beyond the shorter list alone. If the live
// A1 holds =B1+1 with result 5, a target A1 with =B1+1 takes the 5, while one with =B1+2 keeps the
// value it has.
void refresh_formula_cache_targets(const std::vector<model::SheetModel>& live,
                                   std::vector<model::SheetModel>& target) {
  const size_t count = std::min(live.size(), target.size());
  for (size_t sheet_idx = 0; sheet_idx < count; ++sheet_idx) {
    const model::CellMap& live_cells = live[sheet_idx].cells;
    for (auto& [key, cell] : target[sheet_idx].cells) {
      if (!cell.formula) continue;
      const auto found = live_cells.find(key);
      if (found != live_cells.end() && same_formula(found->second, cell)) cell.value = found->second.value;
    }
  }
}

void copy_sheets_for_staging(const std::vector<model::SheetModel>& live, std::vector<model::SheetModel>& target) {
  const size_t count = std::min(live.size(), target.size());
  for (size_t sheet_idx = 0; sheet_idx < count; ++sheet_idx) {
    const model::SheetModel& from = live[sheet_idx];
    model::SheetModel& to = target[sheet_idx];
    // The document does not carry the file's row formats: a projection
    // takes them from the sheet of the same name, so new cells on a replica
    // take their row's format as on a plain workbook.
    if (to.row_styles.empty() && from.name == to.name) to.row_styles = from.row_styles;
    // Nor the ranges the file gave its arrays.
    if (to.stored_array_ranges.empty() && from.name == to.name) to.stored_array_ranges = from.stored_array_ranges;
    // A range moves over only while its anchor still holds the same formula on both sides. An
    // anchor that was cleared or given other content gets no range from here, so the array does
    // not outlive its formula.
    for (const auto& [anchor, range] : from.array_ranges) {
      const auto target_cell = to.cells.find(anchor);
      const auto live_cell = from.cells.find(anchor);
      if (target_cell == to.cells.end() || live_cell == from.cells.end()) continue;
      if (!target_cell->second.formula || !same_formula(target_cell->second, live_cell->second)) continue;
      to.array_ranges.insert_or_assign(anchor, range);
    }
  }
}

bool same_cell_content(const model::SheetCell& a, const model::SheetCell& b) {
  // CellValue compares numbers as doubles, texts by their bytes.
  return a.value == b.value && same_formula(a, b) && a.style == b.style;
}

namespace {

// Every cell stored in one map only, or whose value, formula or style
// differs, in key order, at `sheet`.
void list_changed_cells(const model::CellMap& a, const model::CellMap& b, uint32_t sheet,
                        std::vector<model::CellAddress>& changed) {
  auto push = [&](const model::CellKey& key) {
    changed.push_back(model::CellAddress{sheet, model::CellRef{key.row, key.col}});
  };
  // One merge walk over both maps in key order.
  auto left = a.begin();
  auto right = b.begin();
  while (left != a.end() || right != b.end()) {
    // The walk relies on both maps iterating in ascending key order. For keys 1, 3 on the left and
    // 1, 2 on the right, the 1s are compared, then 2 is listed from the right and 3 from the left.
    if (right == b.end() || (left != a.end() && left->first < right->first)) {
      push(left->first);
      ++left;
    } else if (left == a.end() || right->first < left->first) {
      push(right->first);
      ++right;
    } else {
      if (!same_cell_content(left->second, right->second)) push(left->first);
      ++left;
      ++right;
    }
  }
}

}  // namespace

// Compares sheets index by index; a sheet that only one side has is held against an empty map, so
// all its cells are listed. The result is ordered by sheet, then key. A new formula result or a
// new style is enough to list a cell.
std::vector<model::CellAddress> changed_cells_between(const std::vector<model::SheetModel>& before,
                                                      const std::vector<model::SheetModel>& after) {
  std::vector<model::CellAddress> changed;
  static const model::CellMap kNone;
  const size_t sheets = std::max(before.size(), after.size());
  for (size_t sheet = 0; sheet < sheets; ++sheet) {
    list_changed_cells(sheet < before.size() ? before[sheet].cells : kNone,
                       sheet < after.size() ? after[sheet].cells : kNone, static_cast<uint32_t>(sheet), changed);
  }
  return changed;
}

std::vector<model::CellAddress> changed_cells_of_step(const std::vector<model::SheetModel>& before,
                                                      const std::vector<model::SheetModel>& after) {
  // With equal counts the positions are taken to match. Otherwise a sheet came or went and the
  // indices shifted, so sheets are matched by name: going from S1, S2 to S1, New, S2, index 2 is
  // compared with the old index 1. Addresses refer to `after`, and cells of a removed sheet are
  // not listed.
  if (before.size() == after.size()) return changed_cells_between(before, after);
  std::vector<model::CellAddress> changed;
  static const model::CellMap kNone;
  for (size_t sheet = 0; sheet < after.size(); ++sheet) {
    const std::optional<uint32_t> was = model::find_sheet_index_ci(before, after[sheet].name);
    list_changed_cells(was ? before[*was].cells : kNone, after[sheet].cells, static_cast<uint32_t>(sheet), changed);
  }
  return changed;
}

// Narrows the changed cells to those whose content was written, dropping new results and pure
// style changes, then adds writes that a comparison of values cannot see. The list comes back in
// address order without duplicates.
std::vector<model::CellAddress> rewritten_cells_between(const std::vector<model::SheetModel>& before,
                                                        const std::vector<model::SheetModel>& after) {
  std::vector<model::CellAddress> cells = changed_cells_between(before, after);
  static const model::SheetCell kEmpty;
  auto cell_at = [](const std::vector<model::SheetModel>& sheets, const model::CellAddress& at) {
    if (at.sheet >= sheets.size()) return &kEmpty;
    const auto found = sheets[at.sheet].cells.find(model::CellKey{at.cell.row, at.cell.col});
    return found == sheets[at.sheet].cells.end() ? &kEmpty : &found->second;
  };
  // A sheet's cover is built from its state before the step, at the first cell that needs it, and
  // reused for the rest.
  std::map<uint32_t, model::ArrayCover> covers;
  std::erase_if(cells, [&](const model::CellAddress& at) {
    if (at.sheet >= before.size() || at.sheet >= after.size()) return false;
    const model::SheetCell* was = cell_at(before, at);
    const model::SheetCell* now = cell_at(after, at);
    const model::SheetModel& sheet = before[at.sheet];
    // Here the old value was an array's output. If A2 showed 7 from an array at A1 and is now
    // empty, only the output is missing and nothing was written; if it now holds 9 or a formula,
    // it stays listed.
    if (!sheet.array_ranges.empty() &&
        model::holds_spilled_value(sheet, at.cell.row, at.cell.col, covers.try_emplace(at.sheet, sheet).first->second)) {
      return now->value.is_empty() && !now->formula;
    }
    // A formula's value is a result, not content.
    if (was->formula || now->formula) return same_formula(*was, *now);
    // Equal values at this point mean that only the style differed.
    return was->value == now->value;
  });
  // Content written over an array's output is a write even where it equals
  // the output.
  const size_t sheets = std::min(before.size(), after.size());
  bool added = false;
  // This pass needs an `after` that does not carry array outputs itself, since an output found
  // unchanged there would be taken for a write.
  for (uint32_t index = 0; index < sheets; ++index) {
    const model::SheetModel& sheet = before[index];
    for (const auto& [anchor, range] : sheet.array_ranges) {
      model::CellRangeIter iter(range, after[index].cells);
      while (auto item = model::cell_range_iter_next(iter)) {
        const model::CellKey key{item->ref.row, item->ref.col};
        if (key == anchor || (!item->cell->formula && item->cell->value.is_empty())) continue;
        const auto was = sheet.cells.find(key);
        // A value that is new or different was already listed by the first pass, and a cell that
        // had its own formula was not an output.
        if (was == sheet.cells.end() || was->second.formula || !(was->second.value == item->cell->value)) continue;
        cells.push_back(model::CellAddress{index, model::CellRef{key.row, key.col}});
        added = true;
      }
    }
  }
  // Appended cells break the order, and one can be there twice, for example when the write also
  // changed its style or when two ranges overlap.
  if (added) {
    auto key = [](const model::CellAddress& a) { return std::tuple(a.sheet, a.cell.row, a.cell.col); };
    std::sort(cells.begin(), cells.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    cells.erase(std::unique(cells.begin(), cells.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                cells.end());
  }
  return cells;
}

}  // namespace cmx::session
