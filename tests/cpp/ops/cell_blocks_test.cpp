// SetCellBlock: a rectangle replaced in one step, its inverse listing only
// what the range held, and the cell writes it amounts to.
#include <gtest/gtest.h>

#include <memory>

#include "ops/apply.h"
#include "ops/cell_blocks.h"

namespace cmx::ops {
namespace cell_blocks_test {

using model::CellKey;
using model::SheetCell;

// Exercises a step that replaces a whole rectangle of cells, first by applying it to one-sheet
// workbooks and then by spelling it out as single-cell writes. The small builders make cells,
// ranges, steps and workbooks. The tests pass these to the ops and compare entire workbooks or
// write lists, so a stray change outside the rectangle also shows. Keys are zero-based row and
// column, so {1, 1} is B2.
SheetCell number(double value) { return SheetCell{model::CellValue::number(value), std::nullopt, std::nullopt}; }
SheetCell styled(uint32_t style) { return SheetCell{model::CellValue(), std::nullopt, style}; }
model::CellRange range(const char* text) { return model::parse_range(text).value(); }

// The sheet is fixed at 0, and a test that needs another one sets the field afterwards. The list
// sits behind a shared pointer to const, so copies of a step share one list that none of them can
// alter.
SetCellBlock block(const char* area, BlockCells cells) {
  return SetCellBlock{0, range(area), std::make_shared<const BlockCells>(std::move(cells))};
}

// Writes straight into the cell map instead of going through an op, so the starting state doesn't
// depend on the code under test. An empty record passed here would be stored as given.
model::WorkbookModel one_sheet(BlockCells cells) {
  model::WorkbookModel model;
  model.sheets.resize(1);
  model.sheets[0].name = "S";
  for (auto& [key, cell] : cells) model.sheets[0].cells[key] = cell;
  return model;
}

TEST(SetCellBlock, ReplacesTheRangeAndItsInverseListsOnlyWhatItHeld) {
  // Carries a value, a formula and a style together, so an inverse that dropped one of them would
  // fail the comparison.
  SheetCell formula{model::CellValue::number(3), std::string("A1+2"), 4u};
  struct Case {
    const char* name;
    BlockCells before;
    SetCellBlock step;
    BlockCells after;
    BlockCells held;  // the inverse's list
  };
  // In the second case B2:C3 covers rows 1 to 2 and columns 1 to 2. B2 and B3 are held but not
  // listed, so they go; C2 is new and C3 is replaced. D2 shares a row and B5 a column with the
  // block, yet both stay. The inverse lists B2, B3 and C3 but not C2, which was empty.
  const Case cases[] = {
      {"into an empty sheet", {}, block("B2:C3", {{{1, 1}, number(1)}, {{2, 2}, number(2)}}),
       {{{1, 1}, number(1)}, {{2, 2}, number(2)}}, {}},
      {"cells beside the range stay, cells inside go or are replaced",
       {{{0, 0}, number(9)}, {{1, 1}, formula}, {{1, 3}, number(8)}, {{2, 1}, styled(2)}, {{2, 2}, number(7)},
        {{4, 1}, number(6)}},
       block("B2:C3", {{{1, 2}, number(1)}, {{2, 2}, styled(5)}}),
       {{{0, 0}, number(9)}, {{1, 2}, number(1)}, {{1, 3}, number(8)}, {{2, 2}, styled(5)}, {{4, 1}, number(6)}},
       {{{1, 1}, formula}, {{2, 1}, styled(2)}, {{2, 2}, number(7)}}},
      {"an empty record listed stores nothing", {{{0, 0}, number(1)}}, block("A1:A2", {{{0, 0}, SheetCell{}}}), {},
       {{{0, 0}, number(1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::WorkbookModel model = one_sheet(c.before);
    const model::WorkbookModel before = model;
    auto inverse = apply_op(model, c.step);
    ASSERT_TRUE(inverse.has_value());
    EXPECT_TRUE(model::workbook_eq(model, one_sheet(c.after)));
    ASSERT_EQ(inverse->size(), 1u);
    const auto& back = std::get<SetCellBlock>(inverse->front());
    // The inverse must cover the full range even when its list is empty: in the first case that is
    // what clears the two cells the step wrote.
    EXPECT_EQ(back.range, c.step.range);
    // Compares the lists themselves, not the pointers, and in order: the held cells are expected
    // row by row.
    EXPECT_EQ(*back.cells, c.held);
    // The inverse puts back exactly what was there, and gives the step again.
    auto again = apply_op(model, inverse->front());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(model::workbook_eq(model, before));
    ASSERT_TRUE(apply_op(model, again->front()).has_value());
    EXPECT_TRUE(model::workbook_eq(model, one_sheet(c.after)));
  }
}

TEST(SetCellBlock, RefusesAMissingSheetAndARenamedTableHeaderChangingNothing) {
  model::WorkbookModel model = one_sheet({{{1, 1}, SheetCell{model::CellValue::text("Region"), std::nullopt,
                                                             std::nullopt}}});
  // The header row is the first row of B2:B5, so the text Region stored at {1, 1} is the cell the
  // table depends on.
  model.tables.push_back({"Sales", {"Region"}, range("B2:B5"), 0, 1, 0});
  const model::WorkbookModel before = model;
  SetCellBlock elsewhere = block("A1:A2", {{{0, 0}, number(1)}});
  // The workbook has one sheet, so index 1 is the first one that doesn't exist.
  elsewhere.sheet = 1;
  EXPECT_EQ(apply_op(model, elsewhere).error(), OpsError::sheet_not_found(1));
  // Clearing the header is renaming it; writing over the body is not.
  EXPECT_EQ(apply_op(model, block("A1:C3", {{{2, 1}, number(1)}})).error(),
            OpsError::table_header_not_renamable(model::CellRef{1, 1, false, false}, "Region", "Sales"));
  EXPECT_TRUE(model::workbook_eq(model, before));
  // B3:C4 starts one row below the header, so the same write to {2, 1} that was refused as part of
  // A1:C3 is accepted.
  EXPECT_TRUE(apply_op(model, block("B3:C4", {{{2, 1}, number(1)}})).has_value());
}

TEST(SetCellBlock, SpelledOutAsCellWrites) {
  const SetCellBlock step = block("A1:B2", {{{0, 1}, number(1)}, {{1, 0}, number(2)}});
  auto cells_of = [](const Batch& writes) {
    std::vector<std::pair<CellKey, SheetCell>> out;
    for (const WorkbookOp& op : writes) {
      // std::get throws on another kind of op, so this also checks that the expansion yields
      // nothing but SetCell.
      const auto& set = std::get<SetCell>(op);
      out.emplace_back(CellKey{set.address.cell.row, set.address.cell.col}, set.cell);
    }
    return out;
  };
  // Without a sheet every cell of the range is written; against one, only
  // the cells it holds are emptied.
  EXPECT_EQ(cells_of(cell_writes_of_block(step, nullptr)),
            (BlockCells{{{0, 0}, {}}, {{0, 1}, number(1)}, {{1, 0}, number(2)}, {{1, 1}, {}}}));
  // B2 is not held, so no write is needed to empty it, and C1 lies outside A1:B2. That leaves
  // three writes: A1 emptied, B1 and A2 set.
  const model::WorkbookModel model = one_sheet({{{0, 0}, number(5)}, {{0, 1}, number(6)}, {{0, 2}, number(7)}});
  EXPECT_EQ(cells_of(cell_writes_of_block(step, &model.sheets[0])),
            (BlockCells{{{0, 0}, {}}, {{0, 1}, number(1)}, {{1, 0}, number(2)}}));
  // Cells beside the block's columns, in its rows and below them, are passed by.
  const model::WorkbookModel beside = one_sheet({{{0, 0}, number(5)},
                                                 {{0, 3}, number(6)},
                                                 {{1, 0}, number(7)},
                                                 {{1, 2}, number(8)},
                                                 {{1, 3}, number(9)},
                                                 {{2, 1}, number(10)}});
  // The block covers rows 0 to 1 and columns 1 to 2. Of the six cells held only C2 falls inside,
  // so it alone is emptied, after the write to B1.
  EXPECT_EQ(cells_of(cell_writes_of_block(block("B1:C2", {{{0, 1}, number(1)}}), &beside.sheets[0])),
            (BlockCells{{{0, 1}, number(1)}, {{1, 2}, {}}}));
  const Batch mixed = expand_cell_blocks({SetColumnWidth{0, 1, 5.0}, step}, &model);
  // One column width, passed through in its place, plus the three writes the block comes to
  // against this sheet.
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<SetColumnWidth>(mixed[0]));
  EXPECT_FALSE(holds_cell_block(mixed));
}

}  // namespace cell_blocks_test
}  // namespace cmx::ops
