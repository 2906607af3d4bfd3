// Width, height, merge, pane and hyperlink steps of a plain workbook, committed entry by entry without a model copy.
#include "session/entry_steps.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/room_for_one.h"
#include "collab/hydration.h"
#include "collab/local_operations.h"
#include "collab/undo_history.h"
#include "crdt/crdt.h"
#include "session/document.h"
#include "session/exact_calculation.h"
#include "session/open.h"
#include "session/proposals.h"
#include "session/range_ops.h"
#include "session/recalc_requests.h"
#include "session/set_cells.h"
#include "session/sheet_parts_in_place.h"
#include "session/views.h"

namespace cmx::session {

Result<collab::LocalWrite, collab::AuthorityError> write_entries_or_put_back(WorkbookSession& session,
                                                                             const ops::Batch& steps,
                                                                             const ops::Batch& inverse,
                                                                             collab::LocalOrigin origin,
                                                                             const collab::LocalWriteOptions& options) {
  collab::Authority& authority = session.authority;
  const uint64_t before = authority.doc->committed_transactions();
  // The structure history as it was, to put back by moves alone: a new step
  // drops the redo list, which waits aside; undo and redo move one step.
  base::room_for_one(authority.structure_undo);
  base::room_for_one(authority.structure_redo);
  const size_t undo_steps = authority.structure_undo.size();
  const size_t redo_steps = authority.structure_redo.size();
  std::vector<collab::StructureStep> dropped_redo;
  const bool restoring = origin == collab::LocalOrigin::kUndo || origin == collab::LocalOrigin::kRedo;
  if (!restoring) dropped_redo = std::move(authority.structure_redo);
  const auto put_back_history = [&]() noexcept {
    auto& from = origin == collab::LocalOrigin::kRedo ? authority.structure_undo : authority.structure_redo;
    auto& to = origin == collab::LocalOrigin::kRedo ? authority.structure_redo : authority.structure_undo;
    if (!restoring) {
      if (authority.structure_undo.size() > undo_steps) authority.structure_undo.pop_back();
      authority.structure_redo = std::move(dropped_redo);
    } else if (from.size() > (origin == collab::LocalOrigin::kRedo ? undo_steps : redo_steps)) {
      to.push_back(std::move(from.back()));
      from.pop_back();
    }
  };
  try {
    const crdt::ScopedObserver keeper(*authority.doc, collab::keep_deleted_content);
    auto written = collab::apply_local_operation(authority, steps, origin, session.model.styles, options);
    if (!written || !written->written) put_back_history();
    return written;
  } catch (const std::bad_alloc&) {
    put_back_history();
    if (authority.doc->committed_transactions() != before) {
      try {
        collab::LocalWriteOptions back;
        back.transaction_origin = collab::kUntrackedOrigin;
        back.record_step = false;
        const crdt::ScopedObserver keeper(*session.authority.doc, collab::keep_deleted_content);
        (void)collab::apply_local_operation(session.authority, inverse, collab::LocalOrigin::kUser,
                                            session.model.styles, back);
      } catch (const std::bad_alloc&) {
        // Memory that stays short leaves the entries as the first write left them.
      }
    }
    throw;
  }
}

Result<std::optional<EditReport>, EngineError> apply_entry_steps(WorkbookSession& session,
                                                                 const ops::Batch& operations,
                                                                 std::optional<double> now_serial) {
  using Declined = std::optional<EditReport>;
  if (session.collaborative() || operations.empty() ||
      !std::all_of(operations.begin(), operations.end(), SheetPartsInPlace::stages)) {
    return Declined();
  }
  SheetPartsInPlace staged(session.model);
  std::vector<ops::InverseList> inverses;
  inverses.reserve(operations.size());
  for (const ops::WorkbookOp& op : operations) {
    const uint32_t sheet = *ops::op_sheet(op);
    CMX_TRY(sheet_at_or_error(session, sheet));
    CMX_TRY(check_editable_worksheet(session, sheet));
    CMX_TRY(validate_operation(session.model, op));
    auto applied = staged.apply(op);
    if (!applied) return unexpected(EngineError::from_ops(applied.error()));
    inverses.push_back(std::move(applied).value());
  }
  CMX_TRY(staged.validate());
  if (!staged.any_change()) return EditReport{};
  const bool shows_or_hides_rows = staged.changes_row_visibility();

  ops::Batch undo_entry;
  for (auto list = inverses.rbegin(); list != inverses.rend(); ++list) {
    for (ops::WorkbookOp& op : *list) undo_entry.push_back(std::move(op));
  }
  const bool exact = exact_calculation_holds(session);
  const CellStyleStates states = collect_view_cell_states(session, operations);
  // Everything that allocates is done before the write, so that the write
  // and the model change together: widths, heights and merges leave the
  // source record as it is.
  SharedSources sources_before = snapshot_sources(session);
  SharedSources sources_after = sources_before;
  base::room_for_one(session.local_history.undo_stack);
  base::room_for_one(session.source_undo);
  const bool deferred = defer_local_write(session, operations, session.model.styles, DeferredWriteKind::kBatch);
  if (!deferred) CMX_TRY(ensure_document(session));
  const CommitInFlight in_flight(session);
  std::optional<std::vector<uint8_t>> update;
  if (!deferred) {
    // The same "xlsx:untracked" transaction the scratch road merges its
    // update in, keeping what it overwrites as a plain workbook's writes do.
    collab::LocalWriteOptions options;
    options.transaction_origin = collab::kUntrackedOrigin;
    options.partial_only = true;
    auto written = write_entries_or_put_back(session, operations, undo_entry, collab::LocalOrigin::kUser, options);
    if (!written) return unexpected(from_authority_error(written.error()));
    if (!written->written) return Declined();
    update = std::move(written->update);
  }
  staged.settle();
  note_model_changed(session);
  session.local_history.undo_stack.push_back(std::move(undo_entry));
  session.local_history.redo_stack.clear();
  session.source_undo.emplace_back(std::move(sources_before), std::move(sources_after));
  session.source_redo.clear();
  update_view_cache(session, operations, states);
  session.calculated = true;
  if (std::any_of(operations.begin(), operations.end(), is_structural_op)) clear_proposals(session);

  // No input or formula changed, and no row was hidden or shown (which the
  // visible-row totals read): over exact results, the volatile cells and
  // what reads them are all a whole recalculation would change.
  formula::RecalcResult calculation;
  if (exact && session.engine && !session.results_uncalculated && !shows_or_hides_rows) {
    bump_generation(session);
    calculation = recalculate_local_edit(session, {}, /*exact=*/true, now_serial);
    session.last_calculation = noted_calculation(calculation);
  } else {
    calculation = recalculate_session(session, now_serial, {});
  }
  if (update && is_empty_update(*update)) update.reset();
  finish_local_commit(session, std::move(update));
  EditReport report;
  report.changed = std::move(calculation.changed);
  report.cycles = std::move(calculation.cycles);
  report.limited = std::move(calculation.limited);
  report.applied = true;
  return report;
}

}  // namespace cmx::session
