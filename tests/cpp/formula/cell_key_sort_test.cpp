// Sorting a recalculation's cell lists, on one thread and on several, against plain sorts of the same lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "formula/recalc/cell_key_sort.h"

namespace cmx::formula {
namespace {

// Lists as spills store them: runs of an area's cells row by row, areas
// stored again, and a few keys past the grid that do not pack.
std::vector<CellKey> stores(std::mt19937& random, size_t areas) {
  std::vector<CellKey> out;
  for (size_t a = 0; a < areas; ++a) {
    const uint32_t sheet = random() % 3;
    const uint32_t row = random() % 5000;
    const uint32_t col = random() % 12;
    const uint32_t rows = 1 + random() % 40;
    const uint32_t cols = 1 + random() % 3;
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < cols; ++c) out.push_back(CellKey{sheet, row + r, col + c});
    }
  }
  if (random() % 4 == 0) out.push_back(CellKey{1, model::MAX_ROWS + 3, 2});
  return out;
}

// Of each cell, its last place, latest first: what a walk from the back
// that keeps the first sight of each cell gives.
std::vector<std::pair<CellKey, uint32_t>> walked_back(const std::vector<CellKey>& keys) {
  std::vector<std::pair<CellKey, uint32_t>> out;
  std::set<CellKey> seen;
  for (size_t j = keys.size(); j-- > 0;) {
    if (seen.insert(keys[j]).second) out.emplace_back(keys[j], static_cast<uint32_t>(j));
  }
  return out;
}

TEST(CellKeySort, LastPlacesAndSortedKeysAlikeOnOneThreadAndOnMany) {
  std::mt19937 random(5);
  for (int round = 0; round < 12; ++round) {
    // Past the length from which a list sorts in runs side by side.
    const std::vector<CellKey> keys = stores(random, round % 3 == 0 ? 2 + random() % 20 : 2000 + random() % 3000);
    std::vector<CellKey> ascending = keys;
    std::sort(ascending.begin(), ascending.end());
    const auto back = walked_back(keys);
    SCOPED_TRACE(round);
    for (const char* threads : {"1", "2", "4"}) {
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      const auto last = last_places(keys.size(), [&](size_t j) { return keys[j]; });
      const std::vector<CellKey> sorted = sorted_keys(keys);
      ::unsetenv("CINDERMANTLE_THREADS");
      EXPECT_EQ(last, back) << threads;
      EXPECT_EQ(sorted, ascending) << threads;
    }
  }
  EXPECT_TRUE(last_places(0, [](size_t) { return CellKey{}; }).empty());
}

// Lists made of `runs` ascending runs, as an order's levels list their
// cells (the levels' columns interleaving by key), with cells that repeat
// across runs and runs of unequal lengths; each as keys and as addresses
// sorts as a plain sort does, on either side of the most runs merged, on
// one thread and on several.
TEST(CellKeySort, ListsOfAFewAscendingRunsSortAsAPlainSort) {
  std::mt19937 random(11);
  for (const size_t runs : {2, 3, 4, 7, 8, 9, 16}) {
    SCOPED_TRACE(runs);
    std::vector<CellKey> keys;
    for (size_t r = 0; r < runs; ++r) {
      const size_t length = 40 + random() % 400;
      std::vector<CellKey> run;
      for (size_t j = 0; j < length; ++j) {
        run.push_back(CellKey{static_cast<uint32_t>(random() % 3), static_cast<uint32_t>(random() % 300),
                              static_cast<uint32_t>(r % 5)});
      }
      std::sort(run.begin(), run.end());
      keys.insert(keys.end(), run.begin(), run.end());
    }
    std::vector<CellKey> ascending = keys;
    std::sort(ascending.begin(), ascending.end());
    // Merged whole on one thread, and in parts of a few items (cut on the
    // longer run of each pair, at items that repeat) on several.
    for (const auto& [threads, part_items] :
         std::vector<std::pair<const char*, size_t>>{{"1", merge_part_items}, {"3", 7}, {"4", 1}, {"2", 64}}) {
      SCOPED_TRACE(threads);
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      const size_t kept = merge_part_items;
      merge_part_items = part_items;
      EXPECT_EQ(sorted_keys(keys), ascending);
      std::vector<model::CellAddress> changed;
      for (const CellKey& k : keys) {
        changed.push_back(model::CellAddress{k.sheet, model::CellRef{k.row, k.col, false, false}});
      }
      sort_changed(changed);
      merge_part_items = kept;
      ::unsetenv("CINDERMANTLE_THREADS");
      ASSERT_EQ(changed.size(), ascending.size());
      for (size_t j = 0; j < changed.size(); ++j) {
        EXPECT_EQ((CellKey{changed[j].sheet, changed[j].cell.row, changed[j].cell.col}), ascending[j]) << j;
      }
    }
  }
}

}  // namespace
}  // namespace cmx::formula
