// The queue of peers' updates that wait for predecessors, indexed by the
// clients whose clocks each waits for (to integrate or to delete). After an
// integration only the entries waiting on a client whose state moved are
// looked at again, so a long queue is not walked for every update that
// concerns none of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "collab/remote_plan.h"
#include "crdt/crdt.h"

namespace cmx::session {

struct PendingUpdate {
  std::vector<uint8_t> bytes;
  // Empty: nothing of the update itself waits (it was queued because other
  // structs wait); it is tried after every integration.
  collab::UpdateWaits waits;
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
  void reindex(uint64_t number, collab::UpdateWaits waits);
  void clear();

  const PendingUpdate* find(uint64_t number) const;
  // Entry numbers in arrival order.
  std::vector<uint64_t> numbers() const;
  // The entries that wait on a client whose state moved between `from` and
  // `to` (the caller asks each whether it can progress now), and those that
  // wait on nothing of their own.
  std::set<uint64_t> due(const crdt::StateVector& from, const crdt::StateVector& to) const;

 private:
  void unindex(uint64_t number, const PendingUpdate& entry);
  void index(uint64_t number, const PendingUpdate& entry);

  std::map<uint64_t, PendingUpdate> entries_;
  // client -> the entries that wait on it
  std::map<uint64_t, std::set<uint64_t>> waiting_;
  std::set<uint64_t> unindexed_;
  uint64_t next_ = 0;
  uint64_t total_bytes_ = 0;
};

}  // namespace cmx::session
