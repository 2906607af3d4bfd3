// Which merged range, or which hyperlink, holds a cell: short ranges are
// entered under each of their rows, tall ones are scanned.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "model/address.h"

namespace cmx::render {

// Answers which listed range holds a cell. The caller enters each range by its list position,
// under rows with add or whole with add_wide, then calls finish once before the first find. finish
// sorts the entries by row, cuts them into one run per row and notes whether the columns in a run
// overlap. find searches a disjoint run by halving, scans an overlapping one, then tries the wide
// list. An entry added after finish would belong to no run.
class RangeIndex {
 public:
  struct Entry {
    uint32_t row, first_col, last_col, pos;
  };

  explicit RangeIndex(std::vector<model::CellRange> ranges) : ranges_(std::move(ranges)) {}

  void add(uint32_t row, uint32_t pos) {
    const model::CellRange& r = ranges_[pos];
    entries_.push_back(Entry{row, r.start.col, r.end.col, pos});
  }
  void add_wide(uint32_t pos) { wide_.push_back(pos); }
  size_t size() const { return entries_.size(); }
  const std::vector<model::CellRange>& ranges() const { return ranges_; }

  void finish() {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.row != b.row ? a.row < b.row : a.first_col < b.first_col;
    });
    for (size_t i = 0; i < entries_.size();) {
      size_t end = i;
      while (end < entries_.size() && entries_[end].row == entries_[i].row) ++end;
      bool disjoint = true;
      for (size_t k = i; k + 1 < end; ++k) {
        // Neighbours are enough to compare because the run is sorted by first column: columns 0-2
        // and 3-5 are disjoint, 0-5 and 5-7 share column 5 and are not.
        if (!(entries_[k].last_col < entries_[k + 1].first_col)) disjoint = false;
      }
      if (!disjoint) {
        std::sort(entries_.begin() + i, entries_.begin() + end,
                  [](const Entry& a, const Entry& b) { return a.pos < b.pos; });
      }
      rows_.emplace(entries_[i].row, Run{i, end, disjoint});
      i = end;
    }
  }

  // The position in the list of the range holding (row, col): the lowest
  // position when both the row run and the wide list answer.
  std::optional<uint32_t> find(uint32_t row, uint32_t col) const {
    std::optional<uint32_t> found;
    if (auto it = rows_.find(row); it != rows_.end()) {
      const Run& run = it->second;
      if (run.disjoint) {
        auto first = entries_.begin() + run.first;
        auto last = entries_.begin() + run.end;
        // The entry before the first one starting right of col is the sole candidate. With columns
        // 1-3 and 6-8, col 4 reaches 1-3, whose last column 3 is too small, so nothing is found.
        auto above = std::upper_bound(first, last, col, [](uint32_t c, const Entry& e) { return c < e.first_col; });
        if (above != first && std::prev(above)->last_col >= col) found = std::prev(above)->pos;
      } else {
        for (size_t i = run.first; i < run.end; ++i) {
          if (entries_[i].first_col <= col && col <= entries_[i].last_col) {
            found = entries_[i].pos;
            break;
          }
        }
      }
    }
    for (uint32_t pos : wide_) {
      const model::CellRange& r = ranges_[pos];
      if (r.start.row <= row && row <= r.end.row && r.start.col <= col && col <= r.end.col) {
        // Stopping at the first hit gives the lowest wide position as long as add_wide was called
        // in ascending order.
        if (!found || pos < *found) found = pos;
        break;
      }
    }
    return found;
  }

 private:
  struct Run {
    size_t first, end;
    bool disjoint;
  };
  std::vector<model::CellRange> ranges_;
  std::vector<Entry> entries_;
  cmx::FlatHashMap<uint32_t, Run> rows_;
  std::vector<uint32_t> wide_;
};

}  // namespace cmx::render
