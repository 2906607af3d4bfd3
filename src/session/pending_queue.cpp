// The queue of peers' updates waiting for predecessors, indexed by the clocks each one waits for.
#include "session/pending_queue.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "absl/hash/hash.h"
#include "base/saturate.h"
#include "collab/update_scan.h"

namespace cmx::session {

namespace {

// The lowest clock per client of `waits`, for structs or deletions.
template <typename Waits, typename ClockOf>
std::map<uint64_t, uint32_t> lowest_clocks(const Waits& waits, ClockOf clock_of) {
  // The same client may be listed more than once, so the first clock seen is stored and later ones
  // only lower it: waits of client 7 on clocks 12 and 9 give 7 -> 9.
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
  // The filed pairs are ordered by clock, so the walk stops at the first clock not yet passed. The
  // state is the next clock expected: at state 10 an entry awaiting 9 is collected and one
  // awaiting 10 is not. A client absent from `live` releases nothing.
  for (const auto& [client, clock] : live.entries()) {
    auto found = index.find(client);
    if (found == index.end()) continue;
    for (const auto& [awaited, number] : found->second) {
      if (awaited >= clock) break;
      out.insert(number);
    }
  }
}

// A block that stands for content of its own: a skip holds none, and clocks
// its decoding stepped over are the document's.
bool has_content(const crdt::Block& block) {
  return block.kind != crdt::StructKind::kSkip && !block.values_skipped;
}

bool covers(const crdt::Block& block, crdt::ID id) {
  // The first test keeps the unsigned subtraction from wrapping, and subtracting instead of adding
  // the length keeps the end from overflowing 32 bits. A block at 10 of length 5 covers 10 to 14;
  // for 15 the difference is 5, which is not below the length.
  return id.clock >= block.id.clock && id.clock - block.id.clock < block.length;
}

size_t bytes_hash(std::span<const uint8_t> bytes) {
  return absl::Hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The key of by_bytes_, computed anew at filing and at removal, so an entry's `bytes` and `sent`
// must not change while it is filed.
size_t sent_hash(const PendingUpdate& entry) { return entry.sent ? entry.sent->hash : bytes_hash(entry.bytes); }

// Whether `entry` was sent as `bytes` (`hash`, their hash).
bool sent_as(const PendingUpdate& entry, std::span<const uint8_t> bytes, size_t hash) {
  const std::vector<uint8_t>& held = entry.bytes;
  if (!entry.sent) return std::equal(held.begin(), held.end(), bytes.begin(), bytes.end());
  // The sent delete set is no longer held for a trimmed entry, so hash and size stand for it while
  // the shared leading bytes are compared one by one. Both sizes are checked against `shared`
  // first because the comparison reads that many bytes from each side.
  const SentForm& sent = *entry.sent;
  return sent.hash == hash && sent.size == bytes.size() && sent.shared <= held.size() &&
         sent.shared <= bytes.size() && std::equal(held.begin(), held.begin() + sent.shared, bytes.begin());
}

void erase_filed(std::map<uint64_t, std::set<std::pair<uint32_t, uint64_t>>>& index, uint64_t client, uint32_t clock,
                 uint64_t number) {
  auto found = index.find(client);
  // A client or pair that was never filed is passed over quietly; unindex relies on this. An
  // emptied client is dropped, so the index names only clients something waits for.
  if (found == index.end()) return;
  found->second.erase({clock, number});
  if (found->second.empty()) index.erase(found);
}

}  // namespace

PendingUpdate queued_form(std::span<const uint8_t> sent, std::shared_ptr<crdt::Update> decoded,
                          collab::UpdateWaits waits, const crdt::DeleteSet& deleted) {
  // `decoded` is copied, not moved: the entry shares the update as const while the local pointer
  // stays writable, so the delete set replaced at the end changes in the entry too.
  PendingUpdate entry{std::vector<uint8_t>(), std::move(waits), decoded};
  // Moves the entry out, so it may run once only and its result has to be returned at once.
  auto as_sent = [&] {
    entry.bytes.assign(sent.begin(), sent.end());
    return std::move(entry);
  };
  // Where the sent delete set begins: the decoding knows it.
  const size_t shared = decoded ? decoded->delete_set_at : 0;
  // Zero covers both a missing decoding and one that does not know the offset. An offset past the
  // end would make the subspan below undefined.
  if (shared == 0 || shared > sent.size()) return as_sent();
  // The decoding left out what the replica held deleted then; what it holds
  // deleted now goes too.
  crdt::DeleteSet waiting;
  // A range is kept whole or dropped whole, never split. The end is computed in 64 bits, since
  // clock plus length may exceed 32.
  for (const auto& [client, ranges] : decoded->delete_set.clients()) {
    for (const crdt::DeleteRange& range : ranges) {
      if (!deleted.covers(client, range.clock, uint64_t{range.clock} + range.len)) {
        waiting.add(client, range.clock, range.len);
      }
    }
  }
  waiting.sort_and_merge();
  // Nothing left out: the bytes stay as sent, in whatever order the peer
  // wrote its delete set.
  crdt::Decoder sent_tail(sent.subspan(shared));
  // A tail that cannot be read also leaves the update as sent, because nothing could then be
  // compared with `waiting`.
  if (auto as_sent_deletions = crdt::read_delete_set(sent_tail); !as_sent_deletions || *as_sent_deletions == waiting) {
    return as_sent();
  }
  crdt::Encoder trimmed;
  crdt::write_delete_set(trimmed, waiting);
  const std::vector<uint8_t> rest = trimmed.take();
  entry.bytes.reserve(shared + rest.size());
  entry.bytes.assign(sent.begin(), sent.begin() + shared);
  entry.bytes.insert(entry.bytes.end(), rest.begin(), rest.end());
  // The hash and size are those of the sent bytes, so that the same update arriving again is still
  // recognised. With 100 bytes sent, 60 of them shared, and a new delete set of 10, the entry
  // keeps 70 bytes and records size 100 and shared 60.
  entry.sent = SentForm{bytes_hash(sent), sent.size(), shared};
  // The decoded form drops them too: the queue counts it by the bytes kept,
  // and the live store's delete set holds what was left out.
  decoded->delete_set = std::move(waiting);
  return entry;
}

void PendingUpdateQueue::index(uint64_t number, const PendingUpdate& entry) {
  // An entry is either here or in the clock indexes, not both; due hands out everything in this
  // set whatever the state.
  if (entry.waits.empty()) {
    unindexed_.insert(number);
    return;
  }
  // One filing per client at its lowest clock is enough: once that clock is passed the entry comes
  // up, and reindex can file it under what it still lacks.
  for (const auto& [client, clock] : struct_clocks(entry.waits)) structs_[client].emplace(clock, number);
  for (const auto& [client, clock] : deletion_clocks(entry.waits)) deletions_[client].emplace(clock, number);
}

void PendingUpdateQueue::unindex(uint64_t number, const PendingUpdate& entry) {
  // Every clock listed rather than the lowest per client: nothing is
  // allocated, so that a push that ran out of memory can unwind.
  unindexed_.erase(number);
  // Of clocks 9 and 12 awaited from one client only 9 was filed; erasing 12 finds nothing, and
  // since the entry number is part of the pair, another entry waiting at 12 is untouched.
  for (const auto& [client, clock] : entry.waits.structs) erase_filed(structs_, client, clock, number);
  for (const auto& [client, range] : entry.waits.deletions) erase_filed(deletions_, client, range.clock, number);
}

// The index holds plain pointers into the update's block lists. They stay valid only while the
// entry holds that decoded update unchanged, so unindex_blocks has to run before it is released.
void PendingUpdateQueue::index_blocks(const crdt::Update& update) {
  for (const auto& [client, list] : update.clients) {
    ClientBlocks& filed = blocks_[client];
    for (const crdt::Block& block : list) {
      if (!has_content(block)) continue;
      // The length first: one left behind by a failure only widens a look.
      filed.lengths.insert(block.length);
      filed.starts.emplace(block.id.clock, &block);
    }
    // The lookup above creates the client's record, which must not stay behind empty when the list
    // held only skips.
    if (filed.starts.empty()) blocks_.erase(client);
  }
}

void PendingUpdateQueue::index_spans(uint64_t number, const crdt::Update& update) {
  std::vector<std::pair<uint64_t, uint32_t>>& spans = bytes_only_spans_[number];
  for (const auto& [client, list] : update.clients) {
    // Joins touching blocks with content into runs: blocks at 0 (length 3) and 3 (length 2), a
    // skip, then one at 9 (length 1) give the runs [0, 5) and [9, 10).
    for (size_t at = 0; at < list.size();) {
      if (!has_content(list[at])) {
        ++at;
        continue;
      }
      const uint32_t first = list[at].id.clock;
      uint64_t end = uint64_t{first} + list[at].length;
      for (++at; at < list.size() && has_content(list[at]) && list[at].id.clock == end; ++at) {
        end += list[at].length;
      }
      // Noted first, so that an unwinding push finds what it filed.
      spans.emplace_back(client, first);
      ClientSpans& filed = bytes_only_[client];
      filed.widths.insert(end - first);
      filed.starts.emplace(first, Span{end, number});
    }
  }
}

void PendingUpdateQueue::unindex_blocks(uint64_t number, const PendingUpdate& entry) {
  // A null `decoded` tells which index holds the entry, so it must be as file left it; dropping or
  // adding the decoded form of a filed entry would search the wrong one.
  if (!entry.decoded) {
    auto spans = bytes_only_spans_.find(number);
    if (spans == bytes_only_spans_.end()) return;
    for (const auto& [client, first] : spans->second) {
      auto filed = bytes_only_.find(client);
      if (filed == bytes_only_.end()) continue;
      auto [at, last] = filed->second.starts.equal_range(first);
      for (; at != last; ++at) {
        // Runs of several entries may start at the same clock, so the number picks this entry's.
        // The loop ends right after the erase, which invalidates the iterator.
        if (at->second.number == number) {
          const uint64_t width = at->second.end - first;
          filed->second.starts.erase(at);
          // Erased through an iterator, which removes a single copy: erasing by value would also
          // drop equal widths of other runs, and a look could then stop too early.
          if (auto w = filed->second.widths.find(width); w != filed->second.widths.end()) filed->second.widths.erase(w);
          break;
        }
      }
      if (filed->second.starts.empty()) bytes_only_.erase(filed);
    }
    bytes_only_spans_.erase(spans);
    return;
  }
  for (const auto& [client, list] : entry.decoded->clients) {
    auto filed = blocks_.find(client);
    if (filed == blocks_.end()) continue;
    ClientBlocks& kept = filed->second;
    for (const crdt::Block& block : list) {
      if (!has_content(block)) continue;
      auto [first, last] = kept.starts.equal_range(block.id.clock);
      for (; first != last; ++first) {
        // Compared by address, since another entry may hold a block with the same clock and
        // length.
        if (first->second == &block) {
          kept.starts.erase(first);
          if (auto length = kept.lengths.find(block.length); length != kept.lengths.end()) kept.lengths.erase(length);
          break;
        }
      }
    }
    if (kept.starts.empty()) blocks_.erase(filed);
  }
}

void PendingUpdateQueue::unfile_by_bytes(uint64_t number, const PendingUpdate& entry) {
  // Entries with an equal hash share the key, so the number decides; one that was never filed
  // leaves the index as it was.
  for (auto [first, last] = by_bytes_.equal_range(sent_hash(entry)); first != last; ++first) {
    if (first->second == number) {
      by_bytes_.erase(first);
      break;
    }
  }
}

uint64_t PendingUpdateQueue::push(PendingUpdate update) {
  // The counter advances only after filing succeeded, so a push that throws uses up no number.
  const uint64_t number = next_;
  file(number, std::move(update), nullptr);
  ++next_;
  return number;
}

void PendingUpdateQueue::file(uint64_t number, PendingUpdate update, std::shared_ptr<const crdt::Update> spans) {
  // The subtraction cannot wrap, because decoded_bytes_ grows only by sizes that passed this test.
  // With 8,000,000 bytes already decoded, an update of 388,608 bytes still fits the limit of
  // 8,388,608 and one byte more does not.
  const bool keep_decoded = update.decoded && update.bytes.size() <= kMaxDecodedPendingBytes - decoded_bytes_;
  // Past the decoded limit, the clocks its blocks span are noted, so that a
  // look for one of them decodes it.
  std::shared_ptr<const crdt::Update> spanned = std::move(spans);
  // Moving the pointer out leaves the entry without a decoded form, which marks it as kept by
  // bytes in every later step.
  if (!keep_decoded && update.decoded) spanned = std::move(update.decoded);
  // `number` must be free: push takes a fresh one, and put_back the one its entry was taken from.
  // The map's nodes do not move, so references to the entry hold while others come and go.
  auto [at, inserted] = entries_.emplace(number, std::move(update));
  PendingUpdate& entry = at->second;
  // The indexes name the entry's blocks: it is in place before them, and
  // leaves with them when they cannot be made.
  try {
    by_bytes_.emplace(sent_hash(entry), number);
    if (keep_decoded) {
      index_blocks(*entry.decoded);
    } else if (spanned) {
      index_spans(number, *spanned);
    }
    index(number, entry);
  } catch (...) {
    // Each of these steps accepts a filing that was never made, so they undo a failure at any
    // point above. The entry goes last, as they read its waits, blocks and hash.
    unindex(number, entry);
    unindex_blocks(number, entry);
    unfile_by_bytes(number, entry);
    entries_.erase(at);
    throw;
  }
  // The totals change only after everything that may throw, so the unwinding has no counts to
  // restore.
  total_bytes_ = saturating_add(total_bytes_, entry.bytes.size());
  if (keep_decoded) decoded_bytes_ += entry.bytes.size();
}

std::optional<std::pair<uint64_t, PendingUpdate>> PendingUpdateQueue::take_equal(std::span<const uint8_t> bytes) {
  const size_t hash = bytes_hash(bytes);
  auto [first, last] = by_bytes_.equal_range(hash);
  // The first in arrival order of those sent as these bytes.
  std::optional<uint64_t> equal;
  for (; first != last; ++first) {
    // Equal keys stand in the order they were filed, which put_back can make differ from arrival
    // order, so the lowest number is sought. Comparing numbers first spares needless byte
    // comparisons.
    if ((!equal || first->second < *equal) && sent_as(entries_.at(first->second), bytes, hash)) {
      equal = first->second;
    }
  }
  if (!equal) return std::nullopt;
  return std::pair<uint64_t, PendingUpdate>(*equal, std::move(take(*equal)).value());
}

bool PendingUpdateQueue::remove_equal(std::span<const uint8_t> bytes) { return take_equal(bytes).has_value(); }

void PendingUpdateQueue::put_back(uint64_t number, PendingUpdate entry) {
  // An entry kept as bytes is filed by the runs of its blocks again.
  std::shared_ptr<const crdt::Update> spans;
  if (!entry.decoded) {
    // If the decoding fails the entry is still filed by its bytes and waits, but no look by clock
    // will find its blocks.
    if (auto decoded = collab::decode_update_bounded(entry.bytes, collab::ScanLimits::remote())) {
      spans = std::make_shared<const crdt::Update>(std::move(decoded).value());
    }
  }
  // The decoded limit is judged anew: an entry taken with its decoded form comes back as bytes
  // only when others have used up the room meanwhile.
  file(number, std::move(entry), std::move(spans));
}

void PendingUpdateQueue::remove(uint64_t number) { (void)take(number); }

std::optional<PendingUpdate> PendingUpdateQueue::take(uint64_t number) {
  auto found = entries_.find(number);
  if (found == entries_.end()) return std::nullopt;
  // The indexes are cleared while the entry is intact, since they are found through its waits, its
  // blocks and its sent hash, all of which the move below takes away.
  unindex(number, found->second);
  unindex_blocks(number, found->second);
  unfile_by_bytes(number, found->second);
  if (found->second.decoded) decoded_bytes_ -= found->second.bytes.size();
  std::optional<PendingUpdate> taken(std::move(found->second));
  // A total at the maximum may stand for more than it says, so subtracting from it would give a
  // wrong sum. The recount comes after the erase, so that it leaves this entry out.
  const bool saturated = total_bytes_ == std::numeric_limits<uint64_t>::max();
  if (!saturated) total_bytes_ -= taken->bytes.size();
  entries_.erase(found);
  // Saturated totals are recounted.
  if (saturated) {
    total_bytes_ = 0;
    for (const auto& [n, entry] : entries_) total_bytes_ = saturating_add(total_bytes_, entry.bytes.size());
  }
  return taken;
}

void PendingUpdateQueue::reindex(uint64_t number, collab::UpdateWaits waits) {
  auto found = entries_.find(number);
  if (found == entries_.end()) return;
  // The old filings are found through the old waits, so they go before the waits are replaced. The
  // filings by blocks and by bytes do not depend on the waits and stay.
  unindex(number, found->second);
  found->second.waits = std::move(waits);
  index(number, found->second);
}

// next_ is left alone, so a number held from before the clear cannot come to name a later entry.
void PendingUpdateQueue::clear() {
  entries_.clear();
  blocks_.clear();
  bytes_only_.clear();
  bytes_only_spans_.clear();
  by_bytes_.clear();
  structs_.clear();
  deletions_.clear();
  unindexed_.clear();
  total_bytes_ = 0;
  decoded_bytes_ = 0;
}

const PendingUpdate* PendingUpdateQueue::find(uint64_t number) const {
  auto found = entries_.find(number);
  // The pointer stays good until the entry is taken out or the queue cleared; reindex changes the
  // waits behind it.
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

std::set<uint64_t> PendingUpdateQueue::waiting_on(uint64_t client, uint32_t from, uint64_t to) const {
  std::set<uint64_t> out;
  auto found = structs_.find(client);
  if (found == structs_.end()) return out;
  // Zero is the lowest entry number, so the search starts at the first pair with clock `from`.
  // `to` has 64 bits because a range may end just past the last 32-bit clock.
  for (auto at = found->second.lower_bound({from, 0}); at != found->second.end() && at->first < to; ++at) {
    out.insert(at->second);
  }
  return out;
}

std::set<uint64_t> PendingUpdateQueue::released_by(std::vector<ClockRange> brought) const {
  std::set<uint64_t> out;
  while (!brought.empty()) {
    const ClockRange range = brought.back();
    brought.pop_back();
    for (const uint64_t number : waiting_on(range.client, range.from, range.to)) {
      // An entry is expanded only the first time it is reached, so updates that wait on one
      // another in a circle still end the loop.
      if (!out.insert(number).second) continue;
      const PendingUpdate& entry = entries_.at(number);
      if (entry.decoded) {
        for (const auto& [client, list] : entry.decoded->clients) {
          if (list.empty()) continue;
          // One range from the first block to the end of the last, skips between them included, so
          // the answer may name more entries than will really follow. The entries kept as bytes
          // give their separate runs instead.
          brought.push_back(ClockRange{client, list.front().id.clock, uint64_t{list.back().id.clock} + list.back().length});
        }
        continue;
      }
      auto spans = bytes_only_spans_.find(number);
      if (spans == bytes_only_spans_.end()) continue;
      for (const auto& [client, first] : spans->second) {
        auto [at, last] = bytes_only_.at(client).starts.equal_range(first);
        for (; at != last; ++at) {
          // Other entries may have a run starting at the same clock; only this entry's own adds to
          // what is brought.
          if (at->second.number == number) brought.push_back(ClockRange{client, first, at->second.end});
        }
      }
    }
  }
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
  // Erased only after collecting, as the walk reads the same sets. An entry leaves under every
  // client it was filed for, not just the one that arrived, while its waits stay as they were.
  for (uint64_t number : out) {
    for (const auto& [client, clock] : deletion_clocks(entries_.at(number).waits)) {
      erase_filed(deletions_, client, clock, number);
    }
  }
  return out;
}

const crdt::Block* PendingUpdateQueue::find_kept_block(crdt::ID id, uint32_t state) const {
  auto filed = blocks_.find(id.client);
  // The longest length is read from the end of the set below, which is undefined on an empty one.
  if (filed == blocks_.end() || filed->second.lengths.empty()) return nullptr;
  const ClientBlocks& kept = filed->second;
  // Entries may cut the same clocks into blocks differently (a merged run
  // beside the per-edit update of one clock in it): every block starting
  // within the longest's length before `id` may cover it.
  const uint64_t longest = *kept.lengths.rbegin();
  for (auto at = kept.starts.upper_bound(id.clock); at != kept.starts.begin();) {
    --at;
    // With a longest length of 4 and clock 20, a block starting at 17 may still reach it (17 + 4 =
    // 21), while one at 16 ends at 20; it and everything earlier falls short.
    if (uint64_t{at->first} + longest <= id.clock) break;
    const crdt::Block& block = *at->second;
    // A covering block that ends at or before `state` holds nothing the document lacks, so the
    // walk goes on to another cut of the same clocks.
    if (covers(block, id) && uint64_t{block.id.clock} + block.length > state) return &block;
  }
  return nullptr;
}

std::vector<uint64_t> PendingUpdateQueue::bytes_only_spanning(crdt::ID id) const {
  std::vector<uint64_t> out;
  auto filed = bytes_only_.find(id.client);
  if (filed == bytes_only_.end() || filed->second.widths.empty()) return out;
  const ClientSpans& spans = filed->second;
  const uint64_t widest = *spans.widths.rbegin();
  for (auto at = spans.starts.upper_bound(id.clock); at != spans.starts.begin();) {
    --at;
    if (uint64_t{at->first} + widest <= id.clock) break;
    // The walk begins at or before the clock, so only the end of the run is left to test.
    if (id.clock < at->second.end) out.push_back(at->second.number);
  }
  // The walk met the runs by clock; sorting by number restores arrival order, which decides whose
  // block the finder tries first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const crdt::Block* QueuedBlockFinder::find(crdt::ID id) const {
  const uint32_t state = live_.get(id.client);
  auto lacked = [&](const crdt::Block* block) {
    return block != nullptr && uint64_t{block->id.clock} + block->length > state ? block : nullptr;
  };
  // Blocks already decoded are asked first, so bytes are decoded only when none of those will do.
  if (const crdt::Block* kept = queue_.find_kept_block(id, state)) return kept;
  for (const uint64_t number : queue_.bytes_only_spanning(id)) {
    // The slot is made before decoding and stays empty on failure, so failing bytes are not tried
    // again. Map nodes do not move, so a block returned from here stays valid as long as the
    // finder.
    auto [at, fresh] = decoded_.try_emplace(number);
    if (fresh) {
      auto decoded = collab::decode_update_bounded(queue_.find(number)->bytes, collab::ScanLimits::remote(), &live_);
      if (decoded) at->second = std::move(decoded).value();
    }
    if (!at->second) continue;
    auto client = at->second->clients.find(id.client);
    if (client == at->second->clients.end()) continue;
    const std::vector<crdt::Block>& list = client->second;
    // Finds the last block starting at or before the clock, which needs the list in clock order;
    // when the first block already starts later there is none.
    auto after = std::upper_bound(list.begin(), list.end(), id.clock,
                                  [](uint32_t clock, const crdt::Block& block) { return clock < block.id.clock; });
    if (after == list.begin()) continue;
    const crdt::Block& block = *std::prev(after);
    // Content is tested again because this decoding is given the live state, so a block that
    // counted towards the run may carry no values here.
    if (has_content(block) && covers(block, id) && lacked(&block)) return &block;
  }
  return nullptr;
}

}  // namespace cmx::session
