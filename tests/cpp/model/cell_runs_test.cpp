// Walks over runs of rows of several cell maps at once, against one walk of each map on the calling thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "model/cell_runs.h"

namespace cmx::model {
namespace {

struct Walked {
  size_t map;
  std::vector<CellKey> keys;
};

// Every map's runs, as the keys each walked: on one thread each map is one
// run; on several, the runs of a map must hold its keys once each, in
// order, and start at a row's first cell.
std::vector<std::vector<Walked>> walk(const std::vector<const CellMap*>& maps, const char* threads,
                                      size_t threaded_from) {
  ::setenv("CINDERMANTLE_THREADS", threads, 1);
  auto runs = walk_maps_row_runs(maps, threaded_from, [&](size_t map, CellMap::const_iterator from,
                                                          CellMap::const_iterator to) {
    Walked out{map, {}};
    for (; from != to; ++from) out.keys.push_back(from->first);
    return out;
  });
  ::unsetenv("CINDERMANTLE_THREADS");
  return runs;
}

TEST(CellRuns, RunsOfManyMapsCoverEachMapInOrderOnAnyCountOfThreads) {
  std::mt19937 random(31);
  for (int round = 0; round < 40; ++round) {
    // Maps of every size, some empty, one far bigger than the rest.
    std::vector<CellMap> cells(1 + random() % 9);
    for (CellMap& map : cells) {
      const uint32_t rows = random() % 4 == 0 ? 0 : 1 + random() % (random() % 5 == 0 ? 5000 : 300);
      for (uint32_t r = 0; r < rows; r += 1 + random() % 3) {
        for (uint32_t c = random() % 3; c < 6; c += 1 + random() % 3) map[CellKey{r, c}] = SheetCell{};
      }
    }
    std::vector<const CellMap*> maps;
    for (const CellMap& map : cells) maps.push_back(&map);
    SCOPED_TRACE(round);
    const auto alone = walk(maps, "4", SIZE_MAX);
    ASSERT_EQ(alone.size(), maps.size());
    size_t split = 0;
    for (const char* threads : {"1", "2", "4", "7"}) {
      const auto side_by_side = walk(maps, threads, 1);
      ASSERT_EQ(side_by_side.size(), maps.size()) << threads;
      for (size_t m = 0; m < maps.size(); ++m) {
        ASSERT_EQ(alone[m].size(), 1u);
        ASSERT_GE(side_by_side[m].size(), 1u) << threads;
        std::vector<CellKey> joined;
        for (size_t r = 0; r < side_by_side[m].size(); ++r) {
          const Walked& run = side_by_side[m][r];
          EXPECT_EQ(run.map, m) << threads;
          // A run after the first starts a row the run before did not reach.
          if (r > 0 && !run.keys.empty() && !joined.empty()) EXPECT_GT(run.keys.front().row, joined.back().row);
          joined.insert(joined.end(), run.keys.begin(), run.keys.end());
        }
        EXPECT_EQ(joined, alone[m][0].keys) << threads << " map " << m;
        if (side_by_side[m].size() > 1) ++split;
      }
    }
    // Past one thread, a map of many rows is walked in several runs.
    size_t tall = 0;
    for (const CellMap& map : cells) tall += map.size() > 2000 ? 1 : 0;
    if (tall > 0) EXPECT_GT(split, 0u);
  }
}

// The count of threads comes from the cells of all the maps together: maps
// each below the mark are cut into runs once together they reach it.
TEST(CellRuns, ManySmallMapsTogetherPastTheMarkAreCut) {
  std::vector<CellMap> cells(6);
  for (CellMap& map : cells) {
    for (uint32_t r = 0; r < 400; ++r) map[CellKey{r, 0}] = SheetCell{};
  }
  std::vector<const CellMap*> maps;
  for (const CellMap& map : cells) maps.push_back(&map);
  const auto below = walk(maps, "4", 2401);
  const auto past = walk(maps, "4", 2400);
  for (size_t m = 0; m < maps.size(); ++m) {
    EXPECT_EQ(below[m].size(), 1u);
    EXPECT_GT(past[m].size(), 1u);
  }
  // A single map past the mark is cut the same way, and no cell is lost.
  ::setenv("CINDERMANTLE_THREADS", "4", 1);
  const auto runs = walk_row_runs(cells[0], 1, [](CellMap::const_iterator from, CellMap::const_iterator to) {
    return static_cast<size_t>(std::distance(from, to));
  });
  ::unsetenv("CINDERMANTLE_THREADS");
  EXPECT_GT(runs.size(), past[0].size());
  size_t walked = 0;
  for (const size_t run : runs) walked += run;
  EXPECT_EQ(walked, cells[0].size());
}

}  // namespace
}  // namespace cmx::model
