// The logical and information built-ins: what they evaluate, what they
// return, and what they do to the context's counters.
#include <gtest/gtest.h>

#include <string>

#include "eval_harness.h"

namespace cmx::formula {
namespace eval_logical_test {

using namespace testing;

const CellValue kTrue = boolean(true);
const CellValue kFalse = boolean(false);
const CellValue kValue = err(CellErrorCode::Value);
const CellValue kDiv0 = err(CellErrorCode::Div0);
const CellValue kNa = err(CellErrorCode::NA);

// A1:A3 holds TRUE, nothing and the text x; B1:B2 texts only; C1 the empty
// text; D1 an error; E1:E2 numbers.
void fill(Workbook& wb) {
  // A2 is left unset on purpose for the cases that need a blank cell, which counts as false in
  // NOT(A2) but is skipped by AND(A2), leaving that call no value to judge.
  wb.set(0, "A1", kTrue);
  wb.set(0, "A3", txt("x"));
  // A text in a referenced cell is skipped even when it reads TRUE, so AND(B1:B2) finds no logical
  // value and gives #VALUE!, while AND("TRUE") with the text given directly is TRUE.
  wb.set(0, "B1", txt("TRUE"));
  wb.set(0, "B2", txt("y"));
  // An empty text is still a text: ISBLANK(C1) is FALSE, and IFERROR(C1,5) returns the text
  // instead of 5.
  wb.set(0, "C1", txt(""));
  wb.set(0, "D1", err(CellErrorCode::Ref));
  // One zero and one nonzero number make AND and OR differ over the same range. XOR(E1:E2,A1) sees
  // false, true, true: two true values, an even count, hence FALSE.
  wb.set(0, "E1", num(0));
  wb.set(0, "E2", num(2));
}

TEST(Logical, Table) {
  Workbook wb;
  fill(wb);
  // IFS and SWITCH work through their arguments from left to right and stop at the first match or
  // error. In IFS(A2,1,E2,2) the blank A2 is false and the 2 in E2 is true, so the answer is 2. In
  // SWITCH(2,1,10,2) the pair 1,10 does not match and the unpaired 2 is the default. AND and OR
  // instead read all their arguments, so an error after a deciding value still becomes the result.
  const FormulaCase cases[] = {
      // IFERROR and IFNA
      {"IFERROR(1/0,5)", num(5)},
      {"IFERROR(FOO(),5)", num(5)},
      {"IFERROR(1,FOO())", num(1)},
      {"IFERROR(D1,\"r\")", txt("r")},
      {"IFERROR(C1,5)", txt("")},
      {"IFERROR(1)", kValue},
      {"IFERROR(1,2,3)", kValue},
      {"IFNA(1/0,5)", kDiv0},
      {"IFNA(NA(),5)", num(5)},
      {"IFNA(NA(),1/0)", kDiv0},
      {"IFNA(3,1/0)", num(3)},
      {"IFNA(NA())", kValue},
      // IFS
      {"IFS(FALSE,1,TRUE,2)", num(2)},
      {"IFS(FALSE,1)", kNa},
      {"IFS(TRUE)", kValue},
      {"IFS()", kValue},
      {"IFS(1/0,1,TRUE,2)", kDiv0},
      {"IFS(TRUE,1,1/0,2)", num(1)},
      {"IFS(0,1,\"true\",2)", num(2)},
      {"IFS(\"yes\",1)", kValue},
      {"IFS(A2,1,E2,2)", num(2)},
      // SWITCH
      {"SWITCH(2,1,10,2,20)", num(20)},
      {"SWITCH(3,1,10,2,20)", kNa},
      {"SWITCH(3,1,10,2,20,0)", num(0)},
      {"SWITCH(1,1/0,10,1,20)", kDiv0},
      {"SWITCH(1,1,10,1/0,20)", num(10)},
      {"SWITCH(\"a\",\"A\",1,2)", num(1)},
      {"SWITCH(1,2)", kValue},
      {"SWITCH(1/0,1,2)", kDiv0},
      {"SWITCH(A2,0,\"zero\")", txt("zero")},  // Empty equals 0
      {"SWITCH(A2,\"\",\"empty\")", txt("empty")},
      {"SWITCH(FALSE,0,\"number\",FALSE,\"bool\")", txt("bool")},
      {"SWITCH(1,\"1\",\"text\",\"no\")", txt("no")},
      {"SWITCH(2,1,10,2)", num(2)},  // the default is the last argument
      // AND, OR, XOR
      {"AND(TRUE,1,2)", kTrue},
      {"AND(TRUE,0)", kFalse},
      {"AND(FALSE,1/0)", kDiv0},
      {"AND(B1:B2)", kValue},
      {"AND(A1:A3)", kTrue},
      {"AND({TRUE,FALSE})", kFalse},
      // A text given directly must say TRUE or FALSE.
      {"AND(\"TRUE\")", kTrue},
      {"AND(\"TRUE\",1)", kTrue},
      {"AND(\"false\",1)", kFalse},
      {"OR(\"x\",FALSE)", kValue},
      {"OR(TRUE,\"x\")", kValue},
      {"XOR(\"\")", kValue},
      {"AND(A2)", kValue},
      {"AND(,TRUE)", kTrue},
      {"AND()", kValue},
      {"AND(A1:D1)", err(CellErrorCode::Ref)},
      {"AND(E1:E2)", kFalse},
      {"OR(FALSE,0)", kFalse},
      {"OR(1)", kTrue},
      {"OR(E1:E2)", kTrue},
      {"OR(TRUE,1/0)", kDiv0},  // no short cut
      {"OR(D1,TRUE)", err(CellErrorCode::Ref)},
      {"XOR(TRUE,TRUE)", kFalse},
      {"XOR(TRUE,TRUE,TRUE)", kTrue},
      {"XOR(E1:E2,A1)", kFalse},
      {"XOR(B1)", kValue},
      // NOT
      {"NOT(0)", kTrue},
      {"NOT(\"FALSE\")", kTrue},
      {"NOT(\"no\")", kValue},
      {"NOT(A2)", kTrue},
      {"NOT(2)", kFalse},
      {"NOT(1,2)", kValue},
      {"NOT(1/0)", kDiv0},
      {"NOT(E1:E2)", kValue},
      {"TRUE(1)", kValue},
      {"FALSE(1)", kValue},
  };
  run_cases(wb, cases);
}

TEST(Logical, IfErrorForgivesUnknownCallsButNotBudgetHits) {
  Workbook wb;
  EvalContext ctx = wb.context();
  EXPECT_TRUE(same_value(wb.eval("IFERROR(FOO(),5)", ctx), num(5)));
  // FOO() was evaluated and did count as unknown, but IFERROR replaced its error, so the count is
  // back where it stood before the call.
  EXPECT_EQ(ctx.shared->unknown_calls, 0u);
  // IFNA forgives nothing, and an unknown call in the fallback still counts.
  EvalContext ifna = wb.context();
  EXPECT_TRUE(same_value(wb.eval("IFNA(FOO(),5)", ifna), err(CellErrorCode::Name)));
  EXPECT_EQ(ifna.shared->unknown_calls, 1u);
  EvalContext fallback = wb.context();
  // The first argument fails with an ordinary error, so FOO() runs as the fallback. Its error is
  // the final result and nothing replaces it, so its count has to stay.
  EXPECT_TRUE(same_value(wb.eval("IFERROR(1/0,FOO())", fallback), err(CellErrorCode::Name)));
  EXPECT_EQ(fallback.shared->unknown_calls, 1u);
  // A budget exhaustion inside the first argument is not forgiven: the cell
  // shows it whatever the fallback says.
  EvalContext limited = wb.context();
  // A1:A10 needs ten cells and five are left, so the read is refused.
  limited.shared->cells_left = 5;
  // The returned value is not compared, since the counters are what this case checks.
  wb.eval("IFERROR(SUM(A1:A10),7)", limited);
  EXPECT_TRUE(limited.shared->limited);
  EXPECT_EQ(limited.shared->limit_hits, 1u);
  // Counts from before the call are kept.
  EvalContext before = wb.context();
  // BAR() counts one unknown call before IFERROR starts, and FOO() adds a second that is forgiven.
  // The expected 1 shows that IFERROR goes back to the earlier count: clearing it would give 0,
  // and forgiving nothing would give 2.
  EXPECT_TRUE(same_value(wb.eval("BAR()&IFERROR(FOO(),5)", before), err(CellErrorCode::Name)));
  EXPECT_EQ(before.shared->unknown_calls, 1u);
}

TEST(Logical, UntakenArgumentsAreNotEvaluated) {
  Workbook wb;
  // Each formula hides a costly argument where it must not be reached. Evaluating SUM(A1:A100)
  // would take 100 cells from the budget, and FOO() would add an unknown call, so either counter
  // gives a wrong evaluation away. SWITCH(1,1/0,2,...) ends at the error in its first case value,
  // and the omitted first argument of the last formula is no error, so its fallback stays unread.
  const std::string_view formulas[] = {
      "IFERROR(1,SUM(A1:A100)+FOO())",
      "IFNA(1,SUM(A1:A100)+FOO())",
      "IFS(TRUE,1,SUM(A1:A100)+FOO(),2)",
      "IFS(FALSE,SUM(A1:A100)+FOO(),TRUE,3)",
      "SWITCH(1,1,2,SUM(A1:A100)+FOO(),3)",
      "SWITCH(1,2,SUM(A1:A100)+FOO(),1,3)",
      "SWITCH(1,1/0,2,SUM(A1:A100)+FOO(),4)",
      "IFERROR(,SUM(A1:A100))",
  };
  for (std::string_view formula : formulas) {
    SCOPED_TRACE(std::string(formula));
    EvalContext ctx = wb.context();
    (void)wb.eval(formula, ctx);
    // The full budget is expected for each formula because each one gets its own context; a shared
    // one would carry an earlier formula's cost forward.
    EXPECT_EQ(ctx.shared->cells_left, kFormulaCellBudget);
    EXPECT_EQ(ctx.shared->unknown_calls, 0u);
  }
}

TEST(Logical, AndReadsOnlyTheUsedPartOfWholeColumns) {
  Workbook wb;
  // A10 makes row 10 the last used row and C1 makes C the last used column. A:A therefore costs
  // ten cells and 1:1 costs three, blanks included, though only one cell in each holds a value.
  wb.set(0, "A10", num(1));
  wb.set(0, "C1", num(1));
  EvalContext ctx = wb.context();
  EXPECT_TRUE(same_value(wb.eval("AND(A:A)", ctx), kTrue));
  EXPECT_EQ(ctx.shared->cells_left, kFormulaCellBudget - 10);
  EvalContext row = wb.context();
  EXPECT_TRUE(same_value(wb.eval("OR(1:1)", row), kTrue));
  EXPECT_EQ(row.shared->cells_left, kFormulaCellBudget - 3);
  // A refused read is the result, and every argument is read: the error
  // comes even though the first argument already decides OR.
  EvalContext refused = wb.context();
  // Five cells are too few for A1:A10, so the second argument fails with #NUM! after TRUE has been
  // read.
  refused.shared->cells_left = 5;
  EXPECT_TRUE(same_value(wb.eval("OR(TRUE,A1:A10)", refused), err(CellErrorCode::Num)));
  EXPECT_TRUE(refused.shared->limited);
}

TEST(Logical, ArrayContext) {
  Workbook wb;
  // NOT, IFS, ISNUMBER, ISEVEN and N answer element by element, so the "x" given to NOT spoils
  // only its own place. In the IFS case the first element takes 1 from {1,2}, while the second is
  // FALSE and falls through to the TRUE,9 pair. AND folds its whole array into one value, so its
  // single wanted value means a scalar.
  const ArrayFormulaCase cases[] = {
      {"NOT({0,1,\"x\"})", {kTrue, kFalse, kValue}},
      {"IFS({TRUE,FALSE},{1,2},TRUE,9)", {num(1), num(9)}},
      {"AND({TRUE,FALSE})", {kFalse}},
      {"ISNUMBER({1,\"1\",TRUE})", {kTrue, kFalse, kFalse}},
      {"ISEVEN({1,2,-3})", {kFalse, kTrue, kFalse}},
      {"N({5,TRUE,\"7\"})", {num(5), num(1), num(0)}},
  };
  run_array_cases(wb, cases);
}

TEST(Information, Table) {
  Workbook wb;
  fill(wb);
  // A text that looks like a number separates the functions that convert from those that do not:
  // ISEVEN(F1) reads it as 4 and gives TRUE, while ISNUMBER(F1) is FALSE and N(F1) is 0.
  wb.set(0, "F1", txt("4"));
  // A range where one value is wanted becomes #VALUE! in these contexts, which is why
  // ISERROR(A1:A2) is TRUE, ISBLANK(A1:A2) is FALSE and N(E2:E3) passes the error on. Parity drops
  // the fraction toward zero first: 2.9 becomes 2, and -2.5 becomes -2, so ISODD(-2.5) is FALSE.
  // Saturation explains the huge inputs: 1E300 becomes 9223372036854775807, which is odd, and
  // -1E300 becomes the smallest 64-bit integer, which is even.
  const FormulaCase cases[] = {
      {"ISBLANK(A2)", kTrue},
      {"ISBLANK(C1)", kFalse},  // the empty text is not blank
      {"ISBLANK(A1:A2)", kFalse},
      {"ISBLANK(,)", kValue},
      {"ISBLANK()", kValue},
      {"ISERROR(A1:A2)", kTrue},
      {"ISNUMBER(\"5\")", kFalse},
      {"ISNUMBER(E1)", kTrue},
      {"ISNUMBER(F1)", kFalse},
      {"ISTEXT(\"\")", kTrue},
      {"ISTEXT(C1)", kTrue},
      {"ISTEXT(A2)", kFalse},
      {"ISLOGICAL(1)", kFalse},
      {"ISLOGICAL(A1)", kTrue},
      {"ISERR(NA())", kFalse},
      {"ISERR(1/0)", kTrue},
      {"ISERR(D1)", kTrue},
      {"ISNA(NA())", kTrue},
      {"ISNA(1/0)", kFalse},
      {"ISERROR(FOO())", kTrue},
      {"ISERROR(1)", kFalse},
      {"ISEVEN(2.9)", kTrue},
      {"ISEVEN(-3)", kFalse},
      {"ISODD(-3)", kTrue},
      {"ISODD(-2.5)", kFalse},
      {"ISEVEN(\"4\")", kTrue},
      {"ISEVEN(F1)", kTrue},
      {"ISEVEN(\"x\")", kValue},
      {"ISEVEN(TRUE)", kFalse},
      {"ISODD(TRUE)", kTrue},
      {"ISEVEN(A2)", kTrue},
      {"ISODD(1/0)", kDiv0},
      {"ISODD(1E300)", kTrue},  // saturated to the largest 64-bit integer
      {"ISEVEN(-1E300)", kTrue},
      {"ISEVEN(1,2)", kValue},
      {"N(5)", num(5)},
      {"N(TRUE)", num(1)},
      {"N(\"7\")", num(0)},
      {"N(1/0)", kDiv0},
      {"N(A2)", num(0)},
      {"N(F1)", num(0)},
      {"N(E2:E3)", kValue},
      {"N()", kValue},
      {"NA()", kNa},
      {"NA(1)", kValue},
  };
  run_cases(wb, cases);
}

TEST(Information, IsTestsForgiveNeitherBudgetHitsNorUnknownCalls) {
  Workbook wb;
  EvalContext unknown = wb.context();
  EXPECT_TRUE(same_value(wb.eval("ISERROR(FOO())", unknown), kTrue));
  // ISERROR turns the error into an ordinary TRUE, yet the unknown call stays counted, unlike
  // under IFERROR, which takes the count back.
  EXPECT_EQ(unknown.shared->unknown_calls, 1u);
  EvalContext limited = wb.context();
  limited.shared->cells_left = 5;
  // Only the counters are checked here: turning the error into a logical value must not hide that
  // the budget ran out.
  wb.eval("ISERROR(SUM(A1:A10))", limited);
  EXPECT_TRUE(limited.shared->limited);
  EXPECT_EQ(limited.shared->limit_hits, 1u);
  // ISEVEN and N forgive nothing.
  EvalContext parity = wb.context();
  parity.shared->cells_left = 5;
  // The #NUM! from the refused read passes straight through ISEVEN, and the single refusal is
  // counted once.
  EXPECT_TRUE(same_value(wb.eval("ISEVEN(SUM(A1:A10))", parity), err(CellErrorCode::Num)));
  EXPECT_EQ(parity.shared->limit_hits, 1u);
}

}  // namespace eval_logical_test
}  // namespace cmx::formula
