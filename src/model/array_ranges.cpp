// The array ranges of a sheet and the filing by rows that every write keeps current.
#include "model/array_ranges.h"

namespace cmx::model {
namespace {

// Keeps each anchor in one of two homes: a range equal to its anchor's own cell is a key in
// own_keys_ and a bit in own_, while any other range is a node of map_, filed by pointer in
// spanning_ and by key in spanning_anchors_. Single-entry writes go through insert_or_assign and
// forget, which change all parts of a home together. Reads ask the bits first, then the map, and
// iterators merge the two ordered homes.
bool own_cell_only(const CellKey& key, const CellRange& range) { return range == one_cell_range(key); }

bool anchor_less(const ArrayRanges::value_type* a, const ArrayRanges::value_type* b) { return a->first < b->first; }

}  // namespace

ArrayRanges::ArrayRanges(const ArrayRanges& other) : map_(other.map_), own_keys_(other.own_keys_), own_(other.own_) {
  // The copied map has nodes of its own, so the other's filing, which points at its nodes, can't
  // be copied.
  refile_all();
}

ArrayRanges& ArrayRanges::operator=(const ArrayRanges& other) {
  if (this == &other) return *this;
  // Copying may throw; doing it aside leaves this object untouched if it does.
  ArrayRanges copy(other);
  *this = std::move(copy);
  return *this;
}

// A map's nodes move with it, and the filing points at them.
ArrayRanges::ArrayRanges(ArrayRanges&& other) noexcept
    : map_(std::move(other.map_)),
      spanning_(std::move(other.spanning_)),
      spanning_anchors_(std::move(other.spanning_anchors_)),
      own_keys_(std::move(other.own_keys_)),
      own_(std::move(other.own_)) {
  // A moved-from container's content is unspecified, so clearing makes the source's parts agree
  // again.
  other.clear();
}

ArrayRanges& ArrayRanges::operator=(ArrayRanges&& other) noexcept {
  if (this == &other) return *this;
  map_ = std::move(other.map_);
  spanning_ = std::move(other.spanning_);
  spanning_anchors_ = std::move(other.spanning_anchors_);
  own_keys_ = std::move(other.own_keys_);
  own_ = std::move(other.own_);
  other.clear();
  return *this;
}

ArrayRanges::const_iterator ArrayRanges::find(const CellKey& key) const {
  // The map position is the next spanning entry, so ++ on the result carries on the merged walk.
  if (own_.contains(key)) return at_key(own_keys_.find(key), map_.lower_bound(key));
  if (map_.empty()) return end();
  const auto it = map_.find(key);
  if (it == map_.end()) return end();
  return at_key(own_keys_.lower_bound(key), it);
}

void ArrayRanges::file(Entry entry) {
  spanning_.add_ordered(entry->second, entry, anchor_less);
  if (spanning_anchors_.empty() || *spanning_anchors_.rbegin() < entry->first) {
    spanning_anchors_.insert(spanning_anchors_.end(), entry->first);
  } else {
    spanning_anchors_.insert(entry->first);
  }
}

void ArrayRanges::unfile(Entry entry) {
  // Looks the entry up by its range, so it must run while the node is alive and its range
  // unchanged.
  spanning_.remove(entry->second, entry);
  spanning_anchors_.erase(entry->first);
}

void ArrayRanges::refile_all() {
  spanning_.clear();
  spanning_anchors_.clear();
  // The map ascends, so each anchor belongs at the end.
  for (const value_type& entry : map_) {
    spanning_.add(entry.second, &entry);
    spanning_anchors_.insert(spanning_anchors_.end(), entry.first);
  }
}

bool ArrayRanges::forget(const CellKey& key) {
  if (own_.contains(key)) {
    own_keys_.erase(key);
    own_.erase(key);
    return true;
  }
  if (map_.empty()) return false;
  const auto it = map_.find(key);
  if (it == map_.end()) return false;
  unfile(&*it);
  map_.erase(it);
  return true;
}

void ArrayRanges::insert_or_assign(const CellKey& key, const CellRange& range) {
  if (own_cell_only(key, range)) {
    if (own_.contains(key)) return;
    // Room first, so that a failed allocation leaves every part as it was.
    own_.reserve_one();
    own_keys_.insert(key);
    own_.insert(key);
    // An anchor shrinking to its own cell leaves the map, or it would be counted twice.
    if (const auto it = map_.find(key); it != map_.end()) {
      unfile(&*it);
      map_.erase(it);
    }
    return;
  }
  // Spills land mostly in the order of their anchors: one past the last
  // goes in without a search.
  const bool last = !map_.empty() && std::prev(map_.end())->first < key;
  const auto [it, inserted] =
      last ? std::pair{map_.emplace_hint(map_.end(), key, range), true} : map_.try_emplace(key, range);
  if (!inserted) {
    if (it->second == range) return;
    // Unfiled under the old range: going from rows 1-5 to 1-9, the filing still knows it by 1-5.
    unfile(&*it);
    it->second = range;
  }
  // Filed before its one-cell form goes, so a failed allocation leaves that one standing.
  file(&*it);
  if (inserted && own_.contains(key)) {
    own_keys_.erase(key);
    own_.erase(key);
  }
}

bool ArrayRanges::emplace(const CellKey& key, const CellRange& range) {
  if (contains(key)) return false;
  insert_or_assign(key, range);
  return true;
}

size_t ArrayRanges::erase(const CellKey& key) { return forget(key) ? 1 : 0; }

ArrayRanges::const_iterator ArrayRanges::erase(const_iterator at) {
  // Copied, since forget destroys the entry that `at` refers to.
  const CellKey key = at->first;
  forget(key);
  // Both positions are searched afresh because erasing from a btree_set invalidates its iterators.
  return at_key(own_keys_.upper_bound(key), map_.upper_bound(key));
}

void ArrayRanges::clear() {
  map_.clear();
  spanning_.clear();
  spanning_anchors_.clear();
  own_keys_.clear();
  own_.clear();
}

std::optional<ArrayRanges::Anchored> ArrayRanges::covering(uint32_t row, uint32_t col) const {
  std::optional<Anchored> first;
  // The walk can't stop early, so matches after the first are visited and ignored.
  each_covering(row, col, [&](const Anchored& entry) {
    if (!first) first = entry;
  });
  return first;
}

}  // namespace cmx::model
