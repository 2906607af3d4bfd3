// A sheet's cell map cut into runs of whole rows, and walks that go over them side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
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

// What `walk(map, from, to)` answers for each run of whole rows of each map
// of `maps`, one list per map in the map's order: the runs of every map
// walked side by side on up to worker_threads() threads when the maps hold
// `threaded_from` cells or more together, else each map as one run on the
// calling thread. Many small maps (the sheets of a workbook) spread over the
// threads as one big map does; each map is cut in proportion to its cells.
template <typename Cells, typename Walk>
auto walk_maps_row_runs(const std::vector<Cells*>& maps, size_t threaded_from, const Walk& walk) {
  using Answer = decltype(walk(size_t{0}, maps[0]->begin(), maps[0]->end()));
  size_t total = 0;
  for (Cells* cells : maps) total += cells->size();
  const unsigned threads = total == 0 || total < threaded_from ? 1 : base::worker_threads();
  std::vector<std::vector<Answer>> answers(maps.size());
  if (threads <= 1) {
    for (size_t m = 0; m < maps.size(); ++m) answers[m].push_back(walk(m, maps[m]->begin(), maps[m]->end()));
    return answers;
  }
  using Iterator = decltype(std::declval<Cells&>().begin());
  struct Run {
    size_t map;
    Iterator from, to;
  };
  std::vector<Run> runs;
  const size_t wanted = size_t{threads} * 4;
  for (size_t m = 0; m < maps.size(); ++m) {
    // An empty map still answers once, as it does on one thread.
    const size_t share = std::max<size_t>(1, (maps[m]->size() * wanted + total - 1) / total);
    const auto bounds = row_run_bounds(*maps[m], share);
    for (size_t i = 0; i + 1 < bounds.size(); ++i) runs.push_back(Run{m, bounds[i], bounds[i + 1]});
  }
  std::vector<Answer> found(runs.size());
  base::run_jobs(runs.size(), threads, [&](size_t r) { found[r] = walk(runs[r].map, runs[r].from, runs[r].to); });
  for (size_t r = 0; r < runs.size(); ++r) answers[runs[r].map].push_back(std::move(found[r]));
  return answers;
}

// What `walk(from, to)` answers for each run of whole rows of the map, in
// the map's order: the runs walked side by side on up to worker_threads()
// threads when the map holds `threaded_from` cells or more, else the whole
// map as one run on the calling thread.
template <typename Cells, typename Walk>
auto walk_row_runs(Cells& cells, size_t threaded_from, const Walk& walk) {
  return std::move(walk_maps_row_runs(std::vector<Cells*>{&cells}, threaded_from,
                                      [&](size_t, auto from, auto to) { return walk(from, to); })
                       .front());
}

}  // namespace cmx::model
