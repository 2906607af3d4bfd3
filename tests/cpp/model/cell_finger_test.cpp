// Searches from a remembered position against the plain search of the map.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "model/cell_finger.h"

namespace cmx::model {
namespace cell_finger_test {

struct Layout {
  const char* name;
  uint32_t rows, cols;
  double fill;  // share of the grid's cells stored
};

// Reads near the last one (the next row's cells, a short column run, a step
// back) mixed with jumps, as formulas read.
CellKey next_read(std::mt19937& rng, const CellKey& last, const Layout& l) {
  const uint32_t rows = l.rows + 2, cols = l.cols + 2;  // a little past the stored edge
  switch (rng() % 6) {
    case 0:
      return CellKey{static_cast<uint32_t>(rng() % rows), static_cast<uint32_t>(rng() % cols)};
    case 1:
      return CellKey{last.row, static_cast<uint32_t>(rng() % cols)};
    case 2:
      return CellKey{last.row + 1, last.col};
    case 3:
      return CellKey{last.row > 0 ? last.row - static_cast<uint32_t>(rng() % std::min(last.row + 1, 12u)) : 0,
                     last.col};
    case 4:
      return CellKey{last.row, last.col + 1};
    default:
      return CellKey{last.row, last.col > 0 ? last.col - 1 : 0};
  }
}

// Three sheets, each holding the layout's share of its grid's cells.
std::vector<SheetModel> filled_sheets(const Layout& l, std::mt19937& rng) {
  std::bernoulli_distribution stored(l.fill);
  std::vector<SheetModel> sheets(3);
  for (SheetModel& sheet : sheets) {
    for (uint32_t r = 0; r < l.rows; ++r) {
      for (uint32_t c = 0; c < l.cols; ++c) {
        if (stored(rng)) sheet.cells[CellKey{r, c}] = SheetCell{CellValue::number(r * 1000.0 + c), {}, {}};
      }
    }
  }
  return sheets;
}

// The stored cell by the plain search, null for an absent cell or sheet.
SheetCell* plain_find(std::vector<SheetModel>& sheets, uint32_t sheet, const CellKey& key) {
  if (sheet >= sheets.size()) return nullptr;
  auto it = sheets[sheet].cells.find(key);
  return it != sheets[sheet].cells.end() ? &it->second : nullptr;
}

TEST(CellFinger, AnswersAsThePlainSearchThroughStoresAndRemovals) {
  const Layout layouts[] = {
      {"dense narrow table", 400, 6, 1.0},
      {"dense wide rows", 60, 90, 0.9},
      {"sparse", 2000, 200, 0.01},
      {"one column", 3000, 1, 0.7},
      {"empty", 0, 0, 0.0},
  };
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    for (const Layout& l : layouts) {
      SCOPED_TRACE(std::string(l.name) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      std::vector<SheetModel> sheets = filled_sheets(l, rng);
      CellFinger finger(sheets);
      CellKey last{0, 0};
      for (int i = 0; i < 20000; ++i) {
        const uint32_t sheet = rng() % 4;  // one past the last sheet too
        last = next_read(rng, last, l);
        SheetCell* found = finger.find(sheet, last);
        SheetCell* plain = plain_find(sheets, sheet, last);
        if (sheet < sheets.size()) {
          const auto walk = static_cast<CellFinger::Walk>(rng() % CellFinger::kWalks);
          const CellMap::iterator at = finger.seek(sheet, last, walk);
          ASSERT_EQ(at, sheets[sheet].cells.lower_bound(last));
          const CellKey further = next_read(rng, last, l);
          ASSERT_EQ(finger.seek_from(sheet, at, further), sheets[sheet].cells.lower_bound(further));
          // The rows of a range, a window moving down with the reads, taller
          // than the rows a walk keeps now and then.
          const uint32_t height = rng() % 10 == 0 ? 70 + rng() % 20 : 1 + rng() % 12;
          const uint32_t top = last.row > height / 2 ? last.row - height / 2 : 0;
          CellMap::iterator row_start = sheets[sheet].cells.end();
          for (uint32_t r = 0; r < height; ++r) {
            const CellKey start{top + r, last.col};
            row_start = finger.seek_range_row(sheet, start, r, row_start);
            ASSERT_EQ(row_start, sheets[sheet].cells.lower_bound(start)) << "range row " << r;
          }
        }
        ASSERT_EQ(found, plain) << "read " << last.row << "," << last.col << " of sheet " << sheet;
        if (sheet >= sheets.size()) continue;
        CellMap& cells = sheets[sheet].cells;
        switch (rng() % 8) {
          case 0:  // a value changed in place keeps every position
            if (found != nullptr) found->value = CellValue::number(-1);
            break;
          case 1:  // an insertion
            cells[CellKey{last.row, last.col + 1}] = SheetCell{CellValue::number(7), {}, {}};
            finger.forget();
            break;
          case 2:  // a removal
            if (found != nullptr) {
              cells.erase(last);
              finger.forget();
            }
            break;
          default:
            break;
        }
      }
    }
  }
}


// A finger given a grid finds single cells in it as the plain search does,
// through values changed in place; an insertion or removal ends its use at
// the finger's forget(), and a grid built again is taken up again.
TEST(CellFinger, FindsThroughItsGridAsThePlainSearchUntilCellsComeOrGo) {
  const Layout layouts[] = {
      {"dense narrow table", 400, 6, 1.0},
      {"dense wide rows", 60, 90, 0.9},
      {"half filled", 300, 8, 0.55},
      {"sparse", 2000, 200, 0.01},
  };
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    for (const Layout& l : layouts) {
      SCOPED_TRACE(std::string(l.name) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      std::vector<SheetModel> sheets = filled_sheets(l, rng);
      CellGrid grid;
      grid.build(sheets, UINT64_MAX);
      // A sheet its cells fill sparsely keeps no table; the others have one.
      EXPECT_EQ(grid.table(0) == nullptr, l.fill < 0.5);
      CellFinger finger(sheets);
      finger.use_grid(&grid);
      bool in_use = true;
      CellKey last{0, 0};
      for (int i = 0; i < 5000; ++i) {
        const uint32_t sheet = rng() % 4;  // one past the last sheet too
        last = next_read(rng, last, l);
        ASSERT_EQ(finger.grid(), in_use ? &grid : nullptr);
        SheetCell* found = finger.find(sheet, last);
        ASSERT_EQ(found, plain_find(sheets, sheet, last)) << "read " << last.row << "," << last.col << " of sheet " << sheet;
        if (sheet >= sheets.size()) continue;
        CellMap& cells = sheets[sheet].cells;
        switch (rng() % 10) {
          case 0:  // a value changed in place keeps the grid
            if (found != nullptr) found->value = CellValue::number(-1);
            break;
          case 1:  // an insertion
            cells[CellKey{last.row, last.col + 1}] = SheetCell{CellValue::number(7), {}, {}};
            finger.forget();
            in_use = false;
            break;
          case 2:  // a removal
            if (found != nullptr) {
              cells.erase(last);
              finger.forget();
              in_use = false;
              ASSERT_EQ(finger.gridded(sheet), nullptr);
            }
            break;
          case 3:  // laid out again
            grid.build(sheets, UINT64_MAX);
            finger.use_grid(&grid);
            in_use = true;
            break;
          default:
            break;
        }
      }
    }
  }
}

TEST(CellGrid, LaysOutSheetsUntilItsCellsAreSpent) {
  std::vector<SheetModel> sheets(4);
  for (uint32_t s = 0; s < sheets.size(); ++s) {
    if (s == 2) continue;  // an empty sheet costs nothing and has no table
    for (uint32_t r = 5; r < 15; ++r) {
      for (uint32_t c = 3; c < 13; ++c) sheets[s].cells[CellKey{r, c}] = SheetCell{CellValue::number(r), {}, {}};
    }
  }
  CellGrid grid;
  grid.build(sheets, 250);
  ASSERT_NE(grid.table(0), nullptr);
  ASSERT_NE(grid.table(1), nullptr);
  EXPECT_EQ(grid.table(2), nullptr);
  EXPECT_EQ(grid.table(3), nullptr);  // past the 250 cells
  EXPECT_EQ(grid.table(4), nullptr);  // no such sheet
  const CellGrid::Table& table = *grid.table(1);
  EXPECT_EQ(table.at(CellKey{5, 3}), &sheets[1].cells.find(CellKey{5, 3})->second);
  EXPECT_EQ(table.at(CellKey{14, 12}), &sheets[1].cells.find(CellKey{14, 12})->second);
  for (const CellKey outside : {CellKey{4, 3}, CellKey{15, 3}, CellKey{5, 2}, CellKey{5, 13}, CellKey{0, 0}}) {
    EXPECT_EQ(table.at(outside), nullptr);
  }
  grid.clear();
  EXPECT_EQ(grid.table(0), nullptr);
}

TEST(CellGrid, LaysOutABigSheetAlikeOnOneThreadAndOnMany) {
  // Rows of ragged widths, the narrowest column in a middle row and the
  // widest in the last: each run of rows walked apart sees part of the span.
  std::vector<SheetModel> sheets(2);
  for (uint32_t r = 7; r < 4'007; ++r) {
    const uint32_t first = r == 2'000 ? 1 : 2 + r % 3;
    const uint32_t last = r == 4'006 ? 30 : 20 + r % 4;
    for (uint32_t c = first; c <= last; ++c) sheets[0].cells[CellKey{r, c}] = SheetCell{CellValue::number(r), {}, {}};
  }
  sheets[1].cells[CellKey{2, 2}] = SheetCell{CellValue::number(1), {}, {}};
  ASSERT_GT(sheets[0].cells.size(), size_t{1} << 16);
  auto laid_out = [&](const char* threads) {
    ::setenv("CINDERMANTLE_THREADS", threads, 1);
    CellGrid grid;
    grid.build(sheets, UINT64_MAX);
    ::unsetenv("CINDERMANTLE_THREADS");
    return grid;
  };
  const CellGrid one = laid_out("1");
  const CellGrid::Table* table = one.table(0);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->first_row, 7u);
  EXPECT_EQ(table->first_col, 1u);
  EXPECT_EQ(table->rows, 4'000u);
  EXPECT_EQ(table->cols, 30u);
  for (const char* threads : {"2", "4", "7"}) {
    const CellGrid many = laid_out(threads);
    for (uint32_t s = 0; s < sheets.size(); ++s) {
      ASSERT_NE(many.table(s), nullptr) << threads;
      EXPECT_EQ(many.table(s)->first_row, one.table(s)->first_row) << threads;
      EXPECT_EQ(many.table(s)->first_col, one.table(s)->first_col) << threads;
      EXPECT_EQ(many.table(s)->rows, one.table(s)->rows) << threads;
      EXPECT_EQ(many.table(s)->cols, one.table(s)->cols) << threads;
      EXPECT_EQ(many.table(s)->cells, one.table(s)->cells) << threads;
    }
  }
  // Every stored cell is at its place, and no place holds a cell not stored.
  size_t placed = 0;
  for (SheetCell* cell : table->cells) placed += cell != nullptr ? 1 : 0;
  EXPECT_EQ(placed, sheets[0].cells.size());
  EXPECT_EQ(table->at(CellKey{2'000, 1}), &sheets[0].cells.find(CellKey{2'000, 1})->second);
  EXPECT_EQ(table->at(CellKey{4'006, 30}), &sheets[0].cells.find(CellKey{4'006, 30})->second);
}

}  // namespace cell_finger_test
}  // namespace cmx::model
