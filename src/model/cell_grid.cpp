// Laying out dense sheets' cells by their places.
#include "model/cell_grid.h"

#include <algorithm>

namespace cmx::model {

void CellGrid::build(std::vector<SheetModel>& sheets, uint64_t most_cells) {
  tables_.clear();
  tables_.resize(sheets.size());
  uint64_t spent = 0;
  for (size_t s = 0; s < sheets.size(); ++s) {
    CellMap& cells = sheets[s].cells;
    const uint64_t count = cells.size();
    if (count == 0 || spent + count > most_cells) continue;
    spent += count;
    const uint32_t first_row = cells.begin()->first.row;
    const uint32_t last_row = std::prev(cells.end())->first.row;
    uint32_t first_col = UINT32_MAX;
    uint32_t last_col = 0;
    for (const auto& [key, cell] : cells) {
      first_col = std::min(first_col, key.col);
      last_col = std::max(last_col, key.col);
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
    for (auto& [key, cell] : cells) {
      table.cells[uint64_t{key.row - first_row} * cols + (key.col - first_col)] = &cell;
    }
  }
}

}  // namespace cmx::model
