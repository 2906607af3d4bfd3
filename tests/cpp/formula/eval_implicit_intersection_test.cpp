// Implicit intersection: in a plain formula cell of a stored workbook a range
// where one value is wanted stands for its cell in the formula's own row or
// column. Array-formula cells and formulas typed in this session keep
// reading ranges whole.
#include <gtest/gtest.h>

#include <string>

#include "eval_harness.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/recalc.h"
#include "formula/text/parser.h"

namespace cmx::formula {
namespace eval_implicit_intersection_test {

using namespace testing;

const CellValue kValue = err(CellErrorCode::Value);

// Data!A1:A10 hold 1..10, Data!B1:B10 "r1".."r10", Data!D1:H10 100 × row
// + column; Sheet1 holds the formulas.
struct StoredBook {
  Workbook wb{2};
  StoredBook() {
    wb.model.sheets[1].name = "Data";
    for (int row = 1; row <= 10; ++row) {
      const std::string r = std::to_string(row);
      wb.set(1, "A" + r, num(row));
      wb.set(1, "B" + r, txt("r" + r));
      const char* columns[] = {"D", "E", "F", "G", "H"};
      for (int c = 0; c < 5; ++c) wb.set(1, columns[c] + r, num(100 * row + 4 + c));
    }
    wb.define("Prices", "Data!$A:$A");
    wb.define("Block", "Data!$D$1:$H$10");
  }
  // A typed formula settles its form as it is typed, from the workbook as it
  // stands, as a session does.
  void put(std::string_view a1, std::string_view formula, bool typed = false) {
    const model::CellRef at = model::parse_cell_ref(a1).value();
    model::SheetCell cell{CellValue(), SharedString(formula), std::nullopt};
    cell.typed_formula = typed;
    if (typed) {
      cell.typed_array = typed_formula_reads_as_array(wb.model, 0, at, *parse_formula(formula).value());
    }
    const bool as_array = cell.typed_array;
    model::set_sheet_cell(wb.model.sheets[0], at.row, at.col, std::move(cell));
    if (as_array) model::settle_typed_array_range(wb.model.sheets[0], model::CellKey{at.row, at.col});
  }
  CellValue at(std::string_view a1) {
    return model::model_cell_value(wb.model, 0, model::parse_cell_ref(a1).value());
  }
};

struct Case {
  std::string_view cell;
  std::string_view formula;
  CellValue want;
};

TEST(ImplicitIntersection, PlainCellsOfStoredWorkbooks) {
  StoredBook book;
  const Case cases[] = {
      // A column gives the cell in the formula's own row.
      {"B5", "Data!A1:A10*2", num(10)},
      {"B6", "LEN(Data!B1:B10)", num(2)},
      {"B3", "IF(Data!A1:A10>5,\"big\",\"small\")", txt("small")},
      {"B8", "IF(Data!A1:A10>5,\"big\",\"small\")", txt("big")},
      {"B9", "Data!A:A+0", num(9)},
      {"B7", "Prices", num(7)},
      {"C2", "Prices*Data!A1:A10", num(4)},
      {"B4", "INDEX(Data!A1:B10,0,2)", txt("r4")},
      {"B2", "OFFSET(Data!A1,0,0,10,1)", num(2)},
      {"B10", "INDIRECT(\"Data!A1:A10\")", num(10)},
      {"C1", "SUM(Data!A1:A10)", num(55)},  // a function that takes the range reads it whole
      // Outside the range's rows there is no such cell.
      {"B12", "Data!A1:A10*2", kValue},
      {"B11", "Prices", CellValue::number(0)},  // a whole column has every row; Data!A11 is empty
      // A row gives the cell in the formula's own column.
      {"E1", "Data!D1:H1", num(105)},
      {"J1", "Data!D1:H1", kValue},
      // A block needs both.
      {"E3", "Data!D1:H10", num(305)},
      {"F3", "Block", num(306)},
      {"E11", "Data!D1:H10", kValue},
      {"K3", "Data!D1:H10", kValue},
      // Inside an argument that takes a list of values, a range where one
      // value is wanted intersects as well; functions that take arrays, and
      // arrays themselves, are read whole.
      {"C9", "SUM(Data!A1:A10*2)", num(18)},
      {"C6", "SUM(LEN(Data!B1:B10))", num(2)},
      {"C3", "SUM(IF(Data!A1:A10>5,1,0))", num(0)},
      {"C8", "SUM(IF(Data!A1:A10>5,1,0))", num(1)},
      {"C7", "COUNT(Data!A1:A10*1,{1,2})", num(3)},
      {"C4", "AND(Data!A1:A10>3)", boolean(true)},
      {"C13", "SUM(IF(Data!A1:A10>2,Data!A1:A10))", kValue},  // no row 13
      {"D3", "SUM(IF(Data!A1:A10>2,Data!A1:A10))", num(55)},  // IF hands its range on whole
      {"D2", "SUM(IF(Data!A1:A10>2,Data!A1:A10))", num(0)},
      {"D6", "SUM(CHOOSE(1,Data!A1:A10,0))", num(55)},
      {"D7", "SUM(Data!A1:A10,MAX(Data!A1:A10),COUNT(Data!A1:A3))", num(68)},
      {"D8", "SUM(SUM(Data!A1:A10),AVERAGE(Data!A1:A10))", num(60.5)},
      {"C5", "SUMPRODUCT(Data!A1:A10*2)", num(110)},
      {"C10", "SUM({1,2,3}*2)", num(12)},
      {"C11", "SUM(MMULT(Data!A1:A2*1,{1,1}))", num(6)},
      {"C12", "SUM(Data!A1:A10*2)", kValue},
  };
  for (const Case& c : cases) book.put(c.cell, c.formula);
  recalculate_all(book.wb.model, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cell) + " =" + std::string(c.formula));
    EXPECT_TRUE(same_value(book.at(c.cell), c.want));
  }
}

// A typed formula whose plain reading intersects a range and whose arrays
// give one value becomes a one-cell array formula; one whose arrays give
// several values stays plain and intersects, as it will when saved and read
// again.
TEST(ImplicitIntersection, TypedFormulasNeedingArraysBecomeOneCellArrayFormulas) {
  StoredBook book;
  book.put("B5", "Data!A1:A10*2", /*typed=*/true);
  book.put("B6", "LEN(Data!B1:B10)", /*typed=*/true);
  book.put("B7", "Prices", /*typed=*/true);
  book.put("B9", "SUM(Data!A1:A10*2)", /*typed=*/true);
  // An array formula over C1:C3 spills the column's first three doubled.
  book.put("C1", "Data!A1:A3*2");
  book.wb.model.sheets[0].array_ranges.insert_or_assign(model::CellKey{0, 2}, model::parse_range("C1:C3").value());
  recalculate_all(book.wb.model, std::nullopt);
  EXPECT_TRUE(same_value(book.at("B5"), num(10)));
  EXPECT_TRUE(same_value(book.at("B6"), num(2)));
  EXPECT_TRUE(same_value(book.at("B7"), num(7)));
  EXPECT_TRUE(same_value(book.at("B9"), num(110)));
  const auto& arrays = book.wb.model.sheets[0].array_ranges;
  for (const char* plain : {"B5", "B6", "B7"}) {
    const model::CellRef at = model::parse_cell_ref(plain).value();
    EXPECT_FALSE(arrays.contains(model::CellKey{at.row, at.col})) << plain;
  }
  EXPECT_EQ(arrays.at(model::CellKey{8, 1}), model::parse_range("B9:B9").value());
  EXPECT_TRUE(same_value(book.at("C1"), num(2)));
  EXPECT_TRUE(same_value(book.at("C2"), num(4)));
  EXPECT_TRUE(same_value(book.at("C3"), num(6)));
}

TEST(ImplicitIntersection, EvaluatorContextsOutsideCellsKeepValueErrors) {
  // Contexts made outside a recalculation (names, checks) never intersect.
  StoredBook book;
  EXPECT_TRUE(same_value(book.wb.eval("Data!A1:A10*2"), kValue));
  EvalContext ctx = book.wb.context(0, "B5");
  ctx.implicit_intersection = true;
  EXPECT_TRUE(same_value(book.wb.eval("Data!A1:A10*2", ctx), num(10)));
}

}  // namespace eval_implicit_intersection_test
}  // namespace cmx::formula
