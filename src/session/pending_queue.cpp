// The queue of peers' updates waiting for predecessors, indexed by the clocks each one waits for.
#include "session/pending_queue.h"

#include <algorithm>
#include <limits>

#include "base/saturate.h"

namespace cmx::session {

namespace {

// The lowest clock per client of `waits`, for structs or deletions.
template <typename Waits, typename ClockOf>
std::map<uint64_t, uint32_t> lowest_clocks(const Waits& waits, ClockOf clock_of) {
  std::map<uint64_t, uint32_t> lowest;
  for (const auto& [client, wait] : waits) {
    const uint32_t clock = clock_of(wait);
    auto [at, inserted] = lowest.emplace(client, clock);
    if (!inserted) at->second = std::min(at->second, clock);
  }
  return lowest;
}

std::map<uint64_t, uint32_t> struct_clocks(const collab::UpdateWaits& waits) {
  return lowest_clocks(waits.structs, [](uint32_t clock) { return clock; });
}

std::map<uint64_t, uint32_t> deletion_clocks(const collab::UpdateWaits& waits) {
  return lowest_clocks(waits.deletions, [](const crdt::DeleteRange& range) { return range.clock; });
}

// The entries filed under a clock that `live` passed: a struct awaiting
// `clock` may integrate once the client's state exceeds it.
template <typename Index>
void collect_passed(const Index& index, const crdt::StateVector& live, std::set<uint64_t>& out) {
  for (const auto& [client, clock] : live.entries()) {
    auto found = index.find(client);
    if (found == index.end()) continue;
    for (const auto& [awaited, number] : found->second) {
      if (awaited >= clock) break;
      out.insert(number);
    }
  }
}

void erase_filed(std::map<uint64_t, std::set<std::pair<uint32_t, uint64_t>>>& index, uint64_t client, uint32_t clock,
                 uint64_t number) {
  auto found = index.find(client);
  if (found == index.end()) return;
  found->second.erase({clock, number});
  if (found->second.empty()) index.erase(found);
}

}  // namespace

void PendingUpdateQueue::index(uint64_t number, const PendingUpdate& entry) {
  if (entry.waits.empty()) {
    unindexed_.insert(number);
    return;
  }
  for (const auto& [client, clock] : struct_clocks(entry.waits)) structs_[client].emplace(clock, number);
  for (const auto& [client, clock] : deletion_clocks(entry.waits)) deletions_[client].emplace(clock, number);
}

void PendingUpdateQueue::unindex(uint64_t number, const PendingUpdate& entry) {
  unindexed_.erase(number);
  for (const auto& [client, clock] : struct_clocks(entry.waits)) erase_filed(structs_, client, clock, number);
  for (const auto& [client, clock] : deletion_clocks(entry.waits)) erase_filed(deletions_, client, clock, number);
}

uint64_t PendingUpdateQueue::push(PendingUpdate update) {
  const uint64_t number = next_++;
  total_bytes_ = saturating_add(total_bytes_, update.bytes.size());
  if (update.decoded && update.bytes.size() <= kMaxDecodedPendingBytes - decoded_bytes_) {
    decoded_bytes_ += update.bytes.size();
  } else {
    update.decoded.reset();
  }
  auto [at, inserted] = entries_.emplace(number, std::move(update));
  index(number, at->second);
  return number;
}

bool PendingUpdateQueue::remove_equal(std::span<const uint8_t> bytes) {
  for (const auto& [number, entry] : entries_) {
    if (std::equal(entry.bytes.begin(), entry.bytes.end(), bytes.begin(), bytes.end())) {
      remove(number);
      return true;
    }
  }
  return false;
}

void PendingUpdateQueue::remove(uint64_t number) {
  auto found = entries_.find(number);
  if (found == entries_.end()) return;
  unindex(number, found->second);
  if (found->second.decoded) decoded_bytes_ -= found->second.bytes.size();
  // Saturated totals are recounted.
  if (total_bytes_ == std::numeric_limits<uint64_t>::max()) {
    entries_.erase(found);
    total_bytes_ = 0;
    for (const auto& [n, entry] : entries_) total_bytes_ = saturating_add(total_bytes_, entry.bytes.size());
    return;
  }
  total_bytes_ -= found->second.bytes.size();
  entries_.erase(found);
}

void PendingUpdateQueue::reindex(uint64_t number, collab::UpdateWaits waits) {
  auto found = entries_.find(number);
  if (found == entries_.end()) return;
  unindex(number, found->second);
  found->second.waits = std::move(waits);
  index(number, found->second);
}

void PendingUpdateQueue::clear() {
  entries_.clear();
  structs_.clear();
  deletions_.clear();
  unindexed_.clear();
  total_bytes_ = 0;
  decoded_bytes_ = 0;
}

const PendingUpdate* PendingUpdateQueue::find(uint64_t number) const {
  auto found = entries_.find(number);
  return found == entries_.end() ? nullptr : &found->second;
}

std::vector<uint64_t> PendingUpdateQueue::numbers() const {
  std::vector<uint64_t> out;
  out.reserve(entries_.size());
  for (const auto& [number, entry] : entries_) out.push_back(number);
  return out;
}

std::set<uint64_t> PendingUpdateQueue::due(const crdt::StateVector& live) const {
  std::set<uint64_t> out(unindexed_.begin(), unindexed_.end());
  collect_passed(structs_, live, out);
  return out;
}

bool PendingUpdateQueue::deletions_due(const crdt::StateVector& live) const {
  std::set<uint64_t> out;
  collect_passed(deletions_, live, out);
  return !out.empty();
}

std::set<uint64_t> PendingUpdateQueue::take_deletions_due(const crdt::StateVector& live) {
  std::set<uint64_t> out;
  collect_passed(deletions_, live, out);
  for (uint64_t number : out) {
    for (const auto& [client, clock] : deletion_clocks(entries_.at(number).waits)) {
      erase_filed(deletions_, client, clock, number);
    }
  }
  return out;
}

}  // namespace cmx::session
