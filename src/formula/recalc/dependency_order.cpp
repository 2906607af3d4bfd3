// The evaluation order of a recalculation's dirty cells: its steps
// (order_steps.h) run one after another, and the keys put in that order.
#include <algorithm>
#include <functional>
#include <optional>

#include "base/parallel_jobs.h"
#include "base/thread_heaps.h"
#include "formula/recalc/order_steps.h"
#include "formula/recalc/recalc.h"

namespace cmx::formula {
namespace {

// Gives the edges' room back to the engine for the next ordering, or, grown
// past what is kept, to the system before the steps that follow peak.
void keep_room(const EngineState& state, order_graph::Edges& edges) {
  edges.clear();
  if (edges.capacity() <= EngineState::RecalcRoom::kMaxCells) {
    state.room.edges = std::move(edges);
  } else {
    order_graph::Edges().swap(edges);
  }
}

// The order of cells each of which waits only on cells before it: the keys
// as they stand.
Ordering order_by_keys(const EngineState& state, std::vector<CellKey> keys, std::vector<FormulaEntry> entries,
                       order_graph::Edges& edges) {
  const size_t n = keys.size();
  std::vector<uint32_t> level;
  if (n >= batch_cells_from) {
    level.assign(n, 0);
    for (const auto& [p, d] : edges) level[d] = std::max(level[d], level[p] + 1);
  }
  keep_room(state, edges);
  Ordering out;
  if (!level.empty()) out.batches = order_graph::level_batches(n, [&](size_t i) { return level[i]; });
  out.keys_in_order = true;
  out.order = std::move(keys);
  out.entries = std::move(entries);
  return out;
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
  order_graph::Edges edges = std::move(state.room.edges);
  edges.clear();
  // Past the room kept, a few edges a cell are reserved at once: growing
  // would hold the old array and the new together, and room not written to
  // costs no memory.
  edges.reserve(n > EngineState::RecalcRoom::kMaxCells ? order_graph::kEdgesReserved * n : n);
  // A big ordering goes on the caller's crew, else on one kept through
  // its steps.
  std::optional<base::JobCrew> own;
  base::JobCrew* on = nullptr;
  if (n >= order_blocks_from) {
    if (crew == nullptr && base::worker_threads() > 1) crew = &own.emplace(base::worker_threads());
    if (crew != nullptr && crew->threads() > 1) on = crew;
  }
  const order_graph::EdgeSearch found = order_graph::find_edges(state, keys, entries, find_entries, formed, edges, on);
  keys_read_told.now();
  if (found.in_key_order) return order_by_keys(state, std::move(keys), std::move(entries), edges);
  order_graph::SuccessorLists lists = order_graph::sort_successors(edges, found.nodes, on);
  keep_room(state, edges);
  order_graph::drop_repeats(lists, found.nodes);
  Ordering out;
  std::optional<std::vector<uint32_t>> trailed_queue;
  if (on != nullptr && found.nodes >= order_trailed_from && n >= batch_cells_from) {
    // Each cell's place in the queue, kept where every cell is placed and
    // reads only cells before it.
    if (found.keys_in_order) out.positions_by_key.resize(n);
    trailed_queue = order_graph::kahn_queue_trailed(lists, n, found.nodes, out.batches, out.positions_by_key, *on);
    if (!trailed_queue || trailed_queue->size() < n) out.positions_by_key = {};
  }
  std::vector<uint32_t> queue;
  if (trailed_queue) {
    queue = std::move(*trailed_queue);
  } else {
    std::vector<uint32_t> level(n >= batch_cells_from ? found.nodes : 0, 0);
    queue = order_graph::kahn_queue(lists, n, level);
    if (!level.empty()) {
      out.batches = order_graph::level_batches(queue.size(), [&](size_t i) { return level[queue[i]]; });
    }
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
  const order_graph::Components components =
      order_graph::strong_components(lists.first_edge, lists.successors.get(), lists.in_degree);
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
