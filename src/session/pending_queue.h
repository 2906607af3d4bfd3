// The queue of peers' updates that wait for predecessors, indexed by what
// each waits for: per client, the lowest clock whose arrival could let more
// of it integrate. After an integration only the entries whose clocks the
// live state has passed are tried again, so a long queue is not walked for
// every update that concerns none of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "crdt/crdt.h"

namespace cmx::session {

// (client, clock) pairs: the entry may progress once the client's state
// passes the clock.
using AwaitedClocks = std::vector<std::pair<uint64_t, uint32_t>>;

struct PendingUpdate {
  std::vector<uint8_t> bytes;
  // Empty: nothing of the update itself waits (it was queued because other
  // structs wait); it is tried after every integration.
  AwaitedClocks awaited;
};

class PendingUpdateQueue {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The bytes of all entries, saturating.
  uint64_t total_bytes() const { return total_bytes_; }

  // Appends an entry; returns its number (entries keep arrival order).
  uint64_t push(PendingUpdate update);
  // Removes the first entry whose bytes equal `bytes`; whether there was one.
  bool remove_equal(std::span<const uint8_t> bytes);
  void remove(uint64_t number);
  // Files an entry again under what it waits for now.
  void reindex(uint64_t number, AwaitedClocks awaited);
  void clear();

  const PendingUpdate* find(uint64_t number) const;
  // Entry numbers in arrival order.
  std::vector<uint64_t> numbers() const;
  // The entries the live state `state` may have unblocked (some awaited
  // clock passed) and those that wait on nothing of their own, in arrival
  // order.
  std::vector<uint64_t> due(const crdt::StateVector& state) const;

 private:
  void unindex(uint64_t number, const PendingUpdate& entry);
  void index(uint64_t number, const PendingUpdate& entry);

  std::map<uint64_t, PendingUpdate> entries_;
  // client -> (clock, entry number)
  std::map<uint64_t, std::set<std::pair<uint32_t, uint64_t>>> waiting_;
  std::set<uint64_t> unindexed_;
  uint64_t next_ = 0;
  uint64_t total_bytes_ = 0;
};

}  // namespace cmx::session
