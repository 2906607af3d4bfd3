// Documents and transactions.
#include "crdt/doc.h"

#include <algorithm>
#include <exception>
#include <map>
#include <new>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "crdt/journal.h"
#include "crdt/types.h"
#include "crdt/update_encoder.h"

namespace cmx::crdt {

// ---- Doc ----------------------------------------------------------------

Result<std::unique_ptr<Doc>, CrdtError> Doc::create(uint64_t client_id, bool gc) {
  if (client_id > kMaxClientId) return unexpected(CrdtError{CrdtErrorKind::kClientIdTooLarge, client_id});
  return std::unique_ptr<Doc>(new Doc(client_id, gc));
}

std::unique_ptr<Doc> Doc::create_random(bool gc) { return std::unique_ptr<Doc>(new Doc(random_client_id(), gc)); }

Doc::Doc(uint64_t client_id, bool gc) : client_id_(client_id), gc_(gc) {}

Doc::~Doc() = default;

uint64_t Doc::random_client_id() {
  std::random_device source;
  const uint64_t high = source();
  const uint64_t low = source();
  return ((high << 32) | low) & kMaxClientId;
}

Branch* Doc::new_branch(TypeRef type_ref) {
  auto made = std::make_unique<Branch>();
  made->type_ref = type_ref;
  if (journal_ != nullptr) journal_->make_room();
  branches_.push_back(std::move(made));
  if (journal_ != nullptr) journal_->noted_new_branch();
  return branches_.back().get();
}

Branch* Doc::find_root(std::string_view name) const {
  auto found = roots_.find(name);
  return found == roots_.end() ? nullptr : found->second;
}

std::optional<MapRef> Doc::find_map(std::string_view name) const {
  Branch* root = find_root(name);
  if (root == nullptr || root->type_ref == TypeRef::kArray) return std::nullopt;
  return MapRef(root);
}

std::optional<ArrayRef> Doc::find_array(std::string_view name) const {
  Branch* root = find_root(name);
  if (root == nullptr || root->type_ref == TypeRef::kMap) return std::nullopt;
  return ArrayRef(root);
}

Branch* Doc::root(std::string_view name) {
  Branch* found = find_root(name);
  if (found != nullptr) return found;
  Branch* made = new_branch(TypeRef::kUnknown);
  made->root_name = std::string(name);
  if (journal_ != nullptr) journal_->make_room();
  roots_.emplace(std::string(name), made);
  ++root_changes_;
  if (journal_ != nullptr) journal_->noted_new_root(made->root_name);
  return made;
}

Result<Branch*, CrdtError> Doc::root_of_kind(std::string_view name, TypeRef type_ref) {
  Branch* root = this->root(name);
  if (root->type_ref == TypeRef::kUnknown) {
    root->type_ref = type_ref;
  } else if (root->type_ref != type_ref) {
    return unexpected(CrdtError{CrdtErrorKind::kRootKindMismatch});
  }
  return root;
}

Result<MapRef, CrdtError> Doc::get_or_create_map(std::string_view name) {
  CMX_ASSIGN_OR_RETURN(Branch * root, root_of_kind(name, TypeRef::kMap));
  return MapRef(root);
}

Result<ArrayRef, CrdtError> Doc::get_or_create_array(std::string_view name) {
  CMX_ASSIGN_OR_RETURN(Branch * root, root_of_kind(name, TypeRef::kArray));
  return ArrayRef(root);
}

std::vector<uint8_t> Doc::encode_state_vector() const { return crdt::encode_state_vector(state_vector()); }

std::vector<uint8_t> Doc::encode_state_as_update(const StateVector& since) const {
  Encoder encoder;
  if (has_pending()) write_update(encoder, store_, since, pending_, pending_ds_);
  else write_update(encoder, store_, since);
  return encoder.take();
}

std::vector<uint8_t> Doc::encode_integrated_as_update(const StateVector& since) const {
  Encoder encoder;
  write_update(encoder, store_, since);
  return encoder.take();
}

namespace {

// Writes a transaction's update into the document's reused encoder and
// hands the bytes to `take`; a small step's room is kept for the next, a
// paste's is given up.
template <typename Take>
auto with_transaction_update(Encoder& encoder, const StructStore& store, const TransactionEvent& event, Take&& take) {
  constexpr size_t kKeptBytes = 4096;
  encoder.clear();
  write_update(encoder, store, event.before_state, event.delete_set);
  auto out = take(encoder.data());
  if (encoder.capacity() > kKeptBytes) encoder = Encoder();
  return out;
}

}  // namespace

std::vector<uint8_t> Doc::encode_transaction_update(const TransactionEvent& event) const {
  return with_transaction_update(transaction_encoder_, store_, event, [](std::span<const uint8_t> written) {
    return std::vector<uint8_t>(written.begin(), written.end());
  });
}

size_t Doc::transaction_update_size(const TransactionEvent& event) const {
  return with_transaction_update(transaction_encoder_, store_, event,
                                 [](std::span<const uint8_t> written) { return written.size(); });
}

Result<std::vector<uint8_t>, CrdtError> Doc::encode_diff(std::span<const uint8_t> state_vector) const {
  CMX_ASSIGN_OR_RETURN(StateVector since, decode_state_vector(state_vector));
  return encode_state_as_update(since);
}

uint64_t Doc::observe_after_transaction(TransactionObserver observer) {
  const uint64_t id = next_subscription_++;
  observers_.emplace_back(id, std::make_shared<const TransactionObserver>(std::move(observer)));
  return id;
}

void Doc::unobserve(uint64_t subscription) {
  std::erase_if(observers_, [&](const auto& entry) { return entry.first == subscription; });
}

void Doc::add_listener(TransactionListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void Doc::remove_listener(TransactionListener* listener) noexcept { std::erase(listeners_, listener); }

// ---- Transaction --------------------------------------------------------

Transaction::Transaction(Doc& doc, std::string origin, const void* owner)
    : doc_(&doc), origin_(std::move(origin)), owner_(owner), unwinding_from_(std::uncaught_exceptions()) {
  if (doc.active_ != nullptr) fail_invariant("a document has one open transaction at a time");
  lock_ = std::unique_lock(doc.store_mutex_);
  // Taken before the document knows of the transaction, which a failure
  // here would leave it holding.
  before_state_ = doc.store_.state_vector();
  journal_ = doc.journal_;
  observed_ = !doc.observers_.empty() || !doc.listeners_.empty();
  changed_ = std::move(doc.spare_changed_);
  changed_keys_ = std::move(doc.spare_changed_keys_);
  doc.active_ = this;
}

Transaction::~Transaction() noexcept(false) {
  if (std::uncaught_exceptions() > unwinding_from_) {
    committed_ = true;
    close();
    return;
  }
  commit();
}

void Transaction::close() {
  if (doc_->active_ != this) return;
  ++doc_->committed_transactions_;
  doc_->active_ = nullptr;
  give_back_lists();
  lock_.unlock();
}

namespace {

// A spare list, emptied, or a new one.
template <typename T>
std::vector<T> take_spare(std::vector<std::vector<T>>& spares) {
  if (spares.empty()) return {};
  std::vector<T> list = std::move(spares.back());
  spares.pop_back();
  return list;
}

// Keeps an emptied list for later when there is room for it among few.
template <typename T>
void keep_spare(std::vector<std::vector<T>>& spares, std::vector<T>& list) {
  constexpr size_t kSpareLists = 8;
  constexpr size_t kSpareItems = 64;
  if (list.capacity() == 0 || list.capacity() > kSpareItems || spares.size() >= kSpareLists) return;
  list.clear();
  spares.push_back(std::move(list));
}

}  // namespace

void Transaction::give_back_lists() noexcept {
  constexpr size_t kSpareTypes = 16;
  Doc& doc = *doc_;
  try {
    for (ChangedType& changed : changed_) keep_spare(doc.spare_key_texts_, changed.keys);
    for (std::vector<std::string_view>& keys : changed_keys_) keep_spare(doc.spare_key_views_, keys);
  } catch (const std::bad_alloc&) {
    // Not kept: the next transaction makes its own.
  }
  changed_.clear();
  changed_keys_.clear();
  if (changed_.capacity() <= kSpareTypes) doc.spare_changed_ = std::move(changed_);
  if (changed_keys_.capacity() <= kSpareTypes) doc.spare_changed_keys_ = std::move(changed_keys_);
}

Result<ID, CrdtError> Transaction::next_id(uint32_t length) const {
  const uint32_t clock = doc_->store_.get_state(doc_->client_id_);
  // A state, like any clock a peer accepts, ends at kMaxClock.
  if (length == 0 || uint64_t{clock} + length > kMaxClock) {
    return unexpected(CrdtError{CrdtErrorKind::kClockExhausted, kMaxClock});
  }
  return ID{doc_->client_id_, clock};
}

void Transaction::note(Item* item) {
  if (journal_ != nullptr) journal_->note_item(item);
}

void Transaction::note(Branch* type) {
  if (journal_ != nullptr) journal_->note_branch(type);
}

void Transaction::append(std::unique_ptr<Item> item) {
  if (journal_ == nullptr) {
    doc_->store_.append(std::move(item));
    return;
  }
  const uint64_t client = item->id.client;
  const bool new_client = doc_->store_.client_structs(client) == nullptr;
  journal_->make_room();
  doc_->store_.append(std::move(item));
  journal_->noted_append(client, new_client);
}

void Transaction::add_changed(Branch* type, const OptionalKey& key) {
  note(type);
  ++type->revision;
  if (!observed_) return;
  // Types made in this transaction are reported through their parents only.
  const Item* holder = type->item;
  if (type->collected) return;
  if (holder != nullptr &&
      (holder->deleted || holder->id.clock >= before_state_.get(holder->id.client))) {
    return;
  }
  // A paste's items all land in one map: its entry is kept at hand.
  if (type != last_changed_type_) {
    size_t index = changed_index_of(type);
    if (index == changed_.size()) {
      changed_.push_back(ChangedType{type, take_spare(doc_->spare_key_texts_), false});
      changed_keys_.push_back(take_spare(doc_->spare_key_views_));
      if (!changed_index_.empty()) {
        changed_index_.try_emplace(type, index);
      } else if (changed_.size() > kChangedTypesScanned) {
        for (size_t at = 0; at < changed_.size(); ++at) changed_index_.try_emplace(changed_[at].type, at);
      }
    }
    last_changed_type_ = type;
    last_changed_index_ = index;
  }
  // Keys are deduplicated once, at commit.
  if (!key) changed_[last_changed_index_].list_changed = true;
  else changed_keys_[last_changed_index_].push_back(*key);
}

size_t Transaction::changed_index_of(const Branch* type) const {
  if (changed_index_.empty()) {
    for (size_t index = 0; index < changed_.size(); ++index) {
      if (changed_[index].type == type) return index;
    }
    return changed_.size();
  }
  auto found = changed_index_.find(type);
  return found == changed_index_.end() ? changed_.size() : found->second;
}

Item* Transaction::integrate_local(std::unique_ptr<Item> owned) { return place(std::move(owned)); }

Item* Transaction::place(std::unique_ptr<Item> owned) {
  Item* item = owned.get();
  Branch* parent = item->parent;
  // The store owns the item before anything points at it, so that running
  // out of memory below leaves nothing pointing at a freed item.
  append(std::move(owned));
  if (item->left != nullptr) {
    note(item->left);
    item->right = item->left->right;
    item->left->right = item;
  } else {
    Item* right = nullptr;
    if (item->parent_sub) {
      // A new key gets its entry here, in the one lookup; the entry keeps
      // no key of its own, so taking it allocates nothing beyond the slot.
      if (journal_ != nullptr) journal_->make_room();
      auto [found, inserted] = parent->map.try_emplace(*item->parent_sub, item);
      if (inserted && journal_ != nullptr) journal_->noted_new_key(parent, *item->parent_sub);
      right = inserted ? nullptr : found->second;
      while (right != nullptr && right->left != nullptr) right = right->left;
    } else {
      note(parent);
      right = parent->start;
      parent->start = item;
    }
    item->right = right;
  }
  if (item->right != nullptr) {
    note(item->right);
    item->right->left = item;
  } else if (item->parent_sub) {
    if (item->left != nullptr) {
      if (journal_ != nullptr) {
        const auto found = parent->map.find(*item->parent_sub);
        journal_->note_map_entry(parent, *item->parent_sub, found == parent->map.end() ? nullptr : found->second);
      }
      parent->map.insert_or_assign(*item->parent_sub, item);
      delete_item(item->left);
    }
  }
  if (!item->parent_sub && item->countable() && !item->deleted) {
    note(parent);
    parent->length += item->length;
  }
  if (item->content.kind == ContentKind::kDeleted && !item->deleted) {
    item->deleted = true;
    delete_set_.add(item->id.client, item->id.clock, item->length);
  }
  if (item->content.kind == ContentKind::kType) {
    item->content.type->item = item;
    item->content.type->item_id = item->id;
  }
  add_changed(parent, item->parent_sub);
  if (parent->is_deleted() || (item->parent_sub && item->right != nullptr)) delete_item(item);
  return item;
}

void Transaction::delete_item(Item* first) {
  // Mostly one item, which holds no type.
  absl::InlinedVector<Item*, 4> pending{first};
  while (!pending.empty()) {
    Item* item = pending.back();
    pending.pop_back();
    if (item->deleted) continue;
    Branch* parent = item->parent;
    note(item);
    note(parent);
    if (item->countable() && !item->parent_sub) parent->length -= item->length;
    item->deleted = true;
    delete_set_.add(item->id.client, item->id.clock, item->length);
    add_changed(parent, item->parent_sub);
    if (item->content.kind != ContentKind::kType) continue;
    // Deleting a type deletes what it holds; already deleted children that
    // predate the transaction are offered for merging instead.
    Branch* type = item->content.type;
    auto visit = [&](Item* child) {
      if (!child->deleted) {
        pending.push_back(child);
      } else if (child->id.clock < before_state_.get(child->id.client)) {
        split_ids_.push_back(child->id);
      }
    };
    for (Item* child = type->start; child != nullptr; child = child->right) visit(child);
    for (const auto& [key, child] : sorted_entries(*type)) visit(child);
    const size_t removed = changed_index_of(type);
    if (removed < changed_.size()) {
      changed_.erase(changed_.begin() + static_cast<std::ptrdiff_t>(removed));
      changed_keys_.erase(changed_keys_.begin() + static_cast<std::ptrdiff_t>(removed));
      changed_index_.erase(type);
      last_changed_type_ = nullptr;
      for (auto& [branch, index] : changed_index_) {
        if (index > removed) --index;
      }
    }
  }
}

Item* Transaction::clean_start(ID id) {
  auto* structs = doc_->store_.client_structs(id.client);
  if (structs == nullptr) fail_invariant("split of an unknown client");
  const size_t idx = StructStore::find_index(*structs, id.clock);
  Item* item = (*structs)[idx].get();
  if (item->id.clock == id.clock) return item;
  make_room_for_one(*structs);
  if (journal_ != nullptr) journal_->make_room();
  auto right = split_item(item, id.clock - item->id.clock, /*keep_storage=*/journal_ != nullptr);
  Item* out = right.get();
  structs->insert(structs->begin() + static_cast<std::ptrdiff_t>(idx + 1), std::move(right));
  if (journal_ != nullptr) journal_->noted_split(id.client, idx + 1, item);
  split_ids_.push_back(out->id);
  return out;
}

namespace {

// Joins the runs of neighbouring GC structs that hold the clocks `collected`
// (ascending) of a client's list. Only those runs are read; the list is
// compacted once, from the first run that joins anything, by moving
// pointers: a few collected entries cost little in a long list.
void join_gc_runs(StructStore::ClientStructs& structs, std::span<const uint32_t> collected) {
  auto is_gc = [&](size_t idx) { return structs[idx]->kind == StructKind::kGc; };
  // Each run as [first, last] indexes, left to right, disjoint.
  absl::InlinedVector<std::pair<size_t, size_t>, 4> runs;
  for (const uint32_t clock : collected) {
    if (!runs.empty() && structs[runs.back().second]->id.clock + uint64_t{structs[runs.back().second]->length} > clock) {
      continue;
    }
    size_t first = StructStore::find_index(structs, clock);
    if (first >= structs.size() || !is_gc(first)) continue;
    size_t last = first;
    // A run reaches every neighbouring GC struct, so a struct that is not
    // one stands between this run and the one before.
    while (first > 0 && is_gc(first - 1)) --first;
    while (last + 1 < structs.size() && is_gc(last + 1)) ++last;
    runs.emplace_back(first, last);
  }
  size_t out = 0;
  size_t next = 0;  // first index not yet moved
  for (const auto& [first, last] : runs) {
    if (first == last) continue;
    if (next == 0 && out == 0) out = next = first;
    for (; next <= first; ++next, ++out) {
      if (out != next) structs[out] = std::move(structs[next]);
    }
    Item* joined = structs[out - 1].get();
    for (; next <= last; ++next) joined->length += structs[next]->length;
  }
  if (next == 0) return;
  for (; next < structs.size(); ++next, ++out) structs[out] = std::move(structs[next]);
  structs.resize(out);
}

// Returns the clocks of the items that became GC structs, by client.
std::map<uint64_t, std::vector<uint32_t>> collect_garbage(StructStore& store, const DeleteSet& delete_set) {
  // Deleted content becomes ContentDeleted; what a deleted type held becomes
  // GC structs. Kept items stay as they are.
  struct Task {
    Item* item;
    bool parent_collected;
  };
  // Mostly the few items one update deleted.
  absl::InlinedVector<Task, 4> pending;
  std::map<uint64_t, std::vector<uint32_t>> collected;
  for (const auto& [client, ranges] : delete_set.clients()) {
    auto* structs = store.client_structs(client);
    if (structs == nullptr) continue;
    for (const DeleteRange& range : ranges) {
      const uint64_t end = uint64_t{range.clock} + range.len;
      for (size_t idx = StructStore::find_index(*structs, range.clock);
           idx < structs->size() && (*structs)[idx]->id.clock < end; ++idx) {
        Item* item = (*structs)[idx].get();
        if (item->kind == StructKind::kItem && item->deleted && !item->keep) pending.push_back({item, false});
      }
    }
  }
  while (!pending.empty()) {
    Task task = pending.back();
    pending.pop_back();
    Item* item = task.item;
    if (item->kind != StructKind::kItem) continue;
    if (item->content.kind == ContentKind::kType) {
      Branch* type = item->content.type;
      for (Item* child = type->start; child != nullptr; child = child->right) pending.push_back({child, true});
      // Each entry is collected on its own: the order of the walk shows nowhere.
      for (const auto& [key, head] : type->map) {
        for (Item* child = head; child != nullptr; child = child->left) pending.push_back({child, true});
      }
      type->start = nullptr;
      type->map.clear();
      type->length = 0;
      type->item = nullptr;
      type->collected = true;
    }
    item->content = Content{};
    if (task.parent_collected) {
      collected[item->id.client].push_back(item->id.clock);
      item->kind = StructKind::kGc;
      item->deleted = true;
      item->left = item->right = nullptr;
      item->origin.reset();
      item->right_origin.reset();
      clear_redone(*item);
      item->parent = nullptr;
      item->parent_sub.reset();
    }
  }
  return collected;
}

void merge_structs(StructStore& store, const DeleteSet& delete_set, const StateVector& before_state,
                   const std::vector<ID>& split_ids) {
  // Deleted ranges, right to left, each from its right neighbour down to its
  // start.
  for (const auto& [client, ranges] : delete_set.clients()) {
    auto* structs = store.client_structs(client);
    if (structs == nullptr) continue;
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
      const uint32_t last_clock = range->clock + range->len - 1;
      auto idx = static_cast<std::ptrdiff_t>(
          std::min(structs->size() - 1, 1 + StructStore::find_index(*structs, last_clock)));
      while (idx > 0 && (*structs)[static_cast<size_t>(idx)]->id.clock >= range->clock) {
        idx -= 1 + static_cast<std::ptrdiff_t>(try_merge_with_lefts(*structs, static_cast<size_t>(idx)));
      }
    }
  }
  // Structs added in this transaction.
  for (const auto& [client, held] : store.clients()) {
    const uint32_t before = before_state.get(client);
    if (StructStore::state_of(held) == before) continue;
    auto& structs = *store.client_structs(client);
    const auto first =
        static_cast<std::ptrdiff_t>(std::max<size_t>(StructStore::find_index(structs, before), 1));
    for (auto idx = static_cast<std::ptrdiff_t>(structs.size()) - 1; idx >= first;) {
      idx -= 1 + static_cast<std::ptrdiff_t>(try_merge_with_lefts(structs, static_cast<size_t>(idx)));
    }
  }
  // Halves of splits.
  for (const ID& id : split_ids) {
    auto* structs = store.client_structs(id.client);
    if (structs == nullptr || store.get_state(id.client) <= id.clock) continue;
    const size_t pos = StructStore::find_index(*structs, id.clock);
    // Merging the right half into two or more of its left neighbours has
    // merged the struct at `pos` as well, and the list is shorter: `pos` may
    // now be past its end.
    if (pos + 1 < structs->size() && try_merge_with_lefts(*structs, pos + 1) > 1) continue;
    if (pos > 0) try_merge_with_lefts(*structs, pos);
  }
}

}  // namespace

void tidy_store(StructStore& store, bool gc, const DeleteSet& deleted, const StateVector& before_state,
                const std::vector<ID>& split_ids) noexcept {
  try {
    if (gc) {
      // What a collected type held lies in runs of the clocks it was written
      // at, among its older deleted entries, which no range of this
      // transaction's deletions reaches: the runs around each collected
      // entry are joined.
      for (auto& [client, clocks] : collect_garbage(store, deleted)) {
        std::sort(clocks.begin(), clocks.end());
        join_gc_runs(*store.client_structs(client), clocks);
      }
    }
    merge_structs(store, deleted, before_state, split_ids);
  } catch (const std::bad_alloc&) {
  }
}

void Transaction::commit() {
  if (committed_) return;
  committed_ = true;
  struct Closing {
    Transaction& txn;
    ~Closing() { txn.close(); }
  } closing{*this};
  delete_set_.sort_and_merge();
  // Observers may unsubscribe while being called: call those of the list as
  // it stands, each held alive until called.
  absl::InlinedVector<std::shared_ptr<const TransactionObserver>, 4> observers;
  if (observed_) {
    for (const auto& [id, observer] : doc_->observers_) observers.push_back(observer);
  }
  const bool told = observed_ && (!observers.empty() || !doc_->listeners_.empty());
  if (told) {
    for (size_t idx = 0; idx < changed_.size(); ++idx) {
      auto& keys = changed_keys_[idx];
      std::sort(keys.begin(), keys.end());
      auto& out = changed_[idx].keys;
      for (std::string_view key : keys) {
        if (out.empty() || out.back() != key) out.emplace_back(key);
      }
    }
  }
  // A journal keeps the tidying for later: what it does cannot be taken back.
  if (journal_ != nullptr) journal_->make_room_for_tidy();
  if (told) {
    const StateVector after_state = doc_->store_.state_vector();
    TransactionEvent event{origin_, before_state_, after_state, delete_set_, changed_, owner_};
    // Read afresh each time: a listener that leaves meanwhile is not called.
    for (size_t at = 0; at < doc_->listeners_.size(); ++at) doc_->listeners_[at]->after_transaction(*doc_, event);
    for (const auto& observer : observers) (*observer)(*doc_, event);
  }
  // The rest only tidies the store. The transaction has happened and its
  // observers know: memory running out here leaves the store untidied (and
  // sound) rather than failing what is done.
  if (journal_ == nullptr) {
    tidy_store(doc_->store_, doc_->gc_, delete_set_, before_state_, split_ids_);
  }
  try {
    doc_->store_.note_deleted(delete_set_);
    doc_->store_.note_deleted(gc_made_);
  } catch (const std::bad_alloc&) {
    doc_->store_.mark_delete_set_stale();
  }
  if (journal_ != nullptr) {
    journal_->keep_tidy(Journal::Tidy{std::move(delete_set_), std::move(split_ids_), std::move(before_state_)});
  }
}

}  // namespace cmx::crdt
