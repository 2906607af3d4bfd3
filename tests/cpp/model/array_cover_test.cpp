// The cover index answers which array formula fills a cell, short ranges and
// ranges down whole blocks of rows alike, reads ranges as they shrink, and
// stays current through every write, copy and move of the ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "model/array_cover.h"
#include "model/workbook.h"

namespace cmx::model {
namespace {

CellRange rect(uint32_t r1, uint32_t c1, uint32_t r2, uint32_t c2) {
  return CellRange{CellRef{r1, c1, false, false}, CellRef{r2, c2, false, false}};
}

TEST(ArrayCover, FindsTheArrayFillingACell) {
  SheetModel sheet;
  sheet.array_ranges.insert_or_assign({0, 2}, rect(0, 2, 4, 2));        // C1:C5
  sheet.array_ranges.insert_or_assign({10, 0}, rect(10, 0, 11, 3));      // A11:D12
  sheet.array_ranges.insert_or_assign({60, 5}, rect(60, 5, 400, 5));     // F61:F401, across blocks of rows
  sheet.array_ranges.insert_or_assign({127, 6}, rect(127, 6, 128, 6));   // G128:G129, across a block edge
  struct Case {
    uint32_t row;
    uint32_t col;
    std::optional<CellKey> anchor;
  };
  const Case cases[] = {
      {0, 2, CellKey{0, 2}},   {4, 2, CellKey{0, 2}},     {5, 2, std::nullopt},     {2, 1, std::nullopt},
      {11, 3, CellKey{10, 0}}, {11, 4, std::nullopt},     {9, 0, std::nullopt},     {60, 5, CellKey{60, 5}},
      {255, 5, CellKey{60, 5}}, {400, 5, CellKey{60, 5}}, {401, 5, std::nullopt},   {255, 4, std::nullopt},
      {128, 6, CellKey{127, 6}}, {129, 6, std::nullopt},
  };
  const ArrayCover cover(sheet);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << ":" << c.col);
    const auto found = cover.at(c.row, c.col);
    ASSERT_EQ(found.has_value(), c.anchor.has_value());
    if (c.anchor) EXPECT_EQ(found->first, *c.anchor);
  }
}

TEST(ArrayCover, ReadsARangeThatShrankToItsAnchor) {
  SheetModel sheet;
  sheet.array_ranges.insert_or_assign({0, 0}, rect(0, 0, 9, 0));
  sheet.array_ranges.insert_or_assign({0, 1}, rect(0, 1, 199, 1));
  const ArrayCover cover(sheet);
  ASSERT_TRUE(cover.at(5, 0));
  ASSERT_TRUE(cover.at(150, 1));
  sheet.array_ranges.insert_or_assign({0, 0}, rect(0, 0, 0, 0));
  sheet.array_ranges.insert_or_assign({0, 1}, rect(0, 1, 0, 1));
  EXPECT_FALSE(cover.at(5, 0));
  EXPECT_FALSE(cover.at(150, 1));
  EXPECT_TRUE(cover.at(0, 0));
  EXPECT_TRUE(cover.at(0, 1));
}

// What a lookup over every range finds: the first covering range by
// anchor among those under 64 rows tall, else the first of the taller ones.
std::optional<CellKey> covering_by_walk(const ArrayRanges& ranges, uint32_t row, uint32_t col) {
  std::optional<CellKey> tall;
  for (const auto& [anchor, range] : ranges) {
    if (!range_covers(range, row, col)) continue;
    const uint32_t height = std::max(range.start.row, range.end.row) - std::min(range.start.row, range.end.row);
    if (height < 64) return anchor;
    if (!tall) tall = anchor;
  }
  return tall;
}

// Random writes (one-cell arrays at their anchors and elsewhere, short and
// tall spills, ranges grown, shrunk, erased), copies and moves: every
// lookup answers as a walk over all ranges does, and the anchors of ranges
// past their own cell are exactly those.
TEST(ArrayCover, StaysCurrentThroughWrites) {
  std::mt19937 gen(113);
  auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen); };
  ArrayRanges ranges;
  for (int step = 0; step < 3000; ++step) {
    const CellKey anchor{below(200), below(6)};
    switch (below(8)) {
      case 0:
        ranges.erase(anchor);
        break;
      case 1:
        ranges.insert_or_assign(anchor, one_cell_range(anchor));
        break;
      case 2:
        ranges.emplace(anchor, rect(anchor.row, anchor.col, anchor.row + below(4), anchor.col + below(3)));
        break;
      case 3:
        ranges.insert_or_assign(anchor, rect(anchor.row, anchor.col, anchor.row + 60 + below(150), anchor.col));
        break;
      case 4: {
        const ArrayRanges copy = ranges;
        ranges = copy;
        break;
      }
      case 5: {
        ArrayRanges moved = std::move(ranges);
        ranges = std::move(moved);
        break;
      }
      case 6:
        if (below(50) == 0) ranges.erase_if([&](const auto& entry) { return entry.first.col == anchor.col; });
        break;
      default:
        // A one-cell range away from its anchor, as damaged files hold.
        ranges.insert_or_assign(anchor, rect(anchor.row + 1, anchor.col, anchor.row + 1, anchor.col));
        break;
    }
    if (step % 150 != 0) continue;
    SheetModel sheet;
    sheet.array_ranges = ranges;
    for (const ArrayRanges* view : {&ranges, &sheet.array_ranges}) {
      std::set<CellKey> spanning;
      for (const auto& [key, range] : *view) {
        if (!(range == one_cell_range(key))) spanning.insert(key);
      }
      ASSERT_TRUE(std::ranges::equal(view->spanning_anchors(), spanning)) << "step " << step;
      // An anchor found by its cell is the entry a walk of the map meets.
      for (uint32_t row = 0; row < 201; ++row) {
        for (uint32_t col = 0; col < 7; ++col) {
          const CellKey key{row, col};
          const auto walked = std::find_if(view->begin(), view->end(), [&](const auto& e) { return e.first == key; });
          ASSERT_EQ(view->find(key), walked) << "step " << step << " at " << row << ":" << col;
          ASSERT_EQ(view->contains(key), walked != view->end());
          ASSERT_EQ(view->count(key), walked != view->end() ? 1u : 0u);
          if (walked != view->end()) ASSERT_EQ(view->at(key), walked->second);
        }
      }
      for (uint32_t row = 0; row < 420; ++row) {
        for (uint32_t col = 0; col < 7; ++col) {
          const std::optional<CellKey> walked = covering_by_walk(*view, row, col);
          const auto found = view->covering(row, col);
          ASSERT_EQ(found.has_value(), walked.has_value()) << "step " << step << " at " << row << ":" << col;
          if (walked) ASSERT_EQ(found->first, *walked) << "step " << step << " at " << row << ":" << col;
          size_t met = 0;
          view->each_covering(row, col, [&](const ArrayRanges::Anchored& entry) {
            ++met;
            EXPECT_TRUE(range_covers(entry.second, row, col));
          });
          const auto covers = std::count_if(view->begin(), view->end(),
                                            [&](const auto& entry) { return range_covers(entry.second, row, col); });
          ASSERT_EQ(met, static_cast<size_t>(covers)) << "step " << step << " at " << row << ":" << col;
        }
      }
    }
  }
}

}  // namespace
}  // namespace cmx::model
