// The graph by precedent that the edges among dirty cells make, and the
// cycles among the cells left out of an order (order_steps.h).
#include "formula/recalc/order_steps.h"

#include <algorithm>

#include "base/parallel_buckets.h"

namespace cmx::formula::order_graph {

// Groups edges by their first node into one successor array, then finds which nodes stand on
// cycles. sort_successors() leaves the start of node p's group at first_edge[p + 1];
// drop_repeats() relies on that shift, moves the start to first_edge[p] and counts in-degrees.
// strong_components() walks that final form, so the three run in this order.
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

// Packs in place: `kept` never passes `e`, so no edge is overwritten before it is read. Only
// neighbouring repeats are dropped. Edges 0-2, 0-2, 1-2 over three nodes leave successors 2, 2,
// first_edge 0, 1, 2, 2 and an in-degree of 2 for node 2.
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

// Tarjan's algorithm with its own stack of frames, so a long chain cannot exhaust the call stack.
// A component is numbered on completion, after every other component it reaches.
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
    // No edge enters a node of in-degree 0, so it is on no cycle and its index stays kUnseen.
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
          // This may move the frames and leave `v` and `e` dangling, so neither is used again
          // before the next pass.
          frames.emplace_back(w, first_edge[w]);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], order[w]);
          // A node that reads itself is a cycle of one, which the stack test below would miss.
          if (w == v) cyclic[v] = true;
        }
        continue;
      }
      const uint32_t done = v;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[done]);
      // A lower `low` means an earlier node still on the stack closes this component.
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

}  // namespace cmx::formula::order_graph
