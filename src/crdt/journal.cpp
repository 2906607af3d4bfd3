// Taking back a document's local transactions from their notes, newest
// first, so that every note finds the document as its change left it.
#include "crdt/journal.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/result.h"

namespace cmx::crdt {

Journal::Journal(Doc& doc) : doc_(&doc) {
  if (doc.journal_ != nullptr || doc.active_ != nullptr) {
    fail_invariant("a journal attaches to a document with no open transaction or journal");
  }
  if (!doc.journal_room_) doc.journal_room_ = std::make_unique<JournalRoom>();
  entries_.swap(doc.journal_room_->entries);
  tidies_.swap(doc.journal_room_->tidies);
  doc.journal_ = this;
}

Journal::~Journal() { roll_back(); }

void Journal::give_back_room(Doc& doc) noexcept {
  // The room of a small step is kept; a large one's is given up, so that
  // a paste leaves no list of its size behind.
  constexpr size_t kKeptEntries = 256;
  constexpr size_t kKeptTidies = 16;
  entries_.clear();
  tidies_.clear();
  if (entries_.capacity() <= kKeptEntries) entries_.swap(doc.journal_room_->entries);
  if (tidies_.capacity() <= kKeptTidies) tidies_.swap(doc.journal_room_->tidies);
  std::vector<Entry>().swap(entries_);
  std::vector<Tidy>().swap(tidies_);
}

void Journal::detach() noexcept {
  if (doc_ != nullptr && doc_->journal_ == this) doc_->journal_ = nullptr;
  doc_ = nullptr;
}

void Journal::accept() noexcept {
  if (doc_ == nullptr) return;
  Doc& doc = *doc_;
  detach();
  entries_.clear();
  few_branches_.clear();
  noted_branches_.clear();
  if (!tidies_.empty()) {
    // Readers on other threads hold the read lock, as they would against a
    // commit's own tidying.
    const std::unique_lock lock(doc.store_mutex_);
    for (const Tidy& tidy : tidies_) tidy_store(doc.store_, doc.gc_, tidy.deleted, tidy.before_state, tidy.split_ids);
  }
  give_back_room(doc);
}

void Journal::note_item(Item* item) {
  entries_.push_back(ItemNote{item, item->left, item->right, redone_of(*item), item->length, item->deleted, item->keep});
}

void Journal::note_branch(Branch* branch) {
  // Nothing taken back reads a type's start or length, so its first state
  // is the one to keep.
  if (std::find(few_branches_.begin(), few_branches_.end(), branch) != few_branches_.end() ||
      (!noted_branches_.empty() && noted_branches_.contains(branch))) {
    return;
  }
  make_room();
  // A transaction mostly touches a type or two: those are held in place.
  if (few_branches_.size() < kFewBranches) {
    few_branches_.push_back(branch);
  } else {
    noted_branches_.insert(branch);
  }
  entries_.push_back(BranchNote{branch, branch->start, branch->length});
}

void Journal::note_map_entry(Branch* branch, std::string_view key, Item* was) {
  entries_.push_back(MapEntryNote{branch, key, was});
}

void Journal::make_room() {
  if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<size_t>(16, entries_.size() * 2));
}

void Journal::noted_append(uint64_t client, bool new_client) noexcept {
  entries_.push_back(AppendNote{client, new_client});
}

void Journal::noted_split(uint64_t client, size_t right_index, Item* left) noexcept {
  entries_.push_back(SplitNote{client, right_index, left});
}

void Journal::noted_new_key(Branch* branch, std::string_view key) noexcept {
  entries_.push_back(MapEntryNote{branch, key, nullptr});
}

void Journal::noted_new_branch() noexcept { entries_.push_back(NewBranchNote{}); }

void Journal::noted_new_root(std::string_view name) noexcept { entries_.push_back(NewRootNote{name}); }

void Journal::make_room_for_tidy() {
  if (tidies_.size() == tidies_.capacity()) tidies_.reserve(std::max<size_t>(2, tidies_.size() * 2));
}

void Journal::keep_tidy(Tidy tidy) noexcept { tidies_.push_back(std::move(tidy)); }

namespace {

// A copy id the item had when noted. Nothing under a journal forgets one
// (collection waits for accept), so its entry is still there to point back.
void restore_redone(Item& item, ID copy) noexcept {
  auto& ids = item.parent->redone_ids;
  if (auto found = ids.find(&item); found != ids.end()) {
    found->second = copy;
    item.redone = true;
  }
}

}  // namespace

void Journal::take_back(Entry& entry) noexcept {
  Doc& doc = *doc_;
  StructStore& store = doc.store_;
  if (auto* note = std::get_if<ItemNote>(&entry)) {
    Item& item = *note->item;
    item.left = note->left;
    item.right = note->right;
    item.length = note->length;
    item.deleted = note->deleted;
    item.keep = note->keep;
    if (note->redone) {
      restore_redone(item, *note->redone);
    } else {
      clear_redone(item);
    }
  } else if (auto* note = std::get_if<BranchNote>(&entry)) {
    // The revision moves on rather than back: a reader that kept what it
    // read in between must not take it for the entries now.
    note->branch->start = note->start;
    note->branch->length = note->length;
    ++note->branch->revision;
  } else if (auto* note = std::get_if<MapEntryNote>(&entry)) {
    auto& map = note->branch->map;
    const auto found = map.find(note->key);
    if (found == map.end()) return;
    if (note->was != nullptr) {
      found->second = note->was;
    } else {
      map.erase(found);
    }
  } else if (auto* note = std::get_if<AppendNote>(&entry)) {
    auto found = store.clients_.find(note->client);
    if (found == store.clients_.end()) return;
    if (!found->second.empty()) {
      clear_redone(*found->second.back());
      found->second.pop_back();
    }
    if (note->new_client) store.clients_.erase(found);
  } else if (auto* note = std::get_if<SplitNote>(&entry)) {
    StructStore::ClientStructs& structs = store.clients_.at(note->client);
    std::unique_ptr<Item> right = std::move(structs[note->right_index]);
    structs.erase(structs.begin() + static_cast<std::ptrdiff_t>(note->right_index));
    clear_redone(*right);
    Item& left = *note->left;
    // The left half kept its storage, so that the values fit back.
    left.content.values.insert(left.content.values.end(), std::make_move_iterator(right->content.values.begin()),
                               std::make_move_iterator(right->content.values.end()));
    left.length += right->length;
    if (left.kind == StructKind::kItem) {
      left.right = right->right;
      if (left.right != nullptr) left.right->left = &left;
      if (left.parent_sub) {
        const auto found = left.parent->map.find(*left.parent_sub);
        if (found != left.parent->map.end() && found->second == right.get()) found->second = &left;
      }
    }
  } else if (std::holds_alternative<NewBranchNote>(entry)) {
    doc.branches_.pop_back();
  } else if (auto* note = std::get_if<NewRootNote>(&entry)) {
    const auto found = doc.roots_.find(note->name);
    if (found != doc.roots_.end()) doc.roots_.erase(found);
    ++doc.root_changes_;
  }
}

void Journal::roll_back() noexcept {
  if (doc_ == nullptr) return;
  Doc& doc = *doc_;
  StructStore& store = doc.store_;
  std::unique_lock lock(doc.store_mutex_, std::defer_lock);
  if (!entries_.empty() || !tidies_.empty()) lock.lock();
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) take_back(*it);
  // The token of what committed moves on too, as a branch revision does.
  if (!entries_.empty() || !tidies_.empty()) ++doc.committed_transactions_;
  // Deletions noted at commit may have been taken back: the set is rebuilt
  // by its next reader.
  if (!tidies_.empty()) store.mark_delete_set_stale();
  few_branches_.clear();
  noted_branches_.clear();
  give_back_room(doc);
  detach();
}

}  // namespace cmx::crdt
