// The stores each formula read after, kept by place, against a plain map:
// formulas filed in order and kept apart, some registered and removed again,
// noted, noted again, forgotten and looked up in a random order that moves
// the table's cursor back and forth; every answer and emptiness agree, it is
// empty once every formula is forgotten, and a cleared record answers 0.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "formula/graph/engine_state.h"
#include "formula/recalc/read_stores.h"

namespace cmx::formula {
namespace {

using Key = std::tuple<uint32_t, uint32_t, uint32_t>;

TEST(ReadStores, AgreesWithAMapOverFiledAndApartFormulas) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t bound) { return static_cast<uint32_t>(rng() % bound); };
    FormulaTable table;
    std::vector<CellKey> cells;
    for (uint32_t sheet = 0; sheet < 3; ++sheet) {
      for (uint32_t row = 1; row < 400; ++row) {
        for (uint32_t col = 0; col < 4; ++col) {
          if (pick(3) == 0) continue;
          cells.push_back(CellKey{sheet, row, col});
          table.set(cells.back(), pick(10));
        }
      }
    }
    // Far past the filing (kept apart), and filed ones removed.
    for (int i = 0; i < 40; ++i) {
      cells.push_back(CellKey{pick(3), 100000 + pick(100000), pick(5)});
      table.set(cells.back(), 1);
    }
    for (int i = 0; i < 40; ++i) table.erase(cells[pick(static_cast<uint32_t>(cells.size()))]);
    ReadStores stores(table);
    std::map<Key, uint32_t> want;
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(stores.empty());
      for (int step = 0; step < 6000; ++step) {
        // Mostly walking down the cells, as turns go; sometimes anywhere.
        const CellKey& k = cells[pick(8) == 0 ? pick(static_cast<uint32_t>(cells.size()))
                                             : static_cast<uint32_t>(step) % cells.size()];
        const Key key{k.sheet, k.row, k.col};
        if (pick(4) == 0) {
          stores.forget(k);
          want.erase(key);
        } else if (pick(2) == 0) {
          const uint32_t noted = 1 + pick(1000);
          stores.note(k, noted);
          want[key] = noted;
        }
        const CellKey& asked = cells[pick(static_cast<uint32_t>(cells.size()))];
        const auto found = want.find(Key{asked.sheet, asked.row, asked.col});
        ASSERT_EQ(stores.find(asked), found == want.end() ? 0u : found->second);
        ASSERT_EQ(stores.find(k), want.contains(key) ? want[key] : 0u);
        ASSERT_EQ(stores.empty(), want.empty());
      }
      // Forgetting every formula, each twice, empties it.
      for (int twice = 0; twice < 2; ++twice) {
        for (size_t i = cells.size(); i-- > 0;) stores.forget(cells[i]);
      }
      ASSERT_TRUE(stores.empty());
      for (const CellKey& k : cells) ASSERT_EQ(stores.find(k), 0u);
      for (size_t i = 0; i < cells.size(); i += 7) stores.note(cells[i], 5);
      ASSERT_FALSE(stores.empty());
      stores.clear();
      want.clear();
      for (const CellKey& k : cells) ASSERT_EQ(stores.find(k), 0u);
    }
  }
}

}  // namespace
}  // namespace cmx::formula
