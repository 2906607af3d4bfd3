// Array-function results spilled by recalculation: their areas, their
// update after an edit of what they read, and cells that read the spill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/graph/engine_state.h"
#include "formula/recalc/recalc.h"
#include "model/cell_source.h"
#include "model/sheet_cells.h"

namespace cmx::formula {
namespace arrays_spill_test {

using model::CellAddress;
using model::CellErrorCode;
using model::CellValue;

model::CellRef ref(std::string_view a1) { return model::parse_cell_ref(a1).value(); }

// A one-sheet workbook driven through recalculation instead of direct evaluation. Cells are stored
// without computed values, so a test must call recalculate_all, or recalculate_after_edit with the
// state it returned, before at or area shows a result.
struct Book {
  model::WorkbookModel model;
  Book() {
    model.sheets.emplace_back();
    model.sheets.back().name = "Sheet1";
  }
  // A formula entered as a spilling array formula: its area starts as its own cell.
  void array_formula(std::string_view a1, std::string_view text) {
    const model::CellRef r = ref(a1);
    model::set_sheet_cell(model.sheets[0], r.row, r.col,
                          model::SheetCell{CellValue(), SharedString(text), {}});
    // The range is keyed by its anchor cell, the same key that area looks up. Entering a formula
    // again at that anchor resets its area to the single cell.
    model.sheets[0].array_ranges.insert_or_assign({r.row, r.col}, model::CellRange{r, r});
  }
  // An ordinary formula gets no entry in array_ranges, which is what separates it from
  // array_formula.
  void formula(std::string_view a1, std::string_view text) {
    const model::CellRef r = ref(a1);
    model::set_sheet_cell(model.sheets[0], r.row, r.col,
                          model::SheetCell{CellValue(), SharedString(text), {}});
  }
  // The new cell carries no formula, so writing over a formula cell replaces it with a plain
  // value.
  void value(std::string_view a1, CellValue v) {
    const model::CellRef r = ref(a1);
    model::set_sheet_cell(model.sheets[0], r.row, r.col, model::SheetCell{std::move(v), {}, {}});
  }
  CellValue at(std::string_view a1) const { return model::model_cell_value(model, 0, ref(a1)); }
  // This finds a range by its anchor alone; asking for another cell inside a spill does not find
  // it.
  std::string area(std::string_view a1) const {
    const model::CellRef r = ref(a1);
    return model::format_range(model.sheets[0].array_ranges.at({r.row, r.col}));
  }
};

// The area is checked in full, while cells samples just a few positions of it.
struct SpillCase {
  std::string_view formula;
  std::string_view area;
  std::vector<std::pair<std::string_view, CellValue>> cells;
};

TEST(ArraySpill, ResultsFillTheirAreas) {
  const SpillCase cases[] = {
      {"SEQUENCE(2,3)", "D1:F2", {{"D1", CellValue::number(1)}, {"F2", CellValue::number(6)}}},
      {"MAP(A1:A3,LAMBDA(v,v*2))", "D1:D3", {{"D1", CellValue::number(2)}, {"D3", CellValue::number(6)}}},
      {"LET(r,A1:A3,TRANSPOSE(r))", "D1:F1", {{"E1", CellValue::number(2)}, {"F1", CellValue::number(3)}}},
      {"IF(A1:A3>1,A1:A3,\"-\")", "D1:D3", {{"D1", CellValue::text("-")}, {"D2", CellValue::number(2)}}},
      {"INDEX(A1:B3,0,2)", "D1:D3", {{"D1", CellValue::number(10)}, {"D3", CellValue::number(30)}}},
      {"SCAN(0,A1:A3,LAMBDA(a,b,a+b))", "D1:D3", {{"D3", CellValue::number(6)}}},
      {"BYROW(A1:B3,LAMBDA(r,SUM(r)))", "D1:D3", {{"D1", CellValue::number(11)}, {"D3", CellValue::number(33)}}},
      {"REDUCE(0,A1:A3,LAMBDA(a,b,a+b))", "D1", {{"D1", CellValue::number(6)}}},
      {"LAMBDA(v,v)", "D1", {{"D1", CellValue::error(CellErrorCode::Value)}}},
  };
  for (const SpillCase& c : cases) {
    SCOPED_TRACE(std::string(c.formula));
    // A new book for each case keeps one spill from blocking or feeding the next. The inputs lie
    // in columns A and B, clear of the area that grows from D1.
    Book book;
    for (int i = 1; i <= 3; ++i) {
      book.value("A" + std::to_string(i), CellValue::number(i));
      book.value("B" + std::to_string(i), CellValue::number(i * 10));
    }
    book.array_formula("D1", c.formula);
    recalculate_all(book.model, std::nullopt);
    EXPECT_EQ(book.area("D1"), c.area);
    for (const auto& [a1, want] : c.cells) EXPECT_EQ(book.at(a1), want) << a1;
  }
}

TEST(ArraySpill, FollowsEditsAndFeedsReaders) {
  Book book;
  book.value("A1", CellValue::number(2));
  book.array_formula("C1", "SEQUENCE(A1)");
  book.formula("E1", "SUM(ANCHORARRAY(C1))");
  // E1 follows the spill through its anchor and E2 through a fixed range wider than the spill, so
  // the two readers depend on C1 in different ways.
  book.formula("E2", "LET(n,C1:C5,COUNT(n))");
  // The returned state is kept because the later recalculations after an edit work from it.
  auto [state, first] = recalculate_all(book.model, std::nullopt);
  EXPECT_EQ(book.area("C1"), "C1:C2");
  EXPECT_EQ(book.at("E1"), CellValue::number(3));
  EXPECT_EQ(book.at("E2"), CellValue::number(2));

  // A longer sequence spills further; its readers follow.
  book.value("A1", CellValue::number(4));
  // Just A1 is named as edited. C1, the cells it newly fills and both readers have to be reached
  // from there: E1 goes from 1+2 = 3 to 1+2+3+4 = 10.
  recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A1")}}, std::nullopt);
  EXPECT_EQ(book.area("C1"), "C1:C4");
  EXPECT_EQ(book.at("C4"), CellValue::number(4));
  EXPECT_EQ(book.at("E1"), CellValue::number(10));
  EXPECT_EQ(book.at("E2"), CellValue::number(4));

  // A shorter one clears what it no longer covers.
  book.value("A1", CellValue::number(2));
  recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A1")}}, std::nullopt);
  EXPECT_EQ(book.area("C1"), "C1:C2");
  EXPECT_EQ(book.at("C2"), CellValue::number(2));
  // C3 held 3 from the longer spill. It must be empty again, or E2 and other readers of the range
  // would count a stale value.
  EXPECT_EQ(book.at("C3"), CellValue());
  EXPECT_EQ(book.at("E1"), CellValue::number(3));
}

// The result needs A1:A3, but A3 holds a typed value. The anchor then shows #SPILL! and the typed
// 7 is left as it was.
TEST(ArraySpill, BlockedSpill) {
  Book book;
  book.array_formula("A1", "MAKEARRAY(3,1,LAMBDA(r,c,r))");
  book.value("A3", CellValue::number(7));
  recalculate_all(book.model, std::nullopt);
  EXPECT_EQ(book.at("A1"), CellValue::error(CellErrorCode::Spill));
  EXPECT_EQ(book.at("A3"), CellValue::number(7));
}

}  // namespace arrays_spill_test
}  // namespace cmx::formula
