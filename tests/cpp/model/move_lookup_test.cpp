// Lines and cells followed through a move map, both ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "model/move_lookup.h"

namespace cmx::model {
namespace move_lookup_test {

constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// Source 0-2 stay; 3-4 deleted; 5-6 sit at 3-4; current 5-7 inserted;
// source 7-16 sit at 8-17.
const std::vector<IndexRun> kRuns{{0, 3, 0}, {5, 2, 3}, {7, 10, 8}};

TEST(MoveLookup, LinesBothWays) {
  struct Case {
    const char* name;
    std::vector<IndexRun> runs;
    uint32_t line;
    std::optional<uint32_t> target;  // map_to_target(line)
    std::optional<uint32_t> source;  // map_to_source(line)
  };
  const Case cases[] = {
      // main paths
      {"first line stays", kRuns, 0, 0, 0},
      {"last of the first run", kRuns, 2, 2, 2},
      {"deleted source, moved current", kRuns, 3, std::nullopt, 5},
      {"deleted source, moved current, end", kRuns, 4, std::nullopt, 6},
      {"moved source, inserted current", kRuns, 5, 3, std::nullopt},
      {"inserted current before a run", kRuns, 7, 8, std::nullopt},
      {"first of the last run", kRuns, 8, 9, 7},
      // boundaries
      {"last source line of the last run", kRuns, 16, 17, 15},
      {"past every run's source", kRuns, 17, std::nullopt, 16},
      {"past every run's current", kRuns, 18, std::nullopt, std::nullopt},
      {"no runs", {}, 0, std::nullopt, std::nullopt},
      {"a run's end past 32 bits", {{kMax - 1, 2, 10}}, kMax, 11, std::nullopt},
      {"identity over the grid, last row", {{0, MAX_ROWS, 0}}, MAX_ROWS - 1, MAX_ROWS - 1, MAX_ROWS - 1},
      {"identity over the grid, one past", {{0, MAX_ROWS, 0}}, MAX_ROWS, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_to_target(c.runs, c.line), c.target);
    EXPECT_EQ(map_to_source(c.runs, c.line), c.source);
    if (c.target) {
      EXPECT_EQ(map_to_source(c.runs, *c.target), c.line);
    }
    if (c.source) {
      EXPECT_EQ(map_to_target(c.runs, *c.source), c.line);
    }
  }
}

TEST(MoveLookup, CellsNeedBothTheirRowAndColumn) {
  // Rows as kRuns; columns 0-1 stay, column 2 deleted, 3 onwards shift left.
  SheetMoveMap moves{kRuns, MAX_ROWS, {{0, 2, 0}, {3, MAX_COLS - 3, 2}}, MAX_COLS};
  SheetModel baseline;
  baseline.cells.insert_or_assign(CellKey{5, 3}, SheetCell{CellValue::number(7), std::nullopt, std::nullopt});

  EXPECT_EQ(map_key_to_target(moves, {5, 3}), (CellKey{3, 2}));
  EXPECT_EQ(map_key_to_target(moves, {5, 2}), std::nullopt);  // column deleted
  EXPECT_EQ(map_key_to_target(moves, {3, 3}), std::nullopt);  // row deleted
  EXPECT_EQ(map_key_to_source(moves, {3, 2}), (CellKey{5, 3}));
  EXPECT_EQ(map_key_to_source(moves, {5, 2}), std::nullopt);  // row inserted

  const SheetCell* found = source_cell(baseline, moves, {3, 2});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, CellValue::number(7));
  EXPECT_EQ(source_cell(baseline, moves, {3, 1}), nullptr);  // no record at the source place
  EXPECT_EQ(source_cell(baseline, moves, {5, 2}), nullptr);  // inserted since
  EXPECT_EQ(source_cell(baseline, moves, {5, 3}), nullptr);  // the record's old place, an inserted row now
}

}  // namespace move_lookup_test
}  // namespace cmx::model
