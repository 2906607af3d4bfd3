// What the range cache keeps for questions asked again: running states,
// orders of positions, and the watch over the ranges of shared values.
#include <algorithm>

#include "formula/indexes/range_cache.h"

namespace cmx::formula {

// Covers the ranges before handing out the current sequence number, so the caller can pass that
// stamp back to unchanged_since with the same ranges. Both calls sync the cache, which changes it,
// so a helper thread's evaluation ends here instead.
uint64_t RangeCache::watch(std::span<const SheetRange> ranges, uint64_t& work) {
  CacheLooks::refuse();
  sync(work);
  for (const SheetRange& range : ranges) cover(rect_of(range), /*copy=*/false, work);
  return seq_;
}

// Stops at the first range that changed; with no ranges at all the answer is true.
bool RangeCache::unchanged_since(std::span<const SheetRange> ranges, uint64_t stamp, uint64_t& work) {
  CacheLooks::refuse();
  sync(work);
  return std::ranges::none_of(ranges, [&](const SheetRange& range) { return changed_since(rect_of(range), stamp, work); });
}

// A state is good only while none of its ranges has changed since it was kept. The first change
// found erases the entry and takes its share off running_entries_, and the null returned leaves
// the caller to build a state anew and hand it to keep_running.
std::shared_ptr<RunningState> RangeCache::running(const std::string& key, uint64_t& work) {
  CacheLooks::refuse();
  sync(work);
  auto it = running_.find(key);
  if (it == running_.end()) return nullptr;
  for (const Rect& r : it->second.rects) {
    if (changed_since(r, it->second.seq, work)) {
      running_entries_ -= it->second.entries;
      running_.erase(it);
      return nullptr;
    }
  }
  return it->second.state;
}

void RangeCache::keep_running(const std::string& key, std::shared_ptr<RunningState> state,
                              std::span<const SheetRange> ranges, uint64_t entries) {
  CacheLooks::refuse();
  KeptRunning& kept = running_[key];
  // A state already under the key gives up its share first: with 500 entries in all, replacing one
  // of 40 by one of 60 leaves 520.
  running_entries_ = running_entries_ - kept.entries + entries;
  kept.entries = entries;
  kept.seq = seq_;
  kept.state = std::move(state);
  kept.rects.clear();
  for (const SheetRange& range : ranges) kept.rects.push_back(rect_of(range));
}

// The entry under a key outlives its order, since it carries the counts of asks and drops that
// decide worth_making. Null means the caller has to sort for itself, and worth_making tells
// whether to pass the result to keep_ordered.
std::shared_ptr<const OrderedPositions> RangeCache::ordered(const std::string& key,
                                                            uint64_t& work, bool& worth_making) {
  worth_making = false;
  if (CacheLooks* looks = CacheLooks::current()) return look_ordered(key, work, *looks);
  sync(work);
  auto [at, inserted] = orders_.try_emplace(key);
  KeptOrder& kept = at->second;
  // What the asks count decides comes only once the order is dropped, which
  // starts the count again: an order asked for while it stands changes
  // nothing a look depends on.
  if (inserted) ++kept_changes_;
  ++kept.asks;
  worth_making = false;
  // The shelf is tried only until this key's first drop, and taking an order removes it from
  // there.
  if (kept.order == nullptr && kept.drops == 0 && shelf_ != nullptr) {
    // The order an earlier recalculation made, true to the cells but for
    // the stores since: its columns are watched from here on.
    if (std::optional<KeptIndexes::Order> shelved = shelf_->take_order(key, stores_)) {
      kept.rects.clear();
      for (const IndexedRect& r : shelved->rects) {
        kept.rects.push_back(Rect{r.sheet, r.r0, r.r1, r.c0, r.c1});
        cover(kept.rects.back(), /*copy=*/false, work);
      }
      kept.seq = seq_;
      kept.order = std::move(shelved->order);
      kept.source = std::move(shelved->source);
      ordered_positions_ += kept.order->keys.size();
      ++kept_changes_;
    }
  }
  if (kept.order != nullptr) {
    bool changed = false;
    for (const Rect& r : kept.rects) changed = changed || changed_since(r, kept.seq, work);
    if (!changed) return kept.order;
    // The size is read through the order, so it is subtracted before the reset.
    ordered_positions_ -= kept.order->keys.size();
    kept.order.reset();
    kept.asks = 1;
    ++kept.drops;
    ++kept_changes_;
  }
  // Each drop doubles the asks needed. With no drops the second ask is enough (2 > 1); after one
  // drop, which restarts asks at 1, the count must reach 3 (3 > 2). The cap of 32 keeps the shift
  // within 64 bits.
  worth_making = kept.asks > (uint64_t{1} << std::min<uint32_t>(kept.drops, 32));
  return nullptr;
}

// Being const, it leaves a stale order in place for ordered() to drop, and adds the cost of its
// checks to `work` only when the order stands.
const RangeCache::KeptOrder* RangeCache::order_standing(const std::string& key, uint64_t& work) const {
  auto it = orders_.find(key);
  if (it == orders_.end() || it->second.order == nullptr) return nullptr;
  uint64_t spent = 0;
  for (const Rect& r : it->second.rects) {
    if (changed_since(r, it->second.seq, spent)) return nullptr;
  }
  work += spent;
  return &it->second;
}

// Unlike ordered(), it neither counts the ask nor turns to the shelf.
std::shared_ptr<const OrderedPositions> RangeCache::held_ordered(const std::string& key, uint64_t& work) {
  if (CacheLooks* looks = CacheLooks::current()) return look_held_ordered(key, work, *looks);
  sync(work);
  const KeptOrder* kept = order_standing(key, work);
  return kept != nullptr ? kept->order : nullptr;
}

void RangeCache::keep_ordered(const std::string& key, std::shared_ptr<const OrderedPositions> order,
                              std::span<const SheetRange> ranges, std::optional<OrderSource> source) {
  CacheLooks::refuse();
  ++kept_changes_;
  KeptOrder& kept = orders_[key];
  if (ordered_positions_ + order->keys.size() > kMaxIndexedCells) {
    // Not kept: made again only as often as after a store.
    kept.asks = 0;
    ++kept.drops;
    return;
  }
  if (kept.order) ordered_positions_ -= kept.order->keys.size();
  ordered_positions_ += order->keys.size();
  // The stamp and the ranges go together: later checks look for changes to these ranges after this
  // point.
  kept.seq = seq_;
  kept.order = std::move(order);
  kept.source = std::move(source);
  kept.rects.clear();
  for (const SheetRange& range : ranges) kept.rects.push_back(rect_of(range));
}

// Moves the orders out to the shelf, which must be set if one qualifies. An order without a source
// stays behind, because the shelf needs the source to follow later edits.
void RangeCache::shelve_orders(uint64_t& work) {
  for (auto& [key, kept] : orders_) {
    if (kept.order == nullptr || !kept.source) continue;
    bool changed = false;
    for (const Rect& r : kept.rects) changed = changed || changed_since(r, kept.seq, work);
    if (changed) continue;
    KeptIndexes::Order order{std::move(kept.order), {}, std::move(*kept.source)};
    for (const Rect& r : kept.rects) order.rects.push_back(IndexedRect{r.sheet, r.r0, r.r1, r.c0, r.c1});
    shelf_->keep_order(key, std::move(order));
  }
}

}  // namespace cmx::formula
