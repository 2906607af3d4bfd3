// The columnar copy of a recalculation's big range reads, kept equal to the
// model through its stores, and the answers kept over it; the folds and
// indexes derived from it are in range_folds.cpp and range_indexes.cpp.
#include "formula/indexes/range_cache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <tuple>

#include "absl/container/inlined_vector.h"
#include "formula/indexes/cell_columns.h"
#include "formula/indexes/pending_scans.h"
#include "formula/indexes/range_cache_reads.h"
#include "formula/indexes/shared_calls.h"
#include "model/cell_source.h"

namespace cmx::formula {

using model::CellValue;

namespace {

// Keeps, per column, one stretch of rows watched for stores and, where asked, a sorted copy of
// their cells. cover() widens that stretch; sync() replays the store log, giving each store that
// hits a watched row the next number of seq_ and an entry in its column's change log. Whatever is
// derived carries the seq_ it was made at, and changed_since() holds that against the logs, which
// is how recall() and shelve() find stale entries. On helper threads, recall() and remember()
// leave the kept answers alone and go through CacheLooks.
uint64_t column_key(uint32_t sheet, uint32_t col) { return (uint64_t{sheet} << 32) | col; }

}  // namespace

// The model and the store list are held by reference and must outlive the cache. Stores logged
// before this point are skipped: no column is copied yet, and a later copy reads the model as it
// then stands.
RangeCache::RangeCache(const model::WorkbookModel& model,
                       const std::vector<model::CellAddress>& stores, uint64_t min_cells,
                       KeptIndexes* shelf)
    : model_(model), stores_(stores), min_cells_(min_cells), shelf_(shelf), synced_(stores.size()) {}

// Defined here because the header only declares Column and SharedCalls, which the cache owns
// through unique_ptr.
RangeCache::~RangeCache() = default;

bool RangeCache::holds_shape(const SheetRange& range, uint64_t min_cells) const {
  if (range.sheet >= model_.sheets.size() || range.height == 0 || range.width == 0) return false;
  if (range.width > kMaxCachedRangeWidth) return false;
  if (uint64_t{range.start.row} + range.height > model::MAX_ROWS) return false;
  if (uint64_t{range.start.col} + range.width > model::MAX_COLS) return false;
  // Cannot overflow, as the checks above bound both factors. With a minimum of 64, 16 rows of 4
  // columns pass and 15 rows do not.
  return range.height * range.width >= min_cells;
}

// On top of the shape, refuses a range with even one cell passed over, since the source must see
// the reads of those cells.
bool RangeCache::holds(const SheetRange& range, uint64_t min_cells) const {
  if (!holds_shape(range, min_cells)) return false;
  return passed_over_ == nullptr || !passed_over_->any_inside(range);
}

bool RangeCache::scans_pending(const SheetRange& range) const {
  // Down one column the scans' reads are known by rows.
  return scans_ != nullptr && passed_over_ != nullptr && range.width == 1 &&
         holds_shape(range, std::min(min_cells_, kMinCachedLookupCells)) && passed_over_->any_inside(range);
}

// In a single column a position is a row offset, so a range from row 10 of height 100 asked for
// positions 0 to 500 reads rows 10 to 109. A first position past the range gives a first row above
// the last, which read_scan() answers by reading nothing.
void RangeCache::note_scan(const SheetRange& range, uint64_t first, uint64_t last, const EvalContext& ctx) const {
  if (scans_ == nullptr || passed_over_ == nullptr || range.width != 1 || first > last) return;
  CacheLooks::refuse();
  if (!passed_over_->any_inside(range)) return;
  scans_->read_scan(range.sheet, range.start.col, static_cast<uint32_t>(range.start.row + first),
                    static_cast<uint32_t>(range.start.row + std::min(last, range.height - 1)), *ctx.source);
}


// Moves the memo only when the column is found. The memo's pointer outlives growth of columns_,
// which holds its columns through unique_ptr.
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

// Finds the column or makes one that watches no rows yet. The sheet's bitmap has room for MAX_COLS
// columns, so col must lie below that, as holds_shape() ensures.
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
  // Lets sync() dismiss stores into unwatched columns without a hash lookup. Column 70 is bit 6 of
  // word 1.
  cached_bits_[sheet][col / 64] |= uint64_t{1} << (col % 64);
  return *columns_.back();
}

void RangeCache::sync(uint64_t& work) {
  if (synced_ == stores_.size()) return;
  // With no column watched nothing can be stale, so the log is passed over and seq_ stays.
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
    // A store outside the watched rows gets no number, so seq_ stands still for stores that touch
    // nothing derived here.
    if (c == nullptr || row < c->lo || row >= c->hi) continue;
    ++work;
    // Numbers only rise, which keeps each change log sorted for the binary searches in
    // lowest_change() and changed_since(). Columns watched without a copy are logged too.
    c->changes.emplace_back(++seq_, row);
    if (!c->copied) continue;
    CellValue storage;
    // Reads the cell as the model has it now, not as it was when the store was logged, so several
    // stores into one cell all give its latest value.
    const CellValue& stored = read_check(model::model_peek_cell_value(model_, a.sheet, a.cell), storage);
    auto it = std::lower_bound(c->rows.begin(), c->rows.end(), row);
    if (it != c->rows.end() && *it == row) {
      // A cell that became Empty keeps its row here with an Empty value, so the copy may hold
      // Empty cells.
      c->values[static_cast<size_t>(it - c->rows.begin())] = stored;
    } else if (!stored.is_empty()) {
      inserts.emplace_back(c, row, stored);
    }
  }
  if (inserts.empty()) return;
  // Brings the inserts of one column together, by row. The order among columns is that of their
  // addresses and does not matter.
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
      // Merges two sorted lists: rows 2, 5, 9 with inserts 4 and 7 become 2, 4, 5, 7, 9. No insert
      // equals a copied row, since those were overwritten in place above.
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

// Leaves every column of the rectangle watching one unbroken stretch that includes its rows. A
// column watching rows 10 to 20 and asked for 50 to 60 ends up watching 10 to 60, the rows between
// included.
void RangeCache::cover(const Rect& r, bool copy, uint64_t& work) {
  if (r.c0 == r.c1 && !copy) {
    // One column watched, not copied (a column of running windows asks a
    // row more each): its rows widen, nothing is read.
    Column& only = column(r.sheet, r.c0);
    // A column already copied goes on to the general path even when only watching was asked: its
    // copy must hold every row it watches, so the rows gained have to be read.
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
    // lo is the first row watched and hi the one after the last; equal, they mean that none is.
    // The values are taken before the bounds are rewritten below.
    const uint32_t lo = head.lo;
    const uint32_t hi = head.hi;
    const bool copied = head.copied;
    // The columns after it watched over the same rows go with it.
    uint32_t last = c;
    // Columns in the same state share one walk over the sheet. The lookup also makes any column
    // that is missing.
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
      // A copy of rows 10 to 19 asked for rows 5 to 24 gains two spans, 5 to 9 and 20 to 24.
      if (new_lo < lo) span_room[span_count++] = {new_lo, lo - 1};
      if (new_hi > hi) span_room[span_count++] = {hi, new_hi - 1};
    } else if (copy) {
      // Rows watched until now without a copy are read here as well, not just those newly asked
      // for.
      span_room[span_count++] = {new_lo, new_hi - 1};
    }
    for (const auto& [from, to] : std::span(span_room.data(), span_count)) {
      const uint32_t width = last - c + 1;
      if (copied && from == hi) {
        // Rows below the copy (a window a row further down): appended in
        // place, without gathering them first.
        absl::InlinedVector<Column*, 4> appended(width);
        // The loop that grouped the columns has made them all, so none of these lookups gives
        // null.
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
          // Rows gained above the copy go in front, keeping it ascending. The whole copy moves, so
          // its size counts as work.
          rows[j].insert(rows[j].end(), col.rows.begin(), col.rows.end());
          values[j].insert(values[j].end(), std::make_move_iterator(col.values.begin()),
                           std::make_move_iterator(col.values.end()));
          work += col.rows.size();
          col.rows = std::move(rows[j]);
          col.values = std::move(values[j]);
        }
      }
    }
    // The bounds move only once the cells are in. Nothing is written when neither the rows nor the
    // copied state change.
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

// Pairing seq with the largest row skips every change numbered up to seq. With changes (3, row
// 40), (5, row 12) and (8, row 30), asking after 3 gives row 12 and asking after 5 gives row 30.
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

// A column that is not watched has no log and counts as unchanged, so a rectangle must be covered
// before the stamp it is later checked against is taken.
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

void RangeCache::shelve() {
  // The memos point at indexes that are about to move to the shelf.
  forget_memos();
  if (shelf_ == nullptr) return;
  uint64_t work = 0;
  sync(work);
  // Marks holding any store of this recalculation are cut with the kept
  // ones, whether the store came before them or after.
  for (const auto& [key, run] : runs_) {
    if (!run->marks.empty()) shelf_->keep_marks(IndexedRect{key.sheet, key.r0, 0, key.c0, key.c1}, run->marks);
  }
  // Comes before the indexes are handed over: one built after a store already holds the new value,
  // though its range contains a cell in the store list. Those are checked against their own stamp
  // below.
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
    // The expected number of formulas is passed on once, when the table is made.
    shared_calls_->expect_calls(expected_formulas_);
  }
  return *shared_calls_;
}

std::optional<MatchAnswer> RangeCache::recall(const std::string& key, uint64_t& work,
                                              uint64_t* rows) {
  if (CacheLooks* looks = CacheLooks::current()) return look_recall(key, work, rows, *looks);
  // Stores still waiting in the log must get their numbers first, or a stale answer would look
  // current.
  sync(work);
  auto it = kept_.find(key);
  if (it == kept_.end()) return std::nullopt;
  const Kept& kept = *it->second;
  for (const Rect& r : kept.rects) {
    if (changed_since(r, kept.seq, work)) {
      // One changed range is enough to drop the answer. Raising kept_changes_ moves changes(), so
      // the drop shows in that count although no store was replayed.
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
    // The ranges must match in order as well as in content.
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
      // The entry's address holds while the table grows, as entries sit behind unique_ptr, and its
      // stamp tells whether it was refreshed in the meantime.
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
    // Returning here leaves the stamp and changes() as they were, so looks noted against this
    // entry still match it.
    return;
  }
  kept->stamp = ++kept_changes_;
  // Stores logged but not yet replayed will get higher numbers, so one that hits these ranges
  // still drops the answer at the next recall().
  kept->seq = seq_;
  kept->answer = answer;
  kept->rects.clear();
  for (const SheetRange& range : ranges) kept->rects.push_back(rect_of(range));
}


}  // namespace cmx::formula
