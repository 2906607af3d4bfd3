// Finding cells by ascending keys answers what the map's own search answers,
// for keys a step on, far on (past the steps it takes before searching),
// repeated, absent, and past the last cell.
#include "model/ascending_seek.h"

#include <gtest/gtest.h>

#include <vector>

namespace cmx::model {
namespace ascending_seek_test {

TEST(AscendingSeek, FindsWhatTheMapFinds) {
  CellMap cells;
  for (uint32_t r = 0; r < 400; ++r) {
    if (r % 7 == 3) continue;  // rows without cells
    for (uint32_t c = 1; c < 6; c += 2) cells[CellKey{r, c}] = SheetCell{CellValue::number(r * 10 + c), {}, {}};
  }
  const std::vector<std::vector<CellKey>> walks{
      {},
      {{0, 1}, {0, 1}, {0, 2}, {0, 3}, {1, 5}},       // repeated, absent, a step on
      {{2, 1}, {150, 3}, {150, 4}, {151, 1}, {399, 5}},  // far on, then near again, the last cell
      {{3, 1}, {10, 0}, {380, 3}, {399, 6}, {500, 0}, {600, 1}},  // absent rows and past the end
  };
  for (const std::vector<CellKey>& walk : walks) {
    AscendingSeek seek(cells);
    for (const CellKey& key : walk) {
      const auto found = cells.find(key);
      const SheetCell* expected = found == cells.end() ? nullptr : &found->second;
      EXPECT_EQ(seek.find(key), expected) << key.row << "," << key.col;
    }
  }
  const CellMap none;
  AscendingSeek empty(none);
  EXPECT_EQ(empty.find(CellKey{0, 0}), nullptr);
}

}  // namespace ascending_seek_test
}  // namespace cmx::model
