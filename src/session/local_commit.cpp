// The road of a local edit: prepared on a scratch replica, merged into the live document and model, then finished.
#include "session/local_commit.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "base/hash_tables.h"
#include "collab/cell_reading.h"
#include "collab/cell_writes.h"
#include "collab/hydration.h"
#include "collab/undo_history.h"
#include "collab/update_scan.h"
#include "crdt/crdt.h"
#include "model/array_cover.h"
#include "session/cells_in_place.h"
#include "session/document.h"
#include "session/model_copies.h"
#include "session/open.h"
#include "session/remote_steps.h"
#include "session/views.h"

namespace cmx::session {

// Exactly two zero bytes stand for an update that carries nothing. The commits below then hand
// back no bytes, so the listeners are not told of a change.
bool is_empty_update(std::span<const uint8_t> update) {
  return update.size() == 2 && update[0] == 0 && update[1] == 0;
}

// Needs a collaborative session, since it dereferences the session's replica. The structure is
// compared first, so a changed structure is reported even when a size limit is exceeded too.
Result<void, EngineError> check_collaborative_outcome(const WorkbookSession& session,
                                                      const collab::ScratchOutcome& outcome) {
  if (!collab::replica_state_eq(outcome.replica, *session.replica)) {
    return unexpected(EngineError::of(EngineErrorKind::CollaborativeStructureChanged));
  }
  // The update and the whole state it leads to are held to the same limit: a small update can
  // still push a large document over it.
  for (const uint64_t size : {uint64_t{outcome.update.size()}, outcome.state_size}) {
    if (size > kMaxCollaborationBytes) {
      return unexpected(
          EngineError::with_numbers(EngineErrorKind::CollaborationDataTooLarge, size, kMaxCollaborationBytes));
    }
  }
  if (outcome.state_vector_entries > collab::kMaxStateVectorEntries) {
    return unexpected(
        EngineError::collaborative_state(collab::state_vector_limit_message(outcome.state_vector_entries)));
  }
  return {};
}

Result<PreparedCommit, EngineError> prepare_operation_commit(WorkbookSession& session, ops::Batch operations,
                                                             StagedEdit staged, collab::LocalOrigin origin,
                                                             bool untracked,
                                                             std::optional<std::span<const uint8_t>> base) {
  // Must come first, as both runs below start from the session's authority.
  CMX_TRY(ensure_document(session));
  // With `base` the operations run on a scratch replica made from those bytes, otherwise as a dry
  // run against the authority. Either way the live document is merged into only later, by
  // integrate_prepared_commit.
  auto ran = base ? collab::apply_on_scratch_replica(session.authority, operations, origin, staged.model.styles,
                                                     *base)
                  : collab::dry_run_local_operation(session.authority, operations, origin, staged.model.styles);
  if (!ran) return unexpected(from_authority_error(ran.error()));
  PreparedCommit commit{std::move(operations), model::WorkbookModel{}, std::move(staged.undo_entry),
                        std::move(ran).value(), untracked};
  // In a plain workbook the staged model is already the result, so the scratch model is dropped.
  // In a collaborative one the model read back from the scratch replica is the result, and the
  // staged one is left unused.
  if (!session.collaborative()) {
    commit.model = std::move(staged.model);
    commit.scratch.model = model::WorkbookModel{};
    return commit;
  }
  CMX_TRY(check_collaborative_outcome(session, commit.scratch));
  commit.model = std::move(commit.scratch.model);
  commit.scratch.model = model::WorkbookModel{};
  // The batch was moved into the commit above, so it is read from there and not from the
  // parameter.
  carry_live_results(session.model, commit.model, commit.operations);
  return commit;
}

// Copies what the live arrays show into the projected model, for cells that are neither anchors
// nor formulas and that `written` does not claim. Sheets are paired by index, and those without a
// partner are left alone.
void carry_array_outputs(const model::WorkbookModel& live, model::WorkbookModel& projected,
                         absl::FunctionRef<bool(uint32_t sheet, model::CellKey key)> written) {
  const size_t count = std::min(live.sheets.size(), projected.sheets.size());
  for (uint32_t sheet = 0; sheet < count; ++sheet) {
    const model::SheetModel& from = live.sheets[sheet];
    model::SheetModel& to = projected.sheets[sheet];
    for (const auto& [anchor, range] : from.array_ranges) {
      const auto kept = to.array_ranges.find(anchor);
      // An array that is gone or has another range in the projected model gets nothing: its old
      // output no longer says what belongs in those cells.
      if (kept == to.array_ranges.end() || !(kept->second == range)) continue;
      model::CellRangeIter iter(range, from.cells);
      while (auto item = model::cell_range_iter_next(iter)) {
        const model::CellKey key{item->ref.row, item->ref.col};
        if (key == anchor || item->cell->formula || written(sheet, key)) continue;
        const auto target = to.cells.find(key);
        // A cell missing from the projection gets a record with the value alone, and none when the
        // live value is empty, so no blank records appear. A cell that has a formula there keeps
        // its own content.
        if (target == to.cells.end()) {
          if (!item->cell->value.is_empty()) to.cells.insert_or_assign(key, model::SheetCell{item->cell->value, {}, {}});
        } else if (!target->second.formula) {
          target->second.value = item->cell->value;
        }
      }
    }
  }
}

// Compares what the document held at a cell before the step with what it shows after. Without a
// held projection, or for a sheet outside either model, the cell counts as written, so an array
// value is not put over it.
bool ArrayOutputs::written_by_step(const model::WorkbookModel& projected, uint32_t sheet, model::CellKey key) const {
  if (!held_ || sheet >= held_->sheets.size() || sheet >= projected.sheets.size()) return true;
  const model::CellMap& was = held_->sheets[sheet].cells;
  const model::CellMap& now = projected.sheets[sheet].cells;
  const auto a = was.find(key);
  const auto b = now.find(key);
  // A cell the step only restyled keeps the array's value.
  static const model::SheetCell kEmpty;
  // A missing cell is compared as an empty one, so a record that only gained a style does not
  // count as written.
  const model::SheetCell& held = a == was.end() ? kEmpty : a->second;
  const model::SheetCell& shown = b == now.end() ? kEmpty : b->second;
  return !(held.value == shown.value && same_formula(held, shown));
}

// To be called before the step it is meant for: it projects from the document the cells under
// arrays, leaving out anchors and cells with a formula, and written_by_step later compares against
// that.
ArrayOutputs array_outputs_in_document(const WorkbookSession& session) {
  std::vector<model::CellAddress> cells;
  for (uint32_t sheet = 0; sheet < session.model.sheets.size(); ++sheet) {
    const model::SheetModel& at = session.model.sheets[sheet];
    for (const auto& [anchor, range] : at.array_ranges) {
      model::CellRangeIter iter(range, at.cells);
      while (auto item = model::cell_range_iter_next(iter)) {
        if (item->ref.row == anchor.row && item->ref.col == anchor.col) continue;
        if (!item->cell->formula) cells.push_back(model::CellAddress{sheet, model::CellRef{item->ref.row, item->ref.col}});
      }
    }
  }
  // With no such cells the projection is spared, and written_by_step then answers true for any
  // cell.
  if (cells.empty()) return ArrayOutputs(std::nullopt);
  return ArrayOutputs(collab::project_cells(session.authority, cells));
}

void carry_live_results(const model::WorkbookModel& live, model::WorkbookModel& projected,
                        const ops::Batch& operations) {
  refresh_formula_cache_targets(live.sheets, projected.sheets);
  copy_sheets_for_staging(live.sheets, projected.sheets);
  // A restyle writes the cell's style entry alone: its value stays the
  // array's.
  cmx::FlatHashSet<std::tuple<uint32_t, uint32_t, uint32_t>> written;
  static const model::SheetCell kEmpty;
  for (const ops::WorkbookOp& op : operations) {
    const auto* set = std::get_if<ops::SetCell>(&op);
    // Besides restyles, a write to a sheet index the live model lacks is passed over, since there
    // is no live cell to compare it with.
    if (set == nullptr || set->style_only || set->address.sheet >= live.sheets.size()) continue;
    const model::CellMap& cells = live.sheets[set->address.sheet].cells;
    const auto found = cells.find(model::CellKey{set->address.cell.row, set->address.cell.col});
    const model::SheetCell& was = found == cells.end() ? kEmpty : found->second;
    // Writing what the cell already shows is no write here, so the array's output stays.
    // Operations are compared with the live cell, not with one another: over a live 7, a batch
    // writing 8 and then 7 still counts, because of the 8.
    if (set->cell.value == was.value && same_formula(set->cell, was)) continue;
    written.insert({set->address.sheet, set->address.cell.row, set->address.cell.col});
  }
  carry_array_outputs(live, projected,
                      [&](uint32_t sheet, model::CellKey key) { return written.contains({sheet, key.row, key.col}); });
}

const model::ArrayCover& LiveArrayOutputs::cover_of(uint32_t sheet, const model::SheetModel& model) {
  // The last cover is remembered because cells tend to be asked for sheet by sheet. For another
  // sheet try_emplace builds a cover only if that sheet has none yet.
  if (last_cover_ == nullptr || last_sheet_ != sheet) {
    last_cover_ = &covers_.try_emplace(sheet, model).first->second;
    last_sheet_ = sheet;
  }
  return *last_cover_;
}

bool LiveArrayOutputs::holds_output(const model::CellAddress& at) {
  if (at.sheet >= model_.sheets.size()) return false;
  const model::SheetModel& sheet = model_.sheets[at.sheet];
  // A sheet without arrays is answered here, before a cover is built for it.
  if (sheet.array_ranges.empty()) return false;
  return model::holds_spilled_value(sheet, at.cell.row, at.cell.col, cover_of(at.sheet, sheet));
}

// For a caller that has already looked the cell up: `live` is its record, and null means there is
// none and so no output.
bool LiveArrayOutputs::holds_output(const model::CellAddress& at, const model::SheetCell* live) {
  if (live == nullptr || at.sheet >= model_.sheets.size()) return false;
  const model::SheetModel& sheet = model_.sheets[at.sheet];
  if (sheet.array_ranges.empty()) return false;
  return model::holds_spilled_value(live, at.cell.row, at.cell.col, cover_of(at.sheet, sheet));
}

// Tells whether the live array value was put into `cell`. A formula or a value of its own wins
// over the array; a missing cell or one with just a style takes the value and keeps its style.
bool LiveArrayOutputs::keep(const model::CellAddress& at, std::optional<model::SheetCell>& cell) {
  if (cell && (cell->formula || !cell->value.is_empty())) return false;
  if (!holds_output(at)) return false;
  if (!cell) cell.emplace();
  // This relies on holds_output having just said yes, since at() does not tolerate a missing key.
  cell->value = model_.sheets[at.sheet].cells.at(model::CellKey{at.cell.row, at.cell.col}).value;
  return true;
}

// `stored` may hold, index for index with `cells`, the live record of each cell already looked up,
// or null where there is none. It may be shorter or empty; the remaining cells are then looked up
// here. The contents of `cells` are moved out.
void stage_projected_cells(const model::WorkbookModel& model, ProjectedCells& cells, CellsInPlace& staged,
                           std::span<model::SheetCell* const> stored) {
  LiveArrayOutputs outputs(model);
  const size_t inserts = staged.inserts();
  for (size_t i = 0; i < cells.size(); ++i) {
    auto& [at, cell] = cells[i];
    // An insert into a cell map can move the records in it, so after the first one the remaining
    // stored pointers are no longer used and the map is searched again.
    const bool known = i < stored.size() && staged.inserts() == inserts;
    const model::SheetCell* live = nullptr;
    if (known) {
      live = stored[i];
    } else {
      const model::CellMap& map = model.sheets[at.sheet].cells;
      const auto found = map.find(model::CellKey{at.cell.row, at.cell.col});
      if (found != map.end()) live = &found->second;
    }
    const bool kept_formula = cell && cell->formula && live != nullptr && same_formula(*live, *cell);
    // The projection's value for an unchanged formula gives way to the live result, so the cell
    // does not lose what was last calculated.
    if (kept_formula) cell->value = live->value;
    outputs.keep(at, cell);
    // An anchor given new content keeps its range until the written cells
    // are settled, which takes the array and its output away (a formula
    // written here was typed, on this replica or a peer).
    if (!kept_formula && cell && cell->formula) cell->typed_formula = true;
    // A cell the projection no longer has is staged as an empty record rather than skipped, so
    // that its old content goes.
    model::SheetCell record = cell ? std::move(*cell) : model::SheetCell{};
    if (known) {
      staged.write(at.sheet, at.cell, std::move(record), stored[i]);
    } else {
      staged.write(at.sheet, at.cell, std::move(record));
    }
  }
}

namespace {

// The written cells staged as stage_projected_cells stages them, the
// restyled cells with their new styles.
void stage_written_cells(const model::WorkbookModel& model, collab::InPlaceCellWrite& written,
                         CellsInPlace& staged) {
  stage_projected_cells(model, written.cells, staged);
  for (const auto& [at, style] : written.restyled) {
    const model::CellMap& cells = model.sheets[at.sheet].cells;
    const auto live = cells.find(model::CellKey{at.cell.row, at.cell.col});
    // Taking the style from a cell that has no record changes nothing, so no empty record is
    // staged.
    if (live == cells.end() && !style) continue;
    // The whole live record is copied and just its style replaced, which leaves value and formula
    // as they were.
    model::SheetCell cell = live == cells.end() ? model::SheetCell{} : live->second;
    cell.style = style;
    staged.write(at.sheet, at.cell, std::move(cell));
  }
}

}  // namespace

void restyle_cells(model::WorkbookModel& model,
                   const std::vector<std::pair<model::CellAddress, std::optional<uint32_t>>>& cells) {
  for (const auto& [at, style] : cells) {
    model::SheetModel& sheet = model.sheets[at.sheet];
    const model::CellKey key{at.cell.row, at.cell.col};
    const auto live = sheet.cells.find(key);
    if (live != sheet.cells.end()) {
      live->second.style = style;
      // Losing its style may leave a record with nothing in it; it is erased so that the map holds
      // no blank cell for it.
      if (model::is_empty_record(live->second)) sheet.cells.erase(live);
    } else if (style) {
      sheet.cells.insert_or_assign(key, model::SheetCell{{}, {}, style});
    }
  }
}

namespace {

// Untracked: one "xlsx:untracked" transaction. Tracked in a collaborative
// workbook: one new step of the document's undo manager.
Result<void, EngineError> merge_update(WorkbookSession& session, std::span<const uint8_t> update, bool tracked) {
  // The bytes are decoded within limits before the document is touched, so a malformed update is
  // refused with nothing changed. On the tracked road the decoded form serves as this check alone,
  // and the bytes themselves are integrated.
  auto decoded = collab::decode_update_bounded(update, collab::ScanLimits::own(update));
  if (!decoded) return unexpected(invalid_update(std::move(decoded).error()));
  if (tracked) {
    if (auto merged = collab::integrate_update_as_undo_step(session.authority, update); !merged) {
      return unexpected(from_authority_error(merged.error()));
    }
    return {};
  }
  crdt::Doc& doc = *session.authority.doc;
  Result<void, crdt::CrdtError> applied;
  {
    // A plain workbook's write keeps what it overwrites, as a replica's
    // undo step for it would.
    std::optional<crdt::ScopedObserver> keeper;
    // The observer is declared before the transaction and so outlives it: it is still in place
    // when the commit runs.
    if (!session.collaborative()) keeper.emplace(doc, collab::keep_deleted_content);
    crdt::Transaction txn(doc, std::string(collab::kUntrackedOrigin));
    applied = txn.apply_update(std::move(decoded).value());
    txn.commit();
  }
  if (!applied) return unexpected(invalid_update(crdt::crdt_error_message(applied.error())));
  return {};
}

}  // namespace

// The rest of the structure only a structure edit can change, and a cell
// write is none.
bool live_structure_frozen(const WorkbookSession& session) {
  // The lock is held until the comparison is done, so the layout and the structure belong to the
  // same state of the document.
  auto lock = session.authority.doc->read_lock();
  // Read without keeping: agents' validations share the workbook. What a
  // peer's update or a cell write kept serves while it stands.
  const std::shared_ptr<const collab::DocumentLayout> layout = collab::kept_layout(session.authority);
  const collab::FrozenStructure read =
      layout ? collab::FrozenStructure() : collab::read_frozen_structure(*session.authority.doc);
  return structure_frozen_as(session, layout ? layout->frozen : read);
}

bool structure_frozen_as(const WorkbookSession& session, const collab::FrozenStructure& frozen) {
  const std::optional<int64_t>& generation = frozen.structure_generation;
  // The sign is tested before the cast, because -1 as an unsigned number would become a huge
  // generation instead of a mismatch. A missing sheet order or generation also counts as not
  // frozen.
  return frozen.sheet_order && generation && *generation >= 0 && *frozen.sheet_order == session.replica->sheet_keys &&
         static_cast<uint64_t>(*generation) == session.replica->structure_generation;
}

// The nested optionals tell three outcomes apart besides an error: an empty outer one means the
// write was declined and must take another road, an empty inner one that it was done with nothing
// to send, and bytes are the update for the peers.
Result<std::optional<std::optional<std::vector<uint8_t>>>, EngineError> commit_cells_in_place(
    WorkbookSession& session, const ops::Batch& operations, const model::StyleSheet& source_styles, bool tracked) {
  using Declined = std::optional<std::optional<std::vector<uint8_t>>>;
  // Cell writes alone, on a structure that still matches the session's replica, may skip the
  // scratch run.
  if (!session.collaborative() || !collab::only_cell_writes(operations) || !live_structure_frozen(session)) {
    return Declined();
  }
  // The write stands only once the model has taken it in: until then, a
  // failure, memory running out included, takes it back from the document.
  crdt::Journal journal(*session.authority.doc);
  auto written = collab::write_cells_as_undo_step(session.authority, operations, source_styles,
                                                  kMaxCollaborationBytes, collab::kMaxStateVectorEntries, tracked);
  if (!written) return unexpected(from_authority_error(written.error()));
  // The write may still be declined here; returning before the journal is accepted takes back
  // whatever reached the document.
  if (!*written) return Declined();
  collab::InPlaceCellWrite& write = **written;
  CellsInPlace staged(session.model);
  std::optional<model::WorkbookModel> whole;
  if (write.styles_kept) {
    stage_written_cells(session.model, write, staged);
  } else {
    // New formats moved the indices of others: every cell's style may have
    // moved with them.
    auto projected = collab::decode_document(session.authority, false);
    if (!projected) return unexpected(EngineError::collaborative_state(std::move(projected).error()));
    carry_live_results(session.model, projected->model, operations);
    whole = std::move(projected->model);
  }
  // The returns with an error lie above this point. From here on the document keeps the write and
  // the model is brought in line with it.
  journal.accept();
  // An untracked write is no step: the history stays as it was.
  if (write.history) write.history->keep();
  if (whole) {
    // The replacement model was decoded from the document after the write, so it already holds the
    // written cells; the staged cells were never filled on this road.
    install_model(session, std::move(*whole));
  } else {
    staged.settle();
    if (write.catalog) session.model.styles = std::move(write.catalog->styles);
    // A restyled cell may change the active sheet's row heights.
    if (!write.restyled.empty()) clear_view_cache(session);
    note_model_changed(session);
  }
  if (is_empty_update(write.update)) return Declined(std::optional<std::vector<uint8_t>>());
  return Declined(std::optional<std::vector<uint8_t>>(std::move(write.update)));
}

// Merges a prepared commit into the document, then swaps in its model and brings what depends on
// it up to date. The sources, sheet names and cell styles from before are taken first, since the
// later steps need them once the old model is gone.
Result<std::optional<std::vector<uint8_t>>, EngineError> integrate_prepared_commit(WorkbookSession& session,
                                                                                   PreparedCommit commit) {
  // Marks the edits whose undo step is kept in the session's own history. In a collaborative
  // workbook merge_update makes the step in the document's undo manager instead, so recording it
  // here too would give two steps for one edit.
  const bool local_tracked = !commit.untracked && !session.collaborative();
  std::optional<SharedSources> sources_before;
  if (local_tracked) sources_before = snapshot_sources(session);
  std::vector<std::string> names_before;
  names_before.reserve(session.model.sheets.size());
  for (const model::SheetModel& sheet : session.model.sheets) names_before.push_back(sheet.name);
  const CellStyleStates states = collect_view_cell_states(session, commit.operations);

  if (!commit.deferred) {
    // A failed merge returns here, before the model, the view cache or the history has changed.
    CMX_TRY(merge_update(session, commit.scratch.update, !commit.untracked && session.collaborative()));
    // The base and the sheet counter go with the update just merged, so a deferred commit, which
    // merges nothing here, leaves them alone too.
    session.authority.base = commit.scratch.base;
    session.authority.replica_sheet_counter = commit.scratch.replica_sheet_counter;
  }
  if (local_tracked && commit.scratch.structure_step) {
    collab::record_structure_step(session.authority, std::move(*commit.scratch.structure_step),
                                  collab::StructureStepKind::kNewStep);
  }
  install_model(session, std::move(commit.model));
  // Runs after the new model is installed, and compares against the style states collected from
  // the old one.
  update_view_cache(session, commit.operations, states);
  if (local_tracked) {
    session.local_history.undo_stack.push_back(std::move(commit.undo_entry));
    // A new edit starts a new branch of the history, so the steps that were undone can no longer
    // be redone.
    session.local_history.redo_stack.clear();
  }
  rebuild_sheet_cell_maps(session, names_before, commit.operations);
  // Pushed under the same condition as the undo entry, so that both histories gain one step per
  // edit.
  if (local_tracked) push_source_step(session, std::move(*sources_before));
  session.calculated = true;
  if (is_empty_update(commit.scratch.update)) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(std::move(commit.scratch.update));
}

// The revision rises even when there is nothing to send, and before the listeners run, so one that
// reads it sees the new number. Without an update they are not called.
void finish_local_commit(WorkbookSession& session, std::optional<std::vector<uint8_t>> update) {
  ++session.revision;
  if (update) notify_change_listeners(*session.listeners, ChangeEvent{std::move(*update), ChangeSource::Local});
}

// Reports the cells the recalculation changed beyond those the user edited, in the order the
// calculation lists them. The calculation is also noted on the session as its last one.
EditReport build_edit_report(WorkbookSession& session, const formula::RecalcResult& calculation,
                             const std::vector<model::CellAddress>& edited) {
  session.last_calculation = noted_calculation(calculation);
  EditReport report;
  report.applied = true;
  report.changed.reserve(calculation.changed.size());
  auto same = [](const model::CellAddress& a, const model::CellAddress& b) {
    return a.sheet == b.sheet && a.cell.row == b.cell.row && a.cell.col == b.cell.col;
  };
  // A few edited cells are looked for directly; a paste goes through a set.
  constexpr size_t kFewEdited = 16;
  // Comparing pairs costs edited times changed: 16 by 1,000 is at most 16,000 comparisons, but a
  // paste of 10,000 cells with as many changed could need 100 million. The set brings that down to
  // about one lookup per changed cell, and both branches give the same list.
  if (edited.size() <= kFewEdited) {
    for (const model::CellAddress& cell : calculation.changed) {
      if (std::none_of(edited.begin(), edited.end(), [&](const model::CellAddress& e) { return same(e, cell); })) {
        report.changed.push_back(cell);
      }
    }
  } else {
    cmx::FlatHashSet<std::tuple<uint32_t, uint32_t, uint32_t>> edited_set;
    edited_set.reserve(edited.size());
    for (const model::CellAddress& cell : edited) edited_set.emplace(cell.sheet, cell.cell.row, cell.cell.col);
    for (const model::CellAddress& cell : calculation.changed) {
      if (!edited_set.contains(std::make_tuple(cell.sheet, cell.cell.row, cell.cell.col))) {
        report.changed.push_back(cell);
      }
    }
  }
  report.cycles = calculation.cycles;
  report.limited = calculation.limited;
  return report;
}

}  // namespace cmx::session
