// The indexes of a recalculation's dirty cells that the search for edges
// reads (dependency_edges.cpp): by column, by runs of a column's cells, and
// the dirty array formulas' areas. Not for other folders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "base/parallel_jobs.h"
#include "formula/graph/engine_state.h"

namespace cmx::formula::order_graph {

using model::CellRange;

// Ranges taller than this find their dirty cells through DirtyColumns
// rather than by walking every dirty row they span.
constexpr uint32_t kTallRangeRows = 32;

// Ranges covering at most this many dirty cells of a column link to each.
constexpr uint32_t kDirectLinks = 8;

// A precedent that the search for edges finds: a dirty cell, or a node that
// stands for a run of one column's dirty cells (DirtyColumns), numbered when
// first used (ColumnNodes).
struct Link {
  enum class Kind : uint8_t { Cell, Prefix, Tree };
  Kind kind = Kind::Cell;
  uint32_t column = 0;  // DirtyColumns' number of the column
  uint32_t index = 0;   // the cell's rank; the prefix's last cell; the tree node
};

// The dirty cells of each column, rows ascending, for the short ranges: a
// range finds its cells column by column, each search starting where the
// searcher's last one in that column ended (Cursors), as references mostly
// move down with the formulas that hold them. The edges come in another
// order than a walk of the rows would give, but only among one dependent's,
// which the ordering never tells apart.
class DirtyGrid {
 public:
  // Each sheet's cells placed by column in a stable counting sort, on the
  // crew when there is one.
  DirtyGrid(const std::vector<CellKey>& keys, base::JobCrew* crew);

  // The columns of every sheet, numbered one after another, sheet by sheet.
  size_t column_count() const { return first_at_.size(); }
  // The places of a column's cells: [column_start(c), column_start(c + 1)).
  uint32_t column_start(size_t column) const {
    return column < first_at_.size() ? first_at_[column] : size_;
  }
  uint32_t row_at(uint32_t place) const { return rows_[place]; }
  uint32_t cell_at(uint32_t place) const { return cells_[place]; }
  // The numbers of the sheet's dirty columns inside the range's columns.
  std::pair<uint32_t, uint32_t> column_numbers(uint32_t sheet, const CellRange& r) const {
    const Columns span = columns(sheet, r);
    if (span.grid == kNone) return {0, 0};
    const uint32_t first = grids_[span.grid].first_cursor;
    return {first + span.first, first + span.last};
  }

  // Per column of every sheet, where a searcher's last search in it ended.
  using Cursors = std::vector<uint32_t>;
  Cursors cursors() const { return first_at_; }

  // The dirty columns of the sheet inside the range's columns, as an index
  // span into the sheet's; empty when none.
  struct Columns {
    uint32_t grid = kNone;
    uint32_t first = 0;
    uint32_t last = 0;
  };
  Columns columns(uint32_t sheet, const CellRange& r) const {
    if (sheet >= sheets_.size() || sheets_[sheet] == kNone) return {};
    const std::vector<uint32_t>& from_col = grids_[sheets_[sheet]].from_col;
    if (!from_col.empty()) {
      const size_t past = from_col.size() - 1;
      const uint32_t first = from_col[std::min<size_t>(r.start.col, past)];
      const uint32_t last = from_col[std::min<size_t>(size_t{r.end.col} + 1, past)];
      return Columns{sheets_[sheet], first, std::max(first, last)};
    }
    const std::vector<uint32_t>& cols = grids_[sheets_[sheet]].cols;
    const auto first = std::lower_bound(cols.begin(), cols.end(), r.start.col);
    const auto last = std::upper_bound(first, cols.end(), r.end.col);
    return Columns{sheets_[sheet], static_cast<uint32_t>(first - cols.begin()),
                   static_cast<uint32_t>(last - cols.begin())};
  }

  // fn(rank) for every dirty key of the columns inside the range's rows.
  template <typename Fn>
  void each_inside(const Columns& span, const CellRange& r, Cursors& cursors, Fn&& fn) const {
    const Sheet& grid = grids_[span.grid];
    for (uint32_t j = span.first; j < span.last; ++j) {
      const uint32_t lo = grid.start[j];
      const uint32_t hi = grid.start[j + 1];
      uint32_t& at = cursors[grid.first_cursor + j];
      // The first row not above the range's, searched outward from `at`.
      uint32_t from = lo;
      uint32_t to = hi;
      uint32_t step = 1;
      if (at < hi && rows_[at] < r.start.row) {
        from = at + 1;
        while (from + step < hi && rows_[from + step - 1] < r.start.row) {
          from += step;
          step *= 2;
        }
        to = std::min(hi, from + step);
      } else if (at < hi) {
        to = at;
        while (to > lo + step && !(rows_[to - step] < r.start.row)) {
          to -= step;
          step *= 2;
        }
        from = to > lo + step ? to - step : lo;
      }
      uint32_t p = static_cast<uint32_t>(std::lower_bound(rows_.get() + from, rows_.get() + to, r.start.row) -
                                         rows_.get());
      at = p;
      for (; p < hi && rows_[p] <= r.end.row; ++p) fn(cells_[p]);
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Sheet {
    std::vector<uint32_t> cols;   // dirty columns, ascending
    std::vector<uint32_t> start;  // column j's cells are [start[j], start[j + 1])
    uint32_t first_cursor = 0;    // column j's cursor is first_cursor + j
    // from_col[c]: the first dirty column at or after column c, up to past
    // the widest (cols.size()); empty when the table would be too big.
    std::vector<uint32_t> from_col;
  };
  std::unique_ptr<uint32_t[]> rows_;   // by sheet, column, then row
  std::unique_ptr<uint32_t[]> cells_;  // the ranks of those keys
  uint32_t size_ = 0;
  std::vector<Sheet> grids_;
  std::vector<uint32_t> sheets_;  // sheet index -> its grid, or kNone
  Cursors first_at_;              // each column's first cell
};


// The dirty cells of each column, rows ascending, read through the grid
// (which holds them so): a tall range (a whole column, a running total)
// finds the dirty cells inside it column by column, at a cost that follows
// the cells it holds, not the rows it spans. Rather than an edge from each
// of them, it takes one from a node that stands for a run of them: a prefix
// node stands for a column's first j dirty cells, and a segment-tree node
// for an aligned block of them, so that running totals and whole columns
// cost one edge and any other range a few. Columns are numbered as the grid
// numbers them. Only read once made, so that blocks of dependents search it
// side by side.
class DirtyColumns {
 public:
  explicit DirtyColumns(const DirtyGrid& grid) : grid_(&grid) {}

  size_t size() const { return grid_->column_count(); }
  // The ranks of the column's dirty keys, ascending.
  uint32_t count(uint32_t column) const { return grid_->column_start(column + 1) - grid_->column_start(column); }
  uint32_t cell(uint32_t column, uint32_t j) const { return grid_->cell_at(grid_->column_start(column) + j); }

  // Per column, the rows a searcher last asked for, and the cells [lo, hi)
  // inside them: a fixed range (a lookup's table) asks the same of every
  // formula.
  struct Asked {
    uint32_t from = UINT32_MAX;
    uint32_t to = 0;
    uint32_t lo = 0;
    uint32_t hi = 0;
  };

  // fn(link) for cells or nodes that together stand for every dirty key
  // inside the range; `last` is raised to the highest rank among them.
  template <typename Fn>
  void link_inside(uint32_t sheet, const CellRange& r, std::vector<Asked>& asked, uint32_t& last, Fn&& fn) const {
    const auto [first_column, past_column] = grid_->column_numbers(sheet, r);
    if (first_column == past_column) return;
    if (asked.empty()) asked.resize(size());
    for (uint32_t column = first_column; column < past_column; ++column) {
      const uint32_t start = grid_->column_start(column);
      const uint32_t end = grid_->column_start(column + 1);
      Asked& a = asked[column];
      if (a.from != r.start.row || a.to != r.end.row) {
        uint32_t lo = start;
        uint32_t hi = end;
        // The first cell not above the range, then the first below it.
        for (uint32_t len = hi - lo; len > 0;) {
          const uint32_t half = len / 2;
          if (grid_->row_at(lo + half) < r.start.row) {
            lo += half + 1;
            len -= half + 1;
          } else {
            len = half;
          }
        }
        uint32_t past = lo;
        for (uint32_t len = hi - past; len > 0;) {
          const uint32_t half = len / 2;
          if (!(r.end.row < grid_->row_at(past + half))) {
            past += half + 1;
            len -= half + 1;
          } else {
            len = half;
          }
        }
        a = Asked{r.start.row, r.end.row, lo - start, past - start};
      }
      const uint32_t lo = a.lo;
      const uint32_t hi = a.hi;
      if (hi > lo) last = std::max(last, cell(column, hi - 1));
      if (hi - lo <= kDirectLinks) {
        for (uint32_t j = lo; j < hi; ++j) fn(Link{Link::Kind::Cell, column, cell(column, j)});
      } else if (lo == 0) {
        fn(Link{Link::Kind::Prefix, column, hi - 1});
      } else {
        // The cells [lo, hi) as nodes of the column's segment tree.
        const uint32_t m = end - start;
        for (uint32_t l = lo + m, h = hi + m; l < h; l >>= 1, h >>= 1) {
          if (l & 1) fn(Link{Link::Kind::Tree, column, l++});
          if (h & 1) fn(Link{Link::Kind::Tree, column, --h});
        }
      }
    }
  }

 private:
  const DirtyGrid* grid_;
};

// The areas of the array formulas whose anchors are dirty, found by the rows
// they cover: a sheet of 10^4 arrays all calculated at once asks once per
// range each formula reads, and a scan of every anchor per range would make
// that quadratic. Areas shorter than kTallRangeRows rows are listed under
// each row; taller ones, and ranges read that are taller, are found by the
// columns they cover, or tried one by one when either is wide.
class DirtyArrayAreas {
 public:
  DirtyArrayAreas(const EngineState& state, const std::vector<CellKey>& keys);

  // Per area, the last query of a searcher's that met it.
  struct Seen {
    std::vector<uint64_t> marks;
    uint64_t query = 0;
  };

  // Calls `fn` with the rank of each dirty anchor whose area meets `r` on
  // the sheet, once each. An anchor whose own formula reads its area gets
  // an edge to itself: what it spills decides what it reads, a cycle.
  template <typename Fn>
  void meeting(uint32_t sheet, const CellRange& r, Seen& seen, Fn&& fn) const {
    if (areas_.empty()) return;
    if (seen.marks.empty()) seen.marks.assign(areas_.size(), 0);
    const uint64_t query = ++seen.query;
    auto visit = [&](uint32_t index) {
      const Area& a = areas_[index];
      if (seen.marks[index] == query) return;
      seen.marks[index] = query;
      if (!model::ranges_intersect(a.area, r)) return;
      fn(a.rank);
    };
    if (r.end.row - r.start.row >= kTallRangeRows) {
      // A tall range of a few columns (a lookup's keys) meets the areas
      // filed under those columns and the wide ones alone.
      if (r.end.col - r.start.col < kWideCols) {
        for (uint32_t col = r.start.col; col <= r.end.col; ++col) {
          if (auto listed = by_col_.find(row_key(sheet, col)); listed != by_col_.end()) {
            for (uint32_t index : listed->second) visit(index);
          }
        }
        if (auto wide = wide_.find(sheet); wide != wide_.end()) {
          for (uint32_t index : wide->second) visit(index);
        }
        return;
      }
      if (auto all = by_sheet_.find(sheet); all != by_sheet_.end()) {
        for (uint32_t index : all->second) visit(index);
      }
      return;
    }
    for (uint32_t row = r.start.row;; ++row) {
      if (auto listed = by_row_.find(row_key(sheet, row)); listed != by_row_.end()) {
        for (uint32_t index : listed->second) visit(index);
      }
      if (row == r.end.row) break;
    }
    if (auto tall = tall_.find(sheet); tall != tall_.end()) {
      for (uint32_t index : tall->second) visit(index);
    }
  }

 private:
  struct Area {
    CellRange area;
    CellKey anchor;
    uint32_t rank = 0;
  };
  static uint64_t row_key(uint32_t sheet, uint32_t row) { return (uint64_t{sheet} << 32) | row; }
  // Areas and tall ranges read narrower than this go by their columns.
  static constexpr uint32_t kWideCols = 64;
  std::vector<Area> areas_;
  cmx::FlatHashMap<uint64_t, std::vector<uint32_t>> by_row_;
  cmx::FlatHashMap<uint64_t, std::vector<uint32_t>> by_col_;  // by row_key(sheet, column)
  cmx::FlatHashMap<uint32_t, std::vector<uint32_t>> wide_;
  cmx::FlatHashMap<uint32_t, std::vector<uint32_t>> by_sheet_;
  cmx::FlatHashMap<uint32_t, std::vector<uint32_t>> tall_;
};

}  // namespace cmx::formula::order_graph
