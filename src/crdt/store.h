// The struct store: every item, GC and skip struct of a document, per client
// in clock order, with the linked lists and key maps of the shared types that
// hold them. Read next: doc.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "base/hash_tables.h"
#include "crdt/any.h"
#include "crdt/id.h"

namespace cmx::crdt {

struct Branch;

// Struct kinds; an item's content ref (below) is written in the low five bits
// of its info byte, GC is info 0 and skip info 10.
enum class StructKind : uint8_t { kItem, kGc, kSkip };
enum class ContentKind : uint8_t { kDeleted = 1, kType = 7, kAny = 8 };
// Info byte of a struct in the update encoding: the content ref in the low
// bits, then flags for what the item carries.
inline constexpr uint8_t kContentMask = 0x1f;
inline constexpr uint8_t kInfoGc = 0;
inline constexpr uint8_t kInfoSkip = 10;
inline constexpr uint8_t kHasOrigin = 0x80;
inline constexpr uint8_t kHasRightOrigin = 0x40;
inline constexpr uint8_t kHasParentSub = 0x20;
// Type refs of shared types; kUnknown is a root that a peer named before any
// local lookup gave it a kind.
enum class TypeRef : uint8_t { kArray = 0, kMap = 1, kUnknown = 0xff };

// A map key, or none (an array item's), in 16 bytes: keys of up to 14 bytes,
// such as cell keys, are held inline. Items and decoded blocks hold one each.
class OptionalKey {
 public:
  OptionalKey() = default;
  OptionalKey(std::nullopt_t) {}  // NOLINT: as std::optional converts
  OptionalKey(std::string_view key) : text_(Any::string(key)) {}  // NOLINT
  OptionalKey(const std::string& key) : OptionalKey(std::string_view(key)) {}  // NOLINT
  OptionalKey(const char* key) : OptionalKey(std::string_view(key)) {}  // NOLINT

  bool has_value() const { return text_.is(AnyKind::kString); }
  explicit operator bool() const { return has_value(); }
  // Requires a key; the view lives as long as this key, unassigned.
  std::string_view operator*() const { return text_.as_string(); }
  void reset() { text_ = Any(); }
  friend bool operator==(const OptionalKey& a, const OptionalKey& b) { return a.text_ == b.text_; }

 private:
  Any text_;  // a string, or undefined for none
};

// The kind comes last: an item's own small fields fill the bytes after it.
struct Content {
  absl::InlinedVector<Any, 1> values;  // kAny
  Branch* type = nullptr;              // kType; the document owns the branch
  ContentKind kind = ContentKind::kDeleted;
};

// One struct of the store. GC and skip structs use only id, length and kind.
// A document holds one per struct, so the fields are laid out to leave no
// gaps: the flags and length sit in the content's padding.
struct Item {
  [[no_unique_address]] Content content;
  StructKind kind = StructKind::kItem;
  bool deleted : 1 = false;
  // Kept items are not collected when deleted (an undo step may restore them).
  bool keep : 1 = false;
  // An undo or redo re-created the item: the copy's id is kept aside, in
  // its parent (redone_of), as few items ever have one.
  bool redone : 1 = false;
  uint32_t length = 0;
  ID id;
  Item* left = nullptr;
  Item* right = nullptr;
  Branch* parent = nullptr;
  OptionalKey parent_sub;
  OptionalId origin;
  OptionalId right_origin;

  ID last_id() const { return ID{id.client, id.clock + length - 1}; }
  bool countable() const { return kind == StructKind::kItem && content.kind != ContentKind::kDeleted; }
  // GC structs are deleted; a skip struct in a store (a partial document's
  // stand-in for clocks it does not hold) is not.
  bool is_deleted() const { return kind == StructKind::kGc || (kind == StructKind::kItem && deleted); }
};
// Each field an item gains costs a megabyte per 10^5 cells; at 120 bytes an
// item takes 128 of the allocator.
static_assert(sizeof(void*) != 8 || sizeof(Item) <= 120);

// The latest item of each key of a map. The table holds one pointer per key
// and finds keys through the text the item itself holds (its parent_sub), so
// that a key is stored once, in its item, however many keys a map has. An
// entry's item may be replaced only by one of the same key; an item in the
// table lives, with its key, as long as it is there.
class KeyMap {
  static std::string_view key_of(std::string_view key) { return key; }
  static std::string_view key_of(const Item* item) { return *item->parent_sub; }
  struct Hash {
    using is_transparent = void;
    // Hashed as absl's own view: absl hashes std::string_view (a distinct
    // type in this build) through std::hash and then again.
    size_t operator()(std::string_view key) const {
      return absl::Hash<absl::string_view>{}(absl::string_view(key.data(), key.size()));
    }
    size_t operator()(const Item* item) const { return (*this)(key_of(item)); }
  };
  struct Eq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return key_of(a) == key_of(b);
    }
  };
  using Table = cmx::FlatHashSet<Item*, Hash, Eq>;

 public:
  // A key and its latest item; `second` may be pointed at another item of
  // the same key. The view lives as long as the item keeps its key.
  struct Entry {
    std::string_view first;
    Item*& second;
  };
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Entry;
    struct Arrow {
      Entry entry;
      Entry* operator->() { return &entry; }
    };
    iterator() = default;
    Entry operator*() const {
      // The table's slots are its own (not const) storage, and the item
      // put there keeps the key the slot was placed by.
      Item*& slot = const_cast<Item*&>(*it_);
      return Entry{key_of(slot), slot};
    }
    Arrow operator->() const { return Arrow{**this}; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++it_;
      return was;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }

   private:
    friend class KeyMap;
    explicit iterator(Table::const_iterator it) : it_(it) {}
    Table::const_iterator it_;
  };
  using const_iterator = iterator;

  iterator begin() const { return iterator(table_.begin()); }
  iterator end() const { return iterator(table_.end()); }
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  void clear() { table_.clear(); }
  void reserve(size_t count) { table_.reserve(count); }
  void prefetch(std::string_view key) const { table_.prefetch(key); }

  iterator find(std::string_view key) const { return iterator(table_.find(key)); }
  // Adds `item` under its own key, which equals `key`, unless the key has an
  // entry; returns the entry and whether it was added.
  std::pair<iterator, bool> try_emplace(std::string_view key, Item* item) {
    table_.reserve(table_.size() + 1);  // no growth from here on
    bool added = false;
    auto it = table_.lazy_emplace(key, [&](const auto& construct) {
      added = true;
      construct(item);
    });
    return {iterator(it), added};
  }
  // Points the key's entry at `item` (of that key), adding it when missing.
  // Allocates nothing when the key has an entry.
  void insert_or_assign(std::string_view key, Item* item) {
    if (auto found = find(key); found != end()) {
      found->second = item;
      return;
    }
    try_emplace(key, item);
  }
  void erase(iterator it) { table_.erase(it.it_); }

 private:
  Table table_;
};

// A shared type: an array (list of items from `start`) or a map (latest item
// per key; older items of a key hang off its `left` chain). The key map is
// hashed; walks whose order shows go through sorted_entries.
struct Branch {
  TypeRef type_ref = TypeRef::kUnknown;
  Item* start = nullptr;
  KeyMap map;
  // Countable length of the live list items.
  uint64_t length = 0;
  // The item holding a nested type; null for roots and once collected.
  Item* item = nullptr;
  // Identity: the holding item's id for nested types, the name for roots.
  std::optional<ID> item_id;
  std::string root_name;
  // Set when the holding item was deleted and collected.
  bool collected = false;
  // Counts the items placed in this type and deleted from it: readers that
  // keep something derived from its entries compare it.
  uint64_t revision = 0;
  // The copies that undo and redo made of this type's items (Item::redone).
  cmx::FlatHashMap<const Item*, ID> redone_ids;
  // The same the other way, by ids: (copy client, copy clock, item client,
  // item clock) for every copy ever recorded, kept after it is forgotten,
  // so that finding what a copy was made from needs no walk along its key's
  // history. Ids, not pointers: an item recorded here may since be gone.
  absl::btree_set<std::tuple<uint64_t, uint32_t, uint64_t, uint32_t>> copy_sources;

  bool is_root() const { return !item_id.has_value(); }
  bool is_deleted() const { return collected || (item != nullptr && item->deleted); }
};

// The id an undo or redo re-created `item` as; none unless item.redone.
OptionalId redone_of(const Item& item);
// Records that id for an item of a type; may throw std::bad_alloc, with
// nothing changed.
void set_redone(Item& item, ID copy);
// Forgets it; allocates nothing.
void clear_redone(Item& item) noexcept;

// A map's entries (latest item per key) with keys in byte order.
std::vector<std::pair<std::string_view, Item*>> sorted_entries(const Branch& branch);

class StructStore {
 public:
  friend class Journal;
  using ClientStructs = std::vector<std::unique_ptr<Item>>;

  // Next clock of a client: the end of its last struct, 0 when unknown.
  uint32_t get_state(uint64_t client) const;
  StateVector state_vector() const;
  // The entries state_vector() would hold, without building it.
  size_t state_vector_size() const;
  // Appends a struct; its clock must be the client's state.
  void append(std::unique_ptr<Item> item);
  // Index of the struct holding `clock` in a client's list; the clock must lie
  // inside the list.
  static size_t find_index(const ClientStructs& structs, uint32_t clock);
  // The clock after a client's last struct, from its list (none: 0).
  static uint32_t state_of(const ClientStructs& structs) {
    return structs.empty() ? 0 : structs.back()->id.clock + structs.back()->length;
  }
  // The struct holding `id`, or null when the store has no such clock.
  Item* find(ID id) const;
  ClientStructs* client_structs(uint64_t client);
  const std::map<uint64_t, ClientStructs>& clients() const { return clients_; }
  // Every deleted clock range (deleted items and GC structs), merged: kept
  // as deletions happen, so reading it costs nothing, unless memory ran out
  // while keeping it; then the first reader rebuilds it (and may throw
  // std::bad_alloc itself).
  const DeleteSet& delete_set() const;
  // Records clocks that became deleted (items deleted, GC structs made).
  void note_deleted(const DeleteSet& ds);
  // Memory ran out while noting deletions: the kept set is incomplete.
  void mark_delete_set_stale() { deleted_stale_.store(true, std::memory_order_release); }
  void note_deleted(uint64_t client, uint32_t clock, uint32_t len) { deleted_.insert_merged(client, clock, len); }
  // The same set found by walking every struct, for checks.
  DeleteSet scan_delete_set() const;

 private:
  std::map<uint64_t, ClientStructs> clients_;
  // Rebuilt by readers that may run at once, so behind its own lock.
  mutable DeleteSet deleted_;
  mutable std::atomic<bool> deleted_stale_ = false;
  mutable std::mutex rebuild_;
};

// The items of `copy`'s type and key that an undo or redo re-created at one
// of its clocks (redone_of lies within it), among those `store` still holds.
std::vector<Item*> copy_sources_of(const Item& copy, const StructStore& store);

// Appends the deleted clock ranges (deleted items and GC structs, neighbours
// joined) of one client's structs to `ds`.
void add_deleted_ranges(DeleteSet& ds, uint64_t client, const StructStore::ClientStructs& structs);

// Splits `item` at `diff` (0 < diff < length): the item keeps the first
// `diff` clocks, the returned new item the rest; the caller places it in the
// store right after `item`, having made room for it first
// (make_room_for_one): the new half is linked already and must not be lost.
// `keep_storage`: the left half keeps room for the whole item's values, so
// that joining the halves again allocates nothing.
std::unique_ptr<Item> split_item(Item* item, uint32_t diff, bool keep_storage = false);

// Grows a client's list ahead of an insert, so that the insert cannot fail.
void make_room_for_one(StructStore::ClientStructs& structs);

// Tries to merge structs[pos] into its left neighbours, as far as they merge;
// removes merged structs and returns how many were removed.
size_t try_merge_with_lefts(StructStore::ClientStructs& structs, size_t pos);

}  // namespace cmx::crdt
