// A sheet's cell map cut into runs of whole rows, and walks that go over them side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "base/parallel_jobs.h"
#include "model/workbook.h"

namespace cmx::model {

// `runs` + 1 bounds (fewer when the map spans fewer rows): run i is
// [bounds[i], bounds[i + 1]), each starting at a row's first cell, the runs
// of about equal spans of rows and in the map's order. Iterators of the
// map's own constness.
template <typename Cells>
std::vector<decltype(std::declval<Cells&>().begin())> row_run_bounds(Cells& cells, size_t runs) {
  std::vector<decltype(cells.begin())> bounds{cells.begin()};
  if (!cells.empty() && runs > 1) {
    const uint64_t first = cells.begin()->first.row;
    const uint64_t rows = std::prev(cells.end())->first.row - first + 1;
    runs = static_cast<size_t>(std::min<uint64_t>(runs, rows));
    for (size_t run = 1; run < runs; ++run) {
      bounds.push_back(cells.lower_bound(CellKey{static_cast<uint32_t>(first + rows * run / runs), 0}));
    }
  }
  bounds.push_back(cells.end());
  return bounds;
}

// What `walk(from, to)` answers for each run of whole rows of the map, in
// the map's order: the runs walked side by side on up to worker_threads()
// threads when the map holds `threaded_from` cells or more, else the whole
// map as one run on the calling thread.
template <typename Cells, typename Walk>
auto walk_row_runs(Cells& cells, size_t threaded_from, const Walk& walk) {
  using Answer = decltype(walk(cells.begin(), cells.end()));
  const unsigned threads = cells.size() < threaded_from ? 1 : base::worker_threads();
  if (threads <= 1 || cells.empty()) return std::vector<Answer>{walk(cells.begin(), cells.end())};
  const auto bounds = row_run_bounds(cells, size_t{threads} * 4);
  std::vector<Answer> answers(bounds.size() - 1);
  base::run_jobs(answers.size(), threads, [&](size_t run) { answers[run] = walk(bounds[run], bounds[run + 1]); });
  return answers;
}

}  // namespace cmx::model
