// The folds of the cached ranges, running down from a range's first row,
// and the walks over a range's filled cells and chosen positions.
#include "formula/indexes/range_cache.h"

#include <algorithm>
#include <span>

#include "absl/hash/hash.h"
#include "formula/indexes/cell_columns.h"
#include "formula/indexes/pending_scans.h"
#include "formula/indexes/range_cache_reads.h"
#include "functions/stats_common.h"

namespace cmx::formula {

using model::CellValue;

RangeFold RangeCache::fold(const SheetRange& range, uint64_t& work) {
  CacheLooks::refuse();
  sync(work);
  const Rect r = rect_of(range);
  cover(r, /*copy=*/false, work);
  const Rect key{r.sheet, r.r0, 0, r.c0, r.c1};
  auto found = runs_.find(key);
  if (found == runs_.end() && shelf_ != nullptr) {
    // The marks a recalculation before this one kept, true to the cells
    // but for the stores since.
    FoldMarks kept = shelf_->take_marks(IndexedRect{r.sheet, r.r0, 0, r.c0, r.c1}, stores_, r.r1 + 1);
    if (!kept.empty()) {
      auto run = std::make_unique<Run>();
      run->seq = seq_;
      run->marks = std::move(kept);
      found = runs_.emplace(key, std::move(run)).first;
    }
  }
  if (found == runs_.end()) {
    // A first row asked the first time (each window sliding down a row has
    // its own) is folded aside; one asked again (a running window, or
    // running windows of two columns taking turns) keeps its marks.
    const uint64_t hash = absl::HashOf(key) | 1;
    uint64_t& seen = first_rows_seen_[(hash >> 1) % first_rows_seen_.size()];
    const bool held = first_fold_.held && first_fold_.key == key;
    if (!held && seen != hash) {
      seen = hash;
      RangeFold f;
      scan(r, r.r0, r.r1 + 1, work, [&](uint32_t, const CellValue& v) { f.add(v); });
      first_fold_ = FirstFold{true, key, r.r1 + 1, seq_, f};
      return f;
    }
    auto run = std::make_unique<Run>();
    run->seq = seq_;
    if (held) {
      run->seq = first_fold_.seq;
      run->marks.emplace_back(first_fold_.end, first_fold_.fold);
      first_fold_.held = false;
    }
    found = runs_.emplace(key, std::move(run)).first;
  }
  Run& run = *found->second;
  if (run.seq != seq_) {
    // A store at row x leaves the folds of the rows above x as they are.
    std::optional<uint32_t> low;
    for (uint32_t col = r.c0; col <= r.c1; ++col) {
      std::optional<uint32_t> m = lowest_change(*find_column(r.sheet, col), run.seq, work);
      if (m) low = low ? std::min(*low, *m) : m;
    }
    if (low) {
      auto keep = std::upper_bound(run.marks.begin(), run.marks.end(), *low,
                                   [](uint32_t x, const auto& mark) { return x < mark.first; });
      run.marks.erase(keep, run.marks.end());
    }
    run.seq = seq_;
  }
  last_run_ = LastRun{&run, key};
  return extend(run, r, work);
}

std::optional<RangeFold> RangeCache::running_fold(const SheetRange& range, uint64_t& work) {
  CacheLooks::refuse();
  sync(work);
  if (last_run_.run == nullptr || last_run_.run->seq != seq_) return std::nullopt;
  const Rect r = rect_of(range);
  const Rect& key = last_run_.key;
  Run& run = *last_run_.run;
  if (r.sheet != key.sheet || r.r0 != key.r0 || r.c0 != key.c0 || r.c1 != key.c1 || run.marks.empty() ||
      run.marks.back().first > r.r1 + 1) {
    return std::nullopt;
  }
  cover(r, /*copy=*/false, work);
  return extend(run, r, work);
}

RangeFold RangeCache::extend(Run& run, const Rect& r, uint64_t& work) {
  const uint32_t end = r.r1 + 1;
  // A running window asks a row below the last mark: no search for it.
  auto after = !run.marks.empty() && run.marks.back().first <= end
                   ? run.marks.end()
                   : std::upper_bound(run.marks.begin(), run.marks.end(), end,
                                      [](uint32_t x, const auto& mark) { return x < mark.first; });
  RangeFold f;
  uint32_t from = r.r0;
  if (after != run.marks.begin()) {
    const auto& mark = *(after - 1);
    if (mark.first == end) return mark.second;
    f = mark.second;
    from = mark.first;
  }
  scan(r, from, end, work, [&](uint32_t, const CellValue& v) { f.add(v); });
  run.marks.insert(after, {end, f});
  return f;
}

void RangeCache::for_each_filled(const SheetRange& range, uint64_t& work,
                                 absl::FunctionRef<void(uint32_t, const CellValue&)> fn) {
  CacheLooks::refuse();
  sync(work);
  const Rect r = rect_of(range);
  cover(r, /*copy=*/false, work);
  scan(r, r.r0, r.r1 + 1, work, [&](uint32_t position, const CellValue& v) {
    if (!v.is_empty()) fn(position, v);
  });
}

void RangeCache::visit_positions(const SheetRange& range, std::span<const uint32_t> positions,
                                 uint64_t& work, absl::FunctionRef<void(const CellValue&)> fn) {
  CacheLooks::refuse();
  sync(work);
  const Rect r = rect_of(range);
  static const CellValue kEmpty;
  const uint32_t width = r.c1 - r.c0 + 1;
  bool copied = false;
  uint64_t visited = 0;
  for (uint32_t c = r.c0; c <= r.c1 && !copied; ++c) {
    const Column* column = find_column(r.sheet, c);
    copied = column != nullptr && column->copied;
    if (column != nullptr) visited = std::max(visited, column->visited);
  }
  if (!copied && (visited + positions.size()) * kCopyAfterVisits < range.height * range.width) {
    // Few cells of columns not copied (an edit's one label of a long table):
    // read where they stand, watched for stores as a copy is, until the
    // reads so add up to a share of what copying the rows costs.
    cover(r, /*copy=*/false, work);
    for (uint32_t c = r.c0; c <= r.c1; ++c) column(r.sheet, c).visited += positions.size();
    const model::CellMap& cells = model_.sheets[r.sheet].cells;
    for (uint32_t p : positions) {
      ++work;
      const model::CellKey key{r.r0 + p / width, r.c0 + p % width};
      model::CellMap::const_iterator it =
          finger_ != nullptr ? model::CellMap::const_iterator(finger_->seek(r.sheet, key, model::CellFinger::kCached))
                             : cells.lower_bound(key);
      if (it == cells.end() || !(it->first == key)) {
        fn(kEmpty);
        continue;
      }
      CellValue storage;
      fn(read_check(it->second.value, storage));
    }
    return;
  }
  cover(r, /*copy=*/true, work);
  std::vector<const Column*> cols(width);
  std::vector<size_t> at(width, 0);
  for (uint32_t j = 0; j < width; ++j) {
    cols[j] = find_column(r.sheet, r.c0 + j);
    at[j] = static_cast<size_t>(std::lower_bound(cols[j]->rows.begin(), cols[j]->rows.end(), r.r0) -
                                cols[j]->rows.begin());
  }
  for (uint32_t p : positions) {
    ++work;
    const uint32_t j = p % width;
    const uint32_t row = r.r0 + p / width;
    const Column& c = *cols[j];
    if (c.rows.size() == c.hi - c.lo) {
      // Every copied row is stored: the row is its own place.
      fn(c.values[row - c.lo]);
      continue;
    }
    size_t& i = at[j];
    // Positions ascend, so each column's cursor only moves forward: gallop.
    size_t step = 1;
    size_t hi = i;
    while (hi < c.rows.size() && c.rows[hi] < row) {
      i = hi + 1;
      hi += step;
      step *= 2;
    }
    i = static_cast<size_t>(std::lower_bound(c.rows.begin() + static_cast<std::ptrdiff_t>(i),
                                             c.rows.begin() + static_cast<std::ptrdiff_t>(std::min(hi, c.rows.size())),
                                             row) -
                            c.rows.begin());
    fn(i < c.rows.size() && c.rows[i] == row ? c.values[i] : kEmpty);
  }
}

}  // namespace cmx::formula
