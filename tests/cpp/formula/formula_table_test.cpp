// The formula table against a plain ordered map: random registrations and
// removals, mostly in ascending order as a sheet is filed and partly out of
// it, over several sheets, with gaps wide enough that a cell past the last
// slot must be kept apart, and cells far ahead of the filing set again once
// it has grown; every lookup, the count and the sorted listing
// agree after each step.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "formula/graph/engine_state.h"

namespace cmx::formula {
namespace {

using Key = std::tuple<uint32_t, uint32_t, uint32_t>;

Key key_of(const CellKey& k) { return {k.sheet, k.row, k.col}; }

TEST(FormulaTable, AgreesWithAnOrderedMap) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t bound) { return static_cast<uint32_t>(rng() % bound); };
    FormulaTable table;
    std::map<Key, uint32_t> want;
    std::vector<CellKey> touched;
    uint32_t row[3] = {0, 0, 0};
    for (int step = 0; step < 3000; ++step) {
      CellKey key;
      const uint32_t how = pick(20);
      if (how == 13 && !touched.empty()) {
        // Far ahead of the filing, which goes on below it and may reach
        // the point where such a cell would fit past the last slot.
        key.sheet = pick(3);
        key.row = row[key.sheet] + 2000 + pick(4000);
        key.col = pick(8);
      } else if (how < 13 || touched.empty()) {
        // Onwards in a sheet: the next cell, a row down, or far down.
        key.sheet = pick(3);
        const uint32_t jump = pick(50) == 0 ? 1000 + pick(100000) : pick(3);
        row[key.sheet] += jump;
        key.row = row[key.sheet];
        key.col = jump == 0 ? pick(4) : pick(8);
      } else if (how < 17) {
        key = touched[pick(static_cast<uint32_t>(touched.size()))];
      } else {
        key = CellKey{pick(4), pick(200), pick(8)};
      }
      touched.push_back(key);
      const uint32_t shape = pick(6) == 0 ? kNoShape : pick(1000);
      table.set(key, shape);
      if (shape == kNoShape) {
        want.erase(key_of(key));
      } else {
        want[key_of(key)] = shape;
      }
      ASSERT_EQ(table.size(), want.size());
      for (const CellKey& k : {key, touched[pick(static_cast<uint32_t>(touched.size()))]}) {
        const auto found = want.find(key_of(k));
        const std::optional<uint32_t> expected =
            found == want.end() ? std::nullopt : std::optional<uint32_t>(found->second);
        ASSERT_EQ(table.find(k), expected) << k.sheet << " " << k.row << " " << k.col;
      }
      if (step % 500 == 499) {
        std::vector<std::pair<Key, uint32_t>> listed;
        for (const auto& [k, shape] : table.sorted()) listed.emplace_back(key_of(k), shape);
        const std::vector<std::pair<Key, uint32_t>> expected(want.begin(), want.end());
        ASSERT_EQ(listed, expected);
      }
    }
  }
}

// A cell kept apart for its distance from the last slot is still found
// there, and only there, once the filing below it has grown enough for such
// a cell to go past the last slot.
TEST(FormulaTable, CellKeptApartIsSetInPlaceWhenTheFilingGrows) {
  FormulaTable table;
  const CellKey far{0, 100000, 2};
  table.set(CellKey{0, 5, 0}, 1);
  table.set(far, 2);
  uint32_t filed = 0;
  for (uint32_t row = 6; row < 40000; row += 4, ++filed) table.set(CellKey{0, row, 1}, 3);
  table.set(far, 4);
  EXPECT_EQ(table.find(far), std::optional<uint32_t>(4));
  EXPECT_EQ(table.size(), filed + 2);
  size_t listed = 0;
  for (const auto& [k, shape] : table.sorted()) listed += k.row == far.row;
  EXPECT_EQ(listed, 1u);
  table.erase(far);
  EXPECT_EQ(table.find(far), std::nullopt);
  EXPECT_EQ(table.size(), filed + 1);
}

// Listed in stretches on a crew, each cell comes once, at its place in key
// order, whatever the count of stretches: over sheets with none between
// them, removed cells left in their slots, and room taken ahead of the
// filing. A cell kept apart leaves the listing to the one walk.
TEST(FormulaTable, ListedInPartsAsInOneWalk) {
  base::JobCrew crew(3);
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    FormulaTable table;
    for (uint32_t sheet : {0u, 2u, 3u}) {
      if (seed != 1) (void)table.make_room(sheet, 500 + rng() % 500);
      for (uint32_t row = 0; row < 300 * sheet + 1; row += 1 + rng() % 3) {
        for (uint32_t col = 0; col < 3; ++col) table.set(CellKey{sheet, row, col}, rng() % 50);
      }
    }
    const std::vector<std::pair<CellKey, uint32_t>> all = table.sorted();
    for (size_t i = 0; i < all.size(); i += 1 + (seed == 3 ? 0 : rng() % 5)) table.erase(all[i].first);
    const std::vector<std::pair<CellKey, uint32_t>> want = table.sorted();
    ASSERT_LT(want.size(), all.size());
    for (size_t parts : {1u, 2u, 7u, 64u, 5000u}) {
      SCOPED_TRACE(parts);
      std::vector<std::pair<CellKey, uint32_t>> listed(want.size(), {CellKey{}, kNoShape});
      std::vector<std::atomic<int>> calls(want.size());
      std::atomic<bool> past{false};
      ASSERT_TRUE(table.for_each_sorted_in_parts(crew, parts, [&](size_t i, const CellKey& k, uint32_t shape) {
        if (i >= listed.size()) {
          past = true;
          return;
        }
        calls[i].fetch_add(1);
        listed[i] = {k, shape};
      }));
      EXPECT_FALSE(past.load());
      EXPECT_EQ(listed, want);
      for (const std::atomic<int>& c : calls) EXPECT_EQ(c.load(), 1);
    }
    table.set(CellKey{3, 0, 9}, 7);  // behind its sheet's last slot: kept apart
    std::atomic<bool> called{false};
    EXPECT_FALSE(table.for_each_sorted_in_parts(crew, 4, [&](size_t, const CellKey&, uint32_t) { called = true; }));
    EXPECT_FALSE(called.load());
  }
}

}  // namespace
}  // namespace cmx::formula
