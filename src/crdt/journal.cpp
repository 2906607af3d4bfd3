// Taking back a document's local transactions from their notes, newest
// first, so that every note finds the document as its change left it.
#include "crdt/journal.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/result.h"

namespace cmx::crdt {

Journal::Journal(Doc& doc) : doc_(&doc) {
  if (doc.journal_ != nullptr || doc.active_ != nullptr) {
    fail_invariant("a journal attaches to a document with no open transaction or journal");
  }
  doc.journal_ = this;
}

Journal::~Journal() { roll_back(); }

void Journal::detach() noexcept {
  if (doc_ != nullptr && doc_->journal_ == this) doc_->journal_ = nullptr;
  doc_ = nullptr;
}

void Journal::accept() noexcept {
  if (doc_ == nullptr) return;
  Doc& doc = *doc_;
  detach();
  entries_.clear();
  for (const Tidy& tidy : tidies_) tidy_store(doc.store_, doc.gc_, tidy.deleted, tidy.before_state, tidy.split_ids);
  tidies_.clear();
}

void Journal::note_item(Item* item) {
  Entry entry{Kind::kItem};
  entry.item = item;
  entry.item_state = ItemState{item->left, item->right, item->length, item->deleted, item->keep, item->redone};
  entries_.push_back(entry);
}

void Journal::note_branch(Branch* branch) {
  Entry entry{Kind::kBranch};
  entry.branch = branch;
  entry.branch_state = BranchState{branch->start, branch->length};
  entries_.push_back(entry);
}

void Journal::note_map_entry(Branch* branch, std::string_view key, Item* was) {
  Entry entry{Kind::kMapEntry};
  entry.branch = branch;
  entry.key = key;
  entry.item = was;
  entries_.push_back(entry);
}

void Journal::make_room() {
  if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<size_t>(16, entries_.size() * 2));
}

void Journal::noted_append(uint64_t client, bool new_client) noexcept {
  Entry entry{Kind::kAppend};
  entry.client = client;
  entry.new_client = new_client;
  entries_.push_back(entry);
}

void Journal::noted_split(uint64_t client, size_t right_index, Item* left) noexcept {
  Entry entry{Kind::kSplit};
  entry.client = client;
  entry.index = right_index;
  entry.item = left;
  entries_.push_back(entry);
}

void Journal::noted_new_key(Branch* branch, std::string_view key) noexcept {
  Entry entry{Kind::kNewKey};
  entry.branch = branch;
  entry.key = key;
  entries_.push_back(entry);
}

void Journal::noted_new_branch() noexcept { entries_.push_back(Entry{Kind::kNewBranch}); }

void Journal::noted_new_root(std::string_view name) noexcept {
  Entry entry{Kind::kNewRoot};
  entry.key = name;
  entries_.push_back(entry);
}

void Journal::make_room_for_tidy() {
  if (tidies_.size() == tidies_.capacity()) tidies_.reserve(std::max<size_t>(2, tidies_.size() * 2));
}

void Journal::keep_tidy(Tidy tidy) noexcept { tidies_.push_back(std::move(tidy)); }

void Journal::roll_back() noexcept {
  if (doc_ == nullptr) return;
  Doc& doc = *doc_;
  StructStore& store = doc.store_;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    Entry& entry = *it;
    switch (entry.kind) {
      case Kind::kItem: {
        Item& item = *entry.item;
        const ItemState& was = entry.item_state;
        item.left = was.left;
        item.right = was.right;
        item.length = was.length;
        item.deleted = was.deleted;
        item.keep = was.keep;
        item.redone = was.redone;
        break;
      }
      case Kind::kBranch:
        // The revision moves on rather than back: a reader that kept what
        // it read in between must not take it for the entries now.
        entry.branch->start = entry.branch_state.start;
        entry.branch->length = entry.branch_state.length;
        ++entry.branch->revision;
        break;
      case Kind::kMapEntry: {
        const auto found = entry.branch->map.find(entry.key);
        if (found != entry.branch->map.end()) found->second = entry.item;
        break;
      }
      case Kind::kNewKey: {
        const auto found = entry.branch->map.find(entry.key);
        if (found != entry.branch->map.end()) entry.branch->map.erase(found);
        break;
      }
      case Kind::kAppend: {
        auto found = store.clients_.find(entry.client);
        if (found == store.clients_.end()) break;
        if (!found->second.empty()) found->second.pop_back();
        if (entry.new_client) store.clients_.erase(found);
        break;
      }
      case Kind::kSplit: {
        StructStore::ClientStructs& structs = store.clients_.at(entry.client);
        std::unique_ptr<Item> right = std::move(structs[entry.index]);
        structs.erase(structs.begin() + static_cast<std::ptrdiff_t>(entry.index));
        Item& left = *entry.item;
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
        break;
      }
      case Kind::kNewBranch:
        doc.branches_.pop_back();
        break;
      case Kind::kNewRoot: {
        const auto found = doc.roots_.find(entry.key);
        if (found != doc.roots_.end()) doc.roots_.erase(found);
        break;
      }
    }
  }
  // Likewise the token of what committed, when something did.
  if (!entries_.empty() || !tidies_.empty()) ++doc.committed_transactions_;
  // Deletions noted at commit may have been taken back: the set is rebuilt
  // by its next reader.
  if (!tidies_.empty()) store.mark_delete_set_stale();
  entries_.clear();
  tidies_.clear();
  detach();
}

}  // namespace cmx::crdt
