// The range index over formulas filled down a column that read one range (a
// lookup's table, a fixed cell): filed in bulk, a run of them takes one entry
// per block, and every answer stays that of a full scan, after removals at
// the top, inside and at the bottom of a run and cells filed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "formula/engine_state.h"

namespace cmx::formula {
namespace {

using model::CellRange;

using Found = std::vector<std::pair<uint32_t, uint32_t>>;  // dependents' (row, column)

Found scan(const std::vector<RangeDependent>& kept, const CellRange& area) {
  Found out;
  for (const RangeDependent& e : kept) {
    if (model::ranges_intersect(e.range, area)) out.emplace_back(e.dependent.row, e.dependent.col);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void expect_as_scanned(const SheetDependents& index, const std::vector<RangeDependent>& kept, std::mt19937& rng) {
  ASSERT_EQ(index.size(), kept.size());
  for (int probe = 0; probe < 300; ++probe) {
    const uint32_t row = rng() % 5'000;
    const uint32_t col = rng() % 12;
    Found got;
    index.for_each_containing(row, col, [&](const RangeDependent& e) {
      got.emplace_back(e.dependent.row, e.dependent.col);
    });
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, scan(kept, CellRange{{row, col}, {row, col}})) << row << "," << col;
    const CellRange area{{row, col}, {row + static_cast<uint32_t>(rng() % 40), col + static_cast<uint32_t>(rng() % 3)}};
    got.clear();
    index.for_each_intersecting(area, [&](const RangeDependent& e) { got.emplace_back(e.dependent.row, e.dependent.col); });
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, scan(kept, area)) << row << "," << col;
  }
}

TEST(FilledRangeIndex, RunsOfFormulasReadingOneRangeAnswerAsAScan) {
  // Per row r of a filled block, what the formulas of each column read.
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, CellRange>> reads;  // (column, range) read on every row
    uint32_t rows;
    uint32_t every;  // a formula on every `every`-th row
  } cases[] = {
      {"a lookup table over four blocks", {{4, CellRange{{1, 0}, {4'000, 2}}}}, 3'000, 1},
      {"one fixed cell", {{3, CellRange{{0, 1}, {0, 1}}}}, 2'500, 1},
      {"two tables read by one column", {{4, CellRange{{1, 0}, {4'000, 2}}}, {4, CellRange{{0, 6}, {90, 7}}}}, 1'500, 1},
      {"two columns reading one table", {{4, CellRange{{1, 0}, {4'000, 2}}}, {6, CellRange{{1, 0}, {4'000, 2}}}},
       1'500, 1},
      {"rows with gaps", {{5, CellRange{{10, 1}, {20, 1}}}}, 3'000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    SheetDependents index;
    std::vector<RangeDependent> all;
    for (uint32_t r = 0; r < c.rows; r += c.every) {
      for (const auto& [col, range] : c.reads) {
        all.push_back(RangeDependent{range, CellKey{0, r, col}});
        index.reserve_bulk(range);
      }
    }
    index.begin_bulk();
    for (const RangeDependent& e : all) index.add(e.range, e.dependent);
    index.finish_bulk();
    expect_as_scanned(index, all, rng);
    // Removed: the first, the last, one inside, and a stretch; then some
    // filed again, one by one.
    std::vector<bool> gone(all.size(), false);
    const size_t picks[] = {0, all.size() - 1, all.size() / 2, all.size() / 3};
    for (size_t at : picks) gone[at] = true;
    for (size_t at = all.size() / 4; at < all.size() / 4 + 50 && at < all.size(); ++at) gone[at] = true;
    for (size_t i = 0; i < all.size(); ++i) {
      if (gone[i]) index.remove(all[i].range, all[i].dependent);
    }
    std::vector<RangeDependent> kept;
    for (size_t i = 0; i < all.size(); ++i) {
      if (!gone[i]) kept.push_back(all[i]);
    }
    expect_as_scanned(index, kept, rng);
    for (size_t i = all.size() / 4; i < all.size() / 4 + 10 && i < all.size(); ++i) {
      index.add(all[i].range, all[i].dependent);
      kept.push_back(all[i]);
    }
    expect_as_scanned(index, kept, rng);
    for (const RangeDependent& e : kept) index.remove(e.range, e.dependent);
    EXPECT_EQ(index.size(), 0u);
    expect_as_scanned(index, {}, rng);
  }
}

}  // namespace
}  // namespace cmx::formula
