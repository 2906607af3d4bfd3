// The rounding, elementary, unit-conversion and random-integer built-ins:
// tables generated from Python (eval_math_cases.inc, written by
// eval_math_cases.py) and hand-picked cases for coercion, evaluation order
// and the edges of each function.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "eval_harness.h"

namespace cmx::formula {
namespace eval_math_test {

using namespace testing;

// One generated row: a formula and the result it must give, held either as a number or as an error
// text. The rows come from the included case tables, so the order of these fields has to match the
// order in which those tables write them.
struct MathCase {
  const char* formula;
  double value;
  // Must not be null, since expected() reads its first character to decide which kind of result
  // the row holds.
  const char* error;  // empty for a Number
};
// The result half of a row without its formula, because a random formula is evaluated several
// times and gives a different result each time.
struct Draw {
  double value;
  const char* error;
};
// A formula with the seed its sequence starts from. The draws are in evaluation order, so the
// second and third depend on the ones before them having been made.
struct RandomCase {
  uint64_t seed;
  const char* formula;
  Draw draws[3];  // three evaluations in one context
};

#include "eval_math_cases.inc"

// Turns a row's result into the cell value to compare with. A non-empty error text wins and the
// number beside it is ignored; an empty text means the number counts, even when it is 0.
CellValue expected(double value, const char* error) {
  if (*error == '\0') return num(value);
  return err(model::error_code_from_text(error).value());
}

// Evaluates every row against one workbook in which no cell is set, so the formulas can't depend
// on sheet content. A mismatch doesn't end the loop: the remaining rows still run, and the trace
// names the formula that failed.
void run_generated(std::span<const MathCase> cases) {
  Workbook wb;
  for (const MathCase& c : cases) {
    SCOPED_TRACE(c.formula);
    // The overload without a context is enough here, as nothing about the evaluation is inspected
    // afterwards. The random tests below pass their own context to control the seed.
    EXPECT_TRUE(same_value(wb.eval(c.formula), expected(c.value, c.error)));
  }
}

const CellValue kNum = err(CellErrorCode::Num);
const CellValue kValue = err(CellErrorCode::Value);
const CellValue kDiv0 = err(CellErrorCode::Div0);
const CellValue kNa = err(CellErrorCode::NA);

TEST(Rounding, MatchesPython) { run_generated(kRoundingCases); }

TEST(Rounding, Table) {
  Workbook wb;
  // Only B1 and B2 are filled. A1 and A2 stay empty on purpose: the cases below rely on A1 reading
  // as 0 in ROUND and INT, and on the range A1:A2 being refused by ABS.
  wb.set(0, "B1", txt("2.5"));
  // 10:30 is 0.4375 of a day, below one half, so rounding to no decimals can't carry the date on
  // to the next day.
  wb.set(0, "B2", txt("2024-01-15 10:30"));
  // The sign of the significance picks the direction for negative numbers: CEILING(-2.5,2) takes
  // -1.25 up to -1 and gives -2, while CEILING(-2.5,-2) takes 1.25 up to 2 and gives -4. Halves go
  // away from zero, so MROUND(5,2) takes 2.5 to 3 and gives 6. A significance of 0 gives 0 except
  // in FLOOR, where it is a division by zero.
  const FormulaCase cases[] = {
      // Values are taken to 15 significant digits before the rounding, so
      // 1.005 * 100 = 100.49999999999999 rounds as 100.5.
      {"ROUND(2.675,2)", num(2.68)},
      {"ROUND(1.005,2)", num(1.01)},
      {"ROUND(0.285,2)", num(0.29)},
      {"ROUND(9.995,2)", num(10)},
      {"ROUND(-1.005,2)", num(-1.01)},
      {"ROUND(2.5,0)", num(3)},
      {"ROUND(-2.5,0)", num(-3)},
      {"ROUND(0.49999999999999994,0)", num(1)},  // 0.5 at 15 digits
      {"ROUND(0.4999999999999,0)", num(0)},
      {"ROUND(1234.5678,-2)", num(1200)},
      {"ROUND(1.5,4294967296)", num(2)},  // only the low 32 bits of the digits
      {"ROUND(1.25,1.9)", num(1.3)},      // digits truncated
      {"ROUND(0,400)", kNum},
      {"ROUND(1,-400)", kNum},
      {"ROUND(1E308,1)", kNum},
      {"ROUND(5)", kValue},
      {"ROUND(5,1,2)", kValue},
      {"ROUND(A1,)", num(0)},
      {"ROUND(B1,0)", num(3)},  // a number text is read
      {"ROUND(B2,0)", num(45306)},  // a date text gives its whole day
      {"ROUND(\"x\",0)", kValue},
      {"ROUND(1/0,\"x\")", kDiv0},
      {"ROUND(1,\"x\")", kValue},
      {"ROUNDUP(3.2)", num(4)},
      {"ROUNDUP(-3.2,0)", num(-4)},
      {"ROUNDUP(0.1+0.2,1)", num(0.3)},
      {"ROUNDUP(0.30000000000001,1)", num(0.4)},
      {"ROUNDDOWN(0.7+0.1,1)", num(0.8)},
      {"ROUNDUP()", kValue},
      {"TRUNC(-8.9)", num(-8)},
      {"ROUNDDOWN(8.9)", num(8)},
      {"TRUNC(2.7,0)", num(2)},
      {"ROUNDDOWN(2.7,0)", num(2)},
      {"TRUNC(1,2,3)", kValue},
      {"ROUNDDOWN(1,2,3)", kValue},
      {"INT(-8.9)", num(-9)},
      {"INT(A1)", num(0)},
      {"INT(1,2)", kValue},
      {"MROUND(10,3)", num(9)},
      {"MROUND(5,2)", num(6)},
      {"MROUND(-10,-3)", num(-9)},
      {"MROUND(10,-3)", kNum},
      {"MROUND(0,-3)", num(0)},
      {"MROUND(7,0)", num(0)},
      {"MROUND(1.3,0.2)", num(1.4)},
      {"MROUND(1)", kValue},
      {"CEILING(2.5,1)", num(3)},
      {"CEILING(-2.5,2)", num(-2)},
      {"CEILING(-2.5,-2)", num(-4)},
      {"CEILING(2.5,-2)", kNum},
      {"CEILING(2.5,0)", num(0)},
      {"FLOOR(-2.5,2)", num(-4)},
      {"FLOOR(2.5,-2)", kNum},
      {"FLOOR(2.5,0)", err(CellErrorCode::Div0)},
      {"CEILING(0.1*3,0.1)", num(0.3)},
      {"FLOOR(0.7+0.1,0.1)", num(0.8)},
      // The .MATH and .PRECISE forms drop the significance's sign; the mode
      // turns a negative number's direction.
      {"CEILING.MATH(4.3)", num(5)},
      {"CEILING.MATH(-4.3)", num(-4)},
      {"CEILING.MATH(-4.3,2,1)", num(-6)},
      {"CEILING.MATH(-4.3,-2,-1)", num(-6)},
      {"CEILING.MATH(0.1*3,0.1)", num(0.3)},
      {"CEILING.MATH(4.3,0)", num(0)},
      {"FLOOR.MATH(4.3,-2)", num(4)},
      {"FLOOR.MATH(-4.3)", num(-5)},
      {"FLOOR.MATH(-4.3,2,1)", num(-4)},
      {"FLOOR.MATH(-0.7-0.1,0.1,1)", num(-0.8)},
      {"FLOOR.MATH(0.7+0.1,0.1)", num(0.8)},
      {"CEILING.PRECISE(-4.3,2)", num(-4)},
      {"_xlfn.CEILING.PRECISE(4.3,-2)", num(6)},
      {"FLOOR.PRECISE(-0.7-0.1,0.1)", num(-0.8)},
      {"FLOOR.PRECISE(4.3,0)", num(0)},
      {"ISO.CEILING(-4.3,-2)", num(-4)},
      {"CEILING.MATH()", kValue},
      {"CEILING.MATH(1,2,3,4)", kValue},
      {"CEILING.PRECISE(1,2,3)", kValue},
      {"FLOOR.MATH(\"x\")", kValue},
      {"FLOOR.MATH(NA(),1/0)", err(CellErrorCode::NA)},
      {"CEILING.MATH(1,1/0)", kDiv0},
      {"MOD(-3,2)", num(1)},
      {"MOD(3,-2)", num(-1)},
      {"MOD(5,0)", kDiv0},
      {"MOD(1/0,2)", kDiv0},
      {"MOD(2,1/0)", kDiv0},
      {"MOD(\"a\",NA())", kValue},  // the first argument's error wins
      {"QUOTIENT(-7,2)", num(-3)},
      {"QUOTIENT(1,0)", kDiv0},
      {"QUOTIENT(1E308,1E-308)", kNum},
      {"SIGN(\"-4\")", num(-1)},
      {"SIGN(0)", num(0)},
      {"SIGN(-0.001)", num(-1)},
      {"ABS(TRUE)", num(1)},
      {"ABS(\"x\")", kValue},
      {"ABS(-0)", num(0)},
      {"ABS(A1:A2)", kValue},
  };
  run_cases(wb, cases);
}

TEST(Rounding, BothArgumentsAreEvaluatedWhereTheFunctionSaysSo) {
  // MOD reads its second argument even when the first fails; ROUND does not.
  Workbook wb;
  // Each formula gets its own context, so the count of unknown calls starts afresh and the second
  // check isn't disturbed by the first.
  EvalContext mod = wb.context();
  EXPECT_TRUE(same_value(wb.eval("MOD(1/0,FOO())", mod), kDiv0));
  // The result alone can't show whether FOO() was reached, because the error of 1/0 is returned
  // either way. The counter of unknown function calls is what tells the two evaluation orders
  // apart.
  EXPECT_EQ(mod.shared->unknown_calls, 1u);
  EvalContext round = wb.context();
  EXPECT_TRUE(same_value(wb.eval("ROUND(1/0,FOO())", round), kDiv0));
  EXPECT_EQ(round.shared->unknown_calls, 0u);
}

TEST(Rounding, LiftedInArrayContext) {
  Workbook wb;
  // Results are listed row by row. A one-column array is stretched across the columns and a
  // one-row array down the rows: in the ROUND case the first row uses 1 digit and the second 0,
  // and MOD of a row by a column gives two rows, 5 and -5 by 3, then both by 0.
  const ArrayFormulaCase cases[] = {
      {"ROUND({1.25,2.5;-2.5,1.004},{1;0})", {num(1.3), num(2.5), num(-3), num(1)}},
      {"MOD({5,-5},{3;0})", {num(2), num(1), kDiv0, kDiv0}},
      {"CONVERT({1,2},\"ft\",\"in\")", {num(0.3048 / 0.0254), num(2 * 0.3048 / 0.0254)}},
      {"SQRT({4,-1})", {num(2), kNum}},
  };
  run_array_cases(wb, cases);
}

TEST(Elementary, MatchesPython) { run_generated(kElementaryCases); }

TEST(Elementary, Table) {
  Workbook wb;
  const double pi = 3.141592653589793;
  // Argument order matters when both fail: POWER reports its first argument's error, LOG its
  // base's. LOG also reads the base before checking the number's range, so LOG(-1,"x") isn't a
  // range error. LOG(1000) and LOG10(1000) are expected to differ in the last digit, so one can't
  // simply be replaced by the other.
  const FormulaCase cases[] = {
      {"POWER(-8,1/3)", kNum},
      {"POWER(0,-1)", kNum},
      {"POWER(0,0)", num(1)},
      {"POWER(10,309)", kNum},
      {"POWER(2)", kValue},
      {"POWER(1/0,\"x\")", kDiv0},
      {"POWER(\"x\",1/0)", kValue},
      {"SQRT(-1)", kNum},
      {"SQRT(0)", num(0)},
      {"SQRT(\"16\")", num(4)},
      {"SQRT()", kValue},
      {"EXP(710)", kNum},
      {"EXP(1)", num(std::exp(1.0))},
      {"LN(0)", kNum},
      {"LN(-1)", kNum},
      {"LOG10(0)", kNum},
      {"LOG10(1000)", num(3)},
      {"LOG10(11)", num(1.0413926851582251)},
      {"LOG(8,2)", num(3)},
      {"LOG(100)", num(2)},
      {"LOG(1000)", num(2.9999999999999996)},
      {"LOG(10,1)", kNum},
      {"LOG(-1,\"x\")", kValue},  // the base fails first
      {"LOG(\"x\",1/0)", kDiv0},
      {"LOG(0,10)", kNum},
      {"LOG()", kValue},
      {"LOG(1,2,3)", kValue},
      {"ASIN(2)", kNum},
      {"ACOS(-1)", num(pi)},
      {"ATAN2(1,1)", num(pi / 4)},
      {"ATAN2(-1,0)", num(pi)},
      {"ATAN2(0,0)", kDiv0},
      {"ATAN2(0,1)", num(pi / 2)},  // ATAN2(x, y) is the angle of (x, y)
      {"ATAN2(1)", kValue},
      {"SINH(1000)", kNum},
      {"COSH(-1000)", kNum},
      {"TANH(1000)", num(1)},
      {"DEGREES(PI())", num(180)},
      {"RADIANS(180)", num(pi)},
      {"SIN(A1)", num(0)},
      {"COS(TRUE)", num(std::cos(1.0))},
      {"SIN(\"abc\")", kValue},
      {"TAN(1,2)", kValue},
      {"PI()", num(pi)},
      {"PI(1)", kValue},
  };
  run_cases(wb, cases);
}

TEST(Convert, MatchesPython) { run_generated(kConvertCases); }

TEST(Convert, Table) {
  Workbook wb;
  // Units may come from cells: A1 supplies a unit name and A2 an error, which has to come through
  // as the result and wins over an error in the second unit.
  wb.set(0, "A1", txt("m"));
  wb.set(0, "A2", err(CellErrorCode::Ref));
  // Some expected values are written as a quotient of two unit factors, such as 0.0254 / 0.01, so
  // they carry the same floating-point rounding as a division of those factors. From "Ym" to "ym"
  // the factor is about 1e48, which takes 1E300 past the largest double and gives the overflow
  // error.
  const FormulaCase cases[] = {
      {"CONVERT(1,\"mi\",\"m\")", num(1609.344)},
      {"CONVERT(1,\"in\",\"cm\")", num(0.0254 / 0.01)},
      {"CONVERT(1,\"kg\",\"lbm\")", num(2.2046226218487757)},
      {"CONVERT(1,\"hr\",\"mn\")", num(60)},
      {"CONVERT(1,\"yr\",\"day\")", num(365.25)},
      {"CONVERT(1,\"min\",\"s\")", num(60)},  // a whole name wins over m + in
      {"CONVERT(1,\"gal\",\"L\")", num(3.785411784)},
      {"CONVERT(1,\"gal\",\"l\")", num(3.785411784)},
      {"CONVERT(1,\"cup\",\"tbs\")", num(16)},
      {"CONVERT(100,\"C\",\"F\")", num(212)},
      {"CONVERT(0,\"K\",\"C\")", num(-273.15)},
      {"CONVERT(32,\"fah\",\"cel\")", num(0)},
      {"CONVERT(1,\"C\",\"mK\")", kNa},  // temperatures take no prefix
      {"CONVERT(1,\"m\",\"g\")", kNa},
      {"CONVERT(1,\"M\",\"m\")", kNa},  // a prefix alone is no unit
      {"CONVERT(1,\"LBM\",\"g\")", kNa},
      {"CONVERT(1,\"c\",\"C\")", kNa},
      {"CONVERT(1,\"\",\"m\")", kNa},
      {"CONVERT(1,\"Pica\",\"pica\")", num(1)},
      {"CONVERT(1,\"Ym\",\"ym\")", num(1e24 / 1e-24)},
      {"CONVERT(1,\"us\",\"s\")", num(1e-6)},
      {"CONVERT(1,\"kmi\",\"m\")", err(CellErrorCode::NA)},  // miles take no prefix
      {"CONVERT(1E300,\"Ym\",\"ym\")", kNum},
      {"CONVERT(\"x\",\"m\",\"ft\")", kValue},
      {"CONVERT(\"x\",1/0,\"m\")", kValue},  // units not read when the number fails
      {"CONVERT(1,5,\"m\")", kNa},
      {"CONVERT(1,A1,\"mm\")", num(1000)},
      {"CONVERT(1,A2,1/0)", err(CellErrorCode::Ref)},
      {"CONVERT(1,\"m\",1/0)", kDiv0},
      {"CONVERT(1,\"x\",1/0)", kDiv0},  // an error beats an unknown unit
      {"CONVERT(1,\"m\")", kValue},
      {"CONVERT(1,\"\xC3\xA9m\",\"m\")", kNa},  // a non-ASCII first letter
  };
  run_cases(wb, cases);
}

TEST(RandBetween, MatchesPython) {
  Workbook wb;
  for (const RandomCase& c : kRandomCases) {
    SCOPED_TRACE(c.formula);
    // One formula's draws continue one sequence.
    EvalContext ctx = wb.context();
    // Set before the first evaluation, since the draws below carry on from the state that the
    // earlier ones leave in the context.
    ctx.random_seed = c.seed;
    for (const Draw& draw : c.draws) {
      EXPECT_TRUE(same_value(wb.eval(c.formula, ctx), expected(draw.value, draw.error)));
    }
  }
}

TEST(RandBetween, Table) {
  Workbook wb;
  // Fractional bounds are narrowed to whole numbers, the lower one upwards, so 1.2 becomes 2. The
  // last case has finite bounds, but their distance of 2E308 is beyond the largest double, hence
  // the error.
  const FormulaCase cases[] = {
      {"RANDBETWEEN(5,5)", num(5)},
      {"RANDBETWEEN(1.2,1.8)", num(2)},
      {"RANDBETWEEN(3,1)", kNum},
      {"RANDBETWEEN(\"a\",1)", kValue},
      {"RANDBETWEEN(1/0,\"a\")", kDiv0},
      {"RANDBETWEEN(1)", kValue},
      {"RANDBETWEEN(-1E308,1E308)", kNum},
  };
  run_cases(wb, cases);
}

TEST(RandBetween, KnownSequence) {
  Workbook wb;
  EvalContext first = wb.context();
  first.random_seed = 0;
  // Packs two draws into one number: 89 * 1000 + 44. It thereby checks that the second call moves
  // the sequence on and that the left operand is evaluated first; the other order would give
  // 44089.
  EXPECT_TRUE(same_value(wb.eval("RANDBETWEEN(1,100)*1000+RANDBETWEEN(1,100)", first),
                         num(89044)));
  EvalContext next = wb.context();
  // The same formula part gives 89 first from seed 0 and 76 here, so the seed really does decide
  // the draw.
  next.random_seed = 0x2545F4914F6CDD1DULL;
  EXPECT_TRUE(same_value(wb.eval("RANDBETWEEN(1,100)", next), num(76)));
}

TEST(Rand, DrawsFromTheSequenceRandBetweenDrawsFrom) {
  Workbook wb;
  // No seed is set for these, so they check only what holds for whichever number is drawn: 0 is
  // allowed and 1 is not.
  const FormulaCase cases[] = {
      {"RAND(1)", kValue},
      {"RAND()>=0", CellValue::boolean(true)},
      {"RAND()<1", CellValue::boolean(true)},
  };
  run_cases(wb, cases);
  // From state 0 the first draw is u = 0.8833108082136426, which RANDBETWEEN(1,100) turns into 89.
  EvalContext first = wb.context();
  first.random_seed = 0;
  EXPECT_TRUE(same_value(wb.eval("RAND()", first), num(0.8833108082136426)));
  EvalContext twice = wb.context();
  twice.random_seed = 0;
  // Rebuilds RANDBETWEEN(1,100) from RAND: 88.33 is floored to 88, and adding 1 gives 89. The term
  // 0*RAND() makes a second draw without changing the sum, so the result still has to come from
  // the first.
  EXPECT_TRUE(same_value(wb.eval("FLOOR(RAND()*100,1)+1+0*RAND()", twice), num(89)));
  EXPECT_TRUE(twice.shared->random_state.has_value());
}

TEST(RandBetween, NoDrawWithoutAWholeNumberBetweenTheBounds) {
  Workbook wb;
  EvalContext ctx = wb.context();
  EXPECT_TRUE(same_value(wb.eval("RANDBETWEEN(1.2,1.8)", ctx), num(2)));
  // This check has to come before the second formula: the state is empty until something draws,
  // and both formulas share the context.
  EXPECT_FALSE(ctx.shared->random_state.has_value());
  // Equal whole bounds do draw (and still give the bound).
  EXPECT_TRUE(same_value(wb.eval("RANDBETWEEN(1,1)", ctx), num(1)));
  EXPECT_TRUE(ctx.shared->random_state.has_value());
}

TEST(RandBetween, StaysWithinItsBounds) {
  Workbook wb;
  EvalContext ctx = wb.context();
  // A fixed seed makes the run repeatable, so the check that both ends turn up can't pass on one
  // run and fail on the next.
  ctx.random_seed = 7;
  bool seen_low = false, seen_high = false;
  for (int i = 0; i < 400; ++i) {
    // The bounds narrow to -3 and 2, which leaves six possible values. Reusing the context lets
    // the sequence advance; a new one with the same seed in each round would repeat a single value
    // 400 times.
    CellValue v = wb.eval("RANDBETWEEN(-3.5,2.5)", ctx);
    // An assertion rather than an expectation, so the test stops here instead of reading a number
    // from a cell that holds an error.
    ASSERT_TRUE(v.is_number());
    const double x = v.as_number();
    ASSERT_EQ(x, std::trunc(x));
    ASSERT_GE(x, -3);
    ASSERT_LE(x, 2);
    seen_low |= x == -3;
    seen_high |= x == 2;
  }
  // Staying in range isn't enough: a generator that left out one of the bounds would pass the
  // checks in the loop and fail only here.
  EXPECT_TRUE(seen_low && seen_high);
}

}  // namespace eval_math_test
}  // namespace cmx::formula
