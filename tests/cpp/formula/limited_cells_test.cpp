// The cells a recalculation limited, kept as bits over runs of rows, against plain sets of the same cells through
// random adds, kind changes and removals: every question about one cell or a range answers as the sets do.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "formula/eval/limited_cells.h"

namespace cmx::formula {
namespace {

TEST(LimitedCells, AnswersAsPlainSetsAcrossRowRunsAndColumns) {
  std::mt19937 random(11);
  auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
  // Rows either side of the runs' edges, and columns where a range's next
  // column holds cells above its rows.
  auto any_row = [&] { return pick(3) == 0 ? pick(400) : 64 * (1 + pick(5)) - 1 + pick(3); };
  LimitedCells cells;
  std::set<CellKey> ordinary;
  std::set<CellKey> unchecked;
  for (int step = 0; step < 6'000; ++step) {
    const CellKey k{pick(2), any_row(), pick(5)};
    switch (pick(4)) {
      case 0:
        cells.remove(k);
        ordinary.erase(k);
        unchecked.erase(k);
        break;
      case 1:
        cells.add_unchecked(k);
        ordinary.erase(k);
        unchecked.insert(k);
        break;
      default:
        cells.add(k);
        unchecked.erase(k);
        ordinary.insert(k);
    }
    ASSERT_EQ(cells.empty(), ordinary.empty() && unchecked.empty()) << step;
    const CellKey one{pick(2), any_row(), pick(5)};
    ASSERT_EQ(cells.contains(one), ordinary.contains(one) || unchecked.contains(one)) << step;
    ASSERT_EQ(cells.unchecked(one), unchecked.contains(one)) << step;
    const uint32_t sheet = pick(2);
    uint32_t r0 = any_row();
    uint32_t r1 = any_row();
    uint32_t c0 = pick(5);
    uint32_t c1 = pick(5);
    if (r0 > r1) std::swap(r0, r1);
    if (c0 > c1) std::swap(c0, c1);
    const model::CellRange range{model::CellRef{r0, c0, false, false}, model::CellRef{r1, c1, false, false}};
    auto within = [&](const std::set<CellKey>& set) {
      return std::any_of(set.begin(), set.end(), [&](const CellKey& c) {
        return c.sheet == sheet && c.row >= r0 && c.row <= r1 && c.col >= c0 && c.col <= c1;
      });
    };
    ASSERT_EQ(cells.holds_any(sheet, range), within(ordinary) || within(unchecked))
        << step << " sheet " << sheet << " rows " << r0 << ":" << r1 << " cols " << c0 << ":" << c1;
  }
  std::vector<CellKey> walked;
  cells.for_each([&](const CellKey& k) { walked.push_back(k); });
  std::vector<CellKey> expected;
  for (const std::set<CellKey>* set : {&ordinary, &unchecked}) {
    std::vector<CellKey> part(set->begin(), set->end());
    // Each kind by sheet, column, then row.
    std::sort(part.begin(), part.end(), [](const CellKey& a, const CellKey& b) {
      return std::tie(a.sheet, a.col, a.row) < std::tie(b.sheet, b.col, b.row);
    });
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(walked, expected);
}

}  // namespace
}  // namespace cmx::formula
