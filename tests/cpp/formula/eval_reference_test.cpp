// The reference built-ins: one table of cases per function, their range
// forms feeding SUM, ROWS and the range operator, and ranges ending in a
// call through a recalculation of a workbook with cached values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval_harness.h"
#include "formula/recalc/recalc.h"

namespace cmx::formula {
namespace eval_reference_test {

using namespace testing;

const CellValue kValue = err(CellErrorCode::Value);
const CellValue kRef = err(CellErrorCode::Ref);
const CellValue kNa = err(CellErrorCode::NA);
const CellValue kDiv0 = err(CellErrorCode::Div0);

// Stores the formula without evaluating it and leaves the cached value empty, so a formula reading
// this cell sees an empty cell. The text has no leading "=", which FORMULATEXT adds itself. The
// address must parse, since the result is unwrapped at once.
void set_formula(Workbook& wb, uint32_t sheet, std::string_view a1, std::string_view text) {
  model::CellRef ref = model::parse_cell_ref(a1).value();
  model::set_sheet_cell(wb.model.sheets[sheet], ref.row, ref.col,
                        model::SheetCell{CellValue(), SharedString(text), std::nullopt});
}

// Sheet1!A1:C3 holds 1..9 row by row; D1 a formula, D2 an array formula's
// anchor. Sheet2 holds the text other in A1 and 5 in B2. Rate is a name.
void fill(Workbook& wb) {
  const char* columns[] = {"A", "B", "C"};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Rows and columns count from 0 here: r = 1, c = 2 gives 3 * 1 + 2 + 1 = 6 in C2.
      wb.set(0, columns[c] + std::to_string(r + 1), num(3 * r + c + 1));
    }
  }
  set_formula(wb, 0, "D1", "SUM(B1:B3)");
  set_formula(wb, 0, "D2", "A1:A3*2");
  // The key is the zero-based row and column of D2. This entry is what sets the array formula
  // apart from the plain one in D1, and FORMULATEXT shows it in braces.
  wb.model.sheets[0].array_ranges.insert_or_assign({1, 3}, model::parse_range("D2:D4").value());
  wb.set(1, "A1", txt("other"));
  wb.set(1, "B2", num(5));
  wb.define("Rate", "Sheet1!$A$1");
  // Covers 1, 4 and 7, so a sum over the name is 12.
  wb.define("Nums", "Sheet1!$A$1:$A$3");
}

TEST(Reference, Index) {
  Workbook wb(2);
  fill(wb);
  // A lone index counts along a single row or column, so it is refused on A1:B2. An index of 0 or
  // an omitted one takes the whole row or column: INDEX(A1:C3,0,1) is A1:A3, which SUM adds to 1 +
  // 4 + 7 = 12, but which is "#REF!" in an ordinary cell. Over an array constant the same choice
  // shows its first element instead.
  const FormulaCase cases[] = {
      {"INDEX(A1:C1,2)", num(2)},
      {"INDEX(A1:A3,2)", num(4)},
      {"INDEX(A1,1)", num(1)},
      {"INDEX(A1:B2,2)", kRef},
      {"INDEX(A1:C3,2,3)", num(6)},
      {"INDEX(A1:C3,4,1)", kRef},
      {"INDEX(A1:C3,1,4)", kRef},
      {"INDEX(A1:C3,0,1)", kRef},
      {"SUM(INDEX(A1:C3,0,1))", num(12)},
      {"INDEX(A1:C3,-1,1)", kRef},
      {"A1:INDEX(A1:C3,-1,1)", kValue},  // the range form's own code
      {"INDEX({1,2,3},2)", num(2)},  // an array stands where a range would
      {"INDEX({1,2;3,4},2,1)", num(3)},
      {"INDEX({1,2;3,4},0,2)", num(2)},  // a whole column, shown from its start
      {"INDEX(A1:C3,,2)", kRef},
      {"SUM(INDEX(A1:C3,,2))", num(15)},
      {"SUM(INDEX(A1:C3,3,0))", num(24)},
      {"SUM(INDEX(A1:C3,0,0))", num(45)},
      {"SUM(INDEX(A1:C1,0))", num(6)},
      {"SUM(INDEX(A1:C1,4))", kRef},
      {"INDEX(A:A,1048576)", CellValue()},
      {"INDEX(A:A,1048577)", kRef},
      {"ROWS(INDEX(A:C,0,2))", num(1048576)},
      {"COLUMNS(INDEX(1:3,2,0))", num(16384)},
      {"INDEX(INDEX(A1:C3,0,2),3)", num(8)},
      {"INDEX(Sheet2!A1:B2,2,2)", num(5)},
      {"INDEX(1/0,1)", kDiv0},
      {"INDEX(5,1)", num(5)},
      {"INDEX(5,2)", kRef},
      {"INDEX(A1:C3,1/0)", kDiv0},
      {"INDEX(A1:C3,1,1/0)", kDiv0},
      {"INDEX(A1:C3,\"2\",\"1\")", num(4)},
      {"INDEX(A1:C3)", kValue},
      {"INDEX(A1:C3,1,1,1)", kValue},
  };
  run_cases(wb, cases);
}

TEST(Reference, Offset) {
  Workbook wb(2);
  fill(wb);
  // Row and column shifts move the top-left corner, and an omitted height or width keeps that of
  // the reference. OFFSET(C3,0,0,-2,-2) is B2:C3, or 5 + 6 + 8 + 9 = 28. OFFSET(A1:C3,1,1) is
  // B2:D4 and also sums to 28, because D2 has no cached value and row 4 is empty. A result of
  // several cells is "#VALUE!" in an ordinary cell, unlike the "#REF!" of INDEX. The shift of
  // -9.9E+300 is beyond any integer type and must still end as "#REF!".
  const FormulaCase cases[] = {
      {"OFFSET(A1,1,1)", num(5)},
      {"OFFSET(C3,-2,-2)", num(1)},
      {"OFFSET(A1,0,0,2,1)", kValue},
      {"SUM(OFFSET(A1,0,0,2,1))", num(5)},
      {"SUM(OFFSET(C3,0,0,-2,-2))", num(28)},  // negative sizes reach back
      {"SUM(OFFSET(A1:C3,1,1))", num(28)},     // the size of the reference
      {"OFFSET(A1,1,1,,)", num(5)},
      {"ROWS(OFFSET(A1,0,0,3))", num(3)},
      {"COLUMNS(OFFSET(A1:B2,1,1,,3))", num(3)},
      {"OFFSET(OFFSET(A1,1,0),1,0)", num(7)},
      {"OFFSET(Sheet2!A1,1,1)", num(5)},
      // Out of the grid, or of no size.
      {"OFFSET(A1,-1,0)", kRef},
      {"OFFSET(A1,0,-1)", kRef},
      {"OFFSET(A1,1048576,0)", kRef},
      {"OFFSET(A1,0,16384)", kRef},
      {"OFFSET(XFD1,0,1)", kRef},
      {"OFFSET(A1048576,1,0)", kRef},
      {"OFFSET(A1,1048575,16383)", CellValue()},
      {"SUM(OFFSET(A1,1048575,0,2))", kRef},
      {"OFFSET(A1,0,0,0)", kRef},
      {"OFFSET(A1,0,0,1,0)", kRef},
      {"OFFSET(A1,-9.9E+300,0)", kRef},
      {"ROWS(OFFSET(A:A,0,1))", num(1048576)},
      {"OFFSET(5,1,1)", kValue},
      {"OFFSET(1/0,1,1)", kDiv0},
      {"OFFSET(A1,\"x\",0)", kValue},
      {"OFFSET(A1,0,1/0)", kDiv0},
      {"OFFSET(A1,0)", kValue},
  };
  run_cases(wb, cases);
}

// Arrays where a reference function takes a range, and CHOOSE and INDEX
// standing for the cells they pick.
TEST(Reference, ArraysAndPickedCells) {
  Workbook wb(2);
  fill(wb);
  // CHOOSE with one index hands on the picked range itself, so it can end a range:
  // A1:CHOOSE(2,A1,B2) is A1:B2, or 1 + 2 + 4 + 5 = 12. With an array of indexes the picks are
  // joined: {1,2} takes columns A and B, or 12 + 15 = 27. INDEX pairs its index arrays, and a
  // single column serves both rows of {1;3}: B1 + B3 = 2 + 8 = 10.
  const FormulaCase cases[] = {
      {"ROWS({1,2;3,4;5,6})", num(3)},
      {"COLUMNS({1,2;3,4;5,6})", num(2)},
      {"ROWS({7})", num(1)},
      {"COLUMNS(TRANSPOSE(A1:A3))", num(3)},
      {"ROWS(SEQUENCE(4,2))", num(4)},
      {"ROWS(1/0)", kDiv0},
      {"SUM(CHOOSE(2,A1:A3,B1:B3))", num(15)},
      {"ROWS(CHOOSE(1,A1:C2,A1))", num(2)},
      {"SUM(CHOOSE(2,A1:A3,5))", num(5)},
      {"SUM(CHOOSE({1,2},A1:A3,B1:B3))", num(27)},
      {"SUM(A1:CHOOSE(2,A1,B2))", num(12)},
      {"SUM(INDEX(A1:C3,{1,2},{1,2}))", num(6)},  // A1 and B2
      {"SUM(INDEX(A1:C3,{1;3},2))", num(10)},
      {"INDEX(A1:C3,{1,2},{1,2})", num(1)},  // an ordinary cell shows the first
  };
  run_cases(wb, cases);
  // Expected elements are listed row by row. CHOOSE({1,2},A1:A2,B1:B2) puts the two columns side
  // by side, giving 1, 2 and then 4, 5. In CHOOSE({1;2},10,{20,30}) the single 10 is repeated
  // across its row to match the width of the other. An index out of range spoils its own element
  // and leaves the others alone.
  const ArrayFormulaCase in_arrays[] = {
      {"INDEX(A1:C3,{1,2},{1,2})", {num(1), num(5)}},
      {"CHOOSE({1,2},A1:A2,B1:B2)", {num(1), num(2), num(4), num(5)}},
      {"CHOOSE({1;2},10,{20,30})", {num(10), num(10), num(20), num(30)}},
      {"CHOOSE(2,A1:A2,B1:B2)", {num(2), num(5)}},
      {"CHOOSE({1,3},1,2)", {num(1), kValue}},
  };
  run_array_cases(wb, in_arrays);
}

TEST(Reference, Indirect) {
  Workbook wb(2);
  fill(wb);
  // The text must be a plain reference or a defined name; an expression or a call inside it is
  // "#REF!". A second argument of FALSE is refused with "#REF!" for both notations, and an empty
  // one counts as FALSE, while leaving it out altogether means TRUE. An error in either argument
  // is passed on. The sum over row 2 is 4 + 5 + 6 = 15, as D2 has no cached value.
  const FormulaCase cases[] = {
      {"INDIRECT(\"B2\")", num(5)},
      {"INDIRECT(\"$B$2\",TRUE)", num(5)},
      {"INDIRECT(\"B2\",1)", num(5)},
      {"INDIRECT(\"B2\",FALSE)", kRef},
      {"INDIRECT(\"R2C2\",FALSE)", kRef},
      {"INDIRECT(\"B2\",)", kRef},
      {"INDIRECT(\"B2\",1/0)", kDiv0},
      {"INDIRECT(\"A\"&3)", num(7)},
      {"INDIRECT(\"A1:B2\")", num(1)},  // the top-left cell, whatever the size
      // Letters in either case, sheets without regard to case, defined names.
      {"INDIRECT(\"b2\")", num(5)},
      {"INDIRECT(\"sheet2!b2\")", num(5)},
      {"INDIRECT(\"SHEET2!$b$2\")", num(5)},
      {"SUM(INDIRECT(\"sheet2!a1:b2\"))", num(5)},
      {"INDIRECT(\"rate\")", num(1)},
      {"SUM(INDIRECT(\"Nums\"))", num(12)},
      {"ROWS(INDIRECT(\"Nums\"))", num(3)},
      {"INDIRECT(\"NoSuchName\")", kRef},
      {"INDIRECT(\"Sheet2!B2\")", num(5)},
      {"INDIRECT(\"'Sheet2'!A1\")", txt("other")},
      {"INDIRECT(\"sheet2!A1\")", txt("other")},
      {"INDIRECT(\"NoSuchSheet!A1\")", kRef},
      {"INDIRECT(5)", kRef},
      {"INDIRECT(\"\")", kRef},
      {"INDIRECT(\"A1+1\")", kRef},
      {"INDIRECT(\"SUM(A1)\")", kRef},
      {"INDIRECT(\"A1:INDEX(A:A,2)\")", kRef},
      {"INDIRECT(\"Rate\")", num(1)},  // a defined name is followed
      {"INDIRECT(\"A1:\")", kRef},
      {"INDIRECT(1/0)", kDiv0},
      {"INDIRECT()", kValue},
      {"SUM(INDIRECT(\"A1:C1\"))", num(6)},
      {"SUM(INDIRECT(\"A:A\"))", num(12)},
      {"SUM(INDIRECT(\"2:2\"))", num(15)},
      {"SUM(INDIRECT(\"Sheet2!A1:B2\"))", num(5)},
      {"ROWS(INDIRECT(\"A1:A10\"))", num(10)},
      {"INDEX(INDIRECT(\"A1:C3\"),3,2)", num(8)},
  };
  run_cases(wb, cases);
  // Without a sheet the text refers to the formula's own sheet.
  EXPECT_TRUE(same_value(wb.eval("INDIRECT(\"A1\")", 1), txt("other")));
  // A sheet named in the text takes precedence over the sheet of the formula.
  EXPECT_TRUE(same_value(wb.eval("INDIRECT(\"Sheet1!A1\")", 1), num(1)));
}

TEST(Reference, RangesEndingInCalls) {
  Workbook wb(2);
  fill(wb);
  // The range is the smallest rectangle holding both sides, whichever corner comes first:
  // B2:index(a:a,1) is A1:B2, or 1 + 2 + 4 + 5 = 12. A1:A2:INDEX(C:C,3) grows to A1:C3, or 45.
  // When the call itself fails, as with column 2 of the one-column B:B, the error becomes that of
  // the range.
  const FormulaCase cases[] = {
      {"SUM(A1:INDEX(A:A,3))", num(12)},
      {"SUM(INDEX(A:A,2):A3)", num(11)},
      {"A1:INDEX(A:A,1)", num(1)},  // a one-cell range has a value
      {"A1:OFFSET(A1,1,0)", kValue},
      {"SUM(A1:OFFSET(A1,1,1))", num(12)},
      {"SUM(OFFSET(A1,0,0,2):INDIRECT(\"C3\"))", num(45)},
      {"SUM(B2:index(a:a,1))", num(12)},  // the name in any case
      {"ROWS(A1:INDEX(A:A,10))", num(10)},
      {"SUM(A1:INDEX(B:B,0,2))", kRef},
      {"SUM(A1:INDIRECT(\"Sheet2!B2\"))", kRef},  // two sheets
      {"SUM(A1:_xlfn.INDEX(A:A,2))", kRef},  // only the plain name is a range form
      {"SUM(A1:A2:INDEX(C:C,3))", num(45)},
  };
  run_cases(wb, cases);
}

TEST(Reference, RowsAndColumns) {
  Workbook wb(2);
  fill(wb);
  // ROW and COLUMN need a reference and give the number of its first row or column, so ROW(1/0) is
  // "#VALUE!" for not being one. ROWS and COLUMNS also accept arrays, so they evaluate the
  // argument and pass on its "#DIV/0!".
  const FormulaCase cases[] = {
      {"ROW()", num(100)},  // the harness evaluates in Z100
      {"COLUMN()", num(26)},
      {"ROW(C5:D9)", num(5)},
      {"COLUMN(C5:D9)", num(3)},
      {"ROW(Sheet2!B7)", num(7)},
      {"ROW(OFFSET(A1,4,0))", num(5)},
      {"COLUMN(INDEX(A1:C3,1,3))", num(3)},
      {"ROW(5)", kValue},
      {"ROW(1/0)", kValue},
      {"ROW(A1,B1)", kValue},
      {"ROWS(A1:A10)", num(10)},
      {"ROWS(A:A)", num(1048576)},
      {"COLUMNS(1:1)", num(16384)},
      {"COLUMNS(A1:C10)", num(3)},
      {"ROWS(5)", kValue},
      {"ROWS(1/0)", kDiv0},
      {"ROWS()", kValue},
      {"COLUMNS(A1,B1)", kValue},
  };
  run_cases(wb, cases);
  EvalContext nowhere = wb.context();
  // Without a current cell, ROW() and COLUMN() have no position to report and must fail rather
  // than fall back to some default cell.
  nowhere.current_cell.reset();
  EXPECT_TRUE(same_value(wb.eval("ROW()", nowhere), kValue));
  EXPECT_TRUE(same_value(wb.eval("COLUMN()", nowhere), kValue));
}

TEST(Reference, Choose) {
  Workbook wb(2);
  fill(wb);
  // The index drops its fraction, so 2.9 picks the second value. The choices not picked are left
  // unevaluated: CHOOSE(2,1/0,2) is 2. An empty last argument still counts as a choice and gives
  // an empty value.
  const FormulaCase cases[] = {
      {"CHOOSE(2,\"a\",\"b\",\"c\")", txt("b")},
      {"CHOOSE(2.9,\"a\",\"b\")", txt("b")},
      {"CHOOSE(\"2\",\"a\",\"b\")", txt("b")},
      {"CHOOSE(0,\"a\")", kValue},
      {"CHOOSE(3,\"a\",\"b\")", kValue},
      {"CHOOSE(-1,\"a\")", kValue},
      {"CHOOSE(1,1/0,2)", kDiv0},
      {"CHOOSE(2,1/0,2)", num(2)},
      {"CHOOSE(2,\"a\",)", CellValue()},
      {"CHOOSE(1/0,1)", kDiv0},
      {"CHOOSE(1)", kValue},
      {"CHOOSE(3,A1,B1,C1)", num(3)},
  };
  run_cases(wb, cases);
}

TEST(Reference, Address) {
  Workbook wb(2);
  fill(wb);
  // The third argument fixes both parts (1), the row (2), the column (3) or neither (4). In R1C1
  // style a part that is not fixed is an offset in brackets, dropped when it is 0, and there is no
  // grid check: row 0 passes there but not in A1 style. Omitted arguments take their defaults,
  // whereas the empty cell Y1 reads as FALSE for the style and as an empty sheet name. Sheet names
  // are quoted when they start with a digit or hold a space or an apostrophe, which is doubled.
  const FormulaCase cases[] = {
      {"ADDRESS(2,3)", txt("$C$2")},
      {"ADDRESS(2,3,2)", txt("C$2")},
      {"ADDRESS(2,3,3)", txt("$C2")},
      {"ADDRESS(2,3,4)", txt("C2")},
      {"ADDRESS(2.9,3.9)", txt("$C$2")},
      {"ADDRESS(1,27)", txt("$AA$1")},
      {"ADDRESS(1048576,16384)", txt("$XFD$1048576")},
      {"ADDRESS(1048577,1)", kValue},
      {"ADDRESS(1,16385)", kValue},
      {"ADDRESS(0,1)", kValue},
      {"ADDRESS(0,0,1,FALSE)", txt("R0C0")},
      {"ADDRESS(-2,5,4,FALSE)", txt("R[-2]C[5]")},
      {"ADDRESS(0,3,4,FALSE)", txt("RC[3]")},
      {"ADDRESS(2,3,2,FALSE)", txt("R2C[3]")},
      {"ADDRESS(2,0,3,FALSE)", txt("R[2]C0")},
      {"ADDRESS(1,1,5)", kValue},
      {"ADDRESS(1,1,0)", kValue},
      {"ADDRESS(1,1,,)", txt("$A$1")},
      {"ADDRESS(1,1,1,Y1)", txt("R1C1")},  // an empty cell reads as FALSE
      {"ADDRESS(1,1,1,TRUE,\"It's\")", txt("'It''s'!$A$1")},
      {"ADDRESS(1,1,1,TRUE,\"2024\")", txt("'2024'!$A$1")},
      {"ADDRESS(1,1,1,TRUE,\"Data.2024\")", txt("Data.2024!$A$1")},
      {"ADDRESS(1,1,4,TRUE,\"R\xC3\xA9sum\xC3\xA9\")", txt("R\xC3\xA9sum\xC3\xA9!A1")},
      {"ADDRESS(1,1,1,TRUE,\"Data 2024\")", txt("'Data 2024'!$A$1")},
      {"ADDRESS(1,1,4,TRUE,\"Q1\")", txt("Q1!A1")},
      {"ADDRESS(1,1,1,TRUE,\"\")", txt("''!$A$1")},
      {"ADDRESS(1,1,1,TRUE,Y1)", txt("''!$A$1")},
      {"ADDRESS(1,1,1,TRUE,)", txt("$A$1")},
      {"ADDRESS(1/0,\"x\")", kDiv0},
      {"ADDRESS(\"x\",1/0)", kValue},  // the row's error first
      {"ADDRESS(1,1,1/0)", kDiv0},
      {"ADDRESS(1,1,1,\"maybe\")", kValue},
      {"ADDRESS(1,1,1,TRUE,1/0)", kDiv0},
      {"ADDRESS(1)", kValue},
  };
  run_cases(wb, cases);
}

TEST(Reference, FormulaText) {
  Workbook wb(2);
  fill(wb);
  // Reads the stored formula text, not the value, and uses the top-left cell of a range. A cell
  // without a formula is "#N/A", and so is an argument that is no reference, even one that would
  // evaluate to an error.
  const FormulaCase cases[] = {
      {"FORMULATEXT(D1)", txt("=SUM(B1:B3)")},
      {"FORMULATEXT(D2)", txt("{=A1:A3*2}")},
      {"FORMULATEXT(D1:D2)", txt("=SUM(B1:B3)")},
      {"FORMULATEXT(A1)", kNa},
      {"FORMULATEXT(Sheet2!A1)", kNa},
      {"FORMULATEXT(5)", kNa},
      {"FORMULATEXT(1/0)", kNa},
      {"FORMULATEXT()", kValue},
  };
  run_cases(wb, cases);
}

TEST(Reference, FormulaTextAtTheLengthLimit) {
  // The "=" added in front makes a formula of the longest text length one
  // character too long for a value; one character shorter still fits.
  Workbook wb;
  const std::string longest(kMaxTextChars - 1, 'x');
  set_formula(wb, 0, "A1", longest);
  // One character shorter than A1, so with the "=" in front it comes to kMaxTextChars - 1, the
  // longest text a value can hold.
  set_formula(wb, 0, "A2", longest.substr(1));
  EXPECT_TRUE(same_value(wb.eval("FORMULATEXT(A1)"), kValue));
  EvalContext ctx = wb.context();
  const CellValue fits = wb.eval("FORMULATEXT(A2)", ctx);
  ASSERT_TRUE(fits.is_text());
  EXPECT_EQ(fits.as_text().size(), kMaxTextChars - 1);
  // The charge covers the finished text with its "=" and nothing for reading the stored formula.
  // Bytes equal characters here because the text is plain ASCII.
  EXPECT_EQ(kFormulaByteBudget - ctx.shared->bytes_left, kMaxTextChars - 1);
}

TEST(Reference, HyperlinkAndTranspose) {
  Workbook wb(2);
  fill(wb);
  // HYPERLINK shows its second argument, or the link when that one is missing or left empty; an
  // empty cell given there shows as empty text instead. An error in either argument comes through.
  // TRANSPOSE turns an empty cell into 0.
  const FormulaCase cases[] = {
      {"HYPERLINK(\"#Sheet2!A1\",\"Click\")", txt("Click")},
      {"HYPERLINK(\"http://example.com\")", txt("http://example.com")},
      {"HYPERLINK(Y1)", txt("")},
      {"HYPERLINK(\"a\",Y1)", txt("")},
      {"HYPERLINK(\"a\",)", txt("a")},
      {"HYPERLINK(\"a\",5)", num(5)},
      {"HYPERLINK(1/0,\"x\")", kDiv0},
      {"HYPERLINK(\"x\",1/0)", kDiv0},
      {"HYPERLINK()", kValue},
      {"TRANSPOSE(Y1)", num(0)},
      {"TRANSPOSE(B1)", num(2)},
      {"TRANSPOSE(7)", num(7)},
      {"TRANSPOSE(\"x\")", txt("x")},
      {"TRANSPOSE(1/0)", kDiv0},
      {"TRANSPOSE(A1:B2)", kValue},
  };
  run_cases(wb, cases);
  EvalContext ctx = wb.context();
  EXPECT_TRUE(same_value(wb.eval("TRANSPOSE(A1:B2)", ctx), kValue));
  // Besides giving "#VALUE!", a TRANSPOSE of several cells in an ordinary cell is counted as an
  // unknown call, which the value alone would not reveal.
  EXPECT_EQ(ctx.shared->unknown_calls, 1u);
}

// In array context the array functions of these names hand their calls
// over to the built-ins; other lookups are lifted over array arguments.
TEST(Reference, ArrayContext) {
  Workbook wb(2);
  fill(wb);
  // A lookup runs once for each key in an array: HLOOKUP finds 2 and 3 in columns B and C of the
  // first row and returns 8 and 9 from the third. Ranges that are "#VALUE!" in an ordinary cell,
  // such as OFFSET(A1,0,0,2,2), give their elements here. The last case multiplies first, then
  // sums: 10 + 20 + 40 + 50 = 120.
  const ArrayFormulaCase cases[] = {
      {"INDEX(A1:C3,2,2)", {num(5)}},
      {"MATCH(4,A1:A3,0)", {num(2)}},
      {"XLOOKUP(4,A1:A3,B1:B3)", {num(5)}},
      {"ROWS(A1:A3)", {num(3)}},
      {"VLOOKUP({1,7},A1:C3,2,FALSE)", {num(2), num(8)}},
      {"HLOOKUP({2,3},A1:C3,3,FALSE)", {num(8), num(9)}},
      {"SUM(INDEX(A1:C3,0,2))", {num(15)}},
      {"OFFSET(A1,0,0,2,2)", {num(1), num(2), num(4), num(5)}},
      {"OFFSET(A1,-1,0)", {kRef}},
      {"INDIRECT(\"B1:C1\")", {num(2), num(3)}},
      {"A1:INDEX(A:A,2)", {num(1), num(4)}},
      {"SUM(A1:OFFSET(A1,1,1)*10)", {num(120)}},
  };
  run_array_cases(wb, cases);
}

// Ranges ending in INDEX, OFFSET or INDIRECT are evaluated, not kept: the
// cached values of a workbook opened with recalculation are replaced, and
// an edit reaches the cells through the graph or their volatility.
TEST(Reference, RecalculationOfRangesEndingInCalls) {
  model::WorkbookModel book;
  book.sheets.emplace_back();
  book.sheets.back().name = "Sheet1";
  // Replaces the whole cell; without a formula it becomes a constant.
  auto put = [&](std::string_view a1, CellValue value, std::optional<std::string_view> formula) {
    model::CellRef r = model::parse_cell_ref(a1).value();
    std::optional<SharedString> text;
    if (formula) text = SharedString(*formula);
    model::set_sheet_cell(book.sheets[0], r.row, r.col,
                          model::SheetCell{std::move(value), std::move(text), std::nullopt});
  };
  auto at = [&](std::string_view a1) {
    return model::model_cell_value(book, 0, model::parse_cell_ref(a1).value());
  };
  for (int i = 1; i <= 3; ++i) put("A" + std::to_string(i), num(i), std::nullopt);
  put("C1", num(1), std::nullopt);
  // Matches none of the expected results, so a cached value that survives the recalculation makes
  // its case fail.
  const CellValue cached = num(99);
  struct Case {
    std::string_view cell;
    std::string_view formula;
    CellValue opened;
    // Cells that read A2 must change from opened to edited: B1 goes from 1 + 2 = 3 to 1 + 10 = 11.
    // B6 counts rows and stays at 3. B2 lies in row 2 and takes A2 from the range, while B3 lies
    // below A1:A2 and has no cell to take, so it is "#VALUE!" both times. The formulas read
    // columns A and C but stand in B, so none depends on another.
    CellValue edited;  // after A2 becomes 10
  } cases[] = {
      {"B1", "SUM(A1:INDEX(A:A,2))", num(3), num(11)},
      // A stored plain cell intersects a range with its own row.
      {"B2", "A1:OFFSET(A1,1,0)", num(2), num(10)},
      {"B3", "A1:OFFSET(A1,1,0)", kValue, kValue},
      {"B8", "SUM(A1:OFFSET(A1,1,0))", num(3), num(11)},
      {"B4", "SUM(A1:INDIRECT(\"A2\"))", num(3), num(11)},
      {"B5", "SUM(A1:OFFSET(A1,C1,0))", num(3), num(11)},
      {"B6", "ROWS(A1:INDEX(A:A,3))", num(3), num(3)},
      {"B7", "A2:INDEX(A:A,2)", num(2), num(10)},
  };
  for (const Case& c : cases) put(c.cell, cached, c.formula);
  // The state returned here is what the later edit is recalculated from, so it has to outlive this
  // step.
  auto [state, opened] = recalculate_all(book, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.formula));
    EXPECT_TRUE(same_value(at(c.cell), c.opened));
  }
  // The model must hold the new value before the recalculation, which is told just the address
  // that changed.
  put("A2", num(10), std::nullopt);
  recalculate_after_edit(book, *state, {model::CellAddress{0, model::parse_cell_ref("A2").value()}},
                         std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.formula));
    EXPECT_TRUE(same_value(at(c.cell), c.edited));
  }
}

}  // namespace eval_reference_test
}  // namespace cmx::formula
