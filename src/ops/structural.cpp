// Inserting and deleting rows and columns: the workbook-wide rewrites, then the sheet's grid, sizes and merges.
#include "ops/structural.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ops/apply.h"
#include "ops/formula_rewrite.h"
#include "ops/names_links_charts.h"
#include "ops/ref_shift.h"
#include "ops/table_follow.h"

namespace cmx::ops {

namespace {

using model::StructuralKind;

// A deletion's inverse fills again the arrays it took out.
// Tables that moved are put back as they stood.
WorkbookOp inverse_step(SheetId sheet, const StructuralShift& shift, model::TakenArrays taken,
                        std::optional<std::vector<model::WorkbookTable>> tables) {
  // Each kind turns into its opposite over the same position and count: InsertRows at 3 with count
  // 2 is undone by DeleteRows at 3 with count 2. Only the insertions carry `taken`, because an
  // insertion opens empty space that the deleted arrays must fill again, while undoing an
  // insertion has nothing to refill.
  switch (shift.kind) {
    case StructuralKind::InsertRows: return DeleteRows{sheet, shift.at, shift.count, std::move(tables)};
    case StructuralKind::DeleteRows:
      return InsertRows{sheet, shift.at, shift.count, std::move(taken), std::move(tables)};
    case StructuralKind::InsertColumns: return DeleteColumns{sheet, shift.at, shift.count, std::move(tables)};
    case StructuralKind::DeleteColumns:
      return InsertColumns{sheet, shift.at, shift.count, std::move(taken), std::move(tables)};
  }
  return InsertRows{sheet, shift.at, shift.count};
}

// Moves the keys of a row-height or column-width map. Entries deleted, or
// pushed past the grid by an insert, are handed back in key order.
template <typename Value>
std::vector<std::pair<uint32_t, Value>> shift_sizes(std::map<uint32_t, Value>& sizes, const StructuralShift& shift,
                                                    uint32_t grid) {
  // Stays empty when nothing is deleted or pushed out, so the caller adds no restore steps for it.
  std::vector<std::pair<uint32_t, Value>> removed;
  if (sizes.empty() || shift.count == 0) return removed;
  std::map<uint32_t, Value> moved;
  const uint32_t end = band_end(shift);
  // The map is read in ascending key order and shifting keeps that order, so the end of `moved` is
  // the right hint for each entry that stays.
  for (const auto& [key, value] : sizes) {
    if (key < shift.at) {
      moved.emplace_hint(moved.end(), key, value);
    } else if (is_insert(shift.kind)) {
      // The sum is taken in 64 bits because a 32-bit key plus a large count could wrap and land on
      // a low row or column.
      const uint64_t to = uint64_t{key} + shift.count;
      // Nothing past the grid may be saved; the entry returns on undo.
      if (to >= grid) {
        removed.emplace_back(key, value);
      } else {
        moved.emplace_hint(moved.end(), static_cast<uint32_t>(to), value);
      }
    } else if (key < end) {
      removed.emplace_back(key, value);
    } else {
      // Entries behind the deleted band close the gap. With at 3, count 2 and end 5, key 2 stays,
      // keys 3 and 4 are handed back, and key 5 becomes 3.
      moved.emplace_hint(moved.end(), key - shift.count, value);
    }
  }
  sizes = std::move(moved);
  return removed;
}

void shift_column_styles(std::vector<model::ColumnStyle>& runs, const StructuralShift& shift) {
  constexpr uint32_t kLastCol = model::MAX_COLS - 1;
  auto held = [](uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, kLastCol)); };
  if (is_insert(shift.kind)) {
    for (model::ColumnStyle& run : runs) {
      // Both ends of a run are inclusive. A run wholly before the insertion stays, and one that
      // spans it widens: for columns 2 to 5 with two inserted at 4, `first` stays 2 and `last`
      // becomes 7.
      if (run.last < shift.at) continue;
      run.last = held(uint64_t{run.last} + shift.count);
      if (run.first >= shift.at) run.first = held(uint64_t{run.first} + shift.count);
    }
    return;
  }
  const uint32_t end = band_end(shift);
  // Runs wholly inside the deleted band must go before the ends are adjusted. What remains reaches
  // outside the band, so a run whose `last` lies in the band starts before shift.at, and `shift.at
  // - 1` below cannot wrap even for a deletion at column 0.
  std::erase_if(runs, [&](const model::ColumnStyle& run) { return run.first >= shift.at && run.last < end; });
  for (model::ColumnStyle& run : runs) {
    if (run.first >= end) {
      run.first -= shift.count;
    } else if (run.first >= shift.at) {
      // The run starts inside the band and ends behind it, so its surviving part begins where the
      // gap closes. Deleting columns 3 and 4 turns a run of 4 to 8 into 3 to 6.
      run.first = shift.at;
    }
    if (run.last >= end) {
      run.last -= shift.count;
    } else if (run.last >= shift.at) {
      run.last = shift.at - 1;
    }
  }
}

// Merges that survive grow or shrink with the edit; those a delete cuts
// into are handed back as they were, with their places in the list.
std::vector<std::pair<uint32_t, model::CellRange>> shift_merges(std::vector<model::CellRange>& merges,
                                                                const StructuralShift& shift) {
  std::vector<std::pair<uint32_t, model::CellRange>> removed;
  std::vector<model::CellRange> kept;
  kept.reserve(merges.size());
  const bool rows = shifts_rows(shift.kind);
  const uint64_t grid = rows ? model::MAX_ROWS : model::MAX_COLS;
  const uint32_t end = band_end(shift);
  for (size_t index = 0; index < merges.size(); ++index) {
    const model::CellRange& merge = merges[index];
    // Gives the new place of one end of the merge, or nothing when that end is deleted or leaves
    // the grid. A deletion strictly between the two ends just shrinks the merge: rows 2 to 8
    // without rows 4 and 5 become 2 to 6.
    auto bound = [&](uint32_t value) -> std::optional<uint32_t> {
      if (value < shift.at) return value;
      if (is_insert(shift.kind)) {
        const uint64_t to = uint64_t{value} + shift.count;
        if (to >= grid) return std::nullopt;
        return static_cast<uint32_t>(to);
      }
      if (value < end) return std::nullopt;
      return value - shift.count;
    };
    model::CellRef start = merge.start;
    model::CellRef stop = merge.end;
    auto a = bound(rows ? start.row : start.col);
    auto b = bound(rows ? stop.row : stop.col);
    if (!a || !b) {
      // The index counts places in the list as it was before the edit, and entries are added in
      // ascending order, so putting them back one after another can rebuild the old order.
      if (!is_insert(shift.kind)) removed.emplace_back(static_cast<uint32_t>(index), merge);
      continue;
    }
    (rows ? start.row : start.col) = *a;
    (rows ? stop.row : stop.col) = *b;
    model::CellRange out;
    // The corners are ordered again by row and column, while the absolute flags stay with the
    // corner they came from.
    out.start = {std::min(start.row, stop.row), std::min(start.col, stop.col), merge.start.abs_row,
                 merge.start.abs_col};
    out.end = {std::max(start.row, stop.row), std::max(start.col, stop.col), merge.end.abs_row, merge.end.abs_col};
    kept.push_back(out);
  }
  merges = std::move(kept);
  return removed;
}

// Undoes restore steps already taken when a later pass refuses.
void roll_back(model::WorkbookModel& model, const std::vector<SetCell>& formulas,
               const std::optional<SetDefinedNames>& names) {
  // This runs before the grid has moved, so the addresses in these steps still fit the sheet. The
  // results are dropped because the steps are themselves the undo.
  for (const SetCell& step : formulas) (void)apply_op(model, WorkbookOp{step});
  if (names) (void)apply_op(model, WorkbookOp{*names});
}

}  // namespace

Result<InverseList, OpsError> apply_structural(model::WorkbookModel& model, SheetId sheet,
                                               const StructuralShift& shift, const model::TakenArrays* restored,
                                               const std::vector<model::WorkbookTable>* tables) {
  // Checked before the first pass, since `model.sheets[sheet]` below is not bounds-checked.
  if (sheet >= model.sheets.size()) return unexpected(OpsError::sheet_not_found(sheet));
  // A step taking another back puts the tables as they were, whatever they would lose on the way.
  if (tables == nullptr) CMX_TRY(check_tables_follow(model, sheet, shift));

  // The passes that can refuse run before the grid, sizes and merges change, so a refusal has only
  // their own rewrites to take back. Each hands over the steps that restore what it changed, and
  // those steps serve both for roll_back and for the inverse list.
  CMX_ASSIGN_OR_RETURN(std::vector<SetCell> formula_restores,
                       remap_cell_formulas_for_structural_op(model, sheet, shift));
  auto names = remap_defined_names_for_structural_op(model, sheet, shift);
  if (!names) {
    roll_back(model, formula_restores, std::nullopt);
    return unexpected(names.error());
  }
  auto charts = remap_charts_for_structural_op(model, sheet, shift);
  if (!charts) {
    roll_back(model, formula_restores, *names);
    return unexpected(charts.error());
  }
  // This pass returns plain steps and cannot refuse, so it comes after the last point where a
  // rollback may be needed.
  std::vector<SetHyperlinks> location_restores = remap_hyperlinks_for_structural_op(model, sheet, shift);

  model::SheetModel& edited = model.sheets[sheet];
  const bool rows = shifts_rows(shift.kind);
  // Copied after the location pass but before the ranges move. The inverse list first restores
  // these links and then runs `location_restores`, so the old locations have the last word.
  std::vector<model::SheetHyperlink> kept_links = edited.hyperlinks;
  std::vector<model::ColumnStyle> kept_runs;
  // Saved whole, because a deletion trims and drops runs, and inserting the columns again could
  // not tell how far they used to reach.
  if (!rows) kept_runs = edited.column_styles;

  model::TakenArrays taken_arrays;
  auto removed_cells = model::shift_cells_for_structural_op(edited, shift, &taken_arrays);
  // The arrays can be filled only after the insertion has opened the cells they occupy.
  if (restored != nullptr) model::put_back_arrays(edited, *restored);
  // Columns inserted inside a run of one width widen the run.
  std::optional<double> run_width;
  // The neighbours are compared before shift_sizes runs, because afterwards the entry at shift.at
  // has moved away. If columns 1 and 2 are both 20 wide and two columns go in at 2, the new
  // columns 2 and 3 become 20 wide as well.
  if (shift.kind == StructuralKind::InsertColumns && shift.at > 0) {
    const auto left = edited.col_widths.find(shift.at - 1);
    const auto right = edited.col_widths.find(shift.at);
    if (left != edited.col_widths.end() && right != edited.col_widths.end() && left->second == right->second) {
      run_width = left->second;
    }
  }
  auto removed_sizes =
      rows ? shift_sizes(edited.row_heights, shift, model::MAX_ROWS) : shift_sizes(edited.col_widths, shift, model::MAX_COLS);
  if (run_width) {
    for (uint64_t column = shift.at; column < uint64_t{shift.at} + shift.count && column < model::MAX_COLS; ++column) {
      edited.col_widths.emplace(static_cast<uint32_t>(column), *run_width);
    }
  }
  if (!rows) shift_column_styles(edited.column_styles, shift);
  // Row formats move with their rows; one deleted goes with its row.
  if (rows) shift_sizes(edited.row_styles, shift, model::MAX_ROWS);
  const std::vector<std::pair<uint32_t, model::CellRange>> removed_merges = shift_merges(edited.merges, shift);
  std::optional<std::vector<model::WorkbookTable>> tables_before;
  if (tables != nullptr) {
    // Tables that already match leave `tables_before` empty, so the inverse step then carries no
    // tables.
    if (model.tables != *tables) tables_before = std::exchange(model.tables, *tables);
  } else {
    tables_before = follow_tables(model, sheet, shift);
  }
  std::vector<model::SheetHyperlink> links;
  links.reserve(edited.hyperlinks.size());
  for (model::SheetHyperlink& link : edited.hyperlinks) {
    auto moved = shift_range(link.range, shift);
    if (moved.verdict == ShiftVerdict::Invalid) continue;
    link.range = moved.value;
    links.push_back(std::move(link));
  }
  edited.hyperlinks = std::move(links);
  // The filter follows its rows; it goes with the last of them.
  if (edited.auto_filter) {
    auto moved = shift_range(*edited.auto_filter, shift);
    if (moved.verdict == ShiftVerdict::Invalid) {
      edited.auto_filter.reset();
    } else {
      edited.auto_filter = moved.value;
    }
  }

  InverseList inverse;
  // One step per rewritten formula: room for all of them at once.
  inverse.reserve(3 + removed_cells.size() + removed_sizes.size() + removed_merges.size() +
                  formula_restores.size() + charts->size() + location_restores.size());
  // The structural step leads the list. The cells, sizes and merges after it use positions from
  // before the edit, which exist again only once the band has been put back or taken out.
  inverse.push_back(inverse_step(sheet, shift, std::move(taken_arrays), std::move(tables_before)));
  if (!rows && !kept_runs.empty()) inverse.push_back(SetColumnStyles{sheet, std::move(kept_runs)});
  for (auto& [ref, cell] : removed_cells) {
    inverse.push_back(
        SetCell{std::move(cell), CellAddress{sheet, model::CellRef{ref.row, ref.col, false, false}}, false, true});
  }
  for (const auto& [key, value] : removed_sizes) {
    if (rows) {
      inverse.push_back(SetRowHeight{sheet, key, value});
    } else {
      inverse.push_back(SetColumnWidth{sheet, key, value});
    }
  }
  for (const auto& [place, merge] : removed_merges) inverse.push_back(MergeCells{sheet, merge, place});
  inverse.push_back(SetHyperlinks{sheet, std::move(kept_links)});
  // These follow the removed cells because they also use addresses from before the edit, where the
  // rewritten formulas stand again once the structural step has run.
  for (SetCell& step : formula_restores) inverse.emplace_back(std::move(step));
  if (*names) inverse.push_back(std::move(**names));
  for (SetCharts& step : *charts) inverse.push_back(std::move(step));
  for (SetHyperlinks& step : location_restores) inverse.push_back(std::move(step));
  return inverse;
}

}  // namespace cmx::ops
