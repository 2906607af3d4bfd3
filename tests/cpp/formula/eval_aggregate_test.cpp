// Sums, counts, conditional aggregates, SUBTOTAL and AGGREGATE: tables of
// hand-made cases, and a random sheet whose expected values come from
// Python (eval_aggregate_cases.inc, written by eval_aggregate_cases.py).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "eval_harness.h"

namespace cmx::formula {
namespace eval_aggregate_test {

using namespace testing;

// Evaluates formula strings against small in-memory sheets and compares each result with an
// expected value. Most tests fill a Workbook, pair formulas with results in a Case table and hand
// both to run, which takes a new context for each formula. The tests about reading costs hold
// their own EvalContext instead, so that they can preset or inspect the cell budget after an
// evaluation. The peer structs give the included .inc rows their shape: the first test loads the
// cells, then evaluates the formulas over them. The cases of a table share one workbook, so a
// changed cell can alter many expected values.
struct PeerCell {
  const char* cell;
  char kind;  // 'n' number, 't' text, 'e' error
  // Read only when kind is 'n'; the loader ignores it for the other kinds.
  double number;
  // The cell's content for kind 't', or the error's text for kind 'e'. An error text must be one
  // that error_code_from_text knows, because the loader unwraps the result without a check.
  const char* text;
};
// One expected result from the generated table, either a number or an error; error decides which
// of the two the test looks at.
struct PeerFormula {
  const char* formula;
  // Compared within a tolerance, and only when error is null.
  double want;
  const char* error;  // the expected error text, or null for a number
};

#include "eval_aggregate_cases.inc"

// The formula is only a view, which suits the string literals in the tables; a Case built from a
// temporary string would be left dangling.
struct Case {
  std::string_view formula;
  CellValue want;
};

// The trace names the formula in a failure message, and EXPECT_TRUE lets the remaining cases run
// after one has failed.
void run(Workbook& wb, std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.formula));
    // The context is taken inside the loop so that the cells one formula reads are not charged to
    // the budget of the next.
    EvalContext ctx = wb.context();
    EXPECT_TRUE(same_value(wb.eval(c.formula, ctx), c.want));
  }
}

const CellValue kEmpty;
CellValue value_error() { return err(CellErrorCode::Value); }

// Loads the whole sheet before the first formula, since a formula may read any of its cells.
TEST(Aggregates, AgreeWithPython) {
  Workbook wb;
  for (const PeerCell& c : kPeerCells) {
    if (c.kind == 'n') {
      wb.set(0, c.cell, num(c.number));
    } else if (c.kind == 't') {
      wb.set(0, c.cell, txt(c.text));
    } else {
      // Any kind other than 'n' and 't' ends up here and is taken as an error text.
      wb.set(0, c.cell, err(model::error_code_from_text(c.text).value()));
    }
  }
  // Numbers may differ by 1e-12 times the expected size, but the factor is at least 1: a want of
  // 5000 allows 5e-9, while a want of 0.001 still allows 1e-12. Without that floor, results near
  // zero would have to match almost to the bit.
  for (const PeerFormula& f : kPeerFormulas) {
    SCOPED_TRACE(f.formula);
    CellValue got = wb.eval(f.formula);
    // An expected error must match by its code; continue then skips the numeric check, for which
    // the row has no meaningful want.
    if (f.error != nullptr) {
      EXPECT_TRUE(same_value(got, err(model::error_code_from_text(f.error).value())));
      continue;
    }
    // as_number below needs a number, so this is an ASSERT. It ends the whole test at the first
    // such formula, and later formulas go unchecked in that run.
    ASSERT_TRUE(got.is_number()) << show(got);
    // Python's statistics module sums exactly; ours sums in order.
    EXPECT_NEAR(got.as_number(), f.want, 1e-12 * std::max(1.0, std::fabs(f.want)));
  }
}

// Covers sums, products and conditional sums over one sheet whose text, error and empty cells sit
// where skipping them, counting them as zero and failing on them give different results.
TEST(Sums, Table) {
  Workbook wb;
  // A1:A5 1, 2, 3, "x", 5; B1:B5 10..50; C1:C5 1, #N/A, 3, 4, 5.
  const char* a[] = {"A1", "A2", "A3", "A4", "A5"};
  // Index 3 is row 4, so A4 is the text and A5 still holds 5. The C column has its error in row 2,
  // which lets a criterion on A either reach it or avoid it: "<>x" matches row 2 and gives #N/A,
  // while ">2" matches rows 3 and 5 and gives 3 + 5.
  for (int i = 0; i < 5; ++i) {
    wb.set(0, a[i], i == 3 ? txt("x") : num(i + 1));
    wb.set(0, std::string("B") + std::to_string(i + 1), num(10.0 * (i + 1)));
    wb.set(0, std::string("C") + std::to_string(i + 1),
           i == 1 ? err(CellErrorCode::NA) : num(i + 1));
  }
  // The text in E2 counts as zero in SUMPRODUCT: 1*4 + 2*0 + 3*6 = 22.
  wb.set(0, "E1", num(4));
  wb.set(0, "E2", txt("x"));
  wb.set(0, "E3", num(6));
  // G1:H2 [[1,2],[3,4]], J1:K2 [[5,6],[7,8]].
  wb.set(0, "G1", num(1));
  // The row and column order matters: MMULT over G1:H2 and J1:K2 is checked by its top-left
  // element, 1*5 + 2*7 = 19. J1:J3 has three rows against two columns in G1:H2, so that product is
  // refused.
  wb.set(0, "H1", num(2));
  wb.set(0, "G2", num(3));
  wb.set(0, "H2", num(4));
  wb.set(0, "J1", num(5));
  wb.set(0, "K1", num(6));
  wb.set(0, "J2", num(7));
  wb.set(0, "K2", num(8));
  // S1:S3 1, 2, 3; T1 1, T3 3; U1 "a".
  wb.set(0, "S1", num(1));
  // With x = 2 and powers 1, 2 and 3 the series is 1*2 + 2*4 + 3*8 = 34.
  wb.set(0, "S2", num(2));
  wb.set(0, "S3", num(3));
  // T2 is left empty on purpose. SERIESSUM passes over it and the next coefficient takes the next
  // power, so the sum is 1*2 + 3*4 = 14; keeping the gap would give 1*2 + 3*8 = 26.
  wb.set(0, "T1", num(1));
  wb.set(0, "T3", num(3));
  wb.set(0, "U1", txt("a"));
  // SUMIF takes only the start of its sum range from the third argument: with B1 or B1:B2 the
  // match in row 4 still adds B4, 40. SUMIFS does no such stretching and refuses ranges of unlike
  // shape. An error used as criterion is not passed on but simply matches no cell here, so
  // SUMIF(A1:A5,1/0,B1) is 0. A text typed as an argument is converted, as in SUMSQ("3",TRUE) = 9
  // + 1, while the text in A4 is skipped.
  const Case cases[] = {
      {"SUMSQ(1,2,3)", num(14)},
      {"SUMSQ(A1:A5)", num(1 + 4 + 9 + 25)},
      {"SUMSQ(\"3\",TRUE)", num(10)},
      {"SUMSQ({1,2})", num(5)},
      {"SUMSQ()", num(0.0)},
      {"SUMSQ(C1:C5)", err(CellErrorCode::NA)},
      {"SUMSQ(\"x\")", value_error()},
      {"PRODUCT(2,3,A1:A5)", num(6 * 1 * 2 * 3 * 5)},
      {"PRODUCT(Z1:Z9)", num(0)},
      {"PRODUCT(1E200,1E200)", err(CellErrorCode::Num)},
      {"PRODUCT(C1:C5)", err(CellErrorCode::NA)},
      {"SUMPRODUCT(A1:A3,E1:E3)", num(1 * 4 + 0 + 3 * 6)},
      {"SUMPRODUCT(A1:A3,E1:E2)", value_error()},
      {"SUMPRODUCT(A1:A3,2)", value_error()},
      {"SUMPRODUCT({1,2},{3,4})", num(11)},
      {"SUMPRODUCT(A1:A3*2,E1:E3)", num(2 * 4 + 0 + 6 * 6)},
      {"SUMPRODUCT(\"a\")", value_error()},
      {"SUMPRODUCT(\"2\")", num(2)},
      {"SUMPRODUCT({\"a\"})", value_error()},  // a one-cell array is a single value
      {"SUMPRODUCT()", value_error()},
      {"SUMPRODUCT(A:A,B:B)", num(10 + 40 + 90 + 250)},
      {"SUMPRODUCT(C1:C5)", err(CellErrorCode::NA)},
      {"SUMPRODUCT(A1:A2,A1:A3,1/0)", err(CellErrorCode::Div0)},  // errors before shapes
      {"SUMPRODUCT(A1:A3,A1:A3)", num(14)},
      {"MMULT(G1:H2,J1:K2)", num(1 * 5 + 2 * 7)},
      {"MMULT(G1:H2,J1:J3)", value_error()},
      {"MMULT(G2:H3,J1:K2)", value_error()},  // G3 and H3 are empty
      {"MMULT({1,2},{3;4})", num(11)},
      {"MMULT(2,3)", num(6)},
      {"MMULT(\"2\",3)", value_error()},
      {"MMULT(1/0,3)", err(CellErrorCode::Div0)},
      {"MMULT(G1:H2)", value_error()},
      {"SERIESSUM(2,1,1,S1:S3)", num(34)},
      {"SERIESSUM(2,1,1,T1:T3)", num(14)},
      {"SERIESSUM(2,1,1,{1,2,3})", num(34)},
      {"SERIESSUM(2,1,1,U1)", value_error()},
      {"SERIESSUM(2,1,1,\"3\")", value_error()},
      {"SERIESSUM(2,1,1,C1:C3)", err(CellErrorCode::NA)},
      {"SERIESSUM(\"x\",1/0,1,S1)", value_error()},
      {"SERIESSUM(2,1,1)", value_error()},
      {"SERIESSUM(2,0,1,Z1:Z3)", num(0)},
      {"SUMIF(A1:A5,\">2\")", num(3 + 5)},
      {"SUMIF(A1:A5,\"x\",B1)", num(40)},
      {"SUMIF(A1:A5,\"x\",B1:B2)", num(40)},
      {"SUMIF(A1:A5,\"<>x\",B1:B5)", num(10 + 20 + 30 + 50)},
      {"SUMIF(A:A,\">2\",B:B)", num(30 + 50)},
      {"SUMIF(A1:A5,\"<>x\",C1:C5)", err(CellErrorCode::NA)},  // the matched error cell
      {"SUMIF(A1:A5,\">2\",C1:C5)", num(3 + 5)},                // the error cell is not matched
      {"SUMIF({1,2},\">0\")", value_error()},
      {"SUMIF(NA(),1)", err(CellErrorCode::NA)},
      {"SUMIF(A1:A5,\">2\",5)", value_error()},
      {"SUMIF(A1:A5)", value_error()},
      {"SUMIF(A1:A5,1,B1:B5,1)", value_error()},
      {"SUMIF(A1:A5,1/0,B1)", num(0)},
      {"SUMIFS(B1:B5,A1:A5,\">1\",A1:A5,\"<5\")", num(20 + 30)},
      {"SUMIFS(C1:C5,A1:A5,\"x\",B1:B4,\">0\")", value_error()},
      {"SUMIFS(B1:B5,A1:A5)", value_error()},
      {"SUMIFS(B1:B5,A1:A5,\">1\",A1:A5)", value_error()},
      {"SUMIFS(B:B,A:A,\"x\")", num(40)},
      {"SUMIFS(C1:C5,A1:A5,\"<>x\")", err(CellErrorCode::NA)},
      {"SUMIFS(C1:C5,A1:A5,\"<>2\")", num(1 + 3 + 4 + 5)},
      {"SUMIFS({1,2},A1:A2,\">0\")", value_error()},
      {"SUMIFS(B1:B5,{1;2;3;4;5},\">0\")", value_error()},
      {"SUMIFS(B1:B4,A1:A5,\">0\")", value_error()},
      {"SUMIFS(1E308*B1:B5,A1:A5,\">0\")", value_error()},
  };
  run(wb, cases);
}

// An array constant or a computed array is used whole wherever a function
// takes a list of values, as a range of its shape would be.
TEST(ArrayArguments, UsedWhole) {
  // A3 stays empty, so COUNTA({1,""},A1:A3) is 4: both array elements count, the empty text
  // included, then A1 and A2.
  Workbook wb;
  wb.set(0, "A1", num(1));
  wb.set(0, "A2", num(2));
  wb.set(0, "B1", txt("x"));
  // Elements of an array follow the rules for cells, not those for typed arguments:
  // COUNT({1,"a";TRUE,2}) counts only 1 and 2. AND({"x"}) has nothing left once the text is passed
  // over, hence the error. TEXTJOIN with FALSE keeps the empty element, which puts two dashes side
  // by side in "a--x".
  const Case cases[] = {
      {"COUNTA({1,2;3,4})", num(4)},
      {"COUNTA({1,\"\"},A1:A3)", num(4)},
      {"COUNT({1,\"a\";TRUE,2})", num(2)},
      {"AND({1,0})", boolean(false)},
      {"AND({1,\"x\"},TRUE)", boolean(true)},  // texts inside arrays are passed over
      {"AND({\"x\"})", value_error()},
      {"OR({0,0;0,1})", boolean(true)},
      {"XOR({1,1,1})", boolean(true)},
      {"OR({0,#N/A})", err(CellErrorCode::NA)},
      {"SERIESSUM(2,1,1,{1,\"x\"})", value_error()},
      {"MMULT({1,2;3,4},{5;6})", num(17)},
      {"MMULT({1,2},A1:A2)", num(5)},
      {"MMULT({1,\"a\"},{1;2})", value_error()},
      {"_xlfn.TEXTJOIN(\"\",TRUE,{\"a\",\"b\";\"c\",\"d\"})", txt("abcd")},
      {"TEXTJOIN(\"-\",FALSE,{\"a\",\"\"},B1)", txt("a--x")},
      {"_xlfn.CONCAT({\"a\",\"b\"},\"c\")", txt("abc")},
      {"CONCAT(A1:A2,{3;4})", txt("1234")},
      {"SUM({1,2,3},A1)", num(7)},
      {"LARGE({1,5,3},2)", num(3)},
  };
  // These cases compare a single value, so a matrix result shows only its first element here: 1*5
  // + 2*6 = 17.
  run(wb, cases);
  // The same product evaluated as an array formula must give both rows, 17 and 3*5 + 4*6 = 39.
  const ArrayFormulaCase in_arrays[] = {
      {"MMULT({1,2;3,4},{5;6})", {num(17), num(39)}},
  };
  run_array_cases(wb, in_arrays);
}

// Checks the results together with the number of cells charged, so that a change which reads more
// cells than before fails even if its sums stay right.
TEST(Sums, ConditionalSumsReadOnlyWhatTheyNeed) {
  // The second sheet has index 1 in wb.set and is called Sheet2 in formulas.
  Workbook wb(2);
  for (int row = 1; row <= 5; ++row) {
    // Only row 4 holds "x", so exactly one row passes the first criterion and the cost of the
    // second range is a single cell.
    wb.set(0, "A" + std::to_string(row), txt(row == 4 ? "x" : "y"));
    wb.set(0, "B" + std::to_string(row), num(row));
  }
  // The first criteria range is read in full, the sum range only where it
  // matched: 5 + 1 cells.
  EvalContext ctx = wb.context();
  EXPECT_TRUE(same_value(wb.eval("SUMIFS(B:B,A:A,\"x\")", ctx), num(4)));
  // A1:A5 costs 5 and B4 costs 1. Reading B in full as well would have cost 10.
  EXPECT_EQ(ctx.shared->cells_left, kFormulaCellBudget - 6);
  // A later pair is read only where the earlier ones held.
  EvalContext ctx2 = wb.context();
  EXPECT_TRUE(same_value(wb.eval("COUNTIFS(A:A,\"x\",B:B,\">0\")", ctx2), num(1)));
  // Again 5 cells of A and then only B4, the one row that can still match.
  EXPECT_EQ(ctx2.shared->cells_left, kFormulaCellBudget - 6);
  // Whole columns on two sheets are cut to the deeper of their used extents.
  wb.set(1, "B8", num(100));
  EvalContext ctx3 = wb.context();
  // Rows 1, 2, 3 and 5 match "y", and those cells are empty on Sheet2, so the sum is 0 although B8
  // there holds 100.
  EXPECT_TRUE(same_value(wb.eval("SUMIF(A:A,\"y\",Sheet2!B:B)", ctx3), num(0)));
  // The criteria range runs to row 8, the last used row of Sheet2, rather than row 5 of the first
  // sheet. That makes 8 cells read for the criterion and 4 for the matches.
  EXPECT_EQ(ctx3.shared->cells_left, kFormulaCellBudget - 8 - 4);
}

// A budget that runs out must end in an error, never in a sum over the cells read so far.
TEST(Sums, ExhaustedBudgetGivesNum) {
  Workbook wb;
  for (int row = 1; row <= 10; ++row) wb.set(0, "A" + std::to_string(row), num(row));
  EvalContext ctx = wb.context();
  // Five cells are left for a range of ten, so the evaluation cannot finish.
  ctx.shared->cells_left = 5;
  EXPECT_TRUE(same_value(wb.eval("SUMIF(A1:A10,\">0\")", ctx), err(CellErrorCode::Num)));
  // The flag tells a caller that #NUM! came from the limit and not from the arithmetic.
  EXPECT_TRUE(ctx.shared->limited);
  EvalContext ctx2 = wb.context();
  // Fifteen would pay for one of the ranges but not for both, which need 20. A range named twice
  // is therefore charged twice.
  ctx2.shared->cells_left = 15;
  EXPECT_TRUE(same_value(wb.eval("SUMPRODUCT(A1:A10,A1:A10)", ctx2), err(CellErrorCode::Num)));
}

// The same values appear as cells and as typed arguments because the two are treated differently
// by the counting and averaging functions.
TEST(Counts, Table) {
  Workbook wb;
  // Only A3 is a number to COUNT(A1:A3), which gives 1, while COUNT("5",TRUE,"x",1/0) gives 2
  // because a typed numeric text and a typed TRUE do count. COUNT passes over the error instead of
  // returning it.
  wb.set(0, "A1", txt("5"));
  wb.set(0, "A2", boolean(true));
  wb.set(0, "A3", num(7));
  wb.set(0, "B1", err(CellErrorCode::NA));
  // A cell with an empty text is neither quite empty nor quite filled: COUNTA(B1:B3) counts it
  // with the error in B1, and COUNTBLANK(B1:B3) counts it with the unset B3, so both give 2.
  wb.set(0, "B2", txt(""));
  // The functions ending in A take a text cell as 0: AVERAGEA(C1:C2) is (0 - 1) / 2 = -0.5 and
  // MAXA(C1:C2) is 0, not -1.
  wb.set(0, "C1", txt("abc"));
  wb.set(0, "C2", num(-1));
  // TRUE counts as 1 and the text as 0, so AVERAGEA(D1:D3) is (1 + 0 + 5) / 3 = 2 and MINA(D1:D3)
  // is 0.
  wb.set(0, "D1", boolean(true));
  wb.set(0, "D2", txt("x"));
  wb.set(0, "D3", num(5));
  wb.set(0, "E1", num(1));
  wb.set(0, "E2", err(CellErrorCode::NA));
  wb.set(0, "E3", num(3));
  // No numbers at all means 0 for MAX and MIN but #DIV/0! for AVERAGE, which would divide by a
  // count of zero. Arguments left out, as in COUNTA(,), are not counted.
  const Case cases[] = {
      {"COUNT(\"5\",TRUE,\"x\",1/0)", num(2)},
      {"COUNT(A1:A3)", num(1)},
      {"COUNT({1,2,\"a\"})", num(2)},
      {"COUNT()", num(0)},
      {"COUNT(A1:A3,A1:A3,3)", num(3)},
      {"COUNT(B1)", num(0)},
      {"COUNTA(B1:B3)", num(2)},
      {"COUNTA({1,2,\"a\"})", num(3)},
      {"COUNTA(,)", num(0)},
      {"COUNTA(\"\",1/0)", num(2)},
      {"COUNTA(A:A)", num(3)},
      {"COUNTBLANK(B1:B3)", num(2)},
      {"COUNTBLANK(5)", value_error()},
      {"COUNTBLANK(A1,A2)", value_error()},
      {"COUNTBLANK()", value_error()},
      {"AVERAGE()", err(CellErrorCode::Div0)},
      {"AVERAGE(A1:A2)", err(CellErrorCode::Div0)},
      {"AVERAGE(E1:E3)", err(CellErrorCode::NA)},
      {"AVERAGE(\"abc\")", value_error()},
      {"AVERAGE(1,2,\"3\",TRUE)", num(7.0 / 4)},
      {"AVERAGE(A1:A3,C2)", num(3)},
      {"AVERAGEA(D1:D3)", num(2)},
      {"AVERAGEA(C1:C2)", num(-0.5)},
      {"AVERAGEA()", err(CellErrorCode::Div0)},
      {"MAX(Z1:Z3)", num(0)},
      {"MAX(-5)", num(-5)},
      {"MAX(A1:A3,2)", num(7)},
      {"MAX(E1:E3)", err(CellErrorCode::NA)},
      {"MIN(A1:A3,C2)", num(-1)},
      {"MIN()", num(0)},
      {"MAXA(C1:C2)", num(0)},
      {"MAXA(\"abc\")", value_error()},
      {"MAXA(D1:D2)", num(1)},
      {"MINA(D1:D3)", num(0)},
      {"MINA(C2,\"-3\")", num(-3)},
  };
  run(wb, cases);
}

TEST(Counts, BlanksBeyondTheUsedRows) {
  Workbook wb;
  for (int row = 1; row <= 10; ++row) {
    // Row 4 is skipped rather than set to an empty text, which leaves 9 filled cells in column A.
    if (row != 4) wb.set(0, "A" + std::to_string(row), num(row));
  }
  // A4 is the only empty cell of A1:A10; every row below counts too.
  EXPECT_TRUE(same_value(wb.eval("COUNTBLANK(A:A)"), num(1'048'576 - 9)));
  // A column without any cell is blank over its full height, even though it has no used rows to
  // look through.
  EXPECT_TRUE(same_value(wb.eval("COUNTBLANK(B:B)"), num(1'048'576)));
  // Row 4 has no cells at all, so the answer is the full width of the sheet.
  EXPECT_TRUE(same_value(wb.eval("COUNTBLANK(4:4)"), num(16'384)));
}

// The ten rows put "x" in rows 1, 3, 5, 7 and 9, and "y" in rows 2, 6 and 10. Since B holds the
// row number, a wrong sum shows which rows were matched.
TEST(Conditional, Table) {
  Workbook wb;
  // A1:A10 regions, B1:B10 amounts, C1:C10 texts and numbers.
  const char* regions[] = {"x", "y", "x", "", "X", "y", "x", "z", "x", "y"};
  for (int i = 0; i < 10; ++i) {
    std::string row = std::to_string(i + 1);
    // An empty entry leaves A4 truly unset. It matches the criterion "" and also "<>x", which
    // therefore gives 5: three "y", one "z" and the empty cell. The capital X in row 5 counts as
    // "x".
    if (*regions[i] != '\0') wb.set(0, "A" + row, txt(regions[i]));
    wb.set(0, "B" + row, num(i + 1));
  }
  // C mixes numeric texts with one number. The criterion ">1" reaches only the number 2 in C5, so
  // the sum is B5 = 5 and the text "7" in C3 is passed over.
  wb.set(0, "C1", txt("5"));
  wb.set(0, "C3", txt("7"));
  wb.set(0, "C5", num(2));
  wb.set(0, "D1", num(1));
  wb.set(0, "D2", boolean(true));
  wb.set(0, "D3", txt("1"));
  // The averaged range F5:F5 is stretched to the three rows of B1:B3, which gives (10 + 20) / 2 =
  // 15 with the text in F7 left out.
  wb.set(0, "F5", num(10));
  wb.set(0, "F6", num(20));
  wb.set(0, "F7", txt("t"));
  // When no row matches, the averages give #DIV/0! but MAXIFS and MINIFS give 0. A trailing range
  // without a criterion is an error, as are bounded ranges of unequal length such as A1:A10 with
  // B1:B9.
  const Case cases[] = {
      {"COUNTIF(A1:A10,\"x\")", num(5)},
      {"COUNTIF(A1:A10,\"<>x\")", num(5)},
      {"COUNTIF(D1:D3,1)", num(1)},  // the Number, not TRUE or the text "1"
      {"COUNTIF(D1:D3,TRUE)", num(1)},
      {"SUMIF(C1:C5,\"5\",B1:B5)", num(1)},   // the text "5" equals the criterion's text
      {"SUMIF(C1:C5,5,B1:B5)", num(0)},       // a number criterion matches Numbers only
      {"SUMIF(C1:C5,\">1\",B1:B5)", num(5)},
      {"COUNTIF(A1:A10)", value_error()},
      {"COUNTIF(A1:A10,\"x\",B1:B10)", value_error()},
      {"COUNTIF({1,2},1)", value_error()},
      {"COUNTIFS(A1:A10,\"x\",B1:B10,\">4\")", num(3)},
      {"COUNTIFS(A1:A10,\"x\",B1:B9,\">4\")", value_error()},
      {"COUNTIFS(A1:A10,\"x\",B1:B10)", value_error()},
      {"COUNTIFS()", value_error()},
      {"COUNTIFS(A1:A10,\"\")", num(1)},
      {"AVERAGEIF(A1:A10,\"x\",B1:B10)", num((1 + 3 + 5 + 7 + 9) / 5.0)},
      {"AVERAGEIF(B1:B10,\">8\")", num(9.5)},
      {"AVERAGEIF(B1:B3,\">0\",F5:F5)", num(15)},  // F5:F7, the text skipped
      {"AVERAGEIF(A1:A10,\"x\",C1)", num(2)},        // texts "5", "7" skipped
      {"AVERAGEIF(A1:A10,\"q\",B1:B10)", err(CellErrorCode::Div0)},
      {"AVERAGEIF(A1:A10,\"x\",5)", value_error()},
      {"AVERAGEIF(NA(),1)", value_error()},
      {"AVERAGEIFS(B1:B10,A1:A10,\"x\",B1:B10,\"<6\")", num(3)},
      {"AVERAGEIFS(C1:C10,A1:A9,\"x\")", value_error()},
      {"AVERAGEIFS(B:B,A1:A10,\"y\")", num((2 + 6 + 10) / 3.0)},
      {"AVERAGEIFS(B1:B10,A1:A10,\"q\")", err(CellErrorCode::Div0)},
      {"AVERAGEIFS(B1:B10,A1:A10)", value_error()},
      {"AVERAGEIFS(B1:B10,A1:A10,\"x\",B1:B10)", value_error()},
      {"MAXIFS(B1:B10,A1:A10,\"y\")", num(10)},
      {"MINIFS(B1:B10,A1:A10,\"y\")", num(2)},
      {"MAXIFS(B1:B10,A1:A10,\"q\")", num(0)},
      {"MINIFS(B1:B10,A1:A10,\"q\")", num(0)},
      {"MAXIFS(C1:C10,A1:A10,\"x\")", num(2)},  // the texts "5" and "7" are skipped
      {"MAXIFS(C1:C3,A1:A3,\"x\")", num(0)},
      {"MINIFS(B1:B10,A1:A10,\"x\",B1:B10,\">=3\")", num(3)},
      {"MAXIFS(B1:B10)", value_error()},
      {"MINIFS(B1:B10,A1:A9,\"x\")", value_error()},
  };
  run(wb, cases);
}

// An empty-matching criterion must count the rows below the used part of a column without reading
// them.
TEST(Conditional, WholeColumnsCountClippedBlanks) {
  Workbook wb;
  for (int row = 1; row <= 10; ++row) {
    // Rows 3, 6 and 9 stay unset, which leaves 7 filled cells in A.
    if (row % 3 != 0) wb.set(0, "A" + std::to_string(row), txt("v"));
    wb.set(0, "B" + std::to_string(row), txt(row == 2 ? "x" : "w"));
  }
  // Rows 3, 6 and 9 are empty in A, and every row from 11 on.
  EvalContext ctx = wb.context();
  EXPECT_TRUE(same_value(wb.eval("COUNTIF(A:A,\"\")", ctx), num(3 + 1'048'576 - 10)));
  // Only the ten used rows are charged; the other 1,048,566 are added by count. Charging for them
  // would make whole-column formulas spend the budget on nothing.
  EXPECT_EQ(ctx.shared->cells_left, kFormulaCellBudget - 10);
  // The opposite criterion must not pick up any of the rows below, so only the 7 filled cells
  // remain.
  EXPECT_TRUE(same_value(wb.eval("COUNTIF(A:A,\"<>\")"), num(7)));
  // The only "x" in B is in row 2, where A is filled, and below row 10 B is empty and so not "x".
  // Counting the rows below by the first criterion alone would go wrong here.
  EXPECT_TRUE(same_value(wb.eval("COUNTIFS(A:A,\"\",B:B,\"x\")"), num(0)));
  // An empty B cell does satisfy "<>x", so this time the rows below count, along with rows 3, 6
  // and 9.
  EXPECT_TRUE(same_value(wb.eval("COUNTIFS(A:A,\"\",B:B,\"<>x\")"), num(3 + 1'048'576 - 10)));
  EXPECT_TRUE(same_value(wb.eval("COUNTIF(C:C,\"\")"), num(1'048'576)));
  // A bounded range gets nothing added for rows outside it.
  EXPECT_TRUE(same_value(wb.eval("COUNTIF(A1:A10,\"\")"), num(3)));
}

// The columns separate three questions: which errors are ignored, which nested totals are left
// out, and how the functions with an extra k argument treat their limits.
TEST(Subtotal, Table) {
  Workbook wb;
  wb.set(0, "A1", num(1));
  // With errors ignored the sum of A1:A3 is 1 + 3 = 4; with option 4 the same sum returns this
  // error.
  wb.set(0, "A2", err(CellErrorCode::Div0));
  wb.set(0, "A3", num(3));
  // 3 and 1 occur twice each, so the mode is a tie. The plain mode over B1:B4 returns 3, met
  // first, while ignoring errors returns the smaller 1.
  wb.set(0, "B1", num(3));
  wb.set(0, "B2", num(1));
  wb.set(0, "B3", num(3));
  wb.set(0, "B4", num(1));
  wb.set(0, "B5", err(CellErrorCode::NA));
  // A column of nothing but errors shows what each function makes of an empty list once errors are
  // dropped: 0 for a sum or count, #DIV/0! for an average, #NUM! for a median.
  wb.set(0, "C1", err(CellErrorCode::NA));
  wb.set(0, "C2", err(CellErrorCode::NA));
  // Three evenly spaced values make the percentiles easy to trace. With n = 3, k = 0.3 gives rank
  // 0.3 * 4 = 1.2 and so 2 + 0.2 * 2 = 2.4. For k = 0.2 the rank is 0.8, below 1, and for k = 0.8
  // it is 3.2, above 3; both are errors.
  wb.set(0, "D1", num(2));
  wb.set(0, "D2", num(4));
  wb.set(0, "D3", num(6));
  wb.set(0, "E1", txt("a"));
  // Cells holding totals of their own: left out by SUBTOTAL, and by
  // AGGREGATE with options 0 to 3.
  auto put_formula = [&](const char* a1, double value, const char* formula) {
    // The reference is dereferenced without a check, so a1 must be a valid cell name.
    const model::CellRef at = *model::parse_cell_ref(a1);
    // The value is stored beside the formula text and is not calculated from it. The expected sums
    // rest on these stored values alone, so editing a formula here does not change its value.
    model::set_sheet_cell(wb.model.sheets[0], at.row, at.col,
                          model::SheetCell{num(value), SharedString(formula), std::nullopt});
  };
  put_formula("D5", 12, "SUBTOTAL(9,D1:D3)");
  // Of the five F cells the first two contain real nested totals. Leaving them out gives 7 + 9 +
  // 20 = 36, and keeping them gives 141, which is how the cases tell options 0 to 3 from the
  // higher ones.
  put_formula("F1", 100, "2*subtotal(9,D1:D3)+76");       // any call, in any case
  put_formula("F2", 5, "_xlfn.AGGREGATE(9,6,D1:D3)-7");
  put_formula("F3", 7, "LEN(\"SUBTOTAL(9,D1)\")-12");     // a text is no call
  put_formula("F4", 9, "MYSUBTOTAL(1)");                   // an unknown name is none
  // An ordinary SUM is no nested total, even though it adds the same cells, so this 20 is counted.
  put_formula("F5", 20, "SUM(D1:D3)+8");
  // A name whose value reads a nested total: inside the total it reads
  // empty, outside it the total, in one formula.
  wb.define("Grand", "Sheet1!$D$5*1");
  // Both names give 12 outside a total and add nothing inside one, so each combined formula is 12
  // + 12 = 24. Having the name on either side of the total checks that its value in one place is
  // not reused in the other.
  wb.define("GrandCell", "Sheet1!$D$5");  // a reference: the total skips it
  // The function number is cut to a whole number, so 9.7 works as 9, and numbers outside 1 to 11
  // and 101 to 111 are refused. For the functions with a k, the last argument is k and not data:
  // AGGREGATE(14,6,D1:D3,B1:B5,2) ranks 2, 4, 6, 3, 1, 3, 1 and returns the second largest, 4. An
  // error in k itself is returned even when errors in the data are ignored.
  const Case cases[] = {
      {"SUBTOTAL(9,D1:D3)", num(12)},
      {"SUBTOTAL(109,D1:D3)", num(12)},
      {"SUBTOTAL(9,D1:D5)", num(12)},
      {"SUBTOTAL(109,D1:D5)", num(12)},
      {"SUBTOTAL(9,F1:F5)", num(36)},
      {"SUBTOTAL(2,F1:F5)", num(3)},
      {"SUBTOTAL(3,D1:D5,F1:F5)", num(6)},
      {"SUBTOTAL(4,F1:F5)", num(20)},
      {"SUM(D1:D5)", num(24)},  // other functions see every value
      {"SUBTOTAL(9,D1:D3,Grand)+Grand", num(24)},
      {"Grand+SUBTOTAL(9,D1:D3,Grand)", num(24)},
      {"SUBTOTAL(9,D1:D3,GrandCell)+GrandCell", num(24)},
      {"AGGREGATE(9,0,F1:F5)", num(36)},
      {"AGGREGATE(9,3,F1:F5)", num(36)},
      {"AGGREGATE(9,4,F1:F5)", num(141)},
      {"AGGREGATE(9,6,F1:F5)", num(141)},
      {"AGGREGATE(14,1,F1:F5,1)", num(20)},
      {"AGGREGATE(14,5,F1:F5,1)", num(100)},
      {"SUBTOTAL(9.7,D1:D3)", num(12)},
      {"SUBTOTAL(12,D1:D3)", value_error()},
      {"SUBTOTAL(0,D1:D3)", value_error()},
      {"SUBTOTAL(100,D1:D3)", value_error()},
      {"SUBTOTAL(112,D1:D3)", value_error()},
      {"SUBTOTAL(9)", value_error()},
      {"SUBTOTAL(1/0,D1:D3)", err(CellErrorCode::Div0)},
      {"SUBTOTAL(\"9\",D1:D3)", num(12)},
      {"SUBTOTAL(9,A1:A3)", err(CellErrorCode::Div0)},
      {"SUBTOTAL(2,A1:A3)", num(2)},  // COUNT passes no error on
      {"SUBTOTAL(3,A1:A3,E1)", num(4)},
      {"SUBTOTAL(6,E1)", num(0)},
      {"SUBTOTAL(1,E1)", err(CellErrorCode::Div0)},
      {"SUBTOTAL(4,E1)", num(0)},
      {"SUBTOTAL(7,D1)", err(CellErrorCode::Div0)},
      {"SUBTOTAL(8,D1)", num(0)},
      {"SUBTOTAL(11,E1)", err(CellErrorCode::Div0)},
      {"SUBTOTAL(9,E1)", num(0.0)},
      {"SUBTOTAL(10,D1:D3)", num(4)},
      {"SUBTOTAL(105,D1:D3,-1)", num(-1)},
      {"AGGREGATE(9,6,A1:A3)", num(4)},
      {"AGGREGATE(9,4,A1:A3)", err(CellErrorCode::Div0)},
      {"AGGREGATE(9,6,C1:C2)", num(0)},  // a sum of nothing
      {"AGGREGATE(1,6,C1:C2)", err(CellErrorCode::Div0)},
      {"AGGREGATE(2,6,C1:C2)", num(0)},
      {"AGGREGATE(12,6,C1:C2)", err(CellErrorCode::Num)},
      {"AGGREGATE(9,6,D1:D3)", num(12)},
      {"AGGREGATE(14,6,B1:B5,2)", num(3)},
      {"AGGREGATE(14,4,D1:D3,B1:B4,2)", value_error()},
      {"AGGREGATE(14,6,D1:D3,B1:B5,2)", num(4)},
      {"AGGREGATE(14,6,D1:D3,B1:B5,9)", err(CellErrorCode::Num)},
      {"AGGREGATE(14,6,B1:B5,1/0)", err(CellErrorCode::Div0)},
      {"AGGREGATE(15,6,B1:B5,1.9)", num(1)},
      {"AGGREGATE(1,8,D1:D3)", value_error()},
      {"AGGREGATE(20,0,D1:D3)", value_error()},
      {"AGGREGATE(0,0,D1:D3)", value_error()},
      // The exclusive percentile and quartile: rank k × (n + 1) within 1..n.
      {"AGGREGATE(18,6,D1:D3,0.5)", num(4)},
      {"AGGREGATE(18,6,D1:D3,A1:A3,0.5)", num(3)},
      {"AGGREGATE(18,0,D1:D3,0.3)", num(2.4)},
      {"AGGREGATE(18,0,D1:D3,0.25)", num(2)},
      {"AGGREGATE(18,0,D1:D3,0.2)", err(CellErrorCode::Num)},
      {"AGGREGATE(18,0,D1:D3,0.8)", err(CellErrorCode::Num)},
      {"AGGREGATE(18,0,D1:D3,0)", err(CellErrorCode::Num)},
      {"AGGREGATE(18,0,D1:D3,1)", err(CellErrorCode::Num)},
      {"AGGREGATE(18,0,A1:A3,0.5)", err(CellErrorCode::Div0)},
      {"AGGREGATE(18,0,D1:D3)", value_error()},
      {"AGGREGATE(18,6,D1:D3)", value_error()},
      {"AGGREGATE(19,6,D1:D3,2)", num(4)},
      {"AGGREGATE(19,0,B1:B4,1.9)", num(1)},
      {"AGGREGATE(19,0,B1:B4,3)", num(3)},
      {"AGGREGATE(19,0,B1:B4,0)", err(CellErrorCode::Num)},
      {"AGGREGATE(19,0,B1:B4,4)", err(CellErrorCode::Num)},
      {"AGGREGATE(19,6,B1:B5,3)", num(3)},
      {"AGGREGATE(1,-1,D1:D3)", value_error()},
      {"AGGREGATE(9,6)", value_error()},
      {"AGGREGATE(1/0,6,D1:D3)", err(CellErrorCode::Div0)},
      {"AGGREGATE(13,6,B1:B5)", num(1)},  // a tie goes to the smaller value
      {"AGGREGATE(13,0,B1:B4)", num(3)},  // the plain mode takes the first
      {"AGGREGATE(13,6,D1:D3,1/0)", err(CellErrorCode::NA)},
      {"AGGREGATE(4,2,\"7\",C1)", num(0)},
      {"AGGREGATE(4,2,{1,2,5},C1)", num(5)},
      {"AGGREGATE(4,0,\"7\",D1)", num(7)},
      {"AGGREGATE(7,6,D1,C1)", err(CellErrorCode::Div0)},
      {"AGGREGATE(10,7,D1:D3,C1)", num(4)},
      {"AGGREGATE(16,6,D1:D3,C1,1.5)", err(CellErrorCode::Num)},
      {"AGGREGATE(16,6,D1:D3,C1,0.25)", num(3)},
      {"AGGREGATE(17,6,D1:D3,C1,4)", num(6)},
      {"AGGREGATE(17,6,D1:D3,C1,5)", err(CellErrorCode::Num)},
      {"AGGREGATE(12,6,D1:D3,B1:B5)", num(3)},
      {"AGGREGATE(6,6,D1:D3,C1)", num(48)},
      {"AGGREGATE(2,6,A1:A3)", num(2)},
      {"AGGREGATE(3,6,A1:A3)", num(2)},  // the error is not counted
      {"AGGREGATE(3,6,A1:A3,E1,{1,\"x\"},1/0)", num(5)},
      {"AGGREGATE(3,4,A1:A3)", num(3)},
      {"AGGREGATE(5,3,A1:A3)", num(1)},
      {"AGGREGATE(8,6,D1:D3,C1)", num(std::sqrt(8.0 / 3))},
      {"AGGREGATE(11,6,D1:D3,C1)", num(8.0 / 3)},
      {"AGGREGATE(1,6,D1:D3,C1)", num(4)},
      {"AGGREGATE(12,0,D1:D3,1/0)", err(CellErrorCode::Div0)},
      {"AGGREGATE(14,0,D1:D3)", value_error()},  // LARGE needs its k
  };
  run(wb, cases);
}

// Covers order statistics, modes and variances, mostly where the list is too short or k is out of
// range.
TEST(Statistics, Table) {
  Workbook wb;
  wb.set(0, "A1", num(5));
  // The text is skipped, so A1:A3 ranks only 5 and 1 and the second smallest is 5.
  wb.set(0, "A2", txt("x"));
  wb.set(0, "A3", num(1));
  // The mean of 1 to 4 is 2.5 and the squared distances add up to 5, so the sample variance is 5 /
  // 3 and the population variance 5 / 4 = 1.25.
  for (int i = 1; i <= 4; ++i) wb.set(0, "B" + std::to_string(i), num(i));
  // Fractional k values are cut down: 1.9 acts as 1 in LARGE, and 1.7 as quartile 1, whose
  // position 0.25 * 3 = 0.75 above the lowest value gives 1.75. One value has a population
  // variance of 0, but its sample variance would divide by 0. LARGE(NA(),1/0) returns the error of
  // its first argument.
  const Case cases[] = {
      {"MEDIAN(3,1,2)", num(2)},
      {"MEDIAN(4,1,3,2)", num(2.5)},
      {"MEDIAN()", err(CellErrorCode::Num)},
      {"MODE.SNGL(1,2,2,3,3)", num(2)},
      {"MODE.SNGL(3,1,3,1)", num(3)},
      {"MODE.SNGL(1,2,3)", err(CellErrorCode::NA)},
      {"MODE.SNGL(0,-0)", num(0)},
      {"LARGE(B1:B4,0)", err(CellErrorCode::Num)},
      {"LARGE(B1:B4,5)", err(CellErrorCode::Num)},
      {"LARGE(B1:B4,1.9)", num(4)},
      {"SMALL(A1:A3,2)", num(5)},
      {"SMALL(A1:A3)", value_error()},
      {"LARGE(NA(),1/0)", err(CellErrorCode::NA)},
      {"PERCENTILE.INC(B1:B4,0.5)", num(2.5)},
      {"PERCENTILE.INC(B1:B4,1.5)", err(CellErrorCode::Num)},
      {"PERCENTILE.INC(B1:B4,0)", num(1)},
      {"PERCENTILE.INC(Z1:Z3,0.5)", err(CellErrorCode::Num)},
      {"QUARTILE.INC(B1:B4,1.7)", num(1.75)},
      {"QUARTILE.INC(B1:B4,5)", err(CellErrorCode::Num)},
      {"QUARTILE.INC(B1:B4,-1)", err(CellErrorCode::Num)},
      {"VAR.S(5)", err(CellErrorCode::Div0)},
      {"STDEV.S(5)", err(CellErrorCode::Div0)},
      {"VAR.P(5)", num(0)},
      {"STDEV.P(5)", num(0)},
      {"VAR.P()", err(CellErrorCode::Div0)},
      {"VAR.S(B1:B4)", num(5.0 / 3)},
      {"VAR(B1:B4)", num(5.0 / 3)},
      {"STDEVP(B1:B4)", num(std::sqrt(1.25))},
  };
  run(wb, cases);
}

}  // namespace eval_aggregate_test
}  // namespace cmx::formula
