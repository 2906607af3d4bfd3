// Identifiers of the Yjs encoding: (client, clock) IDs, state vectors and
// delete sets with merged ranges. Read next: store.h.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/hash_tables.h"
#include "base/result.h"
#include "crdt/error.h"
#include "crdt/lib0.h"

namespace cmx::crdt {

// Client ids are below 2^53 (the integers a Yjs peer in JavaScript can hold).
inline constexpr uint64_t kMaxClientId = (uint64_t{1} << 53) - 1;
// The largest clock a replica gives its own items; peers refuse clocks above it.
inline constexpr uint32_t kMaxClock = 2147483647;

struct ID {
  uint64_t client = 0;
  uint32_t clock = 0;

  friend bool operator==(const ID&, const ID&) = default;
};

// An ID that may be absent, in 12 bytes (4-aligned) where std::optional<ID>
// takes 24: every item carries two of them. The presence flag is the top bit
// of the client's high word, which no client id reaches (kMaxClientId).
class OptionalId {
 public:
  OptionalId() = default;
  OptionalId(ID id)  // NOLINT: as std::optional converts
      : client_low_(static_cast<uint32_t>(id.client)),
        client_high_(static_cast<uint32_t>(id.client >> 32) | kPresent),
        clock_(id.clock) {}
  explicit operator bool() const { return (client_high_ & kPresent) != 0; }
  bool has_value() const { return (client_high_ & kPresent) != 0; }
  ID operator*() const { return ID{(uint64_t{client_high_ & ~kPresent} << 32) | client_low_, clock_}; }
  void reset() { *this = OptionalId(); }

  friend bool operator==(const OptionalId&, const OptionalId&) = default;

 private:
  static constexpr uint32_t kPresent = 0x80000000u;
  uint32_t client_low_ = 0;
  uint32_t client_high_ = 0;
  uint32_t clock_ = 0;
};
static_assert(sizeof(OptionalId) == 12);

// Next expected clock per client, held sorted by client (encoding and
// iteration never depend on hashing) in a small inline array: a document
// mostly knows one or two clients, and every transaction reads its state.
class StateVector {
 public:
  using Entry = std::pair<uint64_t, uint32_t>;
  using Entries = absl::InlinedVector<Entry, 2>;

  uint32_t get(uint64_t client) const {
    // A document mostly holds a client or two: those are read in place.
    if (clocks_.size() <= kScanned) {
      for (const Entry& entry : clocks_) {
        if (entry.first >= client) return entry.first == client ? entry.second : 0;
      }
      return 0;
    }
    return search(client);
  }
  bool contains(uint64_t client) const;
  // Inserts in place: for many clients in no order, StateVectorBuilder.
  void set(uint64_t client, uint32_t clock);
  const Entries& entries() const { return clocks_; }
  size_t size() const { return clocks_.size(); }
  bool empty() const { return clocks_.empty(); }

  friend bool operator==(const StateVector&, const StateVector&) = default;

 private:
  friend class StateVectorBuilder;
  friend class StructStore;
  static constexpr size_t kScanned = 4;
  uint32_t search(uint64_t client) const;
  Entries clocks_;
};

// Gathers the entries of a state vector read from a peer, in the order
// written (highest client first, as peers write them, or any other):
// linear in the entry count, duplicates found as they come.
class StateVectorBuilder {
 public:
  // False, with nothing added, when the client is there already.
  bool add(uint64_t client, uint32_t clock);
  // The clock of the entry added last, for readers that check a client
  // before its clock.
  void set_last_clock(uint32_t clock) { entries_.back().second = clock; }
  StateVector finish();

 private:
  StateVector::Entries entries_;
  // The clients seen, once they stopped coming in one order.
  cmx::FlatHashSet<uint64_t> seen_;
  bool ordered_ = true;
};

// Writes the entry count, then client and clock of each entry, highest client
// first.
void write_state_vector(Encoder& encoder, const StateVector& sv);
std::vector<uint8_t> encode_state_vector(const StateVector& sv);
// Reads a whole state vector: the count is checked against the bytes left
// (two per entry) before any entry is read; duplicate clients, client ids of
// 2^53 or more, clocks beyond kMaxClock and trailing bytes are refused.
Result<StateVector, CrdtError> decode_state_vector(std::span<const uint8_t> bytes);

struct DeleteRange {
  uint32_t clock;
  uint32_t len;

  friend bool operator==(const DeleteRange&, const DeleteRange&) = default;
};

// Deleted clock ranges per client, the clients in a small inline array: a
// transaction or an undo step mostly deletes one range of one client.
// `add` and `merge` append; `sort_and_merge` orders each client's ranges
// and joins overlapping or touching ones. Clients added out of order are
// put in their place at once while there are few of them, else gathered
// in any order (a client possibly twice) until sort_and_merge: the readers
// below require a sorted set.
class DeleteSet {
 public:
  using Ranges = absl::InlinedVector<DeleteRange, 1>;
  using Clients = absl::InlinedVector<std::pair<uint64_t, Ranges>, 1>;

  void add(uint64_t client, uint32_t clock, uint32_t len);
  // Room for `count` more ranges of `client`, ahead of adding them.
  void reserve(uint64_t client, size_t count);
  // Adds a range to a sorted, merged set and keeps it so: neighbours that
  // overlap or touch it join it.
  void insert_merged(uint64_t client, uint32_t clock, uint32_t len);
  // The same for every range of `other`, sorted or not.
  void insert_merged(const DeleteSet& other);
  // Adds every range of `other`; call sort_and_merge afterwards.
  void merge(const DeleteSet& other);
  void sort_and_merge();
  bool contains(ID id) const;  // requires sorted, merged ranges
  // Whether every clock of [clock, end) of `client` is in the set; requires
  // sorted, merged ranges.
  bool covers(uint64_t client, uint32_t clock, uint64_t end) const;
  bool empty() const { return clients_.empty(); }
  // Each client once, in client order.
  const Clients& clients() const;
  // A client's ranges, empty when it has none.
  std::span<const DeleteRange> ranges_of(uint64_t client) const;

  friend bool operator==(const DeleteSet&, const DeleteSet&) = default;

 private:
  // The client's entry, made where it belongs when missing.
  Ranges& ranges_for(uint64_t client);
  const Ranges* find(uint64_t client) const;
  Clients clients_;
  // Clients out of order or repeated, until sort_and_merge.
  bool loose_ = false;
};

// Client count, then per client (highest first) its id, range count, and
// clock and length of each range.
void write_delete_set(Encoder& encoder, const DeleteSet& ds);
// Reads a delete set written as above. Counts are checked against the bytes
// left before anything is reserved; client ids of 2^53 or more, empty ranges
// and ranges that end past kMaxClock are refused. The result is sorted and merged.
Result<DeleteSet, CrdtError> read_delete_set(Decoder& decoder);

// The walk under read_delete_set, with the same checks, for readers that keep
// the ranges elsewhere: `on_client(client, range_count)` once per client, then
// `on_range(client, clock, len)` per range; both return Result<void, CrdtError>.
template <typename OnClient, typename OnRange>
Result<void, CrdtError> walk_delete_set(Decoder& decoder, OnClient&& on_client, OnRange&& on_range) {
  CMX_ASSIGN_OR_RETURN(uint64_t clients, decoder.read_var_uint());
  // Each client needs at least two bytes (its id and its range count).
  if (clients > decoder.remaining() / 2) {
    return unexpected(CrdtError{CrdtErrorKind::kLengthExceedsPayload, clients, decoder.remaining()});
  }
  for (uint64_t client_idx = 0; client_idx < clients; ++client_idx) {
    CMX_ASSIGN_OR_RETURN(uint64_t client, decoder.read_var_uint());
    if (client > kMaxClientId) return unexpected(CrdtError{CrdtErrorKind::kClientIdTooLarge, client});
    CMX_ASSIGN_OR_RETURN(uint64_t ranges, decoder.read_var_uint());
    if (ranges > decoder.remaining() / 2) {
      return unexpected(CrdtError{CrdtErrorKind::kLengthExceedsPayload, ranges, decoder.remaining()});
    }
    CMX_TRY(on_client(client, ranges));
    for (uint64_t range_idx = 0; range_idx < ranges; ++range_idx) {
      CMX_ASSIGN_OR_RETURN(uint64_t clock, decoder.read_var_uint());
      CMX_ASSIGN_OR_RETURN(uint64_t len, decoder.read_var_uint());
      if (len == 0) return unexpected(CrdtError{CrdtErrorKind::kEmptyDeleteRange});
      // A range ends, like a client's state, at kMaxClock at the latest.
      if (clock > kMaxClock || len > kMaxClock - clock) {
        return unexpected(CrdtError{CrdtErrorKind::kClockTooLarge, clock});
      }
      CMX_TRY(on_range(client, static_cast<uint32_t>(clock), static_cast<uint32_t>(len)));
    }
  }
  return {};
}

}  // namespace cmx::crdt
