// ArrayRanges: the range each array formula of a sheet fills, by its anchor
// cell, with the ranges that reach past their anchor filed by the rows they
// span. Every write keeps that filing current, so an edit asks which array
// covers a cell at a cost that does not grow with the sheet's arrays: a
// sheet of 10^4 one-cell array formulas (lookups written as arrays) files
// none of them, and one spill's move refiles that spill alone. An anchor is
// found by a hash of its cell rather than a descent of the map: each
// evaluation of an array formula asks for its own range, in no order a
// descent could follow. The anchors of their own cell alone are also kept
// as bits, which answer that question without the map's node.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "absl/container/btree_set.h"
#include "base/hash_tables.h"
#include "model/address.h"
#include "model/cell_bits.h"
#include "model/cell_key.h"
#include "model/cover_buckets.h"

namespace cmx::model {

// The range a typed one-cell array formula fills: its own cell.
inline CellRange one_cell_range(const CellKey& key) {
  return CellRange{CellRef{key.row, key.col, false, false}, CellRef{key.row, key.col, false, false}};
}

class ArrayRanges {
 public:
  using Map = std::map<CellKey, CellRange>;
  using value_type = Map::value_type;
  using const_iterator = Map::const_iterator;
  using iterator = const_iterator;
  // An anchor and its range, as the map holds them.
  using Entry = const value_type*;

  ArrayRanges() = default;
  ArrayRanges(const ArrayRanges& other);
  ArrayRanges& operator=(const ArrayRanges& other);
  ArrayRanges(ArrayRanges&& other) noexcept;
  ArrayRanges& operator=(ArrayRanges&& other) noexcept;
  ~ArrayRanges() = default;

  // The map's reads. Ranges change only through the writes below.
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(const CellKey& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? map_.end() : it->second;
  }
  const_iterator lower_bound(const CellKey& key) const { return map_.lower_bound(key); }
  const_iterator upper_bound(const CellKey& key) const { return map_.upper_bound(key); }
  bool contains(const CellKey& key) const { return index_.contains(key); }
  size_t count(const CellKey& key) const { return index_.count(key); }
  const CellRange& at(const CellKey& key) const { return index_.at(key)->second; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const Map& map() const { return map_; }
  // The range anchored at the cell, if any.
  std::optional<CellRange> range_of(const CellKey& key) const {
    if (own_.contains(key)) return one_cell_range(key);
    // Every other anchor spans more than its cell.
    if (spanning_anchors_.empty()) return std::nullopt;
    const auto it = find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  void insert_or_assign(const CellKey& key, const CellRange& range);
  // Adds the range when the anchor has none; true when it did.
  bool emplace(const CellKey& key, const CellRange& range);
  size_t erase(const CellKey& key);
  const_iterator erase(const_iterator at);
  void clear();
  // Erases every entry for which pred(entry) holds.
  template <typename Pred>
  void erase_if(const Pred& pred) {
    for (const_iterator it = map_.cbegin(); it != map_.cend();) {
      if (pred(*it)) {
        it = erase(it);
      } else {
        ++it;
      }
    }
  }

  // The array covering the cell, the first by anchor among those filed by
  // its row (overlapping ranges come only from damaged files), else the
  // first of the tall ones; null when none does.
  Entry covering(uint32_t row, uint32_t col) const;
  // Calls `visit` with every array covering the cell, in the order
  // covering() takes the first from.
  template <typename Visit>
  void each_covering(uint32_t row, uint32_t col, Visit&& visit) const {
    const Entry own = own_cell(row, col);
    bool own_met = own == nullptr;
    spanning_.each_short(row, [&](Entry entry) {
      if (!range_covers(entry->second, row, col)) return;
      if (!own_met && own->first < entry->first) {
        own_met = true;
        visit(own);
      }
      visit(entry);
    });
    if (!own_met) visit(own);
    spanning_.each_tall(row, [&](Entry entry) {
      if (range_covers(entry->second, row, col)) visit(entry);
    });
  }
  // The anchors whose ranges are not their own cell alone, ascending.
  const absl::btree_set<CellKey>& spanning_anchors() const { return spanning_anchors_; }

  friend bool operator==(const ArrayRanges& a, const ArrayRanges& b) { return a.map_ == b.map_; }

 private:
  // The entry anchored at the cell when its range is that cell alone.
  Entry own_cell(uint32_t row, uint32_t col) const;
  struct KeyHash {
    size_t operator()(const CellKey& key) const {
      return absl::Hash<uint64_t>{}(uint64_t{key.row} << 32 | key.col);
    }
  };
  // Adds an entry to the map and the index, or finds the one there; the
  // index has room first, so a failed allocation leaves both as they were.
  std::pair<Map::iterator, bool> add(const CellKey& key, const CellRange& range);
  void index_all();
  void file(Entry entry);
  void unfile(Entry entry);
  void refile_all();

  Map map_;
  // Every entry of map_ by its anchor; map nodes stay where they are.
  cmx::FlatHashMap<CellKey, const_iterator, KeyHash> index_;
  // The entries whose ranges are not their anchor's own cell, by the rows
  // they span, each list ascending by anchor.
  CoverBuckets<Entry> spanning_;
  absl::btree_set<CellKey> spanning_anchors_;
  // The anchors whose ranges are their own cell alone.
  CellBits own_;
};

}  // namespace cmx::model
