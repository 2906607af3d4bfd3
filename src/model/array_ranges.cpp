// The array ranges of a sheet and the filing by rows that every write keeps current.
#include "model/array_ranges.h"

namespace cmx::model {
namespace {

bool own_cell_only(const CellKey& key, const CellRange& range) { return range == one_cell_range(key); }

bool anchor_less(ArrayRanges::Entry a, ArrayRanges::Entry b) { return a->first < b->first; }

}  // namespace

ArrayRanges::ArrayRanges(const ArrayRanges& other) : map_(other.map_) {
  index_all();
  refile_all();
}

ArrayRanges& ArrayRanges::operator=(const ArrayRanges& other) {
  if (this == &other) return *this;
  ArrayRanges copy(other);
  *this = std::move(copy);
  return *this;
}

// A map's nodes move with it, and the filing points at them.
ArrayRanges::ArrayRanges(ArrayRanges&& other) noexcept
    : map_(std::move(other.map_)),
      index_(std::move(other.index_)),
      spanning_(std::move(other.spanning_)),
      spanning_anchors_(std::move(other.spanning_anchors_)),
      own_(std::move(other.own_)) {
  other.clear();
}

ArrayRanges& ArrayRanges::operator=(ArrayRanges&& other) noexcept {
  if (this == &other) return *this;
  map_ = std::move(other.map_);
  index_ = std::move(other.index_);
  spanning_ = std::move(other.spanning_);
  spanning_anchors_ = std::move(other.spanning_anchors_);
  own_ = std::move(other.own_);
  other.clear();
  return *this;
}

std::pair<ArrayRanges::Map::iterator, bool> ArrayRanges::add(const CellKey& key, const CellRange& range) {
  index_.reserve(index_.size() + 1);
  own_.reserve_one();
  const auto placed = map_.try_emplace(key, range);
  if (placed.second) index_.emplace(key, placed.first);
  return placed;
}

void ArrayRanges::index_all() {
  index_.clear();
  index_.reserve(map_.size());
  for (auto it = map_.cbegin(); it != map_.cend(); ++it) index_.emplace(it->first, it);
}

void ArrayRanges::file(Entry entry) {
  if (own_cell_only(entry->first, entry->second)) {
    own_.insert(entry->first);
    return;
  }
  spanning_.add_ordered(entry->second, entry, anchor_less);
  spanning_anchors_.insert(entry->first);
}

void ArrayRanges::unfile(Entry entry) {
  if (own_cell_only(entry->first, entry->second)) {
    own_.erase(entry->first);
    return;
  }
  spanning_.remove(entry->second, entry);
  spanning_anchors_.erase(entry->first);
}

void ArrayRanges::refile_all() {
  spanning_.clear();
  spanning_anchors_.clear();
  own_.clear();
  for (const value_type& entry : map_) {
    if (own_cell_only(entry.first, entry.second)) {
      own_.insert(entry.first);
      continue;
    }
    spanning_.add(entry.second, &entry);
    spanning_anchors_.insert(spanning_anchors_.end(), entry.first);
  }
}

void ArrayRanges::insert_or_assign(const CellKey& key, const CellRange& range) {
  const auto [it, inserted] = add(key, range);
  if (!inserted) {
    if (it->second == range) return;
    unfile(&*it);
    it->second = range;
  }
  file(&*it);
}

bool ArrayRanges::emplace(const CellKey& key, const CellRange& range) {
  const auto [it, inserted] = add(key, range);
  if (inserted) file(&*it);
  return inserted;
}

size_t ArrayRanges::erase(const CellKey& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return 0;
  erase(it->second);
  return 1;
}

ArrayRanges::const_iterator ArrayRanges::erase(const_iterator at) {
  unfile(&*at);
  index_.erase(at->first);
  return map_.erase(at);
}

void ArrayRanges::clear() {
  map_.clear();
  index_.clear();
  spanning_.clear();
  spanning_anchors_.clear();
  own_.clear();
}

ArrayRanges::Entry ArrayRanges::own_cell(uint32_t row, uint32_t col) const {
  if (!own_.contains(CellKey{row, col})) return nullptr;
  const auto it = find(CellKey{row, col});
  if (it == map_.end() || !own_cell_only(it->first, it->second)) return nullptr;
  return &*it;
}

ArrayRanges::Entry ArrayRanges::covering(uint32_t row, uint32_t col) const {
  Entry first = nullptr;
  each_covering(row, col, [&](Entry entry) {
    if (first == nullptr) first = entry;
  });
  return first;
}

}  // namespace cmx::model
