// Shifting a sheet's stored cells and array anchors for inserted or deleted rows and columns.
#include "model/cell_moves.h"

#include <algorithm>

#include "base/result.h"

namespace cmx::model {

namespace {

bool moves_rows(StructuralKind kind) {
  return kind == StructuralKind::InsertRows || kind == StructuralKind::DeleteRows;
}

// The new index of one row or column, or absent when it leaves the grid.
std::optional<uint32_t> shifted_index(const StructuralShift& shift, uint32_t index, uint32_t limit) {
  if (index < shift.at) return index;
  const uint64_t count = shift.count;
  switch (shift.kind) {
    case StructuralKind::InsertRows:
    case StructuralKind::InsertColumns:
      if (index + count >= limit) return std::nullopt;
      return static_cast<uint32_t>(index + count);
    case StructuralKind::DeleteRows:
    case StructuralKind::DeleteColumns:
      // In 64 bits the band's end cannot wrap.
      if (index < shift.at + count) return std::nullopt;
      return static_cast<uint32_t>(index - count);
  }
  return index;
}

template <typename Visit>
void each_range(const ArrayRanges& ranges, Visit&& visit) {
  for (const auto& [key, range] : ranges) visit(key, range);
}

template <typename Visit>
void each_range(const StoredArrayRanges& ranges, Visit&& visit) {
  ranges.each(visit);
}

// The last row or column of an array's area (`end`, along the edit's axis)
// after the edit: the area grows by lines inserted inside it and shrinks by
// lines deleted from it, as the cells in it move, so that it never takes in
// a cell that moved into it from outside. Its anchor stands.
uint32_t shifted_area_end(const StructuralShift& shift, uint32_t end, uint32_t limit) {
  if (end < shift.at) return end;
  if (shift.kind == StructuralKind::InsertRows || shift.kind == StructuralKind::InsertColumns) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{end} + shift.count, limit - 1));
  }
  if (uint64_t{end} < uint64_t{shift.at} + shift.count) return shift.at - 1;
  return end - shift.count;
}

template <typename Ranges>
void shift_array_ranges(Ranges& ranges, const StructuralShift& shift,
                        std::vector<std::pair<CellKey, CellRange>>* taken) {
  if (ranges.empty()) return;
  Ranges moved;
  const bool rows = moves_rows(shift.kind);
  each_range(ranges, [&](const CellKey& key, const CellRange& range) {
    std::optional<CellKey> anchor = shifted_cell_key(shift, key);
    if (!anchor) {
      if (taken != nullptr) taken->emplace_back(key, range);
      return;
    }
    const uint32_t height = range.end.row >= range.start.row ? range.end.row - range.start.row : 0;
    const uint32_t width = range.end.col >= range.start.col ? range.end.col - range.start.col : 0;
    CellRange out;
    out.start = CellRef{anchor->row, anchor->col, false, false};
    out.end = CellRef{rows ? shifted_area_end(shift, key.row + height, MAX_ROWS) : key.row,
                      rows ? key.col : shifted_area_end(shift, key.col + width, MAX_COLS), false, false};
    // An area a deletion cut into goes back whole with its undo (an
    // insertion's undo, a deletion of the lines it added, shrinks it back).
    const bool resized = rows ? out.end.row - out.start.row != height : out.end.col - out.start.col != width;
    const bool deletes = shift.kind == StructuralKind::DeleteRows || shift.kind == StructuralKind::DeleteColumns;
    if (resized && deletes && taken != nullptr) taken->emplace_back(key, range);
    if (rows) {
      out.end.col = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{anchor->col} + width, MAX_COLS - 1));
    } else {
      out.end.row = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{anchor->row} + height, MAX_ROWS - 1));
    }
    moved.insert_or_assign(*anchor, out);
  });
  ranges = std::move(moved);
}

}  // namespace

std::optional<CellKey> shifted_cell_key(const StructuralShift& shift, CellKey key) {
  if (moves_rows(shift.kind)) {
    std::optional<uint32_t> row = shifted_index(shift, key.row, MAX_ROWS);
    if (!row) return std::nullopt;
    return CellKey{*row, key.col};
  }
  std::optional<uint32_t> col = shifted_index(shift, key.col, MAX_COLS);
  if (!col) return std::nullopt;
  return CellKey{key.row, *col};
}

namespace {

using RemovedCells = std::vector<std::pair<CellRef, SheetCell>>;

void take_out(RemovedCells& removed, CellKey key, SheetCell& cell) {
  removed.emplace_back(CellRef{key.row, key.col, false, false}, std::move(cell));
}

// Moves the cells from `first` on by `to`: they keep their order and land
// after every key before `first`, so the tail is rebuilt in one pass and
// appended again. Empty records met are dropped.
template <typename NewKey>
void replace_tail(CellMap& cells, CellMap::iterator first, NewKey to, RemovedCells& removed) {
  CellMap moved;
  for (auto it = first; it != cells.end(); ++it) {
    if (is_empty_record(it->second)) continue;
    std::optional<CellKey> key = to(it);
    if (key) {
      moved.emplace_hint(moved.end(), *key, std::move(it->second));
    } else {
      take_out(removed, it->first, it->second);
    }
  }
  if (first == cells.begin()) {
    // Everything moves: the new map takes the old one's place whole.
    cells = std::move(moved);
    return;
  }
  cells.erase(first, cells.end());
  for (auto& [key, cell] : moved) cells.emplace_hint(cells.end(), key, std::move(cell));
}

// Column edits move cells of many rows, interleaved with cells that stay.
// A plan finds whether the changed cells still form the map's tail (then the
// tail is replaced); otherwise the whole map is rebuilt in key order.
void shift_columns(CellMap& cells, const StructuralShift& shift, RemovedCells& removed) {
  for (auto it = cells.begin(); it != cells.end();) {
    it = is_empty_record(it->second) ? cells.erase(it) : std::next(it);
  }
  struct PlanEntry {
    CellKey from;
    std::optional<CellKey> to;
  };
  std::vector<PlanEntry> plan;
  auto split = cells.end();
  bool unchanged_after_split = false;
  std::optional<CellKey> lowest_new;
  for (auto it = cells.begin(); it != cells.end(); ++it) {
    std::optional<CellKey> to = shifted_cell_key(shift, it->first);
    if (to == it->first) {
      if (split != cells.end()) unchanged_after_split = true;
      continue;
    }
    if (split == cells.end()) split = it;
    if (to && (!lowest_new || *to < *lowest_new)) lowest_new = to;
    plan.push_back(PlanEntry{it->first, to});
  }
  if (plan.empty()) return;

  const bool after_kept = split == cells.begin() || !lowest_new || std::prev(split)->first < *lowest_new;
  if (!unchanged_after_split && after_kept) {
    size_t step = 0;
    replace_tail(cells, split, [&](CellMap::iterator) {
      if (step >= plan.size()) fail_invariant("plan covers every split-off cell");
      return plan[step++].to;
    }, removed);
    return;
  }
  CellMap old = std::move(cells);
  cells.clear();
  for (auto& [key, cell] : old) {
    std::optional<CellKey> to = shifted_cell_key(shift, key);
    if (!to) {
      take_out(removed, key, cell);
    } else {
      // Kept keys keep their order, so each lands at the end.
      cells.emplace_hint(cells.end(), *to, std::move(cell));
    }
  }
}

}  // namespace

namespace {

void sort_by_anchor(std::vector<std::pair<CellKey, CellRange>>& anchored) {
  std::sort(anchored.begin(), anchored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

TakenArrays arrays_of(const SheetModel& sheet) {
  TakenArrays arrays;
  each_range(sheet.array_ranges,
             [&](const CellKey& key, const CellRange& range) { arrays.ranges.emplace_back(key, range); });
  each_range(sheet.stored_array_ranges,
             [&](const CellKey& key, const CellRange& range) { arrays.stored.emplace_back(key, range); });
  // The stored ranges are walked in no set order: sorted, two takings of
  // one sheet compare equal.
  sort_by_anchor(arrays.stored);
  return arrays;
}

void put_back_arrays(SheetModel& sheet, const TakenArrays& arrays) {
  for (const auto& [key, range] : arrays.ranges) sheet.array_ranges.insert_or_assign(key, range);
  for (const auto& [key, range] : arrays.stored) sheet.stored_array_ranges.insert_or_assign(key, range);
}

std::vector<std::pair<CellRef, SheetCell>> shift_cells_for_structural_op(SheetModel& sheet,
                                                                         const StructuralShift& shift,
                                                                         TakenArrays* taken) {
  shift_array_ranges(sheet.array_ranges, shift, taken ? &taken->ranges : nullptr);
  shift_array_ranges(sheet.stored_array_ranges, shift, taken ? &taken->stored : nullptr);
  if (taken != nullptr) sort_by_anchor(taken->stored);
  RemovedCells removed;
  CellMap& cells = sheet.cells;
  if (shift.kind == StructuralKind::InsertColumns || shift.kind == StructuralKind::DeleteColumns) {
    shift_columns(cells, shift, removed);
    return removed;
  }
  // A row edit leaves every key above `at` where it is and moves or removes
  // every key from `at` on; empty records are never stored, and those met
  // are dropped.
  auto first = cells.lower_bound(CellKey{shift.at, 0});
  if (shift.count == 0) {
    for (auto it = first; it != cells.end();) it = is_empty_record(it->second) ? cells.erase(it) : std::next(it);
    return removed;
  }
  replace_tail(cells, first, [&](CellMap::iterator it) { return shifted_cell_key(shift, it->first); }, removed);
  return removed;
}

}  // namespace cmx::model
