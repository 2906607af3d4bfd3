// The columnar copy of a recalculation's big range reads and the folds,
// indexes and answers derived from it.
#include "formula/indexes/range_cache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <tuple>

#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "formula/indexes/cell_columns.h"
#include "formula/indexes/pending_scans.h"
#include "formula/indexes/range_cache_reads.h"
#include "formula/indexes/shared_calls.h"
#include "functions/stats_common.h"
#include "model/cell_source.h"

namespace cmx::formula {

using model::CellValue;

namespace {

uint64_t column_key(uint32_t sheet, uint32_t col) { return (uint64_t{sheet} << 32) | col; }

}  // namespace

// The folds of a range from its first row, marked at every end row asked
// for: a running total's next row extends the mark of the row above.
struct RangeCache::Run {
  uint64_t seq = 0;  // the stores up to this one are accounted for
  FoldMarks marks;  // (end row, fold of rows before it)
};

RangeCache::RangeCache(const model::WorkbookModel& model,
                       const std::vector<model::CellAddress>& stores, uint64_t min_cells,
                       KeptIndexes* shelf)
    : model_(model), stores_(stores), min_cells_(min_cells), shelf_(shelf), synced_(stores.size()) {}

RangeCache::~RangeCache() = default;

bool RangeCache::holds_shape(const SheetRange& range, uint64_t min_cells) const {
  if (range.sheet >= model_.sheets.size() || range.height == 0 || range.width == 0) return false;
  if (range.width > kMaxCachedRangeWidth) return false;
  if (uint64_t{range.start.row} + range.height > model::MAX_ROWS) return false;
  if (uint64_t{range.start.col} + range.width > model::MAX_COLS) return false;
  return range.height * range.width >= min_cells;
}

bool RangeCache::holds(const SheetRange& range, uint64_t min_cells) const {
  if (!holds_shape(range, min_cells)) return false;
  return passed_over_ == nullptr || !passed_over_->any_inside(range);
}

bool RangeCache::scans_pending(const SheetRange& range) const {
  // Down one column the scans' reads are known by rows.
  return scans_ != nullptr && passed_over_ != nullptr && range.width == 1 &&
         holds_shape(range, std::min(min_cells_, kMinCachedLookupCells)) && passed_over_->any_inside(range);
}

void RangeCache::note_scan(const SheetRange& range, uint64_t first, uint64_t last, const EvalContext& ctx) const {
  if (scans_ == nullptr || passed_over_ == nullptr || range.width != 1 || first > last) return;
  CacheLooks::refuse();
  if (!passed_over_->any_inside(range)) return;
  scans_->read_scan(range.sheet, range.start.col, static_cast<uint32_t>(range.start.row + first),
                    static_cast<uint32_t>(range.start.row + std::min(last, range.height - 1)), *ctx.source);
}

RangeCache::Rect RangeCache::rect_of(const SheetRange& range) {
  return Rect{range.sheet, range.start.row, static_cast<uint32_t>(range.start.row + range.height - 1),
              range.start.col, static_cast<uint32_t>(range.start.col + range.width - 1)};
}

RangeCache::Column* RangeCache::find_column(uint32_t sheet, uint32_t col) {
  const uint64_t key = column_key(sheet, col);
  if (last_column_ != nullptr && last_column_key_ == key) return last_column_;
  auto it = column_ids_.find(key);
  if (it == column_ids_.end()) return nullptr;
  last_column_key_ = key;
  last_column_ = columns_[it->second].get();
  return last_column_;
}

const RangeCache::Column* RangeCache::peek_column(uint32_t sheet, uint32_t col) const {
  const uint64_t key = column_key(sheet, col);
  // The memo is the calling thread's: it moves as that thread asks, while
  // helpers look.
  if (CacheLooks::current() == nullptr && last_column_ != nullptr && last_column_key_ == key) return last_column_;
  auto it = column_ids_.find(key);
  return it == column_ids_.end() ? nullptr : columns_[it->second].get();
}

RangeCache::Column& RangeCache::column(uint32_t sheet, uint32_t col) {
  const uint64_t key = column_key(sheet, col);
  if (last_column_ != nullptr && last_column_key_ == key) return *last_column_;
  auto [it, inserted] = column_ids_.try_emplace(key, 0);
  if (!inserted) {
    last_column_key_ = key;
    last_column_ = columns_[it->second].get();
    return *last_column_;
  }
  it->second = static_cast<uint32_t>(columns_.size());
  columns_.push_back(std::make_unique<Column>());
  if (cached_bits_.size() <= sheet) cached_bits_.resize(sheet + 1);
  if (cached_bits_[sheet].empty()) cached_bits_[sheet].assign(model::MAX_COLS / 64, 0);
  cached_bits_[sheet][col / 64] |= uint64_t{1} << (col % 64);
  return *columns_.back();
}

void RangeCache::sync(uint64_t& work) {
  if (synced_ == stores_.size()) return;
  if (columns_.empty()) {
    synced_ = stores_.size();
    return;
  }
  // Cells stored where the copy had none: merged at the end, in one pass per column.
  std::vector<std::tuple<Column*, uint32_t, CellValue>> inserts;
  for (; synced_ < stores_.size(); ++synced_) {
    const model::CellAddress& a = stores_[synced_];
    const uint32_t row = a.cell.row;
    const uint32_t col = a.cell.col;
    if (a.sheet >= cached_bits_.size() || cached_bits_[a.sheet].empty() ||
        col >= model::MAX_COLS || ((cached_bits_[a.sheet][col / 64] >> (col % 64)) & 1) == 0) {
      continue;
    }
    Column* c = find_column(a.sheet, col);
    if (c == nullptr || row < c->lo || row >= c->hi) continue;
    ++work;
    c->changes.emplace_back(++seq_, row);
    if (!c->copied) continue;
    CellValue storage;
    const CellValue& stored = read_check(model::model_peek_cell_value(model_, a.sheet, a.cell), storage);
    auto it = std::lower_bound(c->rows.begin(), c->rows.end(), row);
    if (it != c->rows.end() && *it == row) {
      c->values[static_cast<size_t>(it - c->rows.begin())] = stored;
    } else if (!stored.is_empty()) {
      inserts.emplace_back(c, row, stored);
    }
  }
  if (inserts.empty()) return;
  std::sort(inserts.begin(), inserts.end(), [](const auto& x, const auto& y) {
    return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
  });
  for (size_t i = 0; i < inserts.size();) {
    Column* c = std::get<0>(inserts[i]);
    std::vector<uint32_t> rows;
    std::vector<CellValue> values;
    rows.reserve(c->rows.size() + inserts.size() - i);
    values.reserve(rows.capacity());
    size_t k = 0;
    for (; i < inserts.size() && std::get<0>(inserts[i]) == c; ++i) {
      const uint32_t row = std::get<1>(inserts[i]);
      // The same cell logged twice reads the same value once.
      if (!rows.empty() && rows.back() == row) continue;
      for (; k < c->rows.size() && c->rows[k] < row; ++k) {
        rows.push_back(c->rows[k]);
        values.push_back(std::move(c->values[k]));
      }
      rows.push_back(row);
      values.push_back(std::move(std::get<2>(inserts[i])));
    }
    for (; k < c->rows.size(); ++k) {
      rows.push_back(c->rows[k]);
      values.push_back(std::move(c->values[k]));
    }
    work += rows.size();
    c->rows = std::move(rows);
    c->values = std::move(values);
  }
}

void RangeCache::cover(const Rect& r, bool copy, uint64_t& work) {
  if (r.c0 == r.c1 && !copy) {
    // One column watched, not copied (a column of running windows asks a
    // row more each): its rows widen, nothing is read.
    Column& only = column(r.sheet, r.c0);
    if (!only.copied) {
      const bool none = only.lo == only.hi;
      // Rows watched already are not written again: helpers may be reading
      // them.
      if (!none && only.lo <= r.r0 && only.hi > r.r1) return;
      only.lo = none ? r.r0 : std::min(only.lo, r.r0);
      only.hi = none ? r.r1 + 1 : std::max(only.hi, r.r1 + 1);
      return;
    }
  }
  uint32_t c = r.c0;
  while (c <= r.c1) {
    const Column& head = column(r.sheet, c);
    const uint32_t lo = head.lo;
    const uint32_t hi = head.hi;
    const bool copied = head.copied;
    // The columns after it watched over the same rows go with it.
    uint32_t last = c;
    while (last < r.c1) {
      const Column& next = column(r.sheet, last + 1);
      if (next.lo != lo || next.hi != hi || next.copied != copied) break;
      ++last;
    }
    const uint32_t new_lo = lo == hi ? r.r0 : std::min(lo, r.r0);
    const uint32_t new_hi = lo == hi ? r.r1 + 1 : std::max(hi, r.r1 + 1);
    // Rows to copy: all of them for a column copied now, else those the
    // copy gains.
    std::array<std::pair<uint32_t, uint32_t>, 2> span_room;  // inclusive
    size_t span_count = 0;
    if (copied) {
      if (new_lo < lo) span_room[span_count++] = {new_lo, lo - 1};
      if (new_hi > hi) span_room[span_count++] = {hi, new_hi - 1};
    } else if (copy) {
      span_room[span_count++] = {new_lo, new_hi - 1};
    }
    for (const auto& [from, to] : std::span(span_room.data(), span_count)) {
      const uint32_t width = last - c + 1;
      if (copied && from == hi) {
        // Rows below the copy (a window a row further down): appended in
        // place, without gathering them first.
        absl::InlinedVector<Column*, 4> appended(width);
        for (uint32_t j = 0; j < width; ++j) appended[j] = find_column(r.sheet, c + j);
        walk(r.sheet, from, to, c, last, work, [&](uint32_t row, uint32_t col, const CellValue& v) {
          appended[col - c]->rows.push_back(row);
          appended[col - c]->values.push_back(v);
        });
        continue;
      }
      std::vector<std::vector<uint32_t>> rows(width);
      std::vector<std::vector<CellValue>> values(width);
      walk(r.sheet, from, to, c, last, work, [&](uint32_t row, uint32_t col, const CellValue& v) {
        rows[col - c].push_back(row);
        values[col - c].push_back(v);
      });
      for (uint32_t j = 0; j < width; ++j) {
        Column& col = column(r.sheet, c + j);
        if (!copied || col.rows.empty() || to >= col.rows.back()) {
          if (col.rows.empty()) {
            col.rows = std::move(rows[j]);
            col.values = std::move(values[j]);
          } else {
            col.rows.insert(col.rows.end(), rows[j].begin(), rows[j].end());
            col.values.insert(col.values.end(), std::make_move_iterator(values[j].begin()),
                              std::make_move_iterator(values[j].end()));
          }
        } else {
          rows[j].insert(rows[j].end(), col.rows.begin(), col.rows.end());
          values[j].insert(values[j].end(), std::make_move_iterator(col.values.begin()),
                           std::make_move_iterator(col.values.end()));
          work += col.rows.size();
          col.rows = std::move(rows[j]);
          col.values = std::move(values[j]);
        }
      }
    }
    if (new_lo != lo || new_hi != hi || copied != (copied || copy)) {
      for (uint32_t j = c; j <= last; ++j) {
        Column& col = column(r.sheet, j);
        col.lo = new_lo;
        col.hi = new_hi;
        col.copied = copied || copy;
      }
    }
    c = last + 1;
  }
}

std::optional<uint32_t> RangeCache::lowest_change(const Column& c, uint64_t seq,
                                                  uint64_t& work) const {
  auto it = std::upper_bound(c.changes.begin(), c.changes.end(), std::pair<uint64_t, uint32_t>{seq, UINT32_MAX});
  std::optional<uint32_t> low;
  for (; it != c.changes.end(); ++it) {
    ++work;
    low = low ? std::min(*low, it->second) : it->second;
  }
  return low;
}

bool RangeCache::changed_since(const Rect& r, uint64_t seq, uint64_t& work) const {
  if (seq == seq_) return false;
  for (uint32_t col = r.c0; col <= r.c1; ++col) {
    const Column* c = peek_column(r.sheet, col);
    if (c == nullptr) continue;
    auto it = std::upper_bound(c->changes.begin(), c->changes.end(),
                               std::pair<uint64_t, uint32_t>{seq, UINT32_MAX});
    for (; it != c->changes.end(); ++it) {
      ++work;
      if (r.r0 <= it->second && it->second <= r.r1) return true;
    }
  }
  return false;
}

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

const RangeCache::Memo* RangeCache::memo_of(const Memos& memos, const Rect& r, uint64_t seq) {
  for (const Memo& memo : memos) {
    if (memo.answer != nullptr && memo.seq == seq && memo.asked == r) return &memo;
  }
  return nullptr;
}

void RangeCache::memorize(Memos& memos, size_t& next, const Memo& memo) {
  for (Memo& held : memos) {
    if (held.answer != nullptr && held.asked == memo.asked) {
      held = memo;
      return;
    }
  }
  memos[next] = memo;
  next = (next + 1) % kMemos;
}

const ValueIndex& RangeCache::index(const SheetRange& range, uint64_t& work) {
  if (CacheLooks* looks = CacheLooks::current()) return look_index(range, work, *looks);
  const Rect r = rect_of(range);
  // Watched rows only grow, so the range is watched still, and with no
  // store read since (the stores outside the rows watched, such as each
  // formula's own, are passed over), its index stands as it was given.
  sync(work);
  if (const Memo* memo = memo_of(memos_, r, seq_)) {
    // The check it spares would count the same stores again: answered at
    // once or not, a question costs the same, as a helper's look counts it.
    work += memo->checked;
    return *memo->answer;
  }
  cover(r, /*copy=*/false, work);
  auto [seen, first_time] = indexes_.try_emplace(r);
  auto& [seq, held_index] = seen->second;
  // A named reference, not a structured binding, so that the lambda below
  // may take it.
  auto& held = held_index;
  // Trials are per span of columns and first row: running ranges from
  // different first rows over one column (a running count and a lookup
  // into the rows above) each keep their own.
  const Rect columns{r.sheet, r.r0, 0, r.c0, r.c1};
  // Ends the trial of this range: its index, if any, is kept for good.
  auto confirm = [&] {
    auto trial = on_trial_.find(columns);
    if (trial == on_trial_.end() || !(trial->second == r)) return;
    on_trial_.erase(trial);
    if (held) trial_cells_ -= held->filled();
  };
  uint64_t checked = 0;
  const bool stands = held && !changed_since(r, seq, checked);
  work += checked;
  if (stands) {
    confirm();
    memorize(memos_, memo_next_, Memo{r, seq_, held.get(), checked});
    return *held;
  }
  forget_memos();
  if (first_time && shelf_ != nullptr) {
    // Kept from an earlier recalculation: true unless a store of this one
    // fell inside it (the cache watches its rows from here on).
    held = shelf_->take(IndexedRect{r.sheet, r.r0, r.r1, r.c0, r.c1}, stores_);
    if (held) {
      ++work;
      seq = seq_;
      indexed_cells_ += held->filled();
      return *held;
    }
  }
  if (!held && move_running(r, columns, range.height * range.width, held, work)) {
    seq = seq_;
    return *held;
  }
  last_indexed_[columns] = r;
  // A range asked the first time keeps its index on trial, one range per
  // span of columns: a lookup that alone reads its range so keeps it for the
  // next recalculation, while a running range, asked once per row with
  // another end, replaces the index of the row before instead of piling
  // them up. A range asked again keeps its index for good.
  if (!first_time) confirm();
  if (held) indexed_cells_ -= held->filled();
  held.reset();
  if (first_time) {
    auto [trial, fresh] = on_trial_.try_emplace(columns, r);
    if (!fresh && !(trial->second == r)) {
      auto earlier = indexes_.find(trial->second);
      if (earlier != indexes_.end() && earlier->second.second) {
        const uint64_t filled = earlier->second.second->filled();
        indexed_cells_ -= filled;
        trial_cells_ -= filled;
        earlier->second.second.reset();
      }
      trial->second = r;
    }
  }
  const bool keep = indexed_cells_ < kMaxIndexedCells;
  std::unique_ptr<ValueIndex>& slot = keep ? held : scratch_;
  if (!take_ahead(r, slot, work)) {
    slot = std::make_unique<ValueIndex>(range.height * range.width);
    scan(r, r.r0, r.r1 + 1, work, [&](uint32_t position, const CellValue& v) { slot->add(position, v); });
    slot->finish();
  }
  if (!keep) return *slot;
  if (first_time && trial_cells_ + held->filled() > kMaxKeptIndexCells) {
    // Past what the next recalculation may keep: it answers this question
    // alone, as an index asked once used to.
    scratch_ = std::move(held);
    on_trial_.erase(columns);
    return *scratch_;
  }
  seq = seq_;
  indexed_cells_ += held->filled();
  if (first_time) trial_cells_ += held->filled();
  return *held;
}

RangeCache::IndexAhead RangeCache::index_ahead(const model::WorkbookModel& model, const SheetRange& range) {
  IndexAhead made;
  made.range = range;
  made.index = std::make_unique<ValueIndex>(range.height * range.width);
  const Rect r = rect_of(range);
  const uint32_t width = r.c1 - r.c0 + 1;
  ValueIndex& index = *made.index;
  walk_cells(model, nullptr, r.sheet, r.r0, r.r1, r.c0, r.c1, made.work,
             [&](uint32_t row, uint32_t col, const CellValue& v) { index.add((row - r.r0) * width + (col - r.c0), v); });
  index.finish();
  return made;
}

void RangeCache::offer_ahead(std::vector<IndexAhead> made) {
  for (IndexAhead& one : made) {
    if (!one.index || !holds_shape(one.range, 1)) continue;
    one.stores_from = stores_.size();
    ahead_.push_back(std::move(one));
  }
}

bool RangeCache::take_ahead(const Rect& r, std::unique_ptr<ValueIndex>& slot, uint64_t& work) {
  if (ahead_.empty()) return false;
  auto found = std::find_if(ahead_.begin(), ahead_.end(), [&](const IndexAhead& a) { return rect_of(a.range) == r; });
  if (found == ahead_.end()) return false;
  IndexAhead made = std::move(*found);
  ahead_.erase(found);
  // The wave was judged unable to store into the range; a store there all
  // the same leaves the index behind the cells, and the turn makes its own.
  for (size_t i = made.stores_from; i < stores_.size(); ++i) {
    const model::CellAddress& a = stores_[i];
    if (a.sheet == r.sheet && a.cell.row >= r.r0 && a.cell.row <= r.r1 && a.cell.col >= r.c0 && a.cell.col <= r.c1) {
      return false;
    }
  }
  // scan() walks the sheet when no column is copied and none of the rows
  // was walked before; it then marks the rows walked, as here.
  const uint32_t to = r.r1 + 1;
  for (uint32_t col = r.c0; col <= r.c1; ++col) {
    const Column* c = find_column(r.sheet, col);
    if (c == nullptr || c->copied || (c->walk_lo < c->walk_hi && r.r0 < c->walk_hi && c->walk_lo < to)) return false;
  }
  for (uint32_t col = r.c0; col <= r.c1; ++col) {
    Column& c = *find_column(r.sheet, col);
    c.walk_lo = c.walk_lo < c.walk_hi ? std::min(c.walk_lo, r.r0) : r.r0;
    c.walk_hi = std::max(c.walk_hi, to);
  }
  work += made.work;
  slot = std::move(made.index);
  indexes_taken_ahead.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool RangeCache::move_running(const Rect& r, const Rect& columns, uint64_t size,
                              std::unique_ptr<ValueIndex>& into, uint64_t& work) {
  auto last = last_indexed_.find(columns);
  if (last == last_indexed_.end() || last->second == r) return false;
  const Rect before = last->second;
  auto earlier = indexes_.find(before);
  if (earlier == indexes_.end() || !earlier->second.second) return false;
  const uint64_t width = r.c1 - r.c0 + 1;
  // Rows taken off cost what they hold; past a quarter of the range a new
  // index costs no more.
  if (r.r1 < before.r1 && uint64_t{before.r1 - r.r1} * 4 > uint64_t{r.r1 - r.r0 + 1}) return false;
  if (changed_since(before, earlier->second.first, work)) return false;
  auto trial = on_trial_.find(columns);
  const bool on_trial = trial != on_trial_.end() && trial->second == before;
  // An index asked for twice stays with its range unless the step is a
  // few rows: two lookups into fixed ranges far apart keep one each.
  const uint64_t step = uint64_t{r.r1 > before.r1 ? r.r1 - before.r1 : before.r1 - r.r1} * width;
  if (!on_trial && step > kMinCachedRangeCells) return false;
  // The index must stay within the bounds a fresh one keeps to.
  const uint64_t added = r.r1 > before.r1 ? step : 0;
  if (indexed_cells_ + added >= kMaxIndexedCells ||
      (on_trial && trial_cells_ + added > kMaxKeptIndexCells)) {
    return false;
  }
  // The range before gives its index up: running ranges over one column
  // from one first row (a running count to this row, a lookup to the row
  // above) share one index, which follows the range asked.
  into = std::move(earlier->second.second);
  ValueIndex& index = *into;
  const uint64_t filled = index.filled();
  if (r.r1 < before.r1) {
    work += uint64_t{before.r1 - r.r1} * width;
    index.truncate(size);
  } else {
    index.grow(size);
    scan(r, before.r1 + 1, r.r1 + 1, work,
         [&](uint32_t position, const CellValue& v) { index.append(position, v); });
  }
  indexed_cells_ = indexed_cells_ + index.filled() - filled;
  if (on_trial) {
    trial_cells_ = trial_cells_ + index.filled() - filled;
    trial->second = r;
  }
  last->second = r;
  ++work;
  return true;
}

std::shared_ptr<const SortedNumbers> RangeCache::sorted(const SheetRange& range, uint64_t& work) {
  CacheLooks::refuse();
  sync(work);
  const Rect r = rect_of(range);
  cover(r, /*copy=*/false, work);
  auto [seen, first_time] = sorted_.try_emplace(r);
  auto& [seq, held] = seen->second;
  if (held && !changed_since(r, seq, work)) return held;
  if (held) sorted_cells_ -= held->ascending.size();
  held.reset();
  std::shared_ptr<SortedNumbers> out;
  RunningSorted& last = running_sorted_[Rect{r.sheet, r.r0, 0, r.c0, r.c1}];
  if (last.numbers && last.rect == r && !changed_since(r, last.seq, work)) return last.numbers;
  // A running range (MEDIAN($A$1:A9)) takes the numbers of the rows it
  // adds into the copy of the range before, each where a stable sort puts
  // it: after the equal numbers of earlier positions. Short lists sort
  // under another order and are sorted whole, and so is a range that adds
  // more rows than the copy holds, which a sort makes sooner.
  // A copy the running entry holds stays its alone, so that the next row
  // inserts into it rather than copying it.
  const uint64_t added = last.numbers && last.rect.r1 < r.r1 ? uint64_t{r.r1 - last.rect.r1} * (r.c1 - r.c0 + 1) : 0;
  if (added > 0 && last.numbers->ascending.size() > kStableSortFrom && added <= last.numbers->ascending.size() &&
      !changed_since(last.rect, last.seq, work)) {
    out = last.numbers.use_count() == 1 ? last.numbers : std::make_shared<SortedNumbers>(*last.numbers);
    std::vector<double>& xs = out->ascending;
    scan(r, last.rect.r1 + 1, r.r1 + 1, work, [&](uint32_t, const CellValue& v) {
      if (v.is_number()) {
        auto at = std::upper_bound(xs.begin(), xs.end(), v.as_number());
        work += 1 + static_cast<uint64_t>(xs.end() - at) / 64;
        xs.insert(at, v.as_number());
      } else if (v.is_error() && !out->error) {
        out->error = v.as_error();
      }
    });
    last = RunningSorted{r, seq_, out};
    return out;
  }
  out = std::make_shared<SortedNumbers>();
  scan(r, r.r0, r.r1 + 1, work, [&](uint32_t, const CellValue& v) {
    if (v.is_number()) {
      out->ascending.push_back(v.as_number());
    } else if (v.is_error() && !out->error) {
      out->error = v.as_error();
    }
  });
  sort_numbers(out->ascending);
  work += out->ascending.size();
  // A range asked again is kept for good and leaves the running entry to
  // the running ranges beside it (LARGE over a column and a running MEDIAN
  // of the same column take turns).
  if (!first_time && sorted_cells_ < kMaxIndexedCells) {
    seq = seq_;
    sorted_cells_ += out->ascending.size();
    held = out;
  } else {
    last = RunningSorted{r, seq_, out};
  }
  return out;
}

void RangeCache::shelve() {
  forget_memos();
  if (shelf_ == nullptr) return;
  uint64_t work = 0;
  sync(work);
  // Marks holding any store of this recalculation are cut with the kept
  // ones, whether the store came before them or after.
  for (const auto& [key, run] : runs_) {
    if (!run->marks.empty()) shelf_->keep_marks(IndexedRect{key.sheet, key.r0, 0, key.c0, key.c1}, run->marks);
  }
  shelf_->forget(stores_);
  shelve_orders(work);
  for (auto& [r, entry] : indexes_) {
    auto& [seq, held] = entry;
    if (held && !changed_since(r, seq, work)) {
      shelf_->keep(IndexedRect{r.sheet, r.r0, r.r1, r.c0, r.c1}, std::move(held));
    }
  }
}

SharedCalls& RangeCache::shared_calls() {
  if (!shared_calls_) {
    shared_calls_ = std::make_unique<SharedCalls>();
    shared_calls_->expect_calls(expected_formulas_);
  }
  return *shared_calls_;
}

std::optional<MatchAnswer> RangeCache::recall(const std::string& key, uint64_t& work,
                                              uint64_t* rows) {
  if (CacheLooks* looks = CacheLooks::current()) return look_recall(key, work, rows, *looks);
  sync(work);
  auto it = kept_.find(key);
  if (it == kept_.end()) return std::nullopt;
  const Kept& kept = *it->second;
  for (const Rect& r : kept.rects) {
    if (changed_since(r, kept.seq, work)) {
      kept_.erase(it);
      ++kept_changes_;
      return std::nullopt;
    }
  }
  if (rows != nullptr) *rows = kept_rows(kept);
  return kept.answer;
}

void RangeCache::remember(std::string key, const MatchAnswer& answer,
                          std::span<const SheetRange> ranges) {
  // An answer kept so already stays as it is.
  auto kept_so = [&](const Kept& kept) {
    return kept.seq == seq_ && same_answer(kept.answer, answer) &&
           std::ranges::equal(kept.rects, ranges, [](const Rect& a, const SheetRange& b) { return a == rect_of(b); });
  };
  if (CacheLooks* looks = CacheLooks::current()) {
    // Kept in the formula's turn.
    auto it = kept_.find(key);
    if (it != kept_.end() && kept_so(*it->second)) {
      CacheLooks::Look look;
      look.kind = CacheLooks::Look::Kind::Remember;
      look.key = std::move(key);
      look.changes = changes();
      look.same = true;
      look.kept = it->second.get();
      look.stamp = it->second->stamp;
      looks->looks.push_back(std::move(look));
      return;
    }
    looks->looks.push_back(CacheLooks::Look{CacheLooks::Look::Kind::Remember, {}, std::move(key), 0, 0, answer,
                                            std::vector<SheetRange>(ranges.begin(), ranges.end())});
    looks->looks.back().changes = changes();
    return;
  }
  // A key asked again keeps its entry, refreshed in place.
  std::unique_ptr<Kept>& kept = kept_[std::move(key)];
  if (!kept) {
    kept = std::make_unique<Kept>();
  } else if (kept_so(*kept)) {
    return;
  }
  kept->stamp = ++kept_changes_;
  kept->seq = seq_;
  kept->answer = answer;
  kept->rects.clear();
  for (const SheetRange& range : ranges) kept->rects.push_back(rect_of(range));
}

const ValueIndex* RangeCache::row_index(const SheetRange& line, uint64_t& work) {
  CacheLooks::refuse();
  if (line.height != 1 || line.width == 0 || line.sheet >= model_.sheets.size() ||
      uint64_t{line.start.col} + line.width > model::MAX_COLS || line.width >= (uint64_t{1} << 26)) {
    return nullptr;
  }
  if (passed_over_ != nullptr && passed_over_->any_inside(line)) return nullptr;
  const uint32_t row = line.start.row;
  const uint32_t c0 = line.start.col;
  const auto c1 = static_cast<uint32_t>(c0 + line.width - 1);
  RowIndex& kept = row_indexes_[Rect{line.sheet, row, 0, c0, 0}];
  if (kept.index) {
    // A store into the cells indexed since the last look makes it stale.
    for (size_t i = kept.seen; i < stores_.size() && kept.index; ++i) {
      ++work;
      const model::CellAddress& a = stores_[i];
      if (a.sheet == line.sheet && a.cell.row == row && a.cell.col >= c0 && a.cell.col <= kept.last) {
        kept.index.reset();
      }
    }
  }
  kept.seen = stores_.size();
  if (kept.index && kept.last >= c1) {
    kept.index->truncate(line.width);
    kept.last = c1;
    return kept.index.get();
  }
  const bool fresh = kept.index == nullptr;
  const uint32_t from = fresh ? c0 : kept.last + 1;
  if (fresh) {
    kept.index = std::make_unique<ValueIndex>(line.width);
  } else {
    kept.index->grow(line.width);
  }
  walk(line.sheet, row, row, from, c1, work, [&](uint32_t, uint32_t col, const CellValue& v) {
    if (v.is_empty()) return;
    if (fresh) {
      kept.index->add(col - c0, v);
    } else {
      kept.index->append(col - c0, v);
    }
  });
  if (fresh) kept.index->finish();
  kept.last = c1;
  return kept.index.get();
}

}  // namespace cmx::formula
