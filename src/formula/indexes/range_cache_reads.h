// The range cache's columns and its reads of them, for the files that read
// them beside range_cache.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "formula/eval/evaluator.h"
#include "formula/indexes/range_cache.h"
#include "model/cell_finger.h"
#include "model/cell_value.h"

namespace cmx::formula {

// The watched rows [lo, hi) of one column: the stores replayed into them
// since, and once a reader needs the cells at random, a copy of its stored
// cells in ascending row order, after the read check (Empty values of stored
// cells included, so that a later store into them is a replacement).
struct RangeCache::Column {
  uint32_t lo = 0;
  uint32_t hi = 0;
  bool copied = false;  // rows and values hold the stored cells of [lo, hi)
  // The rows read from the sheet so far, [walk_lo, walk_hi): rows read
  // again come from a copy.
  uint32_t walk_lo = 0;
  uint32_t walk_hi = 0;
  std::vector<uint32_t> rows;
  std::vector<model::CellValue> values;
  std::vector<std::pair<uint64_t, uint32_t>> changes;  // (sequence, row), ascending sequence
  uint64_t visited = 0;  // positions read where they stand rather than copied
};

namespace range_reads {

// Cells of other columns stepped over in a row before the walk seeks past
// them instead.
inline constexpr uint32_t kStepsBeforeSeek = 8;

// Values that read_check leaves as they are, told apart without its call.
inline bool passes_read_check(const model::CellValue& v) {
  if (v.is_number()) return std::isfinite(v.as_number());
  return !v.is_text() || v.as_text().size() < kMaxTextChars;
}

}  // namespace range_reads

template <typename Fn>
void RangeCache::walk(uint32_t sheet, uint32_t from, uint32_t to, uint32_t c0, uint32_t c1,
                      uint64_t& work, Fn&& fn) const {
  walk_cells(model_, finger_, sheet, from, to, c0, c1, work, std::forward<Fn>(fn));
}

template <typename Fn>
void RangeCache::walk_cells(const model::WorkbookModel& model, model::CellFinger* finger, uint32_t sheet,
                            uint32_t from, uint32_t to, uint32_t c0, uint32_t c1, uint64_t& work, Fn&& fn) {
  const model::CellMap& cells = model.sheets[sheet].cells;
  auto seek = [&](const model::CellKey& key) -> model::CellMap::const_iterator {
    if (finger != nullptr) return finger->seek(sheet, key, model::CellFinger::kCached);
    return cells.lower_bound(key);
  };
  auto it = seek(model::CellKey{from, c0});
  uint32_t stepped = 0;
  // The work is the cells read and the seeks; the few steps over other
  // columns' cells that save a seek go with them.
  while (it != cells.end()) {
    const model::CellKey k = it->first;
    if (k.row > to) break;
    if (k.col < c0 || k.col > c1) {
      if (k.col > c1 && k.row == to) break;
      if (++stepped <= range_reads::kStepsBeforeSeek) {
        ++it;
      } else {
        stepped = 0;
        ++work;
        it = seek(k.col < c0 ? model::CellKey{k.row, c0} : model::CellKey{k.row + 1, c0});
      }
      continue;
    }
    ++work;
    stepped = 0;
    const model::CellValue& stored = it->second.value;
    if (range_reads::passes_read_check(stored)) {
      fn(k.row, k.col, stored);
    } else {
      model::CellValue storage;
      fn(k.row, k.col, read_check(stored, storage));
    }
    ++it;
  }
}

template <typename Fn>
void RangeCache::scan(const Rect& r, uint32_t from, uint32_t to, uint64_t& work, Fn&& fn) {
  const uint32_t width = r.c1 - r.c0 + 1;
  if (from >= to) return;
  bool copied = true;
  bool again = false;
  for (uint32_t col = r.c0; col <= r.c1; ++col) {
    Column& c = *find_column(r.sheet, col);
    copied = copied && c.copied;
    again = again || (c.walk_lo < c.walk_hi && from < c.walk_hi && c.walk_lo < to);
    c.walk_lo = c.walk_lo < c.walk_hi ? std::min(c.walk_lo, from) : from;
    c.walk_hi = std::max(c.walk_hi, to);
  }
  if (!copied && again) {
    // Read a second time: a copy is cheaper to read again than the sheet.
    cover(r, /*copy=*/true, work);
    copied = true;
  }
  if (!copied) {
    walk(r.sheet, from, to - 1, r.c0, r.c1, work, [&](uint32_t row, uint32_t col, const model::CellValue& v) {
      fn((row - r.r0) * width + (col - r.c0), v);
    });
    return;
  }
  if (width == 1) {
    const Column& c = *find_column(r.sheet, r.c0);
    auto first = std::lower_bound(c.rows.begin(), c.rows.end(), from);
    for (auto i = static_cast<size_t>(first - c.rows.begin()); i < c.rows.size() && c.rows[i] < to; ++i) {
      ++work;
      fn(c.rows[i] - r.r0, c.values[i]);
    }
    return;
  }
  // Row-major over the columns: a merge of their row lists.
  std::vector<const Column*> cols(width);
  std::vector<size_t> at(width);
  for (uint32_t j = 0; j < width; ++j) {
    cols[j] = find_column(r.sheet, r.c0 + j);
    at[j] = static_cast<size_t>(std::lower_bound(cols[j]->rows.begin(), cols[j]->rows.end(), from) -
                                cols[j]->rows.begin());
  }
  for (;;) {
    uint32_t row = to;
    for (uint32_t j = 0; j < width; ++j) {
      if (at[j] < cols[j]->rows.size()) row = std::min(row, cols[j]->rows[at[j]]);
    }
    if (row >= to) return;
    for (uint32_t j = 0; j < width; ++j) {
      if (at[j] < cols[j]->rows.size() && cols[j]->rows[at[j]] == row) {
        ++work;
        fn((row - r.r0) * width + j, cols[j]->values[at[j]]);
        ++at[j];
      }
    }
  }
}

}  // namespace cmx::formula
