// SheetDependents: the reverse index of one sheet, from the ranges formulas
// read to the formulas (a cell, the formula cells reading ranges, and the
// entries that stand for runs of them). Read engine_state.h next.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "formula/eval/cell_key.h"
#include "model/address.h"

namespace cmx::formula {


struct RangeDependent {
  model::CellRange range;
  CellKey dependent;
};

// A range lives at the coarsest pair of power-of-two block sizes (one per
// axis) at which it spans at most two blocks on each axis, filed under each
// block it touches. Finding the ranges that contain a cell looks up one
// block per occupied level pair, so the cost follows the number of entries
// that can match, not the sheet's total.
//
// One entry may stand for a run of formulas down a column: the cells below
// its dependent read the same range (a lookup's table), or the range moved
// down a row per cell at either end or both (A{r}, SUM($A$1:A{r})), as a
// formula filled down reads it. Such an entry lives where all its cells'
// ranges together do, and answers for each cell alone.
class SheetDependents {
 public:
  void add(const model::CellRange& range, const CellKey& dependent) { add_run(range, dependent, 0, false, false); }
  // The dependent and the `more` cells below it, the k-th reading `range`
  // with its start row (`start_moves`) and end row (`end_moves`) k rows
  // further down.
  void add_run(const model::CellRange& range, const CellKey& dependent, uint32_t more, bool start_moves,
               bool end_moves);
  // Removes the entries (range, dependent); absent ones are ignored.
  void remove(const model::CellRange& range, const CellKey& dependent);
  // Every dependent whose range contains (row, col), once per matching entry.
  // A template: a recalculation calls it for every cell it reaches.
  template <typename Fn>
  void for_each_containing(uint32_t row, uint32_t col, const Fn& fn) const {
    for_each_containing(row, col, fn, [](const SharedEntry&) { return true; });
  }
  // The same, where an entry that stands for at least kSharedEntryCells
  // cells reading one range is met only when `fresh(entry)` answers true: a
  // caller that met all its cells once asks for them no more.
  static constexpr uint32_t kSharedEntryCells = 8;
  // What tells such entries apart (one is filed under each block its range
  // touches).
  struct SharedEntry {
    uint64_t rows = 0;
    uint64_t cols = 0;
    uint32_t sheet = 0;
    friend bool operator==(const SharedEntry&, const SharedEntry&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const SharedEntry& e) {
      return H::combine(std::move(h), e.rows, e.cols, e.sheet);
    }
  };
  template <typename Fn, typename Fresh>
  void for_each_containing(uint32_t row, uint32_t col, const Fn& fn, const Fresh& fresh) const;
  // Every dependent whose range intersects `area`.
  void for_each_intersecting(const model::CellRange& area,
                             const std::function<void(const RangeDependent&)>& fn) const;
  size_t size() const { return count_; }
  // Between the two, add() only collects; finish_bulk() then files the
  // collected entries at once in sorted runs rather than one by one, each
  // level pair's in the room it was collected in where it can.
  void begin_bulk();
  void finish_bulk();
  // Counts the room a bulk add() of the range takes: begin_bulk() then
  // allocates the collection once, at its size.
  void reserve_bulk(const model::CellRange& range);
  // From this many unsorted entries collected, finish_bulk() sorts level
  // pairs on several threads; tests lower it to run that path on a few.
  static inline size_t parallel_sort_entries = size_t{1} << 16;

 private:
  static constexpr int kRowLevels = 21;  // 2^20 rows
  static constexpr int kColLevels = 15;  // 2^14 columns
  static constexpr uint32_t kEnd = UINT32_MAX;
  // Entries of one bucket are chained through `next`; removed ones are
  // chained into a free list and reused. Rows (20 bits) and columns (14
  // bits) of the range and the dependent are packed; an entry outside the
  // grid is kept whole in `wide_`.
  struct Entry {
    uint64_t rows = 0;  // start, end, dependent's, and whether the start and end move
    uint64_t cols = 0;  // start, end, dependent's
    uint32_t sheet = 0;  // the dependent's
    uint32_t next = kEnd;
    static constexpr uint64_t kStartMoves = uint64_t{1} << 60;
    static constexpr uint64_t kEndMoves = uint64_t{1} << 61;
    static bool fits(const RangeDependent& e);
    static Entry pack(const RangeDependent& e, uint32_t next);
    // The range its first cell reads, and that cell.
    RangeDependent view() const;
    bool moves() const { return (rows & (kStartMoves | kEndMoves)) != 0; }
    uint32_t dependent_row() const { return static_cast<uint32_t>((rows >> 40) & ((uint64_t{1} << 20) - 1)); }
    // The range the k-th cell reads, and the cells of all of them together.
    model::CellRange range_for(uint32_t k) const;
    model::CellRange reach() const;
    // The cells [first, last] whose ranges meet rows [r0, r1] (the
    // columns left to the caller); false when none does.
    bool meeting_rows(uint32_t r0, uint32_t r1, uint32_t& first, uint32_t& last) const;
    // The cells from the k-th on, and the first `count` of them.
    Entry tail(uint32_t k) const;
    Entry head(uint32_t count) const;
    // Whether this is `e` filed under another block (or removed).
    bool same_as(const Entry& e) const;
    // While an entry waits in the bulk collection, the bits of `cols`
    // above the packed columns hold its level pair and which of the
    // range's (at most two) blocks per axis it stands for, and `next`
    // numbers it in the order added: sorting then needs no second array
    // and keeps the order of entries under one block.
    void mark_collected(int lr, int lc, bool second_row_block, bool second_col_block,
                        uint32_t sequence);
    // Level pair, row block, column block; ties go by `next`.
    uint64_t collected_order() const;
    // The packed entry alone, `next` left to the caller.
    Entry without_collected_bits() const;
    // Filed, an entry stands for its dependent and the `more()` cells
    // below it in the same column: formulas filled down a column that read
    // one range (a lookup's table) take one entry, not one each. The count
    // lives in the bits of `cols` the collection used.
    static constexpr int kMoreAt = 42;
    static constexpr uint64_t kMoreMask = (uint64_t{1} << 20) - 1;
    uint32_t more() const { return static_cast<uint32_t>((cols >> kMoreAt) & kMoreMask); }
    void set_more(uint32_t more) { cols = (cols & ~(kMoreMask << kMoreAt)) | (uint64_t{more} << kMoreAt); }
    // Whether `e` is the cell just below this entry's last one reading the
    // same range.
    bool extended_by(const Entry& e) const;
  };
  // fn(range, dependent) for each cell of the entry whose range meets rows
  // [r0, r1] and columns [c0, c1].
  template <typename Fn>
  static void visit_meeting(const Entry& e, uint32_t r0, uint32_t r1, uint32_t c0, uint32_t c1, const Fn& fn) {
    const uint32_t cols_from = static_cast<uint32_t>(e.cols & kPackedColMask);
    const uint32_t cols_to = static_cast<uint32_t>((e.cols >> 14) & kPackedColMask);
    if (cols_from > c1 || cols_to < c0) return;
    uint32_t first = 0;
    uint32_t last = 0;
    if (!e.meeting_rows(r0, r1, first, last)) return;
    RangeDependent one = e.view();
    if (!e.moves()) {
      one.dependent.row += first;
      for (uint32_t k = first;; ++k, ++one.dependent.row) {
        fn(one);
        if (k == last) break;
      }
      return;
    }
    for (uint32_t k = first;; ++k) {
      fn(RangeDependent{e.range_for(k), CellKey{one.dependent.sheet, one.dependent.row + k, one.dependent.col}});
      if (k == last) break;
    }
  }
  static constexpr uint64_t kPackedColMask = (uint64_t{1} << 14) - 1;
  static uint64_t bucket_key(int row_level, uint32_t row_block, int col_level, uint32_t col_block) {
    return static_cast<uint64_t>(row_level) | (static_cast<uint64_t>(col_level) << 5) |
           (static_cast<uint64_t>(row_block) << 9) | (static_cast<uint64_t>(col_block) << 29);
  }
  // The bulk-filed entries of one level pair, ascending by (row block,
  // column block), `next` holding the column block; a removed one is marked
  // in the top bit of `cols`.
  struct Run {
    int lr = 0;
    int lc = 0;
    uint32_t base_block = 0;  // the first entry's row block
    // Per row block from base_block on, the index of its first entry;
    // one past the last block, the end.
    std::vector<uint32_t> block_first;
    std::vector<Entry> entries;
  };
  // The bulk collection of one level pair, in the order added: cells filed
  // in the sheet's order mostly read cells in that order too, so it is
  // sorted already or nearly.
  struct Stream {
    std::vector<Entry> entries;
    uint64_t last_order = 0;
    bool sorted = true;  // by collected order
  };
  static constexpr size_t kStreams = size_t{kRowLevels} * kColLevels;
  static size_t stream_index(int lr, int lc) {
    return static_cast<size_t>(lr) * kColLevels + static_cast<size_t>(lc);
  }
  // Files one packed entry under every block its reach touches, or into
  // the bulk collection.
  void file(const Entry& entry);
  // Joins the entry to the ones the stream took last when they stand for
  // the cell above it reading the same range.
  static bool join_collected(Stream& stream, const Entry& entry, uint32_t row_blocks, uint32_t col_blocks);
  // Sorts one level pair's collection in place.
  static void sort_collected(std::vector<Entry>& all);
  // Files one level pair's sorted collection, as a run or chained.
  void file_collected(int lr, int lc, std::vector<Entry> all);
  static constexpr uint64_t kRemoved = uint64_t{1} << 63;
  void link(int lr, int lc, const Entry& entry, uint32_t br, uint32_t bc);
  // Takes every copy of `e`, filed at level pair (lr, lc), out of the index.
  void unfile(int lr, int lc, const Entry& e);
  // The run's entries under block (br, bc), as [first, last) in its entries.
  std::pair<uint32_t, uint32_t> run_block(const Run& run, uint32_t br, uint32_t bc) const;

  cmx::FlatHashMap<uint64_t, uint32_t> buckets_;  // the first entry of each
  std::vector<Entry> entries_;
  uint32_t free_ = kEnd;
  std::vector<RangeDependent> wide_;
  std::array<std::array<uint64_t, kColLevels>, kRowLevels> level_counts_{};
  std::vector<std::pair<int, int>> used_levels_;
  size_t count_ = 0;
  bool bulk_ = false;
  std::vector<uint32_t> reserved_;  // per stream; kStreams once counted
  std::vector<Stream> streams_;     // kStreams while collecting
  uint32_t collected_ = 0;          // entries collected so far
  std::vector<Run> runs_;
  // A bit per column that a range filed in the grid reads, or once read.
  std::array<uint64_t, model::MAX_COLS / 64> read_cols_{};
};

inline RangeDependent SheetDependents::Entry::view() const {
  constexpr uint64_t kRow = (1u << 20) - 1;
  constexpr uint64_t kCol = (1u << 14) - 1;
  auto row = [&](int at) { return static_cast<uint32_t>((rows >> at) & kRow); };
  auto col = [&](int at) { return static_cast<uint32_t>((cols >> at) & kCol); };
  return RangeDependent{model::CellRange{model::CellRef{row(0), col(0), false, false},
                                         model::CellRef{row(20), col(14), false, false}},
                        CellKey{sheet, row(40), col(28)}};
}

inline bool SheetDependents::Entry::meeting_rows(uint32_t r0, uint32_t r1, uint32_t& first, uint32_t& last) const {
  constexpr uint64_t kRow = (1u << 20) - 1;
  const uint32_t start = static_cast<uint32_t>(rows & kRow);
  const uint32_t end = static_cast<uint32_t>((rows >> 20) & kRow);
  uint32_t lo = 0;
  uint32_t hi = more();
  // Cell k reads rows [start + k, end + k] where each end moves.
  if (r1 < start) return false;
  if (rows & kStartMoves) hi = std::min(hi, r1 - start);
  if (r0 > end) {
    if ((rows & kEndMoves) == 0) return false;
    lo = r0 - end;
  }
  if (lo > hi) return false;
  first = lo;
  last = hi;
  return true;
}

inline std::pair<uint32_t, uint32_t> SheetDependents::run_block(const Run& run, uint32_t br, uint32_t bc) const {
  if (br < run.base_block || br - run.base_block + 1 >= run.block_first.size()) return {0, 0};
  uint32_t from = run.block_first[br - run.base_block];
  uint32_t to = run.block_first[br - run.base_block + 1];
  auto by_col = [](const Entry& e, uint32_t c) { return e.next < c; };
  auto first = std::lower_bound(run.entries.begin() + from, run.entries.begin() + to, bc, by_col);
  auto last = first;
  while (last != run.entries.begin() + to && last->next == bc) ++last;
  return {static_cast<uint32_t>(first - run.entries.begin()),
          static_cast<uint32_t>(last - run.entries.begin())};
}

template <typename Fn, typename Fresh>
void SheetDependents::for_each_containing(uint32_t row, uint32_t col, const Fn& fn, const Fresh& fresh) const {
  auto visit = [&](const Entry& e) {
    if (!e.moves() && e.more() + 1 >= kSharedEntryCells) {
      const RangeDependent seen = e.view();
      if (!model::range_holds(seen.range, row, col) || !fresh(SharedEntry{e.rows, e.cols & ~kRemoved, e.sheet})) {
        return;
      }
    }
    visit_meeting(e, row, row, col, col, fn);
  };
  // A column no filed range reads (the column of formulas an edit reaches,
  // which nothing reads in turn) has nothing to search.
  const bool filed = col < model::MAX_COLS && ((read_cols_[col / 64] >> (col % 64)) & 1) != 0;
  for (const Run& run : filed ? std::span<const Run>(runs_) : std::span<const Run>()) {
    auto [first, last] = run_block(run, row >> run.lr, col >> run.lc);
    for (uint32_t i = first; i < last; ++i) {
      const Entry& e = run.entries[i];
      if (e.cols & kRemoved) continue;
      visit(e);
    }
  }
  for (auto [lr, lc] : filed ? std::span<const std::pair<int, int>>(used_levels_)
                              : std::span<const std::pair<int, int>>()) {
    auto it = buckets_.find(bucket_key(lr, row >> lr, lc, col >> lc));
    if (it == buckets_.end()) continue;
    for (uint32_t i = it->second; i != kEnd; i = entries_[i].next) visit(entries_[i]);
  }
  for (const RangeDependent& e : wide_) {
    if (model::range_holds(e.range, row, col)) fn(e);
  }
}

}  // namespace cmx::formula
