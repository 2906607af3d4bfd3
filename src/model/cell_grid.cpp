// Laying out dense sheets' cells by their places.
#include "model/cell_grid.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/parallel_jobs.h"
#include "model/cell_runs.h"

namespace cmx::model {

namespace {

// A sheet of fewer cells is laid out on the calling thread.
constexpr uint64_t kThreadedCells = 1 << 16;

}  // namespace

void CellGrid::build(std::vector<SheetModel>& sheets, uint64_t most_cells, unsigned threads) {
  tables_.clear();
  tables_.resize(sheets.size());
  const unsigned most_threads = threads == 0 ? base::worker_threads() : threads;
  // Helper threads start once, for the first big sheet, and serve both
  // walks of every one.
  base::JobCrew crew(most_threads);
  uint64_t spent = 0;
  for (size_t s = 0; s < sheets.size(); ++s) {
    CellMap& cells = sheets[s].cells;
    const uint64_t count = cells.size();
    if (count == 0 || spent + count > most_cells) continue;
    spent += count;
    // Big sheets are walked in runs of rows side by side; each run writes
    // places of its own.
    const unsigned sheet_threads = count < kThreadedCells ? 1 : most_threads;
    const auto bounds = row_run_bounds(cells, size_t{sheet_threads} * 2);
    const size_t runs = bounds.size() - 1;
    const uint32_t first_row = cells.begin()->first.row;
    const uint32_t last_row = std::prev(cells.end())->first.row;
    std::vector<std::pair<uint32_t, uint32_t>> spans(runs, {UINT32_MAX, 0});
    crew.run(runs, sheet_threads, [&](size_t run) {
      for (auto it = bounds[run]; it != bounds[run + 1]; ++it) {
        spans[run].first = std::min(spans[run].first, it->first.col);
        spans[run].second = std::max(spans[run].second, it->first.col);
      }
    });
    uint32_t first_col = UINT32_MAX;
    uint32_t last_col = 0;
    for (const auto& [first, last] : spans) {
      first_col = std::min(first_col, first);
      last_col = std::max(last_col, last);
    }
    const uint64_t rows = uint64_t{last_row} - first_row + 1;
    const uint64_t cols = uint64_t{last_col} - first_col + 1;
    if (rows * cols > count * kPlacesPerCell + kSparePlaces) continue;
    Table& table = tables_[s];
    table.first_row = first_row;
    table.first_col = first_col;
    table.rows = static_cast<uint32_t>(rows);
    table.cols = static_cast<uint32_t>(cols);
    table.cells.assign(rows * cols, nullptr);
    crew.run(runs, sheet_threads, [&](size_t run) {
      for (auto it = bounds[run]; it != bounds[run + 1]; ++it) {
        table.cells[uint64_t{it->first.row - first_row} * cols + (it->first.col - first_col)] = &it->second;
      }
    });
  }
}

}  // namespace cmx::model
