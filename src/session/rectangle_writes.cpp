// set_cell_block: a rectangle of contents written as one SetCellBlock step, or cell by cell where it must be.
#include "session/rectangle_writes.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/room_for_one.h"
#include "formula/graph/engine_state.h"
#include "model/array_cover.h"
#include "ops/cell_blocks.h"
#include "session/exact_calculation.h"
#include "session/looks_as_stored.h"
#include "session/open.h"
#include "session/row_writes.h"
#include "session/set_cells.h"
#include "session/typed_input.h"
#include "session/views.h"

namespace cmx::session {
namespace {

// Gives every record to set_cell_contents in the block's order, contents moved rather than copied.
// Any refusal comes from there, so this road needs no checks of its own.
Result<EditReport, EngineError> write_cell_by_cell(WorkbookSession& session, uint32_t sheet,
                                                   ops::BlockCells cells, std::optional<double> now_serial) {
  std::vector<ContentEdit> edits;
  edits.reserve(cells.size());
  for (auto& [key, cell] : cells) {
    edits.push_back(ContentEdit{model::CellRef{key.row, key.col, false, false}, std::move(cell)});
  }
  cells = {};
  return set_cell_contents(session, sheet, edits, now_serial);
}

// Whether the block leaves every cell of its range looking as it stood.
bool changes_nothing(const model::SheetModel& sheet, const model::CellRange& range, const ops::BlockCells& listed) {
  // A merge walk over two lists in ascending key order. Each non-empty cell in the range must find
  // an equal record in the list, and the closing count catches listed cells the sheet lacks.
  size_t held = 0;
  auto next = listed.begin();
  model::CellRangeIter iter(range, sheet.cells);
  while (auto item = model::cell_range_iter_next(iter)) {
    // The caller has dropped empty records from the list, so a stored empty one must not count
    // here either, or the totals would differ.
    if (model::is_empty_record(*item->cell)) continue;
    ++held;
    const model::CellKey key{item->ref.row, item->ref.col};
    while (next != listed.end() && next->first < key) ++next;
    // A held cell that is not listed would be emptied by the block, which is a change as much as
    // different content is.
    if (next == listed.end() || !(next->first == key) || !same_content(next->second, *item->cell)) return false;
  }
  // With A1 and B1 held and A1, B1 and C1 listed, the loop finds no difference, but 2 against 3
  // shows that C1 would be new.
  return held == listed.size();
}

}  // namespace

Result<ops::InverseList, ops::OpsError> apply_kept_block(WorkbookSession& session, const ops::SetCellBlock& block) {
  try {
    return ops::apply_set_cell_block(session.model, block);
  } catch (...) {
    // Takes back the last write kept, so no other may be deferred between keeping this one and
    // applying it. An error returned as a result does not come through here.
    withdraw_last_deferred_write(session);
    throw;
  }
}

bool block_needs_single_cells(const WorkbookSession& session, uint32_t sheet, const model::CellRange& range) {
  if (session.collaborative()) return true;
  // The index is used unchecked: callers check the sheet first.
  const model::SheetModel& target = session.model.sheets[sheet];
  if (!target.array_ranges.empty() || !target.stored_array_ranges.empty()) return true;
  // The list of file arrays may be shorter than the sheet list; a sheet beyond its end counts as
  // having none.
  if (sheet < session.file_arrays.size() && !session.file_arrays[sheet].empty()) return true;
  for (const model::CellRange& merge : target.merges) {
    if (model::ranges_intersect(merge, range)) return true;
  }
  return false;
}

Result<EditReport, EngineError> set_cell_block(WorkbookSession& session, uint32_t sheet, model::CellRef top_left,
                                               uint32_t rows, uint32_t columns, ops::BlockCells cells,
                                               std::optional<double> now_serial) {
  // Comes before the checks, so an empty request succeeds with an empty report even for a sheet
  // that does not exist.
  if (rows == 0 || columns == 0 || cells.empty()) return EditReport{};
  // The loop that sets the keys below indexes one record per cell and would run past the end of a
  // shorter list.
  if (cells.size() != static_cast<size_t>(rows) * columns) fail_invariant("a block holds rows times columns records");
  CMX_TRY(sheet_at_or_error(session, sheet));
  CMX_TRY(check_editable_worksheet(session, sheet));
  const model::CellRef last{static_cast<uint32_t>(uint64_t{top_left.row} + rows - 1),
                            static_cast<uint32_t>(uint64_t{top_left.col} + columns - 1), false, false};
  if (top_left.row >= model::MAX_ROWS || top_left.col >= model::MAX_COLS) {
    return unexpected(EngineError::cell_out_of_range(top_left));
  }
  // Summed in 64 bits so that a large count cannot wrap. Starting at row MAX_ROWS - 1, one row
  // gives MAX_ROWS and passes; two give MAX_ROWS + 1 and are refused, naming row MAX_ROWS.
  if (uint64_t{top_left.row} + rows > model::MAX_ROWS || uint64_t{top_left.col} + columns > model::MAX_COLS) {
    return unexpected(EngineError::cell_out_of_range(last));
  }
  const model::CellRange range{model::CellRef{top_left.row, top_left.col, false, false}, last};
  // Each record goes under its own cell, row by row, whatever key it came with.
  size_t next = 0;
  // From row 4, column 2, with 2 rows and 3 columns, record 3 gets key (5, 2). The ascending order
  // this leaves is what changes_nothing relies on.
  for (uint32_t row = range.start.row; row <= range.end.row; ++row) {
    for (uint32_t col = range.start.col; col <= range.end.col; ++col) cells[next++].first = model::CellKey{row, col};
  }
  const bool any_formula = std::any_of(cells.begin(), cells.end(), [](const auto& entry) {
    return entry.second.formula.has_value();
  });
  // Decided before empty records are dropped, so that the road of single cells still receives a
  // record for every cell.
  if (any_formula || block_needs_single_cells(session, sheet, range)) {
    return write_cell_by_cell(session, sheet, std::move(cells), now_serial);
  }
  // One pass: each record checked, empty ones left out in place (the block
  // empties what it does not list).
  for (const auto& entry : cells) CMX_TRY(validate_cell_input(entry.second));
  std::erase_if(cells, [](const auto& entry) { return model::is_empty_record(entry.second); });
  // The list lives on inside the step, so spare room is given back when under half is used: 400
  // records in room for 1000 shrink, 500 do not.
  if (cells.size() < cells.capacity() / 2) cells.shrink_to_fit();
  auto listed = std::make_shared<const ops::BlockCells>(std::move(cells));
  // Returns before the graph, the undo stack or the deferred writes are touched, so a write
  // without effect leaves no undo step.
  if (changes_nothing(session.model.sheets[sheet], range, *listed)) return EditReport{};
  const ops::SetCellBlock block{sheet, range, listed};
  // Checked while nothing is kept yet; after this, a refusal when the block is applied counts as a
  // broken invariant.
  if (auto headers = ops::check_cell_block(session.model, block); !headers) {
    return unexpected(EngineError::from_ops(std::move(headers.error())));
  }

  // Read before the write, since the recalculation needs the state the step started from.
  const bool exact = exact_calculation_holds(session);
  formula::graph_for_edit(session.engine, session.model);
  auto forward = std::make_shared<ops::Batch>(ops::Batch{block});
  // What can still fail for memory comes before the write is kept for the
  // document, so a call that raises has kept nothing.
  std::vector<std::string> names_before;
  for (const model::SheetModel& each : session.model.sheets) names_before.push_back(each.name);
  SharedSources sources_before = snapshot_sources(session);
  // The push onto the undo stack follows the change to the model, where running out of memory
  // could no longer be undone cleanly.
  base::room_for_one(session.local_history.undo_stack);
  base::room_for_one(session.source_undo);
  // A document built already takes the write at once, which the road of
  // single cells does with every check that needs.
  if (!defer_local_write(session, std::shared_ptr<const ops::Batch>(forward), session.model.styles,
                         DeferredWriteKind::kBatch)) {
    // The records were moved into the shared list, so the edits are built again from the block,
    // with room for unlisted cells too. The model is still unchanged here.
    std::vector<ContentEdit> edits;
    edits.reserve(static_cast<size_t>(rows) * columns);
    ops::for_each_block_write(block, nullptr, [&](const model::CellKey& key, const model::SheetCell& cell) {
      edits.push_back(ContentEdit{model::CellRef{key.row, key.col, false, false}, cell});
    });
    return set_cell_contents(session, sheet, edits, now_serial);
  }
  RowWriteScope row_writes(session);
  const CommitInFlight in_flight(session);
  auto inverse = apply_kept_block(session, block);
  if (!inverse) fail_invariant("a checked block applies");
  note_model_changed(session);
  session.local_history.undo_stack.push_back(std::move(inverse).value());
  session.local_history.redo_stack.clear();
  update_view_cache(session, *forward, {});
  rebuild_sheet_cell_maps(session, names_before, *forward);
  push_source_step(session, std::move(sources_before));
  session.calculated = true;

  // Values alone were written: the graph changes only where a formula was.
  const ops::BlockCells& held = *std::get<ops::SetCellBlock>(session.local_history.undo_stack.back().front()).cells;
  for (const auto& [key, cell] : held) {
    // No written record has a formula, so an overwritten one only has to leave the graph. This
    // must precede the recalculation, which would otherwise still work from it.
    if (cell.formula) formula::update_graph_cell(*session.engine, sheet, key.row, key.col, std::nullopt);
  }
  const std::vector<model::CellAddress> edited = block_edited_cells(session, sheet, range);
  const formula::RecalcResult calculation = recalculate_local_edit(session, edited, exact, now_serial);
  EditReport report = build_edit_report(session, calculation, edited);
  finish_local_commit(session, std::nullopt);
  row_writes.finish();
  return report;
}

std::vector<model::CellAddress> block_edited_cells(const WorkbookSession& session, uint32_t sheet,
                                                   const model::CellRange& range) {
  std::vector<model::CellAddress> edited;
  // The engine must exist unless results are uncalculated, which is tested first. set_cell_block
  // asks only after overwritten formulas have been taken out of the graph.
  if (!session.results_uncalculated && session.engine->holds_nothing()) return edited;
  // Both ends are included: rows 2 to 4 and columns 1 to 2 make 3 × 2 = 6 cells.
  edited.reserve(static_cast<size_t>(range.end.row - range.start.row + 1) * (range.end.col - range.start.col + 1));
  for (uint32_t row = range.start.row; row <= range.end.row; ++row) {
    for (uint32_t col = range.start.col; col <= range.end.col; ++col) {
      edited.push_back(model::CellAddress{sheet, model::CellRef{row, col, false, false}});
    }
  }
  return edited;
}

}  // namespace cmx::session
