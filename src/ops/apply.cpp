// apply_op: one edit step applied to the model in place, handing back the steps that undo it.
#include "ops/apply.h"

#include <algorithm>
#include <utility>

#include "model/row_write_log.h"
#include "model/sheet_cells.h"
#include "ops/cell_blocks.h"
#include "ops/sheet_edits.h"
#include "ops/structural.h"
#include "ops/style_edits.h"

namespace cmx::ops {

namespace {

using model::WorkbookModel;

// The pointer leads into `model.sheets`, so it holds only until that list changes. With three
// sheets, indexes 0 to 2 pass and 3 is refused. Handlers call this before they write anything,
// which is why a bad index leaves the model as it was.
Result<model::SheetModel*, OpsError> sheet_at(WorkbookModel& model, SheetId sheet) {
  if (sheet >= model.sheets.size()) return unexpected(OpsError::sheet_not_found(sheet));
  return &model.sheets[sheet];
}

// Puts `value` in `field` and hands back the step that puts the old one back.
template <typename Step, typename Field>
InverseList swap_field(Step step, Field& field, Field Step::*payload) {
  // `step` is the function's own copy. The exchange copies its payload into the field, and the old
  // value then takes the payload's place, so the inverse is the same kind of step with the same
  // address, and applying it swaps the two back.
  Field old = std::exchange(field, step.*payload);
  step.*payload = std::move(old);
  return InverseList{std::move(step)};
}

// No value means no entry, both ways. With 12 stored, passing nothing erases the entry and returns
// 12. With nothing stored, passing 20 stores it and returns nothing, so the inverse erases the
// entry again instead of leaving some default behind.
template <typename Key>
std::optional<double> exchange_entry(std::map<Key, double>& map, Key key, std::optional<double> value) {
  std::optional<double> previous;
  auto it = map.find(key);
  if (it != map.end()) previous = it->second;
  if (value) {
    map.insert_or_assign(key, *value);
  } else if (it != map.end()) {
    map.erase(it);
  }
  return previous;
}

}  // namespace

// A cell concerns a table when it lies on the same sheet, in the first row of the table's range
// and within its columns. The loop goes on after a match that passes, so each table in the list
// has its say.
Result<void, OpsError> check_table_header(const WorkbookModel& model, uint32_t sheet, const model::CellRef& at,
                                          const model::SheetCell& previous, const model::SheetCell& cell) {
  if (model.tables.empty()) return {};
  // Style is left out of the comparison, so a write that only changes the format passes whatever
  // the cell holds.
  const bool same_content = cell.formula == previous.formula && cell.value == previous.value;
  if (same_content) return {};
  for (const model::WorkbookTable& table : model.tables) {
    const model::CellRange& range = table.range;
    if (table.sheet != sheet || table.header_rows == 0 || at.row != range.start.row || at.col < range.start.col ||
        at.col > range.end.col) {
      continue;
    }
    // Names are counted from the table's left edge: in a table starting at column 2, a write to
    // column 4 is held against `columns[2]`. A range wider than its list of names has no name to
    // compare there, and the cell is passed over.
    const size_t column = at.col - range.start.col;
    if (column >= table.columns.size()) continue;
    const std::string& name = table.columns[column];
    // A formula is refused even when its value equals the name; only plain text passes.
    if (!cell.formula && cell.value.is_text() && cell.value.as_text() == name) continue;
    return unexpected(OpsError::table_header_not_renamable(model::CellRef{at.row, at.col, false, false}, name,
                                                          table.name));
  }
  return {};
}

namespace {

// Visitor with one overload per step kind; `std::visit` does not compile if a kind lacks one.
// Small edits are made here, larger ones are handed to functions that take the whole model. Each
// overload returns the inverse, which must be built from the state before the change, so old
// values are read first.
struct Applier {
  WorkbookModel& model;

  Result<InverseList, OpsError> operator()(const SetCell& step) {
    CMX_ASSIGN_OR_RETURN(model::SheetModel * sheet, sheet_at(model, step.address.sheet));
    const model::CellRef& at = step.address.cell;
    auto it = sheet->cells.find(model::CellKey{at.row, at.col});
    // A copy, since the write below overwrites or removes the record. A missing cell counts as the
    // default record.
    model::SheetCell previous = it == sheet->cells.end() ? model::SheetCell{} : it->second;
    // Only the style is taken from the step; the content stays what the cell holds now. The
    // inverse is style-only too, so undoing it leaves the content alone. No content changes, so
    // the header check is not needed.
    if (step.style_only) {
      model::SheetCell restyled = previous;
      restyled.style = step.cell.style;
      model::set_sheet_cell(*sheet, at.row, at.col, std::move(restyled));
      return InverseList{SetCell{std::move(previous), step.address, true}};
    }
    // A write marked `restores` skips the header check, and its inverse carries the same mark.
    if (!step.restores) CMX_TRY(check_table_header(model, step.address.sheet, at, previous, step.cell));
    // The empty record removes the key: a stored one would stretch the used
    // range and block row insertions at the sheet's edge for good. A record
    // stored over one found is assigned where it stands.
    if (it != sheet->cells.end() && !model::is_empty_record(step.cell)) {
      // The assignment goes straight to the record in the map, so the row has to be noted here.
      model::RowWriteLog::note(*sheet, at.row);
      it->second = step.cell;
    } else {
      model::set_sheet_cell(*sheet, at.row, at.col, step.cell);
    }
    return InverseList{SetCell{std::move(previous), step.address, false, step.restores, ArrayExtent::at(*sheet, at)}};
  }

  Result<InverseList, OpsError> operator()(const SetColumnWidth& step) {
    CMX_ASSIGN_OR_RETURN(model::SheetModel * sheet, sheet_at(model, step.sheet));
    std::optional<double> previous = exchange_entry(sheet->col_widths, step.column, step.width);
    return InverseList{SetColumnWidth{step.sheet, step.column, previous}};
  }

  Result<InverseList, OpsError> operator()(const SetRowHeight& step) {
    CMX_ASSIGN_OR_RETURN(model::SheetModel * sheet, sheet_at(model, step.sheet));
    std::optional<double> previous = exchange_entry(sheet->row_heights, step.row, step.height);
    return InverseList{SetRowHeight{step.sheet, step.row, previous}};
  }

  Result<InverseList, OpsError> operator()(const SetFreezePane& step) {
    CMX_ASSIGN_OR_RETURN(model::SheetModel * sheet, sheet_at(model, step.sheet));
    return swap_field(step, sheet->freeze_pane, &SetFreezePane::pane);
  }

  Result<InverseList, OpsError> operator()(const SetHyperlinks& step) {
    CMX_ASSIGN_OR_RETURN(model::SheetModel * sheet, sheet_at(model, step.sheet));
    return swap_field(step, sheet->hyperlinks, &SetHyperlinks::hyperlinks);
  }

  Result<InverseList, OpsError> operator()(const SetColumnStyles& step) {
    CMX_ASSIGN_OR_RETURN(model::SheetModel * sheet, sheet_at(model, step.sheet));
    return swap_field(step, sheet->column_styles, &SetColumnStyles::runs);
  }

  Result<InverseList, OpsError> operator()(const SetCharts& step) {
    CMX_ASSIGN_OR_RETURN(model::SheetModel * sheet, sheet_at(model, step.sheet));
    return swap_field(step, sheet->charts, &SetCharts::charts);
  }

  // Defined names belong to the workbook, not to a sheet, so there is no index to check and
  // nothing to refuse.
  Result<InverseList, OpsError> operator()(const SetDefinedNames& step) {
    return swap_field(step, model.defined_names, &SetDefinedNames::names);
  }

  Result<InverseList, OpsError> operator()(const SetChartAnchor& step) {
    CMX_ASSIGN_OR_RETURN(model::SheetModel * sheet, sheet_at(model, step.sheet));
    // `move` must be set; it is dereferenced unchecked.
    const ChartAnchorMove& move = *step.move;
    auto frame = std::find_if(sheet->charts.begin(), sheet->charts.end(), [&](const model::SheetChart& chart) {
      return model::chart_frame_key(chart) == move.frame;
    });
    if (frame == sheet->charts.end()) {
      return unexpected(OpsError::with_text(OpsErrorKind::ChartNotFound, move.frame));
    }
    if (!model::chart_frame_matches(*frame, move.part, move.recorded)) {
      return unexpected(OpsError::with_text(OpsErrorKind::ChartFrameShifted, move.frame));
    }
    frame->anchor = move.anchor;
    // Built from the step's own two anchors; the one the frame held is not read, so undo relies on
    // the match checked above.
    return InverseList{SetChartAnchor{step.sheet, move.frame, move.part, move.anchor, move.recorded}};
  }

  Result<InverseList, OpsError> operator()(const MergeCells& step) {
    CMX_ASSIGN_OR_RETURN(model::SheetModel * sheet, sheet_at(model, step.sheet));
    // Places are noted before anything is erased, so they count in the original list. Say a new
    // merge N meets B and D in A, B, C, D: places 1 and 3 are noted and the list becomes A, C, N.
    // Undo removes N, puts B at 1, giving A, B, C, then D at 3. In the reverse order D's place
    // would lie past the end.
    std::vector<MergeCells> displaced;
    for (size_t index = 0; index < sheet->merges.size(); ++index) {
      const model::CellRange& merge = sheet->merges[index];
      if (ranges_intersect(merge, step.range)) {
        displaced.push_back(MergeCells{step.sheet, merge, static_cast<uint32_t>(index)});
      }
    }
    // The very same merge is there already: nothing changes, and the inverse is empty.
    if (displaced.size() == 1 && displaced[0].range == step.range) return InverseList{};
    std::erase_if(sheet->merges, [&](const model::CellRange& merge) { return ranges_intersect(merge, step.range); });
    // A merge taken back goes to its old place, a new one last. Its inverse
    // takes it out first, then puts those it displaced back in their places,
    // first to last.
    const size_t place = step.at ? std::min<size_t>(*step.at, sheet->merges.size()) : sheet->merges.size();
    sheet->merges.insert(sheet->merges.begin() + static_cast<std::ptrdiff_t>(place), step.range);
    InverseList inverse{UnmergeCells{step.sheet, step.range}};
    for (MergeCells& merge : displaced) inverse.push_back(std::move(merge));
    return inverse;
  }

  Result<InverseList, OpsError> operator()(const UnmergeCells& step) {
    CMX_ASSIGN_OR_RETURN(model::SheetModel * sheet, sheet_at(model, step.sheet));
    auto found = std::find(sheet->merges.begin(), sheet->merges.end(), step.range);
    // Only an exactly equal range is taken out. Finding none is no error and gives nothing to
    // undo.
    if (found == sheet->merges.end()) return InverseList{};
    // Worked out before the erase, which invalidates `found`.
    const auto place = static_cast<uint32_t>(found - sheet->merges.begin());
    sheet->merges.erase(found);
    return InverseList{MergeCells{step.sheet, step.range, place}};
  }

  Result<InverseList, OpsError> operator()(const PatchStyle& step) { return apply_patch_style(model, step); }
  Result<InverseList, OpsError> operator()(const SetNumberFormat& step) { return apply_set_number_format(model, step); }
  Result<InverseList, OpsError> operator()(const SetCellFormats& step) { return apply_set_cell_formats(model, step); }

  Result<InverseList, OpsError> operator()(const InsertRows& step) {
    // The pointers for arrays and tables belong to the step, which outlives the call. Deletions
    // pass no arrays.
    return apply_structural(model, step.sheet, {model::StructuralKind::InsertRows, step.at, step.count},
                            step.arrays.operator->(), tables_of(step));
  }
  Result<InverseList, OpsError> operator()(const DeleteRows& step) {
    return apply_structural(model, step.sheet, {model::StructuralKind::DeleteRows, step.at, step.count}, nullptr,
                            tables_of(step));
  }
  Result<InverseList, OpsError> operator()(const InsertColumns& step) {
    return apply_structural(model, step.sheet, {model::StructuralKind::InsertColumns, step.at, step.count},
                            step.arrays.operator->(), tables_of(step));
  }
  Result<InverseList, OpsError> operator()(const DeleteColumns& step) {
    return apply_structural(model, step.sheet, {model::StructuralKind::DeleteColumns, step.at, step.count},
                            nullptr, tables_of(step));
  }
  // Null when the step carries no tables; otherwise a pointer into the step itself, not a copy.
  template <typename Step>
  static const std::vector<model::WorkbookTable>* tables_of(const Step& step) {
    return step.tables ? &*step.tables : nullptr;
  }
  Result<InverseList, OpsError> operator()(const InsertSheet& step) { return apply_insert_sheet(model, step); }
  Result<InverseList, OpsError> operator()(const RemoveSheet& step) { return apply_remove_sheet(model, step); }
  Result<InverseList, OpsError> operator()(const RenameSheet& step) { return apply_rename_sheet(model, step); }
  Result<InverseList, OpsError> operator()(const RenameSheetWithCells& step) {
    return apply_rename_sheet_with_cells(model, step);
  }
  // The block's own check tests its header cells before the first write, so a refusal there
  // changes nothing.
  Result<InverseList, OpsError> operator()(const SetCellBlock& step) { return apply_set_cell_block(model, step); }
};

}  // namespace

// The applier refers to the caller's model, so edits land there directly. A list of steps that
// must hold together goes through `apply_batch`.
Result<InverseList, OpsError> apply_op(model::WorkbookModel& model, const WorkbookOp& step) {
  return std::visit(Applier{model}, step);
}

}  // namespace cmx::ops
