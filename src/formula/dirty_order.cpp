// The evaluation order of a dirty set: Kahn's ordering over the edges among
// dirty cells, and the cells on cycles among those it cannot place.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "formula/recalc.h"

namespace cmx::formula {
namespace {

using model::CellRange;

bool intersects(const CellRange& a, const CellRange& b) {
  return a.start.row <= b.end.row && b.start.row <= a.end.row && a.start.col <= b.end.col &&
         b.start.col <= a.end.col;
}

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

// Ranges longer than this along a line find their dirty cells through
// DirtyLines rather than by walking every dirty cell they span.
constexpr uint32_t kLongRangeCells = 32;

// The graph's nodes are the dirty keys (by their rank) and, from keys.size()
// on, the inner nodes of the line trees below.
struct Graph {
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // (precedent, dependent)
  uint32_t nodes = 0;
};

// The dirty cells of each line (a column or a row of one sheet), ascending
// along it, under a segment tree whose inner nodes join the graph: an inner
// node is done when every cell below it is, so a long range reaches its
// dirty cells through a few nodes per line rather than one edge per cell.
// Many formulas over one long range (a whole column summed inside that
// column) then cost edges in proportion to their number, not its square.
class DirtyLines {
 public:
  DirtyLines(const std::vector<CellKey>& keys, bool by_column) : by_column_(by_column) {
    for (uint32_t i = 0; i < keys.size(); ++i) {
      Line& line = lines_[line_key(keys[i].sheet, by_column ? keys[i].col : keys[i].row)];
      if (line.cells.empty()) indices_[keys[i].sheet].push_back(by_column ? keys[i].col : keys[i].row);
      line.cells.push_back(i);
    }
    for (auto& [sheet, indices] : indices_) std::sort(indices.begin(), indices.end());
  }

  // fn(node) for nodes that together cover every dirty key inside the range.
  template <typename Fn>
  void for_each_cover(const std::vector<CellKey>& keys, uint32_t sheet, const CellRange& r, Graph& graph,
                      Fn&& fn) {
    auto indices = indices_.find(sheet);
    if (indices == indices_.end()) return;
    const uint32_t first_line = by_column_ ? r.start.col : r.start.row;
    const uint32_t last_line = by_column_ ? r.end.col : r.end.row;
    const uint32_t from = by_column_ ? r.start.row : r.start.col;
    const uint32_t to = by_column_ ? r.end.row : r.end.col;
    const std::vector<uint32_t>& lines = indices->second;
    for (auto l = std::lower_bound(lines.begin(), lines.end(), first_line); l != lines.end() && *l <= last_line;
         ++l) {
      Line& line = lines_.find(line_key(sheet, *l))->second;
      auto along = [&](uint32_t i) { return by_column_ ? keys[i].row : keys[i].col; };
      const auto begin = std::lower_bound(line.cells.begin(), line.cells.end(), from,
                                          [&](uint32_t i, uint32_t at) { return along(i) < at; });
      const auto end = std::upper_bound(begin, line.cells.end(), to,
                                        [&](uint32_t at, uint32_t i) { return at < along(i); });
      if (begin == end) continue;
      const uint32_t m = static_cast<uint32_t>(line.cells.size());
      if (m > 1 && line.base == kNoTree) build(line, graph);
      uint32_t lo = static_cast<uint32_t>(begin - line.cells.begin()) + m;
      uint32_t hi = static_cast<uint32_t>(end - line.cells.begin()) + m;
      for (; lo < hi; lo >>= 1, hi >>= 1) {
        if (lo & 1) fn(node_of(line, lo++));
        if (hi & 1) fn(node_of(line, --hi));
      }
    }
  }

 private:
  static constexpr uint32_t kNoTree = UINT32_MAX;
  struct Line {
    std::vector<uint32_t> cells;  // ranks, ascending along the line
    uint32_t base = kNoTree;      // graph node of inner node 1
  };
  static uint64_t line_key(uint32_t sheet, uint32_t index) { return (uint64_t{sheet} << 32) | index; }
  // Tree positions: inner nodes 1..m-1, leaves m..2m-1 (the line's cells).
  static uint32_t node_of(const Line& line, uint32_t position) {
    const uint32_t m = static_cast<uint32_t>(line.cells.size());
    return position >= m ? line.cells[position - m] : line.base + position - 1;
  }
  static void build(Line& line, Graph& graph) {
    const uint32_t m = static_cast<uint32_t>(line.cells.size());
    line.base = graph.nodes;
    graph.nodes += m - 1;
    for (uint32_t v = 1; v < m; ++v) {
      graph.edges.emplace_back(node_of(line, 2 * v), node_of(line, v));
      graph.edges.emplace_back(node_of(line, 2 * v + 1), node_of(line, v));
    }
  }

  bool by_column_;
  cmx::FlatHashMap<uint64_t, Line> lines_;
  cmx::FlatHashMap<uint32_t, std::vector<uint32_t>> indices_;  // per sheet, ascending
};

// The nodes of the graph's strongly connected components that are cycles
// (two nodes or more, or one with an edge to itself), among the nodes whose
// in-degree is not zero; iterative Tarjan.
std::vector<bool> cyclic_nodes(const std::vector<uint32_t>& first_edge, const std::vector<uint32_t>& successors,
                               const std::vector<uint32_t>& in_degree) {
  const uint32_t n = static_cast<uint32_t>(in_degree.size());
  constexpr uint32_t kUnseen = UINT32_MAX;
  std::vector<uint32_t> order(n, kUnseen);
  std::vector<uint32_t> low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<bool> cyclic(n, false);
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
        if (w == done) break;
      }
    }
  }
  return cyclic;
}

}  // namespace

// Ties go to the smaller key, and the cells one evaluation releases queue
// together behind the rest. Cells are numbered by their rank among the
// sorted dirty keys.
Ordering order_sorted(const EngineState& state, const std::vector<CellKey>& keys,
                      std::vector<FormulaEntry> entries) {
  const size_t n = keys.size();
  bool find_entries = entries.empty();
  if (find_entries) entries.resize(n);
  Graph graph;
  graph.nodes = static_cast<uint32_t>(n);
  graph.edges.reserve(n);
  // The edges are found from the dependents' side: each dirty formula's own
  // references against the dirty cells, which is what scanning every
  // reference into the sheets would find.
  ReferenceList refs;
  std::optional<DirtyLines> columns;
  std::optional<DirtyLines> rows;
  for (uint32_t di = 0; di < n; ++di) {
    const CellKey& d = keys[di];
    if (find_entries) {
      std::optional<FormulaEntry> entry = find_formula(state, d);
      if (entry) entries[di] = *entry;
    }
    if (entries[di].shape == nullptr) continue;
    formula_references(state, d, entries[di], refs);
    for (const ReferencedRange& ref : refs) {
      const CellRange& r = ref.range;
      auto add = [&](uint32_t at) { graph.edges.emplace_back(at, di); };
      if (r.end.row - r.start.row >= kLongRangeCells) {
        if (!columns) columns.emplace(keys, true);
        columns->for_each_cover(keys, ref.sheet, r, graph, add);
      } else if (r.end.col - r.start.col >= kLongRangeCells) {
        if (!rows) rows.emplace(keys, false);
        rows->for_each_cover(keys, ref.sheet, r, graph, add);
      } else {
        size_t at = rank_near(keys, di, CellKey{ref.sheet, r.start.row, r.start.col});
        while (at < n && keys[at].sheet == ref.sheet && keys[at].row <= r.end.row) {
          const CellKey& it = keys[at];
          if (it.col < r.start.col) {
            at = rank_near(keys, at, CellKey{ref.sheet, it.row, r.start.col});
          } else if (it.col > r.end.col) {
            at = rank_near(keys, at, CellKey{ref.sheet, it.row + 1, r.start.col});
          } else {
            add(static_cast<uint32_t>(at));
            ++at;
          }
        }
      }
      auto anchors = state.array_ranges_by_sheet.find(ref.sheet);
      if (anchors == state.array_ranges_by_sheet.end()) continue;
      for (const ArrayAnchor& a : anchors->second) {
        if (a.anchor == d) continue;
        auto found = std::lower_bound(keys.begin(), keys.end(), a.anchor);
        if (found == keys.end() || !(*found == a.anchor)) continue;
        CellRange area = a.range;
        area.start.row = std::min(a.range.start.row, a.range.end.row);
        area.end.row = std::max(a.range.start.row, a.range.end.row);
        area.start.col = std::min(a.range.start.col, a.range.end.col);
        area.end.col = std::max(a.range.start.col, a.range.end.col);
        if (intersects(area, r)) add(static_cast<uint32_t>(found - keys.begin()));
      }
    }
  }
  columns.reset();
  rows.reset();
  const uint32_t nodes = graph.nodes;
  // Successor lists by precedent: a counting sort keeps the edges' order, in
  // which the repeats of one reference sit side by side.
  std::vector<uint32_t> first_edge(nodes + 1, 0);
  for (const auto& e : graph.edges) ++first_edge[e.first + 1];
  for (size_t i = 0; i < nodes; ++i) first_edge[i + 1] += first_edge[i];
  std::vector<uint32_t> successors(graph.edges.size());
  {
    std::vector<uint32_t> next(first_edge.begin(), first_edge.end() - 1);
    for (const auto& e : graph.edges) successors[next[e.first]++] = e.second;
  }
  graph.edges = {};
  std::vector<uint32_t> in_degree(nodes, 0);
  uint32_t kept = 0;
  for (size_t p = 0; p < nodes; ++p) {
    const uint32_t from = first_edge[p];
    const uint32_t to = first_edge[p + 1];
    first_edge[p] = kept;
    for (uint32_t e = from; e < to; ++e) {
      if (e > from && successors[e] == successors[e - 1]) continue;
      successors[kept++] = successors[e];
      ++in_degree[successors[e]];
    }
  }
  first_edge[nodes] = kept;
  successors.resize(kept);
  std::vector<uint32_t> queue;
  queue.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0) queue.push_back(i);
  }
  Ordering out;
  out.order.reserve(n);
  out.entries.reserve(n);
  // A tree node that comes free passes its release on at once, so a cell
  // is released by the evaluation of its last dirty precedent, as it would
  // be over direct edges.
  std::vector<uint32_t> inner;
  auto release = [&](uint32_t k) {
    for (uint32_t e = first_edge[k]; e < first_edge[k + 1]; ++e) {
      const uint32_t d = successors[e];
      if (--in_degree[d] != 0) continue;
      if (d < n) {
        queue.push_back(d);
      } else {
        inner.push_back(d);
      }
    }
  };
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t k = queue[head];
    out.order.push_back(keys[k]);
    out.entries.push_back(entries[k]);
    const size_t released = queue.size();
    release(k);
    while (!inner.empty()) {
      const uint32_t v = inner.back();
      inner.pop_back();
      release(v);
    }
    if (queue.size() - released > 1) {
      std::sort(queue.begin() + static_cast<std::ptrdiff_t>(released), queue.end());
    }
  }
  if (out.order.size() != n) {
    const std::vector<bool> cyclic = cyclic_nodes(first_edge, successors, in_degree);
    for (uint32_t i = 0; i < n; ++i) {
      if (in_degree[i] == 0) continue;
      out.pending.push_back(keys[i]);
      if (cyclic[i]) out.cyclic.push_back(keys[i]);
    }
  }
  return out;
}

Ordering order_dirty(const EngineState& state, const cmx::FlatHashSet<CellKey>& dirty) {
  std::vector<CellKey> keys(dirty.begin(), dirty.end());
  std::sort(keys.begin(), keys.end());
  return order_sorted(state, keys, {});
}

}  // namespace cmx::formula
