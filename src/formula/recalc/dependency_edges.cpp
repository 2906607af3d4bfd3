// The search for the edges among a recalculation's dirty cells: each dirty
// formula's references against the dirty cells, in blocks on a crew when
// there are many (order_steps.h; the indexes it reads are in
// dirty_cell_indexes.h).
#include "formula/recalc/order_steps.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "formula/recalc/dirty_cell_indexes.h"

namespace cmx::formula::order_graph {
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

// A short range is searched column by column while it spans at most this
// many dirty columns per row.
constexpr uint32_t kGridColumns = 4;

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

}  // namespace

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

}  // namespace cmx::formula::order_graph
