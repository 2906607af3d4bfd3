// The queue of peers' updates that wait for predecessors, indexed by the
// clocks each waits for: per client, the clock whose arrival lets more of
// its structs integrate, and where the clocks it deletes begin. After an
// integration only the entries whose awaited clock arrived are looked at
// again, so neither a long queue nor a long chain of waiting updates is
// walked for every update that concerns little of it. The blocks of the
// entries are indexed by the clocks they cover, and the entries by their
// bytes, so that the checks of an arriving update read only what it touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/btree_set.h"
#include "collab/held_blocks.h"
#include "collab/remote_plan.h"
#include "crdt/crdt.h"

namespace cmx::session {

// Most bytes of queued updates that are also kept decoded: a decoded update
// takes several times its bytes, and the bytes alone are bounded by the
// collaboration limit; past this, entries are decoded again when tried.
inline constexpr uint64_t kMaxDecodedPendingBytes = uint64_t{8} << 20;

// An update queued in another form than the peer sent (see
// queued_form): what tells the sent bytes again.
struct SentForm {
  size_t hash = 0;    // of the sent bytes
  uint64_t size = 0;  // of the sent bytes
  // The leading bytes both forms share (the structs; the delete set follows).
  uint64_t shared = 0;
};

struct PendingUpdate {
  // The update as queued: as sent, or with deletions the replica held
  // already left out of its delete set (then `sent` is set).
  std::vector<uint8_t> bytes;
  // Empty: nothing of the update itself waits (it was queued because other
  // structs wait); it is tried after every integration.
  collab::UpdateWaits waits;
  // The bytes decoded and checked against this replica, when kept.
  std::shared_ptr<const crdt::Update> decoded;
  std::optional<SentForm> sent;
};

// A waiting update as the queue keeps it: the bytes `sent`, but for the
// ranges of their delete set that its decoding against the replica left out
// or that `deleted` (what the replica holds deleted now) covers, the delete
// set written anew after the blocks as sent. A peer's per-edit updates each
// repeat the whole delete set of its document, so that a long wait would
// otherwise fill the queue's bytes with copies of it; `decoded` loses the
// same ranges, since the queue counts it by the bytes kept. An update not
// decoded from bytes is kept as sent.
PendingUpdate queued_form(std::span<const uint8_t> sent, std::shared_ptr<crdt::Update> decoded,
                          collab::UpdateWaits waits, const crdt::DeleteSet& deleted);

class PendingUpdateQueue {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The bytes of all entries, saturating.
  uint64_t total_bytes() const { return total_bytes_; }

  // Appends an entry (its decoded form dropped past the decoded limit);
  // returns its number (entries keep arrival order).
  uint64_t push(PendingUpdate update);
  // Removes the first entry that was sent as `bytes`; whether there was one.
  bool remove_equal(std::span<const uint8_t> bytes);
  // The same, handing back its number and the entry, for put_back.
  std::optional<std::pair<uint64_t, PendingUpdate>> take_equal(std::span<const uint8_t> bytes);
  // Files a taken entry again as it was, in its place in arrival order.
  void put_back(uint64_t number, PendingUpdate entry);
  void remove(uint64_t number);
  std::optional<PendingUpdate> take(uint64_t number);
  // Files an entry again under what it waits for now.
  void reindex(uint64_t number, collab::UpdateWaits waits);
  void clear();

  const PendingUpdate* find(uint64_t number) const;
  // Entry numbers in arrival order.
  std::vector<uint64_t> numbers() const;
  // The entries whose structs may integrate further at the state `live`
  // (an awaited clock arrived), and those that wait on nothing of their own.
  std::set<uint64_t> due(const crdt::StateVector& live) const;
  // The entries that wait to delete clocks of which some arrived by `live`:
  // taken out of that index until they are filed again (reindex), so that
  // a chain of arrivals hands each out once.
  std::set<uint64_t> take_deletions_due(const crdt::StateVector& live);
  // Whether some entry waits to delete clocks of which some arrived by `live`.
  bool deletions_due(const crdt::StateVector& live) const;

  // The entries whose structs wait for a clock of `client` from `from` up
  // to `to` (excluded).
  std::set<uint64_t> waiting_on(uint64_t client, uint32_t from, uint64_t to) const;
  // Clocks [from, to) of a client.
  struct ClockRange {
    uint64_t client = 0;
    uint32_t from = 0;
    uint64_t to = 0;
  };
  // The entries that may follow in an update that brings `brought`: those
  // waiting on a clock it brings, then those waiting on a clock that those
  // bring, and so on (the clocks of an entry kept as bytes are its runs).
  std::set<uint64_t> released_by(std::vector<ClockRange> brought) const;

  // A kept block of an entry covering `id` whose clocks reach past `state`
  // (see collab::HeldBlocks), or none.
  const crdt::Block* find_kept_block(crdt::ID id, uint32_t state) const;
  // The entries kept as bytes only with a run of blocks of `id.client` that
  // spans its clock, in arrival order.
  std::vector<uint64_t> bytes_only_spanning(crdt::ID id) const;

 private:
  // client -> (clock, entry): entries awaiting that client's clock
  using ClockIndex = std::map<uint64_t, std::set<std::pair<uint32_t, uint64_t>>>;

  // Adds an entry under `number`; one past the decoded limit, or without
  // its decoded form, has its runs of blocks filed from `spans`.
  void file(uint64_t number, PendingUpdate update, std::shared_ptr<const crdt::Update> spans);
  void unindex(uint64_t number, const PendingUpdate& entry);
  void index(uint64_t number, const PendingUpdate& entry);
  void index_blocks(const crdt::Update& update);
  void index_spans(uint64_t number, const crdt::Update& update);
  void unindex_blocks(uint64_t number, const PendingUpdate& entry);
  void unfile_by_bytes(uint64_t number, const PendingUpdate& entry);

  std::map<uint64_t, PendingUpdate> entries_;
  // Per client, the kept blocks by start clock (several entries may carry
  // the same clocks, cut into blocks differently) and their lengths: a look
  // walks back from its clock no further than the longest.
  struct ClientBlocks {
    absl::btree_multimap<uint32_t, const crdt::Block*> starts;
    absl::btree_multiset<uint32_t> lengths;
  };
  std::map<uint64_t, ClientBlocks> blocks_;
  // Per client, the runs of contiguous blocks with content of the entries
  // past the decoded limit, by first clock, and their widths: a skip ends a
  // run, so that one entry's blocks far apart do not span what lies between.
  struct Span {
    uint64_t end = 0;
    uint64_t number = 0;
  };
  struct ClientSpans {
    absl::btree_multimap<uint32_t, Span> starts;
    absl::btree_multiset<uint64_t> widths;
  };
  std::map<uint64_t, ClientSpans> bytes_only_;
  // entry -> (client, first clock) of its spans.
  std::map<uint64_t, std::vector<std::pair<uint64_t, uint32_t>>> bytes_only_spans_;
  // A hash of the bytes as sent -> entry.
  std::multimap<size_t, uint64_t> by_bytes_;
  ClockIndex structs_;
  ClockIndex deletions_;
  std::set<uint64_t> unindexed_;
  uint64_t next_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t decoded_bytes_ = 0;
};

// The blocks of a queue's entries that the live document, at state `live`,
// lacks. An entry kept as bytes only is decoded when a clock its blocks
// span is looked for, once for the finder's life; the queue must not change
// meanwhile.
class QueuedBlockFinder final : public collab::HeldBlocks {
 public:
  QueuedBlockFinder(const PendingUpdateQueue& queue, crdt::StateVector live)
      : queue_(queue), live_(std::move(live)) {}
  const crdt::Block* find(crdt::ID id) const override;

 private:
  const PendingUpdateQueue& queue_;
  crdt::StateVector live_;
  // The entries kept as bytes only that were decoded here (none: they fail).
  mutable std::map<uint64_t, std::optional<crdt::Update>> decoded_;
};

}  // namespace cmx::session
