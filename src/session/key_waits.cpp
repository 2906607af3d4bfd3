// The index of queued updates whose held deletion waits for a new entry of a required key.
#include "session/key_waits.h"

namespace cmx::session {

void KeyWaits::file(uint64_t number, const std::vector<collab::HeldKey>& keys) {
  // The numbers are a set, so filing the same number again under the same key and entry changes
  // nothing.
  for (const collab::HeldKey& held : keys) filed_[held.key][EntryId{held.entry.client, held.entry.clock}].insert(number);
}

void KeyWaits::unfile(uint64_t number, const std::vector<collab::HeldKey>& keys) noexcept {
  for (const collab::HeldKey& held : keys) {
    auto key = filed_.find(held.key);
    if (key == filed_.end()) continue;
    auto entry = key->second.find(EntryId{held.entry.client, held.entry.clock});
    if (entry != key->second.end()) {
      entry->second.erase(number);
      // Emptied levels are removed at once, here and below, because empty() looks at the outer map
      // alone and must be true when nothing waits.
      if (entry->second.empty()) key->second.erase(entry);
    }
    if (key->second.empty()) filed_.erase(key);
  }
}

std::set<uint64_t> KeyWaits::released(const std::vector<collab::RequiredKey>& written, const LiveEntry& live) const {
  std::set<uint64_t> out;
  for (const collab::RequiredKey& key : written) {
    auto found = filed_.find(key);
    if (found == filed_.end()) continue;
    const std::optional<crdt::ID> now = live(key);
    for (const auto& [removed, numbers] : found->second) {
      // A key with no live entry at all also lets its numbers out: the entry to be removed is no
      // longer the live one. The set joins numbers found under several keys.
      if (now && EntryId{now->client, now->clock} == removed) continue;
      out.insert(numbers.begin(), numbers.end());
    }
  }
  return out;
}

void KeyWaits::clear() {
  filed_.clear();
  seen_.reset();
}

}  // namespace cmx::session
