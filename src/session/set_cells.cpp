// Writing typed input into one cell or many cells of a sheet as one undo step, recalculated and reported.
#include "session/set_cells.h"

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/hash_tables.h"
#include "base/room_for_one.h"
#include "collab/cell_writes.h"
#include "collab/hydration.h"
#include "collab/local_operations.h"
#include "collab/undo_history.h"
#include "crdt/journal.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/recalc.h"
#include "model/store_journal.h"
#include "model/style_equality.h"
#include "ops/apply.h"
#include "ops/batch.h"
#include "session/cells_in_place.h"
#include "session/edit_targets.h"
#include "session/exact_calculation.h"
#include "session/looks_as_stored.h"
#include "session/model_copies.h"
#include "session/quoted_text.h"
#include "session/open.h"
#include "session/range_ops.h"
#include "session/recalc_requests.h"
#include "session/row_writes.h"
#include "session/typed_input.h"
#include "session/validation.h"
#include "session/views.h"

namespace cmx::session {
namespace {

bool inside_grid(model::CellRef cell) { return cell.row < model::MAX_ROWS && cell.col < model::MAX_COLS; }

// Absent cells compare as the empty record.
model::SheetCell stored_cell(const model::SheetModel& sheet, model::CellRef cell) {
  const auto found = sheet.cells.find(model::CellKey{cell.row, cell.col});
  return found == sheet.cells.end() ? model::SheetCell{} : found->second;
}

// The array of more than one cell anchored at `cell`, if any.
std::optional<model::CellRange> anchored_array(const model::ArrayCover& cover, model::CellRef cell) {
  const auto covering = cover.at(cell.row, cell.col);
  if (!covering || covering->first.row != cell.row || covering->first.col != cell.col) return std::nullopt;
  const model::CellRange& range = covering->second;
  if (range.start.row == range.end.row && range.start.col == range.end.col) return std::nullopt;
  return range;
}

ops::SetCell set_cell_op(uint32_t sheet, model::CellRef cell, model::SheetCell content) {
  return ops::SetCell{std::move(content), model::CellAddress{sheet, model::CellRef{cell.row, cell.col}}};
}


void ensure_engine(WorkbookSession& session) {
  formula::graph_for_edit(session.engine, session.model);
}

std::vector<std::string> session_sheet_names(const WorkbookSession& session) {
  std::vector<std::string> names;
  names.reserve(session.model.sheets.size());
  for (const model::SheetModel& sheet : session.model.sheets) names.push_back(sheet.name);
  return names;
}

// The one SetCell written into the document (or kept for it, `deferred`)
// and the model; returns the update, none when the document did not change.
// The caller has built the document unless the write was kept.
Result<std::optional<std::vector<uint8_t>>, EngineError> apply_single_set(WorkbookSession& session,
                                                                          const ops::Batch& batch, bool deferred) {
  if (!session.collaborative()) {
    // Room for the history entry first, and the document's write journaled
    // until the model has followed it: memory that runs short in between
    // takes both back whole.
    base::room_for_one(session.local_history.undo_stack);
    std::vector<model::SheetCell> before;
    before.reserve(batch.size());
    for (const ops::WorkbookOp& op : batch) {
      const auto& set = std::get<ops::SetCell>(op);
      before.push_back(stored_cell(session.model.sheets[set.address.sheet], set.address.cell));
    }
    std::optional<crdt::Journal> journal;
    if (!deferred) journal.emplace(*session.authority.doc);
    std::optional<std::vector<uint8_t>> update;
    if (!deferred) {
      const crdt::ScopedObserver keeper(*session.authority.doc, collab::keep_deleted_content);
      auto written = collab::apply_local_operation(session.authority, batch, collab::LocalOrigin::kUser,
                                                   session.model.styles);
      if (!written) return unexpected(from_authority_error(written.error()));
      update = std::move(written).value();
    }
    try {
      if (auto applied = ops::apply_batch_with_undo(session.local_history, session.model, batch); !applied) {
        return unexpected(EngineError::from_ops(applied.error()));
      }
    } catch (const std::bad_alloc&) {
      // A cell write that ran short inside may have stayed: then the step
      // counts as reached, and the document keeps its write.
      for (size_t i = 0; i < batch.size(); ++i) {
        const model::CellAddress& at = std::get<ops::SetCell>(batch[i]).address;
        const model::CellMap& cells = session.model.sheets[at.sheet].cells;
        const auto found = cells.find(model::CellKey{at.cell.row, at.cell.col});
        const bool same = found == cells.end() ? is_empty_record(before[i]) : found->second == before[i];
        if (!same) {
          note_model_changed(session);
          if (journal) journal->accept();
          break;
        }
      }
      throw;
    }
    if (journal) journal->accept();
    note_model_changed(session);
    if (update && is_empty_update(*update)) update.reset();
    return update;
  }
  CMX_ASSIGN_OR_RETURN(auto in_place, commit_cells_in_place(session, batch, session.model.styles));
  if (in_place) return std::move(*in_place);
  auto ran = collab::dry_run_local_operation(session.authority, batch, collab::LocalOrigin::kUser,
                                             session.model.styles);
  if (!ran) return unexpected(from_authority_error(ran.error()));
  collab::ScratchOutcome& outcome = ran.value();
  CMX_TRY(check_collaborative_outcome(session, outcome));
  if (auto merged = collab::integrate_update_as_undo_step(session.authority, outcome.update); !merged) {
    return unexpected(from_authority_error(merged.error()));
  }
  carry_live_results(session.model, outcome.model, batch);
  install_model(session, std::move(outcome.model));
  if (is_empty_update(outcome.update)) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(std::move(outcome.update));
}

// A plain workbook's cell writes straight into its document, outside any
// undo step (the session keeps its own history); `written` is false when
// the batch needs the scratch road.
Result<collab::LocalWrite, collab::AuthorityError> write_cells_untracked(WorkbookSession& session,
                                                                         const ops::Batch& forward,
                                                                         collab::LocalOrigin origin,
                                                                         const model::StyleSheet& styles) {
  collab::LocalWriteOptions options;
  options.transaction_origin = collab::kUntrackedOrigin;
  options.partial_only = true;
  const crdt::ScopedObserver keeper(*session.authority.doc, collab::keep_deleted_content);
  return collab::apply_local_operation(session.authority, forward, origin, styles, options);
}

// What integrate_prepared_commit does with a replica's scratch run, written
// straight into the live document instead as the same undo step. None when
// the batch needs the scratch road; nothing has changed then.
Result<std::optional<std::optional<std::vector<uint8_t>>>, EngineError> commit_cells_directly(
    WorkbookSession& session, const ops::Batch& forward, StagedEdit& staged) {
  using Declined = std::optional<std::optional<std::vector<uint8_t>>>;
  const std::vector<std::string> names_before = session_sheet_names(session);
  const CellStyleStates states = collect_view_cell_states(session, forward);
  CMX_ASSIGN_OR_RETURN(Declined update, commit_cells_in_place(session, forward, staged.model.styles));
  if (!update) return Declined();
  update_view_cache(session, forward, states);
  rebuild_sheet_cell_maps(session, names_before, forward);
  session.calculated = true;
  return update;
}

// `content_of(edit)` is the content an edit writes, as the model stands
// while the edits before it are staged.
template <typename Edit, typename ContentOf>
Result<void, EngineError> stage_typed_cells(WorkbookSession& session, uint32_t sheet, const std::vector<Edit>& edits,
                                            const ContentOf& content_of, CellsInPlace& staged, TypedCells& out) {
  // Staged writes leave the sheet's arrays as they are, so one index serves.
  const model::ArrayCover cover(session.model.sheets[sheet]);
  const model::MergeCover merges(session.model.sheets[sheet]);
  // Arrays whose anchors get new contents: they go, and the rest of their
  // ranges is cleared with them (undo brings them back whole), so the cells
  // of those ranges may be written too.
  std::map<model::CellKey, model::CellRange> replaced;
  for (const Edit& edit : edits) {
    if (!inside_grid(edit.cell)) continue;
    const std::optional<model::CellRange> range = anchored_array(cover, edit.cell);
    if (!range) continue;
    const model::SheetCell content = content_of(edit);
    if (!same_content(content, stored_cell(session.model.sheets[sheet], edit.cell))) {
      replaced.emplace(model::CellKey{edit.cell.row, edit.cell.col}, *range);
    }
  }
  // Steps are large: growing the lists step by step would move each of
  // them about twice more.
  out.forward.reserve(out.forward.size() + edits.size());
  out.inverses.reserve(out.inverses.size() + edits.size());
  out.edited.reserve(out.edited.size() + edits.size());
  out.formulas.reserve(out.formulas.size() + edits.size());
  for (const Edit& edit : edits) {
    if (!inside_grid(edit.cell)) return unexpected(EngineError::cell_out_of_range(edit.cell));
    CMX_TRY(check_merge_target(session.model.sheets[sheet], edit.cell, merges));
    CMX_TRY(check_array_target(session, sheet, edit.cell, cover,
                               [&](const model::CellKey& anchor) { return replaced.contains(anchor); }));
    model::SheetCell content = content_of(edit);
    CMX_TRY(validate_cell_input(content));
    model::SheetCell previous = stored_cell(session.model.sheets[sheet], edit.cell);
    // A spilled value is no content: the cell holds what is left without
    // it, and a write of just that leaves the spill's value in place. A
    // cell written earlier in the batch holds what was typed there instead.
    const bool spilled = staged.holds_spilled_value(sheet, edit.cell, cover);
    if (spilled) previous.value = model::CellValue();
    if (same_content(content, previous)) continue;
    if (spilled) staged.drop_spilled_value(sheet, edit.cell, cover);
    if (auto header = ops::check_table_header(session.model, sheet, edit.cell, previous, content); !header) {
      return unexpected(EngineError::from_ops(std::move(header.error())));
    }
    staged.write(sheet, edit.cell, content);
    out.formulas.push_back(content.formula.shared());
    ops::SetCell inverse = set_cell_op(sheet, edit.cell, std::move(previous));
    inverse.array = ops::ArrayExtent::at(session.model.sheets[sheet], edit.cell);
    out.inverses.push_back(std::move(inverse));
    out.forward.push_back(set_cell_op(sheet, edit.cell, std::move(content)));
    out.edited.push_back(model::CellAddress{sheet, model::CellRef{edit.cell.row, edit.cell.col}});
  }
  std::set<std::pair<uint32_t, uint32_t>> typed_cells;
  if (!replaced.empty()) {
    for (const Edit& e : edits) typed_cells.emplace(e.cell.row, e.cell.col);
  }
  for (const auto& [anchor, range] : replaced) {
    const model::CellMap& cells = session.model.sheets[sheet].cells;
    std::vector<model::CellKey> filled;
    model::CellRangeIter iter(range, cells);
    while (auto item = model::cell_range_iter_next(iter)) {
      const model::CellKey key{item->ref.row, item->ref.col};
      if (!(key == anchor) && !typed_cells.contains({key.row, key.col})) filled.push_back(key);
    }
    for (const model::CellKey& key : filled) {
      const model::CellRef at{key.row, key.col};
      model::SheetCell previous = stored_cell(session.model.sheets[sheet], at);
      if (previous.value.is_empty() && !previous.formula) continue;
      // The array's output is no content: it goes with its anchor's formula
      // when the cells are settled, and comes back with it.
      if (model::holds_spilled_value(session.model.sheets[sheet], at.row, at.col, cover)) continue;
      model::SheetCell cleared{model::CellValue(), OptionalSharedString(), previous.style};
      staged.write(sheet, at, cleared);
      out.formulas.push_back(std::nullopt);
      out.inverses.push_back(set_cell_op(sheet, at, std::move(previous)));
      out.forward.push_back(set_cell_op(sheet, at, std::move(cleared)));
      out.edited.push_back(model::CellAddress{sheet, at});
    }
  }
  return {};
}

// set_many_cells: the edits are staged on the live model, so that the call
// costs what it writes; a refusal puts the cells back. The same checks,
// writes, undo entry and document update as staging on a copy.
// `distinct_cells`: no cell is written twice, so none can end as it was.
template <typename Edit, typename ContentOf>
Result<EditReport, EngineError> set_many_in_place(WorkbookSession& session, uint32_t sheet,
                                                  const std::vector<Edit>& edits, const ContentOf& content_of,
                                                  bool distinct_cells, std::optional<double> now_serial) {
  const bool exact = exact_calculation_holds(session);
  // The graph reads the model as it stands before the edit, as it would
  // after building it from an untouched model.
  ensure_engine(session);
  // Only stored cells have a style to remember: writes into an empty area
  // make no step here.
  ops::Batch targets;
  const model::CellMap& stored = session.model.sheets[sheet].cells;
  for (const Edit& edit : edits) {
    if (stored.contains(model::CellKey{edit.cell.row, edit.cell.col})) {
      targets.push_back(set_cell_op(sheet, edit.cell, {}));
    }
  }
  const CellStyleStates states = collect_view_cell_states(session, targets);
  targets = {};

  RowWriteScope rows(session);
  CellsInPlace staged(session.model);
  TypedCells typed;
  CMX_TRY(stage_typed_cells(session, sheet, edits, content_of, staged, typed));
  if (!distinct_cells) drop_cells_typed_back(staged, typed);
  auto& [forward, inverses, edited, edited_formulas] = typed;
  if (forward.empty() || !staged.any_change()) return EditReport{};
  // The cells of replaced arrays' ranges the user did not type: their
  // values go with the step, which the report says.
  std::vector<model::CellAddress> cleared;
  if (edited.size() > edits.size()) {
    std::set<std::pair<uint32_t, uint32_t>> typed_cells;
    for (const Edit& e : edits) typed_cells.emplace(e.cell.row, e.cell.col);
    for (const model::CellAddress& at : edited) {
      if (!typed_cells.contains({at.cell.row, at.cell.col})) cleared.push_back(at);
    }
  }

  CMX_ASSIGN_OR_RETURN(StagedCommit committed,
                       commit_staged_cells(session, staged, std::move(forward), std::move(inverses), edited,
                                           edited_formulas, states, collab::LocalOrigin::kUser, exact, now_serial,
                                           {}, cleared));
  finish_local_commit(session, std::move(committed.update));
  rows.finish();
  return std::move(committed.report);
}

}  // namespace

void drop_cells_typed_back(CellsInPlace& staged, TypedCells& typed) {
  using Key = CellsInPlace::Key;
  auto key_of = [](const model::CellAddress& at) { return Key{at.sheet, at.cell.row, at.cell.col}; };
  // The first write's inverse holds the cell's content as it was; the last write, what it ends as.
  cmx::FlatHashMap<Key, std::pair<size_t, size_t>> first_last;
  for (size_t i = 0; i < typed.edited.size(); ++i) {
    const auto [at, fresh] = first_last.try_emplace(key_of(typed.edited[i]), i, i);
    if (!fresh) at->second.second = i;
  }
  if (first_last.size() == typed.edited.size()) return;
  cmx::FlatHashSet<Key> back;
  for (const auto& [key, span] : first_last) {
    if (span.first == span.second) continue;
    const model::SheetCell& before = std::get<ops::SetCell>(typed.inverses[span.first]).cell;
    if (same_content(std::get<ops::SetCell>(typed.forward[span.second]).cell, before)) back.insert(key);
  }
  if (back.empty()) return;
  // The records kept, not the first inverses: those have spilled values set aside.
  staged.put_back(back);
  TypedCells kept;
  for (size_t i = 0; i < typed.edited.size(); ++i) {
    const Key key = key_of(typed.edited[i]);
    if (back.contains(key)) continue;
    kept.forward.push_back(std::move(typed.forward[i]));
    kept.inverses.push_back(std::move(typed.inverses[i]));
    kept.edited.push_back(typed.edited[i]);
    kept.formulas.push_back(std::move(typed.formulas[i]));
  }
  typed = std::move(kept);
}

namespace {

// The edited cells and those the edit made to calculate again.
std::vector<model::CellAddress> with_more(std::vector<model::CellAddress> edited,
                                          const std::vector<model::CellAddress>& more) {
  edited.insert(edited.end(), more.begin(), more.end());
  return edited;
}

bool is_format_step(const ops::WorkbookOp& op) {
  return std::holds_alternative<ops::PatchStyle>(op) || std::holds_alternative<ops::SetNumberFormat>(op) ||
         std::holds_alternative<ops::SetCellFormats>(op);
}

std::pair<uint32_t, model::CellRange> format_step_target(const ops::WorkbookOp& op) {
  return std::visit(
      [](const auto& step) -> std::pair<uint32_t, model::CellRange> {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, ops::PatchStyle> || std::is_same_v<Step, ops::SetNumberFormat> ||
                      std::is_same_v<Step, ops::SetCellFormats>) {
          return {step.sheet, step.range};
        } else {
          return {0, model::CellRange{}};
        }
      },
      op);
}

}  // namespace

Result<std::optional<EditReport>, EngineError> apply_format_steps(WorkbookSession& session,
                                                                  const ops::Batch& operations,
                                                                  std::optional<double> now_serial) {
  using Declined = std::optional<EditReport>;
  if (operations.empty()) return Declined();
  for (const ops::WorkbookOp& op : operations) {
    if (!is_format_step(op)) return Declined();
  }
  for (const ops::WorkbookOp& op : operations) {
    CMX_TRY(sheet_at_or_error(session, format_step_target(op).first));
    CMX_TRY(check_editable_worksheet(session, format_step_target(op).first));
    CMX_TRY(validate_operation(session.model, op));
  }
  std::vector<std::pair<uint32_t, model::CellRange>> areas;
  areas.reserve(operations.size());
  for (const ops::WorkbookOp& op : operations) areas.push_back(format_step_target(op));
  model::WorkbookModel staged = frame_of_areas(session.model, areas);
  std::vector<model::CellAddress> touched;
  for (const ops::WorkbookOp& op : operations) {
    auto applied = ops::apply_op(staged, op);
    if (!applied) return unexpected(EngineError::from_ops(applied.error()));
    for (const ops::WorkbookOp& inverse : *applied) touched.push_back(std::get<ops::SetCell>(inverse).address);
  }
  CMX_TRY(check_added_format_sizes(staged.styles, session.model.styles.cell_xfs.size()));
  // A cell two steps touched is written once, with what the last one left.
  LooksAsStored looks_as_stored(staged.styles, session.model.styles);
  ops::Batch forward;
  cmx::FlatHashSet<std::tuple<uint32_t, uint32_t, uint32_t>> written;
  const size_t style_count = std::max<size_t>(staged.styles.cell_xfs.size(), 1);
  for (auto at = touched.rbegin(); at != touched.rend(); ++at) {
    const model::CellKey key{at->cell.row, at->cell.col};
    if (!written.insert({at->sheet, key.row, key.col}).second) continue;
    model::SheetCell cell = stored_cell(staged.sheets[at->sheet], at->cell);
    if (looks_as_stored(cell, stored_cell(session.model.sheets[at->sheet], at->cell))) continue;
    CMX_TRY(validate_cell_for_sharing(cell, style_count));
    // Its style alone: the content stays as it stands, an array's output
    // included, which no document entry holds.
    ops::SetCell restyle = set_cell_op(at->sheet, at->cell, std::move(cell));
    restyle.style_only = true;
    forward.push_back(std::move(restyle));
  }
  if (forward.empty()) return EditReport{};
  std::reverse(forward.begin(), forward.end());
  // A replica's write that cannot fit fails before anything changes rather
  // than being taken back halfway.
  if (session.collaborative() &&
      !collab::room_for_cell_write(session.authority, forward.size(), staged.styles.cell_xfs.size(),
                                   staged.styles.cell_xfs.size() > session.model.styles.cell_xfs.size())) {
    throw std::bad_alloc();
  }

  const bool exact = exact_calculation_holds(session);
  ensure_engine(session);
  RowWriteScope rows(session);
  bump_generation(session);
  std::optional<SharedSources> sources_before;
  if (!session.collaborative()) sources_before = snapshot_sources(session);
  const std::vector<std::string> names_before = session_sheet_names(session);
  const CellStyleStates states = collect_view_cell_states(session, forward);
  // A replica writes the cells in place, reading the new formats from the
  // staged table, so that the live one changes only with the write.
  // Otherwise the new formats join the live table first (no cell names them
  // yet), since the writes below read their indices from it; a write that
  // fails gives the table back.
  std::optional<CommitInFlight> in_flight;
  std::optional<std::optional<std::vector<uint8_t>>> update;
  if (session.collaborative()) {
    in_flight.emplace(session);
    CMX_ASSIGN_OR_RETURN(update, commit_cells_in_place(session, forward, staged.styles));
  }
  if (!update) {
    model::StyleSheet styles_before = std::exchange(session.model.styles, std::move(staged.styles));
    const bool deferred = defer_local_write(session, forward, session.model.styles, DeferredWriteKind::kBatch);
    if (!deferred) {
      if (auto built = ensure_document(session); !built) {
        session.model.styles = std::move(styles_before);
        return unexpected(std::move(built).error());
      }
    }
    if (!in_flight) in_flight.emplace(session);
    std::optional<Result<std::optional<std::vector<uint8_t>>, EngineError>> written;
    try {
      written = apply_single_set(session, forward, deferred);
    } catch (const std::bad_alloc&) {
      session.model.styles = std::move(styles_before);
      throw;
    }
    if (!*written) {
      session.model.styles = std::move(styles_before);
      return unexpected(std::move(*written).error());
    }
    update = std::move(*written).value();
  }
  const bool was_calculated = session.calculated;
  const bool whole = session.results_uncalculated;
  update_view_cache(session, forward, states);
  rebuild_sheet_cell_maps(session, names_before, forward);
  if (sources_before) push_source_step(session, std::move(*sources_before));
  // A format step leaves every result as it was, unless it is the first
  // edit of results the file left uncalculated.
  const formula::RecalcResult calculation = recalculate_after_step(session, true, exact, now_serial, {});
  if (!whole) session.calculated = was_calculated;
  finish_local_commit(session, std::move(*update));
  rows.finish();
  EditReport report;
  report.changed = calculation.changed;
  report.cycles = calculation.cycles;
  report.limited = calculation.limited;
  report.applied = true;
  return report;
}

Result<StagedCommit, EngineError> commit_staged_cells(WorkbookSession& session, CellsInPlace& staged, ops::Batch forward,
                                                    ops::Batch inverses, const std::vector<model::CellAddress>& edited,
                                                    const std::vector<OptionalSharedString>& edited_formulas,
                                                    const CellStyleStates& states, collab::LocalOrigin origin,
                                                    bool exact, std::optional<double> now_serial,
                                                    const std::function<void()>& stood,
                                                    const std::vector<model::CellAddress>& cleared) {
  if (session.collaborative()) {
    // A replica's document decides the cells it takes: the staged cells go
    // back, and only the style sheet goes with the batch to the write.
    staged.restore();
    StagedEdit frame{frame_of_areas(session.model, {}), {}};
    frame.undo_entry.assign(std::make_move_iterator(inverses.rbegin()), std::make_move_iterator(inverses.rend()));
    // Moved-from steps keep their size: a batch of 10^6 cells frees hundreds of MB here.
    inverses = ops::Batch();
    // A replica builds its document when it opens: nothing waits for it.
    const CommitInFlight in_flight(session);
    CMX_ASSIGN_OR_RETURN(std::optional<std::optional<std::vector<uint8_t>>> direct,
                         commit_cells_directly(session, forward, frame));
    if (direct) {
      if (stood) stood();
      EditReport report = reregister_and_recalculate(session, edited, edited_formulas, now_serial, exact, cleared);
      return StagedCommit{std::move(report), std::move(*direct)};
    }
    CMX_ASSIGN_OR_RETURN(PreparedCommit commit,
                         prepare_operation_commit(session, std::move(forward), std::move(frame), origin, false,
                                                  std::nullopt));
    CMX_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> update,
                         integrate_prepared_commit(session, std::move(commit)));
    if (stood) stood();
    EditReport report =
          reregister_and_recalculate(session, edited, edited_formulas, now_serial, /*exact=*/false, cleared);
    return StagedCommit{std::move(report), std::move(update)};
  }
  // What the history and the source record take is made before the write,
  // so that nothing after it runs short before the step has its history entry.
  // Reversed in place: a second list of 10^6 steps would cost 72 MB more.
  std::reverse(inverses.begin(), inverses.end());
  ops::Batch undo_entry = std::move(inverses);
  // A kept write holds the steps themselves, read below through `steps`.
  std::shared_ptr<const ops::Batch> kept;
  auto shared = std::make_shared<ops::Batch>(std::move(forward));
  const bool deferred = defer_local_write(session, std::shared_ptr<const ops::Batch>(shared), session.model.styles,
                                          DeferredWriteKind::kBatch, origin);
  if (deferred) {
    kept = std::move(shared);
  } else {
    forward = std::move(*shared);
  }
  const ops::Batch& steps = deferred ? *kept : forward;
  if (!deferred) CMX_TRY(ensure_document(session));
  const std::vector<std::string> names_before = session_sheet_names(session);
  SharedSources sources_before = snapshot_sources(session);
  base::room_for_one(session.local_history.undo_stack);
  base::room_for_one(session.source_undo);
  std::optional<std::vector<uint8_t>> update;
  // The write is journaled until the model has followed it.
  std::optional<crdt::Journal> journal;
  if (!deferred) {
    journal.emplace(*session.authority.doc);
    auto written = write_cells_untracked(session, forward, origin, session.model.styles);
    if (!written) return unexpected(from_authority_error(written.error()));
    if (!written->written) {
      journal->accept();
      journal.reset();
      // The scratch road, on a copy of the staged model; the live one goes back first.
      StagedEdit copy{clone_workbook_model(session.model), {}};
      staged.settle_copy(copy.model);
      staged.restore();
      copy.undo_entry = std::move(undo_entry);
      const CommitInFlight in_flight(session);
      CMX_ASSIGN_OR_RETURN(PreparedCommit commit,
                           prepare_operation_commit(session, std::move(forward), std::move(copy),
                                                    origin, false, std::nullopt));
      CMX_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> merged,
                           integrate_prepared_commit(session, std::move(commit)));
      if (stood) stood();
      EditReport report =
          reregister_and_recalculate(session, edited, edited_formulas, now_serial, /*exact=*/false, cleared);
      return StagedCommit{std::move(report), std::move(merged)};
    }
    update = std::move(written->update);
  }
  const CommitInFlight in_flight(session);
  staged.settle();
  note_model_changed(session);
  if (journal) journal->accept();
  session.local_history.undo_stack.push_back(std::move(undo_entry));
  session.local_history.redo_stack.clear();
  update_view_cache(session, steps, states);
  rebuild_sheet_cell_maps(session, names_before, steps);
  push_source_step(session, std::move(sources_before));
  session.calculated = true;
  if (stood) stood();
  EditReport report = reregister_and_recalculate(session, edited, edited_formulas, now_serial, exact, cleared);
  return StagedCommit{std::move(report), std::move(update)};
}

Result<void, EngineError> check_editable_worksheet(const WorkbookSession& session, uint32_t sheet) {
  if (sheet >= session.sheet_sources.origins.size() || sheet >= session.model.sheets.size() ||
      !session.source_package) {
    return {};
  }
  const SheetOrigin& origin = session.sheet_sources.origins[sheet];
  if (origin.tag != 1 || origin.source_index >= session.source_package->sheets.size()) return {};
  if (reader::is_editable_worksheet(session.source_package->sheets[origin.source_index])) return {};
  return unexpected(EngineError::invalid_operation("sheet " + quote_echoed_text(session.model.sheets[sheet].name) +
                                                   " is not an editable worksheet"));
}

Result<EditReport, EngineError> set_cell(WorkbookSession& session, uint32_t sheet, model::CellRef cell,
                                         std::string_view text, std::optional<double> now_serial) {
  CMX_ASSIGN_OR_RETURN(const model::SheetModel* target, sheet_at_or_error(session, sheet));
  CMX_TRY(check_editable_worksheet(session, sheet));
  if (!inside_grid(cell)) return unexpected(EngineError::cell_out_of_range(cell));
  CMX_TRY(check_merge_target(*target, cell, model::MergeCover(*target)));
  const model::ArrayCover cover(*target);
  CMX_TRY(check_array_target(session, sheet, cell, cover));
  model::SheetCell content = parse_typed_cell_input(session.model, sheet, cell.row, cell.col, text);
  CMX_TRY(validate_cell_input(content));
  // A spilled value is no content: typing what is left without it changes
  // nothing, as in set_many, and typing the value the spill shows there
  // makes it content, which blocks the spill.
  model::SheetCell stored = stored_cell(*target, cell);
  if (model::holds_spilled_value(*target, cell.row, cell.col, cover)) stored.value = model::CellValue();
  if (same_content(content, stored)) return EditReport{};
  // A new content for an array's anchor clears the rest of its range too.
  if (anchored_array(cover, cell)) {
    return set_many_cells(session, sheet, {CellEdit{cell, std::string(text)}}, now_serial);
  }
  if (auto header = ops::check_table_header(session.model, sheet, cell, stored_cell(*target, cell), content); !header) {
    return unexpected(EngineError::from_ops(std::move(header.error())));
  }

  const bool exact = exact_calculation_holds(session);
  ensure_engine(session);
  const std::optional<std::string> new_formula =
      content.formula ? std::optional<std::string>(content.formula->str()) : std::nullopt;
  RowWriteScope rows(session);
  drop_spilled_value(session.model, sheet, cell, cover);
  const ops::Batch batch{set_cell_op(sheet, cell, std::move(content))};
  bump_generation(session);
  std::optional<SharedSources> sources_before;
  if (!session.collaborative()) sources_before = snapshot_sources(session);
  const std::vector<std::string> names_before = session_sheet_names(session);
  const CellStyleStates states = collect_view_cell_states(session, batch);

  // A write that can wait for the document is kept for it; otherwise the
  // document is built first, so that failing to build it changes nothing.
  const bool deferred = defer_local_write(session, batch, session.model.styles, DeferredWriteKind::kSingle);
  if (!deferred) CMX_TRY(ensure_document(session));
  const CommitInFlight in_flight(session);
  CMX_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> update, apply_single_set(session, batch, deferred));

  update_view_cache(session, batch, states);
  rebuild_sheet_cell_maps(session, names_before, batch);
  if (sources_before) push_source_step(session, std::move(*sources_before));
  session.calculated = true;
  const std::vector<model::CellAddress> edited{model::CellAddress{sheet, model::CellRef{cell.row, cell.col}}};
  std::vector<model::CellAddress> emptied;
  const std::vector<model::CellAddress> more =
      give_up_blocked_spill_areas(session.model, edited, /*typed_arrays_written=*/true, &emptied);
  restore_file_arrays(session.file_arrays, session.model, edited);
  formula::update_graph_cell(*session.engine, sheet, cell.row, cell.col,
                             new_formula ? std::optional<std::string_view>(*new_formula) : std::nullopt);
  const formula::RecalcResult calculation =
      recalculate_local_edit(session, more.empty() ? edited : with_more(edited, more), exact, now_serial);
  EditReport report = build_edit_report(session, calculation, edited);
  list_emptied_cells(session.model, report.changed, emptied);
  finish_local_commit(session, std::move(update));
  rows.finish();
  return report;
}

Result<EditReport, EngineError> set_many_cells(WorkbookSession& session, uint32_t sheet,
                                               const std::vector<CellEdit>& edits,
                                               std::optional<double> now_serial) {
  if (edits.empty()) return EditReport{};
  CMX_TRY(sheet_at_or_error(session, sheet));
  CMX_TRY(check_editable_worksheet(session, sheet));
  const auto typed = [&](const CellEdit& edit) {
    return parse_typed_cell_input(session.model, sheet, edit.cell.row, edit.cell.col, edit.text);
  };
  return set_many_in_place(session, sheet, edits, typed, /*distinct_cells=*/false, now_serial);
}

Result<EditReport, EngineError> set_cell_contents(WorkbookSession& session, uint32_t sheet,
                                                  const std::vector<ContentEdit>& edits,
                                                  std::optional<double> now_serial) {
  if (edits.empty()) return EditReport{};
  CMX_TRY(sheet_at_or_error(session, sheet));
  CMX_TRY(check_editable_worksheet(session, sheet));
  const auto given = [](const ContentEdit& edit) { return edit.content; };
  return set_many_in_place(session, sheet, edits, given, /*distinct_cells=*/true, now_serial);
}

void register_cells_as_stored(WorkbookSession& session, const std::vector<model::CellAddress>& cells) {
  for (const model::CellAddress& at : cells) {
    const model::CellMap& stored = session.model.sheets[at.sheet].cells;
    const auto found = stored.find(model::CellKey{at.cell.row, at.cell.col});
    const bool formula = found != stored.end() && found->second.formula;
    formula::update_graph_cell(*session.engine, at.sheet, at.cell.row, at.cell.col,
                               formula ? std::optional<std::string_view>(found->second.formula->view())
                                       : std::nullopt);
  }
}

EditReport reregister_and_recalculate(WorkbookSession& session, const std::vector<model::CellAddress>& edited,
                                      const std::vector<OptionalSharedString>& formulas,
                                      std::optional<double> now_serial, bool exact,
                                      const std::vector<model::CellAddress>& cleared) {
  std::vector<model::CellAddress> emptied = cleared;
  const std::vector<model::CellAddress> more =
      give_up_blocked_spill_areas(session.model, edited, /*typed_arrays_written=*/true, &emptied);
  restore_file_arrays(session.file_arrays, session.model, edited);
  for (size_t i = 0; i < edited.size(); ++i) {
    const OptionalSharedString& text = formulas[i];
    formula::update_graph_cell(*session.engine, edited[i].sheet, edited[i].cell.row, edited[i].cell.col,
                               text ? std::optional<std::string_view>(text->view()) : std::nullopt);
  }
  const formula::RecalcResult calculation =
      recalculate_local_edit(session, more.empty() ? edited : with_more(edited, more), exact, now_serial);
  EditReport report = build_edit_report(session, calculation, edited);
  list_emptied_cells(session.model, report.changed, emptied);
  return report;
}

}  // namespace cmx::session
