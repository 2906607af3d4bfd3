// The undo manager. Undoing deletes what a step inserted and re-creates what
// it deleted as new items of the local client (`redone` links the original
// to its copy); remote changes made since are left as they are: a map entry
// that a peer overwrote is not brought back, and array items go back between
// the neighbours they had where those still exist.
#include "crdt/undo_manager.h"

#include <chrono>

#include "crdt/journal.h"

namespace cmx::crdt {

namespace {

Item* parent_item_of(const Item& item) { return item.parent == nullptr ? nullptr : item.parent->item; }

bool is_parent_of(const Branch* parent, const Item* child) {
  while (child != nullptr) {
    if (child->parent == parent) return true;
    child = parent_item_of(*child);
  }
  return false;
}

// Marks an item and the items holding its ancestors as kept (not collected
// while deleted), or releases them.
void keep_item(Doc& doc, Item* item, bool keep) {
  while (item != nullptr && item->keep != keep) {
    if (doc.journal() != nullptr) doc.journal()->note_item(item);
    item->keep = keep;
    item = parent_item_of(*item);
  }
}

// The structs holding the clocks of `ds` that the store has, unsplit.
template <typename F>
void for_each_struct(StructStore& store, const DeleteSet& ds, F&& fn) {
  for (const auto& [client, ranges] : ds.clients()) {
    auto* structs = store.client_structs(client);
    if (structs == nullptr || structs->empty()) continue;
    const uint32_t state = StructStore::state_of(*structs);
    for (const DeleteRange& range : ranges) {
      if (range.clock >= state) break;
      const uint64_t end = uint64_t{range.clock} + range.len;
      for (size_t idx = StructStore::find_index(*structs, range.clock);
           idx < structs->size() && (*structs)[idx]->id.clock < end; ++idx) {
        fn((*structs)[idx].get());
      }
    }
  }
}

// The structs that cover the clocks of `ds`, split so that each lies wholly
// inside a range, appended to `out`. Collected before any is visited:
// visitors may add structs. A range is found once: a split leaves the left
// part where it was and puts the right one after it, so the walk goes on
// from there (in a large store each search reads far-apart structs).
void split_structs(Transaction& txn, const DeleteSet& ds, std::vector<Item*>& out) {
  StructStore& store = txn.doc().store();
  for (const auto& [client, ranges] : ds.clients()) {
    // The list stays where it is while splits add to it.
    StructStore::ClientStructs* held = store.client_structs(client);
    if (held == nullptr) continue;
    auto& structs = *held;
    for (const DeleteRange& range : ranges) {
      const uint32_t state = StructStore::state_of(structs);
      if (range.clock >= state) break;
      const uint64_t end = std::min<uint64_t>(uint64_t{range.clock} + range.len, state);
      size_t idx = StructStore::find_index(structs, range.clock);
      if (structs[idx]->id.clock < range.clock) {
        txn.clean_start(ID{client, range.clock});
        ++idx;
      }
      for (; idx < structs.size() && structs[idx]->id.clock < end; ++idx) {
        const Item& item = *structs[idx];
        if (uint64_t{item.id.clock} + item.length > end) txn.clean_start(ID{client, static_cast<uint32_t>(end)});
        out.push_back(structs[idx].get());
      }
    }
  }
}

// The item that `id` was last re-created as, and the offset of `id` in it.
std::pair<Item*, uint32_t> follow_redone(const StructStore& store, ID id) {
  Item* item = nullptr;
  OptionalId next = id;
  uint32_t diff = 0;
  do {
    ID at = *next;
    at.clock += diff;
    Item* found = store.find(at);
    if (found == nullptr) break;
    item = found;
    diff = at.clock - item->id.clock;
    next = redone_of(*item);
  } while (next && item->kind == StructKind::kItem);
  return {item, diff};
}

bool deleted_by(const std::vector<StackItem>& stack, ID id) {
  for (const StackItem& item : stack) {
    if (item.deletions.contains(id)) return true;
  }
  return false;
}

}  // namespace

UndoManager::UndoManager(Doc& doc, std::vector<Branch*> scope, UndoOptions options)
    : doc_(&doc),
      scope_(std::move(scope)),
      tracked_(options.tracked_origins.begin(), options.tracked_origins.end()),
      capture_timeout_ms_(options.capture_timeout_ms),
      clock_(std::move(options.clock)),
      origin_(std::move(options.origin)),
      own_history_{std::move(options.undo_stack), std::move(options.redo_stack), std::move(options.undone_writes)},
      record_changes_(options.record_changes) {
  changes_.undo_size = own_history_.undo.size();
  changes_.redo_size = own_history_.redo.size();
  resume();
}

UndoManager::~UndoManager() { pause(); }

void UndoManager::pause() {
  if (!listening_) return;
  doc_->remove_listener(this);
  listening_ = false;
}

void UndoManager::resume() {
  if (listening_) return;
  doc_->add_listener(this);
  listening_ = true;
}

void UndoManager::after_transaction(Doc& doc, const TransactionEvent& event) {
  capture(doc, event);
  if (event.owner == this && pop_observer_ != nullptr) (*pop_observer_)(doc, event);
}

uint64_t UndoManager::now() const {
  if (clock_) return clock_();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool UndoManager::in_scope(const Item& item) const {
  for (const Branch* type : scope_) {
    if (is_parent_of(type, &item)) return true;
  }
  return false;
}

uint64_t UndoManager::observe(std::function<void(const UndoEvent&)> listener) {
  const uint64_t id = next_listener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void UndoManager::unobserve(uint64_t subscription) {
  std::erase_if(listeners_, [&](const auto& entry) { return entry.first == subscription; });
}

void UndoManager::emit(const UndoEvent& event) {
  auto listeners = listeners_;
  for (auto& [id, listener] : listeners) listener(event);
}

void UndoManager::clear(bool undo, bool redo) {
  if (!((undo && can_undo()) || (redo && can_redo()))) return;
  auto release = [&](bool of_redo) {
    std::vector<StackItem>& stack = of_redo ? history_->redo : history_->undo;
    for (const StackItem& item : stack) {
      for_each_struct(doc_->store(), item.deletions, [&](Item* s) {
        if (s->kind == StructKind::kItem && in_scope(*s)) keep_item(*doc_, s, false);
      });
    }
    while (!stack.empty()) take_top(of_redo);
  };
  if (undo) release(false);
  if (redo) {
    if (record_changes_ && !changes_.undone_before && !history_->redo.empty()) changes_.undone_before = history_->undone;
    // Every redo item was made by an undo: what it deleted were this
    // history's own writes.
    for (const StackItem& item : history_->redo) history_->undone.merge(item.deletions);
    history_->undone.sort_and_merge();
    release(true);
  }
  UndoEvent event{UndoEventKind::kCleared};
  event.undo_cleared = undo;
  event.redo_cleared = redo;
  emit(event);
}

void UndoManager::capture(Doc& doc, const TransactionEvent& event) {
  if (event.owner != this && !tracked_.contains(event.origin)) return;
  bool touched = false;
  for (const ChangedType& changed : event.changed) {
    for (const Branch* type = changed.type; type != nullptr && !touched;
         type = type->item == nullptr ? nullptr : type->item->parent) {
      touched = std::find(scope_.begin(), scope_.end(), type) != scope_.end();
    }
    if (touched) break;
  }
  if (!touched) return;
  const bool undoing = undoing_;
  const bool redoing = redoing_;
  std::vector<StackItem>& stack = undoing ? history_->redo : history_->undo;
  if (undoing) {
    stop_capturing();  // the next undo must not join this step
  } else if (!redoing) {
    clear(false, true);
  }
  DeleteSet insertions;
  for (const auto& [client, end] : event.after_state.entries()) {
    const uint32_t start = event.before_state.get(client);
    if (end > start) insertions.add(client, start, end - start);
  }
  // Undo and redo transactions never join a step: they need no time.
  const uint64_t time = undoing || redoing ? 0 : now();
  bool added = false;
  if (last_change_ > 0 && time >= last_change_ && time - last_change_ < capture_timeout_ms_ && !stack.empty() &&
      !undoing && !redoing) {
    note_merge(undoing);
    StackItem& last = stack.back();
    last.deletions.merge(event.delete_set);
    last.deletions.sort_and_merge();
    last.insertions.merge(insertions);
    last.insertions.sort_and_merge();
  } else {
    stack.emplace_back(std::move(insertions), event.delete_set);
    added = true;
  }
  if (!undoing && !redoing) last_change_ = time;
  // What the step deleted must survive collection to be brought back.
  for_each_struct(doc.store(), event.delete_set, [&](Item* item) {
    if (item->kind == StructKind::kItem && in_scope(*item)) keep_item(doc, item, true);
  });
  UndoEvent out{added ? UndoEventKind::kAdded : UndoEventKind::kUpdated, &stack.back(), undoing, event.origin};
  emit(out);
}

StackItem& UndoManager::take_top(bool redo) {
  std::vector<StackItem>& stack = redo ? history_->redo : history_->undo;
  if (!record_changes_) {
    scratch_ = std::move(stack.back());
    stack.pop_back();
    return scratch_;
  }
  std::vector<StackItem>& removed = redo ? changes_.redo_removed : changes_.undo_removed;
  // An item the manager pushed itself is no part of the history it was given.
  const size_t given = redo ? changes_.redo_size : changes_.undo_size;
  if (stack.size() > given) {
    scratch_ = std::move(stack.back());
    stack.pop_back();
    return scratch_;
  }
  removed.push_back(std::move(stack.back()));
  stack.pop_back();
  (redo ? changes_.redo_size : changes_.undo_size) = stack.size();
  return removed.back();
}

void UndoManager::note_merge(bool redo) {
  const std::vector<StackItem>& stack = redo ? history_->redo : history_->undo;
  const size_t given = redo ? changes_.redo_size : changes_.undo_size;
  if (!record_changes_ || changes_.merged_before || stack.size() > given) return;
  changes_.merged_before = HistoryChanges::Merged{redo, stack.size() - 1, stack.back()};
}

void UndoManager::start_changes() noexcept {
  changes_.undo_size = history_->undo.size();
  changes_.redo_size = history_->redo.size();
  changes_.clear();
  // As a manager made with this history: the next capture starts a step.
  last_change_ = 0;
  popped_ = nullptr;
}

void UndoManager::adopt_history(UndoHistory&& history) noexcept {
  own_history_ = std::move(history);
  history_ = &own_history_;
  start_changes();
}

void UndoManager::attach_history(UndoHistory& history) noexcept {
  history_ = &history;
  start_changes();
}

void UndoManager::detach_history(HistoryChanges& changes) noexcept {
  history_ = &own_history_;
  popped_ = nullptr;
  changes.swap(changes_);
}

UndoHistory UndoManager::release_history(HistoryChanges* changes) {
  UndoHistory history = std::move(*history_);
  history_->undo.clear();
  history_->redo.clear();
  history_->undone = DeleteSet();
  history_ = &own_history_;
  popped_ = nullptr;
  if (changes != nullptr) *changes = std::move(changes_);
  changes_ = HistoryChanges{};
  return history;
}

void revert_history(UndoHistory& history, HistoryChanges& changes) noexcept {
  auto restore = [](std::vector<StackItem>& stack, size_t size, std::vector<StackItem>& removed) {
    if (stack.size() > size) stack.resize(size);
    for (size_t i = removed.size(); i-- > 0;) stack.push_back(std::move(removed[i]));
    removed.clear();
  };
  restore(history.undo, changes.undo_size, changes.undo_removed);
  restore(history.redo, changes.redo_size, changes.redo_removed);
  if (changes.merged_before) {
    std::vector<StackItem>& stack = changes.merged_before->redo ? history.redo : history.undo;
    if (changes.merged_before->at < stack.size()) stack[changes.merged_before->at] = std::move(changes.merged_before->item);
  }
  if (changes.undone_before) history.undone = std::move(*changes.undone_before);
}

Result<const StackItem*, CrdtError> UndoManager::undo() { return pop(false); }
Result<const StackItem*, CrdtError> UndoManager::redo() { return pop(true); }
Result<const StackItem*, CrdtError> UndoManager::undo(PopObserver observer) {
  return pop(false, &observer);
}
Result<const StackItem*, CrdtError> UndoManager::redo(PopObserver observer) {
  return pop(true, &observer);
}

namespace {

// Re-creates a deleted item as a new item of the local client, next to
// where it was. Null when it cannot come back: its parent is gone for good,
// or (for a map entry) a peer has written the key since.
class Redoer {
 public:
  Redoer(Transaction& txn, const cmx::FlatHashSet<Item*>& redo_items, const DeleteSet& step_insertions,
         const std::vector<StackItem>& undo_stack, const std::vector<StackItem>& redo_stack,
         const DeleteSet& undone_writes)
      : txn_(txn),
        store_(txn.doc().store()),
        redo_items_(redo_items),
        insertions_(step_insertions),
        undo_stack_(undo_stack),
        redo_stack_(redo_stack),
        undone_writes_(undone_writes) {}

  Result<Item*, CrdtError> redo(Item* item) {
    if (item->redone) return txn_.clean_start(*redone_of(*item));
    if (item->parent == nullptr || item->parent->collected) return nullptr;
    Item* parent_item = item->parent->item;
    if (parent_item != nullptr && parent_item->deleted) {
      if (!parent_item->redone) {
        if (!redo_items_.contains(parent_item)) return nullptr;
        CMX_ASSIGN_OR_RETURN(Item * parent_again, redo(parent_item));
        if (parent_again == nullptr) return nullptr;
      }
      while (parent_item->redone) parent_item = txn_.clean_start(*redone_of(*parent_item));
      if (parent_item->kind != StructKind::kItem || parent_item->content.kind != ContentKind::kType) return nullptr;
    }
    Branch* parent_type = parent_item == nullptr ? item->parent : parent_item->content.type;
    auto same_parent = [&](const Item* other) {
      return other->parent != nullptr && other->parent->item == parent_item;
    };
    Item* left = nullptr;
    Item* right = nullptr;
    if (!item->parent_sub) {
      // Between the nearest neighbours (or their copies) still in the parent.
      left = item->left;
      right = item;
      for (; left != nullptr; left = left->left) {
        Item* trace = follow_to(left, same_parent);
        if (trace != nullptr) {
          left = trace;
          break;
        }
      }
      for (; right != nullptr; right = right->right) {
        Item* trace = follow_to(right, same_parent);
        if (trace != nullptr) {
          right = trace;
          break;
        }
      }
    } else {
      if (item->right != nullptr) {
        // Later writes of the key must all be undone ones (also of steps
        // that left the stacks), else a peer's write stands.
        left = item;
        while (left != nullptr && left->right != nullptr &&
               (left->right->redone || insertions_.contains(left->right->id) ||
                deleted_by(undo_stack_, left->right->id) || deleted_by(redo_stack_, left->right->id) ||
                (left->right->deleted && undone_writes_.contains(left->right->id)))) {
          left = left->right;
          while (left->redone) left = txn_.clean_start(*redone_of(*left));
        }
        if (left != nullptr && left->right != nullptr) return nullptr;
      } else {
        left = latest(parent_type, *item->parent_sub);
      }
      if (left != nullptr && !same_parent(left)) left = latest(parent_type, *item->parent_sub);
    }
    CMX_ASSIGN_OR_RETURN(ID id, txn_.next_id(item->length));
    Block block;
    block.id = id;
    block.length = item->length;
    if (left != nullptr) block.origin = left->last_id();
    if (right != nullptr) block.right_origin = right->id;
    if (left == nullptr && right == nullptr) {
      if (parent_type->is_root()) block.parent_name = parent_type->root_name;
      else block.parent_id = *parent_type->item_id;
    }
    block.parent_sub = item->parent_sub;
    block.content = item->content.kind;
    if (item->content.kind == ContentKind::kType) block.type_ref = item->content.type->type_ref;
    else if (item->content.kind == ContentKind::kAny) block.values = item->content.values;
    if (Journal* journal = txn_.doc().journal()) journal->note_item(item);
    set_redone(*item, id);
    CMX_TRY(txn_.integrate_block(block, 0));
    Item* made = store_.find(id);
    keep_item(txn_.doc(), made, true);
    return made;
  }

 private:
  // `item`, or the copy it was re-created as, that lies in the parent.
  template <typename Same>
  Item* follow_to(Item* item, Same&& same_parent) {
    Item* trace = item;
    while (trace != nullptr && !same_parent(trace)) {
      trace = trace->redone ? txn_.clean_start(*redone_of(*trace)) : nullptr;
    }
    return trace;
  }

  static Item* latest(Branch* type, std::string_view key) {
    auto found = type->map.find(key);
    return found == type->map.end() ? nullptr : found->second;
  }

  Transaction& txn_;
  StructStore& store_;
  const cmx::FlatHashSet<Item*>& redo_items_;
  const DeleteSet& insertions_;
  const std::vector<StackItem>& undo_stack_;
  const std::vector<StackItem>& redo_stack_;
  const DeleteSet& undone_writes_;
};

}  // namespace

Result<const StackItem*, CrdtError> UndoManager::pop(bool redo, const PopObserver* observer) {
  std::vector<StackItem>& stack = redo ? history_->redo : history_->undo;
  bool& flag = redo ? redoing_ : undoing_;
  flag = true;
  popped_ = nullptr;
  Result<void, CrdtError> outcome;
  {
    // Also when memory runs out in the transaction: the observer is the
    // caller's, for this pop alone.
    struct Told {
      const PopObserver*& slot;
      ~Told() { slot = nullptr; }
    } told{pop_observer_};
    pop_observer_ = observer;
    Transaction txn(*doc_, origin_, this);
    StructStore& store = doc_->store();
    while (!stack.empty() && !popped_) {
      StackItem& step = take_top(redo);
      // The lists live in the manager, so that a step allocates none.
      std::vector<Item*>& found = scratch_items_;
      std::vector<Item*>& to_delete = to_delete_;
      std::vector<Item*>& to_redo = to_redo_;
      cmx::FlatHashSet<Item*>& redo_set = redo_set_;
      found.clear();
      to_delete.clear();
      to_redo.clear();
      redo_set.clear();
      split_structs(txn, step.insertions, found);
      for (Item* item : found) {
        if (item->kind != StructKind::kItem) continue;
        if (item->redone) {
          auto [copy, diff] = follow_redone(store, item->id);
          if (copy == nullptr) continue;
          if (diff > 0) copy = txn.clean_start(ID{copy->id.client, copy->id.clock + diff});
          item = copy;
        }
        if (item->kind == StructKind::kItem && !item->deleted && in_scope(*item)) to_delete.push_back(item);
      }
      found.clear();
      split_structs(txn, step.deletions, found);
      for (Item* item : found) {
        // Items made and deleted within one step are not brought back.
        if (item->kind == StructKind::kItem && in_scope(*item) && !step.insertions.contains(item->id) &&
            redo_set.insert(item).second) {
          to_redo.push_back(item);
        }
      }
      bool performed = false;
      Redoer redoer(txn, redo_set, step.insertions, history_->undo, history_->redo, history_->undone);
      for (Item* item : to_redo) {
        auto made = redoer.redo(item);
        if (!made) {
          outcome = unexpected(made.error());
          break;
        }
        performed = *made != nullptr || performed;
      }
      if (!outcome) break;
      // Children before their parents.
      for (auto it = to_delete.rbegin(); it != to_delete.rend(); ++it) {
        txn.delete_item(*it);
        performed = true;
      }
      // The step stays where take_top left it until the next pop.
      if (performed) popped_ = &step;
    }
    txn.commit();
  }
  flag = false;
  // A large step's lists are not kept for the small ones after it.
  constexpr size_t kKeptItems = 1024;
  for (std::vector<Item*>* list : {&scratch_items_, &to_delete_, &to_redo_}) {
    if (list->capacity() > kKeptItems) *list = std::vector<Item*>();
  }
  if (redo_set_.capacity() > kKeptItems) redo_set_ = cmx::FlatHashSet<Item*>();
  if (!outcome) return unexpected(outcome.error());
  if (popped_ == nullptr) return nullptr;
  UndoEvent event{UndoEventKind::kPopped, popped_, redo};
  emit(event);
  return popped_;
}

}  // namespace cmx::crdt
