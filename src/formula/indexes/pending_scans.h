// PendingScans: the cells a resolution of pending cells has not settled,
// column by column, so that a search down a column answered from the range
// cache can show the recalculation's view the pending cells a scan cell by
// cell would have read, at a cost that follows those cells rather than the
// rows searched. A lookup over a column that holds a cell on (or after) a
// cycle so keeps its index. Read formula/recalc/pending_resolution.h next.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "base/hash_tables.h"
#include "formula/eval/cell_key.h"
#include "model/cell_source.h"

namespace cmx::formula {

inline uint64_t scan_column_key(uint32_t sheet, uint32_t col) { return uint64_t{sheet} << 32 | col; }

class PendingScans {
 public:
  // Every key open at first, none stuck; each numbered by its position.
  explicit PendingScans(const std::vector<CellKey>& keys);

  // The cell numbered i stops being read as open: it settled, or is stuck
  // and never will.
  void settle(uint32_t i);
  void mark_stuck(uint32_t i);

  // Reads, through `source`, what a scan of rows [first_row, last_row] of
  // the column reads of the cells not settled: the first of them that is
  // not stuck, and one that is, when there are such. A view notes the
  // first of those reads and whether any was of a stuck cell, which is all
  // it notes of a scan.
  void read_scan(uint32_t sheet, uint32_t col, uint32_t first_row, uint32_t last_row,
                 const model::CellSource& source) const;

 private:
  struct Column {
    std::vector<uint32_t> rows;  // ascending
    // Per place, the next place from it that is open and not stuck (the
    // end: none), found with halving of the path.
    mutable std::vector<uint32_t> next;
    std::set<uint32_t> stuck_rows;
  };
  struct Place {
    uint32_t column;
    uint32_t at;
  };
  uint32_t next_open(const Column& column, uint32_t at) const;
  void close(uint32_t i);

  cmx::FlatHashMap<uint64_t, uint32_t> column_ids_;  // sheet << 32 | column
  std::vector<Column> columns_;
  std::vector<Place> places_;  // per key
  std::vector<uint32_t> sheets_;  // per column
};

}  // namespace cmx::formula
