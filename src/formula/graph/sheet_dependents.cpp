// The index from ranges to the formulas that read them, bucketed by block
// size so that a changed cell finds its readers without a scan.
#include "formula/graph/sheet_dependents.h"

#include <algorithm>
#include <utility>

#include "base/parallel_jobs.h"

namespace cmx::formula {
namespace {

using model::CellRange;

int level_for(uint32_t start, uint32_t end, int levels) {
  int level = 0;
  while (level + 1 < levels && (end >> level) - (start >> level) > 1) ++level;
  return level;
}

}  // namespace

bool SheetDependents::Entry::fits(const RangeDependent& e) {
  return e.range.start.row < model::MAX_ROWS && e.range.end.row < model::MAX_ROWS &&
         e.dependent.row < model::MAX_ROWS && e.range.start.col < model::MAX_COLS &&
         e.range.end.col < model::MAX_COLS && e.dependent.col < model::MAX_COLS;
}

SheetDependents::Entry SheetDependents::Entry::pack(const RangeDependent& e, uint32_t next) {
  return Entry{uint64_t{e.range.start.row} | (uint64_t{e.range.end.row} << 20) |
                   (uint64_t{e.dependent.row} << 40),
               uint64_t{e.range.start.col} | (uint64_t{e.range.end.col} << 14) |
                   (uint64_t{e.dependent.col} << 28),
               e.dependent.sheet, next};
}

namespace {

constexpr int kCollectedAt = 42;  // above the three packed columns
constexpr uint64_t kPackedCols = (uint64_t{1} << kCollectedAt) - 1;
// While collected, the cells below an entry's dependent that it stands for
// too (Entry::more()) sit above the collection's marks, in fewer bits: a
// longer run of them starts another entry.
constexpr int kCollectedMoreAt = kCollectedAt + 11;
constexpr uint64_t kCollectedMoreMask = (uint64_t{1} << 10) - 1;
uint32_t collected_more(uint64_t cols) {
  return static_cast<uint32_t>((cols >> kCollectedMoreAt) & kCollectedMoreMask);
}

// The key the bulk collection is sorted by: level pair, row block, column
// block, packed as the block size limits allow.
uint64_t collected_key(uint64_t lr, uint64_t lc, uint64_t br, uint64_t bc) {
  return (lr << 39) | (lc << 34) | (br << 14) | bc;
}
uint32_t key_row_block(uint64_t key) { return static_cast<uint32_t>((key >> 14) & 0xFFFFF); }
uint32_t key_col_block(uint64_t key) { return static_cast<uint32_t>(key & 0x3FFF); }

}  // namespace

void SheetDependents::Entry::mark_collected(int lr, int lc, bool second_row_block,
                                            bool second_col_block, uint32_t sequence) {
  cols = (cols & kPackedCols) | (uint64_t(lr) << kCollectedAt) | (uint64_t(lc) << (kCollectedAt + 5)) |
         (uint64_t{second_row_block} << (kCollectedAt + 9)) |
         (uint64_t{second_col_block} << (kCollectedAt + 10));
  next = sequence;
}

inline uint64_t SheetDependents::Entry::collected_order() const {
  uint64_t lr = (cols >> kCollectedAt) & 31;
  uint64_t lc = (cols >> (kCollectedAt + 5)) & 15;
  uint64_t br = ((rows & 0xFFFFF) >> lr) + ((cols >> (kCollectedAt + 9)) & 1);
  uint64_t bc = ((cols & 0x3FFF) >> lc) + ((cols >> (kCollectedAt + 10)) & 1);
  return collected_key(lr, lc, br, bc);
}

SheetDependents::Entry SheetDependents::Entry::without_collected_bits() const {
  Entry e{rows, cols & kPackedCols, sheet, next};
  e.set_more(collected_more(cols));
  return e;
}

namespace {

constexpr uint64_t kRangeRows = (uint64_t{1} << 40) - 1;  // start and end
constexpr uint64_t kRangeCols = (uint64_t{1} << 28) - 1;
constexpr uint64_t kPackedRow = (uint64_t{1} << 20) - 1;
constexpr uint64_t kPackedCol = (uint64_t{1} << 14) - 1;

}  // namespace

CellRange SheetDependents::Entry::range_for(uint32_t k) const {
  CellRange r = view().range;
  if (rows & kStartMoves) r.start.row += k;
  if (rows & kEndMoves) r.end.row += k;
  return r;
}

CellRange SheetDependents::Entry::reach() const {
  CellRange r = view().range;
  if (rows & kEndMoves) r.end.row += more();
  return r;
}

SheetDependents::Entry SheetDependents::Entry::tail(uint32_t k) const {
  Entry e = *this;
  const CellRange r = range_for(k);
  e.rows = uint64_t{r.start.row} | (uint64_t{r.end.row} << 20) | (uint64_t{dependent_row() + k} << 40) |
           (rows & (kStartMoves | kEndMoves));
  e.set_more(more() - k);
  return e;
}

SheetDependents::Entry SheetDependents::Entry::head(uint32_t count) const {
  Entry e = *this;
  e.set_more(count - 1);
  return e;
}

bool SheetDependents::Entry::same_as(const Entry& e) const {
  return rows == e.rows && (cols & ~kRemoved) == (e.cols & ~kRemoved) && sheet == e.sheet;
}

namespace {

constexpr uint64_t kMoving = (uint64_t{1} << 60) | (uint64_t{1} << 61);

// Whether `b` reads the range `a` reads from the cells just below the ones
// `a` stands for (`a_more` of them below its dependent); neither moves.
bool continues(const uint64_t a_rows, const uint64_t a_cols, uint32_t a_sheet, uint64_t a_more, uint64_t b_rows,
               uint64_t b_cols, uint32_t b_sheet) {
  return ((a_rows | b_rows) & kMoving) == 0 && (a_rows & kRangeRows) == (b_rows & kRangeRows) &&
         (a_cols & kRangeCols) == (b_cols & kRangeCols) &&
         ((a_cols >> 28) & kPackedCol) == ((b_cols >> 28) & kPackedCol) && a_sheet == b_sheet &&
         ((a_rows >> 40) & kPackedRow) + a_more + 1 == ((b_rows >> 40) & kPackedRow);
}

}  // namespace

bool SheetDependents::Entry::extended_by(const Entry& e) const {
  return continues(rows, cols, sheet, more(), e.rows, e.cols, e.sheet) &&
         uint64_t{more()} + e.more() + 1 <= kMoreMask;
}

void SheetDependents::link(int lr, int lc, const Entry& entry, uint32_t br, uint32_t bc) {
  auto [it, fresh] = buckets_.try_emplace(bucket_key(lr, br, lc, bc), kEnd);
  uint32_t slot = free_;
  if (slot != kEnd) {
    free_ = entries_[slot].next;
  } else {
    slot = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  entries_[slot] = entry;
  entries_[slot].next = it->second;
  it->second = slot;
  if (level_counts_[lr][lc]++ == 0) used_levels_.emplace_back(lr, lc);
}

void SheetDependents::reserve_bulk(const CellRange& range) {
  if (!Entry::fits(RangeDependent{range, CellKey{}})) return;
  int lr = level_for(range.start.row, range.end.row, kRowLevels);
  int lc = level_for(range.start.col, range.end.col, kColLevels);
  if (reserved_.empty()) reserved_.assign(kStreams, 0);
  reserved_[stream_index(lr, lc)] += ((range.end.row >> lr) - (range.start.row >> lr) + 1) *
                                     ((range.end.col >> lc) - (range.start.col >> lc) + 1);
}

void SheetDependents::begin_bulk() {
  bulk_ = true;
  if (reserved_.empty()) return;
  if (streams_.empty()) streams_.resize(kStreams);
  for (size_t i = 0; i < kStreams; ++i) {
    if (reserved_[i] != 0) streams_[i].entries.reserve(streams_[i].entries.size() + reserved_[i]);
  }
  reserved_ = {};
}

bool SheetDependents::join_collected(Stream& stream, const Entry& entry, uint32_t row_blocks, uint32_t col_blocks) {
  // The cell above, filed just before under the same blocks, stands for
  // this one too: formulas filled down a column file in that order.
  if (entry.moves() || entry.more() != 0) return false;
  const size_t blocks = size_t{row_blocks} * col_blocks;
  if (stream.entries.size() < blocks) return false;
  const size_t from = stream.entries.size() - blocks;
  for (size_t j = 0; j < blocks; ++j) {
    const Entry& e = stream.entries[from + j];
    const uint64_t more = collected_more(e.cols);
    if (more == kCollectedMoreMask || !continues(e.rows, e.cols, e.sheet, more, entry.rows, entry.cols, entry.sheet)) {
      return false;
    }
    const bool second_row = (e.cols >> (kCollectedAt + 9)) & 1;
    const bool second_col = (e.cols >> (kCollectedAt + 10)) & 1;
    if (second_row != (j / col_blocks == 1) || second_col != (j % col_blocks == 1)) return false;
  }
  for (size_t j = 0; j < blocks; ++j) stream.entries[from + j].cols += uint64_t{1} << kCollectedMoreAt;
  return true;
}

void SheetDependents::add_run(const CellRange& range, const CellKey& dependent, uint32_t more, bool start_moves,
                              bool end_moves) {
  if (more == 0) start_moves = end_moves = false;
  const uint64_t last_row = uint64_t{dependent.row} + more;
  const uint64_t reach_end = uint64_t{range.end.row} + (end_moves ? more : 0);
  if (last_row >= model::MAX_ROWS || reach_end >= model::MAX_ROWS || !Entry::fits(RangeDependent{range, dependent})) {
    // Outside the grid: kept whole, cell by cell.
    for (uint32_t k = 0;; ++k) {
      CellRange r = range;
      if (start_moves) r.start.row += k;
      if (end_moves) r.end.row += k;
      wide_.push_back(RangeDependent{r, CellKey{dependent.sheet, dependent.row + k, dependent.col}});
      ++count_;
      if (k == more) break;
    }
    return;
  }
  for (uint32_t c = range.start.col; c <= range.end.col && c < model::MAX_COLS;) {
    if (c % 64 == 0 && c + 63 <= range.end.col) {
      read_cols_[c / 64] = ~uint64_t{0};
      c += 64;
    } else {
      read_cols_[c / 64] |= uint64_t{1} << (c % 64);
      ++c;
    }
  }
  // A collected entry counts the cells below it in fewer bits: longer runs
  // go as several entries, each where its own cells' ranges lie.
  const uint32_t most = bulk_ ? static_cast<uint32_t>(kCollectedMoreMask) : static_cast<uint32_t>(Entry::kMoreMask);
  for (uint32_t done = 0;;) {
    const uint32_t part = std::min(more - done, most);
    CellRange r = range;
    if (start_moves) r.start.row += done;
    if (end_moves) r.end.row += done;
    Entry entry = Entry::pack(RangeDependent{r, CellKey{dependent.sheet, dependent.row + done, dependent.col}}, kEnd);
    if (part != 0) {
      entry.set_more(part);
      if (start_moves) entry.rows |= Entry::kStartMoves;
      if (end_moves) entry.rows |= Entry::kEndMoves;
    }
    file(entry);
    count_ += part + 1;
    if (done + part == more) break;
    done += part + 1;
  }
}

void SheetDependents::file(const Entry& packed) {
  Entry entry = packed;
  const CellRange reach = entry.reach();
  const int lr = level_for(reach.start.row, reach.end.row, kRowLevels);
  const int lc = level_for(reach.start.col, reach.end.col, kColLevels);
  const uint32_t first_br = reach.start.row >> lr;
  const uint32_t first_bc = reach.start.col >> lc;
  Stream* stream = nullptr;
  const uint32_t more = entry.more();
  if (bulk_) {
    if (streams_.empty()) streams_.resize(kStreams);
    stream = &streams_[stream_index(lr, lc)];
    if (join_collected(*stream, entry, (reach.end.row >> lr) - first_br + 1, (reach.end.col >> lc) - first_bc + 1)) {
      return;
    }
  }
  for (uint32_t br = first_br; br <= (reach.end.row >> lr); ++br) {
    for (uint32_t bc = first_bc; bc <= (reach.end.col >> lc); ++bc) {
      if (stream != nullptr) {
        entry.mark_collected(lr, lc, br != first_br, bc != first_bc, collected_++);
        entry.cols |= uint64_t{more} << kCollectedMoreAt;
        const uint64_t order = collected_key(lr, lc, br, bc);
        stream->sorted = stream->sorted && order >= stream->last_order;
        stream->last_order = order;
        stream->entries.push_back(entry);
      } else {
        link(lr, lc, entry, br, bc);
      }
    }
  }
}

namespace {

// Collected order: the key, ties by the order added.
template <typename E>
bool collected_before(const E& a, const E& b) {
  const uint64_t ka = a.collected_order();
  const uint64_t kb = b.collected_order();
  return ka < kb || (ka == kb && a.next < b.next);
}

}  // namespace

void SheetDependents::sort_collected(std::vector<Entry>& all) {
  uint32_t low = UINT32_MAX;
  uint32_t high = 0;
  for (const Entry& e : all) {
    const uint32_t block = key_row_block(e.collected_order());
    low = std::min(low, block);
    high = std::max(high, block);
  }
  if (uint64_t{high} - low > 2 * all.size() + 64) {
    std::sort(all.begin(), all.end(), collected_before<Entry>);
    return;
  }
  // Dense row blocks (a formula reads cells a few rows above it, a range
  // starts a block early): the order found as positions, counted out by row
  // block, each block's then by column block, both keeping the order added;
  // the entries then move once, along the permutation's cycles.
  const size_t blocks = size_t{high} - low + 1;
  std::vector<uint32_t> first(blocks + 1, 0);
  for (const Entry& e : all) ++first[key_row_block(e.collected_order()) - low + 1];
  for (size_t b = 0; b < blocks; ++b) first[b + 1] += first[b];
  std::vector<uint32_t> from(all.size());
  {
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (uint32_t i = 0; i < all.size(); ++i) from[next[key_row_block(all[i].collected_order()) - low]++] = i;
  }
  auto col_block = [&](uint32_t i) { return key_col_block(all[i].collected_order()); };
  auto by_col = [&](uint32_t a, uint32_t b) { return col_block(a) < col_block(b); };
  std::vector<uint32_t> held;
  for (size_t b = 0; b < blocks; ++b) {
    auto begin = from.begin() + first[b];
    auto end = from.begin() + first[b + 1];
    if (std::is_sorted(begin, end, by_col)) continue;
    const auto [lowest, highest] = std::minmax_element(begin, end, by_col);
    const uint32_t base = col_block(*lowest);
    const size_t span = size_t{col_block(*highest)} - base + 1;
    if (end - begin < 32) {
      // A row's few cells read out of their columns' order: an insertion
      // sort, which keeps equal ones in order and allocates nothing.
      for (auto it = begin + 1; it != end; ++it) {
        const uint32_t moving = *it;
        auto to = it;
        for (; to != begin && by_col(moving, *(to - 1)); --to) *to = *(to - 1);
        *to = moving;
      }
      continue;
    }
    if (span > static_cast<size_t>(end - begin)) {
      std::stable_sort(begin, end, by_col);
      continue;
    }
    // Many ranges under one row block (a lookup table read by every row),
    // counted out by column block.
    held.assign(begin, end);
    std::vector<uint32_t> at(span + 1, 0);
    for (uint32_t i : held) ++at[col_block(i) - base + 1];
    for (size_t c = 0; c < span; ++c) at[c + 1] += at[c];
    for (uint32_t i : held) begin[at[col_block(i) - base]++] = i;
  }
  for (uint32_t i = 0; i < all.size(); ++i) {
    if (from[i] == i) continue;
    const Entry held = all[i];
    uint32_t at = i;
    while (from[at] != i) {
      const uint32_t source = from[at];
      all[at] = all[source];
      from[at] = at;
      at = source;
    }
    all[at] = held;
    from[at] = at;
  }
}

void SheetDependents::finish_bulk() {
  bulk_ = false;
  std::vector<Stream> streams = std::move(streams_);
  streams_ = {};
  collected_ = 0;
  if (streams.empty()) return;
  // Each level pair sorts on its own, on as many threads as pay; the
  // result is the same on one.
  std::vector<size_t> unsorted;
  size_t entries = 0;
  for (size_t i = 0; i < kStreams; ++i) {
    if (streams[i].sorted) continue;
    unsorted.push_back(i);
    entries += streams[i].entries.size();
  }
  const unsigned threads = unsorted.size() > 1 && entries >= parallel_sort_entries ? base::worker_threads() : 1;
  base::run_jobs(unsorted.size(), threads, [&](size_t job) { sort_collected(streams[unsorted[job]].entries); });
  // Level pairs ascending, as the runs are searched.
  for (int lr = 0; lr < kRowLevels; ++lr) {
    for (int lc = 0; lc < kColLevels; ++lc) {
      Stream& stream = streams[stream_index(lr, lc)];
      if (!stream.entries.empty()) file_collected(lr, lc, std::move(stream.entries));
    }
  }
}

void SheetDependents::file_collected(int lr, int lc, std::vector<Entry> all) {
  const uint32_t base_block = key_row_block(all.front().collected_order());
  uint64_t blocks = uint64_t{key_row_block(all.back().collected_order())} - base_block + 1;
  if (blocks > 2 * all.size() + 64) {
    // Too sparse for a block index: chained as if added one by one; from
    // the last, since a chain holds the latest first.
    for (auto collected = all.rbegin(); collected != all.rend(); ++collected) {
      const uint64_t key = collected->collected_order();
      link(lr, lc, collected->without_collected_bits(), key_row_block(key), key_col_block(key));
    }
    return;
  }
  Run run;
  run.lr = lr;
  run.lc = lc;
  run.base_block = base_block;
  run.block_first.reserve(blocks + 1);
  size_t kept = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const uint64_t key = all[i].collected_order();
    const uint32_t block = key_row_block(key) - base_block;
    const bool first_of_block = run.block_first.size() <= block;
    while (run.block_first.size() <= block) run.block_first.push_back(static_cast<uint32_t>(kept));
    Entry e = all[i].without_collected_bits();
    e.next = key_col_block(key);
    Entry* last = kept > 0 && !first_of_block ? &all[kept - 1] : nullptr;
    if (last != nullptr && last->next == e.next && last->extended_by(e)) {
      last->set_more(last->more() + e.more() + 1);
      continue;
    }
    all[kept++] = e;
  }
  run.block_first.push_back(static_cast<uint32_t>(kept));
  all.resize(kept);
  all.shrink_to_fit();  // a copy only when entries were joined or not counted first
  run.entries = std::move(all);
  runs_.push_back(std::move(run));
}

void SheetDependents::remove(const CellRange& range, const CellKey& dependent) {
  if (!Entry::fits(RangeDependent{range, dependent})) {
    size_t before = wide_.size();
    std::erase_if(wide_, [&](const RangeDependent& e) {
      return e.dependent == dependent && e.range == range;
    });
    if (wide_.size() != before) --count_;
    return;
  }
  auto stands_for = [&](const Entry& e) {
    if (e.sheet != dependent.sheet || ((e.cols >> 28) & kPackedCol) != dependent.col) return false;
    const uint32_t first = e.dependent_row();
    if (dependent.row < first || dependent.row - first > e.more()) return false;
    return e.range_for(dependent.row - first) == range;
  };
  // An entry lies where its cells' ranges together do, so at any level
  // pair in use; whichever it is, the block of the range's first cell at
  // that level is one of its blocks.
  struct Found {
    int lr = 0;
    int lc = 0;
    Entry entry;
  };
  std::vector<Found> found;
  auto note = [&](int lr, int lc, const Entry& e) {
    if ((e.cols & kRemoved) != 0 || !stands_for(e)) return;
    for (const Found& f : found) {
      if (f.lr == lr && f.lc == lc && f.entry.same_as(e)) return;
    }
    Entry whole = e;
    whole.next = kEnd;
    found.push_back(Found{lr, lc, whole});
  };
  for (const Run& run : runs_) {
    auto [first, last] = run_block(run, range.start.row >> run.lr, range.start.col >> run.lc);
    for (uint32_t i = first; i < last; ++i) note(run.lr, run.lc, run.entries[i]);
  }
  for (auto [lr, lc] : used_levels_) {
    auto it = buckets_.find(bucket_key(lr, range.start.row >> lr, lc, range.start.col >> lc));
    if (it == buckets_.end()) continue;
    for (uint32_t i = it->second; i != kEnd; i = entries_[i].next) note(lr, lc, entries_[i]);
  }
  if (found.empty()) return;
  for (const Found& f : found) {
    unfile(f.lr, f.lc, f.entry);
    // The cells it stood for above and below the one removed stay filed.
    const uint32_t k = dependent.row - f.entry.dependent_row();
    const bool was_bulk = bulk_;
    bulk_ = false;
    if (k > 0) file(f.entry.head(k));
    if (k < f.entry.more()) file(f.entry.tail(k + 1));
    bulk_ = was_bulk;
  }
  --count_;
}

void SheetDependents::unfile(int lr, int lc, const Entry& e) {
  const CellRange reach = e.reach();
  for (Run& run : runs_) {
    if (run.lr != lr || run.lc != lc) continue;
    for (uint32_t br = reach.start.row >> lr; br <= (reach.end.row >> lr); ++br) {
      for (uint32_t bc = reach.start.col >> lc; bc <= (reach.end.col >> lc); ++bc) {
        auto [first, last] = run_block(run, br, bc);
        for (uint32_t i = first; i < last; ++i) {
          if (run.entries[i].same_as(e)) run.entries[i].cols |= kRemoved;
        }
      }
    }
  }
  for (uint32_t br = reach.start.row >> lr; br <= (reach.end.row >> lr); ++br) {
    for (uint32_t bc = reach.start.col >> lc; bc <= (reach.end.col >> lc); ++bc) {
      auto it = buckets_.find(bucket_key(lr, br, lc, bc));
      if (it == buckets_.end()) continue;
      uint32_t* link = &it->second;
      while (*link != kEnd) {
        Entry& held = entries_[*link];
        if (!held.same_as(e)) {
          link = &held.next;
          continue;
        }
        const uint32_t slot = *link;
        *link = held.next;
        held.next = free_;
        free_ = slot;
        if (--level_counts_[lr][lc] == 0) {
          used_levels_.erase(std::find(used_levels_.begin(), used_levels_.end(), std::make_pair(lr, lc)));
        }
      }
      if (it->second == kEnd) buckets_.erase(it);
    }
  }
}

void SheetDependents::for_each_intersecting(
    const CellRange& area, const std::function<void(const RangeDependent&)>& fn) const {
  // An entry filed under several blocks is reported from the first block
  // that both its cells' ranges together and the area reach.
  auto visit = [&](const Entry& e, int lr, int lc, uint32_t br, uint32_t bc) {
    const CellRange reach = e.reach();
    if (!model::ranges_intersect(reach, area)) return;
    if (br != std::max(reach.start.row >> lr, area.start.row >> lr)) return;
    if (bc != std::max(reach.start.col >> lc, area.start.col >> lc)) return;
    visit_meeting(e, area.start.row, area.end.row, area.start.col, area.end.col, fn);
  };
  for (const RangeDependent& e : wide_) {
    if (model::ranges_intersect(e.range, area)) fn(e);
  }
  for (const Run& run : runs_) {
    const int lr = run.lr;
    const int lc = run.lc;
    uint32_t last_block = run.base_block + static_cast<uint32_t>(run.block_first.size()) - 2;
    uint32_t from_br = std::max(area.start.row >> lr, run.base_block);
    uint32_t to_br = std::min(area.end.row >> lr, last_block);
    uint32_t from_bc = area.start.col >> lc;
    uint32_t to_bc = area.end.col >> lc;
    auto by_col = [](const Entry& e, uint32_t c) { return e.next < c; };
    for (uint32_t br = from_br; br <= to_br && from_br <= to_br; ++br) {
      auto end = run.entries.begin() + run.block_first[br - run.base_block + 1];
      auto it = std::lower_bound(run.entries.begin() + run.block_first[br - run.base_block], end,
                                 from_bc, by_col);
      for (; it != end && it->next <= to_bc; ++it) {
        if (it->cols & kRemoved) continue;
        visit(*it, lr, lc, br, it->next);
      }
    }
  }
  auto visit_bucket = [&](uint64_t key, uint32_t head) {
    const int lr = static_cast<int>(key & 31);
    const int lc = static_cast<int>((key >> 5) & 15);
    const uint32_t br = static_cast<uint32_t>((key >> 9) & 0xFFFFF);
    const uint32_t bc = static_cast<uint32_t>(key >> 29);
    for (uint32_t i = head; i != kEnd; i = entries_[i].next) visit(entries_[i], lr, lc, br, bc);
  };
  // Look up the blocks the area covers when they are fewer than the
  // buckets; otherwise walk every bucket.
  uint64_t blocks = 0;
  for (auto [lr, lc] : used_levels_) {
    blocks += (uint64_t{area.end.row >> lr} - (area.start.row >> lr) + 1) *
              (uint64_t{area.end.col >> lc} - (area.start.col >> lc) + 1);
  }
  if (blocks > buckets_.size()) {
    for (const auto& [key, head] : buckets_) visit_bucket(key, head);
    return;
  }
  for (auto [lr, lc] : used_levels_) {
    for (uint32_t br = area.start.row >> lr; br <= (area.end.row >> lr); ++br) {
      for (uint32_t bc = area.start.col >> lc; bc <= (area.end.col >> lc); ++bc) {
        uint64_t key = bucket_key(lr, br, lc, bc);
        auto it = buckets_.find(key);
        if (it != buckets_.end()) visit_bucket(key, it->second);
      }
    }
  }
}

}  // namespace cmx::formula
