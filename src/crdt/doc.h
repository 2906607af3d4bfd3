// A Yjs document: client id, root shared types, transactions with an origin,
// observation after each transaction, and encoding of state vectors and
// updates (Yjs update encoding, version 1). Read next: types.h.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/hash_tables.h"
#include "base/result.h"
#include "crdt/error.h"
#include "crdt/id.h"
#include "crdt/lib0.h"
#include "crdt/store.h"
#include "crdt/update_decoder.h"

namespace cmx::crdt {

class Doc;
class MapRef;
class ArrayRef;
class Journal;
struct JournalRoom;

// A shared type touched by a transaction (in the order the transaction first
// touched them), with the map keys it changed in byte order.
struct ChangedType {
  Branch* type;
  std::vector<std::string> keys;
  bool list_changed = false;
};

// What an observer learns after a transaction. Deleted items are still in the
// store (not yet collected): an observer may set their `keep` flag. Observers
// run under the store's write lock and must not open a transaction.
struct TransactionEvent {
  const std::string& origin;
  const StateVector& before_state;
  const StateVector& after_state;
  const DeleteSet& delete_set;
  const std::vector<ChangedType>& changed;
  // Who opened the transaction, when it was opened on someone's behalf (an
  // undo manager marks its own undo and redo transactions so).
  const void* owner = nullptr;
};

// An observer hears of the transactions opened after it subscribed.
using TransactionObserver = std::function<void(Doc&, const TransactionEvent&)>;

// A listener the document calls itself after each transaction opened since
// it joined, before the observers: an undo manager, which joins and leaves
// on every operation, at no cost of a function held apart. It must leave
// before it is destroyed.
class TransactionListener {
 public:
  virtual void after_transaction(Doc& doc, const TransactionEvent& event) = 0;

 protected:
  ~TransactionListener() = default;
};

// The one write transaction of a document. Every edit goes through one; the
// destructor commits. A document has at most one open transaction, which
// holds the store's lock exclusively until it has committed. A transaction
// left by an exception (memory exhausted halfway) is closed without
// committing: what it integrated stays, linked and owned by the store (a
// journal, when one is attached, takes it back), but no observer hears of it
// and nothing is collected or merged.
class Transaction {
 public:
  explicit Transaction(Doc& doc, std::string origin = {}, const void* owner = nullptr);
  // Commits, which can run out of memory and throw, unless it is unwinding.
  ~Transaction() noexcept(false);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Merges the delete set, tells the observers, collects deleted content and
  // merges neighbouring structs. Later calls do nothing. The transaction is
  // closed however this ends, an exception included.
  void commit();

  Doc& doc() const { return *doc_; }
  const std::string& origin() const { return origin_; }
  const void* owner() const { return owner_; }
  const StateVector& before_state() const { return before_state_; }
  const DeleteSet& delete_set() const { return delete_set_; }

  // Building blocks of the shared types' edits.
  // The id of the next `length` clocks of the local client.
  Result<ID, CrdtError> next_id(uint32_t length) const;
  // Links a new item into its parent (after its left neighbour) and the store.
  Item* integrate_local(std::unique_ptr<Item> item);
  // Deletes an item and, for a shared type, everything inside it.
  void delete_item(Item* item);
  // Splits the struct holding `id` so that a struct starts at `id`; returns it.
  Item* clean_start(ID id);
  // Splits the item holding `id` so that it ends at `id`; returns it. GC
  // structs are not split.
  Item* clean_end(ID id);

  // Integrates a remote update. Blocks whose predecessors (an earlier clock
  // of their client, an origin or a parent) are missing, and delete ranges
  // beyond what the store holds, wait in the document and are retried with
  // later updates. Fails with kInvalidParent when a block's parent is an
  // item holding neither a shared type nor deleted content; what was
  // integrated before stays, the rest of the update is dropped.
  Result<void, CrdtError> apply_update(Update update);
  // Integrates a block among the items of its parent (settling concurrent
  // inserts between its origins); the block's predecessors must be known.
  Result<void, CrdtError> integrate_block(Block& block, uint32_t offset);

 private:
  // Clients whose state an integration moved: mostly one.
  using AdvancedClients = absl::InlinedVector<uint64_t, 4>;
  // Integrates the queues' blocks from their heads on; a queue whose block
  // cannot integrate stops there (its head is left at that block). Clients
  // whose state moved are added to `advanced`.
  Result<void, CrdtError> integrate_structs(std::map<uint64_t, PendingQueue*>& queues,
                                            AdvancedClients& advanced);
  // Files what stopped in `queues` under the document's pending blocks and
  // returns the waiting clients that the clients in `advanced` unblocked.
  std::vector<uint64_t> settle_pending(std::map<uint64_t, PendingQueue*>& queues,
                                       const AdvancedClients& advanced);
  // Links an item (left neighbour, parent and key set) into its parent's
  // list or key chain and the store.
  Item* place(std::unique_ptr<Item> owned);
  // Deletes what the store holds of `ds`; returns the ranges it lacks.
  DeleteSet apply_delete_set(const DeleteSet& ds);
  void add_changed(Branch* type, const OptionalKey& key);
  // The type's entry in changed_, or changed_.size() when it has none.
  size_t changed_index_of(const Branch* type) const;
  // Ends the transaction's hold on the document, once.
  void close();
  // Hands the lists of changed types and keys back to the document, emptied,
  // for the next transaction.
  void give_back_lists() noexcept;
  // The journal's notes of a change about to be made to the item or type.
  void note(Item* item);
  void note(Branch* type);
  // A struct into the store, noted.
  void append(std::unique_ptr<Item> item);

  Doc* doc_;
  std::string origin_;
  const void* owner_;
  StateVector before_state_;
  DeleteSet delete_set_;
  // GC structs this transaction made from remote blocks: deleted clocks
  // that are no deletion of this transaction's own.
  DeleteSet gc_made_;
  // Some observer subscribed as the transaction opened: only then are the
  // changed types and keys gathered.
  bool observed_ = false;
  std::vector<ChangedType> changed_;
  // The changed keys of each entry of changed_, as the items' own key strings
  // (items stay in place until commit); turned into sorted keys at commit,
  // and only when someone observes.
  std::vector<std::vector<std::string_view>> changed_keys_;
  // Indexed once more than a few types changed; before, they are scanned.
  static constexpr size_t kChangedTypesScanned = 8;
  cmx::FlatHashMap<const Branch*, size_t> changed_index_;
  // The type add_changed found last and its entry's position.
  Branch* last_changed_type_ = nullptr;
  size_t last_changed_index_ = 0;
  // Ids of the right halves of splits, to merge back if they still can.
  std::vector<ID> split_ids_;
  // The item holding the shared type that the last block named as its
  // parent: blocks of one map come in runs. Such an item is never split or
  // merged, and stays in place until the commit.
  Item* parent_holder_ = nullptr;
  bool committed_ = false;
  // Exceptions in flight when the transaction opened: more at its end means
  // it is being unwound.
  int unwinding_from_;
  std::unique_lock<std::shared_mutex> lock_;
  // The document's journal when one was attached as the transaction opened.
  Journal* journal_ = nullptr;
};

// What a commit does after telling its observers: deleted content collected
// (when `gc`) and neighbouring structs merged, for the clocks `deleted`,
// the structs made since `before_state` and the halves of `split_ids`.
// Memory running out leaves the store untidied, and sound.
void tidy_store(StructStore& store, bool gc, const DeleteSet& deleted, const StateVector& before_state,
                const std::vector<ID>& split_ids) noexcept;

class Doc {
 public:
  // `client_id` must be at most kMaxClientId (fails with kClientIdTooLarge).
  static Result<std::unique_ptr<Doc>, CrdtError> create(uint64_t client_id, bool gc = true);
  // A document with a random 53-bit client id from the system's secure source.
  static std::unique_ptr<Doc> create_random(bool gc = true);
  // The id create_random would give, for a document made later.
  static uint64_t random_client_id();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc();

  uint64_t client_id() const { return client_id_; }

  // Root lookup without creation: the root of that name when it is of the
  // asked kind (or of a kind no one has asked for yet).
  Branch* find_root(std::string_view name) const;
  std::optional<MapRef> find_map(std::string_view name) const;
  std::optional<ArrayRef> find_array(std::string_view name) const;
  // Get-or-create; fails with kRootKindMismatch when the root has another kind.
  Result<MapRef, CrdtError> get_or_create_map(std::string_view name);
  Result<ArrayRef, CrdtError> get_or_create_array(std::string_view name);
  // Get-or-create leaving the kind open, for roots that a peer's update names
  // before any local lookup; the first typed lookup fixes the kind.
  Branch* root(std::string_view name);
  const std::map<std::string, Branch*, std::less<>>& roots() const { return roots_; }
  // Counts the roots made and taken back: while it stands, every root found
  // (or missed) before is found (or missed) again.
  uint64_t root_changes() const { return root_changes_; }

  StateVector state_vector() const { return store_.state_vector(); }
  std::vector<uint8_t> encode_state_vector() const;

  // Decodes an update and integrates it in one transaction with `origin`.
  // A decoding failure leaves the document untouched.
  Result<void, CrdtError> apply_update(std::span<const uint8_t> update, std::string origin = {});
  // Whether blocks or deletions of remote updates wait for predecessors.
  bool has_pending() const { return !pending_.empty() || !pending_ds_.empty(); }
  const PendingStructs& pending_structs() const { return pending_; }
  const DeleteSet& pending_delete_set() const { return pending_ds_; }
  // Everything the document holds beyond `since` (the first struct of each
  // client sliced at the given clock), then the whole delete set. Blocks and
  // deletions that wait for predecessors are written too (behind skip
  // structs over the gaps), so a document built from this state waits for
  // the same predecessors.
  std::vector<uint8_t> encode_state_as_update(const StateVector& since = {}) const;
  // The same without what waits: only the structs and deletions the document
  // has integrated.
  std::vector<uint8_t> encode_integrated_as_update(const StateVector& since) const;
  // What one transaction changed (its new structs and its delete set), for an
  // observer to send to peers.
  std::vector<uint8_t> encode_transaction_update(const TransactionEvent& event) const;
  // Its length alone, for a writer with no one to send it to: nothing is
  // copied out of the encoder.
  size_t transaction_update_size(const TransactionEvent& event) const;
  // The same against an encoded state vector.
  Result<std::vector<uint8_t>, CrdtError> encode_diff(std::span<const uint8_t> state_vector) const;

  // The store's lock, shared, for readers on other threads than the writer's.
  // Never taken by the document itself; never held while opening a
  // transaction on the same thread.
  std::shared_lock<std::shared_mutex> read_lock() const { return std::shared_lock(store_mutex_); }

  // How many transactions have committed; a cheap token for "nothing
  // changed since".
  uint64_t committed_transactions() const { return committed_transactions_; }

  uint64_t observe_after_transaction(TransactionObserver observer);
  void unobserve(uint64_t subscription);
  // A listener joins once; leaving keeps the room it took, so that joining
  // again allocates nothing.
  void add_listener(TransactionListener* listener);
  void remove_listener(TransactionListener* listener) noexcept;

  StructStore& store() { return store_; }
  const StructStore& store() const { return store_; }
  Transaction* active_transaction() const { return active_; }
  // A new nested shared type, owned by the document for its whole life so
  // that handles to deleted types stay valid.
  Branch* new_branch(TypeRef type_ref);
  // The journal attached, if any (journal.h).
  Journal* journal() const { return journal_; }

 private:
  friend class Transaction;
  friend class Journal;
  // Out of line: the journal's room is an incomplete type here.
  Doc(uint64_t client_id, bool gc);
  Result<Branch*, CrdtError> root_of_kind(std::string_view name, TypeRef type_ref);

  uint64_t client_id_;
  bool gc_;
  StructStore store_;
  std::deque<std::unique_ptr<Branch>> branches_;
  std::map<std::string, Branch*, std::less<>> roots_;
  PendingStructs pending_;
  DeleteSet pending_ds_;
  Transaction* active_ = nullptr;
  mutable std::shared_mutex store_mutex_;
  uint64_t next_subscription_ = 1;
  uint64_t committed_transactions_ = 0;
  uint64_t root_changes_ = 0;
  // Shared with a commit that is calling them.
  std::vector<std::pair<uint64_t, std::shared_ptr<const TransactionObserver>>> observers_;
  std::vector<TransactionListener*> listeners_;
  Journal* journal_ = nullptr;
  // The lists a transaction gathers its changed types and keys in, kept
  // empty between transactions (a few, of modest size) so that one that
  // changes a few keys allocates none of them: an undo or a cell edit.
  std::vector<ChangedType> spare_changed_;
  std::vector<std::vector<std::string_view>> spare_changed_keys_;
  std::vector<std::vector<std::string>> spare_key_texts_;
  std::vector<std::vector<std::string_view>> spare_key_views_;
  // A journal's lists between journals, empty, for the same reason.
  std::unique_ptr<JournalRoom> journal_room_;
  // The buffer a commit's observers encode its update in: they run on the
  // writer's thread alone, one at a time.
  mutable Encoder transaction_encoder_;
};

// An observer for the lifetime of the object: a caller left by an exception
// leaves no observer behind that points into its frame.
class ScopedObserver {
 public:
  ScopedObserver(Doc& doc, TransactionObserver observer)
      : doc_(doc), subscription_(doc.observe_after_transaction(std::move(observer))) {}
  ~ScopedObserver() { doc_.unobserve(subscription_); }
  ScopedObserver(const ScopedObserver&) = delete;
  ScopedObserver& operator=(const ScopedObserver&) = delete;

 private:
  Doc& doc_;
  uint64_t subscription_;
};

}  // namespace cmx::crdt
