// The indexes of the cached ranges: by value, sorted numbers and a row's
// values, built once a recalculation (or taken from those kept or made
// ahead) and remembered while no store reaches them.
#include "formula/indexes/range_cache.h"

#include <algorithm>
#include <memory>

#include "formula/indexes/cell_columns.h"
#include "formula/indexes/pending_scans.h"
#include "formula/indexes/range_cache_reads.h"
#include "functions/stats_common.h"
#include "model/cell_source.h"

namespace cmx::formula {

using model::CellValue;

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
