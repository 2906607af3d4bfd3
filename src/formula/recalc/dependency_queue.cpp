// Kahn's queue over the dirty cells' successor lists: the evaluation order,
// with each cell's level and the batches of cells that read none of each
// other, on a helper thread trailing the queue when there is one
// (order_steps.h).
#include "formula/recalc/order_steps.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "base/thread_heaps.h"

namespace cmx::formula::order_graph {
namespace {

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

// Stretches of a big array mapped or cleared per thread of a crew.
constexpr size_t kClearedPartsPerThread = 4;

}  // namespace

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

}  // namespace cmx::formula::order_graph
