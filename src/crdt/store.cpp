// Struct store, item splitting and merging.
#include "crdt/store.h"

#include <algorithm>
#include <new>

#include "base/result.h"

namespace cmx::crdt {

// An unknown client has state 0, which is also the clock its first appended struct must have.
uint32_t StructStore::get_state(uint64_t client) const {
  auto found = clients_.find(client);
  return found == clients_.end() ? 0 : state_of(found->second);
}

StateVector StructStore::state_vector() const {
  // Taken for every transaction: the clients come in order, so each entry
  // is appended where it belongs.
  StateVector sv;
  sv.clocks_.reserve(clients_.size());
  for (const auto& [client, structs] : clients_) {
    // An entry is the clock after the last struct: one at clock 7 with length 3 gives 10. Clients
    // with an empty list are left out.
    if (!structs.empty()) sv.clocks_.emplace_back(client, structs.back()->id.clock + structs.back()->length);
  }
  return sv;
}

// Counts the entries state_vector would have, without building it, so both must skip empty lists
// alike.
size_t StructStore::state_vector_size() const {
  size_t entries = 0;
  for (const auto& [client, structs] : clients_) entries += structs.empty() ? 0 : 1;
  return entries;
}

// Keeps each client's clocks free of gaps and overlaps, which find_index and the summed ranges in
// add_deleted_ranges rely on: after a struct at clock 4 with length 2, only clock 6 is accepted.
void StructStore::append(std::unique_ptr<Item> item) {
  auto& structs = clients_[item->id.client];
  if (item->id.clock != (structs.empty() ? 0 : structs.back()->id.clock + structs.back()->length)) {
    fail_invariant("struct appended out of clock order");
  }
  structs.push_back(std::move(item));
}

// Returns the index of the struct that covers the clock, not necessarily one that starts there.
// The clock must lie within the client's structs; callers unsure of that check first, as find
// does.
size_t StructStore::find_index(const ClientStructs& structs, uint32_t clock) {
  // A client's structs mostly cover one clock each: the index where the
  // clock would lie if they all did is tried first, so that a search in a
  // large store reads one or two structs instead of one per halving.
  auto first = structs.begin();
  auto last = structs.end();
  if (!structs.empty()) {
    const Item& back = *structs.back();
    const uint64_t end = uint64_t{back.id.clock} + back.length;
    if (clock < end) {
      // Scales the clock to an index. With structs at clocks 0 (length 10), 10, 11 and 12, the end
      // is 13 and clock 11 gives 11 * 3 / 12 = 2, a hit. Clock 10 also gives 2, which starts too
      // late, so only the first two are searched. The max avoids dividing by zero when the end is
      // 1.
      const size_t guess = static_cast<size_t>(uint64_t{clock} * (structs.size() - 1) / std::max<uint64_t>(end - 1, 1));
      const Item& probe = *structs[guess];
      if (probe.id.clock <= clock && uint64_t{clock} < uint64_t{probe.id.clock} + probe.length) return guess;
      if (probe.id.clock > clock) {
        last = structs.begin() + static_cast<std::ptrdiff_t>(guess);
      } else {
        first = structs.begin() + static_cast<std::ptrdiff_t>(guess) + 1;
      }
    }
  }
  // Finds the first struct that starts after the clock; the one before it is the candidate. A
  // clock past the end skips the guess and is caught by the check below.
  auto it = std::upper_bound(first, last, clock,
                             [](uint32_t c, const std::unique_ptr<Item>& s) { return c < s->id.clock; });
  if (it == structs.begin()) fail_invariant("clock before the first struct");
  const size_t idx = static_cast<size_t>(it - structs.begin()) - 1;
  const Item& found = *structs[idx];
  if (uint64_t{clock} >= uint64_t{found.id.clock} + found.length) fail_invariant("clock beyond the store");
  return idx;
}

// Null for an unknown client or a clock not reached yet. Otherwise the result may start before the
// id, so a caller that needs an exact start must compare clocks.
Item* StructStore::find(ID id) const {
  auto found = clients_.find(id.client);
  if (found == clients_.end() || found->second.empty()) return nullptr;
  const auto& structs = found->second;
  const Item& last = *structs.back();
  if (uint64_t{id.clock} >= uint64_t{last.id.clock} + last.length) return nullptr;
  return structs[find_index(structs, id.clock)].get();
}

// The flag on the item spares a map lookup for items never re-created, and must be set exactly
// when the parent's redone_ids has an entry: at() throws if it is missing.
OptionalId redone_of(const Item& item) {
  if (!item.redone) return {};
  return item.parent->redone_ids.at(&item);
}

// Records the link both ways: redone_ids leads from item to copy, copy_sources from copy to item,
// ordered by the copy's id. Setting a second copy replaces the first in redone_ids but leaves the
// older tuple in copy_sources, so readers of that set must check it against redone_ids.
void set_redone(Item& item, ID copy) {
  if (item.parent == nullptr) fail_invariant("only an item of a type is re-created");
  Branch& parent = *item.parent;
  const auto [at, added] = parent.copy_sources.insert({copy.client, copy.clock, item.id.client, item.id.clock});
  try {
    parent.redone_ids.insert_or_assign(&item, copy);
  } catch (...) {
    // Only a tuple added by this call is removed; one that was there before stays.
    if (added) parent.copy_sources.erase(at);
    throw;
  }
  // Set last, so the flag never promises an entry that could not be stored.
  item.redone = true;
}

// Finds the items whose current copy id falls inside `copy`. A copy at clock 20 with length 5
// considers the tuples for clocks 20 to 24, since merging may have put several copies into one
// item. Tuples are only hints: those overtaken by a later change are skipped.
std::vector<Item*> copy_sources_of(const Item& copy, const StructStore& store) {
  std::vector<Item*> out;
  if (copy.parent == nullptr) return out;
  const Branch& parent = *copy.parent;
  const uint64_t client = copy.id.client;
  const uint64_t end = uint64_t{copy.id.clock} + copy.length;
  for (auto at = parent.copy_sources.lower_bound({client, copy.id.clock, 0, 0});
       at != parent.copy_sources.end() && std::get<0>(*at) == client && std::get<1>(*at) < end; ++at) {
    Item* source = store.find(ID{std::get<2>(*at), std::get<3>(*at)});
    // The store returns whichever struct covers the clock, so a source since merged into its left
    // neighbour shows up with an earlier start and is passed over.
    if (source == nullptr || source->kind != StructKind::kItem || source->parent != &parent ||
        source->id.clock != std::get<3>(*at) || !(source->parent_sub == copy.parent_sub)) {
      continue;
    }
    const OptionalId redone = redone_of(*source);
    // Accepts the source only if its present copy is in range. Two tuples can name the same source
    // at different clocks, hence the search for duplicates.
    if (redone && (*redone).client == client && (*redone).clock >= copy.id.clock && (*redone).clock < end &&
        std::find(out.begin(), out.end(), source) == out.end()) {
      out.push_back(source);
    }
  }
  return out;
}

// Leaves the tuple in copy_sources; copy_sources_of ignores it because the source no longer has a
// copy id.
void clear_redone(Item& item) noexcept {
  if (!item.redone) return;
  item.parent->redone_ids.erase(&item);
  item.redone = false;
}

namespace {

// A key's first 16 bytes as two big-endian words, zero-padded: comparing
// the words, then the lengths where both keys fit, orders keys as their
// bytes do, without comparing strings. A cell key fits in 13 bytes.
struct PackedKey {
  uint64_t high = 0;
  uint64_t low = 0;
  std::pair<std::string_view, Item*> entry;
};

uint64_t big_endian_word(const char* bytes, size_t size) {
  uint64_t word = 0;
  // Bytes past the end count as zero, so "B7" becomes 0x4237000000000000. The unsigned cast keeps
  // bytes above 0x7f from being sign-extended and sorting wrongly.
  for (size_t i = 0; i < 8; ++i) word = (word << 8) | (i < size ? static_cast<unsigned char>(bytes[i]) : 0u);
  return word;
}

PackedKey pack_key(std::string_view key, Item* item) {
  const size_t size = key.size();
  // The second word is read only for keys longer than 8 bytes; for shorter ones the pointer would
  // pass the key's end and size - 8 would wrap.
  return PackedKey{big_endian_word(key.data(), size), size > 8 ? big_endian_word(key.data() + 8, size - 8) : 0,
                   {key, item}};
}

bool packed_less(const PackedKey& a, const PackedKey& b) {
  if (a.high != b.high) return a.high < b.high;
  if (a.low != b.low) return a.low < b.low;
  const std::string_view x = a.entry.first;
  const std::string_view y = b.entry.first;
  // Equal first 16 bytes: a key that fits is the shorter one's prefix.
  if (x.size() <= 16 && y.size() <= 16) return x.size() < y.size();
  return x < y;
}

}  // namespace

// The order depends only on the keys, not on how the map iterates. The returned views do not own
// their text, so use them before the map changes.
std::vector<std::pair<std::string_view, Item*>> sorted_entries(const Branch& branch) {
  std::vector<PackedKey> packed;
  packed.reserve(branch.map.size());
  for (const auto& [key, item] : branch.map) packed.push_back(pack_key(key, item));
  std::sort(packed.begin(), packed.end(), packed_less);
  std::vector<std::pair<std::string_view, Item*>> entries;
  entries.reserve(packed.size());
  for (const PackedKey& key : packed) entries.push_back(key.entry);
  return entries;
}

// Unlike append, a lookup here never creates a list for an unknown client.
StructStore::ClientStructs* StructStore::client_structs(uint64_t client) {
  auto found = clients_.find(client);
  return found == clients_.end() ? nullptr : &found->second;
}

// Joins neighbouring deleted structs into one range: deleted structs at clocks 3 (length 2) and 5
// (length 1) become a single range from 3 of length 3. The loop header has no increment because
// both paths advance idx.
void add_deleted_ranges(DeleteSet& ds, uint64_t client, const StructStore::ClientStructs& structs) {
  for (size_t idx = 0; idx < structs.size();) {
    const Item& first = *structs[idx];
    if (!first.is_deleted()) {
      ++idx;
      continue;
    }
    uint32_t len = first.length;
    for (++idx; idx < structs.size() && structs[idx]->is_deleted(); ++idx) len += structs[idx]->length;
    ds.add(client, first.id.clock, len);
  }
}

DeleteSet StructStore::scan_delete_set() const {
  DeleteSet ds;
  for (const auto& [client, structs] : clients_) add_deleted_ranges(ds, client, structs);
  return ds;
}

void StructStore::note_deleted(const DeleteSet& ds) { deleted_.insert_merged(ds); }

// Rebuilds the set on first use after it went stale. The acquire load pairs with the release
// store, so a thread that sees the flag down also sees the finished set. The second check, under
// the lock, keeps waiting threads from scanning again. If the scan throws, the flag stays up and
// the next call retries.
const DeleteSet& StructStore::delete_set() const {
  if (deleted_stale_.load(std::memory_order_acquire)) {
    std::lock_guard lock(rebuild_);
    if (deleted_stale_.load(std::memory_order_relaxed)) {
      deleted_ = scan_delete_set();
      deleted_stale_.store(false, std::memory_order_release);
    }
  }
  return deleted_;
}

// Afterwards one struct can be added without allocating. Growth doubles, so repeated calls do not
// reallocate each time: a full list of 8 gets room for 16.
void make_room_for_one(StructStore::ClientStructs& structs) {
  if (structs.size() == structs.capacity()) structs.reserve(std::max<size_t>(8, structs.size() * 2));
}

// Cuts the item at `diff`, which must lie strictly between 0 and its length. An item at clock 10
// with length 5 cut at 2 keeps 10 and 11, and the right half gets 12 to 14 with origin 11. The
// neighbours already point at the returned half, so the caller must keep it alive and put it in
// the store right after the left one.
std::unique_ptr<Item> split_item(Item* item, uint32_t diff, bool keep_storage) {
  auto right = std::make_unique<Item>();
  right->id = ID{item->id.client, item->id.clock + diff};
  right->length = item->length - diff;
  right->kind = item->kind;
  right->deleted = item->deleted;
  right->keep = item->keep;
  // The other kinds are handled as bare clock ranges, with no neighbours or content to divide.
  if (item->kind == StructKind::kItem) {
    right->parent = item->parent;
    // Room for the right half's copy id, taken while nothing has changed:
    // recording it below cannot fail.
    if (item->redone) item->parent->redone_ids.reserve(item->parent->redone_ids.size() + 1);
    right->left = item;
    // The origin is the left half's last clock and the right origin is shared, which is what
    // merge_items requires to join the halves again.
    right->origin = ID{item->id.client, item->id.clock + diff - 1};
    right->right = item->right;
    right->right_origin = item->right_origin;
    right->parent_sub = item->parent_sub;
    right->content.kind = item->content.kind;
    if (item->content.kind == ContentKind::kAny) {
      auto& values = item->content.values;
      // There is one value per clock, so the cut in the values is at the same offset as the cut in
      // the clocks.
      right->content.values.assign(std::make_move_iterator(values.begin() + diff),
                                   std::make_move_iterator(values.end()));
      values.erase(values.begin() + diff, values.end());
      // A left half keeps the whole item's storage: splits that walk along
      // a long item would otherwise hold it once per half. Only a saving:
      // when memory is too short for it, the storage stays.
      if (!keep_storage && values.capacity() > 2 * values.size()) {
        try {
          values.shrink_to_fit();
        } catch (const std::bad_alloc&) {
        }
      }
    } else if (item->content.kind == ContentKind::kType) {
      fail_invariant("a shared type item cannot be split");
    }
    if (item->redone) {
      const ID copy = *redone_of(*item);
      // The copy's clocks run parallel to the item's: with a copy at clock 40 and a cut at 2, the
      // right half's copy starts at 42, while the left half keeps 40.
      set_redone(*right, ID{copy.client, copy.clock + diff});
    }
    item->right = right.get();
    if (right->right != nullptr) right->right->left = right.get();
    // The map points at the last item in a key's chain, so a right half with nothing after it
    // takes the entry over from the left.
    if (right->parent_sub && right->right == nullptr) {
      right->parent->map.insert_or_assign(*right->parent_sub, right.get());
    }
  }
  item->length = diff;
  return right;
}

namespace {

// Joins `right` onto `left` if nothing would be lost by it, and says whether it did. The caller
// must pass neighbours from one client's list, then repoint the map entry and drop the right
// struct, which this leaves in place.
bool merge_items(Item* left, Item* right) {
  if (left->kind != right->kind) return false;
  if (left->kind != StructKind::kItem) {
    left->length += right->length;
    return true;
  }
  // Neighbours by clock must also be neighbours in the document, with nothing inserted between
  // them. An item with a copy id stays separate, because that id is recorded against the item
  // itself.
  const bool mergeable =
      right->origin == OptionalId(left->last_id()) && left->right == right &&
      left->right_origin == right->right_origin && left->id.client == right->id.client &&
      left->id.clock + left->length == right->id.clock && left->deleted == right->deleted &&
      !left->redone && !right->redone && left->content.kind == right->content.kind &&
      left->content.kind != ContentKind::kType;
  if (!mergeable) return false;
  if (left->content.kind == ContentKind::kAny) {
    // Room first: nothing of either item changes unless the merge completes.
    auto& values = right->content.values;
    left->content.values.reserve(left->content.values.size() + values.size());
    left->content.values.insert(left->content.values.end(), std::make_move_iterator(values.begin()),
                                std::make_move_iterator(values.end()));
  }
  // Protection of either half carries over to the whole.
  if (right->keep) left->keep = true;
  left->right = right->right;
  if (left->right != nullptr) left->right->left = left;
  left->length += right->length;
  return true;
}

}  // namespace

// Merges the struct at `pos` leftwards as far as it will go and returns how many structs left the
// list, so callers must adjust later indices. If 5 merges into 4 and then 3, idx ends at 3,
// entries 4 and 5 are erased and 2 is returned.
size_t try_merge_with_lefts(StructStore::ClientStructs& structs, size_t pos) {
  size_t idx = pos;
  // Merged structs leave the list even when a later merge runs out of
  // memory: each is already part of its left neighbour.
  auto drop_merged = [&] {
    const size_t merged = pos - idx;
    if (merged > 0) {
      structs.erase(structs.begin() + static_cast<std::ptrdiff_t>(pos + 1 - merged),
                    structs.begin() + static_cast<std::ptrdiff_t>(pos + 1));
    }
    return merged;
  };
  Item* right = structs[pos].get();
  try {
    while (idx > 0) {
      Item* left = structs[idx - 1].get();
      // The deletion check comes first because merge_items compares it only for items, not for the
      // other kinds.
      if (left->is_deleted() != right->is_deleted() || !merge_items(left, right)) break;
      if (right->kind == StructKind::kItem && right->parent_sub) {
        auto found = right->parent->map.find(*right->parent_sub);
        // The map entry must move to the left item before the erase frees the right one, or it
        // would dangle.
        if (found != right->parent->map.end() && found->second == right) found->second = left;
      }
      right = left;
      --idx;
    }
  } catch (const std::bad_alloc&) {
    // The merge that failed changed nothing and idx has not counted it, so only completed merges
    // are dropped.
    drop_merged();
    throw;
  }
  return drop_merged();
}

}  // namespace cmx::crdt
