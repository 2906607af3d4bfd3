// The evaluation order of a recalculation's dirty cells.
#include <algorithm>
#include <optional>

#include "base/hash_tables.h"
#include "formula/recalc.h"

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

// The dirty cells of each column, rows ascending: a tall range (a whole
// column, a running total) finds the dirty cells inside it column by column,
// at a cost that follows the cells it holds, not the rows it spans. Rather
// than an edge from each of them, it takes one from a node that stands for
// a run of them: a prefix node stands for a column's first j dirty cells, and
// a segment-tree node for an aligned block of them, so that running totals
// and whole columns cost one edge and any other range a few.
class DirtyColumns {
 public:
  // `first_node` is the first number free for the nodes; the edges that make
  // each node wait for its cells go to `edges` as nodes are made.
  DirtyColumns(const std::vector<CellKey>& keys, uint32_t first_node,
               std::vector<std::pair<uint32_t, uint32_t>>& edges)
      : next_(first_node), edges_(&edges) {
    for (uint32_t i = 0; i < keys.size(); ++i) {
      Column& column = cells_[column_key(keys[i].sheet, keys[i].col)];
      if (column.cells.empty()) columns_[keys[i].sheet].push_back(keys[i].col);
      column.cells.push_back(i);
    }
    for (auto& [sheet, columns] : columns_) std::sort(columns.begin(), columns.end());
  }

  // The number after the last node made.
  uint32_t end() const { return next_; }

  // fn(node) for cells or nodes that together stand for every dirty key
  // inside the range; `last` is raised to the highest rank among them.
  template <typename Fn>
  void link_inside(const std::vector<CellKey>& keys, uint32_t sheet, const CellRange& r, uint32_t& last, Fn&& fn) {
    auto columns = columns_.find(sheet);
    if (columns == columns_.end()) return;
    const std::vector<uint32_t>& cols = columns->second;
    for (auto c = std::lower_bound(cols.begin(), cols.end(), r.start.col); c != cols.end() && *c <= r.end.col;
         ++c) {
      Column& column = cells_.find(column_key(sheet, *c))->second;
      const std::vector<uint32_t>& cells = column.cells;
      // A fixed range (a lookup's table) asks the same of every formula.
      if (column.asked_from != r.start.row || column.asked_to != r.end.row) {
        auto first = std::lower_bound(cells.begin(), cells.end(), r.start.row,
                                      [&](uint32_t i, uint32_t row) { return keys[i].row < row; });
        auto last = std::upper_bound(first, cells.end(), r.end.row,
                                     [&](uint32_t row, uint32_t i) { return row < keys[i].row; });
        column.asked_from = r.start.row;
        column.asked_to = r.end.row;
        column.lo = static_cast<uint32_t>(first - cells.begin());
        column.hi = static_cast<uint32_t>(last - cells.begin());
      }
      const uint32_t lo = column.lo;
      const uint32_t hi = column.hi;
      if (hi > lo) last = std::max(last, cells[hi - 1]);
      if (hi - lo <= kDirectLinks) {
        for (uint32_t j = lo; j < hi; ++j) fn(cells[j]);
      } else if (lo == 0) {
        fn(prefix_node(column, hi - 1));
      } else {
        tree_nodes(column, lo, hi, fn);
      }
    }
  }

 private:
  struct Column {
    std::vector<uint32_t> cells;
    uint32_t prefix = UINT32_MAX;  // node of the first cell alone; the next ones follow
    uint32_t tree = UINT32_MAX;    // tree + i is node i, for 1 <= i < cells.size()
    // The rows last asked for, and the cells [lo, hi) inside them.
    uint32_t asked_from = UINT32_MAX;
    uint32_t asked_to = 0;
    uint32_t lo = 0;
    uint32_t hi = 0;
  };

  static uint64_t column_key(uint32_t sheet, uint32_t col) { return (uint64_t{sheet} << 32) | col; }

  uint32_t prefix_node(Column& column, uint32_t j) {
    if (column.prefix == UINT32_MAX) {
      column.prefix = next_;
      for (uint32_t i = 0; i < column.cells.size(); ++i) {
        edges_->emplace_back(column.cells[i], next_);
        if (i > 0) edges_->emplace_back(next_ - 1, next_);
        ++next_;
      }
    }
    return column.prefix + j;
  }

  // The cells [lo, hi) of the column as nodes of a bottom-up segment tree:
  // leaf m + j is cell j, node i waits for nodes 2i and 2i + 1.
  template <typename Fn>
  void tree_nodes(Column& column, uint32_t lo, uint32_t hi, Fn&& fn) {
    const auto m = static_cast<uint32_t>(column.cells.size());
    if (column.tree == UINT32_MAX) {
      column.tree = next_ - 1;
      next_ += m - 1;
      for (uint32_t i = 1; i < m; ++i) {
        edges_->emplace_back(tree_node(column, 2 * i), column.tree + i);
        edges_->emplace_back(tree_node(column, 2 * i + 1), column.tree + i);
      }
    }
    for (uint32_t l = lo + m, r = hi + m; l < r; l >>= 1, r >>= 1) {
      if (l & 1) fn(tree_node(column, l++));
      if (r & 1) fn(tree_node(column, --r));
    }
  }

  static uint32_t tree_node(const Column& column, uint32_t i) {
    const auto m = static_cast<uint32_t>(column.cells.size());
    return i >= m ? column.cells[i - m] : column.tree + i;
  }

  uint32_t next_;
  std::vector<std::pair<uint32_t, uint32_t>>* edges_;
  cmx::FlatHashMap<uint64_t, Column> cells_;
  cmx::FlatHashMap<uint32_t, std::vector<uint32_t>> columns_;
};

// The dirty cells of each column, rows ascending, for the short ranges: a
// range finds its cells column by column, each search starting where the
// last one in that column ended, as references mostly move down with the
// formulas that hold them. The edges come in another order than a walk of
// the rows would give, but only among one dependent's, which the ordering
// never tells apart.
class DirtyGrid {
 public:
  explicit DirtyGrid(const std::vector<CellKey>& keys) {
    std::vector<uint32_t> count;
    std::vector<uint32_t> slot;
    rows_.resize(keys.size());
    cells_.resize(keys.size());
    for (size_t b = 0; b < keys.size();) {
      const uint32_t sheet = keys[b].sheet;
      size_t e = b;
      uint32_t widest = 0;
      for (; e < keys.size() && keys[e].sheet == sheet; ++e) widest = std::max(widest, keys[e].col);
      count.assign(size_t{widest} + 1, 0);
      slot.resize(size_t{widest} + 1);
      for (size_t i = b; i < e; ++i) ++count[keys[i].col];
      Sheet grid;
      grid.start.push_back(static_cast<uint32_t>(b));
      for (uint32_t c = 0; c <= widest; ++c) {
        if (count[c] == 0) continue;
        slot[c] = static_cast<uint32_t>(grid.cols.size());
        grid.cols.push_back(c);
        grid.start.push_back(grid.start.back() + count[c]);
      }
      grid.at.assign(grid.start.begin(), grid.start.end() - 1);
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
      std::vector<uint32_t> fill = grid.at;
      for (size_t i = b; i < e; ++i) {
        const uint32_t to = fill[slot[keys[i].col]]++;
        rows_[to] = keys[i].row;
        cells_[to] = static_cast<uint32_t>(i);
      }
      if (sheets_.size() <= sheet) sheets_.resize(size_t{sheet} + 1, kNone);
      sheets_[sheet] = static_cast<uint32_t>(grids_.size());
      grids_.push_back(std::move(grid));
      b = e;
    }
  }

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
  void each_inside(const Columns& span, const CellRange& r, Fn&& fn) {
    Sheet& grid = grids_[span.grid];
    for (uint32_t j = span.first; j < span.last; ++j) {
      const uint32_t lo = grid.start[j];
      const uint32_t hi = grid.start[j + 1];
      uint32_t& at = grid.at[j];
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
      uint32_t p = static_cast<uint32_t>(std::lower_bound(rows_.begin() + from, rows_.begin() + to, r.start.row) -
                                         rows_.begin());
      at = p;
      for (; p < hi && rows_[p] <= r.end.row; ++p) fn(cells_[p]);
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Sheet {
    std::vector<uint32_t> cols;   // dirty columns, ascending
    std::vector<uint32_t> start;  // column j's cells are [start[j], start[j + 1])
    std::vector<uint32_t> at;     // per column, where its last search ended
    // from_col[c]: the first dirty column at or after column c, up to past
    // the widest (cols.size()); empty when the table would be too big.
    std::vector<uint32_t> from_col;
  };
  std::vector<uint32_t> rows_;   // by sheet, column, then row
  std::vector<uint32_t> cells_;  // the ranks of those keys
  std::vector<Sheet> grids_;
  std::vector<uint32_t> sheets_;  // sheet index -> its grid, or kNone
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
Components strong_components(const std::vector<uint32_t>& first_edge, const std::vector<uint32_t>& successors,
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
    seen_.assign(areas_.size(), 0);
  }

  // Calls `fn` with the rank of each dirty anchor whose area meets `r` on
  // the sheet, once each. An anchor whose own formula reads its area gets
  // an edge to itself: what it spills decides what it reads, a cycle.
  template <typename Fn>
  void meeting(uint32_t sheet, const CellRange& r, Fn&& fn) {
    ++query_;
    auto visit = [&](uint32_t index) {
      const Area& a = areas_[index];
      if (seen_[index] == query_) return;
      seen_[index] = query_;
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
  std::vector<uint64_t> seen_;
  uint64_t query_ = 0;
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

using Edges = std::vector<std::pair<uint32_t, uint32_t>>;  // (precedent, dependent)

// Gives the edges' room back to the engine for the next ordering, unless it
// grew past what is kept.
void keep_room(const EngineState& state, Edges& edges) {
  edges.clear();
  if (edges.capacity() <= EngineState::RecalcRoom::kMaxCells) state.room.edges = std::move(edges);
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

// The edges among the dirty cells, found from the dependents' side: each
// dirty formula's own references against the dirty cells, which is what
// scanning every reference into the sheets would find. Fills the entries
// too when asked.
EdgeSearch find_edges(const EngineState& state, const std::vector<CellKey>& keys, std::vector<FormulaEntry>& entries,
                      bool find_entries, const FormedEdges* formed, Edges& edges) {
  const size_t n = keys.size();
  ReferenceList refs;
  std::optional<DirtyColumns> columns;
  std::optional<DirtyGrid> grid;
  FormulaTable::Cursor cursor;
  const bool any_arrays = !state.array_ranges_by_sheet.empty();
  std::optional<DirtyArrayAreas> array_areas;
  // The queue takes the cells in key order when each waits only on cells
  // before it and the last of those stands no earlier than the last one
  // the cell before it waited on (a chain down a column, say): each is
  // released no later than the cells after it, and ties go by key. The
  // order is then the keys as they stand, with no graph to build.
  bool in_key_order = true;
  int64_t last_wait = -1;
  bool keys_in_order = true;
  auto note_waits = [&](uint32_t di, size_t first_edge) {
    int64_t wait = -1;
    for (size_t e = first_edge; e < edges.size() && in_key_order; ++e) {
      if (edges[e].first >= di || edges[e].second != di) in_key_order = false;
      wait = std::max<int64_t>(wait, edges[e].first);
    }
    if (wait < last_wait) in_key_order = false;
    last_wait = wait;
  };
  for (uint32_t di = 0; di < n; ++di) {
    const CellKey& d = keys[di];
    if (find_entries) {
      std::optional<FormulaEntry> entry = find_formula(state, d, cursor);
      if (entry) entries[di] = *entry;
    }
    const size_t first_edge = edges.size();
    if (entries[di].shape == nullptr) {
      if (in_key_order) note_waits(di, first_edge);
      continue;
    }
    formula_references(state, d, entries[di], refs);
    if (formed != nullptr) {
      if (const auto found = formed->find(d); found != formed->end()) {
        for (const auto& [sheet, cells] : found->second) refs.push_back(ReferencedRange{sheet, cells});
      }
    }
    for (const ReferencedRange& ref : refs) {
      const CellRange& r = ref.range;
      if (r.end.row - r.start.row >= kTallRangeRows) {
        if (!columns) columns.emplace(keys, static_cast<uint32_t>(n), edges);
        uint32_t last = 0;
        columns->link_inside(keys, ref.sheet, r, last, [&](uint32_t at) { edges.emplace_back(at, di); });
        if (last >= di) keys_in_order = false;
      }
      size_t at = n;
      if (r.end.row - r.start.row < kTallRangeRows) {
        // A few columns of dirty cells are searched column by column; many
        // under few rows, row by row.
        if (!grid) grid.emplace(keys);
        const DirtyGrid::Columns span = grid->columns(ref.sheet, r);
        if (span.last - span.first <= kGridColumns * (r.end.row - r.start.row + 1)) {
          grid->each_inside(span, r, [&](uint32_t rank) {
            if (rank >= di) keys_in_order = false;
            edges.emplace_back(rank, di);
          });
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
          if (at >= di) keys_in_order = false;
          edges.emplace_back(static_cast<uint32_t>(at), di);
          ++at;
        }
      }
      if (!any_arrays) continue;
      if (!array_areas) array_areas.emplace(state, keys);
      array_areas->meeting(ref.sheet, r, [&](uint32_t rank) {
        if (rank >= di) keys_in_order = false;
        edges.emplace_back(rank, di);
      });
    }
    if (in_key_order) note_waits(di, first_edge);
  }
  // The searches' room goes as they do, before the graph's.
  return EdgeSearch{columns ? columns->end() : n, in_key_order, keys_in_order};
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
  std::vector<uint32_t> successors;
  std::vector<uint32_t> in_degree;
};

// Successor lists by precedent, each ascending: the edges among cells come
// ascending by dependent, so a counting sort keeps that order and puts
// repeats side by side (a repeat elsewhere is counted and released as often
// as it stands).
SuccessorLists sort_successors(const Edges& edges, size_t nodes) {
  SuccessorLists lists;
  std::vector<uint32_t>& first_edge = lists.first_edge;
  first_edge.assign(nodes + 1, 0);
  for (const auto& e : edges) ++first_edge[e.first + 1];
  for (size_t i = 0; i < nodes; ++i) first_edge[i + 1] += first_edge[i];
  // Placed from the back, each list ends up in edge order and
  // first_edge[p + 1] ends up at the start of p's list.
  lists.successors.resize(edges.size());
  for (size_t e = edges.size(); e-- > 0;) lists.successors[--first_edge[edges[e].first + 1]] = edges[e].second;
  return lists;
}

// Drops the repeats side by side in each list, in place, and counts each
// node's precedents.
void drop_repeats(SuccessorLists& lists, size_t nodes) {
  std::vector<uint32_t>& first_edge = lists.first_edge;
  std::vector<uint32_t>& successors = lists.successors;
  lists.in_degree.assign(nodes, 0);
  uint32_t kept = 0;
  for (size_t p = 0; p < nodes; ++p) {
    uint32_t from = first_edge[p + 1];
    uint32_t to = p + 2 <= nodes ? first_edge[p + 2] : static_cast<uint32_t>(successors.size());
    first_edge[p] = kept;
    for (uint32_t e = from; e < to; ++e) {
      if (e > from && successors[e] == successors[e - 1]) continue;
      successors[kept++] = successors[e];
      ++lists.in_degree[successors[e]];
    }
  }
  first_edge[nodes] = kept;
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
    if (queue.size() - released > 1) {
      std::sort(queue.begin() + static_cast<std::ptrdiff_t>(released), queue.end());
    }
  }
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

}  // namespace

// Kahn's ordering over the edges among dirty cells. Cells are numbered by
// their rank among the sorted dirty keys; the nodes that stand for runs of
// cells follow them.
Ordering order_sorted(const EngineState& state, std::vector<CellKey> keys,
                      std::vector<FormulaEntry> entries, const FormedEdges* formed) {
  const size_t n = keys.size();
  const bool find_entries = entries.empty();
  if (find_entries) entries.resize(n);
  Edges edges = std::move(state.room.edges);
  edges.clear();
  // Past the room kept, a few edges a cell are reserved at once: growing
  // would hold the old array and the new together, and room not written to
  // costs no memory.
  edges.reserve(n > EngineState::RecalcRoom::kMaxCells ? kEdgesReserved * n : n);
  const EdgeSearch found = find_edges(state, keys, entries, find_entries, formed, edges);
  if (found.in_key_order) return order_by_keys(state, std::move(keys), std::move(entries), edges);
  SuccessorLists lists = sort_successors(edges, found.nodes);
  keep_room(state, edges);
  drop_repeats(lists, found.nodes);
  std::vector<uint32_t> level(n >= batch_cells_from ? found.nodes : 0, 0);
  std::vector<uint32_t> queue = kahn_queue(lists, n, level);
  Ordering out;
  if (!level.empty()) out.batches = level_batches(queue.size(), [&](size_t i) { return level[queue[i]]; });
  level = {};
  out.keys_in_order = found.keys_in_order && queue.size() == n;
  if (out.keys_in_order) {
    // Each cell's rank is its key's place among the keys.
    out.positions_by_key.resize(n);
    for (uint32_t i = 0; i < n; ++i) out.positions_by_key[queue[i]] = i;
  }
  if (queue.size() == n) {
    // Every cell placed: the graph's room goes first.
    lists = {};
    permute_in_place(keys, entries, queue);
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
  const Components components = strong_components(lists.first_edge, lists.successors, lists.in_degree);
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
