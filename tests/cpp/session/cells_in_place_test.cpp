// Cell writes staged on a live model: what goes back, what counts as changed, what settles.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <vector>

#include "session/cells_in_place.h"
#include "session/model_copies.h"

namespace cmx::session {
namespace cells_in_place_test {

model::SheetCell number(double v) { return {model::CellValue::number(v), {}, {}}; }
model::SheetCell styled(uint32_t style) { return {model::CellValue(), {}, style}; }

model::WorkbookModel sample() {
  model::WorkbookModel workbook;
  workbook.sheets.resize(2);
  workbook.sheets[0].name = "S";
  workbook.sheets[1].name = "T";
  workbook.sheets[0].cells[{0, 0}] = number(1);
  workbook.sheets[0].cells[{0, 1}] = {model::CellValue::number(2), SharedString("A1*2"), {}};
  workbook.sheets[0].cells[{2, 2}] = styled(3);
  workbook.sheets[0].cells[{5, 0}] = number(7);
  workbook.sheets[1].cells[{0, 0}] = number(4);
  // A row of every other column, so that a key can come between two: the
  // map then holds several nodes, whose records move as keys come and go.
  for (uint32_t col = 0; col < 128; col += 2) workbook.sheets[1].cells[{10, col}] = number(col);
  // A spill from F1 over F1:F3, whose F2 holds its value.
  workbook.sheets[0].cells[{0, 5}] = {model::CellValue::number(1), SharedString("SEQUENCE(3)"), {}};
  workbook.sheets[0].cells[{1, 5}] = number(2);
  workbook.sheets[0].array_ranges.insert_or_assign({0, 5}, model::CellRange{{0, 5}, {2, 5}});
  return workbook;
}

// The first sheet's arrays indexed once, as callers index them.
const model::ArrayCover& sample_cover() {
  static const model::WorkbookModel workbook = sample();
  static const model::ArrayCover cover(workbook.sheets[0]);
  return cover;
}

using Writes = std::function<void(CellsInPlace&)>;

struct Case {
  std::string_view name;
  Writes writes;
  std::vector<model::CellAddress> changed;  // as changed_cells_between sees the settled model
};

model::CellAddress at(uint32_t sheet, uint32_t row, uint32_t col) { return {sheet, model::CellRef{row, col}}; }

const Case kCases[] = {
    // Main path
    {"new cell", [](CellsInPlace& s) { s.write(0, {9, 9}, number(5)); }, {at(0, 9, 9)}},
    {"cleared cell", [](CellsInPlace& s) { s.write(0, {0, 0}, {}); }, {at(0, 0, 0)}},
    {"formula replaced", [](CellsInPlace& s) { s.write(0, {0, 1}, number(2)); }, {at(0, 0, 1)}},
    {"style dropped", [](CellsInPlace& s) { s.write(0, {2, 2}, {}); }, {at(0, 2, 2)}},
    {"two sheets, out of order",
     [](CellsInPlace& s) {
       s.write(1, {0, 0}, number(8));
       s.write(0, {5, 0}, {});
       s.write(0, {0, 0}, number(9));
     },
     {at(0, 0, 0), at(0, 5, 0), at(1, 0, 0)}},
    {"spilled value dropped", [](CellsInPlace& s) { s.drop_spilled_value(0, {1, 5}, sample_cover()); }, {at(0, 1, 5)}},
    // Boundaries: writes that end where they began
    {"same value again", [](CellsInPlace& s) { s.write(0, {0, 0}, number(1)); }, {}},
    {"new cell cleared again",
     [](CellsInPlace& s) {
       s.write(0, {9, 9}, number(5));
       s.write(0, {9, 9}, {});
     },
     {}},
    {"cleared and typed back",
     [](CellsInPlace& s) {
       s.write(0, {0, 0}, {});
       s.write(0, {0, 0}, number(1));
     },
     {}},
    {"new cell put back",
     [](CellsInPlace& s) {
       s.write(0, {9, 9}, number(5));
       s.put_back({{0, 9, 9}});
     },
     {}},
    {"spilled value typed over and put back",
     [](CellsInPlace& s) {
       s.drop_spilled_value(0, {1, 5}, sample_cover());
       s.write(0, {1, 5}, number(2));
       s.put_back({{0, 1, 5}});
     },
     {}},
    {"only the cells named put back",
     [](CellsInPlace& s) {
       s.write(0, {0, 0}, number(9));
       s.write(0, {5, 0}, {});
       s.put_back({{0, 5, 0}, {0, 7, 7}});
     },
     {at(0, 0, 0)}},
    {"anchor is no spilled value", [](CellsInPlace& s) { s.drop_spilled_value(0, {0, 5}, sample_cover()); }, {}},
    {"outside the spill", [](CellsInPlace& s) { s.drop_spilled_value(0, {5, 0}, sample_cover()); }, {}},
    // Records that move after their cell was written: a key added before
    // them, or a cleared cell leaving its node
    {"keys added beside cells written as they were",
     [](CellsInPlace& s) {
       for (uint32_t col : {20u, 22u, 24u, 26u, 60u}) s.write(1, {10, col}, number(col));
       for (uint32_t col : {19u, 21u, 23u, 25u, 59u}) s.write(1, {10, col}, number(5));
     },
     {at(1, 10, 19), at(1, 10, 21), at(1, 10, 23), at(1, 10, 25), at(1, 10, 59)}},
    {"cleared cells before cells written as they were",
     [](CellsInPlace& s) {
       for (uint32_t col : {18u, 20u, 22u, 58u}) s.write(1, {10, col}, {});
       for (uint32_t col : {24u, 26u, 28u, 60u, 62u}) s.write(1, {10, col}, number(col));
     },
     {at(1, 10, 18), at(1, 10, 20), at(1, 10, 22), at(1, 10, 58)}},
};

TEST(CellsInPlace, SettledWritesChangeWhatAModelCopyWould) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    model::WorkbookModel live = sample();
    const model::WorkbookModel before = clone_workbook_model(live);
    CellsInPlace staged(live);
    c.writes(staged);
    const std::vector<model::CellAddress> changed = staged.changed();
    EXPECT_EQ(staged.any_change(), !c.changed.empty());
    model::WorkbookModel copy = clone_workbook_model(live);
    staged.settle_copy(copy);
    staged.settle();
    EXPECT_TRUE(workbook_model_eq(copy, live));
    const std::vector<model::CellAddress> expected = changed_cells_between(before.sheets, live.sheets);
    EXPECT_EQ(changed, expected);
    EXPECT_EQ(changed, c.changed);
    for (const model::SheetModel& sheet : live.sheets) {
      for (const auto& [key, cell] : sheet.cells) EXPECT_FALSE(model::is_empty_record(cell)) << key.row << "," << key.col;
    }
  }
}

TEST(CellsInPlace, SettlingWhereTheRecordsWereKeptLeavesWhatSettleDoes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    model::WorkbookModel live = sample();
    CellsInPlace staged(live);
    c.writes(staged);
    model::WorkbookModel copy = clone_workbook_model(live);
    staged.settle_copy(copy);
    staged.settle_where_kept();
    EXPECT_TRUE(workbook_model_eq(copy, live));
  }
}

TEST(CellsInPlace, RefusedWritesPutEveryCellBack) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    model::WorkbookModel live = sample();
    const model::WorkbookModel before = clone_workbook_model(live);
    {
      CellsInPlace staged(live);
      c.writes(staged);
      staged.write(1, {3, 3}, number(6));
    }  // left unsettled, as a refusal or an exception leaves it
    EXPECT_TRUE(workbook_model_eq(before, live));
    EXPECT_TRUE(changed_cells_between(before.sheets, live.sheets).empty());
  }
}

// A cell the staging wrote holds what was typed there, even the value the
// spill showed: a later write replaces it, and the spill stays blocked.
TEST(CellsInPlace, ACellWrittenOverASpillHoldsNoSpilledValue) {
  model::WorkbookModel live = sample();
  const model::ArrayCover cover(live.sheets[0]);
  CellsInPlace staged(live);
  EXPECT_TRUE(staged.holds_spilled_value(0, {1, 5}, cover));
  EXPECT_FALSE(staged.holds_spilled_value(0, {0, 5}, cover));
  staged.drop_spilled_value(0, {1, 5}, cover);
  staged.write(0, {1, 5}, number(2));
  EXPECT_TRUE(model::holds_spilled_value(live.sheets[0], 1, 5, cover));
  EXPECT_FALSE(staged.holds_spilled_value(0, {1, 5}, cover));
  EXPECT_TRUE(staged.changed().empty());
  EXPECT_TRUE(staged.any_change());
}

TEST(CellsInPlace, AnExceptionPutsTheCellsBack) {
  model::WorkbookModel live = sample();
  const model::WorkbookModel before = clone_workbook_model(live);
  try {
    CellsInPlace staged(live);
    staged.write(0, {0, 0}, {});
    staged.write(0, {7, 7}, number(3));
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_TRUE(workbook_model_eq(before, live));
}

}  // namespace cells_in_place_test
}  // namespace cmx::session
