// The index from ranges to the formulas that read them, bucketed by block
// size so that a changed cell finds its readers without a scan.
#include <algorithm>
#include <utility>

#include "formula/engine_state.h"

namespace cmx::formula {
namespace {

using model::CellRange;

// Finds the formulas that read a changed area by filing each range under the blocks it touches.
// level_for doubles the block size until the range spans at most two blocks, or the last level is
// reached: rows 5 to 12 give level 3, blocks 0 and 1. Single adds go to chained buckets; adds
// between begin_bulk and finish_bulk are collected, then sorted into dense runs, or chained where
// sparse. Ranges too large to pack go to a plain list. remove works out the same levels again, and
// a query looks in all three stores.
int level_for(uint32_t start, uint32_t end, int levels) {
  int level = 0;
  while (level + 1 < levels && (end >> level) - (start >> level) > 1) ++level;
  return level;
}

}  // namespace

// pack gives each row 20 bits and each column 14 without masking, so a coordinate past the sheet
// limits could spill into its neighbour. The sheet has a field of its own and is not tested.
bool SheetDependents::Entry::fits(const RangeDependent& e) {
  return e.range.start.row < model::MAX_ROWS && e.range.end.row < model::MAX_ROWS &&
         e.dependent.row < model::MAX_ROWS && e.range.start.col < model::MAX_COLS &&
         e.range.end.col < model::MAX_COLS && e.dependent.col < model::MAX_COLS;
}

// The rows word holds start, end and dependent row at bits 0, 20 and 40, the cols word the columns
// at 0, 14 and 28. Rows 2 to 5 read from row 9 pack as 2 | 5 << 20 | 9 << 40. Requires fits.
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

// The key the bulk collection is sorted by: level pair, row block, column
// block, packed as the block size limits allow.
uint64_t collected_key(uint64_t lr, uint64_t lc, uint64_t br, uint64_t bc) {
  // The column block takes 14 bits, the row block 20 and the column level 5, with the row level on
  // top. Plain integer order therefore groups entries by level pair, then row block, then column
  // block, as finish_bulk needs.
  return (lr << 39) | (lc << 34) | (br << 14) | bc;
}
uint32_t key_row_block(uint64_t key) { return static_cast<uint32_t>((key >> 14) & 0xFFFFF); }
uint32_t key_col_block(uint64_t key) { return static_cast<uint32_t>(key & 0x3FFF); }

}  // namespace

// Notes above the packed columns which of the range's blocks this copy stands for: five bits of
// row level, four of column level, then one flag per axis. One bit is enough only while a range
// spans at most two blocks on an axis. Old marks are masked off first, so add can mark the same
// entry again for each block.
void SheetDependents::Entry::mark_collected(int lr, int lc, bool second_row_block,
                                            bool second_col_block, uint32_t sequence) {
  cols = (cols & kPackedCols) | (uint64_t(lr) << kCollectedAt) | (uint64_t(lc) << (kCollectedAt + 5)) |
         (uint64_t{second_row_block} << (kCollectedAt + 9)) |
         (uint64_t{second_col_block} << (kCollectedAt + 10));
  // Until the entry is stored, next holds its place in the collection, which settles ties in the
  // sort.
  next = sequence;
}

// Rebuilds the sort key from the entry alone. Start row 5 at level 3 lies in block 5 >> 3 = 0, and
// a set flag makes it block 1.
inline uint64_t SheetDependents::Entry::collected_order() const {
  uint64_t lr = (cols >> kCollectedAt) & 31;
  uint64_t lc = (cols >> (kCollectedAt + 5)) & 15;
  uint64_t br = ((rows & 0xFFFFF) >> lr) + ((cols >> (kCollectedAt + 9)) & 1);
  uint64_t bc = ((cols & 0x3FFF) >> lc) + ((cols >> (kCollectedAt + 10)) & 1);
  return collected_key(lr, lc, br, bc);
}

inline uint32_t SheetDependents::Entry::collected_levels() const {
  return static_cast<uint32_t>(cols >> kCollectedAt) & 0x1FF;
}

SheetDependents::Entry SheetDependents::Entry::without_collected_bits() const {
  return Entry{rows, cols & kPackedCols, sheet, next};
}

// Puts a copy of the entry at the head of its bucket's chain. Level counts are left to the
// callers, because one range may be linked under several blocks.
void SheetDependents::link(int lr, int lc, const Entry& entry, uint32_t br, uint32_t bc) {
  auto [it, fresh] = buckets_.try_emplace(bucket_key(lr, br, lc, bc), kEnd);
  uint32_t slot = free_;
  if (slot != kEnd) {
    // The free list is threaded through next, so its new head is read before the slot is
    // overwritten.
    free_ = entries_[slot].next;
  } else {
    slot = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  entries_[slot] = entry;
  entries_[slot].next = it->second;
  it->second = slot;
}

// Counts the entries a later add of this range will collect, one per block, so that begin_bulk can
// reserve them together. Rows 5 to 12 of one column take 2 * 1 = 2. Ranges that do not fit are
// skipped, since add does not collect them.
void SheetDependents::reserve_bulk(const CellRange& range) {
  if (!Entry::fits(RangeDependent{range, CellKey{}})) return;
  int lr = level_for(range.start.row, range.end.row, kRowLevels);
  int lc = level_for(range.start.col, range.end.col, kColLevels);
  reserved_ += size_t{(range.end.row >> lr) - (range.start.row >> lr) + 1} *
               ((range.end.col >> lc) - (range.start.col >> lc) + 1);
}

// Until finish_bulk, packed ranges are only collected, and neither remove nor
// for_each_intersecting looks at them there.
void SheetDependents::begin_bulk() {
  bulk_ = true;
  collected_.reserve(collected_.size() + reserved_);
  reserved_ = 0;
}

void SheetDependents::add(const CellRange& range, const CellKey& dependent) {
  if (!Entry::fits(RangeDependent{range, dependent})) {
    wide_.push_back(RangeDependent{range, dependent});
    ++count_;
    return;
  }
  int lr = level_for(range.start.row, range.end.row, kRowLevels);
  int lc = level_for(range.start.col, range.end.col, kColLevels);
  Entry entry = Entry::pack(RangeDependent{range, dependent}, kEnd);
  const uint32_t first_br = range.start.row >> lr;
  const uint32_t first_bc = range.start.col >> lc;
  for (uint32_t br = first_br; br <= (range.end.row >> lr); ++br) {
    for (uint32_t bc = first_bc; bc <= (range.end.col >> lc); ++bc) {
      if (bulk_) {
        entry.mark_collected(lr, lc, br != first_br, bc != first_bc,
                             static_cast<uint32_t>(collected_.size()));
        const uint64_t order = collected_key(lr, lc, br, bc);
        // Holds only while no key falls below the one before it, which lets finish_bulk skip the
        // sort.
        collected_sorted_ = collected_sorted_ && order >= last_collected_;
        last_collected_ = order;
        collected_.push_back(entry);
      } else {
        link(lr, lc, entry, br, bc);
      }
    }
  }
  ++count_;
  // Level counts cover chained ranges only. A bulk add leaves them to finish_bulk, which decides
  // what is chained.
  if (!bulk_ && level_counts_[lr][lc]++ == 0) used_levels_.emplace_back(lr, lc);
}

void SheetDependents::finish_bulk() {
  bulk_ = false;
  std::vector<Entry> all = std::move(collected_);
  collected_ = {};
  const bool sorted = collected_sorted_;
  collected_sorted_ = true;
  last_collected_ = 0;
  // Formulas filled down a sheet mostly read cells in the order they stand,
  // and entries numbered as collected whose keys never fell are sorted.
  if (!sorted) {
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
      uint64_t ka = a.collected_order();
      uint64_t kb = b.collected_order();
      return ka < kb || (ka == kb && a.next < b.next);
    });
  }

  // The runs' entries move down over the collection in place; a sparse
  // level pair's go to the chained buckets instead.
  const size_t offset = run_entries_.size();
  size_t kept = 0;
  size_t at = 0;
  while (at < all.size()) {
    const uint64_t first = all[at].collected_order();
    const int lr = static_cast<int>(first >> 39);
    const int lc = static_cast<int>((first >> 34) & 31);
    // The levels lead the sort key, so entries of one level pair stand together.
    size_t end = at + 1;
    while (end < all.size() && all[end].collected_levels() == all[at].collected_levels()) ++end;
    const uint32_t base_block = key_row_block(first);
    uint64_t blocks = uint64_t{key_row_block(all[end - 1].collected_order())} - base_block + 1;
    // A run keeps an offset for every row block in its span, gaps included. Ten entries allow 2 *
    // 10 + 64 = 84 blocks; from 85 on they are chained.
    if (blocks > 2 * (end - at) + 64) {
      // Too sparse for a block index: chained as if added one by one, each
      // range counted once for its level pair however many blocks hold it.
      uint64_t ranges = 0;
      for (size_t i = at; i < end; ++i) {
        const uint64_t key = all[i].collected_order();
        const Entry e = all[i].without_collected_bits();
        link(lr, lc, e, key_row_block(key), key_col_block(key));
        // Only the copy filed under the range's own first row and column block adds one.
        ranges += key_row_block(key) == (static_cast<uint32_t>(e.rows & 0xFFFFF) >> lr) &&
                  key_col_block(key) == (static_cast<uint32_t>(e.cols & 0x3FFF) >> lc);
      }
      if (level_counts_[lr][lc] == 0) used_levels_.emplace_back(lr, lc);
      level_counts_[lr][lc] += ranges;
    } else {
      Run run;
      run.lr = lr;
      run.lc = lc;
      run.base_block = base_block;
      run.block_first.reserve(blocks + 1);
      for (size_t i = at; i < end; ++i) {
        const uint64_t key = all[i].collected_order();
        // Empty blocks get the start of the next filled one, so their first and last offsets are
        // equal. With base block 4 and one entry each in blocks 4 and 7, the offsets from the
        // run's start are 0, 1, 1, 1 and the closing 2.
        while (run.block_first.size() <= key_row_block(key) - base_block) {
          run.block_first.push_back(static_cast<uint32_t>(offset + kept));
        }
        // `kept` never passes `i`: this entry is read before its place is written.
        Entry e = all[i].without_collected_bits();
        // In a run, next holds the column block. Entries of a row block ascend by it, so a query
        // can use binary search.
        e.next = key_col_block(key);
        all[kept++] = e;
      }
      run.block_first.push_back(static_cast<uint32_t>(offset + kept));
      runs_.push_back(std::move(run));
    }
    at = end;
  }
  all.resize(kept);
  if (run_entries_.empty()) {
    run_entries_ = std::move(all);
    run_entries_.shrink_to_fit();  // a copy only when sparse level pairs left room
  } else {
    // The new runs' offsets were counted from the old size, so appending keeps old and new runs
    // valid.
    run_entries_.insert(run_entries_.end(), all.begin(), all.end());
  }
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
  int lr = level_for(range.start.row, range.end.row, kRowLevels);
  int lc = level_for(range.start.col, range.end.col, kColLevels);
  bool removed_from_run = false;
  for (Run& run : runs_) {
    if (run.lr != lr || run.lc != lc) continue;
    for (uint32_t br = range.start.row >> lr; br <= (range.end.row >> lr); ++br) {
      for (uint32_t bc = range.start.col >> lc; bc <= (range.end.col >> lc); ++bc) {
        auto [first, last] = run_block(run, br, bc);
        for (uint32_t i = first; i < last; ++i) {
          Entry& e = run_entries_[i];
          if (e.cols & kRemoved) continue;
          RangeDependent seen = e.view();
          if (seen.dependent == dependent && seen.range == range) {
            // Marked rather than erased, because erasing would shift the entries that block_first
            // offsets of later blocks and runs point at.
            e.cols |= kRemoved;
            removed_from_run = true;
          }
        }
      }
    }
  }
  bool removed = false;
  for (uint32_t br = range.start.row >> lr; br <= (range.end.row >> lr); ++br) {
    for (uint32_t bc = range.start.col >> lc; bc <= (range.end.col >> lc); ++bc) {
      auto it = buckets_.find(bucket_key(lr, br, lc, bc));
      if (it == buckets_.end()) continue;
      // Points at whichever field leads to the current entry, the bucket head or a next, so
      // unlinking is the same for both.
      uint32_t* link = &it->second;
      while (*link != kEnd) {
        Entry& e = entries_[*link];
        RangeDependent seen = e.view();
        if (seen.dependent == dependent && seen.range == range) {
          uint32_t slot = *link;
          *link = e.next;
          e.next = free_;
          free_ = slot;
          removed = true;
        } else {
          link = &e.next;
        }
      }
      if (it->second == kEnd) buckets_.erase(it);
    }
  }
  // Lowered once per call, since one range may have been taken out of several blocks.
  if (removed_from_run || removed) --count_;
  // Run entries are not in level_counts_, so only a chained removal lowers it.
  if (!removed) return;
  if (--level_counts_[lr][lc] == 0) {
    used_levels_.erase(std::find(used_levels_.begin(), used_levels_.end(), std::make_pair(lr, lc)));
  }
}

// fn must not add or remove ranges here, since the loops hold iterators into the containers.
void SheetDependents::for_each_intersecting(
    const CellRange& area, const std::function<void(const RangeDependent&)>& fn) const {
  // A range filed under two blocks is reported from the first block that
  // both it and the area reach.
  auto visit = [&](uint64_t key, uint32_t head) {
    int lr = static_cast<int>(key & 31);
    int lc = static_cast<int>((key >> 5) & 15);
    uint32_t br = static_cast<uint32_t>((key >> 9) & 0xFFFFF);
    uint32_t bc = static_cast<uint32_t>(key >> 29);
    for_each_in(head, [&](const RangeDependent& e) {
      if (!model::ranges_intersect(e.range, area)) return;
      // A range in blocks 0 and 1 is reported from block 0 when the area starts there, and from
      // max(0, 1) = 1 when the area starts in block 1.
      if (br != std::max(e.range.start.row >> lr, area.start.row >> lr)) return;
      if (bc != std::max(e.range.start.col >> lc, area.start.col >> lc)) return;
      fn(e);
    });
  };
  for (const RangeDependent& e : wide_) {
    if (model::ranges_intersect(e.range, area)) fn(e);
  }
  for (const Run& run : runs_) {
    const int lr = run.lr;
    const int lc = run.lc;
    // block_first holds one offset more than the run has blocks, hence the 2.
    uint32_t last_block = run.base_block + static_cast<uint32_t>(run.block_first.size()) - 2;
    uint32_t from_br = std::max(area.start.row >> lr, run.base_block);
    uint32_t to_br = std::min(area.end.row >> lr, last_block);
    uint32_t from_bc = area.start.col >> lc;
    uint32_t to_bc = area.end.col >> lc;
    auto by_col = [](const Entry& e, uint32_t c) { return e.next < c; };
    for (uint32_t br = from_br; br <= to_br && from_br <= to_br; ++br) {
      auto end = run_entries_.begin() + run.block_first[br - run.base_block + 1];
      auto it = std::lower_bound(run_entries_.begin() + run.block_first[br - run.base_block], end,
                                 from_bc, by_col);
      for (; it != end && it->next <= to_bc; ++it) {
        if (it->cols & kRemoved) continue;
        RangeDependent e = it->view();
        if (!model::ranges_intersect(e.range, area)) continue;
        if (br != std::max(e.range.start.row >> lr, area.start.row >> lr)) continue;
        if (it->next != std::max(e.range.start.col >> lc, area.start.col >> lc)) continue;
        fn(e);
      }
    }
  }
  // Look up the blocks the area covers when they are fewer than the
  // buckets; otherwise walk every bucket.
  uint64_t blocks = 0;
  // used_levels_ lists only level pairs with chained ranges; the runs were searched above.
  for (auto [lr, lc] : used_levels_) {
    blocks += (uint64_t{area.end.row >> lr} - (area.start.row >> lr) + 1) *
              (uint64_t{area.end.col >> lc} - (area.start.col >> lc) + 1);
  }
  if (blocks > buckets_.size()) {
    // visit repeats the intersection and first-block tests, so both ways report the same ranges.
    for (const auto& [key, head] : buckets_) visit(key, head);
    return;
  }
  for (auto [lr, lc] : used_levels_) {
    for (uint32_t br = area.start.row >> lr; br <= (area.end.row >> lr); ++br) {
      for (uint32_t bc = area.start.col >> lc; bc <= (area.end.col >> lc); ++bc) {
        uint64_t key = bucket_key(lr, br, lc, bc);
        auto it = buckets_.find(key);
        if (it != buckets_.end()) visit(key, it->second);
      }
    }
  }
}

}  // namespace cmx::formula
