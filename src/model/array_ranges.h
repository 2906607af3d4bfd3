// ArrayRanges: the range each array formula of a sheet fills, by its anchor
// cell, with the ranges that reach past their anchor filed by the rows they
// span. Every write keeps that filing current, so an edit asks which array
// covers a cell at a cost that does not grow with the sheet's arrays: a
// sheet of 10^4 one-cell array formulas (lookups written as arrays) files
// none of them, and one spill's move refiles that spill alone. An anchor of
// its own cell alone is kept as a key and a bit rather than a map node and a
// hash entry (a column of 10^5 array lookups took 9 MB so), its range made
// when asked for; the bits answer each evaluation's question for its own
// range without a descent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "absl/container/btree_set.h"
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
  // The ranges that reach past their anchor's own cell.
  using Map = std::map<CellKey, CellRange>;
  using value_type = Map::value_type;
  // An anchor and its range, as a copy.
  using Anchored = std::pair<CellKey, CellRange>;

  // Walks every anchor in ascending order, those of their own cell and the
  // others merged. What it points at lives in the iterator for an anchor of
  // its own cell: read it while the iterator stands there. So it is an input
  // iterator only: two equal iterators may point at two copies of one entry,
  // and a reference taken from a copy (`*it++`) ends with that copy.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ArrayRanges::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    const_iterator(const const_iterator&) = default;
    // The value's key is const: it is made again rather than assigned.
    const_iterator& operator=(const const_iterator& other) {
      own_ = other.own_;
      own_end_ = other.own_end_;
      span_ = other.span_;
      span_end_ = other.span_end_;
      // Made from the positions, so assigning an iterator to itself keeps it.
      settle();
      return *this;
    }
    reference operator*() const { return own_value_ ? *own_value_ : *span_; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (own_value_) {
        ++own_;
      } else {
        ++span_;
      }
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.own_ == b.own_ && a.span_ == b.span_;
    }

   private:
    friend class ArrayRanges;
    using Own = absl::btree_set<CellKey>::const_iterator;
    const_iterator(Own own, Own own_end, Map::const_iterator span, Map::const_iterator span_end)
        : own_(own), own_end_(own_end), span_(span), span_end_(span_end) {
      settle();
    }
    // Stands on the smaller of the two keys next.
    void settle() {
      own_value_.reset();
      if (own_ != own_end_ && (span_ == span_end_ || *own_ < span_->first)) {
        own_value_.emplace(*own_, one_cell_range(*own_));
      }
    }
    Own own_, own_end_;
    Map::const_iterator span_, span_end_;
    std::optional<value_type> own_value_;
  };
  using iterator = const_iterator;

  ArrayRanges() = default;
  ArrayRanges(const ArrayRanges& other);
  ArrayRanges& operator=(const ArrayRanges& other);
  ArrayRanges(ArrayRanges&& other) noexcept;
  ArrayRanges& operator=(ArrayRanges&& other) noexcept;
  ~ArrayRanges() = default;

  // The reads. Ranges change only through the writes below.
  const_iterator begin() const { return at_key(own_keys_.begin(), map_.begin()); }
  const_iterator end() const { return at_key(own_keys_.end(), map_.end()); }
  const_iterator find(const CellKey& key) const;
  bool contains(const CellKey& key) const { return own_.contains(key) || (!map_.empty() && map_.contains(key)); }
  size_t count(const CellKey& key) const { return contains(key) ? 1 : 0; }
  // The range anchored at the cell, which must be an anchor.
  CellRange at(const CellKey& key) const {
    return own_.contains(key) ? one_cell_range(key) : map_.at(key);
  }
  size_t size() const { return own_keys_.size() + map_.size(); }
  bool empty() const { return own_keys_.empty() && map_.empty(); }
  // The range anchored at the cell, if any.
  std::optional<CellRange> range_of(const CellKey& key) const {
    if (own_.contains(key)) return one_cell_range(key);
    if (map_.empty()) return std::nullopt;
    const auto it = map_.find(key);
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
    for (const_iterator it = begin(); it != end();) {
      if (pred(*it)) {
        it = erase(it);
      } else {
        ++it;
      }
    }
  }

  // The array covering the cell, the first by anchor among those filed by
  // its row (overlapping ranges come only from damaged files), else the
  // first of the tall ones; none when none does.
  std::optional<Anchored> covering(uint32_t row, uint32_t col) const;
  // Calls `visit` with every array covering the cell (an Anchored), in the
  // order covering() takes the first from.
  template <typename Visit>
  void each_covering(uint32_t row, uint32_t col, Visit&& visit) const {
    const bool own = own_.contains(CellKey{row, col});
    const Anchored own_entry{CellKey{row, col}, one_cell_range(CellKey{row, col})};
    bool own_met = !own;
    spanning_.each_short(row, [&](Entry entry) {
      if (!range_covers(entry->second, row, col)) return;
      if (!own_met && own_entry.first < entry->first) {
        own_met = true;
        visit(own_entry);
      }
      visit(Anchored{entry->first, entry->second});
    });
    if (!own_met) visit(own_entry);
    spanning_.each_tall(row, [&](Entry entry) {
      if (range_covers(entry->second, row, col)) visit(Anchored{entry->first, entry->second});
    });
  }
  // Whether `pred` holds for an array whose range reaches past its anchor
  // and meets `area` (one may be asked more than once): the list of such
  // arrays is read where it is shorter than the rows of `area` are many,
  // else the ranges filed by those rows.
  template <typename Pred>
  bool any_spanning_meets(const CellRange& area, Pred&& pred) const {
    if (spanning_anchors_.empty()) return false;
    const CellRange upright_area = upright(area);
    const uint32_t top = upright_area.start.row;
    const uint32_t bottom = upright_area.end.row;
    auto meets = [&](const CellRange& range) { return ranges_intersect(upright(range), upright_area); };
    if (spanning_anchors_.size() <= uint64_t{bottom - top} + 1) {
      for (const auto& [key, range] : map_) {
        if (meets(range) && pred(Anchored{key, range})) return true;
      }
      return false;
    }
    bool found = false;
    auto ask = [&](Entry entry) {
      if (!found && meets(entry->second)) found = pred(Anchored{entry->first, entry->second});
    };
    for (uint32_t row = top; !found; ++row) {
      spanning_.each_short(row, ask);
      // A tall range is filed under each block of rows it meets.
      if (row == top || row % CoverBuckets<Entry>::kBlockRows == 0) spanning_.each_tall(row, ask);
      if (row == bottom) break;
    }
    return found;
  }
  // The anchors whose ranges are not their own cell alone, ascending.
  const absl::btree_set<CellKey>& spanning_anchors() const { return spanning_anchors_; }
  // The anchors whose ranges are their own cell alone, ascending, and the
  // other ranges by anchor: a walk of one kind at a time skips the merge
  // every step of begin() … end() makes.
  const absl::btree_set<CellKey>& own_anchors() const { return own_keys_; }
  const Map& spanning_ranges() const { return map_; }

  friend bool operator==(const ArrayRanges& a, const ArrayRanges& b) {
    return a.own_keys_ == b.own_keys_ && a.map_ == b.map_;
  }

 private:
  // A spanning entry as the filing holds it: map nodes stay where they are.
  using Entry = const value_type*;
  const_iterator at_key(absl::btree_set<CellKey>::const_iterator own, Map::const_iterator span) const {
    return const_iterator(own, own_keys_.end(), span, map_.end());
  }
  void file(Entry entry);
  void unfile(Entry entry);
  void refile_all();
  // Takes the anchor out of whichever keeps it; true when one did.
  bool forget(const CellKey& key);

  Map map_;
  // The entries whose ranges are not their anchor's own cell, by the rows
  // they span, each list ascending by anchor.
  CoverBuckets<Entry> spanning_;
  absl::btree_set<CellKey> spanning_anchors_;
  // The anchors whose ranges are their own cell alone, ordered and as bits.
  absl::btree_set<CellKey> own_keys_;
  CellBits own_;
};

}  // namespace cmx::model
