// State vectors and delete sets.
#include "crdt/id.h"

#include <algorithm>

namespace cmx::crdt {

namespace {

// Keeps clocks per client and deleted clock ranges per client in flat arrays sorted by client,
// looked up by binary search, and converts both to and from their encoded bytes. State vectors
// being decoded are gathered in a builder that refuses repeated clients and sorts once at the end.
// Delete sets may be filled in any order: past a size limit a new client out of order makes the
// set loose, and sort_and_merge must then run before it is read. Queries also rely on each
// client's ranges being sorted and merged, which the loose flag does not track.
bool client_before(const StateVector::Entry& entry, uint64_t client) { return entry.first < client; }

}  // namespace

// An absent client yields 0, the same as one stored with clock 0; contains tells the two apart.
uint32_t StateVector::search(uint64_t client) const {
  auto found = std::lower_bound(clocks_.begin(), clocks_.end(), client, client_before);
  return found == clocks_.end() || found->first != client ? 0 : found->second;
}

bool StateVector::contains(uint64_t client) const {
  auto found = std::lower_bound(clocks_.begin(), clocks_.end(), client, client_before);
  return found != clocks_.end() && found->first == client;
}

void StateVector::set(uint64_t client, uint32_t clock) {
  // Clients arriving in ascending order are appended without a search. Past this branch the last
  // client is at or after the new one, so the search below lands on an entry.
  if (clocks_.empty() || clocks_.back().first < client) {
    clocks_.emplace_back(client, clock);
    return;
  }
  auto found = std::lower_bound(clocks_.begin(), clocks_.end(), client, client_before);
  if (found != clocks_.end() && found->first == client) {
    found->second = clock;
  } else {
    clocks_.insert(found, Entry{client, clock});
  }
}

// Returns false for a client already added and leaves the entries as they were. Duplicates are
// found by order alone while the order holds, which spares the hash set for input sorted either
// way.
bool StateVectorBuilder::add(uint64_t client, uint32_t clock) {
  // Clients that keep coming in one order (either) cannot repeat; the set
  // of those seen is built once the order breaks.
  if (ordered_ && entries_.size() >= 2) {
    // The first two entries fix the direction. After 9, 7, 5 a 6 breaks the descent, so 9, 7 and 5
    // go into the set and 6 is then accepted; a 7 instead would break it too and be refused by the
    // insert below. An equal client counts as a break, hence >= and <=.
    const bool descending = entries_[0].first > entries_[1].first;
    const uint64_t last = entries_.back().first;
    if (descending ? client >= last : client <= last) {
      ordered_ = false;
      seen_.reserve(entries_.size() + 1);
      for (const auto& entry : entries_) seen_.insert(entry.first);
    }
  } else if (ordered_ && entries_.size() == 1 && entries_[0].first == client) {
    return false;
  }
  if (!ordered_ && !seen_.insert(client).second) return false;
  entries_.emplace_back(client, clock);
  return true;
}

// Hands the gathered entries over, so the builder is spent afterwards. Clients are unique by now,
// so the pairs sort by client and the clock never decides.
StateVector StateVectorBuilder::finish() {
  StateVector sv;
  sv.clocks_ = std::move(entries_);
  std::sort(sv.clocks_.begin(), sv.clocks_.end());
  return sv;
}

void write_state_vector(Encoder& encoder, const StateVector& sv) {
  encoder.write_var_uint(sv.size());
  // Clients are written from the highest id down, the reverse of how they are stored.
  for (auto it = sv.entries().rbegin(); it != sv.entries().rend(); ++it) {
    encoder.write_var_uint(it->first);
    encoder.write_var_uint(it->second);
  }
}

std::vector<uint8_t> encode_state_vector(const StateVector& sv) {
  Encoder encoder;
  write_state_vector(encoder, sv);
  return encoder.take();
}

Result<StateVector, CrdtError> decode_state_vector(std::span<const uint8_t> bytes) {
  Decoder decoder(bytes);
  CMX_ASSIGN_OR_RETURN(uint64_t count, decoder.read_var_uint());
  // Each entry takes at least two bytes, one per integer, so a larger count cannot be genuine and
  // is refused before the loop. With 5 bytes left, a count of 3 fails because 5 / 2 is 2.
  if (count > decoder.remaining() / 2) {
    return unexpected(CrdtError{CrdtErrorKind::kLengthExceedsPayload, count, decoder.remaining()});
  }
  StateVectorBuilder sv;
  for (uint64_t idx = 0; idx < count; ++idx) {
    CMX_ASSIGN_OR_RETURN(uint64_t client, decoder.read_var_uint());
    if (client > kMaxClientId) return unexpected(CrdtError{CrdtErrorKind::kClientIdTooLarge, client});
    CMX_ASSIGN_OR_RETURN(uint64_t clock, decoder.read_var_uint());
    // Checked while still 64 bits wide, since the cast below would silently cut a larger clock
    // down.
    if (clock > kMaxClock) return unexpected(CrdtError{CrdtErrorKind::kClockTooLarge, clock});
    if (!sv.add(client, static_cast<uint32_t>(clock))) {
      return unexpected(CrdtError{CrdtErrorKind::kStateVectorDuplicateClient, client});
    }
  }
  if (!decoder.at_end()) return unexpected(CrdtError{CrdtErrorKind::kStateVectorTrailingBytes});
  return sv.finish();
}

namespace {

// Past this many clients a client that comes out of order is gathered at
// the end rather than moved into place, so that many clients in no order
// cost their sort and not a move per client.
constexpr size_t kClientsInPlace = 32;

bool client_entry_before(const std::pair<uint64_t, DeleteSet::Ranges>& entry, uint64_t client) {
  return entry.first < client;
}

}  // namespace

// Finds or creates the client's entry. The reference holds only until another client is added,
// which may move the entries. In a loose set only the last entry is compared, so one client can
// own several entries until sort_and_merge joins them.
DeleteSet::Ranges& DeleteSet::ranges_for(uint64_t client) {
  if (!clients_.empty() && clients_.back().first == client) return clients_.back().second;
  if (!loose_) {
    if (clients_.empty() || clients_.back().first < client) return clients_.emplace_back(client, Ranges()).second;
    auto found = std::lower_bound(clients_.begin(), clients_.end(), client, client_entry_before);
    // The last client is greater than the one sought here, so the search cannot return the end and
    // `found` can be read unchecked.
    if (found->first == client) return found->second;
    if (clients_.size() < kClientsInPlace) return clients_.emplace(found, client, Ranges())->second;
    loose_ = true;
  }
  return clients_.emplace_back(client, Ranges()).second;
}

// Binary search gives wrong answers on unsorted clients, so a loose set is treated as a broken
// invariant rather than searched.
const DeleteSet::Ranges* DeleteSet::find(uint64_t client) const {
  if (loose_) fail_invariant("a delete set read before it was sorted");
  auto found = std::lower_bound(clients_.begin(), clients_.end(), client, client_entry_before);
  return found == clients_.end() || found->first != client ? nullptr : &found->second;
}

const DeleteSet::Clients& DeleteSet::clients() const {
  if (loose_) fail_invariant("a delete set read before it was sorted");
  return clients_;
}

// An unknown client gives an empty span. The span points into the set, so it must not outlive a
// change to it.
std::span<const DeleteRange> DeleteSet::ranges_of(uint64_t client) const {
  const Ranges* ranges = find(client);
  return ranges == nullptr ? std::span<const DeleteRange>() : std::span<const DeleteRange>(*ranges);
}

// Appends without ordering or joining; sort_and_merge has to follow before contains or covers if
// ranges may be out of order or touch. An empty range is dropped before the client gets an entry.
void DeleteSet::add(uint64_t client, uint32_t clock, uint32_t len) {
  if (len == 0) return;
  ranges_for(client).push_back({clock, len});
}

// Creates the client's entry even if no range is ever added to it.
void DeleteSet::reserve(uint64_t client, size_t count) {
  auto& ranges = ranges_for(client);
  ranges.reserve(ranges.size() + count);
}

// Adds one range and keeps the client's ranges sorted and disjoint, which they must already be on
// entry. Touching ranges are joined too: with [0,3), [5,8) and [10,12), adding clock 3 and length
// 3 gives [0,8) and [10,12).
void DeleteSet::insert_merged(uint64_t client, uint32_t clock, uint32_t len) {
  if (len == 0) return;
  if (loose_) sort_and_merge();
  auto found = std::lower_bound(clients_.begin(), clients_.end(), client, client_entry_before);
  if (found == clients_.end() || found->first != client) found = clients_.emplace(found, client, Ranges());
  auto& ranges = found->second;
  uint64_t start = clock;
  // Ends are computed in 64 bits, since a clock plus a length can pass the 32-bit range and wrap.
  uint64_t end = uint64_t{clock} + len;
  // The first range that ends at or after the new one's start touches it.
  auto first = std::lower_bound(ranges.begin(), ranges.end(), start,
                                [](const DeleteRange& r, uint64_t at) { return uint64_t{r.clock} + r.len < at; });
  auto last = first;
  while (last != ranges.end() && last->clock <= end) {
    start = std::min<uint64_t>(start, last->clock);
    end = std::max<uint64_t>(end, uint64_t{last->clock} + last->len);
    ++last;
  }
  const DeleteRange joined{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
  // Nothing overlapped or touched, so the range goes in at its sorted place; otherwise the first
  // range absorbed is overwritten and the others are erased.
  if (first == last) {
    ranges.insert(first, joined);
  } else {
    *first = joined;
    ranges.erase(first + 1, last);
  }
}

void DeleteSet::insert_merged(const DeleteSet& other) {
  if (loose_) sort_and_merge();
  // Clients new to the set come in with one sort, not a move each.
  size_t missing = 0;
  for (const auto& [client, ranges] : other.clients_) missing += !ranges.empty() && find(client) == nullptr;
  if (missing > 1) {
    for (const auto& [client, ranges] : other.clients_) {
      if (!ranges.empty() && find(client) == nullptr) clients_.emplace_back(client, Ranges());
    }
    std::sort(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // `other` may name a client twice while it is loose.
    clients_.erase(std::unique(clients_.begin(), clients_.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   clients_.end());
  }
  // Entries are read directly rather than through clients(), so a loose `other` is accepted: every
  // range is placed on its own and needs no order among them.
  for (const auto& [client, ranges] : other.clients_) {
    for (const DeleteRange& range : ranges) insert_merged(client, range.clock, range.len);
  }
}

// Only concatenates, despite the name: ranges may overlap or be out of order afterwards, so
// several sets can be gathered and then put right by one sort_and_merge.
void DeleteSet::merge(const DeleteSet& other) {
  for (const auto& [client, ranges] : other.clients_) {
    auto& mine = ranges_for(client);
    mine.insert(mine.end(), ranges.begin(), ranges.end());
  }
}

void DeleteSet::sort_and_merge() {
  if (loose_) {
    // Each client's entries together, in the order they were added.
    std::stable_sort(clients_.begin(), clients_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Compacts in place: `kept` is the last finished entry. For clients 4, 4, 7 the second 4 is
    // appended to the first, then 7 moves from position 2 to 1. The comparison with `idx` avoids
    // moving an entry onto itself.
    size_t kept = 0;
    for (size_t idx = 1; idx < clients_.size(); ++idx) {
      if (clients_[idx].first == clients_[kept].first) {
        Ranges& into = clients_[kept].second;
        into.insert(into.end(), clients_[idx].second.begin(), clients_[idx].second.end());
      } else if (++kept != idx) {
        clients_[kept] = std::move(clients_[idx]);
      }
    }
    // A set turns loose only when it already holds many clients, so there is at least one entry
    // and `kept + 1` stays within bounds.
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(kept + 1), clients_.end());
    loose_ = false;
  }
  for (auto& [client, ranges] : clients_) {
    // A decoded set comes sorted and merged, and is handed on so.
    auto joins = [](const DeleteRange& a, const DeleteRange& b) {
      return uint64_t{b.clock} <= uint64_t{a.clock} + a.len;
    };
    // A pair joins when the second starts at or before the end of the first, which catches
    // overlap, contact and wrong order alike. Without such a pair the ranges are already sorted
    // with gaps between them, and the sort is skipped.
    if (std::adjacent_find(ranges.begin(), ranges.end(), joins) == ranges.end()) continue;
    std::sort(ranges.begin(), ranges.end(),
              [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; });
    size_t kept = 0;
    for (size_t idx = 1; idx < ranges.size(); ++idx) {
      DeleteRange& last = ranges[kept];
      const uint64_t last_end = uint64_t{last.clock} + last.len;
      if (ranges[idx].clock <= last_end) {
        // The maximum matters when a range lies inside the previous one. From (2, length 4), (3,
        // length 1), (6, length 2) the end stays 6, then grows to 8, leaving (2, length 6).
        const uint64_t end = std::max<uint64_t>(last_end, uint64_t{ranges[idx].clock} + ranges[idx].len);
        last.len = static_cast<uint32_t>(end - last.clock);
      } else {
        ranges[++kept] = ranges[idx];
      }
    }
    if (!ranges.empty()) ranges.resize(kept + 1);
  }
}

bool DeleteSet::contains(ID id) const {
  const Ranges* found = find(id.client);
  if (found == nullptr) return false;
  const auto& ranges = *found;
  // Finds the first range starting after the clock; the one before it is the only candidate. With
  // (2, length 3) and (8, length 1), clock 4 is inside the first range, whose end is 5, and clock
  // 5 is not.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), id.clock,
                             [](uint32_t clock, const DeleteRange& r) { return clock < r.clock; });
  if (it == ranges.begin()) return false;
  --it;
  return id.clock < uint64_t{it->clock} + it->len;
}

// Tells whether the half-open span from `clock` to `end` is wholly deleted. An empty span is
// covered even for an unknown client.
bool DeleteSet::covers(uint64_t client, uint32_t clock, uint64_t end) const {
  if (end <= clock) return true;
  const Ranges* found = find(client);
  if (found == nullptr) return false;
  const auto& ranges = *found;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), clock,
                             [](uint32_t at, const DeleteRange& r) { return at < r.clock; });
  if (it == ranges.begin()) return false;
  --it;
  // One range suffices for the answer because merged ranges have gaps between them: a span
  // reaching past this range's end includes a clock that is not deleted.
  return end <= uint64_t{it->clock} + it->len;
}

// Goes through clients(), so a loose set must be sorted first. Clients go out from the highest id
// down, but their ranges in stored order, each with its absolute clock and its length.
void write_delete_set(Encoder& encoder, const DeleteSet& ds) {
  encoder.write_var_uint(ds.clients().size());
  for (auto it = ds.clients().rbegin(); it != ds.clients().rend(); ++it) {
    encoder.write_var_uint(it->first);
    encoder.write_var_uint(it->second.size());
    for (const DeleteRange& range : it->second) {
      encoder.write_var_uint(range.clock);
      encoder.write_var_uint(range.len);
    }
  }
}

// A failure in the walk returns at once and drops what was gathered. Bytes after the set are left
// in the decoder for the caller to judge.
Result<DeleteSet, CrdtError> read_delete_set(Decoder& decoder) {
  DeleteSet ds;
  CMX_TRY(walk_delete_set(
      decoder, [](uint64_t, uint64_t) -> Result<void, CrdtError> { return {}; },
      [&ds](uint64_t client, uint32_t clock, uint32_t len) -> Result<void, CrdtError> {
        ds.add(client, clock, len);
        return {};
      }));
  // Input may list ranges in any order, so the set is normalised here and can be queried as soon
  // as it is returned.
  ds.sort_and_merge();
  return ds;
}

}  // namespace cmx::crdt
