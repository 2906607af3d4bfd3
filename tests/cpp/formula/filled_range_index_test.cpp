// The range index over formulas filled down a column that read one range (a
// lookup's table, a fixed cell), or a range that moves down with them (the
// cell beside, a window above, a running total): filed in bulk, a run of them
// takes one entry per block, and every answer stays that of a full scan,
// after removals at the top, inside and at the bottom of a run and cells
// filed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "formula/graph/engine_state.h"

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

// Removes the entries marked gone, files the first `refiled` of them again
// one by one, then removes the rest: every answer stays a scan's.
void remove_and_refile(SheetDependents& index, const std::vector<RangeDependent>& all, const std::vector<bool>& gone,
                       size_t refile_from, size_t refiled, std::mt19937& rng) {
  for (size_t i = 0; i < all.size(); ++i) {
    if (gone[i]) index.remove(all[i].range, all[i].dependent);
  }
  std::vector<RangeDependent> kept;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!gone[i]) kept.push_back(all[i]);
  }
  expect_as_scanned(index, kept, rng);
  for (size_t i = refile_from; i < refile_from + refiled && i < all.size(); ++i) {
    index.add(all[i].range, all[i].dependent);
    kept.push_back(all[i]);
  }
  expect_as_scanned(index, kept, rng);
  for (const RangeDependent& e : kept) index.remove(e.range, e.dependent);
  EXPECT_EQ(index.size(), 0u);
  expect_as_scanned(index, {}, rng);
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
    remove_and_refile(index, all, gone, all.size() / 4, 10, rng);
  }
}

TEST(FilledRangeIndex, RunsOfFormulasReadingMovingRangesAnswerAsAScan) {
  // A column of formulas filled down, each reading a range that moves a
  // row down per cell at its start, its end or both, filed as one run.
  const struct {
    const char* name;
    CellRange first;  // what the run's first cell reads
    bool start_moves;
    bool end_moves;
    uint32_t first_row;
    uint32_t cells;
    bool bulk;
  } cases[] = {
      {"the cell beside each row", CellRange{{0, 1}, {0, 1}}, true, true, 0, 4'000, true},
      {"a window of ten rows ending at the row", CellRange{{0, 2}, {9, 3}}, true, true, 9, 3'000, true},
      {"a running total from the top", CellRange{{0, 0}, {0, 0}}, false, true, 0, 2'500, true},
      {"the rows from the row to a fixed end", CellRange{{5, 1}, {4'500, 1}}, true, false, 5, 3'000, true},
      {"a short run filed one by one", CellRange{{3, 0}, {4, 2}}, true, true, 100, 300, false},
      {"a run longer than a collected entry holds", CellRange{{0, 1}, {2, 1}}, true, true, 0, 4'900, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    std::vector<RangeDependent> all;
    for (uint32_t k = 0; k < c.cells; ++k) {
      CellRange r = c.first;
      if (c.start_moves) r.start.row += k;
      if (c.end_moves) r.end.row += k;
      all.push_back(RangeDependent{r, CellKey{0, c.first_row + k, 6}});
    }
    SheetDependents index;
    if (c.bulk) index.begin_bulk();
    index.add_run(c.first, all.front().dependent, c.cells - 1, c.start_moves, c.end_moves);
    // A fixed range read beside the run, cell by cell.
    for (uint32_t k = 0; k < 40; ++k) {
      all.push_back(RangeDependent{CellRange{{20, 0}, {60, 1}}, CellKey{0, k, 8}});
      index.add(all.back().range, all.back().dependent);
    }
    if (c.bulk) index.finish_bulk();
    expect_as_scanned(index, all, rng);
    // Removed inside the run, at its ends, and a stretch; then some filed
    // again one by one; then the rest.
    std::vector<bool> gone(all.size(), false);
    for (size_t at : {size_t{0}, size_t{c.cells - 1}, size_t{c.cells / 2}, size_t{c.cells / 3}}) gone[at] = true;
    for (size_t at = c.cells / 4; at < c.cells / 4 + 30; ++at) gone[at] = true;
    remove_and_refile(index, all, gone, c.cells / 4, 10, rng);
  }
}

TEST(FilledRangeIndex, ACallerThatMetARunOfFormulasOverOneRangeMeetsItOnce) {
  // A hundred formulas down a column total A1:A50; each cell of the range
  // meets them all, unless the caller says it met that run already. Fewer
  // formulas than a shared entry stands for are met each time.
  for (const uint32_t formulas : {100u, SheetDependents::kSharedEntryCells - 1}) {
    SCOPED_TRACE(formulas);
    SheetDependents index;
    index.begin_bulk();
    for (uint32_t r = 0; r < formulas; ++r) index.add(CellRange{{0, 0}, {49, 0}}, CellKey{0, r, 3});
    index.finish_bulk();
    std::vector<SheetDependents::SharedEntry> met;
    size_t once = 0;
    size_t every = 0;
    for (uint32_t row = 0; row < 60; ++row) {
      index.for_each_containing(
          row, 0, [&](const RangeDependent&) { ++once; },
          [&](const SheetDependents::SharedEntry& entry) {
            if (std::find(met.begin(), met.end(), entry) != met.end()) return false;
            met.push_back(entry);
            return true;
          });
      index.for_each_containing(row, 0, [&](const RangeDependent&) { ++every; });
    }
    EXPECT_EQ(every, 50u * formulas);
    EXPECT_EQ(once, formulas >= SheetDependents::kSharedEntryCells ? formulas : 50u * formulas);
  }
}

}  // namespace
}  // namespace cmx::formula
