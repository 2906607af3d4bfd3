// CellRuns: a set of cells kept as runs down the columns. The cells a
// formula filled down stands in (a column of lookups reading one table,
// what a spill reaches) take one entry rather than one each, and finding
// whether a range holds one of them looks at the columns the set has.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "absl/container/btree_map.h"
#include "formula/graph/sheet_dependents.h"
#include "model/address.h"

namespace cmx::formula {

class CellRuns {
 public:
  // True when the cell was not in the set.
  bool insert(const CellKey& k) {
    const Start at{k.sheet, k.col, k.row};
    auto next = runs_.upper_bound(at);
    Runs::iterator prev = runs_.end();
    if (next != runs_.begin()) {
      prev = std::prev(next);
      if (!same_column(prev->first, at)) {
        prev = runs_.end();
      } else if (prev->second >= k.row) {
        return false;
      }
    }
    ++size_;
    const bool joins_prev = prev != runs_.end() && prev->second + 1 == k.row;
    const bool joins_next = next != runs_.end() && same_column(next->first, at) && next->first.row == k.row + 1;
    if (joins_prev && joins_next) {
      prev->second = next->second;
      runs_.erase(next);
    } else if (joins_prev) {
      prev->second = k.row;
    } else if (joins_next) {
      const uint32_t last = next->second;
      runs_.erase(next);
      runs_.emplace(at, last);
    } else {
      runs_.emplace_hint(next, at, k.row);
    }
    return true;
  }

  // True when the cell was in the set.
  bool erase(const CellKey& k) {
    const Start at{k.sheet, k.col, k.row};
    auto next = runs_.upper_bound(at);
    if (next == runs_.begin()) return false;
    auto run = std::prev(next);
    if (!same_column(run->first, at) || run->second < k.row) return false;
    --size_;
    const Start first = run->first;
    const uint32_t last = run->second;
    if (first.row == k.row) {
      next = runs_.erase(run);
    } else {
      run->second = k.row - 1;
    }
    if (last > k.row) runs_.emplace_hint(next, Start{k.sheet, k.col, k.row + 1}, last);
    return true;
  }

  bool contains(const CellKey& k) const {
    const Start at{k.sheet, k.col, k.row};
    auto next = runs_.upper_bound(at);
    if (next == runs_.begin()) return false;
    auto run = std::prev(next);
    return same_column(run->first, at) && run->second >= k.row;
  }

  // Whether the sheet's range holds a cell of the set: a look at each
  // column of the range the set has cells in.
  bool any_in(uint32_t sheet, const model::CellRange& range) const {
    uint32_t col = range.start.col;
    while (col <= range.end.col) {
      auto first = runs_.lower_bound(Start{sheet, col, 0});
      if (first == runs_.end() || first->first.sheet != sheet || first->first.col > range.end.col) return false;
      col = first->first.col;
      if (first->first.row <= range.end.row) {
        // The last run of the column starting at or above the range's end.
        auto run = std::prev(runs_.upper_bound(Start{sheet, col, range.end.row}));
        if (run->second >= range.start.row) return true;
      }
      if (col == UINT32_MAX) return false;
      ++col;
    }
    return false;
  }

  template <typename Fn>
  void for_each(const Fn& fn) const {
    for (const auto& [first, last] : runs_) {
      for (uint32_t row = first.row;; ++row) {
        fn(CellKey{first.sheet, row, first.col});
        if (row == last) break;
      }
    }
  }

  bool empty() const { return runs_.empty(); }
  size_t size() const { return size_; }
  void clear() {
    runs_.clear();
    size_ = 0;
  }

 private:
  struct Start {
    uint32_t sheet = 0;
    uint32_t col = 0;
    uint32_t row = 0;
    friend auto operator<=>(const Start&, const Start&) = default;
  };
  static bool same_column(const Start& a, const Start& b) { return a.sheet == b.sheet && a.col == b.col; }
  using Runs = absl::btree_map<Start, uint32_t>;  // a run's first cell, its last row
  Runs runs_;
  size_t size_ = 0;
};

}  // namespace cmx::formula
