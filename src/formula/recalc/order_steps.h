// The steps of ordering a recalculation's dirty cells, which
// dependency_order.cpp runs: the search for the edges among them
// (dependency_edges.cpp), the successor lists those edges make and their
// cycles (successor_lists.cpp), and Kahn's queue over them
// (dependency_queue.cpp). Not for other folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/parallel_jobs.h"
#include "formula/recalc/recalc.h"

namespace cmx::formula::order_graph {

// The edges reserved per dirty cell in a large order.
constexpr size_t kEdgesReserved = 4;

using Edges = std::vector<std::pair<uint32_t, uint32_t>>;  // (precedent, dependent)

// What the search for edges learns beside them.
struct EdgeSearch {
  size_t nodes = 0;  // the cells, then the nodes that stand for runs of cells
  // The queue would take the cells in key order (below).
  bool in_key_order = true;
  // Each cell reads only cells before it by key: the keys' own order is
  // then one in which every cell follows what it reads.
  bool keys_in_order = true;
};

// The edges among the dirty cells, as search_edges() finds them, on the
// crew when there is one. Fills the entries too when asked.
EdgeSearch find_edges(const EngineState& state, const std::vector<CellKey>& keys, std::vector<FormulaEntry>& entries,
                      bool find_entries, const FormedEdges* formed, Edges& edges, base::JobCrew* crew);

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
SuccessorLists sort_successors(const Edges& edges, size_t nodes, base::JobCrew* crew);

// Drops the repeats side by side in each list, in place, and counts each
// node's precedents.
void drop_repeats(SuccessorLists& lists, size_t nodes);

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
                             const std::vector<uint32_t>& in_degree);

// Kahn's queue over the n cells: ties go to the smaller key, the cells one
// evaluation releases queue together behind the rest, and the nodes that
// stand for runs of cells are passed through as soon as they are released.
// Fills `level` (when it has room) with each cell's level: one more than its
// precedent cells' highest; a node standing for cells takes theirs.
std::vector<uint32_t> kahn_queue(SuccessorLists& lists, size_t n, std::vector<uint32_t>& level);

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
                                                        std::vector<uint32_t>& positions, base::JobCrew& crew);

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

}  // namespace cmx::formula::order_graph
