// A sheet's cell map cut into runs of whole rows, for walks that go side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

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

}  // namespace cmx::model
