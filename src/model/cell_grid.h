// CellGrid: the cells of dense sheets laid out row by row, so that a run
// reading and storing many cells finds each one by its place rather than by
// a search of the cell map.
#pragma once

#include <cstdint>
#include <vector>

#include "model/workbook.h"

namespace cmx::model {

// Holds pointers into the cell maps: it describes them only until a cell is
// inserted or removed (a change of a stored value in place keeps it).
class CellGrid {
 public:
  // One sheet's cells over the rectangle they fill.
  struct Table {
    uint32_t first_row = 0;
    uint32_t first_col = 0;
    uint32_t rows = 0;
    uint32_t cols = 0;
    std::vector<SheetCell*> cells;  // row by row; null where no cell is stored
    // The stored cell at `key`, null for none.
    SheetCell* at(const CellKey& key) const {
      const uint32_t r = key.row - first_row;  // wraps above the rectangle
      const uint32_t c = key.col - first_col;
      return r < rows && c < cols ? cells[size_t{r} * cols + c] : nullptr;
    }
  };

  // Lays out the sheets whose rectangles their cells mostly fill, at most
  // `most_cells` cells in all (building costs a walk over each sheet it
  // lays out); the others keep no table.
  // On up to `threads` threads (0: as many as the engine uses).
  void build(std::vector<SheetModel>& sheets, uint64_t most_cells, unsigned threads = 0);
  // Drops every table and the memory they held.
  void clear() { tables_.clear(); }

  // The sheet's table, or null when it has none.
  const Table* table(uint32_t sheet) const {
    return sheet < tables_.size() && !tables_[sheet].cells.empty() ? &tables_[sheet] : nullptr;
  }

  // A rectangle may hold this many places a stored cell (and a little
  // more): a table costs no more than a few words a cell.
  static constexpr uint64_t kPlacesPerCell = 2;
  static constexpr uint64_t kSparePlaces = 1024;

 private:
  std::vector<Table> tables_;
};

}  // namespace cmx::model
