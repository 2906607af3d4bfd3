// Sorting a long list on several threads: runs sorted side by side, then
// merged pairwise. The result is the one a stable sort on one thread gives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/parallel_jobs.h"

namespace cmx::base {

// A run shorter than this is not worth a thread of its own.
inline constexpr size_t kSortRunFrom = 1 << 15;

// Sorts `items` by `less` into the order std::stable_sort gives, on up to
// `threads` threads (the caller's among them). `sort_run(first, last)` sorts
// a run of vector iterators in place, stably by `less`, or by any order
// that puts the same items in the same places (equal items alike).
template <typename T, typename Less, typename SortRun>
void sort_in_runs(std::vector<T>& items, Less less, unsigned threads, SortRun&& sort_run) {
  const size_t n = items.size();
  // Items gathered in the order they were made often come sorted already
  // (formulas settled in key order): one pass tells, where a sort would
  // move every item again.
  if (std::is_sorted(items.begin(), items.end(), less)) return;
  const size_t runs = std::min<size_t>(threads, n / kSortRunFrom);
  if (runs <= 1) {
    sort_run(items.begin(), items.end());
    return;
  }
  std::vector<size_t> bounds(runs + 1);
  for (size_t r = 0; r <= runs; ++r) bounds[r] = n * r / runs;
  run_jobs(runs, static_cast<unsigned>(runs), [&](size_t r) {
    sort_run(items.begin() + static_cast<std::ptrdiff_t>(bounds[r]),
             items.begin() + static_cast<std::ptrdiff_t>(bounds[r + 1]));
  });
  // Merged in place, pairs of runs side by side: as a stable sort, the
  // merge takes what room it can get and never fails for want of it.
  while (bounds.size() > 2) {
    const size_t pairs = (bounds.size() - 1) / 2;  // the last of an odd count of runs waits a round
    run_jobs(pairs, static_cast<unsigned>(std::min<size_t>(threads, pairs)), [&](size_t p) {
      auto at = [&](size_t i) { return items.begin() + static_cast<std::ptrdiff_t>(i); };
      // Equal items of the earlier run stay first.
      std::inplace_merge(at(bounds[2 * p]), at(bounds[2 * p + 1]), at(bounds[2 * p + 2]), less);
    });
    std::vector<size_t> next;
    for (size_t r = 0; r < bounds.size(); r += 2) next.push_back(bounds[r]);
    if (next.back() != n) next.push_back(n);
    bounds = std::move(next);
  }
}

}  // namespace cmx::base
