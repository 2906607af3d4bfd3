// The cover index answers which array formula fills a cell, short ranges and
// ranges down whole blocks of rows alike, and reads ranges as they shrink.
#include <gtest/gtest.h>

#include <optional>

#include "model/array_cover.h"
#include "model/workbook.h"

namespace cmx::model {
namespace {

CellRange rect(uint32_t r1, uint32_t c1, uint32_t r2, uint32_t c2) {
  return CellRange{CellRef{r1, c1, false, false}, CellRef{r2, c2, false, false}};
}

TEST(ArrayCover, FindsTheArrayFillingACell) {
  SheetModel sheet;
  sheet.array_ranges[{0, 2}] = rect(0, 2, 4, 2);        // C1:C5
  sheet.array_ranges[{10, 0}] = rect(10, 0, 11, 3);      // A11:D12
  sheet.array_ranges[{60, 5}] = rect(60, 5, 400, 5);     // F61:F401, across blocks of rows
  sheet.array_ranges[{127, 6}] = rect(127, 6, 128, 6);   // G128:G129, across a block edge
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
    const auto* found = cover.at(c.row, c.col);
    ASSERT_EQ(found != nullptr, c.anchor.has_value());
    if (c.anchor) EXPECT_EQ(found->first, *c.anchor);
  }
}

TEST(ArrayCover, ReadsARangeThatShrankToItsAnchor) {
  SheetModel sheet;
  sheet.array_ranges[{0, 0}] = rect(0, 0, 9, 0);
  sheet.array_ranges[{0, 1}] = rect(0, 1, 199, 1);
  const ArrayCover cover(sheet);
  ASSERT_NE(cover.at(5, 0), nullptr);
  ASSERT_NE(cover.at(150, 1), nullptr);
  sheet.array_ranges[{0, 0}] = rect(0, 0, 0, 0);
  sheet.array_ranges[{0, 1}] = rect(0, 1, 0, 1);
  EXPECT_EQ(cover.at(5, 0), nullptr);
  EXPECT_EQ(cover.at(150, 1), nullptr);
  EXPECT_NE(cover.at(0, 0), nullptr);
  EXPECT_NE(cover.at(0, 1), nullptr);
}

}  // namespace
}  // namespace cmx::model
