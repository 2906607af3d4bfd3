// The undo manager: records the local transactions of chosen origins that
// change a scope of shared types as stack items (the ids they inserted and
// deleted), and undoes or redoes them as new transactions that revert only
// those changes: what other clients did in between stays. Read next:
// update_encoder.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/hash_tables.h"
#include "crdt/doc.h"
#include "crdt/id.h"

namespace cmx::crdt {

// One undo or redo step: the ids its transactions inserted and deleted, and
// metadata that listeners may attach (for example a selection to restore).
struct StackItem {
  StackItem() = default;
  // A captured step, built in its stack's place.
  StackItem(DeleteSet&& step_insertions, const DeleteSet& step_deletions)
      : insertions(std::move(step_insertions)), deletions(step_deletions) {}

  DeleteSet insertions;
  DeleteSet deletions;
  std::map<std::string, std::string> meta;

  friend bool operator==(const StackItem&, const StackItem&) = default;
};

enum class UndoEventKind : uint8_t {
  // A captured transaction became a new stack item.
  kAdded,
  // A captured transaction was merged into the last stack item (within the
  // capture window).
  kUpdated,
  // An undo or redo applied a stack item (moved to the other stack).
  kPopped,
  // The undo stack, the redo stack or both were emptied.
  kCleared,
};

struct UndoEvent {
  UndoEventKind kind;
  // The item added, updated or popped; null for kCleared.
  StackItem* item = nullptr;
  // kAdded, kUpdated: the stack the item is on (redo when an undo made it);
  // kPopped: whether a redo applied it.
  bool redo = false;
  // The origin of the transaction (kAdded, kUpdated).
  std::string origin;
  // kCleared: which stacks were emptied.
  bool undo_cleared = false;
  bool redo_cleared = false;
};

// The stacks and undone writes of an undo manager, handed on from one
// manager of a document to the next.
struct UndoHistory {
  std::vector<StackItem> undo;
  std::vector<StackItem> redo;
  DeleteSet undone;
};

// What a manager changed in the history it was given, as far as needed to
// put that history back (revert_history). A stack only ever loses items from
// its end, or gains items there, and an item is changed only when it is the
// last one and takes in a captured transaction.
struct HistoryChanges {
  size_t undo_size = 0;
  size_t redo_size = 0;
  // The items taken off each stack, the top one first.
  std::vector<StackItem> undo_removed;
  std::vector<StackItem> redo_removed;
  // An item of the history as given, before a capture merged into it: on
  // which stack, where, and as it was.
  struct Merged {
    bool redo = false;
    size_t at = 0;
    StackItem item;
  };
  std::optional<Merged> merged_before;
  std::optional<DeleteSet> undone_before;

  // Member by member, so that empty parts cost nothing to move.
  void swap(HistoryChanges& other) noexcept {
    std::swap(undo_size, other.undo_size);
    std::swap(redo_size, other.redo_size);
    undo_removed.swap(other.undo_removed);
    redo_removed.swap(other.redo_removed);
    merged_before.swap(other.merged_before);
    undone_before.swap(other.undone_before);
  }
  // Nothing changed yet; the lists keep their room for the next use.
  void clear() noexcept {
    undo_removed.clear();
    redo_removed.clear();
    merged_before.reset();
    undone_before.reset();
  }
};

// Puts a history back as it was before the manager that reported `changes`
// was given it. It only moves items back into room the stacks had already.
void revert_history(UndoHistory& history, HistoryChanges& changes) noexcept;

struct UndoOptions {
  // Transactions whose origin is one of these are captured ("" is a
  // transaction opened without an origin); the manager's own undo and redo
  // transactions are captured whatever their origin.
  std::vector<std::string> tracked_origins{std::string()};
  // Transactions within this many milliseconds of the last captured one
  // join its stack item (0: every transaction is its own item).
  uint64_t capture_timeout_ms = 500;
  // Milliseconds since the Unix epoch; the system clock when empty.
  std::function<uint64_t()> clock;
  // The origin text of the manager's own undo and redo transactions.
  std::string origin;
  // Stacks to start with, oldest first (saved from an earlier manager of the
  // same document).
  std::vector<StackItem> undo_stack;
  std::vector<StackItem> redo_stack;
  // What this history's undos and redos deleted in steps that have left the
  // stacks since (undone_writes of an earlier manager).
  DeleteSet undone_writes;
  // Keeps what it takes off its stacks, and what its stacks held before,
  // for release_history() to report.
  bool record_changes = false;
};

// Told of an undo or redo transaction; called, never kept.
using PopObserver = absl::FunctionRef<void(Doc&, const TransactionEvent&)>;

class UndoManager final : private TransactionListener {
 public:
  // `scope`: the shared types whose changes (their own or inside them) are
  // captured, undone and redone. Registers with the document until
  // destroyed or paused; the document must outlive a manager registered
  // with it.
  UndoManager(Doc& doc, std::vector<Branch*> scope, UndoOptions options = {});
  ~UndoManager();
  UndoManager(const UndoManager&) = delete;
  UndoManager& operator=(const UndoManager&) = delete;

  // Reverts the last undo step that still changes something (steps that no
  // longer do are dropped) in one transaction; the step moves to the redo
  // stack. Returns the applied step, or null when none applied.
  Result<const StackItem*, CrdtError> undo();
  Result<const StackItem*, CrdtError> redo();
  // The same, telling `observer` of the undo or redo transaction after the
  // manager has captured it (as an observer subscribed for the call would
  // hear of it, without the subscription).
  Result<const StackItem*, CrdtError> undo(PopObserver observer);
  Result<const StackItem*, CrdtError> redo(PopObserver observer);
  bool can_undo() const { return !history_->undo.empty(); }
  bool can_redo() const { return !history_->redo.empty(); }
  const std::vector<StackItem>& undo_stack() const { return history_->undo; }
  const std::vector<StackItem>& redo_stack() const { return history_->redo; }
  // The writes this history's undos and redos deleted whose steps left the
  // redo stack (a new step drops it): a map entry they replaced still comes
  // back when an earlier step is undone.
  const DeleteSet& undone_writes() const { return history_->undone; }
  // Empties the chosen stacks; the deleted items they kept may be collected.
  void clear(bool undo = true, bool redo = true);
  // Takes over a history in place of the one it holds (moved, so that it
  // cannot fail); what it changes from here on is what it records.
  void adopt_history(UndoHistory&& history) noexcept;
  // Hands the history over (the manager is then left without one), with
  // what it changed in the history it was given when it recorded that.
  UndoHistory release_history(HistoryChanges* changes = nullptr);
  // Works on `history` where it lies, which must outlive the attachment,
  // so that a history kept elsewhere between operations is not moved in
  // and out of the manager; what it changes from here on is what it
  // records.
  void attach_history(UndoHistory& history) noexcept;
  // Leaves the attached history where it is (the manager is then left
  // without one), swapping what it changed in it into `changes`.
  void detach_history(HistoryChanges& changes) noexcept;
  // The next captured transaction starts a new stack item.
  void stop_capturing() { last_change_ = 0; }
  // Stops watching the document: a paused manager hears of no transaction
  // and may outlive its document (when it is never resumed). Resuming
  // watches again, as a manager made then would.
  void pause();
  void resume();
  Doc& doc() const { return *doc_; }
  const std::vector<Branch*>& scope() const { return scope_; }
  void add_tracked_origin(std::string origin) { tracked_.insert(std::move(origin)); }

  // Listeners for the stack events; called after the change, outside any
  // transaction for kPopped and kCleared, inside the captured transaction's
  // commit (under the store's lock) for kAdded and kUpdated.
  uint64_t observe(std::function<void(const UndoEvent&)> listener);
  void unobserve(uint64_t subscription);

 private:
  void after_transaction(Doc& doc, const TransactionEvent& event) override;
  void capture(Doc& doc, const TransactionEvent& event);
  Result<const StackItem*, CrdtError> pop(bool redo, const PopObserver* observer = nullptr);
  bool in_scope(const Item& item) const;
  void emit(const UndoEvent& event);
  uint64_t now() const;
  // Takes the top item off a stack, kept for release_history() when
  // recording; its place in the changes while recording.
  StackItem& take_top(bool redo);
  // Before a capture merges into the last item of a stack.
  void note_merge(bool redo);
  // The history's state as given: what recording starts from.
  void start_changes() noexcept;

  Doc* doc_;
  std::vector<Branch*> scope_;
  cmx::FlatHashSet<std::string> tracked_;
  uint64_t capture_timeout_ms_;
  std::function<uint64_t()> clock_;
  std::string origin_;
  UndoHistory own_history_;
  // The history worked on: its own, or one attached where it lies.
  UndoHistory* history_ = &own_history_;
  // The step the last undo or redo applied, where take_top left it.
  StackItem* popped_ = nullptr;
  bool record_changes_ = false;
  HistoryChanges changes_;
  // An item taken off a stack while not recording.
  StackItem scratch_;
  // What a pop gathers, kept for the next one.
  std::vector<Item*> scratch_items_;
  std::vector<Item*> to_delete_;
  std::vector<Item*> to_redo_;
  cmx::FlatHashSet<Item*> redo_set_;
  bool undoing_ = false;
  bool redoing_ = false;
  uint64_t last_change_ = 0;
  bool listening_ = false;
  // Told of the transaction of the pop under way.
  const PopObserver* pop_observer_ = nullptr;
  uint64_t next_listener_ = 1;
  std::vector<std::pair<uint64_t, std::function<void(const UndoEvent&)>>> listeners_;
};

}  // namespace cmx::crdt
