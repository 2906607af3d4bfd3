// The agent's validate_edits and apply_edits requests: a staged batch committed, or answered as it would be.
#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "agent/batch.h"
#include "base/room_for_one.h"
#include "collab/hydration.h"
#include "collab/local_operations.h"
#include "collab/operation_writer.h"
#include "collab/undo_history.h"
#include "crdt/doc.h"
#include "crdt/journal.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/edit_scope.h"
#include "formula/recalc/recalc.h"
#include "formula/recalc/stale_results.h"
#include "json/writer.h"
#include "session/cells_in_place.h"
#include "session/document.h"
#include "session/exact_calculation.h"
#include "session/set_cells.h"
#include "session/views.h"

namespace cmx::agent {
namespace {

Result<std::string, EngineError> stop_answer(const WorkbookSession& session, BatchStop stop, bool capped) {
  if (auto* error = std::get_if<EngineError>(&stop)) return unexpected(std::move(*error));
  std::string text = refusal_text(std::get<AgentRefusal>(stop));
  return capped ? cap_answer(session, std::move(text)) : text;
}

Result<json::EditRequest, EngineError> parse_request(std::string_view text) {
  auto read = json::parse_edit_request(text);
  if (!read) return unexpected(request_error(read.error()));
  return std::move(read).value();
}

std::vector<json::StepReceipt> receipts_of(const StagedBatch& batch) {
  std::vector<json::StepReceipt> receipts;
  receipts.reserve(batch.steps.size());
  for (size_t i = 0; i < batch.steps.size(); ++i) {
    const StagedStep& step = batch.steps[i];
    json::StepReceipt receipt;
    receipt.step_index = step.step_index;
    receipt.target = step.target;
    receipt.changed = !batch.changed[i].empty();
    for (const model::CellRef& cell : batch.changed[i]) {
      receipt.changed_cells.push_back(cell_location_of(batch.keys, step.sheet, cell.row, cell.col));
    }
    receipts.push_back(std::move(receipt));
  }
  return receipts;
}

json::JsonObject apply_answer(const std::string& base, const std::string& version, bool applied,
                              json::EditSource source, const std::vector<json::StepReceipt>& receipts,
                              const std::vector<std::string>& sheets, const json::CalculationSummary& calculation) {
  json::JsonObject answer;
  answer.insert("baseVersion", json::JsonValue(base));
  answer.insert("version", json::JsonValue(version));
  answer.insert("applied", json::JsonValue(applied));
  answer.insert("source", json::JsonValue(json::edit_source_word(source)));
  json::value_map_insert_receipts(answer, receipts);
  json::JsonValue::Array keys;
  for (const std::string& key : sheets) keys.push_back(json::JsonValue(key));
  answer.insert("changedSheets", json::JsonValue(std::move(keys)));
  json::value_map_insert_calculation(answer, calculation);
  return answer;
}

json::CalculationSummary summary_of(const SheetKeys& keys, const formula::RecalcResult& calculation,
                                    const std::set<std::tuple<uint32_t, uint32_t, uint32_t>>& edited_set) {
  std::vector<model::CellAddress> others;
  for (const model::CellAddress& cell : calculation.changed) {
    if (!edited_set.contains(std::make_tuple(cell.sheet, cell.cell.row, cell.cell.col))) others.push_back(cell);
  }
  json::CalculationSummary summary;
  bool cut = false;
  std::tie(summary.changed, cut) = cell_locations_capped(keys, others);
  summary.truncated = cut;
  std::tie(summary.cycle_cells, cut) = cell_locations_capped(keys, calculation.cycles);
  summary.truncated = summary.truncated || cut;
  std::tie(summary.limited_cells, cut) = cell_locations_capped(keys, calculation.limited);
  summary.truncated = summary.truncated || cut;
  return summary;
}

// The largest answer a batch can give with these receipts: each summary
// list at its cap of the longest location.
size_t answer_bound(const StagedBatch& batch, const std::vector<json::StepReceipt>& receipts,
                    const std::vector<std::string>& changed_sheets) {
  auto length = [&](const json::CalculationSummary& summary) {
    return json::json_value_length(json::JsonValue(
        apply_answer(batch.version, batch.version + "-0000000000", true, batch.source, receipts, changed_sheets,
                     summary)));
  };
  json::CalculationSummary widest;
  widest.truncated = true;
  size_t longest_key = 0;
  for (uint32_t sheet = 0; sheet < batch.keys.size(); ++sheet) {
    if (batch.keys[sheet].size() > batch.keys[longest_key].size()) longest_key = sheet;
  }
  if (!batch.keys.empty()) {
    const json::CellLocation far = cell_location_of(batch.keys, static_cast<uint32_t>(longest_key),
                                                    model::MAX_ROWS - 1, model::MAX_COLS - 1);
    widest.changed.push_back(far);
    widest.cycle_cells.push_back(far);
    widest.limited_cells.push_back(far);
  }
  const size_t bare = length(json::CalculationSummary{});
  const size_t one_each = length(widest);
  return bare + (one_each - bare + 3) * kMaxListedCells;
}

// The refusal of a batch whose answer would pass the cap.
std::string answer_too_large(const StagedBatch& batch) {
  AgentRefusal out =
      refusal(RefusalCode::LimitExceeded, "the batch's result exceeds " + std::to_string(kMaxAnswerBytes) + " bytes");
  out.version = batch.version;
  return refusal_text(out);
}

// The refusal of a batch the workbook moved on from while it was staged.
std::string staged_too_early(const WorkbookSession& session) {
  AgentRefusal out = refusal(RefusalCode::StaleVersion, "the workbook changed while the batch was staged");
  out.version = session::session_version(session);
  return refusal_text(out);
}

// A staged batch written into the live model and document: the cells in
// place, then the recalculation of what they reach. Its answer cannot pass
// the cap (answer_bound is checked first), so nothing after the write can
// refuse it. None when a replica's direct write declined the batch; nothing
// changed then.
Result<std::optional<std::string>, EngineError> apply_framed(
    WorkbookSession& session, const json::EditRequest& edit, StagedBatch& batch,
    const std::vector<json::StepReceipt>& receipts, const std::vector<model::CellAddress>& edited,
    const std::set<std::tuple<uint32_t, uint32_t, uint32_t>>& edited_set, const std::vector<std::string>& changed_sheets,
    std::string& owed, const BeforeWrite& before_write) {
  FramedCommit& framed = *batch.framed;
  if (answer_bound(batch, receipts, changed_sheets) > kMaxAnswerBytes) return answer_too_large(batch);
  if (session::session_version(session) != batch.version) return staged_too_early(session);
  json::CalculationSummary cut_short;
  cut_short.truncated = true;
  owed = success_text(apply_answer(batch.version, session.version_id + "-" + std::to_string(session.revision + 1),
                                   true, batch.source, receipts, changed_sheets, cut_short));
  if (before_write) before_write(owed);
  const formula::EditScope scope =
      formula::choose_edit_scope(formula::EditFacts{.results_uncalculated = session.results_uncalculated});
  const bool whole = scope == formula::EditScope::kEveryFormula;
  const bool exact = session::exact_calculation_holds(session);
  // The graph of the workbook before the batch, which the written cells then update.
  formula::graph_for_edit(session.engine, session.model);
  const session::CellStyleStates states = session::collect_view_cell_states(session, framed.writes);
  std::vector<std::string> names_before;
  for (const model::SheetModel& sheet : session.model.sheets) names_before.push_back(sheet.name);
  std::optional<std::vector<uint8_t>> update;
  // An exception once the batch is written, here or in its recalculation,
  // leaves the batch written and its results owed.
  const session::CommitInFlight in_flight(session);
  if (session.collaborative()) {
    // The document takes the cells as one undo step (or as no step) and the
    // model takes them as it then holds them.
    CMX_ASSIGN_OR_RETURN(auto written,
                         session::commit_cells_in_place(session, framed.writes, framed.styles, !framed.untracked));
    if (!written) return std::optional<std::string>();
    update = std::move(*written);
    session::update_view_cache(session, framed.writes, states);
    session::rebuild_sheet_cell_maps(session, names_before, framed.writes);
  } else {
    std::optional<session::SharedSources> sources_before;
    if (!framed.untracked) sources_before = session::snapshot_sources(session);
    session::CellsInPlace staged(session.model);
    // The formats the batch added join the live table before the cells that
    // name them are written; a write that fails gives the table back.
    struct StylesBack {
      model::StyleSheet& live;
      model::StyleSheet before;
      bool kept = false;
      ~StylesBack() {
        if (!kept) live = std::move(before);
      }
    } styles_back{session.model.styles, std::exchange(session.model.styles, std::move(framed.styles))};
    for (const ops::WorkbookOp& op : framed.writes) {
      const auto& set = std::get<ops::SetCell>(op);
      staged.write(set.address.sheet, set.address.cell, set.cell);
    }
    // The history takes its entry in room made before the write, and the
    // document's write is taken back unless the model follows it.
    if (!framed.untracked) {
      base::room_for_one(session.local_history.undo_stack);
      base::room_for_one(session.source_undo);
    }
    crdt::Journal journal(*session.authority.doc);
    {
      // An untracked batch is no step of either history, and what it
      // overwrites no step keeps: a replica's untracked write keeps nothing.
      std::optional<crdt::ScopedObserver> keeper;
      if (!framed.untracked) keeper.emplace(*session.authority.doc, collab::keep_deleted_content);
      collab::LocalWriteOptions options;
      options.transaction_origin =
          framed.untracked ? collab::kUntrackedOrigin : collab::local_origin_text(collab::LocalOrigin::kAgent);
      options.record_step = !framed.untracked;
      auto written = collab::apply_local_operation(session.authority, framed.writes, collab::LocalOrigin::kAgent,
                                                   session.model.styles, options);
      if (!written) return unexpected(session::from_authority_error(written.error()));
      update = std::move(written->update);
    }
    if (update && session::is_empty_update(*update)) update.reset();

    staged.settle();
    styles_back.kept = true;
    journal.accept();
    session::note_model_changed(session);
    session::update_view_cache(session, framed.writes, states);
    if (!framed.untracked) {
      session.local_history.undo_stack.push_back(std::move(framed.undo_entry));
      session.local_history.redo_stack.clear();
    }
    session::rebuild_sheet_cell_maps(session, names_before, framed.writes);
    if (sources_before) session::push_source_step(session, std::move(*sources_before));
  }
  session.calculated = true;
  // Typed array formulas take their ranges, and a value written into a
  // spill area blocks it, as after any typed cell.
  const std::vector<model::CellAddress> calculate =
      session::settle_written_arrays(session.file_arrays, session.model, edited);
  session::register_cells_as_stored(session, edited);
  formula::RecalcResult calculation = formula::recalculate_edit(scope, session.model, session.engine, edited,
                                                                edit.calculation.now_serial, &calculate);
  if (whole) {
    session.results_uncalculated = false;
  } else {
    // Exact results stay exact through the cells the batch reached, as
    // through any other edit.
    session::note_partial_calculation(session, exact, calculation);
  }
  const std::string version = session.version_id + "-" + std::to_string(session.revision + 1);
  json::JsonObject answer = apply_answer(batch.version, version, true, batch.source, receipts, changed_sheets,
                                         summary_of(batch.keys, calculation, edited_set));
  session.last_calculation = session::noted_calculation(calculation);
  session::finish_local_commit(session, std::move(update));
  return success_text(std::move(answer));
}

}  // namespace

Result<std::string, EngineError> run_validate_edits_request(WorkbookSession& session, std::string_view request) {
  if (request_too_long(request)) return request_too_long_answer(session);
  CMX_ASSIGN_OR_RETURN(json::EditRequest edit, parse_request(request));
  auto staged = stage_batch(session, edit);
  if (!staged) return stop_answer(session, std::move(staged).error(), true);
  const StagedBatch& batch = *staged;
  json::JsonValue::Array previews;
  for (size_t i = 0; i < batch.steps.size(); ++i) {
    json::JsonObject preview;
    preview.insert("stepIndex", json::JsonValue::u64(batch.steps[i].step_index));
    json::value_map_insert_range_target(preview, batch.steps[i].target);
    preview.insert("changedCellCount", json::JsonValue::u64(batch.changed[i].size()));
    preview.insert("wouldChange", json::JsonValue(!batch.changed[i].empty()));
    previews.push_back(json::JsonValue(std::move(preview)));
  }
  json::JsonObject answer;
  answer.insert("baseVersion", json::JsonValue(batch.version));
  answer.insert("wouldApply", json::JsonValue(batch.would_apply()));
  answer.insert("previews", json::JsonValue(std::move(previews)));
  return cap_answer(session, success_text(std::move(answer)));
}

namespace {

// The batch, its answer once it stands in `owed` before it is written.
Result<std::string, EngineError> apply_edits_request(WorkbookSession& session, std::string_view request,
                                                     std::string& owed, const BeforeWrite& before_write) {
  if (request_too_long(request)) return request_too_long_answer(session);
  CMX_ASSIGN_OR_RETURN(json::EditRequest edit, parse_request(request));
  auto staged = stage_batch(session, edit);
  if (!staged) return stop_answer(session, std::move(staged).error(), false);
  StagedBatch& batch = *staged;
  const std::vector<json::StepReceipt> receipts = receipts_of(batch);
  if (!batch.would_apply()) {
    return success_text(apply_answer(batch.version, batch.version, false, batch.source, receipts, {}, {}));
  }

  std::vector<model::CellAddress> edited;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> edited_set;
  std::vector<bool> sheet_changed(session.model.sheets.size(), false);
  for (size_t i = 0; i < batch.steps.size(); ++i) {
    const StagedStep& step = batch.steps[i];
    if (!batch.changed[i].empty() && step.sheet < sheet_changed.size()) sheet_changed[step.sheet] = true;
    if (!step.writes_content) continue;
    for (const model::CellRef& cell : batch.changed[i]) {
      edited.push_back(model::CellAddress{step.sheet, model::CellRef{cell.row, cell.col}});
      edited_set.emplace(step.sheet, cell.row, cell.col);
    }
  }
  std::vector<std::string> changed_sheets;
  for (size_t sheet = 0; sheet < sheet_changed.size(); ++sheet) {
    if (sheet_changed[sheet] && sheet < batch.keys.size()) changed_sheets.push_back(batch.keys[sheet]);
  }
  if (batch.framed) {
    CMX_ASSIGN_OR_RETURN(std::optional<std::string> answer,
                         apply_framed(session, edit, batch, receipts, edited, edited_set, changed_sheets, owed,
                                      before_write));
    if (answer) return std::move(*answer);
    // The direct write declined: the batch runs again on a copy.
    auto again = stage_batch(session, edit, /*on_copy=*/true);
    if (!again) return stop_answer(session, std::move(again).error(), false);
    batch = std::move(again).value();
    if (!batch.commit) return unexpected(EngineError::collaborative_state("a staged edit batch changed on its copy"));
  }
  session::PreparedCommit& commit = *batch.commit;
  const std::vector<model::CellAddress> calculate =
      session::settle_written_arrays(session.file_arrays, commit.model, edited);
  std::unique_ptr<formula::EngineState> engine = formula::rebuild_graph(commit.model);
  const formula::EditScope scope =
      formula::choose_edit_scope(formula::EditFacts{.results_uncalculated = session.results_uncalculated});
  const bool whole = scope == formula::EditScope::kEveryFormula;
  // A batch writes cells in place: the cells stopped before, and those not
  // calculated from current inputs, stand where they stood.
  if (!whole && session.engine) engine->limited = session.engine->limited;
  if (session.engine) engine->stale = formula::carried_stale_cells(session.engine->stale, *engine);
  formula::RecalcResult calculation =
      formula::recalculate_edit(scope, commit.model, engine, edited, edit.calculation.now_serial, &calculate);

  const std::string version = session.version_id + "-" + std::to_string(session.revision + 1);
  json::JsonObject answer = apply_answer(batch.version, version, true, batch.source, receipts, changed_sheets,
                                         summary_of(batch.keys, calculation, edited_set));
  if (json::json_value_length(json::JsonValue(answer)) > kMaxAnswerBytes) return answer_too_large(batch);
  if (session::session_version(session) != batch.version) return staged_too_early(session);
  // Calculated before the write: the answer is whole whenever the batch stands.
  owed = success_text(std::move(answer));
  if (before_write) before_write(owed);
  const session::CommitInFlight in_flight(session);
  CMX_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> update,
                       session::integrate_prepared_commit(session, std::move(commit)));
  session.engine = std::move(engine);
  if (whole) session.results_uncalculated = false;
  session.last_calculation = session::noted_calculation(calculation);
  session::finish_local_commit(session, std::move(update));
  return std::move(owed);
}

}  // namespace

Result<std::string, EngineError> run_apply_edits_request(WorkbookSession& session, std::string_view request) {
  return run_apply_edits_request_before_write(session, request, {});
}

Result<std::string, EngineError> run_apply_edits_request_before_write(WorkbookSession& session,
                                                                      std::string_view request,
                                                                      const BeforeWrite& before_write) {
  std::string owed;
  return session::answer_once_stood(
      session, [&] { return apply_edits_request(session, request, owed, before_write); },
      [&] { return Result<std::string, EngineError>(std::move(owed)); });
}

}  // namespace cmx::agent
