// Walks of two cell maps side by side (a sheet and the sheet as read) cut
// into runs of whole rows that threads walk at once. Each run's result is
// its own and they come back in row order, so the caller joins them into
// what one walk gives, on any number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/parallel_jobs.h"
#include "model/workbook.h"

namespace cmx::writer {

// Maps of fewer cells than this are walked on the calling thread: a thread
// costs more than such a walk.
inline constexpr size_t kThreadedWalkCells = 65536;

// The same rows of both maps: [a_begin, a_end) and [b_begin, b_end).
struct CellMapRun {
  model::CellMap::const_iterator a_begin;
  model::CellMap::const_iterator a_end;
  model::CellMap::const_iterator b_begin;
  model::CellMap::const_iterator b_end;
};

// Both maps cut at the same row starts into at most `runs` runs, in order,
// together covering every cell of each.
std::vector<CellMapRun> paired_row_runs(const model::CellMap& a, const model::CellMap& b, size_t runs);

// walk(run) over runs of rows of `a` and `b`, on the call's threads when
// either map holds `threaded_from` cells or more; the results in row order.
template <class Walk>
auto walk_row_runs(const model::CellMap& a, const model::CellMap& b, Walk&& walk,
                   size_t threaded_from = kThreadedWalkCells) {
  using Out = decltype(walk(std::declval<const CellMapRun&>()));
  // Threads write their own elements: a vector<bool> packs them into shared words.
  static_assert(!std::is_same_v<Out, bool>, "a run's result must not be a bool");
  const unsigned threads = std::max(a.size(), b.size()) < threaded_from ? 1u : base::worker_threads();
  // A few runs a thread, so that rows of uneven weight still share out.
  const std::vector<CellMapRun> runs = paired_row_runs(a, b, threads <= 1 ? 1 : size_t{threads} * 4);
  std::vector<Out> out(runs.size());
  if (runs.size() == 1) {
    out.front() = walk(runs.front());
  } else {
    base::run_jobs(runs.size(), threads, [&](size_t at) { out[at] = walk(runs[at]); });
  }
  return out;
}

// Whether both maps hold the same keys with cells `same` finds equal; a long
// pair compared in runs of rows side by side, which stop once any run finds
// a difference.
template <class Same>
bool cell_maps_equal_by(const model::CellMap& a, const model::CellMap& b, Same&& same) {
  if (a.size() != b.size()) return false;
  std::atomic<bool> differs = false;
  const std::vector<uint8_t> equal = walk_row_runs(a, b, [&](const CellMapRun& run) -> uint8_t {
    auto x = run.a_begin;
    auto y = run.b_begin;
    for (size_t walked = 1; x != run.a_end && y != run.b_end; ++x, ++y, ++walked) {
      if (x->first != y->first || !same(x->second, y->second)) {
        differs = true;
        return 0;
      }
      if (walked % 4096 == 0 && differs.load(std::memory_order_relaxed)) return 0;
    }
    if (x != run.a_end || y != run.b_end) {
      differs = true;
      return 0;
    }
    return 1;
  });
  return std::all_of(equal.begin(), equal.end(), [](uint8_t run) { return run != 0; });
}

}  // namespace cmx::writer
