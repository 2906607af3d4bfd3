// An order of positions taking positions in and out one at a time holds
// what making it over the positions then picked gives: keys, positions,
// counts, sums, extremes of the ascending places and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "formula/indexes/order_moves.h"
#include "formula/indexes/range_cache.h"

namespace cmx::formula {
namespace {

using model::CellValue;

struct Cell {
  std::optional<double> key;
  CellValue value;
};

// The order made at once over the picked positions, as the criteria make it.
OrderedPositions made(const std::map<uint32_t, Cell>& picked) {
  OrderedPositions order;
  order.base = picked.size();
  std::vector<std::pair<double, uint32_t>> keyed;
  for (const auto& [position, cell] : picked) {
    if (cell.key) keyed.emplace_back(*cell.key, position);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
  });
  std::vector<double> values;
  std::vector<char> is_number;
  for (const auto& [key, position] : keyed) {
    order.keys.push_back(key);
    order.positions.push_back(position);
    const CellValue& v = picked.at(position).value;
    values.push_back(v.is_number() ? v.as_number() : 0.0);
    is_number.push_back(static_cast<char>(v.is_number()));
  }
  for (const auto& [position, cell] : picked) {
    if (!cell.key || !cell.value.is_error()) continue;
    const auto place = static_cast<uint32_t>(
        std::find(order.positions.begin(), order.positions.end(), position) - order.positions.begin());
    order.errors.push_back({position, place, cell.value.as_error()});
  }
  total_order(order, values, is_number);
  return order;
}

std::vector<uint64_t> bits(const std::vector<double>& xs) {
  std::vector<uint64_t> out;
  for (double x : xs) out.push_back(std::bit_cast<uint64_t>(x));
  return out;
}

void expect_same(const OrderedPositions& moved, const OrderedPositions& fresh, const std::string& where) {
  EXPECT_EQ(moved.base, fresh.base) << where;
  EXPECT_EQ(moved.keys, fresh.keys) << where;
  EXPECT_EQ(moved.positions, fresh.positions) << where;
  EXPECT_EQ(moved.numbers, fresh.numbers) << where;
  EXPECT_EQ(moved.plain, fresh.plain) << where;
  EXPECT_EQ(moved.ascending, fresh.ascending) << where;
  EXPECT_EQ(bits(moved.mins), bits(fresh.mins)) << where;
  EXPECT_EQ(bits(moved.maxs), bits(fresh.maxs)) << where;
  // An order never claims exact sums it does not have; where both are
  // exact, or both not, they run over the same places alike.
  if (moved.exact) EXPECT_TRUE(fresh.exact) << where;
  const size_t summed = std::min(moved.sums.size(), fresh.sums.size());
  EXPECT_GE(summed, size_t{moved.ascending} + 1) << where;
  for (size_t k = 0; k < summed; ++k) {
    EXPECT_EQ(std::bit_cast<uint64_t>(moved.sums[k]), std::bit_cast<uint64_t>(fresh.sums[k])) << where << " " << k;
  }
  ASSERT_EQ(moved.errors.size(), fresh.errors.size()) << where;
  for (size_t k = 0; k < moved.errors.size(); ++k) {
    EXPECT_EQ(moved.errors[k].position, fresh.errors[k].position) << where;
    EXPECT_EQ(moved.errors[k].place, fresh.errors[k].place) << where;
  }
  EXPECT_EQ(moved.earliest_error.has_value(), fresh.earliest_error.has_value()) << where;
  if (moved.earliest_error && fresh.earliest_error) {
    EXPECT_EQ(moved.earliest_error->place, fresh.earliest_error->place) << where;
  }
}

TEST(OrderMoves, PositionsMovedOneAtATimeGiveTheOrderMadeAtOnce) {
  // Amounts of each kind: exact quarters, large whole numbers that end
  // exactness when summed, tenths, -0, texts and errors.
  struct Case {
    const char* name;
    std::vector<double> amounts;
    bool errors;
  };
  const std::vector<Case> cases = {
      {"quarters", {0.25, 1.5, -3.75, 12, 0, -0.0}, false},
      {"quarters and errors", {0.25, 7, -2.5}, true},
      {"tenths", {0.1, 0.7, 2.3, -1.9}, false},
      {"large", {0x1p51, 0x1p50, 3, 0.5}, false},
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      std::mt19937 rng(seed);
      constexpr uint32_t kPositions = 160;
      std::vector<Cell> cells(kPositions);
      for (Cell& cell : cells) {
        // Few keys: long runs of equal ones, -0 beside 0.
        const uint32_t roll = rng() % 10;
        if (roll == 0) {
          cell.key = std::nullopt;
        } else if (roll == 1) {
          cell.key = -0.0;
        } else {
          cell.key = static_cast<double>(rng() % 4);
        }
        const uint32_t pick = rng() % 12;
        if (pick == 0) {
          cell.value = CellValue::text("x");
        } else if (pick == 1 && c.errors) {
          cell.value = CellValue::error(model::CellErrorCode::NA);
        } else {
          cell.value = CellValue::number(c.amounts[rng() % c.amounts.size()]);
        }
      }
      std::map<uint32_t, Cell> picked;
      for (uint32_t p = 0; p < kPositions; ++p) {
        if (rng() % 2 == 0) picked.emplace(p, cells[p]);
      }
      OrderedPositions moved = made(picked);
      uint32_t moves = 0;
      for (int step = 0; step < 200; ++step) {
        const uint32_t p = rng() % kPositions;
        const bool joins = !picked.contains(p);
        const OrderedCell cell{p, cells[p].key, cells[p].value};
        if (joins) {
          picked.emplace(p, cells[p]);
        } else {
          picked.erase(p);
        }
        const OrderedPositions fresh = made(picked);
        if (move_ordered_position(moved, cell, joins)) {
          ++moves;
          expect_same(moved, fresh, std::string(c.name) + " " + std::to_string(seed) + " " + std::to_string(step));
        } else {
          // Only folds that are not exact refuse, where the move reaches them.
          EXPECT_FALSE(moved.exact) << c.name << " " << seed << " " << step;
          moved = fresh;
        }
      }
      EXPECT_GT(moves, 100u) << c.name << " " << seed;
    }
  }
}

TEST(OrderMoves, WithoutTotalsOnlyTheOrderMoves) {
  std::map<uint32_t, Cell> picked = {{0, {2.0, {}}}, {3, {1.0, {}}}, {5, {2.0, {}}}, {7, {std::nullopt, {}}}};
  OrderedPositions moved = made(picked);
  moved.numbers.clear();
  moved.plain.clear();
  moved.sums.clear();
  ASSERT_TRUE(move_ordered_position(moved, {4, 2.0, {}}, true));
  ASSERT_TRUE(move_ordered_position(moved, {7, std::nullopt, {}}, false));
  EXPECT_EQ(moved.keys, (std::vector<double>{1, 2, 2, 2}));
  EXPECT_EQ(moved.positions, (std::vector<uint32_t>{3, 0, 4, 5}));
  EXPECT_EQ(moved.base, 4u);
  // A position the order does not hold cannot leave it.
  EXPECT_FALSE(move_ordered_position(moved, {6, 2.0, {}}, false));
  EXPECT_TRUE(moved.numbers.empty());
}

}  // namespace
}  // namespace cmx::formula
