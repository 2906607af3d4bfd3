// CoverBuckets: ranges filed under the rows they span, so that the ranges
// covering a cell are found by lookup rather than by a walk over all of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/hash_tables.h"
#include "model/address.h"

namespace cmx::model {

// The range with its start at the top-left corner, however it was written.
inline CellRange upright(const CellRange& range) {
  return CellRange{CellRef{std::min(range.start.row, range.end.row), std::min(range.start.col, range.end.col)},
                   CellRef{std::max(range.start.row, range.end.row), std::max(range.start.col, range.end.col)}};
}

inline bool range_covers(const CellRange& range, uint32_t row, uint32_t col) {
  return std::min(range.start.row, range.end.row) <= row && row <= std::max(range.start.row, range.end.row) &&
         std::min(range.start.col, range.end.col) <= col && col <= std::max(range.start.col, range.end.col);
}

// Entries listed by the rows their ranges span: ranges shorter than
// kBlockRows under each row they cover, taller ones (spills down a column)
// under each block of kBlockRows rows they meet, so neither kind costs more
// than a few entries per lookup.
template <typename Entry>
class CoverBuckets {
 public:
  static constexpr uint32_t kBlockRows = 64;
  // Files the entry after those filed before it.
  void add(const CellRange& range, Entry entry) {
    each_list(range, [&](List& list) { list.push_back(entry); });
  }
  // Files the entry among the others in the order `less` keeps.
  template <typename Less>
  void add_ordered(const CellRange& range, Entry entry, const Less& less) {
    each_list(range, [&](List& list) {
      list.insert(std::upper_bound(list.begin(), list.end(), entry, less), entry);
    });
  }
  // Takes out the entry filed with `range`.
  void remove(const CellRange& range, Entry entry) {
    for_lists(range, [&](FlatHashMap<uint32_t, List>& lists, uint32_t at) {
      const auto found = lists.find(at);
      if (found == lists.end()) return;
      found->second.erase(std::remove(found->second.begin(), found->second.end(), entry), found->second.end());
      if (found->second.empty()) lists.erase(found);
    });
  }
  void clear() {
    by_row_.clear();
    by_block_.clear();
  }
  // Calls `visit` with every entry whose range may span the row: the short
  // ones, then the tall ones, each kind in its order.
  template <typename Visit>
  void each_near(uint32_t row, Visit&& visit) const {
    each_short(row, visit);
    each_tall(row, visit);
  }
  template <typename Visit>
  void each_short(uint32_t row, Visit&& visit) const {
    if (const auto found = by_row_.find(row); found != by_row_.end()) {
      for (const Entry& entry : found->second) visit(entry);
    }
  }
  template <typename Visit>
  void each_tall(uint32_t row, Visit&& visit) const {
    if (const auto found = by_block_.find(row / kBlockRows); found != by_block_.end()) {
      for (const Entry& entry : found->second) visit(entry);
    }
  }

 private:
  // A row is spanned by a few ranges: held in place, a list costs no
  // allocation of its own (spills filed by the row as they land).
  using List = absl::InlinedVector<Entry, 4>;
  // fn(lists, at) for every list the range is filed in.
  template <typename Fn>
  void for_lists(const CellRange& range, const Fn& fn) {
    const uint32_t top = std::min(range.start.row, range.end.row);
    const uint32_t bottom = std::max(range.start.row, range.end.row);
    if (bottom - top >= kBlockRows) {
      for (uint32_t block = top / kBlockRows; block <= bottom / kBlockRows; ++block) fn(by_block_, block);
      return;
    }
    for (uint32_t row = top;; ++row) {
      fn(by_row_, row);
      if (row == bottom) break;
    }
  }
  template <typename Fn>
  void each_list(const CellRange& range, const Fn& fn) {
    for_lists(range, [&](FlatHashMap<uint32_t, List>& lists, uint32_t at) { fn(lists[at]); });
  }

  FlatHashMap<uint32_t, List> by_row_;
  FlatHashMap<uint32_t, List> by_block_;
};

}  // namespace cmx::model
