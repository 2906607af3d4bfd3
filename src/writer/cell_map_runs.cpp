// Two cell maps cut at the same row starts, for walks that go side by side.
#include "writer/cell_map_runs.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace cmx::writer {

// Splits the row span the two maps occupy together into runs of nearly equal row counts, each
// starting where the one before ended, so every cell of either map falls in exactly one run.
std::vector<CellMapRun> paired_row_runs(const model::CellMap& a, const model::CellMap& b, size_t runs) {
  if (runs <= 1 || (a.empty() && b.empty())) return {CellMapRun{a.begin(), a.end(), b.begin(), b.end()}};
  uint32_t first = UINT32_MAX;
  uint32_t last = 0;
  for (const model::CellMap* map : {&a, &b}) {
    if (map->empty()) continue;
    first = std::min(first, map->begin()->first.row);
    last = std::max(last, std::prev(map->end())->first.row);
  }
  const uint64_t rows = uint64_t{last} - first + 1;
  runs = static_cast<size_t>(std::min<uint64_t>(runs, rows));
  std::vector<CellMapRun> out;
  out.reserve(runs);
  model::CellMap::const_iterator a_at = a.begin();
  model::CellMap::const_iterator b_at = b.begin();
  for (size_t run = 1; run <= runs; ++run) {
    model::CellMap::const_iterator a_end = a.end();
    model::CellMap::const_iterator b_end = b.end();
    if (run < runs) {
      // With first 10, rows 10 and runs 3 the cuts fall at rows 13 and 16, giving 10-12, 13-15 and
      // 16-19. The product is 64-bit, and the last run ends at end() instead of at a computed row.
      const auto row = static_cast<uint32_t>(first + rows * run / runs);
      a_end = a.lower_bound(model::CellKey{row, 0});
      b_end = b.lower_bound(model::CellKey{row, 0});
    }
    out.push_back(CellMapRun{a_at, a_end, b_at, b_end});
    a_at = a_end;
    b_at = b_end;
  }
  return out;
}

}  // namespace cmx::writer
