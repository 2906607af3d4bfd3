// Lists of edit steps applied as one local commit: each step checked, committed, recalculated and reported.
#include "session/range_ops.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/hash_tables.h"
#include "collab/local_operations.h"
#include "model/anchor_rect.h"
#include "model/grid_metrics.h"
#include "model/workbook.h"
#include "ops/apply.h"
#include "ops/ref_shift.h"
#include "reader/source_queries.h"
#include "session/entry_steps.h"
#include "session/exact_calculation.h"
#include "session/kept_annotations.h"
#include "session/model_copies.h"
#include "session/moved_values.h"
#include "session/open.h"
#include "session/proposals.h"
#include "session/move_reach.h"
#include "session/recalc_requests.h"
#include "session/set_cells.h"
#include "session/validation.h"

namespace cmx::session {
namespace {

EngineError invalid(std::string text) { return EngineError::invalid_operation(std::move(text)); }

// Rows and columns count from zero, so MAX_ROWS and MAX_COLS themselves are already out of range.
Result<void, EngineError> check_cell(uint32_t row, uint32_t col) {
  if (row >= model::MAX_ROWS || col >= model::MAX_COLS) {
    return unexpected(EngineError::cell_out_of_range(model::CellRef{row, col}));
  }
  return {};
}

// Both corners belong to the range, so a single cell, with start equal to end, passes. Callers
// that compute a size subtract start from end in unsigned arithmetic and need this check to have
// run first.
Result<void, EngineError> check_range(const model::CellRange& range) {
  CMX_TRY(check_cell(range.start.row, range.start.col));
  CMX_TRY(check_cell(range.end.row, range.end.col));
  if (range.end.row < range.start.row || range.end.col < range.start.col) {
    return unexpected(invalid("range start must be above and left of range end"));
  }
  return {};
}

// The sheet is a zero-based position, so an empty workbook refuses every index. Code that indexes
// workbook.sheets relies on this having passed.
Result<void, EngineError> check_sheet(const model::WorkbookModel& workbook, uint32_t sheet) {
  if (sheet >= workbook.sheets.size()) return unexpected(EngineError::sheet_out_of_range(sheet));
  return {};
}

// Expects a range that check_range accepted, since a reversed one would wrap in the subtractions.
// The sizes are widened to 64 bits before they are multiplied, so a whole-sheet range cannot
// overflow into a small product. Rows 0 to 9 by columns 0 to 2 give 10 * 3 = 30 cells.
Result<void, EngineError> check_cell_cap(const model::CellRange& range) {
  const uint64_t rows = uint64_t{range.end.row} - range.start.row + 1;
  const uint64_t columns = uint64_t{range.end.col} - range.start.col + 1;
  if (rows * columns > kMaxRangeCells) {
    return unexpected(EngineError::with_numbers(EngineErrorKind::RangeTooLarge, rows, columns, kMaxRangeCells));
  }
  return {};
}

Result<void, EngineError> check_line_edit(uint32_t at, uint32_t count, uint32_t bound, const char* what) {
  if (count == 0) return unexpected(invalid(std::string(what) + " operation count must be positive"));
  // Testing `at` first keeps `bound - at` from wrapping, and comparing count with that difference
  // avoids an overflow in `at + count`. With a bound of 100 and `at` 98, a count of 2 passes and a
  // count of 3 is refused.
  if (at >= bound || count > bound - at) {
    return unexpected(invalid(std::string(what) + " operation exceeds sheet bounds"));
  }
  return {};
}

// A frame keeps its anchor kind and how it follows grid edits; a one-cell
// frame keeps its extent, which is not written back.
Result<void, EngineError> check_chart_anchor_change(const model::ChartAnchor& old_anchor,
                                                    const model::ChartAnchor& new_anchor, const std::string& frame) {
  const model::ChartAnchorKind old_kind = model::anchor_kind(old_anchor);
  const model::ChartAnchorKind new_kind = model::anchor_kind(new_anchor);
  if (old_kind == model::ChartAnchorKind::Absolute || new_kind == model::ChartAnchorKind::Absolute) {
    return unexpected(invalid("chart " + frame + " is pinned to the sheet and cannot be moved"));
  }
  // Refusing unequal kinds here is what lets the std::get calls below read the same alternative
  // from both anchors. Without it they would throw on the anchor of the other kind.
  if (old_kind != new_kind) return unexpected(invalid("chart " + frame + " cannot change its anchor kind"));
  if (old_kind == model::ChartAnchorKind::TwoCell &&
      std::get<model::TwoCellAnchor>(old_anchor).edit_as != std::get<model::TwoCellAnchor>(new_anchor).edit_as) {
    return unexpected(invalid("chart " + frame + " cannot change how it follows a grid edit"));
  }
  if (old_kind == model::ChartAnchorKind::OneCell &&
      !(std::get<model::OneCellAnchor>(old_anchor).extent == std::get<model::OneCellAnchor>(new_anchor).extent)) {
    return unexpected(invalid("chart " + frame + " cannot be resized: a one-cell extent is not written back"));
  }
  return {};
}

// Sheets that share a drawing write one anchor element for it; an edit that
// moved the anchor on one of them only would leave the part nothing to say.
Result<void, EngineError> check_shared_anchors(const model::WorkbookModel& workbook) {
  // The keys view the drawing names and the values point at anchors inside the workbook, so the
  // map is valid only while the workbook stays unmodified, as it does for the length of this
  // function.
  cmx::FlatHashMap<std::pair<std::string_view, uint64_t>, const model::ChartAnchor*> seen;
  for (const model::SheetModel& sheet : workbook.sheets) {
    for (const model::SheetChart& chart : sheet.charts) {
      // try_emplace keeps the first anchor met for a drawing and index, and each later one is
      // compared with that first one. This is enough to find a disagreement among any number of
      // sheets.
      auto [at, inserted] = seen.try_emplace({chart.drawing, chart.anchor_index}, &chart.anchor);
      if (!inserted && !(*at->second == chart.anchor)) {
        return unexpected(invalid("anchor " + std::to_string(chart.anchor_index) + " of " + chart.drawing +
                                  " is held by two sheets that disagree on where it sits"));
      }
    }
  }
  return {};
}

// Steps named here are refused in a collaborative session, and one of them refuses the whole
// batch. Cell entries, cell formats, column widths, row heights and chart anchor moves are not in
// the list and go on to the usual checks.
bool collaborative_refused(const ops::WorkbookOp& op) {
  return std::holds_alternative<ops::InsertRows>(op) || std::holds_alternative<ops::DeleteRows>(op) ||
         std::holds_alternative<ops::InsertColumns>(op) || std::holds_alternative<ops::DeleteColumns>(op) ||
         std::holds_alternative<ops::SetFreezePane>(op) || std::holds_alternative<ops::SetHyperlinks>(op) ||
         std::holds_alternative<ops::SetColumnStyles>(op) || std::holds_alternative<ops::SetCharts>(op) ||
         std::holds_alternative<ops::MergeCells>(op) || std::holds_alternative<ops::UnmergeCells>(op) ||
         std::holds_alternative<ops::InsertSheet>(op) || std::holds_alternative<ops::RemoveSheet>(op) ||
         std::holds_alternative<ops::RenameSheet>(op) || std::holds_alternative<ops::SetDefinedNames>(op) ||
         std::holds_alternative<ops::RenameSheetWithCells>(op);
}

// The steps that edit no one sheet of the list as it stands.
bool is_sheet_list_op(const ops::WorkbookOp& op) {
  // apply_range_operation uses this to decide whether it may dereference what op_sheet returns.
  // Defined names belong here because one step carries a whole list, whose names may be local to
  // different sheets or to none.
  return ops::changes_sheet_list(op) || std::holds_alternative<ops::SetDefinedNames>(op);
}

// A retained part of the source package that names the sheet, or that may
// name any.
std::optional<std::string_view> retained_group_naming(const reader::PackageInventory& groups,
                                                      std::string_view sheet) {
  for (const reader::RetainedCellRefs& group : groups) {
    // A group without a reference list may point anywhere, so it counts as naming the sheet. An
    // empty list, by contrast, names nothing and does not block.
    if (!group.refs) return group.label;
    for (const reader::RetainedCellRef& ref : *group.refs) {
      if (model::eq_ignore_ascii_case(ref.sheet, sheet)) return group.label;
    }
  }
  return std::nullopt;
}

// `names` holds the sheet names as the earlier steps of the batch left them, so a step's index is
// resolved against the list it will act on. If a batch first inserts a sheet at 0, a row step on
// sheet 1 is checked under the name of the former sheet 0. Steps outside the branches below leave
// `hit` empty and pass.
Result<void, EngineError> check_retained_refs(const WorkbookSession& session, const std::vector<std::string>& names,
                                              const ops::WorkbookOp& op) {
  // A workbook with no source package has no retained parts that an edit could leave pointing at
  // the wrong cells.
  if (!session.source_package) return {};
  const reader::PackageInventory& groups = session.source_package->inventory;
  const auto name_of = [&](uint64_t sheet) -> Result<std::string_view, EngineError> {
    // This check runs before validate_operation in the batch loop, so the index has to be bounded
    // here before it is used on `names`.
    if (sheet >= names.size()) return unexpected(EngineError::sheet_out_of_range(static_cast<uint32_t>(sheet)));
    return std::string_view(names[sheet]);
  };
  std::optional<std::string_view> hit;
  if (const auto* rows = std::get_if<ops::InsertRows>(&op)) {
    CMX_ASSIGN_OR_RETURN(std::string_view name, name_of(rows->sheet));
    hit = reader::retained_ref_blocking_row_edit(groups, name, rows->at);
  } else if (const auto* rows = std::get_if<ops::DeleteRows>(&op)) {
    CMX_ASSIGN_OR_RETURN(std::string_view name, name_of(rows->sheet));
    hit = reader::retained_ref_blocking_row_edit(groups, name, rows->at);
  } else if (const auto* columns = std::get_if<ops::InsertColumns>(&op)) {
    CMX_ASSIGN_OR_RETURN(std::string_view name, name_of(columns->sheet));
    hit = reader::retained_ref_blocking_column_edit(groups, name, columns->at);
  } else if (const auto* columns = std::get_if<ops::DeleteColumns>(&op)) {
    CMX_ASSIGN_OR_RETURN(std::string_view name, name_of(columns->sheet));
    hit = reader::retained_ref_blocking_column_edit(groups, name, columns->at);
  } else if (const auto* removed = std::get_if<ops::RemoveSheet>(&op)) {
    // Removing a sheet is blocked by a reference to any cell of it, so there is no row or column
    // to compare as in the branches above.
    CMX_ASSIGN_OR_RETURN(std::string_view name, name_of(removed->index));
    hit = retained_group_naming(groups, name);
  } else if (const auto* renamed = std::get_if<ops::RenameSheet>(&op)) {
    CMX_ASSIGN_OR_RETURN(std::string_view name, name_of(renamed->sheet));
    // Renaming a sheet to the name it already has breaks no reference and passes. The comparison
    // is exact, so a change of letter case alone is still checked.
    if (renamed->name != name) hit = retained_group_naming(groups, name);
  }
  if (hit) return unexpected(invalid(std::string(*hit) + " references cells this edit would move, and it cannot be rewritten"));
  return {};
}

// A row or column edit must not move what a kept conditional format or data
// validation that cannot follow covers or reads: a save would keep it over
// other cells. `origins` tie the sheets as the batch has them so far to the
// source's records; `moves_kept` is set when the edit moves a kept part the
// save makes follow, so that it counts even if it moves no cell.
Result<void, EngineError> check_kept_annotations(const WorkbookSession& session,
                                                 std::vector<model::SheetOrigin>& origins,
                                                 const ops::WorkbookOp& op, bool& moves_kept) {
  // The origins must follow sheet insertions and removals even when there is no source package, so
  // these two branches come before that test. The index is clamped because validate_operation has
  // not seen the step yet. With origins A, B and an insertion at 1 the list becomes A, new, B, and
  // a later row step on sheet 2 finds B's record. Each step must therefore pass through here once,
  // in batch order.
  if (const auto* insert = std::get_if<ops::InsertSheet>(&op)) {
    origins.insert(origins.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(insert->index, origins.size())),
                   model::SheetOrigin{});
    return {};
  }
  if (const auto* remove = std::get_if<ops::RemoveSheet>(&op)) {
    if (remove->index < origins.size()) origins.erase(origins.begin() + static_cast<std::ptrdiff_t>(remove->index));
    return {};
  }
  if (!session.source_package) return {};
  uint32_t sheet = 0;
  uint32_t at = 0;
  // Row steps keep this default and the column branches clear it. Any step that is neither a row
  // nor a column edit returns before the lookup.
  bool rows = true;
  if (const auto* step = std::get_if<ops::InsertRows>(&op)) {
    sheet = step->sheet, at = step->at;
  } else if (const auto* step = std::get_if<ops::DeleteRows>(&op)) {
    sheet = step->sheet, at = step->at;
  } else if (const auto* step = std::get_if<ops::InsertColumns>(&op)) {
    sheet = step->sheet, at = step->at, rows = false;
  } else if (const auto* step = std::get_if<ops::DeleteColumns>(&op)) {
    sheet = step->sheet, at = step->at, rows = false;
  } else {
    return {};
  }
  // A sheet with no counterpart in the source has no kept annotation to move. An index past the
  // list also passes here and is left to the other checks.
  if (sheet >= origins.size() || !origins[sheet].from_source()) return {};
  const KeptAnnotations kept = read_kept_annotations(*session.source_package);
  if (auto label = kept_annotation_moved(kept, origins[sheet].source_index, rows, at)) {
    return unexpected(invalid(*label +
                              " covers or reads cells this edit would move and cannot follow it; correct it in "
                              "the file, or insert or delete below or to the right of it instead"));
  }
  // The flag is only ever raised, so one step that moves a following part marks the whole batch.
  // apply_range_operation then commits the batch even if the staged model equals the session's,
  // which happens when the edit lies beyond all stored content.
  moves_kept = moves_kept || kept_annotation_follows(kept, origins[sheet].source_index, rows, at);
  return {};
}

// Row (column) insertion must not push content past the grid's end.
Result<void, EngineError> check_insertion_boundary(const model::WorkbookModel& workbook, const ops::WorkbookOp& op) {
  // Must run after validate_operation has accepted the same step on the same workbook: the sheet
  // is indexed directly and `bound - count` would wrap for a count above the bound. Deletions and
  // all other steps pass at once.
  const bool rows = std::holds_alternative<ops::InsertRows>(op);
  if (!rows && !std::holds_alternative<ops::InsertColumns>(op)) return {};
  const uint32_t sheet_index = rows ? std::get<ops::InsertRows>(op).sheet : std::get<ops::InsertColumns>(op).sheet;
  const uint32_t at = rows ? std::get<ops::InsertRows>(op).at : std::get<ops::InsertColumns>(op).at;
  const uint32_t count = rows ? std::get<ops::InsertRows>(op).count : std::get<ops::InsertColumns>(op).count;
  const uint32_t bound = rows ? model::MAX_ROWS : model::MAX_COLS;
  const uint32_t threshold = std::max(at, bound - count);
  const model::SheetModel& sheet = workbook.sheets[sheet_index];
  // The first thing found that the insertion would push off the grid, as
  // the refusal names it.
  std::optional<std::string> hit;
  auto past = [&](uint32_t row, uint32_t col) { return (rows ? row : col) >= threshold; };
  // Any stored cell record counts, whatever it holds. One hit is enough for the refusal, so the
  // scan stops there, and a cell takes precedence over a merge or hyperlink in the message.
  for (const auto& [key, cell] : sheet.cells) {
    if (past(key.row, key.col)) {
      hit = "cell " + model::format_cell_ref(model::CellRef{key.row, key.col, false, false});
      break;
    }
  }
  // Heights and widths are no content: a run of widths to the last column
  // is clipped at the edge, as the grid ends, and undo puts it back whole.
  for (const model::CellRange& merge : sheet.merges) {
    // Only the end corner is tested, because a merge that begins before the threshold but ends
    // past it would also lose lines.
    if (!hit && past(merge.end.row, merge.end.col)) hit = "merge " + model::format_range(merge);
  }
  for (const model::SheetHyperlink& link : sheet.hyperlinks) {
    if (!hit && past(link.range.end.row, link.range.end.col)) hit = "the hyperlink on " + model::format_range(link.range);
  }
  const std::string what = rows ? "row" : "column";
  if (hit) {
    // The message counts from one while the threshold counts from zero. For a bound of 100 and a
    // threshold of 97 it asks for rows 98 to 100 to be cleared. column_letters takes the
    // zero-based column, so the last column is `bound - 1`.
    const std::string first = rows ? std::to_string(uint64_t{threshold} + 1) : model::column_letters(threshold);
    const std::string last = rows ? std::to_string(bound) : model::column_letters(bound - 1);
    return unexpected(invalid(what + " insertion would discard content at the sheet boundary: " + *hit +
                              " would be pushed off the sheet; clear " + what + "s " + first + " to " + last +
                              " first, or insert fewer " + what + "s"));
  }
  // Charts are tested by shifting their anchors with the same shift the insertion makes, since
  // where an anchor ends up depends on its kind as well as on its cells.
  const model::StructuralShift shift{rows ? model::StructuralKind::InsertRows : model::StructuralKind::InsertColumns,
                                     at, count};
  for (const model::SheetChart& chart : sheet.charts) {
    if (ops::shift_anchor_for_structural_op(chart.anchor, shift).verdict == ops::AnchorVerdict::LeavesGrid) {
      return unexpected(invalid(what + " insertion would push a chart anchor past the sheet boundary"));
    }
  }
  return {};
}

// Returns copies rather than views, so the list stays readable while the model it was taken from
// is being edited.
std::vector<std::string> sheet_names(const model::WorkbookModel& workbook) {
  std::vector<std::string> names;
  names.reserve(workbook.sheets.size());
  for (const model::SheetModel& sheet : workbook.sheets) names.push_back(sheet.name);
  return names;
}

}  // namespace

// The order matters: the range must be well formed before its size is computed, and the sheet must
// exist before it is asked whether it can be edited. The size counts both corners, so A1:C10 gives
// 10 rows and 3 columns.
Result<RangeSize, EngineError> check_editable_range(const WorkbookSession& session, uint32_t sheet,
                                                    const model::CellRange& range) {
  CMX_TRY(check_range(range));
  CMX_TRY(check_sheet(session.model, sheet));
  CMX_TRY(check_editable_worksheet(session, sheet));
  CMX_TRY(check_cell_cap(range));
  return RangeSize{uint64_t{range.end.row} - range.start.row + 1, uint64_t{range.end.col} - range.start.col + 1};
}

// Judges one step against the workbook it is given and changes nothing. In a batch that must be
// the staged model, because indexes and chart frames refer to the state left by the earlier steps.
Result<void, EngineError> validate_operation(const model::WorkbookModel& workbook, const ops::WorkbookOp& op) {
  return std::visit(
      [&](const auto& step) -> Result<void, EngineError> {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, ops::SetCell>) {
          CMX_TRY(check_sheet(workbook, step.address.sheet));
          return check_cell(step.address.cell.row, step.address.cell.col);
        } else if constexpr (std::is_same_v<Step, ops::InsertRows> || std::is_same_v<Step, ops::DeleteRows>) {
          CMX_TRY(check_sheet(workbook, step.sheet));
          return check_line_edit(step.at, step.count, model::MAX_ROWS, "row");
        } else if constexpr (std::is_same_v<Step, ops::InsertColumns> || std::is_same_v<Step, ops::DeleteColumns>) {
          CMX_TRY(check_sheet(workbook, step.sheet));
          return check_line_edit(step.at, step.count, model::MAX_COLS, "column");
        } else if constexpr (std::is_same_v<Step, ops::SetColumnWidth>) {
          CMX_TRY(check_sheet(workbook, step.sheet));
          if (step.column >= model::MAX_COLS) {
            return unexpected(invalid("column " + std::to_string(uint64_t{step.column} + 1) + " is out of range"));
          }
          // An absent width has no value to check and passes. The limits are inclusive, so a width
          // of 0 is accepted, while infinities and NaN are refused.
          if (step.width && !(std::isfinite(*step.width) && *step.width >= 0.0 && *step.width <= 255.0)) {
            return unexpected(invalid("column width must be between 0 and 255"));
          }
          return {};
        } else if constexpr (std::is_same_v<Step, ops::SetRowHeight>) {
          CMX_TRY(check_sheet(workbook, step.sheet));
          if (step.row >= model::MAX_ROWS) {
            return unexpected(invalid("row " + std::to_string(uint64_t{step.row} + 1) + " is out of range"));
          }
          if (step.height && !(std::isfinite(*step.height) && *step.height >= 0.0 && *step.height <= 409.5)) {
            return unexpected(invalid("row height must be between 0 and 409.5"));
          }
          return {};
        } else if constexpr (std::is_same_v<Step, ops::SetFreezePane>) {
          CMX_TRY(check_sheet(workbook, step.sheet));
          // Rows and cols are counts of frozen lines and may equal the grid size. top_left is a
          // cell position and must stay below it.
          if (step.pane && (step.pane->rows > model::MAX_ROWS || step.pane->cols > model::MAX_COLS ||
                            step.pane->top_left.row >= model::MAX_ROWS || step.pane->top_left.col >= model::MAX_COLS)) {
            return unexpected(invalid("freeze pane is out of range"));
          }
          return {};
        } else if constexpr (std::is_same_v<Step, ops::SetHyperlinks>) {
          CMX_TRY(check_sheet(workbook, step.sheet));
          return validate_hyperlink_list(step.hyperlinks);
        } else if constexpr (std::is_same_v<Step, ops::SetChartAnchor>) {
          CMX_TRY(check_sheet(workbook, step.sheet));
          const ops::ChartAnchorMove& move = *step.move;
          // The search ends at the first chart with the frame's key, and every path after that
          // match returns. The refusal below the loop is thus reached only when no chart on the
          // sheet has that key.
          for (const model::SheetChart& chart : workbook.sheets[step.sheet].charts) {
            if (model::chart_frame_key(chart) != move.frame) continue;
            // The chart must still match the part and the anchor the move recorded. Otherwise the
            // key may now belong to a frame in another state, and the kind and extent checks
            // below, which compare with the recorded anchor, would judge the wrong one.
            if (!model::chart_frame_matches(chart, move.part, move.recorded)) {
              return unexpected(EngineError::with_text(EngineErrorKind::ChartFrameShifted, move.frame));
            }
            CMX_TRY(check_chart_anchor_change(move.recorded, move.anchor, move.frame));
            if (auto values = check_chart_anchor_values(move.anchor); !values) {
              return unexpected(invalid(std::string(values.error())));
            }
            const model::SheetModel& sheet = workbook.sheets[step.sheet];
            // Valid numbers alone do not prove that an anchor can be placed, so it is also
            // resolved to pixels with this sheet's own row and column sizes and frozen lines. Only
            // success matters here, and the rectangle is dropped.
            const model::GridMetrics metrics = model::compute_grid_metrics(sheet, workbook.styles);
            const uint32_t frozen_rows = sheet.freeze_pane ? sheet.freeze_pane->rows : 0;
            const uint32_t frozen_cols = sheet.freeze_pane ? sheet.freeze_pane->cols : 0;
            if (auto rect = model::anchor_pixel_rect(move.anchor, metrics, frozen_rows, frozen_cols); !rect) {
              return unexpected(invalid(std::string(model::anchor_error_message(rect.error()))));
            }
            return {};
          }
          return unexpected(invalid("no chart frame on this sheet is named " + move.frame));
        } else if constexpr (std::is_same_v<Step, ops::MergeCells> || std::is_same_v<Step, ops::UnmergeCells>) {
          CMX_TRY(check_sheet(workbook, step.sheet));
          // Merging and unmerging have no cell cap, so a range too large for the format steps
          // below is still accepted here.
          return check_range(step.range);
        } else if constexpr (std::is_same_v<Step, ops::PatchStyle> || std::is_same_v<Step, ops::SetNumberFormat> ||
                             std::is_same_v<Step, ops::SetCellFormats>) {
          CMX_TRY(check_sheet(workbook, step.sheet));
          CMX_TRY(check_range(step.range));
          return check_cell_cap(step.range);
        } else if constexpr (std::is_same_v<Step, ops::InsertSheet>) {
          // An index equal to the number of sheets is allowed and appends. Removal below needs an
          // existing sheet and refuses that same index.
          if (step.index > workbook.sheets.size()) {
            return unexpected(invalid("sheet index " + std::to_string(step.index) + " out of range"));
          }
          return {};
        } else if constexpr (std::is_same_v<Step, ops::RemoveSheet>) {
          if (step.index >= workbook.sheets.size()) {
            return unexpected(invalid("sheet index " + std::to_string(step.index) + " out of range"));
          }
          return {};
        } else if constexpr (std::is_same_v<Step, ops::RenameSheet>) {
          return check_sheet(workbook, step.sheet);
        } else if constexpr (std::is_same_v<Step, ops::SetDefinedNames>) {
          for (const model::DefinedName& name : step.names) {
            // Only names local to a sheet carry an index to check. The first bad one refuses the
            // whole list.
            if (name.local_sheet) CMX_TRY(check_sheet(workbook, *name.local_sheet));
          }
          return {};
        } else {
          // Every step type without a branch above ends here, SetColumnStyles, SetCharts and
          // RenameSheetWithCells among them, even though the helpers of this code recognise those
          // types.
          return unexpected(invalid("restore sheet operations are internal"));
        }
      },
      op);
}

// Decides whether a batch drops the staged proposals. They address their cells by sheet, row and
// column numbers, so after a row, column or sheet edit the same numbers could mean other cells.
// Merges, freeze panes, sizes and defined names are not in the list and leave the proposals in
// place.
bool is_structural_op(const ops::WorkbookOp& op) {
  return std::holds_alternative<ops::InsertRows>(op) || std::holds_alternative<ops::DeleteRows>(op) ||
         std::holds_alternative<ops::InsertColumns>(op) || std::holds_alternative<ops::DeleteColumns>(op) ||
         std::holds_alternative<ops::SetHyperlinks>(op) || std::holds_alternative<ops::SetColumnStyles>(op) ||
         std::holds_alternative<ops::SetCharts>(op) || std::holds_alternative<ops::InsertSheet>(op) ||
         std::holds_alternative<ops::RemoveSheet>(op) || std::holds_alternative<ops::RenameSheet>(op) ||
         std::holds_alternative<ops::RenameSheetWithCells>(op);
}

// The general path applies all steps to a copy, commits them together, then recalculates and
// reports. A step refused in the loop leaves session.model as it was, even if the steps before it
// succeeded on the copy.
Result<EditReport, EngineError> apply_range_operation(WorkbookSession& session, ops::Batch operations,
                                                      std::optional<double> now_serial) {
  if (operations.empty()) return EditReport{};
  if (session.collaborative()) {
    for (const ops::WorkbookOp& op : operations) {
      if (collaborative_refused(op)) {
        return unexpected(EngineError::of(EngineErrorKind::CollaborativeStructureOperation));
      }
    }
  }
  // An empty result means the batch is not one this shortcut handles, and control goes on to the
  // entry steps and then to the general path. A filled one is the finished report, so nothing may
  // be applied after it.
  CMX_ASSIGN_OR_RETURN(std::optional<EditReport> formatted, apply_format_steps(session, operations, now_serial));
  if (formatted) return std::move(*formatted);
  CMX_ASSIGN_OR_RETURN(std::optional<EditReport> entries, apply_entry_steps(session, operations, now_serial));
  if (entries) return std::move(*entries);
  // Worked out now because `operations` is moved into the commit further down and can no longer be
  // read after that.
  bool drops_proposals = false;
  for (const ops::WorkbookOp& op : operations) drops_proposals = drops_proposals || is_structural_op(op);

  StagedEdit staged{clone_workbook_model(session.model), {}};
  std::vector<std::string> names = sheet_names(session.model);
  std::vector<model::SheetOrigin> origins = session.sheet_sources.origins;
  std::vector<ops::InverseList> inverses;
  bool moves_kept = false;
  for (const ops::WorkbookOp& op : operations) {
    if (!is_sheet_list_op(op)) {
      const uint32_t sheet = *ops::op_sheet(op);
      CMX_TRY(check_sheet(session.model, sheet));
      CMX_TRY(check_editable_worksheet(session, sheet));
    }
    // The checks come before the step changes the copy, and validate_operation precedes the
    // boundary check, which indexes the sheet and subtracts the count without testing them.
    // `names` and `origins` must describe the same moment in the batch as the staged model.
    CMX_TRY(check_retained_refs(session, names, op));
    CMX_TRY(check_kept_annotations(session, origins, op, moves_kept));
    CMX_TRY(validate_operation(staged.model, op));
    CMX_TRY(check_insertion_boundary(staged.model, op));
    auto applied = ops::apply_op(staged.model, op);
    if (!applied) return unexpected(EngineError::from_ops(applied.error()));
    inverses.push_back(std::move(applied).value());
    // The step may have added, removed or renamed a sheet, and the next step's retained reference
    // check looks names up by position.
    names = sheet_names(staged.model);
  }
  CMX_TRY(check_added_format_sizes(staged.model.styles, session.model.styles.cell_xfs.size()));
  CMX_TRY(validate_workbook_for_sharing(staged.model));
  CMX_TRY(check_shared_anchors(staged.model));
  // A batch that ends where it began makes no commit and no undo step. Inserting a row and
  // deleting it again is one such case, unless a kept part was moved on the way.
  if (!moves_kept && workbook_model_eq(staged.model, session.model)) return EditReport{};

  if (inverses.size() == 1) {
    staged.undo_entry = std::move(inverses.front());
  } else {
    size_t steps = 0;
    for (const ops::InverseList& list : inverses) steps += list.size();
    staged.undo_entry.reserve(steps);
    // Undo takes the steps back from last to first, while the operations inside one inverse list
    // keep their order. Lists [a1, a2], [b1], [c1] for steps 1 to 3 become c1, b1, a1, a2.
    for (auto list = inverses.rbegin(); list != inverses.rend(); ++list) {
      for (ops::WorkbookOp& op : *list) staged.undo_entry.push_back(std::move(op));
    }
  }
  // Taken before the commit, because a sheet edit can shift positions and the index alone would
  // then select a different sheet.
  std::optional<std::string> active_name;
  if (session.active_sheet < session.model.sheets.size()) active_name = session.model.sheets[session.active_sheet].name;
  // The file's arrays follow a row, column or sheet edit (its steps are few).
  const bool moves = std::any_of(operations.begin(), operations.end(), [](const ops::WorkbookOp& op) {
    return std::holds_alternative<ops::InsertRows>(op) || std::holds_alternative<ops::DeleteRows>(op) ||
           std::holds_alternative<ops::InsertColumns>(op) || std::holds_alternative<ops::DeleteColumns>(op) ||
           ops::changes_sheet_list(op);
  });
  // A copy is needed since the move reach and the file arrays are worked out after `operations`
  // has been moved away. Batches that move nothing avoid the copy.
  const ops::Batch moving = moves ? operations : ops::Batch();

  // This and the format test below describe the session before the edit, so both are read before
  // the commit replaces the model.
  const bool exact = exact_calculation_holds(session);
  const bool formats_only = changes_formats_only(session.model, operations);
  // A plain workbook whose document is not built yet keeps the batch for
  // it: nothing else can refuse the edit, so no scratch run is needed.
  PreparedCommit commit;
  if (defer_local_write(session, operations, staged.model.styles, DeferredWriteKind::kStructure)) {
    commit.operations = std::move(operations);
    commit.model = std::move(staged.model);
    commit.undo_entry = std::move(staged.undo_entry);
    commit.scratch.update = {0, 0};
    commit.deferred = true;
  } else {
    CMX_ASSIGN_OR_RETURN(commit, prepare_operation_commit(session, std::move(operations), std::move(staged),
                                                          collab::LocalOrigin::kUser, false, std::nullopt));
  }
  // A row or column edit recalculates what it moves otherwise than one for
  // one and what reads that; any other step the whole workbook.
  std::optional<MoveReach> reached =
      moves && !formats_only ? move_reach(session, moving, commit.model) : std::nullopt;
  // The comparison needs the old and the new sheets side by side, which is possible only until the
  // commit is moved into the session. It is skipped when only formats change or when the move
  // reach already says what to recalculate.
  const std::vector<model::CellAddress> edited =
      formats_only || reached ? std::vector<model::CellAddress>{}
                              : changed_cells_of_step(session.model.sheets, commit.model.sheets);
  // Held in a named variable so that it lasts until the function returns, through integration,
  // recalculation and the finishing call.
  const CommitInFlight in_flight(session);
  const bool was_calculated = session.calculated;
  CMX_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> update,
                       integrate_prepared_commit(session, std::move(commit)));
  // A format step leaves every result as it was, so the file needs no
  // calculation on load for it; the recalculation below says otherwise
  // when a result changes.
  if (formats_only) session.calculated = was_calculated;
  reselect_active_sheet(session, active_name);
  // Done only once the commit is in, so a refused batch leaves the staged proposals untouched.
  if (drops_proposals) clear_proposals(session);
  if (moves) {
    // session.model is already the edited one here, and follow_step carries each old address
    // through the moving steps to its new place.
    session.file_arrays = file_arrays_after(session.file_arrays, session.model,
                                            [&](const model::CellAddress& at) { return follow_step(moving, at); });
  }
  const formula::RecalcResult calculation =
      reached ? recalculate_moved_step(session, std::move(*reached), exact, now_serial)
              : recalculate_after_step(session, formats_only, exact, now_serial, edited);
  // Comes after the recalculation and hands on the update that integration returned, which may be
  // absent.
  finish_local_commit(session, std::move(update));
  EditReport report;
  report.changed = calculation.changed;
  report.cycles = calculation.cycles;
  report.limited = calculation.limited;
  report.applied = true;
  return report;
}

// Looks the sheet up by its former name, ignoring case, so the selection follows a sheet that
// moved. If the name is gone, after a removal or a rename, the old index is kept and only limited
// to the last sheet: index 3 with three sheets left becomes 2. A renamed sheet that kept its
// position thus stays selected.
void reselect_active_sheet(WorkbookSession& session, const std::optional<std::string>& name) {
  const size_t count = session.model.sheets.size();
  if (name) {
    if (const std::optional<uint32_t> found = model::find_sheet_index_ci(session.model.sheets, *name)) {
      session.active_sheet = *found;
      return;
    }
  }
  // An empty sheet list gives 0, since `count - 1` would wrap.
  const uint32_t last = count == 0 ? 0 : static_cast<uint32_t>(count - 1);
  session.active_sheet = std::min(session.active_sheet, last);
}

}  // namespace cmx::session
