// Merging peers' updates into a replica: planned cell updates straight into the live document, others on a scratch one.
#include "session/remote_updates.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "base/number_text.h"
#include "collab/bootstrap.h"
#include "collab/foreign_base.h"
#include "collab/held_deletions.h"
#include "collab/layout.h"
#include "collab/remote_plan.h"
#include "collab/update_scan.h"
#include "crdt/crdt.h"
#include "formula/recalc/edit_scope.h"
#include "session/exact_calculation.h"
#include "session/model_copies.h"
#include "session/remote_steps.h"
#include "session/set_cells.h"
#include "session/validation.h"
#include "session/views.h"

namespace cmx::session {

EngineError invalid_update(std::string text) { return EngineError::with_text(EngineErrorKind::InvalidUpdate, std::move(text)); }

EngineError waiting_refusal(collab::WaitingRefusal refusal) {
  if (refusal.invalid_parent) return invalid_update(std::move(refusal.text));
  return EngineError::collaborative_state(std::move(refusal.text));
}

Result<void, EngineError> check_same_base(const WorkbookSession& session, const crdt::Update& update, bool retried) {
  const PendingUpdateQueue& queue = session.pending_updates;
  crdt::StateVector live = live_state_vector(session);
  // The blocks of the queued updates that wait for a clock among those this
  // one brings, or (but on a retry) among those that such updates bring:
  // they would follow it in.
  std::vector<const crdt::Block*> released;
  std::deque<crdt::Update> decoded_again;
  if (!queue.empty()) {
    std::vector<PendingUpdateQueue::ClockRange> brought;
    for (const auto& [client, blocks] : update.clients) {
      if (blocks.empty()) continue;
      brought.push_back(PendingUpdateQueue::ClockRange{client, blocks.front().id.clock,
                                                       uint64_t{blocks.back().id.clock} + blocks.back().length});
    }
    std::set<uint64_t> waiting;
    if (retried) {
      for (const PendingUpdateQueue::ClockRange& range : brought) {
        const std::set<uint64_t> on = queue.waiting_on(range.client, range.from, range.to);
        waiting.insert(on.begin(), on.end());
      }
    } else {
      waiting = queue.released_by(std::move(brought));
    }
    for (const uint64_t number : waiting) {
      const PendingUpdate* entry = queue.find(number);
      const crdt::Update* held = entry->decoded.get();
      if (held == nullptr) {
        auto again = collab::decode_update_bounded(entry->bytes, collab::ScanLimits::remote(), &live);
        if (!again) continue;
        held = &decoded_again.emplace_back(std::move(again).value());
      }
      for (const auto& [client, list] : held->clients) {
        for (const crdt::Block& block : list) released.push_back(&block);
      }
    }
  }
  const QueuedBlockFinder queued(queue, std::move(live));
  auto lock = session.authority.doc->read_lock();
  if (auto refusal = collab::foreign_base_refusal(update, *session.authority.base, *session.authority.doc, &queued,
                                                  released)) {
    return unexpected(EngineError::collaborative_state(std::move(*refusal)));
  }
  return {};
}

crdt::StateVector live_state_vector(const WorkbookSession& session) {
  auto lock = session.authority.doc->read_lock();
  return session.authority.doc->state_vector();
}

// ---- CallLedger -----------------------------------------------------------

CallLedger::CallLedger(const WorkbookSession& session, std::optional<double> now)
    : now_(now), exact_(exact_calculation_holds(session)) {}

void CallLedger::expect_rewrites(size_t count) {
  earlier_rewrites_ = before_.size();
  // Room for the cells to come, grown at least twofold: a call that
  // retries many queued one-cell updates does not copy the lists each time,
  // and a restyle's records are not copied as they double.
  auto room = [count](auto& list) {
    if (list.capacity() - list.size() < count) list.reserve(std::max(list.size() + count, 2 * list.capacity()));
  };
  room(before_);
  room(records_);
  room(unrecalculated_);
}

void CallLedger::note_rewrite(const model::CellAddress& at, const model::SheetCell* current, bool restyled) {
  const CellTriple key{at.sheet, at.cell.row, at.cell.col};
  uint32_t record = kNoRecord;
  if (current != nullptr) {
    record = static_cast<uint32_t>(records_.size());
    records_.push_back(*current);
  }
  before_.push_back(Rewrite{key, record});
  // No value reads a format: a cell that keeps its value and formula moves
  // nothing, and an array's output it keeps stays the array's.
  if (restyled) {
    looks_ = true;
  } else {
    unrecalculated_.push_back(at);
  }
}

bool CallLedger::rewrote(const model::CellAddress& at) const {
  const CellTriple key{at.sheet, at.cell.row, at.cell.col};
  for (; rewritten_upto_ < earlier_rewrites_; ++rewritten_upto_) rewritten_.insert(before_[rewritten_upto_].at);
  return rewritten_.contains(key);
}

void CallLedger::keep_sheets_before(const WorkbookSession& session) {
  if (sheets_before_) return;
  sheets_before_ = session.model.sheets;
  // Latest first, so that a cell's first record is the one left.
  for (auto entry = before_.rbegin(); entry != before_.rend(); ++entry) {
    const auto& [sheet, row, col] = entry->at;
    model::CellMap& cells = (*sheets_before_)[sheet].cells;
    if (const model::SheetCell* record = record_of(*entry)) {
      cells.insert_or_assign(model::CellKey{row, col}, *record);
    } else {
      cells.erase(model::CellKey{row, col});
    }
  }
}

void CallLedger::note_whole_integration(const WorkbookSession& session) {
  integrated_ = true;
  unrecalculated_.clear();
  exact_ = exact_calculation_holds(session);
}

std::vector<model::CellAddress> CallLedger::changed_since_start(
    const WorkbookSession& session, const std::vector<model::CellAddress>& recalculated) const {
  // Each rewritten cell once, with its first record, in address order: the
  // cells are then looked up in the order the cell maps keep them.
  absl::InlinedVector<uint32_t, 4> order(before_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto key_less = [&](uint32_t a, uint32_t b) {
    return before_[a].at < before_[b].at || (before_[a].at == before_[b].at && a < b);
  };
  if (!std::is_sorted(order.begin(), order.end(), key_less)) std::sort(order.begin(), order.end(), key_less);
  order.erase(std::unique(order.begin(), order.end(),
                          [&](uint32_t a, uint32_t b) { return before_[a].at == before_[b].at; }),
              order.end());

  std::vector<model::CellAddress> changed;
  const model::CellMap* cells = nullptr;
  uint32_t cells_sheet = 0;
  // After the cell found last: where a pasted range's next cell is.
  model::CellMap::const_iterator next;
  for (uint32_t i : order) {
    const model::SheetCell* cell = record_of(before_[i]);
    const auto& [sheet, row, col] = before_[i].at;
    if (cells == nullptr || cells_sheet != sheet) {
      cells = &session.model.sheets[sheet].cells;
      cells_sheet = sheet;
      next = cells->end();
    }
    const model::CellKey key{row, col};
    auto now = next != cells->end() && next->first == key ? next : cells->find(key);
    next = now == cells->end() ? now : std::next(now);
    const bool same = cell ? now != cells->end() && same_cell_content(*cell, now->second) : now == cells->end();
    if (!same) changed.push_back(model::CellAddress{sheet, model::CellRef{row, col}});
  }

  auto triple = [](const model::CellAddress& a) { return CellTriple{a.sheet, a.cell.row, a.cell.col}; };
  auto rewritten = [&](const model::CellAddress& a) {
    auto found = std::lower_bound(order.begin(), order.end(), triple(a),
                                  [&](uint32_t i, const CellTriple& key) { return before_[i].at < key; });
    return found != order.end() && before_[*found].at == triple(a);
  };
  auto less = [&](const model::CellAddress& a, const model::CellAddress& b) { return triple(a) < triple(b); };
  const auto rewrites_end = static_cast<std::ptrdiff_t>(changed.size());
  for (const model::CellAddress& at : recalculated) {
    if (!rewritten(at)) changed.push_back(at);
  }
  std::sort(changed.begin() + rewrites_end, changed.end(), less);
  std::inplace_merge(changed.begin(), changed.begin() + rewrites_end, changed.end(), less);
  changed.erase(std::unique(changed.begin(), changed.end(),
                            [&](const model::CellAddress& a, const model::CellAddress& b) {
                              return triple(a) == triple(b);
                            }),
                changed.end());
  return changed;
}

EditReport CallLedger::finish(WorkbookSession& session) {
  if (!integrated_) return EditReport{.dropped = std::move(dropped_)};
  // A peer's value in a spill area blocks the spill here as it did there;
  // a cell it only restyled is not among the written and keeps the array's
  // output. The outputs the settling takes out are values the call changed too.
  std::vector<model::CellAddress> emptied;
  std::vector<model::CellAddress> recalculated =
      give_up_blocked_spill_areas(session.model, unrecalculated_, typed_arrays_written_, &emptied);
  restore_file_arrays(session.file_arrays, session.model, unrecalculated_);
  unrecalculated_.insert(unrecalculated_.end(), recalculated.begin(), recalculated.end());
  // The call's one recalculation of what direct integrations rewrote: their
  // dependents when the values were exact, else everything. A dependents'
  // run that meets a cycle or its budget is followed by a whole one, whose
  // values are then the ones kept.
  if (looks_ && unrecalculated_.empty() && exact_ && session.exact_calculation) {
    session.exact_calculation->generation = session.generation;
  }
  if (!unrecalculated_.empty() || (looks_ && !exact_)) {
    bool exact = false;
    formula::RecalcResult result;
    // The values a peer's update leaves are kept as a full recalculation's.
    formula::EditFacts facts{.wants_whole_values = true, .values_exact = exact_};
    if (session.engine && session.engine->formulas.size() == 0) {
      // No formula anywhere (the graph follows every formula integrated):
      // the whole calculation is empty and exact, with nothing to walk.
      note_full_calculation(session, result);
      exact = true;
    } else if (formula::choose_edit_scope(facts) == formula::EditScope::kDependents) {
      result = formula::recalculate_edit(formula::EditScope::kDependents, session.model, session.engine,
                                         unrecalculated_, now_);
      exact = note_partial_calculation(session, true, result);
      recalculated = result.changed;
    }
    if (!exact) {
      facts.values_exact = false;
      formula::RecalcResult whole = formula::recalculate_edit(formula::choose_edit_scope(facts), session.model,
                                                              session.engine, unrecalculated_, now_);
      note_full_calculation(session, whole);
      recalculated.insert(recalculated.end(), whole.changed.begin(), whole.changed.end());
      result = std::move(whole);
    }
    session.last_calculation = noted_calculation(result);
    unrecalculated_.clear();
  }

  EditReport report;
  report.applied = true;
  if (sheets_before_) {
    report.changed = changed_cells_between(*sheets_before_, session.model.sheets);
  } else {
    // The rewritten cells that differ from the call's start, and the cells
    // the recalculation changed (their values were the start's).
    report.changed = changed_since_start(session, recalculated);
    list_emptied_cells(session.model, report.changed, emptied);
  }
  // The call's one calculation: what it changed is the call's change, also
  // when it integrated several updates.
  session.last_calculation.changed = report.changed.size();
  report.cycles = session.last_calculation.cycles;
  report.limited = session.last_calculation.limited;
  report.dropped = std::move(dropped_);
  return report;
}

namespace {

// A replica still holding only what its bootstrap wrote.
bool in_bootstrap_state(const WorkbookSession& session) {
  const crdt::Doc& doc = *session.authority.doc;
  auto lock = doc.read_lock();
  if (doc.store().state_vector_size() != 1) return false;
  for (const auto& [client, structs] : doc.store().clients()) {
    if (structs.empty()) continue;
    if ((client & crdt::kMaxClientId) != session.authority.base->bootstrap_client_id) return false;
    break;
  }
  return doc.store().delete_set().empty();
}

// Refuses what no peer may send this replica (see check_foreign_update).
Result<void, EngineError> check_for_replica(const WorkbookSession& session, const crdt::Update& update) {
  auto lock = session.authority.doc->read_lock();
  if (auto foreign = collab::check_foreign_update(update, *session.authority.doc); !foreign) {
    return unexpected(invalid_update(std::move(foreign).error()));
  }
  return {};
}

// `scanned`: the update passed the remote limits' scan already.
// Peers resend what this replica holds (a whole state, a diff against an
// old vector): those values are stepped over, as integration passes them by.
// A Yjs peer sends its document's whole delete set with every update: the
// ranges this store deleted already are left out as the update is decoded,
// so that planning, the look for required entries and integration cost what
// the update deletes anew rather than the room's history of overwrites. A
// deletion stays: only a document adopted in the bootstrap state, which
// deletes nothing, replaces the store, so a queued update's decoded copy
// misses nothing it needs.
Result<crdt::Update, EngineError> decode_for_replica(const WorkbookSession& session, std::span<const uint8_t> update,
                                                     bool scanned = false, bool retried = false) {
  if (!scanned) {
    if (auto checked = collab::scan_update(update, collab::ScanLimits::remote()); !checked) {
      return unexpected(invalid_update(std::move(checked).error()));
    }
  }
  Result<crdt::Update, std::string> decoded = [&] {
    auto lock = session.authority.doc->read_lock();
    const crdt::StateVector held = session.authority.doc->state_vector();
    return collab::decode_scanned_update(update, &held, &session.authority.doc->store().delete_set());
  }();
  if (!decoded) return unexpected(invalid_update(std::move(decoded).error()));
  CMX_TRY(check_same_base(session, *decoded, retried));
  CMX_TRY(check_for_replica(session, *decoded));
  return std::move(decoded).value();
}

// Whether what an update's decoding stepped over is still held: an adopted
// document may hold less than the one it replaced.
bool held_by_live(const WorkbookSession& session, const crdt::Update& update) {
  auto lock = session.authority.doc->read_lock();
  return crdt::skipped_values_held(update, session.authority.doc->store());
}

// The blocks of a planned update that stay waiting, checked before anything
// of it integrates.
Result<void, EngineError> check_planned_waiting(const WorkbookSession& session, const crdt::Update& update,
                                                const collab::RemoteCellPlan& plan) {
  std::vector<const crdt::Block*> waiting;
  std::vector<const crdt::Block*> integrating;
  auto lock = session.authority.doc->read_lock();
  const crdt::StructStore& store = session.authority.doc->store();
  for (const auto& [client, blocks] : update.clients) {
    auto found = plan.integrating.find(client);
    const collab::IntegratingPositions* taken = found == plan.integrating.end() ? nullptr : &found->second;
    size_t next = 0;
    const uint32_t state = store.get_state(client);
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (taken != nullptr && next < taken->size() && (*taken)[next] == i) {
        integrating.push_back(&blocks[i]);
        ++next;
      } else if (uint64_t{blocks[i].id.clock} + blocks[i].length > state) {
        waiting.push_back(&blocks[i]);
      }
    }
  }
  if (waiting.empty()) return {};
  // What waits in the queue tells where this update's blocks land; a queued
  // block this update tells the place of is the queued update's to answer
  // for (a retry drops it), never a reason to refuse this one.
  const QueuedBlockFinder queued(session.pending_updates, store.state_vector());
  if (auto checked = collab::check_waiting_blocks(*session.authority.doc, session.authority.base->base_styles, waiting,
                                                   integrating, update.delete_set, &queued);
      !checked) {
    return unexpected(waiting_refusal(std::move(checked).error()));
  }
  return {};
}

// What a queued update waits for against the live document now.
collab::UpdateWaits waits_now(const WorkbookSession& session, const crdt::Update& update) {
  auto lock = session.authority.doc->read_lock();
  return collab::update_waits(*session.authority.doc, update);
}

// A queued update as decoded when it came, or decoded again, checked
// against this replica as it stands now: the replica's own clock decides
// what a peer may send, and what the update's entries land beside may have
// arrived since (a foreign room's entry placed through an honest one's).
Result<std::shared_ptr<const crdt::Update>, EngineError> decoded_entry(const WorkbookSession& session,
                                                                      const PendingUpdate& entry) {
  if (entry.decoded && held_by_live(session, *entry.decoded)) {
    CMX_TRY(check_same_base(session, *entry.decoded, true));
    CMX_TRY(check_for_replica(session, *entry.decoded));
    return entry.decoded;
  }
  CMX_ASSIGN_OR_RETURN(crdt::Update decoded, decode_for_replica(session, entry.bytes, false, true));
  return std::make_shared<const crdt::Update>(std::move(decoded));
}

Result<void, EngineError> check_queue_room(const WorkbookSession& session, uint64_t bytes) {
  const size_t queued = session.pending_updates.size();
  if (queued >= kMaxPendingUpdates) {
    return unexpected(EngineError::with_numbers(EngineErrorKind::CollaborationPendingUpdatesTooMany, queued + 1,
                                                kMaxPendingUpdates));
  }
  const uint64_t held = session.pending_updates.total_bytes();
  const uint64_t total = held > std::numeric_limits<uint64_t>::max() - bytes ? std::numeric_limits<uint64_t>::max()
                                                                              : held + bytes;
  if (total > collab::kMaxCollaborationBytes) {
    return unexpected(
        EngineError::with_numbers(EngineErrorKind::CollaborationDataTooLarge, total, collab::kMaxCollaborationBytes));
  }
  return {};
}

// A deletion of a required key's live entry is left out (see
// collab::apply_holding_required_deletions), and the cells beside it are
// planned without it: the update without such deletions, when it has any.
// A plan takes cell entries only, none of which is a required key's, so the
// live document decides what is left out.
std::optional<crdt::Update> without_required_deletions(const WorkbookSession& session, const crdt::Update& update) {
  auto lock = session.authority.doc->read_lock();
  crdt::DeleteSet held = collab::required_entries_deleted(*session.authority.doc, update.delete_set);
  if (held.empty()) return std::nullopt;
  std::optional<crdt::Update> out(update);
  out->delete_set = collab::without_clocks(update.delete_set, held);
  return out;
}

// One queued update tried again. Returns whether something was integrated;
// an entry that fails, or would change the frozen structure, is dropped,
// its error noted in the ledger, and one that no longer waits leaves the
// queue.
bool retry_entry(WorkbookSession& session, uint64_t number, const collab::ReplicaState& expected,
                 std::optional<std::vector<uint8_t>>& base, CallLedger& ledger, RemoteRoad road) {
  PendingUpdateQueue& queue = session.pending_updates;
  auto drop = [&](EngineError error) {
    if (const PendingUpdate* entry = queue.find(number)) {
      ledger.note_dropped(entry->bytes, std::move(error));
      queue.remove(number);
    }
    return false;
  };
  // Held here: the integration tells listeners, which may touch the queue.
  auto checked = decoded_entry(session, *queue.find(number));
  if (!checked) return drop(std::move(checked).error());
  const std::shared_ptr<const crdt::Update> decoded = std::move(checked).value();
  bool pending = false;
  bool integrated = false;
  std::optional<crdt::Update> without_held;
  if (road == RemoteRoad::kPlanned) without_held = without_required_deletions(session, *decoded);
  const crdt::Update& planned = without_held ? *without_held : *decoded;
  if (auto plan = road == RemoteRoad::kPlanned ? plan_direct(session, planned) : std::nullopt) {
    pending = plan->pending;
    if (plan->changed) {
      if (auto done = integrate_directly(session, collab::integrable_part(planned, *plan), *plan, ledger); !done) {
        return drop(std::move(done).error());
      }
      integrated = true;
    }
  } else {
    if (!base) {
      auto lock = session.authority.doc->read_lock();
      base = collab::encode_document_state(*session.authority.doc);
    }
    auto trial = run_trial(session, crdt::Update(*decoded), std::span<const uint8_t>(*base));
    if (!trial) return drop(std::move(trial).error());
    if (!collab::replica_state_eq(trial->replica, expected)) {
      return drop(EngineError::of(EngineErrorKind::CollaborativeStructureChanged));
    }
    pending = trial->pending;
    auto done = integrate_trial(session, std::move(*trial), ledger);
    if (!done) return drop(std::move(done).error());
    integrated = *done;
  }
  if (integrated) base.reset();
  if (pending) {
    queue.reindex(number, waits_now(session, *decoded));
  } else {
    queue.remove(number);
  }
  return integrated;
}

// Tries the queued updates that the live state may have unblocked, until
// none integrates any more: first, in queue order, those whose structs may
// integrate further (each integration adding those it unblocks), and only
// when none is left those that wait to delete clocks that arrived, so that
// a chain of waiting updates integrates once each and one retry deletes
// what the whole chain brought. The order changes nothing of the result:
// integrations commute. An entry that fails is dropped and its error goes
// to the call's report: the call answers only for the update it was given.
void retry_pending_updates(WorkbookSession& session, const collab::ReplicaState& expected, CallLedger& ledger,
                           RemoteRoad road) {
  PendingUpdateQueue& queue = session.pending_updates;
  // Nothing queued: nothing to walk, and nothing left due.
  if (queue.empty()) {
    session.pending_retry_due = false;
    return;
  }
  const bool everything = session.pending_retry_due;
  // Settled only when the walk below ends.
  session.pending_retry_due = true;
  std::optional<std::vector<uint8_t>> base;
  crdt::StateVector live = live_state_vector(session);
  std::set<uint64_t> due;
  std::set<uint64_t> deletions;
  if (everything) {
    for (uint64_t number : queue.numbers()) due.insert(number);
  } else {
    due = queue.due(live);
    deletions = queue.take_deletions_due(live);
  }
  for (;;) {
    std::set<uint64_t>& from = due.empty() ? deletions : due;
    if (from.empty()) break;
    const uint64_t number = *from.begin();
    from.erase(from.begin());
    const PendingUpdate* entry = queue.find(number);
    if (entry == nullptr) continue;
    // What would only delete clocks that others deleted since changes
    // nothing: filed again under the clocks still to come, if any.
    if ((!everything || &from == &deletions) && !entry->waits.empty()) {
      std::optional<collab::UpdateWaits> left;
      {
        auto lock = session.authority.doc->read_lock();
        if (!collab::waits_could_progress(*session.authority.doc, entry->waits)) {
          left = collab::remaining_waits(*session.authority.doc, entry->waits);
        }
      }
      if (left && !left->empty()) {
        queue.reindex(number, std::move(*left));
        continue;
      }
    }
    if (retry_entry(session, number, expected, base, ledger, road)) {
      live = live_state_vector(session);
      std::set<uint64_t> more = queue.due(live);
      due.insert(more.begin(), more.end());
      more = queue.take_deletions_due(live);
      deletions.insert(more.begin(), more.end());
    }
  }
  session.pending_retry_due = false;
}

}  // namespace

Result<void, EngineError> check_update_limits(uint64_t state_size, uint64_t state_vector_entries) {
  if (state_size > collab::kMaxCollaborationBytes) {
    return unexpected(EngineError::with_numbers(EngineErrorKind::CollaborationDataTooLarge, state_size,
                                                collab::kMaxCollaborationBytes));
  }
  if (state_vector_entries > collab::kMaxStateVectorEntries) {
    return unexpected(EngineError::collaborative_state(collab::state_vector_limit_message(state_vector_entries)));
  }
  return {};
}

Result<void, EngineError> check_remote_repins(const WorkbookSession& session, const model::WorkbookModel& candidate) {
  CMX_TRY(validate_workbook_for_sharing(candidate));
  return check_chart_repins(session, candidate);
}

Result<void, EngineError> check_chart_repins(const WorkbookSession& session, const model::WorkbookModel& candidate) {
  bool charts = false;
  for (const model::SheetModel& sheet : candidate.sheets) charts = charts || !sheet.charts.empty();
  if (charts && !session.source_package) {
    return unexpected(
        EngineError::invalid_operation("charts can only be preserved from a source package, and this workbook has none"));
  }
  for (const model::SheetModel& sheet : candidate.sheets) {
    for (const model::SheetChart& chart : sheet.charts) {
      auto pinned = session.pinned_charts.find(model::chart_frame_key(chart));
      if (pinned != session.pinned_charts.end() && pinned->second == chart.anchor) continue;
      if (auto valid = check_chart_anchor_values(chart.anchor); !valid) {
        return unexpected(EngineError::invalid_operation("remote update repins " + chart.part + ": " +
                                                         std::string(valid.error())));
      }
    }
  }
  return {};
}

void resize_sheet_sources(SheetSourceTable& table, size_t sheet_count) {
  table.origins.resize(sheet_count);
  table.source_maps.resize(sheet_count);
  table.move_maps.resize(sheet_count);
  table.added.resize(sheet_count, 0);
}


Result<EditReport, EngineError> apply_update(WorkbookSession& session, std::span<const uint8_t> update,
                                             std::optional<double> now_serial) {
  return apply_update(session, update, now_serial, RemoteRoad::kPlanned);
}

namespace {

// apply_update once the queued copy of a resent update is out of the queue.
Result<EditReport, EngineError> apply_unqueued(WorkbookSession& session, std::span<const uint8_t> update,
                                               std::optional<double> now_serial, RemoteRoad road) {
  // The structure every comparison of this call holds to: the replica's as
  // the call found it. Only an adoption replaces it, so only the replica
  // that may adopt keeps a copy.
  std::optional<collab::ReplicaState> found_structure;
  const collab::ReplicaState* expected_at = &*session.replica;
  const CommitInFlight in_flight(session);
  CallLedger ledger(session, now_serial);

  // The adoption's scan is the one the normal path would make.
  bool scanned = false;
  if (in_bootstrap_state(session)) {
    expected_at = &found_structure.emplace(*session.replica);
    CMX_ASSIGN_OR_RETURN(bool adopted, adopt_remote_document(session, update, *expected_at, ledger, scanned));
    if (adopted) {
      retry_pending_updates(session, *expected_at, ledger, road);
      return ledger.finish(session);
    }
  }

  const collab::ReplicaState& expected = *expected_at;
  CMX_ASSIGN_OR_RETURN(crdt::Update decoded, decode_for_replica(session, update, scanned));
  bool pending = false;
  std::optional<crdt::Update> without_held;
  if (road == RemoteRoad::kPlanned) without_held = without_required_deletions(session, decoded);
  const crdt::Update& planned = without_held ? *without_held : decoded;
  if (auto plan = road == RemoteRoad::kPlanned ? plan_direct(session, planned) : std::nullopt) {
    pending = plan->pending;
    if (plan->pending) CMX_TRY(check_planned_waiting(session, planned, *plan));
    if (pending) CMX_TRY(check_queue_room(session, update.size()));
    if (plan->changed) {
      // What waits is kept decoded for the queue.
      crdt::Update integrable = pending        ? collab::integrable_part(planned, *plan)
                                : without_held ? collab::integrable_part(std::move(*without_held), *plan)
                                               : collab::integrable_part(std::move(decoded), *plan);
      CMX_TRY(integrate_directly(session, std::move(integrable), *plan, ledger));
    }
  } else {
    CMX_ASSIGN_OR_RETURN(RemoteTrial trial, run_trial(session, crdt::Update(decoded), std::nullopt));
    if (!collab::replica_state_eq(trial.replica, expected)) {
      return unexpected(EngineError::of(EngineErrorKind::CollaborativeStructureChanged));
    }
    pending = trial.pending;
    if (pending) CMX_TRY(check_queue_room(session, update.size()));
    CMX_TRY(integrate_trial(session, std::move(trial), ledger));
  }
  if (pending) {
    collab::UpdateWaits waits = waits_now(session, decoded);
    auto lock = session.authority.doc->read_lock();
    PendingUpdate entry = queued_form(update, std::make_shared<crdt::Update>(std::move(decoded)),
                                      std::move(waits), session.authority.doc->store().delete_set());
    lock.unlock();
    session.pending_updates.push(std::move(entry));
  }
  // Every queued update was last tried against the live document as it
  // stands unless something was integrated since, or this replica's own
  // edits wrote clocks a waiting deletion names (as a Yjs peer, every
  // update taken tries those deletions again).
  const crdt::StateVector live = live_state_vector(session);
  if (ledger.integrated() || session.pending_retry_due || session.pending_updates.deletions_due(live)) {
    retry_pending_updates(session, expected, ledger, road);
  }
  return ledger.finish(session);
}

}  // namespace

Result<EditReport, EngineError> apply_update(WorkbookSession& session, std::span<const uint8_t> update,
                                             std::optional<double> now_serial, RemoteRoad road) {
  if (!session.replica) return unexpected(EngineError::of(EngineErrorKind::NotCollaborative));
  // A resend's queued copy is out of the queue while the resend is taken,
  // and back in its place when it is refused.
  std::optional<std::pair<uint64_t, PendingUpdate>> queued = session.pending_updates.take_equal(update);
  Result<EditReport, EngineError> applied = apply_unqueued(session, update, now_serial, road);
  if (!applied && queued) session.pending_updates.put_back(queued->first, std::move(queued->second));
  return applied;
}

}  // namespace cmx::session
