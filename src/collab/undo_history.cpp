// The collaborative undo history: an undo manager rebuilt from saved stacks, updates integrated as undo steps.
#include "collab/undo_history.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "base/hash_tables.h"
#include "collab/cell_reading.h"
#include "collab/cell_writes.h"
#include "collab/hydration.h"
#include "collab/layout.h"
#include "collab/update_scan.h"

namespace cmx::collab {

namespace {

AuthorityError error_of(AuthorityError::Kind kind, std::string text) {
  return AuthorityError{kind, 0, std::move(text)};
}

}  // namespace

// Moving the idle manager out leaves the authority without one until finish() hands it back, so a
// lease holds it exclusively. If building a new manager fails, the error returns before any
// history is attached.
Result<UndoLease, AuthorityError> UndoLease::take(Authority& authority) {
  std::unique_ptr<crdt::UndoManager> manager = std::move(authority.idle_undo);
  const bool same_doc = same_document(authority.idle_doc, authority.doc);
  // A document's roots stay for its life: the manager of this document,
  // made over its sheet map, still watches that map.
  if (manager && !same_doc) manager.reset();
  if (manager) {
    // Undoes the pause() that finish() applied when the manager was put aside.
    manager->resume();
  } else {
    // Built empty, so that memory running short here leaves the history
    // where it is; then handed the history, which cannot fail.
    CMX_ASSIGN_OR_RETURN(manager, build_undo_manager(*authority.doc, {}, {}, {}, /*record_changes=*/true));
  }
  manager->attach_history(authority.history);
  return UndoLease(authority, std::move(manager));
}

UndoLease::UndoLease(Authority& authority, std::unique_ptr<crdt::UndoManager> manager)
    : authority_(&authority), manager_(std::move(manager)) {}

// The source loses its authority, so its destructor returns at once and cannot revert a history
// that the new lease now answers for. Its settled state is copied before being overwritten.
UndoLease::UndoLease(UndoLease&& other) noexcept
    : authority_(std::exchange(other.authority_, nullptr)), manager_(std::move(other.manager_)), settled_(other.settled_) {
  other.settled_ = true;
}

// May run early and again from keep() or the destructor: once the manager is gone, a second call
// returns at the first line. Settling is separate, so after finish() the recorded changes can
// still be kept or reverted.
void UndoLease::finish() {
  if (!manager_) return;
  // The history stays in the authority; what the manager changed in it
  // waits beside it until the lease keeps or reverts it.
  manager_->detach_history(authority_->leased_changes);
  // Paused, the manager waits for the next operation on this document.
  manager_->pause();
  // The authority may hold another document by now. Only a manager built over the current one is
  // put aside for reuse; otherwise the reset below destroys it.
  if (&manager_->doc() == authority_->doc.get()) {
    authority_->idle_undo = std::move(manager_);
    // Mostly the document it left last time.
    if (!same_document(authority_->idle_doc, authority_->doc)) authority_->idle_doc = authority_->doc;
  }
  manager_.reset();
}

// Dropping the recorded changes makes the history's present state final, since nothing is left to
// revert. Later calls, and the destructor, then do nothing more.
void UndoLease::keep() noexcept {
  if (settled_) return;
  finish();
  authority_->leased_changes.clear();
  settled_ = true;
}

// An unsettled lease rolls the history back, which is how every early error return undoes its
// stack changes. finish() has to come first, because it moves the manager's recorded changes into
// the list that the revert reads. The closing keep() then clears that list.
UndoLease::~UndoLease() {
  if (authority_ == nullptr) return;
  finish();
  if (settled_) return;
  crdt::revert_history(authority_->history, authority_->leased_changes);
  keep();
}

// Writes the masked client id as eight bytes, highest first: 0x0102 gives six zero bytes, then 01
// and 02. The manager's tracked origin and the transaction in integrate_update_as_undo_step both
// come from here and must stay identical for an integrated update to be recorded.
std::string tracked_origin(const crdt::Doc& doc) {
  const uint64_t id = doc.client_id() & crdt::kMaxClientId;
  std::string origin(8, '\0');
  for (int i = 0; i < 8; ++i) origin[static_cast<size_t>(i)] = static_cast<char>((id >> (56 - 8 * i)) & 0xff);
  return origin;
}

Result<std::unique_ptr<crdt::UndoManager>, AuthorityError> build_undo_manager(crdt::Doc& doc,
                                                                              std::vector<crdt::StackItem> undo,
                                                                              std::vector<crdt::StackItem> redo,
                                                                              crdt::DeleteSet undone,
                                                                              bool record_changes) {
  std::optional<crdt::MapRef> sheets;
  {
    // The read lock covers just the lookup and is released before the manager is constructed over
    // the document.
    auto lock = doc.read_lock();
    sheets = doc.find_map(kSheetsRoot);
  }
  if (!sheets) return unexpected(state_error("missing sheet map"));
  crdt::UndoOptions options;
  options.tracked_origins = {tracked_origin(doc)};
  options.capture_timeout_ms = 500;
  options.undo_stack = std::move(undo);
  options.redo_stack = std::move(redo);
  options.undone_writes = std::move(undone);
  options.record_changes = record_changes;
  return std::make_unique<crdt::UndoManager>(doc, std::vector<crdt::Branch*>{sheets->branch()}, std::move(options));
}

// With no `held`, the history change is kept at once, even if projecting fails afterwards. With
// `held`, a failed projection drops the lease and reverts the history, while success passes the
// lease to the caller to settle. An empty optional means there was no step to apply.
Result<std::optional<UndoneStep>, AuthorityError> pop_undo_and_reproject(Authority& authority, bool redo,
                                                                         std::optional<UndoLease>* held) {
  CMX_ASSIGN_OR_RETURN(UndoLease lease, UndoLease::take(authority));
  // The step's own changes: an encoding against the state vector before it
  // would also carry every earlier deletion.
  std::vector<uint8_t> update;
  Result<const crdt::StackItem*, crdt::CrdtError> applied = nullptr;
  {
    const auto observer = [&update](crdt::Doc& changed, const crdt::TransactionEvent& event) {
      update = changed.encode_transaction_update(event);
    };
    applied = redo ? lease.manager().redo(observer) : lease.manager().undo(observer);
  }
  lease.finish();
  if (held == nullptr) lease.keep();
  if (!applied) return unexpected(state_error(crdt::crdt_error_message(applied.error())));
  if (*applied == nullptr) {
    // Nothing was popped, so there is nothing for a caller to settle: the lease is closed here and
    // `held` stays unset.
    lease.keep();
    return std::optional<UndoneStep>();
  }
  auto projected = decode_document(authority, true);
  if (!projected) return unexpected(state_error(std::move(projected).error()));
  if (held != nullptr) held->emplace(std::move(lease));
  return std::optional<UndoneStep>(UndoneStep{std::move(*projected), std::move(update)});
}

// An empty optional means this path declines; an empty stack instead gives a result whose
// `applied` is false. The checks before the lease is taken decline with nothing touched.
Result<std::optional<UndoneCells>, AuthorityError> pop_undo_in_place(Authority& authority, bool redo, bool encode,
                                                                     const DocumentLayout& layout) {
  using Declined = std::optional<UndoneCells>;
  // Each active sheet's contents and styles maps, with the sheet's index.
  if (!layout.sheets) return Declined();
  for (const auto& maps : layout.entry_maps) {
    if (maps[static_cast<size_t>(EntryMapKind::kContents)] == nullptr ||
        maps[static_cast<size_t>(EntryMapKind::kStyles)] == nullptr) {
      return Declined();
    }
  }
  CMX_ASSIGN_OR_RETURN(UndoLease lease, UndoLease::take(authority));
  std::vector<uint8_t> update;
  uint64_t update_size = 0;
  // Mostly a cell or two.
  absl::InlinedVector<model::CellAddress, 4> cells;
  bool elsewhere = false;
  Result<const crdt::StackItem*, crdt::CrdtError> applied = nullptr;
  {
    const auto observer = [&](crdt::Doc& changed, const crdt::TransactionEvent& event) {
      // Without `encode` the caller still learns the update's size, but `update` stays empty.
      if (encode) {
        update = changed.encode_transaction_update(event);
        update_size = update.size();
      } else {
        update_size = changed.transaction_update_size(event);
      }
      for (const crdt::ChangedType& type : event.changed) {
        // A change to a type outside the layout's entry maps, to a list, or to a map other than
        // contents and styles cannot be shown as a list of cells. The flag makes the whole pop
        // decline once it is over.
        const auto found = layout.entry_map_index.find(type.type);
        if (found == layout.entry_map_index.end() || type.list_changed ||
            (found->second.second != EntryMapKind::kContents && found->second.second != EntryMapKind::kStyles)) {
          elsewhere = true;
          continue;
        }
        for (const std::string& key : type.keys) {
          auto cell = parse_cell_key(key);
          if (!cell) {
            elsewhere = true;
            continue;
          }
          cells.push_back(model::CellAddress{found->second.first, model::CellRef{cell->row, cell->col}});
        }
      }
    };
    applied = redo ? lease.manager().redo(observer) : lease.manager().undo(observer);
  }
  lease.finish();
  if (!applied) return unexpected(state_error(crdt::crdt_error_message(applied.error())));
  // The lease now belongs to the result. Each decline below destroys it unsettled and so reverts
  // the history, while a returned result leaves settling to the caller.
  UndoneCells out{false, std::move(update), update_size, {}, std::move(lease)};
  if (*applied == nullptr) return std::optional<UndoneCells>(std::move(out));
  // The pop has already changed the document by this point, and reverting the lease restores the
  // history alone.
  if (elsewhere) return Declined();
  out.applied = true;
  auto key = [](const model::CellAddress& a) { return std::tuple(a.sheet, a.cell.row, a.cell.col); };
  // A cell whose contents and style both changed was pushed twice. Sorting puts equal addresses
  // side by side, so (0, 4, 2) listed twice becomes one entry and is projected once.
  std::sort(cells.begin(), cells.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  cells.erase(std::unique(cells.begin(), cells.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
              cells.end());
  // Only cell entries changed: the layout read before the pop stands.
  auto projected = project_cell_list(authority, cells, nullptr, nullptr, &layout);
  if (!projected) return Declined();
  out.cells = std::move(*projected);
  return std::optional<UndoneCells>(std::move(out));
}

// Decoding comes before the lease, so malformed bytes leave the manager and history alone. If
// applying fails, the lease is dropped without keep() and the history reverts.
Result<void, AuthorityError> integrate_update_as_undo_step(Authority& authority, std::span<const uint8_t> update) {
  auto decoded = decode_update_bounded(update, ScanLimits::own(update));
  if (!decoded) return unexpected(error_of(AuthorityError::Kind::kInvalidUpdate, std::move(decoded).error()));
  crdt::Doc& doc = *authority.doc;
  CMX_ASSIGN_OR_RETURN(UndoLease lease, UndoLease::take(authority));
  // Closes the step being captured, so that this update starts its own instead of merging into an
  // edit made within the capture timeout.
  lease.manager().stop_capturing();
  Result<void, crdt::CrdtError> applied;
  {
    crdt::Transaction txn(doc, tracked_origin(doc));
    applied = txn.apply_update(std::move(*decoded));
    txn.commit();
  }
  if (!applied) return unexpected(error_of(AuthorityError::Kind::kInvalidUpdate, crdt::crdt_error_message(applied.error())));
  lease.keep();
  return {};
}

// Tries the update on a scratch document hydrated from `base_update`; the live one only lends its
// client id. True means that nothing is left waiting after the update, false that it applied but
// something is still pending.
Result<bool, AuthorityError> stage_update_untracked(const crdt::Doc& live, std::span<const uint8_t> base_update,
                                                    std::span<const uint8_t> update) {
  auto created = crdt::Doc::create(live.client_id() & crdt::kMaxClientId);
  if (!created) return unexpected(state_error(write_failure(created.error())));
  crdt::Doc& scratch = **created;
  // A base that fails to hydrate is reported as a state error, whereas a failure of the update
  // itself is reported as an invalid update.
  if (auto hydrated = hydrate_from_update(scratch, base_update); !hydrated) {
    return unexpected(state_error(std::move(hydrated).error()));
  }
  auto decoded = decode_update_bounded(update, ScanLimits::own(update));
  if (!decoded) return unexpected(error_of(AuthorityError::Kind::kInvalidUpdate, std::move(decoded).error()));
  Result<void, crdt::CrdtError> applied;
  {
    crdt::Transaction txn(scratch, std::string(kUntrackedOrigin));
    applied = txn.apply_update(std::move(*decoded));
    txn.commit();
  }
  if (!applied) return unexpected(error_of(AuthorityError::Kind::kInvalidUpdate, crdt::crdt_error_message(applied.error())));
  auto lock = scratch.read_lock();
  return !scratch.has_pending();
}

}  // namespace cmx::collab
