// The evaluation order of a recalculation's dirty cells.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/hash_tables.h"
#include "base/parallel_buckets.h"
#include "base/parallel_jobs.h"
#include "base/thread_heaps.h"
#include "formula/recalc/recalc.h"

namespace cmx::formula {
namespace {

using model::CellRange;

// The position of the first key not below `k`, searched outward from `hint`:
// references mostly point near the formula that holds them.
size_t rank_near(const std::vector<CellKey>& keys, size_t hint, const CellKey& k) {
  size_t lo = 0;
  size_t hi = keys.size();
  if (hint < keys.size()) {
    size_t step = 1;
    if (keys[hint] < k) {
      lo = hint + 1;
      while (lo + step < hi && keys[lo + step - 1] < k) {
        lo += step;
        step *= 2;
      }
      hi = std::min(hi, lo + step);
    } else {
      hi = hint;
      while (hi > step && !(keys[hi - step] < k)) {
        hi -= step;
        step *= 2;
      }
      lo = hi > step ? hi - step : 0;
    }
  }
  return static_cast<size_t>(std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(lo),
                                              keys.begin() + static_cast<std::ptrdiff_t>(hi), k) -
                             keys.begin());
}

// The edges reserved per dirty cell in a large order.
constexpr size_t kEdgesReserved = 4;

// Ranges taller than this find their dirty cells through DirtyColumns
// rather than by walking every dirty row they span.
constexpr uint32_t kTallRangeRows = 32;

// A short range is searched column by column while it spans at most this
// many dirty columns per row.
constexpr uint32_t kGridColumns = 4;

// Ranges covering at most this many dirty cells of a column link to each.
constexpr uint32_t kDirectLinks = 8;

// Blocks of dependents searched for edges per thread: a thread that ends
// its block takes the next, so that one slow block (a thread the machine
// took away) holds up little, and blocks searched but not yet put together
// hold few edges.
constexpr size_t kEdgeBlocksPerThread = 16;
// Blocks searched or being searched past the next one due to be put
// together, beyond one a thread: a thread that would start a block further
// ahead waits, so that a searcher the machine took away mid-block holds
// back at most these blocks' edges rather than every later block's.
constexpr size_t kEdgeBlocksAhead = 2;
// A block's precedents number cells below this and links above it.
constexpr uint32_t kMaxBlockedCells = uint32_t{1} << 30;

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
  DirtyGrid(const std::vector<CellKey>& keys, base::JobCrew* crew) {
    std::vector<uint32_t> first;  // per column of the sheet, its first cell's place
    // Left unwritten here: every place is written once, on the crew, which
    // maps the pages as it writes.
    rows_.reset(new uint32_t[keys.size()]);
    cells_.reset(new uint32_t[keys.size()]);
    size_ = static_cast<uint32_t>(keys.size());
    for (size_t b = 0; b < keys.size();) {
      const uint32_t sheet = keys[b].sheet;
      size_t e = b;
      uint32_t widest = 0;
      for (; e < keys.size() && keys[e].sheet == sheet; ++e) widest = std::max(widest, keys[e].col);
      first.resize(size_t{widest} + 1);
      base::place_in_buckets(
          e - b, size_t{widest} + 1, first.data(), [&](size_t i) { return keys[b + i].col; },
          [&](size_t i, uint32_t at) {
            rows_[b + at] = keys[b + i].row;
            cells_[b + at] = static_cast<uint32_t>(b + i);
          },
          crew);
      Sheet grid;
      grid.first_cursor = static_cast<uint32_t>(first_at_.size());
      for (uint32_t c = 0; c <= widest; ++c) {
        const uint32_t past = c < widest ? first[c + 1] : static_cast<uint32_t>(e - b);
        if (past == first[c]) continue;
        grid.cols.push_back(c);
        grid.start.push_back(static_cast<uint32_t>(b) + first[c]);
      }
      grid.start.push_back(static_cast<uint32_t>(e));
      first_at_.insert(first_at_.end(), grid.start.begin(), grid.start.end() - 1);
      // Ranges find their columns in a table where it is no bigger than a
      // few entries a cell, else by a search.
      if (size_t{widest} + 2 <= 4 * (e - b) + 64) {
        grid.from_col.resize(size_t{widest} + 2);
        uint32_t j = 0;
        for (uint32_t c = 0; c <= widest + 1; ++c) {
          while (j < grid.cols.size() && grid.cols[j] < c) ++j;
          grid.from_col[c] = j;
        }
      }
      if (sheets_.size() <= sheet) sheets_.resize(size_t{sheet} + 1, kNone);
      sheets_[sheet] = static_cast<uint32_t>(grids_.size());
      grids_.push_back(std::move(grid));
      b = e;
    }
  }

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

using Edges = std::vector<std::pair<uint32_t, uint32_t>>;  // (precedent, dependent)

// The nodes of a DirtyColumns, numbered from `first_node` as links first
// name them, with the edges that make each wait for its cells: a prefix
// node for the column's first j cells waits for cell j and the node before
// it; node i of the column's bottom-up segment tree (leaf m + j is cell j)
// for nodes 2i and 2i + 1.
class ColumnNodes {
 public:
  ColumnNodes(const DirtyColumns& columns, uint32_t first_node, Edges& edges)
      : columns_(&columns),
        next_(first_node),
        edges_(&edges),
        prefix_(columns.size(), kNone),
        tree_(columns.size(), kNone) {}

  // The number after the last node made.
  uint32_t end() const { return next_; }

  uint32_t node(const Link& link) {
    switch (link.kind) {
      case Link::Kind::Cell:
        return link.index;
      case Link::Kind::Prefix:
        return prefix(link.column) + link.index;
      case Link::Kind::Tree:
        return tree_node(link.column, link.index);
    }
    return link.index;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  uint32_t prefix(uint32_t column) {
    if (prefix_[column] == kNone) {
      const uint32_t count = columns_->count(column);
      prefix_[column] = next_;
      for (uint32_t i = 0; i < count; ++i) {
        edges_->emplace_back(columns_->cell(column, i), next_);
        if (i > 0) edges_->emplace_back(next_ - 1, next_);
        ++next_;
      }
    }
    return prefix_[column];
  }

  uint32_t tree_node(uint32_t column, uint32_t i) {
    if (tree_[column] == kNone) {
      const uint32_t m = columns_->count(column);
      tree_[column] = next_ - 1;
      next_ += m - 1;
      for (uint32_t k = 1; k < m; ++k) {
        edges_->emplace_back(placed(column, 2 * k), tree_[column] + k);
        edges_->emplace_back(placed(column, 2 * k + 1), tree_[column] + k);
      }
    }
    return placed(column, i);
  }

  uint32_t placed(uint32_t column, uint32_t i) const {
    const uint32_t m = columns_->count(column);
    return i >= m ? columns_->cell(column, i - m) : tree_[column] + i;
  }

  const DirtyColumns* columns_;
  uint32_t next_;
  Edges* edges_;
  std::vector<uint32_t> prefix_;  // per column, the node of its first cell alone; the next ones follow
  std::vector<uint32_t> tree_;    // per column, tree_ + i is its node i, for 1 <= i < its cells
};

// The strongly connected components among the nodes whose in-degree is not
// zero: which nodes lie on a cycle (a component of two nodes or more, or one
// with an edge to itself), and each node's component, numbered as Tarjan
// completes them, so that a component's precedents come after it.
struct Components {
  std::vector<bool> cyclic;
  std::vector<uint32_t> index;
};

// Iterative Tarjan.
Components strong_components(const std::vector<uint32_t>& first_edge, const uint32_t* successors,
                             const std::vector<uint32_t>& in_degree) {
  const uint32_t n = static_cast<uint32_t>(in_degree.size());
  constexpr uint32_t kUnseen = UINT32_MAX;
  std::vector<uint32_t> order(n, kUnseen);
  std::vector<uint32_t> low(n, 0);
  std::vector<bool> on_stack(n, false);
  Components out{std::vector<bool>(n, false), std::vector<uint32_t>(n, kUnseen)};
  std::vector<bool>& cyclic = out.cyclic;
  uint32_t completed = 0;
  std::vector<uint32_t> stack;
  std::vector<std::pair<uint32_t, uint32_t>> frames;  // (node, next edge)
  uint32_t seen = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (in_degree[root] == 0 || order[root] != kUnseen) continue;
    frames.emplace_back(root, first_edge[root]);
    order[root] = low[root] = seen++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!frames.empty()) {
      auto& [v, e] = frames.back();
      if (e < first_edge[v + 1]) {
        const uint32_t w = successors[e++];
        if (order[w] == kUnseen) {
          order[w] = low[w] = seen++;
          stack.push_back(w);
          on_stack[w] = true;
          frames.emplace_back(w, first_edge[w]);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], order[w]);
          if (w == v) cyclic[v] = true;
        }
        continue;
      }
      const uint32_t done = v;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[done]);
      if (low[done] != order[done]) continue;
      const bool several = stack.back() != done;
      while (true) {
        const uint32_t w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        if (several) cyclic[w] = true;
        out.index[w] = completed;
        if (w == done) break;
      }
      ++completed;
    }
  }
  return out;
}

// The areas of the array formulas whose anchors are dirty, found by the rows
// they cover: a sheet of 10^4 arrays all calculated at once asks once per
// range each formula reads, and a scan of every anchor per range would make
// that quadratic. Areas shorter than kTallRangeRows rows are listed under
// each row; taller ones, and ranges read that are taller, are found by the
// columns they cover, or tried one by one when either is wide.
class DirtyArrayAreas {
 public:
  DirtyArrayAreas(const EngineState& state, const std::vector<CellKey>& keys) {
    for (const auto& [sheet, anchors] : state.array_ranges_by_sheet) {
      for (const ArrayAnchor& a : anchors) {
        auto found = std::lower_bound(keys.begin(), keys.end(), a.anchor);
        if (found == keys.end() || !(*found == a.anchor)) continue;
        CellRange area = a.range;
        area.start.row = std::min(a.range.start.row, a.range.end.row);
        area.end.row = std::max(a.range.start.row, a.range.end.row);
        area.start.col = std::min(a.range.start.col, a.range.end.col);
        area.end.col = std::max(a.range.start.col, a.range.end.col);
        const uint32_t index = static_cast<uint32_t>(areas_.size());
        areas_.push_back(Area{area, a.anchor, static_cast<uint32_t>(found - keys.begin())});
        by_sheet_[sheet].push_back(index);
        if (area.end.col - area.start.col >= kWideCols) {
          wide_[sheet].push_back(index);
        } else {
          for (uint32_t col = area.start.col; col <= area.end.col; ++col) by_col_[row_key(sheet, col)].push_back(index);
        }
        if (area.end.row - area.start.row >= kTallRangeRows) {
          tall_[sheet].push_back(index);
          continue;
        }
        for (uint32_t row = area.start.row;; ++row) {
          by_row_[row_key(sheet, row)].push_back(index);
          if (row == area.end.row) break;
        }
      }
    }
  }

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

// The stretches of the order whose cells share a level (one more than the
// highest level of the cells they read), of batch_cells_from cells or more:
// none of them reads another.
std::vector<std::pair<uint32_t, uint32_t>> level_batches(size_t n, const auto& level_at) {
  std::vector<std::pair<uint32_t, uint32_t>> batches;
  for (size_t from = 0; from < n;) {
    size_t to = from + 1;
    while (to < n && level_at(to) == level_at(from)) ++to;
    if (to - from >= batch_cells_from) batches.emplace_back(static_cast<uint32_t>(from), static_cast<uint32_t>(to));
    from = to;
  }
  return batches;
}

}  // namespace

namespace {

// Gives the edges' room back to the engine for the next ordering, or, grown
// past what is kept, to the system before the steps that follow peak.
void keep_room(const EngineState& state, Edges& edges) {
  edges.clear();
  if (edges.capacity() <= EngineState::RecalcRoom::kMaxCells) {
    state.room.edges = std::move(edges);
  } else {
    Edges().swap(edges);
  }
}

// What the search for edges learns beside them.
struct EdgeSearch {
  size_t nodes = 0;  // the cells, then the nodes that stand for runs of cells
  // The queue would take the cells in key order (below).
  bool in_key_order = true;
  // Each cell reads only cells before it by key: the keys' own order is
  // then one in which every cell follows what it reads.
  bool keys_in_order = true;
};

// The indexes of the dirty cells that the searches read, each made when
// first needed and only read after. Made under a lock rather than through
// std::call_once: an allocation failure there must reach the caller as an
// exception, and unwinding through the C library's once-routine may need
// memory of its own.
class DirtyIndexes {
 public:
  DirtyIndexes(const EngineState& state, const std::vector<CellKey>& keys) : state_(state), keys_(keys) {}
  // Read through the grid, made first (each under the lock on its own).
  const DirtyColumns& columns() {
    const DirtyGrid& on = grid();
    return made(columns_made_, columns_, [&] { columns_.emplace(on); });
  }
  // Made on the crew when given one.
  const DirtyGrid& grid(base::JobCrew* crew = nullptr) {
    return made(grid_made_, grid_, [&] { grid_.emplace(keys_, crew); });
  }
  const DirtyArrayAreas& array_areas() {
    return made(areas_made_, areas_, [&] { areas_.emplace(state_, keys_); });
  }
  // Null when no search needed it.
  const DirtyColumns* columns_made() const { return columns_ ? &*columns_ : nullptr; }

 private:
  template <typename T, typename Make>
  const T& made(std::atomic<bool>& ready, std::optional<T>& slot, Make make) {
    if (!ready.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> guard(making_);
      if (!slot) {
        make();
        ready.store(true, std::memory_order_release);
      }
    }
    return *slot;
  }

  const EngineState& state_;
  const std::vector<CellKey>& keys_;
  std::mutex making_;
  std::atomic<bool> columns_made_{false};
  std::atomic<bool> grid_made_{false};
  std::atomic<bool> areas_made_{false};
  std::optional<DirtyColumns> columns_;
  std::optional<DirtyGrid> grid_;
  std::optional<DirtyArrayAreas> areas_;
};

// One searcher's walk over a stretch of the dependents, and what it learns
// of the order there.
struct EdgeWalk {
  ReferenceList refs;
  FormulaTable::Cursor cursor;
  std::vector<DirtyColumns::Asked> asked;
  DirtyGrid::Cursors grid_cursors;
  DirtyArrayAreas::Seen seen;
  bool keys_in_order = true;
  // The queue takes the cells in key order when each waits only on cells
  // before it and the last of those stands no earlier than the last one
  // the cell before it waited on (a chain down a column, say): each is
  // released no later than the cells after it, and ties go by key. The
  // order is then the keys as they stand, with no graph to build. Of the
  // stretch: whether that holds within it, and the last cell the first and
  // the last dependent wait on (-1: none).
  bool in_key_order = true;
  int64_t first_wait = -1;
  int64_t last_wait = -1;
};

// The edges into the dependents [from, to), found from the dependents' side:
// each dirty formula's own references against the dirty cells, which is what
// scanning every reference into the sheets would find. `add(link, di)` takes
// each; fills the entries too when asked.
template <typename Add>
void search_edges(const EngineState& state, const std::vector<CellKey>& keys, std::vector<FormulaEntry>& entries,
                  bool find_entries, const FormedEdges* formed, DirtyIndexes& indexes, uint32_t from, uint32_t to,
                  EdgeWalk& walk, Add&& add) {
  const auto n = static_cast<uint32_t>(keys.size());
  const bool any_arrays = !state.array_ranges_by_sheet.empty();
  // Each index as first asked for.
  const DirtyColumns* columns = nullptr;
  const DirtyGrid* grid = nullptr;
  const DirtyArrayAreas* areas = nullptr;
  for (uint32_t di = from; di < to; ++di) {
    const CellKey& d = keys[di];
    if (find_entries) {
      std::optional<FormulaEntry> entry = find_formula(state, d, walk.cursor);
      if (entry) entries[di] = *entry;
    }
    // Whether every precedent is a cell before this one, and the last.
    bool before = true;
    int64_t wait = -1;
    auto edge = [&](const Link& link) {
      if (link.kind != Link::Kind::Cell || link.index >= di) {
        before = false;
      } else {
        wait = std::max<int64_t>(wait, link.index);
      }
      add(link, di);
    };
    auto cell = [&](uint32_t rank) {
      if (rank >= di) walk.keys_in_order = false;
      edge(Link{Link::Kind::Cell, 0, rank});
    };
    if (entries[di].shape != nullptr) {
      formula_references(state, d, entries[di], walk.refs);
      if (formed != nullptr) {
        if (const auto found = formed->find(d); found != formed->end()) {
          for (const auto& [sheet, cells] : found->second) walk.refs.push_back(ReferencedRange{sheet, cells});
        }
      }
    } else {
      walk.refs.clear();
    }
    for (const ReferencedRange& ref : walk.refs) {
      const CellRange& r = ref.range;
      if (r.end.row - r.start.row >= kTallRangeRows) {
        uint32_t last = 0;
        if (columns == nullptr) columns = &indexes.columns();
        columns->link_inside(ref.sheet, r, walk.asked, last, edge);
        if (last >= di) walk.keys_in_order = false;
      }
      size_t at = n;
      if (r.end.row - r.start.row < kTallRangeRows) {
        // A few columns of dirty cells are searched column by column; many
        // under few rows, row by row.
        if (grid == nullptr) {
          grid = &indexes.grid();
          if (walk.grid_cursors.empty()) walk.grid_cursors = grid->cursors();
        }
        const DirtyGrid::Columns span = grid->columns(ref.sheet, r);
        if (span.last - span.first <= kGridColumns * (r.end.row - r.start.row + 1)) {
          grid->each_inside(span, r, walk.grid_cursors, cell);
        } else {
          at = rank_near(keys, di, CellKey{ref.sheet, r.start.row, r.start.col});
        }
      }
      while (at < n && keys[at].sheet == ref.sheet && keys[at].row <= r.end.row) {
        const CellKey& it = keys[at];
        if (it.col < r.start.col) {
          at = rank_near(keys, at, CellKey{ref.sheet, it.row, r.start.col});
        } else if (it.col > r.end.col) {
          at = rank_near(keys, at, CellKey{ref.sheet, it.row + 1, r.start.col});
        } else {
          cell(static_cast<uint32_t>(at));
          ++at;
        }
      }
      if (!any_arrays) continue;
      if (areas == nullptr) areas = &indexes.array_areas();
      areas->meeting(ref.sheet, r, walk.seen, cell);
    }
    if (di == from) walk.first_wait = wait;
    if (!before || (di > from && wait < walk.last_wait)) walk.in_key_order = false;
    walk.last_wait = wait;
  }
}

// The edge into `di` from a link to a run of a column's cells: the run is
// a node of its own, numbered when first named.
void add_run_edge(std::optional<ColumnNodes>& nodes, DirtyIndexes& indexes, uint32_t n, Edges& edges,
                  const Link& link, uint32_t di) {
  if (!nodes) nodes.emplace(*indexes.columns_made(), n, edges);
  const uint32_t node = nodes->node(link);
  edges.emplace_back(node, di);
}

// A stretch of dependents searched beside others. On lines of its own: the
// threads searching neighbouring blocks write their edges' ends and walks
// at every cell, and a line shared between two blocks would move between
// their threads each time (it made the search half as long again on three
// threads).
struct alignas(64) EdgeBlock {
  uint32_t from = 0;
  uint32_t to = 0;
  // Its edges in order; one from a link to a run of cells holds the
  // dependent alone, the link standing at the same place in `links`.
  Edges edges;
  std::vector<uint32_t> linked;  // the places of those edges, ascending
  std::vector<Link> links;
  EdgeWalk walk;
};

// The same search over blocks of the dependents on the crew. Their edges
// are put together in the dependents' order, and the nodes numbered as the
// links first name them there, so that the edges are the ones a search on
// one thread finds, in its order. The thread that ends the block next due
// puts it together, and the ones after it already searched, while the
// others search on: the threads stay busy, and only the blocks searched
// ahead of the next due, a few at most, hold edges beside the ones put
// together. A block put together hands its room to a block searched later,
// which then writes into pages already in memory.
EdgeSearch find_edges_in_blocks(const EngineState& state, const std::vector<CellKey>& keys,
                                std::vector<FormulaEntry>& entries, bool find_entries, const FormedEdges* formed,
                                Edges& edges, base::JobCrew& crew) {
  const auto n = static_cast<uint32_t>(keys.size());
  DirtyIndexes indexes(state, keys);
  const size_t count = std::min<size_t>(size_t{crew.threads()} * kEdgeBlocksPerThread, n / order_block_cells);
  const size_t window = size_t{crew.threads()} + kEdgeBlocksAhead;
  // Every block's room is reserved alike, so that a room handed on fits.
  const size_t reserved = (n / count + 1) * kEdgesReserved;
  std::vector<EdgeBlock> blocks(count);
  for (size_t b = 0; b < count; ++b) {
    blocks[b].from = static_cast<uint32_t>(uint64_t{n} * b / count);
    blocks[b].to = static_cast<uint32_t>(uint64_t{n} * (b + 1) / count);
  }
  // The grid, which nearly every ordering asks for, takes its room on this
  // thread, filled on the crew: taken by a helper, the room would stay in
  // that thread's heap once freed, beside what this thread allocates next.
  (void)indexes.grid(&crew);
  EdgeSearch found{n, true, true};
  std::optional<ColumnNodes> nodes;
  auto put_together = [&](size_t b) {
    EdgeBlock& block = blocks[b];
    found.keys_in_order = found.keys_in_order && block.walk.keys_in_order;
    found.in_key_order = found.in_key_order && block.walk.in_key_order &&
                         (b == 0 || block.walk.first_wait >= blocks[b - 1].walk.last_wait);
    // The edges between links go in whole.
    auto at = block.edges.begin();
    for (size_t j = 0; j < block.linked.size(); ++j) {
      const auto link = block.edges.begin() + block.linked[j];
      edges.insert(edges.end(), at, link);
      add_run_edge(nodes, indexes, n, edges, block.links[j], link->second);
      at = link + 1;
    }
    edges.insert(edges.end(), at, block.edges.end());
    // Each block's room goes to a later block as soon as its edges are in;
    // its walk keeps only what the next block's check reads.
    block.edges.clear();
    block.linked = {};
    block.links = {};
    block.walk.refs = {};
    block.walk.asked = {};
    block.walk.grid_cursors = {};
    block.walk.seen = {};
  };
  std::mutex turns;
  std::condition_variable moved;  // the next due moved on, or the search stopped
  std::vector<uint8_t> searched(count, 0);
  std::vector<Edges> rooms;  // the rooms of blocks put together
  size_t next_due = 0;
  bool putting = false;  // a thread is putting blocks together
  bool stopped = false;  // a block failed: the threads waiting leave
  crew.run(count, [&](size_t b) {
    EdgeBlock& block = blocks[b];
    {
      std::unique_lock<std::mutex> hold(turns);
      moved.wait(hold, [&] { return stopped || b < next_due + window; });
      if (stopped) return;
      if (!rooms.empty()) {
        block.edges = std::move(rooms.back());
        rooms.pop_back();
      }
    }
    try {
      block.edges.reserve(reserved);
      search_edges(state, keys, entries, find_entries, formed, indexes, block.from, block.to, block.walk,
                   [&](const Link& link, uint32_t di) {
                     if (link.kind == Link::Kind::Cell) {
                       block.edges.emplace_back(link.index, di);
                       return;
                     }
                     block.linked.push_back(static_cast<uint32_t>(block.edges.size()));
                     block.edges.emplace_back(0, di);
                     block.links.push_back(link);
                   });
      {
        const std::lock_guard<std::mutex> hold(turns);
        searched[b] = 1;
        if (putting) return;
        putting = true;
      }
      // Whichever thread holds the turn puts together every block due that
      // is searched; one searched while it puts finds the turn taken, and
      // is seen here before the turn is given up. Only the thread holding
      // the turn moves the next due on.
      for (;;) {
        {
          const std::lock_guard<std::mutex> hold(turns);
          if (next_due == count || searched[next_due] == 0) {
            putting = false;
            return;
          }
        }
        put_together(next_due);
        {
          const std::lock_guard<std::mutex> hold(turns);
          rooms.push_back(std::move(blocks[next_due].edges));
          ++next_due;
        }
        moved.notify_all();
      }
    } catch (...) {
      // The block due may never be searched or put together now.
      {
        const std::lock_guard<std::mutex> hold(turns);
        stopped = true;
      }
      moved.notify_all();
      throw;
    }
  });
  if (nodes) found.nodes = nodes->end();
  return found;
}

// The edges among the dirty cells, as search_edges() finds them, on the
// crew when there is one.
EdgeSearch find_edges(const EngineState& state, const std::vector<CellKey>& keys, std::vector<FormulaEntry>& entries,
                      bool find_entries, const FormedEdges* formed, Edges& edges, base::JobCrew* crew) {
  const auto n = static_cast<uint32_t>(keys.size());
  if (crew != nullptr && n / order_block_cells >= 2 && n < kMaxBlockedCells) {
    return find_edges_in_blocks(state, keys, entries, find_entries, formed, edges, *crew);
  }
  DirtyIndexes indexes(state, keys);
  EdgeWalk walk;
  std::optional<ColumnNodes> nodes;
  search_edges(state, keys, entries, find_entries, formed, indexes, 0, n, walk, [&](const Link& link, uint32_t di) {
    if (link.kind == Link::Kind::Cell) {
      edges.emplace_back(link.index, di);
      return;
    }
    add_run_edge(nodes, indexes, n, edges, link, di);
  });
  return EdgeSearch{nodes ? nodes->end() : n, walk.in_key_order, walk.keys_in_order};
}

// The order of cells each of which waits only on cells before it: the keys
// as they stand.
Ordering order_by_keys(const EngineState& state, std::vector<CellKey> keys, std::vector<FormulaEntry> entries,
                       Edges& edges) {
  const size_t n = keys.size();
  std::vector<uint32_t> level;
  if (n >= batch_cells_from) {
    level.assign(n, 0);
    for (const auto& [p, d] : edges) level[d] = std::max(level[d], level[p] + 1);
  }
  keep_room(state, edges);
  Ordering out;
  if (!level.empty()) out.batches = level_batches(n, [&](size_t i) { return level[i]; });
  out.keys_in_order = true;
  out.order = std::move(keys);
  out.entries = std::move(entries);
  return out;
}

// The graph by precedent: each node's successors from first_edge[node] to
// first_edge[node + 1], and each node's count of precedents.
struct SuccessorLists {
  std::vector<uint32_t> first_edge;
  // Left unwritten when made: every place is written once, on the crew when
  // there is one, which maps the pages as it writes.
  std::unique_ptr<uint32_t[]> successors;
  size_t edges = 0;  // the successors held
  std::vector<uint32_t> in_degree;
};

// Successor lists by precedent, each ascending: the edges among cells come
// ascending by dependent, so a stable counting sort, on the crew when there
// is one, keeps that order and puts repeats side by side (a repeat elsewhere
// is counted and released as often as it stands). first_edge[p + 1] holds
// the start of p's list, as drop_repeats() reads it.
SuccessorLists sort_successors(const Edges& edges, size_t nodes, base::JobCrew* crew) {
  SuccessorLists lists;
  lists.first_edge.assign(nodes + 1, 0);
  lists.successors.reset(new uint32_t[edges.size()]);
  lists.edges = edges.size();
  base::place_in_buckets(
      edges.size(), nodes, lists.first_edge.data() + 1, [&](size_t e) { return edges[e].first; },
      [&](size_t e, uint32_t at) { lists.successors[at] = edges[e].second; }, crew);
  return lists;
}

// Drops the repeats side by side in each list, in place, and counts each
// node's precedents.
void drop_repeats(SuccessorLists& lists, size_t nodes) {
  std::vector<uint32_t>& first_edge = lists.first_edge;
  uint32_t* successors = lists.successors.get();
  lists.in_degree.assign(nodes, 0);
  const auto total = static_cast<uint32_t>(lists.edges);
  uint32_t kept = 0;
  for (size_t p = 0; p < nodes; ++p) {
    uint32_t from = first_edge[p + 1];
    uint32_t to = p + 2 <= nodes ? first_edge[p + 2] : total;
    first_edge[p] = kept;
    for (uint32_t e = from; e < to; ++e) {
      if (e > from && successors[e] == successors[e - 1]) continue;
      successors[kept++] = successors[e];
      ++lists.in_degree[successors[e]];
    }
  }
  first_edge[nodes] = kept;
  lists.edges = kept;
}

// Sorts the cells one evaluation releases, each at most once. They come as
// the ascending lists of the nodes released one after another, mostly one
// or two (a cell, then a node standing for a column that releases its
// readers), which are merged rather than sorted.
void put_ascending(uint32_t* first, uint32_t* last) {
  uint32_t* cut = std::is_sorted_until(first, last);
  if (cut == last) return;
  if (std::is_sorted(cut, last)) {
    std::inplace_merge(first, cut, last);
  } else {
    std::sort(first, last);
  }
}

// Kahn's queue over the n cells: ties go to the smaller key, the cells one
// evaluation releases queue together behind the rest, and the nodes that
// stand for runs of cells are passed through as soon as they are released.
// Fills `level` (when it has room) with each cell's level: one more than its
// precedent cells' highest; a node standing for cells takes theirs.
std::vector<uint32_t> kahn_queue(SuccessorLists& lists, size_t n, std::vector<uint32_t>& level) {
  std::vector<uint32_t> queue;
  queue.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (lists.in_degree[i] == 0) queue.push_back(i);
  }
  std::vector<uint32_t> passed;  // released nodes not yet passed through
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t k = queue[head];
    size_t released = queue.size();
    auto release = [&](uint32_t node) {
      for (uint32_t e = lists.first_edge[node]; e < lists.first_edge[node + 1]; ++e) {
        uint32_t d = lists.successors[e];
        if (!level.empty()) level[d] = std::max(level[d], level[node] + (node < n ? 1u : 0u));
        if (--lists.in_degree[d] != 0) continue;
        if (d < n) {
          queue.push_back(d);
        } else {
          passed.push_back(d);
        }
      }
    };
    release(k);
    while (!passed.empty()) {
      const uint32_t node = passed.back();
      passed.pop_back();
      release(node);
    }
    if (queue.size() - released > 1) put_ascending(queue.data() + released, queue.data() + queue.size());
  }
  return queue;
}

// Stretches of a big array mapped or cleared per thread of a crew.
constexpr size_t kClearedPartsPerThread = 4;

// Kahn's queue as kahn_queue() makes it, with a helper of the crew following
// it to find the cells' levels and the batches of the order
// (level_batches()), and, into `positions` when it has room, each cell's
// place in the queue: the queue's loop then only counts precedents down. The
// helper takes the cells in the queue's order and passes through the nodes
// standing for runs of cells as their precedents are done, so that each
// cell's precedents are all done when it comes. Null when no helper could be
// had.
std::optional<std::vector<uint32_t>> kahn_queue_trailed(SuccessorLists& lists, size_t n, size_t nodes,
                                                        std::vector<std::pair<uint32_t, uint32_t>>& batches,
                                                        std::vector<uint32_t>& positions, base::JobCrew& crew) {
  // The queue's pages mapped and the levels cleared on the crew rather than
  // faulted in and cleared one by one here.
  std::vector<uint32_t> queue;
  queue.reserve(n);
  std::unique_ptr<uint32_t[]> level(new uint32_t[nodes]);
  const size_t parts = size_t{crew.threads()} * kClearedPartsPerThread;
  crew.run(parts, [&](size_t k) {
    base::populate_pages(queue.data() + n * k / parts, (n * (k + 1) / parts - n * k / parts) * sizeof(uint32_t));
    std::fill(level.get() + nodes * k / parts, level.get() + nodes * (k + 1) / parts, 0);
  });
  queue.resize(n);
  // The helper's own counts for the nodes that stand for runs of cells.
  std::vector<uint32_t> node_wait(lists.in_degree.begin() + static_cast<std::ptrdiff_t>(n), lists.in_degree.end());
  // On a line of their own: the helper reads them over and over, which
  // would take from the queue's loop any line it writes beside them.
  struct alignas(64) Progress {
    std::atomic<size_t> published{0};  // the cells placed for good
    std::atomic<bool> finished{false};
  };
  Progress progress;
  std::atomic<size_t>& published = progress.published;
  std::atomic<bool>& finished = progress.finished;
  const std::function<void(size_t)> follow = [&](size_t) {
    // Everything it reads of this frame copied first: the frame's lines
    // hold what the queue's loop writes at every step.
    const size_t cells = n;
    const uint32_t* first = lists.first_edge.data();
    const uint32_t* succ = lists.successors.get();
    const uint32_t* placed = queue.data();
    uint32_t* lv = level.get();
    uint32_t* wait = node_wait.data();
    uint32_t* place = positions.empty() ? nullptr : positions.data();
    std::atomic<size_t>* ready_cells = &progress.published;
    std::atomic<bool>* done = &progress.finished;
    const size_t batch_from = batch_cells_from;
    std::vector<std::pair<uint32_t, uint32_t>> found;
    std::vector<uint32_t> passed;
    auto release = [&](uint32_t node) {
      const uint32_t up = lv[node] + (node < cells ? 1u : 0u);
      for (uint32_t e = first[node], end = first[node + 1]; e < end; ++e) {
        const uint32_t d = succ[e];
        lv[d] = std::max(lv[d], up);
        if (d >= cells && --wait[d - cells] == 0) passed.push_back(d);
      }
    };
    size_t i = 0;
    size_t stretch = 0;  // where the stretch of one level so far starts
    for (unsigned idle = 0;;) {
      const bool last = done->load(std::memory_order_acquire);
      const size_t ready = ready_cells->load(std::memory_order_acquire);
      if (i >= ready) {
        if (last) break;
        if (++idle % 64 == 0) std::this_thread::yield();
        continue;
      }
      for (; i < ready; ++i) {
        const uint32_t k = placed[i];
        if (place != nullptr) place[k] = static_cast<uint32_t>(i);
        if (i > stretch && lv[k] != lv[placed[stretch]]) {
          if (i - stretch >= batch_from) found.emplace_back(stretch, i);
          stretch = i;
        }
        release(k);
        while (!passed.empty()) {
          const uint32_t node = passed.back();
          passed.pop_back();
          release(node);
        }
      }
    }
    if (i > stretch && i - stretch >= batch_from) found.emplace_back(stretch, i);
    batches = std::move(found);
  };
  if (!crew.launch(1, 1, follow)) return std::nullopt;
  size_t tail = 0;
  try {
    const uint32_t* first = lists.first_edge.data();
    const uint32_t* succ = lists.successors.get();
    uint32_t* q = queue.data();
    uint32_t* degree = lists.in_degree.data();
    for (uint32_t i = 0; i < n; ++i) {
      if (degree[i] == 0) q[tail++] = i;
    }
    std::vector<uint32_t> passed;
    for (size_t head = 0; head < tail; ++head) {
      const size_t released = tail;
      auto release = [&](uint32_t node) {
        for (uint32_t e = first[node], end = first[node + 1]; e < end; ++e) {
          const uint32_t d = succ[e];
          if (--degree[d] != 0) continue;
          if (d < n) {
            q[tail++] = d;
          } else {
            passed.push_back(d);
          }
        }
      };
      release(q[head]);
      while (!passed.empty()) {
        const uint32_t node = passed.back();
        passed.pop_back();
        release(node);
      }
      if (tail - released > 1) put_ascending(q + released, q + tail);
      // The cells placed go to the helper now and then, not at every step,
      // which would keep the line they share moving between the threads.
      if (head % 256 == 0) published.store(tail, std::memory_order_release);
    }
  } catch (...) {
    // The helper ends with the cells published so far.
    finished.store(true, std::memory_order_release);
    try {
      crew.join();
    } catch (...) {
    }
    throw;
  }
  published.store(tail, std::memory_order_release);
  finished.store(true, std::memory_order_release);
  crew.join();
  queue.resize(tail);
  return queue;
}

// The keys and entries put in the queue's order where they stand rather
// than in copies beside them, following each cycle of the permutation (a
// place taken is marked in the queue).
void permute_in_place(std::vector<CellKey>& keys, std::vector<FormulaEntry>& entries, std::vector<uint32_t>& queue) {
  const auto n = static_cast<uint32_t>(keys.size());
  for (uint32_t i = 0; i < n; ++i) {
    if (queue[i] == i) continue;
    const CellKey held_key = keys[i];
    const FormulaEntry held_entry = entries[i];
    uint32_t at = i;
    while (queue[at] != i) {
      const uint32_t source = queue[at];
      keys[at] = keys[source];
      entries[at] = entries[source];
      queue[at] = at;
      at = source;
    }
    keys[at] = held_key;
    entries[at] = held_entry;
    queue[at] = at;
  }
}

// Stretches of an order gathered per thread of a crew: a thread that ends
// its stretch takes the next.
constexpr size_t kGatherStretchesPerThread = 4;

// The items put in the queue's order, gathered into a new array that
// replaces the old: the reads go at random but the writes in order, in
// stretches side by side on the crew when there is one.
template <typename T>
void gather_in_order(std::vector<T>& items, const std::vector<uint32_t>& queue, base::JobCrew* crew) {
  const size_t n = items.size();
  const size_t stretches = crew != nullptr ? size_t{crew->threads()} * kGatherStretchesPerThread : 1;
  std::vector<T> placed;
  if (crew != nullptr) {
    // The new array's pages mapped on the crew, not faulted in one by one
    // here as it is cleared.
    placed.reserve(n);
    crew->run(stretches, [&](size_t s) {
      base::populate_pages(placed.data() + n * s / stretches, (n * (s + 1) / stretches - n * s / stretches) * sizeof(T));
    });
  }
  placed.resize(n);
  auto gather = [&](size_t s) {
    for (size_t i = n * s / stretches, end = n * (s + 1) / stretches; i < end; ++i) placed[i] = items[queue[i]];
  };
  if (crew != nullptr) {
    crew->run(stretches, gather);
  } else {
    gather(0);
  }
  items = std::move(placed);
}

}  // namespace

// Kahn's ordering over the edges among dirty cells. Cells are numbered by
// their rank among the sorted dirty keys; the nodes that stand for runs of
// cells follow them.
Ordering order_sorted(const EngineState& state, std::vector<CellKey> keys,
                      std::vector<FormulaEntry> entries, const FormedEdges* formed, base::JobCrew* crew,
                      const std::function<void()>* keys_read) {
  // Told once the keys and entries are no longer only read, however the
  // ordering ends.
  struct KeysRead {
    const std::function<void()>* tell;
    void now() {
      if (tell != nullptr) (*std::exchange(tell, nullptr))();
    }
    ~KeysRead() { now(); }
  } keys_read_told{keys_read};
  const size_t n = keys.size();
  const bool find_entries = entries.empty();
  if (find_entries) entries.resize(n);
  Edges edges = std::move(state.room.edges);
  edges.clear();
  // Past the room kept, a few edges a cell are reserved at once: growing
  // would hold the old array and the new together, and room not written to
  // costs no memory.
  edges.reserve(n > EngineState::RecalcRoom::kMaxCells ? kEdgesReserved * n : n);
  // A big ordering goes on the caller's crew, else on one kept through
  // its steps.
  std::optional<base::JobCrew> own;
  base::JobCrew* on = nullptr;
  if (n >= order_blocks_from) {
    if (crew == nullptr && base::worker_threads() > 1) crew = &own.emplace(base::worker_threads());
    if (crew != nullptr && crew->threads() > 1) on = crew;
  }
  const EdgeSearch found = find_edges(state, keys, entries, find_entries, formed, edges, on);
  keys_read_told.now();
  if (found.in_key_order) return order_by_keys(state, std::move(keys), std::move(entries), edges);
  SuccessorLists lists = sort_successors(edges, found.nodes, on);
  keep_room(state, edges);
  drop_repeats(lists, found.nodes);
  Ordering out;
  std::optional<std::vector<uint32_t>> trailed_queue;
  if (on != nullptr && found.nodes >= order_trailed_from && n >= batch_cells_from) {
    // Each cell's place in the queue, kept where every cell is placed and
    // reads only cells before it.
    if (found.keys_in_order) out.positions_by_key.resize(n);
    trailed_queue = kahn_queue_trailed(lists, n, found.nodes, out.batches, out.positions_by_key, *on);
    if (!trailed_queue || trailed_queue->size() < n) out.positions_by_key = {};
  }
  std::vector<uint32_t> queue;
  if (trailed_queue) {
    queue = std::move(*trailed_queue);
  } else {
    std::vector<uint32_t> level(n >= batch_cells_from ? found.nodes : 0, 0);
    queue = kahn_queue(lists, n, level);
    if (!level.empty()) out.batches = level_batches(queue.size(), [&](size_t i) { return level[queue[i]]; });
  }
  out.keys_in_order = found.keys_in_order && queue.size() == n;
  if (out.keys_in_order && out.positions_by_key.empty()) {
    // Each cell's rank is its key's place among the keys.
    out.positions_by_key.resize(n);
    for (uint32_t i = 0; i < n; ++i) out.positions_by_key[queue[i]] = i;
  }
  if (queue.size() == n) {
    // Every cell placed: the graph's room goes first.
    lists = {};
    if (n < order_gathered_from) {
      permute_in_place(keys, entries, queue);
    } else {
      // One array at a time, so that only one is held twice: the entries,
      // the bigger, in the room the graph gave back, then the keys in theirs.
      gather_in_order(entries, queue, on);
      gather_in_order(keys, queue, on);
    }
    out.order = std::move(keys);
    out.entries = std::move(entries);
    return out;
  }
  out.order.reserve(queue.size());
  out.entries.reserve(queue.size());
  for (const uint32_t k : queue) {
    out.order.push_back(keys[k]);
    out.entries.push_back(entries[k]);
  }
  const Components components = strong_components(lists.first_edge, lists.successors.get(), lists.in_degree);
  for (uint32_t i = 0; i < n; ++i) {
    if (lists.in_degree[i] == 0) continue;
    out.pending.push_back(keys[i]);
    out.pending_component.push_back(components.index[i]);
    if (components.cyclic[i]) out.cyclic.push_back(keys[i]);
  }
  return out;
}

Ordering order_dirty(const EngineState& state, const CellKeySet& dirty) {
  std::vector<CellKey> keys(dirty.begin(), dirty.end());
  std::sort(keys.begin(), keys.end());
  return order_sorted(state, std::move(keys), {});
}

}  // namespace cmx::formula
