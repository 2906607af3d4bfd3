// CellFinger: where the last search of each sheet's cell map ended, so that a
// search near it steps there instead of descending the tree. Formulas read
// the cells beside the ones read and stored just before (row r reads its own
// row's inputs, the next formula is the next row), and a step inside a node
// costs far less than a descent.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model/cell_grid.h"
#include "model/workbook.h"

namespace cmx::model {

// Belongs to one thread and one run over a set of sheets; the remembered
// positions are map iterators, so forget() must follow any insertion or
// removal of a cell (a change of a stored cell's value in place keeps them).
class CellFinger {
 public:
  explicit CellFinger(std::vector<SheetModel>& sheets)
      : sheets_(&sheets), places_(sheets.size() * size_t{kWalks}) {}

  // Each sheet has a position per walk, so that one walk (the rows of a
  // range, the cells a lookup picks out of its table, the rows a range cache
  // adds to its folds) does not take another (the cells of the formulas' own
  // rows) away from where it goes on.
  enum Walk : uint32_t { kCells = 0, kRanges = 1, kPicks = 2, kCached = 3, kWalks = 4 };

  // The first cell of the sheet at or after `key` (end() when none), found
  // from the walk's remembered position when it is near; the walk stays
  // there. `sheet` must be a valid index.
  CellMap::iterator seek(uint32_t sheet, const CellKey& key, Walk walk = kCells);
  // The same from a position of the sheet's map taken since the last
  // forget(), which no walk remembers.
  CellMap::iterator seek_from(uint32_t sheet, CellMap::iterator from, const CellKey& key);
  // The first cell at or after `key`, the start of row `row` of a range
  // walked row by row; `before` is where the walk of the row before ended
  // (any position for row 0). A range's rows mostly were the rows of the
  // range walked before (a moving window, a column of running totals), so
  // the starts of up to kKeptRows rows are kept from one range to the next.
  CellMap::iterator seek_range_row(uint32_t sheet, const CellKey& key, uint64_t row, CellMap::iterator before) {
    if (row == 0) begin_range(sheet, key.row);
    const RangeRows& walked = rows_[walked_];
    // The row's start as the walk before found it, when it walked this row.
    const uint32_t back = key.row - walked.first_row;  // wraps for rows above
    CellMap::iterator it;
    if (walked.usable && back < walked.starts.size() && walked.starts[back].first == key) {
      it = walked.starts[back].second;
    } else {
      it = seek_range_row_far(sheet, key, row, before);
    }
    RangeRows& walking = rows_[walked_ ^ 1];
    if (row == walking.starts.size() && row < kKeptRows) walking.starts.emplace_back(key, it);
    return it;
  }
  // The stored cell at `key`, or null for an absent cell or sheet.
  SheetCell* find(uint32_t sheet, const CellKey& key, Walk walk = kCells) {
    if (sheet >= sheets_->size()) return nullptr;
    if (const CellGrid::Table* table = gridded(sheet)) return table->at(key);
    const CellMap::iterator it = seek(sheet, key, walk);
    return it != (*sheets_)[sheet].cells.end() && it->first == key ? &it->second : nullptr;
  }
  // The stored value at `key`, Empty for an absent cell or sheet.
  const CellValue& value(uint32_t sheet, const CellKey& key, Walk walk = kCells) {
    static const CellValue kEmpty;
    const SheetCell* cell = find(sheet, key, walk);
    return cell != nullptr ? cell->value : kEmpty;
  }
  CellMap::iterator end(uint32_t sheet) { return (*sheets_)[sheet].cells.end(); }
  size_t sheet_count() const { return sheets_->size(); }
  // After a cell was inserted or removed anywhere: every position is stale,
  // and so is the grid.
  void forget() { ++era_; }
  // Moves on with each forget(): a cell found before in a map that has
  // moved since may have moved in it.
  uint64_t era() const { return era_; }

  // Single cells are found in `grid` (which must describe the sheets as
  // they stand) until the next forget(); null stops that at once.
  void use_grid(const CellGrid* grid) {
    grid_ = grid;
    grid_era_ = era_;
  }
  // The grid in use, null when none is or a forget() came since.
  const CellGrid* grid() const { return grid_era_ == era_ ? grid_ : nullptr; }
  // The grid's table of the sheet, when one is in use.
  const CellGrid::Table* gridded(uint32_t sheet) const {
    return grid_ != nullptr && grid_era_ == era_ ? grid_->table(sheet) : nullptr;
  }

  // Entries walked past before a search is cheaper: the cells of a few rows
  // of a narrow table, a fraction of a node.
  static constexpr int kSteps = 40;
  // Row starts a range walk keeps for the next one.
  static constexpr size_t kKeptRows = 64;

 private:
  // Moves `it` to the answer when it lies within kSteps of it; false
  // (and `it` anywhere) when it does not.
  static bool near(CellMap& cells, CellMap::iterator& it, const CellKey& key);

  struct Place {
    CellMap::iterator at;
    uint64_t era = 0;  // valid while equal to the finger's
  };
  // The row starts of one range walk, rows ascending from `first_row`.
  struct RangeRows {
    uint32_t sheet = 0;
    uint32_t first_row = 0;
    uint64_t era = 0;
    // Set as a walk begins: the walk before is of its sheet and its
    // positions still hold.
    bool usable = false;
    std::vector<std::pair<CellKey, CellMap::iterator>> starts;
  };
  void begin_range(uint32_t sheet, uint32_t first_row);
  // seek_range_row for a row the walk before did not start.
  CellMap::iterator seek_range_row_far(uint32_t sheet, const CellKey& key, uint64_t row, CellMap::iterator before);

  // The cells sought last on the cells' walk, found again without a step:
  // formulas of one row read the same inputs of that row.
  static constexpr size_t kRecent = 4;
  struct Recent {
    uint32_t sheet = UINT32_MAX;
    CellKey key;
    CellMap::iterator at;
    uint64_t era = 0;
  };
  std::array<Recent, kRecent> recent_{};
  size_t next_recent_ = 0;

  std::vector<SheetModel>* sheets_;
  std::vector<Place> places_;
  RangeRows rows_[2];
  size_t walked_ = 0;  // rows_[walked_] is the walk before, the other the one going on
  uint64_t era_ = 1;
  const CellGrid* grid_ = nullptr;
  uint64_t grid_era_ = 0;  // in use while equal to era_
};

}  // namespace cmx::model
