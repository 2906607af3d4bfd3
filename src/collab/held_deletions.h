// Deletions of a peer's update that would leave a key the projection
// requires without an entry. A peer that overwrites such a key deletes the
// old entry in that update, and again in each later one (an update carries
// its document's whole delete set); when the entry that replaces it has not
// arrived (it waits for a predecessor, or comes in another peer's update
// still on its way), taking the deletion at once leaves a document no
// projection reads, and the update would be refused although every order of
// delivery ends in a valid document. So the deletion waits, filed under the
// key whose new entry it waits for.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "crdt/crdt.h"

namespace cmx::collab {

// A required key of a map: the workbook metadata's, or a sheet map's (named
// by the item that holds the sheet, the same in every replica).
struct RequiredKey {
  std::optional<crdt::ID> sheet;  // none: the workbook metadata
  std::string key;
  friend bool operator==(const RequiredKey&, const RequiredKey&) = default;
  friend std::strong_ordering operator<=>(const RequiredKey& a, const RequiredKey& b) {
    auto id = [](const std::optional<crdt::ID>& s) {
      return s ? std::pair(s->client + 1, uint64_t{s->clock}) : std::pair(uint64_t{0}, uint64_t{0});
    };
    if (auto order = id(a.sheet) <=> id(b.sheet); order != 0) return order;
    return a.key <=> b.key;
  }
};

// A required key whose live entry, `entry`, a held deletion removes.
struct HeldKey {
  RequiredKey key;
  crdt::ID entry;
};

// What an update's application held back: the clocks, and the keys whose
// live entries they delete.
struct HeldDeletions {
  crdt::DeleteSet clocks;
  std::vector<HeldKey> keys;  // by key, each once
  bool empty() const { return keys.empty(); }
};

// The clocks of `deletions` that fall on the live entry of a required key of
// `doc`, and those keys. Reads the items the deletions cover that are not
// deleted already, as applying them does.
HeldDeletions required_entries_deleted(const crdt::Doc& doc, const crdt::DeleteSet& deletions);

// `deletions` without the clocks of `held`; both sorted and merged.
crdt::DeleteSet without_clocks(const crdt::DeleteSet& deletions, const crdt::DeleteSet& held);

// Applies `update` in `txn` as a peer does, its structs and then its
// deletions, but holds back the deletions that reach the live entry of a
// required key (the workbook metadata's keys, the required keys of every
// sheet map): they stay the update's, taken when it is applied again once a
// new entry of the key has arrived. Fails with the library's refusal.
Result<HeldDeletions, crdt::CrdtError> apply_holding_required_deletions(crdt::Transaction& txn, crdt::Update update);

// The required keys that items of `doc` past `since` (per client) are
// entries of, sorted, each once: the keys whose held deletions may now go.
// Reads only the items past `since`.
std::vector<RequiredKey> required_keys_written(const crdt::Doc& doc, const crdt::StateVector& since);

// The live entry of `key` in `doc`, or none.
std::optional<crdt::ID> live_required_entry(const crdt::Doc& doc, const RequiredKey& key);

}  // namespace cmx::collab
