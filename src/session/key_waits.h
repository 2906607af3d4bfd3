// The queued updates whose deletion of a required key's live entry waits for
// a new entry of that key, filed by the key and by the entry the deletion
// removes. An integration hands in the keys it wrote (read from the structs
// past the state last looked at), and only the entries filed under those
// keys whose removed entry is no longer the live one come out: the look
// costs what arrived, and an entry is tried again only when its key's live
// entry changed, however many entries wait on the same key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "collab/held_deletions.h"
#include "crdt/crdt.h"

namespace cmx::session {

class KeyWaits {
 public:
  // The live entry of a key now, or none.
  using LiveEntry = std::function<std::optional<crdt::ID>(const collab::RequiredKey&)>;

  bool empty() const { return filed_.empty(); }
  void file(uint64_t number, const std::vector<collab::HeldKey>& keys);
  // Allocates nothing, so that an unwinding push can call it.
  void unfile(uint64_t number, const std::vector<collab::HeldKey>& keys) noexcept;
  // The entries filed under a key of `written` (sorted) whose removed entry
  // `live` no longer names as the key's live entry.
  std::set<uint64_t> released(const std::vector<collab::RequiredKey>& written, const LiveEntry& live) const;

  // The state up to which the document's structs were looked at for keys.
  const std::optional<crdt::StateVector>& seen() const { return seen_; }
  void note_seen(crdt::StateVector live) { seen_ = std::move(live); }
  void clear();

 private:
  using EntryId = std::pair<uint64_t, uint32_t>;
  std::map<collab::RequiredKey, std::map<EntryId, std::set<uint64_t>>> filed_;
  std::optional<crdt::StateVector> seen_;
};

}  // namespace cmx::session
