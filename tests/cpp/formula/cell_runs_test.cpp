// A set of cells kept as runs down the columns, against a plain set of the same cells through random inserts and
// erases that join and split runs.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "formula/graph/cell_runs.h"

namespace cmx::formula {
namespace {

TEST(CellRuns, FollowsAPlainSetThroughRunsJoinedAndSplit) {
  std::mt19937 random(7);
  CellRuns runs;
  std::set<CellKey> plain;
  // Few sheets, columns and rows, so that most inserts join a run and most
  // erases split one.
  auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
  auto any_cell = [&] { return CellKey{pick(2), pick(24), pick(3)}; };
  for (int step = 0; step < 20'000; ++step) {
    const CellKey k = any_cell();
    if (pick(3) == 0) {
      ASSERT_EQ(runs.erase(k), plain.erase(k) != 0) << step;
    } else {
      ASSERT_EQ(runs.insert(k), plain.insert(k).second) << step;
    }
    ASSERT_EQ(runs.size(), plain.size()) << step;
    const CellKey asked = any_cell();
    ASSERT_EQ(runs.contains(asked), plain.contains(asked)) << step;
    // A range of the sheet: whether a cell of the set lies in it.
    const uint32_t r0 = pick(24);
    const uint32_t c0 = pick(3);
    const uint32_t r1 = r0 + pick(6);
    const uint32_t c1 = c0 + pick(3);
    const model::CellRange range{{r0, c0}, {r1, c1}};
    bool held = false;
    for (const CellKey& p : plain) {
      held = held || (p.sheet == asked.sheet && model::range_holds(range, p.row, p.col));
    }
    ASSERT_EQ(runs.any_in(asked.sheet, range), held) << step;
  }
  std::vector<CellKey> listed;
  runs.for_each([&](const CellKey& k) { listed.push_back(k); });
  const std::set<CellKey> again(listed.begin(), listed.end());
  EXPECT_EQ(listed.size(), plain.size());
  EXPECT_EQ(again, plain);
}

}  // namespace
}  // namespace cmx::formula
