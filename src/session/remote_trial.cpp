// The trial of a peer's update on a scratch replica of the live document,
// its integration, and the adoption of a peer's whole document by a replica
// still in its bootstrap state.
#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "collab/bootstrap.h"
#include "collab/cell_writes.h"
#include "collab/held_deletions.h"
#include "collab/hydration.h"
#include "collab/layout.h"
#include "collab/update_scan.h"
#include "crdt/crdt.h"
#include "session/exact_calculation.h"
#include "session/local_commit.h"
#include "session/model_copies.h"
#include "session/remote_steps.h"
#include "session/set_cells.h"
#include "session/validation.h"
#include "session/views.h"

namespace cmx::session {
namespace {

std::vector<uint8_t> live_state(const WorkbookSession& session) {
  auto lock = session.authority.doc->read_lock();
  return collab::encode_document_state(*session.authority.doc);
}

// A key the peer added to the sheet order a second time: the order holds
// each key once, and a repair would silently drop the peer's entry.
Result<void, EngineError> check_sheet_order_once(const crdt::Doc& doc) {
  auto lock = doc.read_lock();
  auto order = doc.find_array(collab::kSheetOrderRoot);
  if (!order) return {};
  auto keys = collab::read_sheet_order(*order);
  if (!keys) return {};
  std::set<std::string_view> seen;
  for (const std::string& key : *keys) {
    if (!seen.insert(key).second) return unexpected(EngineError::collaborative_state("duplicate sheet key " + key));
  }
  return {};
}


// The frozen structure a peer's document must keep, field by field; the
// counter and the map ids may differ between documents.
bool same_adopted_structure(const collab::ReplicaState& a, const collab::ReplicaState& b) {
  return a.sheet_keys == b.sheet_keys && a.sheet_names == b.sheet_names &&
         a.sheet_freeze_panes == b.sheet_freeze_panes && a.sheet_hyperlinks == b.sheet_hyperlinks &&
         a.sheet_charts == b.sheet_charts && a.sheet_merges == b.sheet_merges;
}

bool waits_on_own_client(const crdt::Doc& doc) {
  return doc.pending_structs().clients.contains(doc.client_id());
}

}  // namespace

void settle_remote_integration(WorkbookSession& session, std::vector<uint8_t> update) {
  clear_view_cache(session);
  ops::clear_undo_redo(session.local_history);
  session.source_undo.clear();
  session.source_redo.clear();
  collab::clear_structure_history(session.authority);
  session.calculated = true;
  ++session.revision;
  notify_change_listeners(*session.listeners, ChangeEvent{std::move(update), ChangeSource::Remote});
}

namespace {

bool same_deletions(const crdt::Doc& scratch, const crdt::Doc& live) {
  auto lock = live.read_lock();
  return scratch.store().delete_set() == live.store().delete_set();
}

bool carries_items(const crdt::Update& update) {
  for (const auto& [client, blocks] : update.clients) {
    for (const crdt::Block& block : blocks) {
      if (block.kind == crdt::StructKind::kItem) return true;
    }
  }
  return false;
}

}  // namespace

Result<RemoteTrial, EngineError> run_trial(const WorkbookSession& session, crdt::Update update,
                                           std::optional<std::span<const uint8_t>> base_state) {
  const collab::Authority& live = session.authority;
  const crdt::StateVector before = live_state_vector(session);
  std::vector<uint8_t> own_base;
  if (!base_state) own_base = live_state(session);
  const std::span<const uint8_t> base = base_state ? *base_state : std::span<const uint8_t>(own_base);

  auto created = crdt::Doc::create(live.doc->client_id() & crdt::kMaxClientId);
  if (!created) return unexpected(EngineError::collaborative_state(collab::write_failure(created.error())));
  collab::Authority scratch{std::shared_ptr<crdt::Doc>(std::move(*created)), live.base, live.replica_sheet_counter,
                            {}, {}, {}, {}};
  if (auto hydrated = collab::hydrate_from_update(*scratch.doc, base); !hydrated) {
    return unexpected(EngineError::collaborative_state(std::move(hydrated).error()));
  }
  // Structs that waited in the live document may integrate with this update.
  bool rewrites_entries = live.doc->has_pending() || carries_items(update);
  {
    crdt::Transaction txn(*scratch.doc, std::string(kRemoteOrigin));
    // A required entry's deletion is left out: the entry replacing it removes it.
    auto applied = collab::apply_holding_required_deletions(txn, std::move(update));
    // Deleting what was deleted already (a garbage-collected range) adds nothing here.
    rewrites_entries = rewrites_entries || !txn.delete_set().empty();
    txn.commit();
    if (!applied) return unexpected(invalid_update(crdt::crdt_error_message(applied.error())));
  }
  CMX_TRY(check_sheet_order_once(*scratch.doc));

  RemoteTrial trial;
  trial.pending = scratch.doc->has_pending();
  // What waits travels in this replica's state: it must be what a replica
  // takes once its predecessors arrive.
  {
    const QueuedBlockFinder queued(session.pending_updates, before);
    if (auto checked = collab::check_pending_blocks(*scratch.doc, live.base->base_styles, &queued); !checked) {
      return unexpected(waiting_refusal(std::move(checked).error()));
    }
  }
  if (auto migrated = collab::hydrate_document(scratch); !migrated) {
    return unexpected(EngineError::collaborative_state(std::move(migrated).error()));
  }
  trial.state_size = collab::encode_document_state(*scratch.doc).size();
  // What waits stays with the queued update, not in the live document: a
  // waiting block that turns out wrong once its predecessors arrive must not
  // be integrated with them, nor make a valid update fail.
  trial.update = scratch.doc->encode_integrated_as_update(before);
  trial.state_vector_entries = collab::state_vector_entry_count(scratch);
  // A deletion moves the state as a new struct does, also where no cell
  // shows it.
  const bool same_vector = scratch.doc->state_vector() == before && same_deletions(*scratch.doc, *live.doc);
  trial.rewrites_entries = rewrites_entries;

  // The live projection stands in whenever the trial changes nothing.
  auto take_live = [&]() -> Result<void, EngineError> {
    auto projected = collab::decode_document(live, true);
    if (!projected) return unexpected(EngineError::collaborative_state(std::move(projected).error()));
    trial.model = std::move(projected->model);
    trial.replica = std::move(projected->replica);
    trial.update = {0, 0};
    trial.state_size = base.size();  // the live document's whole state
    trial.state_vector_entries = collab::state_vector_entry_count(live);
    trial.changed = false;
    return {};
  };
  // Equal vectors leave only the projections to tell a change.
  auto differs_from_live = [&](const collab::Projection& projected) -> Result<bool, EngineError> {
    auto current = collab::decode_document(live, true);
    if (!current) return unexpected(EngineError::collaborative_state(std::move(current).error()));
    return !workbook_model_eq(projected.model, current->model) ||
           !collab::replica_state_eq(projected.replica, current->replica);
  };

  const bool empty_update = trial.update.size() == 2 && trial.update[0] == 0 && trial.update[1] == 0;
  if (trial.pending) {
    // What integrates ahead of the waiting part must project as any
    // complete update must: it is in the state the replica hands out.
    std::optional<collab::Projection> projected;
    if (!empty_update) {
      auto decoded_scratch = collab::decode_document(scratch, true);
      if (!decoded_scratch) return unexpected(EngineError::collaborative_state(std::move(decoded_scratch).error()));
      projected = std::move(*decoded_scratch);
    }
    bool changed = projected.has_value();
    if (changed && same_vector) {
      CMX_ASSIGN_OR_RETURN(changed, differs_from_live(*projected));
    }
    if (changed) {
      trial.model = std::move(projected->model);
      trial.replica = std::move(projected->replica);
      trial.changed = true;
    } else {
      CMX_TRY(take_live());
    }
  } else {
    auto projected = collab::decode_document(scratch, true);
    if (!projected) return unexpected(EngineError::collaborative_state(std::move(projected).error()));
    bool changed = !same_vector;
    if (!changed) {
      CMX_ASSIGN_OR_RETURN(changed, differs_from_live(*projected));
    }
    trial.model = std::move(projected->model);
    trial.replica = std::move(projected->replica);
    trial.changed = changed;
  }

  CMX_TRY(check_update_limits(trial.state_size, trial.state_vector_entries));
  if (auto repinned = check_remote_repins(session, trial.model); !repinned) {
    return unexpected(EngineError::collaborative_state(engine_error_display(repinned.error())));
  }
  return trial;
}

namespace {

// An update that only takes clocks goes into the live document; the model,
// its values and the engine stay as they are.
Result<void, EngineError> integrate_clocks_only(WorkbookSession& session, std::vector<uint8_t> update) {
  auto decoded = collab::decode_update_bounded(update, collab::ScanLimits::own(update));
  if (!decoded) return unexpected(invalid_update(std::move(decoded).error()));
  {
    crdt::Transaction txn(*session.authority.doc, std::string(kRemoteOrigin));
    auto applied = txn.apply_update(std::move(*decoded));
    txn.commit();
    if (!applied) return unexpected(invalid_update(crdt::crdt_error_message(applied.error())));
  }
  ++session.generation;
  session.chart_cache.with([](ParsedChartCache& cache) { cache.clear(); });
  settle_remote_integration(session, std::move(update));
  return {};
}

}  // namespace

Result<std::pair<formula::RecalcResult, bool>, EngineError> integrate_remote_update(
    WorkbookSession& session, RemoteTrial trial, std::optional<double> now_serial,
    const std::vector<model::CellAddress>& unsettled) {
  if (!trial.changed) return std::pair(formula::RecalcResult{}, false);
  if (!trial.rewrites_entries) {
    CMX_TRY(integrate_clocks_only(session, std::move(trial.update)));
    return std::pair(formula::RecalcResult{}, true);
  }
  copy_sheets_for_staging(session.model.sheets, trial.model.sheets);
  // A peer's value in a spill area blocks the spill here as it did there.
  std::vector<model::CellAddress> written = rewritten_cells_between(session.model.sheets, trial.model.sheets);
  if (!unsettled.empty()) {
    // A formula a peer wrote over another is typed: its cell anchors no
    // range the old one had, which the projection cannot tell.
    for (const model::CellAddress& at : unsettled) {
      if (at.sheet >= trial.model.sheets.size() || at.sheet >= session.model.sheets.size()) continue;
      const model::CellKey key{at.cell.row, at.cell.col};
      const model::CellMap& live_cells = session.model.sheets[at.sheet].cells;
      model::CellMap& trial_cells = trial.model.sheets[at.sheet].cells;
      const auto live = live_cells.find(key);
      const auto projected = trial_cells.find(key);
      if (live == live_cells.end() || projected == trial_cells.end() || !projected->second.formula) continue;
      if (same_formula(live->second, projected->second)) projected->second.typed_formula = live->second.typed_formula;
    }
    written.insert(written.end(), unsettled.begin(), unsettled.end());
    auto key = [](const model::CellAddress& a) { return std::tuple(a.sheet, a.cell.row, a.cell.col); };
    std::ranges::sort(written, {}, key);
    auto same = [&](const model::CellAddress& a, const model::CellAddress& b) { return key(a) == key(b); };
    written.erase(std::unique(written.begin(), written.end(), same), written.end());
  }
  const std::vector<model::CellAddress> edited =
      settle_written_arrays(session.file_arrays, trial.model, std::move(written));
  auto [engine, result] = formula::recalculate_all(trial.model, now_serial, {}, edited,
                                                   session.engine ? &session.engine->stale : nullptr);
  result.changed = changed_cells_between(session.model.sheets, trial.model.sheets);

  auto decoded = collab::decode_update_bounded(trial.update, collab::ScanLimits::own(trial.update));
  if (!decoded) return unexpected(invalid_update(std::move(decoded).error()));
  {
    crdt::Transaction txn(*session.authority.doc, std::string(kRemoteOrigin));
    auto applied = txn.apply_update(std::move(*decoded));
    txn.commit();
    if (!applied) return unexpected(invalid_update(crdt::crdt_error_message(applied.error())));
  }

  install_model(session, std::move(trial.model));
  session.engine = std::move(engine);
  session.last_calculation = noted_calculation(result);
  note_full_calculation(session, result);
  settle_remote_integration(session, std::move(trial.update));
  return std::pair(std::move(result), true);
}

Result<bool, EngineError> integrate_trial(WorkbookSession& session, RemoteTrial trial, CallLedger& ledger) {
  if (!trial.changed) return false;
  if (!trial.rewrites_entries) {
    CMX_TRY(integrate_clocks_only(session, std::move(trial.update)));
    ledger.note_direct_integration();
    return true;
  }
  ledger.keep_sheets_before(session);
  CMX_ASSIGN_OR_RETURN(auto integrated,
                       integrate_remote_update(session, std::move(trial), ledger.now(), ledger.unsettled_writes()));
  ledger.note_whole_integration(session);
  return integrated.second;
}

namespace {

// What an adopted document leaves, after its model and calculation are in
// place: a session as a fresh replica's, none of the old history, proposals
// or version standing, and the listeners told of the whole document.
void settle_adoption(WorkbookSession& session, std::vector<uint8_t> whole) {
  clear_view_cache(session);
  // Updates still waiting stay queued: the adopted document may lack them,
  // and the call's retry takes what it now can.
  session.pending_retry_due = true;
  ops::clear_undo_redo(session.local_history);
  session.source_undo.clear();
  session.source_redo.clear();
  collab::clear_structure_history(session.authority);
  session.proposals.clear();
  session.calculated = true;
  session.version_id = new_version_id();
  notify_change_listeners(*session.listeners, ChangeEvent{std::move(whole), ChangeSource::Local});
}

// Whether `update` holds every struct of the live document, each as an item
// from the client's first clock on: applied there, it adds exactly what a
// fresh document given it holds beyond the live one.
bool holds_live_document(const WorkbookSession& session, const crdt::Update& update) {
  const crdt::Doc& doc = *session.authority.doc;
  auto lock = doc.read_lock();
  for (const auto& [client, structs] : doc.store().clients()) {
    const uint32_t state = doc.store().get_state(client);
    if (state == 0) continue;
    const auto found = update.clients.find(client);
    if (found == update.clients.end()) return false;
    uint64_t next = 0;
    for (const crdt::Block& block : found->second) {
      if (next >= state) break;
      if (block.id.clock != next || block.kind != crdt::StructKind::kItem) return false;
      next += block.length;
    }
    if (next < state) return false;
  }
  return true;
}

}  // namespace

Result<bool, EngineError> adopt_in_place(WorkbookSession& session, crdt::Update& update, CallLedger& ledger) {
  if (!holds_live_document(session, update)) return false;
  {
    // Blocks under this replica's own client are the whole adoption's to judge.
    auto lock = session.authority.doc->read_lock();
    if (!collab::check_foreign_update(update, *session.authority.doc)) return false;
  }
  // What waits, and a document adding nothing, are the whole adoption's too.
  const std::optional<collab::RemoteCellPlan> plan = plan_direct(session, update);
  if (!plan || !plan->changed || plan->pending) return false;
  CMX_TRY(integrate_directly(session, collab::integrable_part(std::move(update), *plan), *plan, ledger,
                             DirectSettle::kByCaller));
  std::vector<uint8_t> whole;
  if (!session.listeners->empty()) {
    auto lock = session.authority.doc->read_lock();
    whole = collab::encode_document_state(*session.authority.doc);
  }
  note_sources_changed(session);
  settle_adoption(session, std::move(whole));
  return true;
}

Result<bool, EngineError> adopt_remote_document(WorkbookSession& session, std::span<const uint8_t> update,
                                                const collab::ReplicaState& expected, CallLedger& ledger,
                                                bool& scanned) {
  const collab::Authority& live = session.authority;
  auto created = crdt::Doc::create(live.doc->client_id() & crdt::kMaxClientId);
  if (!created) return false;
  // Without the metadata root the check below declines; a peer's edit is
  // neither decoded nor built into a document of its own to find that out.
  auto names_metadata = collab::scan_update_naming_root(update, collab::ScanLimits::remote(), collab::kMetadataRoot);
  if (!names_metadata) return false;
  scanned = true;
  if (!*names_metadata) return false;
  // What the live document holds is passed over in place; a document of
  // its own needs all of it.
  const crdt::StateVector held = live_state_vector(session);
  auto decoded = collab::decode_scanned_update(update, &held);
  if (!decoded) return false;
  CMX_TRY(check_same_base(session, *decoded));
  CMX_ASSIGN_OR_RETURN(const bool in_place, adopt_in_place(session, *decoded, ledger));
  if (in_place) return true;
  if (crdt::values_skipped(*decoded)) {
    decoded = collab::decode_scanned_update(update);
    if (!decoded) return false;
  }
  {
    crdt::Transaction txn(**created, std::string(collab::kHydrateOrigin));
    auto applied = collab::apply_holding_required_deletions(txn, std::move(*decoded));
    txn.commit();
    if (!applied) return false;
    // A document adopted whole would lack a required entry's deletion that
    // its own entries do not replace: the normal path takes such an update.
    if (!applied->empty()) return false;
  }
  // Waiting blocks under this replica's own client would take the clocks
  // its next edits write with: the normal path refuses them.
  if (waits_on_own_client(**created)) return false;
  if (auto checked = collab::check_pending_blocks(**created, live.base->base_styles); !checked) {
    return unexpected(waiting_refusal(std::move(checked).error()));
  }
  collab::Authority scratch{std::shared_ptr<crdt::Doc>(std::move(*created)), live.base, live.replica_sheet_counter,
                            {}, {}, {}, {}};
  {
    auto lock = scratch.doc->read_lock();
    if (!collab::check_root_names(*scratch.doc)) return false;
    crdt::Branch* metadata = scratch.doc->find_root(collab::kMetadataRoot);
    if (metadata == nullptr) return false;
    if (!collab::check_map_keys(crdt::MapRef(metadata), collab::kMetadataKeys, "workbook metadata")) return false;
  }

  if (auto migrated = collab::hydrate_document(scratch); !migrated) {
    return unexpected(EngineError::collaborative_state(std::move(migrated).error()));
  }
  // Projection is a pure function of the document, and the strict pass only
  // checks more than the lenient one: its projection gives both the
  // structure to compare and the new model.
  auto projected = collab::decode_document(scratch, true);
  if (!projected) return unexpected(EngineError::collaborative_state(std::move(projected).error()));
  if (!same_adopted_structure(projected->replica, expected)) {
    return unexpected(EngineError::of(EngineErrorKind::CollaborativeStructureChanged));
  }
  model::WorkbookModel adopted = std::move(projected->model);
  const ArrayOutputs outputs = array_outputs_in_document(session);
  copy_sheets_for_staging(session.model.sheets, adopted.sheets);
  const std::vector<model::CellAddress> rewritten = rewritten_cells_between(session.model.sheets, adopted.sheets);
  // Past an array's anchor (its range now copied) the bootstrap holds what
  // the file cached and the live model the array's results: a cell the
  // peer's document holds as this one's does is no write of the peer's, and
  // keeps the results.
  carry_array_outputs(session.model, adopted, [&](uint32_t sheet, model::CellKey key) {
    return outputs.written_by_step(adopted, sheet, key);
  });
  if (auto repinned = check_remote_repins(session, adopted); !repinned) {
    return unexpected(EngineError::collaborative_state(engine_error_display(repinned.error())));
  }
  std::vector<uint8_t> whole = collab::encode_document_state(*scratch.doc);
  CMX_TRY(check_update_limits(whole.size(), collab::state_vector_entry_count(scratch)));

  // A peer's value in a spill area blocks the spill here as it did there.
  const std::vector<model::CellAddress> edited = settle_written_arrays(session.file_arrays, adopted, rewritten);
  auto [engine, result] = formula::recalculate_all(adopted, ledger.now(), {}, edited,
                                                   session.engine ? &session.engine->stale : nullptr);
  result.changed = changed_cells_between(session.model.sheets, adopted.sheets);

  ledger.keep_sheets_before(session);
  const size_t sheet_count = adopted.sheets.size();
  session.authority = std::move(scratch);
  // The peer's first edit after the join checks the state's length against
  // this rather than encoding the whole document again, and reads the
  // format catalog as decoded here.
  collab::note_state_size(session.authority, whole.size());
  (void)collab::project_catalog(session.authority);
  resize_sheet_sources(session.sheet_sources, sheet_count);
  note_sources_changed(session);
  install_model(session, std::move(adopted));
  clear_view_cache(session);
  session.engine = std::move(engine);
  session.last_calculation = noted_calculation(result);
  note_full_calculation(session, result);
  session.replica = std::move(projected->replica);
  settle_adoption(session, std::move(whole));
  ledger.note_whole_integration(session);
  return true;
}

}  // namespace cmx::session
