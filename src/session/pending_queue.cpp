#include "session/pending_queue.h"

#include <algorithm>
#include <limits>

namespace cmx::session {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

namespace {

// The clients an entry waits on, each once.
std::vector<uint64_t> waited_clients(const collab::UpdateWaits& waits) {
  std::vector<uint64_t> clients;
  for (const auto& [client, clock] : waits.structs) clients.push_back(client);
  for (const auto& [client, range] : waits.deletions) clients.push_back(client);
  std::sort(clients.begin(), clients.end());
  clients.erase(std::unique(clients.begin(), clients.end()), clients.end());
  return clients;
}

}  // namespace

void PendingUpdateQueue::index(uint64_t number, const PendingUpdate& entry) {
  if (entry.waits.empty()) {
    unindexed_.insert(number);
    return;
  }
  for (uint64_t client : waited_clients(entry.waits)) waiting_[client].insert(number);
}

void PendingUpdateQueue::unindex(uint64_t number, const PendingUpdate& entry) {
  unindexed_.erase(number);
  for (uint64_t client : waited_clients(entry.waits)) {
    auto found = waiting_.find(client);
    if (found == waiting_.end()) continue;
    found->second.erase(number);
    if (found->second.empty()) waiting_.erase(found);
  }
}

uint64_t PendingUpdateQueue::push(PendingUpdate update) {
  const uint64_t number = next_++;
  total_bytes_ = saturating_add(total_bytes_, update.bytes.size());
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
  waiting_.clear();
  unindexed_.clear();
  total_bytes_ = 0;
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

std::set<uint64_t> PendingUpdateQueue::due(const crdt::StateVector& from, const crdt::StateVector& to) const {
  std::set<uint64_t> out(unindexed_.begin(), unindexed_.end());
  for (const auto& [client, clock] : to.entries()) {
    if (clock <= from.get(client)) continue;
    auto found = waiting_.find(client);
    if (found != waiting_.end()) out.insert(found->second.begin(), found->second.end());
  }
  return out;
}

}  // namespace cmx::session
