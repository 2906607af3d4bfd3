// The evaluation order of a recalculation's dirty cells.
#include <algorithm>
#include <optional>

#include "base/hash_tables.h"
#include "formula/recalc.h"

namespace cmx::formula {
namespace {

using model::CellRange;
using KeySet = cmx::FlatHashSet<CellKey>;

bool intersects(const CellRange& a, const CellRange& b) {
  return a.start.row <= b.end.row && b.start.row <= a.end.row && a.start.col <= b.end.col &&
         b.start.col <= a.end.col;
}

}  // namespace

namespace {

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

// Ranges taller than this find their dirty cells through DirtyColumns
// rather than by walking every dirty row they span.
constexpr uint32_t kTallRangeRows = 32;

// The dirty cells of each column, rows ascending: a tall range (a whole
// column, a running total) finds the dirty cells inside it column by column,
// at a cost that follows the cells it holds, not the rows it spans.
class DirtyColumns {
 public:
  explicit DirtyColumns(const std::vector<CellKey>& keys) {
    for (uint32_t i = 0; i < keys.size(); ++i) {
      std::vector<uint32_t>& cells = cells_[column_key(keys[i].sheet, keys[i].col)];
      if (cells.empty()) columns_[keys[i].sheet].push_back(keys[i].col);
      cells.push_back(i);
    }
    for (auto& [sheet, columns] : columns_) std::sort(columns.begin(), columns.end());
  }

  // fn(index) for every dirty key inside the range, column by column.
  template <typename Fn>
  void for_each_inside(const std::vector<CellKey>& keys, uint32_t sheet, const CellRange& r, Fn&& fn) const {
    auto columns = columns_.find(sheet);
    if (columns == columns_.end()) return;
    const std::vector<uint32_t>& cols = columns->second;
    for (auto c = std::lower_bound(cols.begin(), cols.end(), r.start.col); c != cols.end() && *c <= r.end.col;
         ++c) {
      const std::vector<uint32_t>& cells = cells_.find(column_key(sheet, *c))->second;
      auto first = std::lower_bound(cells.begin(), cells.end(), r.start.row,
                                    [&](uint32_t i, uint32_t row) { return keys[i].row < row; });
      for (auto i = first; i != cells.end() && keys[*i].row <= r.end.row; ++i) fn(*i);
    }
  }

 private:
  static uint64_t column_key(uint32_t sheet, uint32_t col) { return (uint64_t{sheet} << 32) | col; }
  cmx::FlatHashMap<uint64_t, std::vector<uint32_t>> cells_;
  cmx::FlatHashMap<uint32_t, std::vector<uint32_t>> columns_;
};

}  // namespace

// Kahn's ordering over the edges among dirty cells; ties go to the smaller
// key, and the cells one evaluation releases queue together behind the rest.
// Cells are numbered by their rank among the sorted dirty keys.
Ordering order_sorted(const EngineState& state, const std::vector<CellKey>& keys,
                      std::vector<FormulaEntry> entries) {
  const size_t n = keys.size();
  bool find_entries = entries.empty();
  if (find_entries) entries.resize(n);
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // (precedent, dependent)
  edges.reserve(n);
  // The edges are found from the dependents' side: each dirty formula's own
  // references against the dirty cells, which is what scanning every
  // reference into the sheets would find.
  ReferenceList refs;
  std::optional<DirtyColumns> columns;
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
      if (r.end.row - r.start.row >= kTallRangeRows) {
        if (!columns) columns.emplace(keys);
        columns->for_each_inside(keys, ref.sheet, r, [&](uint32_t at) { edges.emplace_back(at, di); });
      }
      size_t at = r.end.row - r.start.row >= kTallRangeRows
                      ? n
                      : rank_near(keys, di, CellKey{ref.sheet, r.start.row, r.start.col});
      while (at < n && keys[at].sheet == ref.sheet && keys[at].row <= r.end.row) {
        const CellKey& it = keys[at];
        if (it.col < r.start.col) {
          at = rank_near(keys, at, CellKey{ref.sheet, it.row, r.start.col});
        } else if (it.col > r.end.col) {
          at = rank_near(keys, at, CellKey{ref.sheet, it.row + 1, r.start.col});
        } else {
          edges.emplace_back(static_cast<uint32_t>(at), di);
          ++at;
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
        if (intersects(area, r)) edges.emplace_back(static_cast<uint32_t>(found - keys.begin()), di);
      }
    }
  }
  // Successor lists by precedent, each ascending and without repeats: the
  // edges come ascending by dependent, so a counting sort keeps that order
  // and puts repeats side by side.
  std::vector<uint32_t> first_edge(n + 1, 0);
  for (const auto& e : edges) ++first_edge[e.first + 1];
  for (size_t i = 0; i < n; ++i) first_edge[i + 1] += first_edge[i];
  // Placed from the back, each list ends up in edge order and
  // first_edge[p + 1] ends up at the start of p's list.
  std::vector<uint32_t> successors(edges.size());
  for (size_t e = edges.size(); e-- > 0;) successors[--first_edge[edges[e].first + 1]] = edges[e].second;
  edges = {};
  std::vector<uint32_t> in_degree(n, 0);
  uint32_t kept = 0;
  for (size_t p = 0; p < n; ++p) {
    uint32_t from = first_edge[p + 1];
    uint32_t to = p + 2 <= n ? first_edge[p + 2] : static_cast<uint32_t>(successors.size());
    first_edge[p] = kept;
    for (uint32_t e = from; e < to; ++e) {
      if (e > from && successors[e] == successors[e - 1]) continue;
      successors[kept++] = successors[e];
      ++in_degree[successors[e]];
    }
  }
  first_edge[n] = kept;
  std::vector<uint32_t> queue;
  queue.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0) queue.push_back(i);
  }
  Ordering out;
  out.order.reserve(n);
  out.entries.reserve(n);
  for (size_t head = 0; head < queue.size(); ++head) {
    uint32_t k = queue[head];
    out.order.push_back(keys[k]);
    out.entries.push_back(entries[k]);
    size_t released = queue.size();
    for (uint32_t e = first_edge[k]; e < first_edge[k + 1]; ++e) {
      uint32_t d = successors[e];
      if (--in_degree[d] == 0) queue.push_back(d);
    }
    if (queue.size() - released > 1) {
      std::sort(queue.begin() + static_cast<std::ptrdiff_t>(released), queue.end());
    }
  }
  if (out.order.size() != n) {
    for (uint32_t i = 0; i < n; ++i) {
      if (in_degree[i] != 0) out.pending.push_back(keys[i]);
    }
  }
  return out;
}

Ordering order_dirty(const EngineState& state, const KeySet& dirty) {
  std::vector<CellKey> keys(dirty.begin(), dirty.end());
  std::sort(keys.begin(), keys.end());
  return order_sorted(state, keys, {});
}

}  // namespace cmx::formula
