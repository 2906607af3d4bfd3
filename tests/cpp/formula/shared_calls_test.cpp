// Calls over the same cells evaluated once per recalculation and shared
// (formula/indexes/shared_calls.h): every value, limited cell and cycle equals a
// recalculation that evaluates every call in every formula (through the
// range cache as usual, and reading every cell one by one), to the bit,
// after edits too; the shared budget pays the cells once; a formula over
// its own limit is still cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/recalc/recalc.h"
#include "model/address.h"
#include "range_cache_case.h"

namespace cmx::formula {
namespace shared_calls_test {

using model::CellValue;
using testing::CacheCase;
using testing::CacheRun;
using testing::first_difference;
using testing::mixed_block;
using testing::put_cell;
using testing::run_cache_case;

// The difference between sharing calls and evaluating each in every
// formula, the range cache reading for both: values and lists alike.
std::string unshared_difference(const CacheCase& c) {
  return first_difference(run_cache_case(c, true, true), run_cache_case(c, true, false));
}

// Each formula stands in three cells of its own column (rows 1, 2 and 41),
// so the later ones take the first one's value; the edits change a number,
// put an error into the block, take it out, and turn a cell into a formula
// of the block.
TEST(SharedCalls, EqualEveryCallEvaluated) {
  const char* cases[] = {
      // Errors, texts and truth values as each function takes them.
      "AVERAGE(A$1:A$40)", "STDEV.S(C$1:C$40)", "STDEVA(A$1:A$40)", "VAR.P(C$1:C$40)",
      "DEVSQ(C$1:C$40)", "SKEW(C$1:C$40)", "KURT(A$1:A$40)", "GEOMEAN(C$1:C$40)", "HARMEAN(C$2:C$40)",
      "MEDIAN(A$1:A$40)", "MODE.SNGL(C$1:C$40)", "TRIMMEAN(C$1:C$40,0.2)", "SUMSQ(A$1:A$40)",
      "COUNTA(A$1:A$40)+COUNTBLANK(A$1:A$40)", "MAX(-0.0,A$1:A$34)", "MIN(A$1:A$34)",
      "CORREL(C$1:C$20,C$21:C$40)", "SLOPE(C$1:C$20,C$21:C$40)",
      // Calls of calls, constants of every kind, a missing argument.
      "ROUND(STDEV.S(C$1:C$40),2)+LARGE(C$1:C$40,3)", "(C1-AVERAGE(C$1:C$40))/STDEV.S(C$1:C$40)",
      "PERCENTILE(C$1:C$40,-(-0.3))&\"|\"&QUARTILE(C$1:C$40,3)", "SMALL(C$1:C$40,TRUE)",
      "COUNTIF(B$1:B$40,\"north\")+SUMIF(B$1:B$40,\"east\",C$1:C$40)",
      "COUNTIF(B$1:B$40,\"north\")*COUNTIF(B$1:B$40,\"<>north\")",
      "AVERAGEIFS(C$1:C$40,B$1:B$40,\"South\",C$1:C$40,\">5\")", "IFERROR(AVERAGE(A$1:A$40),-1)",
      "IF(C$5>3,SUM(C$1:C$40),)", "TEXTJOIN(\",\",TRUE,B$1:B$12)", "RANK(C$7,C$1:C$40)",
      // A range where one value is wanted: intersected, never shared.
      "ABS(C$1:C$40)", "SUM(C$1:C$40)+ABS(C$1:C$40)",
  };
  for (const char* formula : cases) {
    SCOPED_TRACE(formula);
    CacheCase c = mixed_block();
    for (uint32_t row : {0u, 1u, 40u}) put_cell(c.model, row, 6, CellValue(), std::string(formula));
    c.edits.push_back({6, 2, CellValue::number(-0.0), std::nullopt});
    c.edits.push_back({34, 0, CellValue::number(7), std::nullopt});
    c.edits.push_back({3, 2, CellValue::error(model::CellErrorCode::NA), std::nullopt});
    c.edits.push_back({3, 2, CellValue::number(2.5), std::nullopt});
    c.edits.push_back({9, 2, CellValue(), std::string("C1*3")});
    EXPECT_EQ(unshared_difference(c), "");
    EXPECT_EQ(first_difference(run_cache_case(c, true), run_cache_case(c, false)), "");
  }
}

// Whole columns read as far as the sheet is used: shared over the used
// rows, and taken again when an edit below them (or beside them, far down)
// moves the last used row down or back up, which COUNTBLANK shows.
TEST(SharedCalls, WholeColumnsFollowTheUsedRows) {
  const char* cases[] = {
      "AVERAGE(C:C)", "(C1-AVERAGE(C:C))/STDEV.S(C:C)", "VAR.P(C:C)+DEVSQ(C:C)", "MODE(C:C)",
      "COUNTBLANK(C:C)+COUNTA(A:A)", "COUNTBLANK(C$5:C$1048576)", "SUMIF(B:B,\"north\",C:C)",
      "CORREL(A:A,C:C)",
  };
  for (const char* formula : cases) {
    SCOPED_TRACE(formula);
    CacheCase c = mixed_block();
    for (uint32_t row : {0u, 1u, 40u}) put_cell(c.model, row, 6, CellValue(), std::string(formula));
    c.edits.push_back({60, 2, CellValue::number(4), std::nullopt});
    c.edits.push_back({3, 2, CellValue::error(model::CellErrorCode::NA), std::nullopt});
    c.edits.push_back({90, 5, CellValue::number(1), std::nullopt});
    c.edits.push_back({60, 2, CellValue::number(5), std::nullopt});
    c.edits.push_back({3, 2, CellValue::number(2.5), std::nullopt});
    EXPECT_EQ(unshared_difference(c), "");
    EXPECT_EQ(first_difference(run_cache_case(c, true), run_cache_case(c, false)), "");
  }
}

// A store into a range after its call was shared: an array whose area an
// edit grows over the range spills in the run after the formulas that read
// the range were evaluated (the edit reaches them too, they come first by
// their cells, and the array's old area did not reach them), and the next
// wave evaluates them again.
TEST(SharedCalls, StoresIntoTheRangeEndTheSharedValue) {
  CacheCase c = testing::one_sheet_case();
  put_cell(c.model, 0, 1, CellValue::number(3), std::nullopt);
  put_cell(c.model, 8, 3, CellValue(), std::string("SEQUENCE(B1)"));
  c.model.sheets[0].array_ranges.insert_or_assign(model::CellKey{8, 3}, model::CellRange{{8, 3}, {10, 3}});
  for (uint32_t row = 0; row < 6; ++row) {
    put_cell(c.model, 20 + row, 3, CellValue::number(row * 10.0), std::nullopt);
    put_cell(c.model, row, 6, CellValue(), std::string("STDEV.S(D$12:D$30)+B$1*0"));
    put_cell(c.model, row, 7, CellValue(), std::string("SUM(D$12:D$30)+B$1*0"));
  }
  c.edits.push_back({0, 1, CellValue::number(8), std::nullopt});
  c.edits.push_back({0, 1, CellValue::number(2), std::nullopt});
  c.edits.push_back({21, 3, CellValue::text("x"), std::nullopt});
  EXPECT_EQ(unshared_difference(c), "");
  CacheRun cached = run_cache_case(c, true);
  // After the array grew to 1 ... 8 down D9:D16 the sum counts 4 ... 8 too.
  const model::CellMap& cells = cached.sheet_after(1).cells;
  const auto h = cells.find(model::CellKey{5, 7});
  ASSERT_NE(h, cells.end());
  EXPECT_EQ(h->second.value, CellValue::number(150 + 30));
}

// A statistics sheet: z-scores over a fixed column, LARGE of it, a running
// MEDIAN and RANK down it, and group medians and percentiles of array
// formulas, the column holding an error, texts and a blank now and then.
// Equal to evaluating every call, after edits; the shared budget pays each
// aggregate once.
TEST(SharedCalls, StatisticsSheetEqualsEveryCallEvaluated) {
  CacheCase c = testing::one_sheet_case();
  const uint32_t rows = 160;
  const std::string end = std::to_string(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    const std::string row = std::to_string(r + 1);
    put_cell(c.model, r, 1, CellValue::text("g" + std::to_string((r * 7) % 5)), std::nullopt);
    CellValue value = CellValue::number(static_cast<double>((r * 37) % 101) / 4 - 3);
    if (r % 53 == 7) value = CellValue::text("n/a");
    if (r % 61 == 11) value = CellValue();
    if (r % 97 == 5) value = CellValue::boolean(true);
    put_cell(c.model, r, 2, value, std::nullopt);
    put_cell(c.model, r, 3, CellValue(),
             "(C" + row + "-AVERAGE($C$1:$C$" + end + "))/STDEV.S($C$1:$C$" + end + ")");
    put_cell(c.model, r, 4, CellValue(), "LARGE($C$1:$C$" + end + "," + std::to_string(r % 120 + 1) + ")");
    put_cell(c.model, r, 5, CellValue(), "MEDIAN($C$1:C" + row + ")");
    put_cell(c.model, r, 6, CellValue(), "RANK(C" + row + ",$C$1:C" + row + ")");
  }
  const char* groups[] = {"MEDIAN(IF($B$1:$B${end}=$I{r},$C$1:$C${end}))",
                          "PERCENTILE(IF($B$1:$B${end}=$I{r},$C$1:$C${end}),0.25)",
                          "LARGE(IF($B$1:$B${end}=$I{r},$C$1:$C${end}),2)",
                          "MEDIAN(IF($B$1:$B${end}=$I{r},$C$1:$C${end},0))"};
  for (uint32_t g = 0; g < 6; ++g) {
    put_cell(c.model, g, 8, CellValue::text("g" + std::to_string(g)), std::nullopt);
    for (uint32_t k = 0; k < 4; ++k) {
      std::string formula = groups[k];
      for (size_t at; (at = formula.find("{end}")) != std::string::npos;) formula.replace(at, 5, end);
      formula.replace(formula.find("{r}"), 3, std::to_string(g + 1));
      put_cell(c.model, g, 9 + k, CellValue(), formula);
      c.model.sheets[0].array_ranges.insert_or_assign(model::CellKey{g, 9 + k}, model::one_cell_range({g, 9 + k}));
    }
  }
  c.edits.push_back({20, 2, CellValue::number(1000), std::nullopt});
  c.edits.push_back({40, 1, CellValue::text("g1"), std::nullopt});
  c.edits.push_back({60, 2, CellValue::error(model::CellErrorCode::Div0), std::nullopt});
  c.edits.push_back({60, 2, CellValue::number(-0.0), std::nullopt});
  c.edits.push_back({2, 8, CellValue::text("G4"), std::nullopt});
  EXPECT_EQ(unshared_difference(c), "");
  CacheRun cached = run_cache_case(c, true);
  CacheRun plain = run_cache_case(c, false);
  EXPECT_EQ(first_difference(cached, plain), "");
  EXPECT_TRUE(cached.results[0].limited.empty());
  // Every cell reading the whole column, alone: 160 rows × 3 columns of
  // formulas reading 160 cells or two ranges of them.
  EXPECT_GT(plain.results[0].budget_cells, uint64_t{rows} * rows * 3);
  EXPECT_LT(cached.results[0].budget_cells * 8, plain.results[0].budget_cells);
}

// Thousands of formulas over one big range: read cell by cell for each,
// 3,000 × 20,000 cells pass the recalculation's budget (10,000,000 and
// 2,000 a formula) and the later ones would be cut; shared, nothing is.
TEST(SharedCalls, PayTheSharedBudgetOnce) {
  CacheCase c = testing::one_sheet_case();
  for (uint32_t r = 0; r < 20'000; ++r) put_cell(c.model, r, 0, CellValue::number(r % 37), std::nullopt);
  for (uint32_t r = 0; r < 3'000; ++r) {
    put_cell(c.model, r, 2, CellValue(), "B" + std::to_string(r + 1) + "+STDEV.S($A$1:$A$20000)");
  }
  static_assert(uint64_t{3'000} * 20'000 > kRecalcCellBudget + 3'000 * kRecalcCellsPerFormula);
  CacheRun cached = run_cache_case(c, true);
  EXPECT_TRUE(cached.results[0].limited.empty());
  // Read whole by the first two formulas (the second keeps the value), one
  // cell each after them.
  EXPECT_LT(cached.results[0].budget_cells, 2 * 20'000u + 3'000u * 4);
  const model::CellMap& cells = cached.sheet_after(0).cells;
  const auto last = cells.find(model::CellKey{2'999, 2});
  ASSERT_NE(last, cells.end());
  const auto first = cells.find(model::CellKey{0, 2});
  ASSERT_NE(first, cells.end());
  EXPECT_TRUE(last->second.value.is_number());
  EXPECT_EQ(last->second.value, first->second.value);
}

// A table filled row by row, each column's call naming its own header: the
// first row makes 300 different calls (more than a shape's calls are told
// apart each before they are told apart only now and then), and each comes
// back only a row, 300 calls, later. Found again in the second row, each
// column's value is shared from the third; were the repeats missed, or a
// call kept only when asked a second time, the second and third rows would
// read the column again too. Equal to evaluating every call, after edits.
TEST(SharedCalls, CallsRepeatingATableWidthLaterAreShared) {
  CacheCase c = testing::one_sheet_case();
  const uint32_t width = 300;
  const uint32_t height = 8;
  const uint32_t values = 2'000;
  for (uint32_t r = 0; r < values; ++r) {
    put_cell(c.model, r + 1, 0, CellValue::number(static_cast<double>((r * 37) % 101) / 4), std::nullopt);
  }
  for (uint32_t k = 0; k < width; ++k) {
    const std::string header = model::column_letters(2 + k) + "$1";
    put_cell(c.model, 0, 2 + k, CellValue::number(k % 7), std::nullopt);
    for (uint32_t r = 1; r <= height; ++r) {
      put_cell(c.model, r, 2 + k, CellValue(), "STDEV.S($A$2:$A$2001," + header + ")*" + std::to_string(r));
    }
  }
  c.edits.push_back({20, 0, CellValue::number(1000), std::nullopt});
  c.edits.push_back({0, 200, CellValue::text("x"), std::nullopt});
  c.edits.push_back({30, 0, CellValue::error(model::CellErrorCode::Div0), std::nullopt});
  EXPECT_EQ(unshared_difference(c), "");
  CacheRun cached = run_cache_case(c, true);
  EXPECT_TRUE(cached.results[0].limited.empty());
  // Each column's call read once or twice, and a cell for every shared one;
  // missed for two rows more, 3 × 300 × 2,000 cells.
  EXPECT_GE(cached.results[0].budget_cells, uint64_t{width} * values);
  EXPECT_LT(cached.results[0].budget_cells, uint64_t{width} * values * 5 / 2);
  // The edit of a value reaches every formula: the same again.
  EXPECT_LT(cached.results[1].budget_cells, uint64_t{width} * values * 5 / 2);
}

// A formula whose own reads pass its own budget is cut where it was, with
// the same value and report, though the calls it makes are shared; and one
// whose index a shared call paid for asks it again for no more than the
// index's work, as it did. (A call is kept when asked a second time and
// shared from the third.)
TEST(SharedCalls, AFormulaOverItsOwnBudgetIsStillCut) {
  CacheCase c = testing::one_sheet_case();
  for (uint32_t r = 0; r < 50; ++r) put_cell(c.model, r * 1000, 0, CellValue::number(r), std::nullopt);
  put_cell(c.model, 0, 1, CellValue::text("x"), std::nullopt);
  const std::string sum = "SUM($A$1:$A$600000)";
  const std::string over = "COUNTIF($A$1:$A$600000,\">3\")+COUNTIF($A$1:$A$600000,B1&\"\")";
  const std::string x = "COUNTIF($A$1:$A$600000,\"x\")";
  const std::vector<std::string> formulas = {
      sum, sum + "+" + sum, "IFERROR(" + sum + "*AVERAGE($A$1:$A$600000),-1)", sum,
      // The index the first COUNTIF paid for pays the second's reads.
      over, over, over,
      // Evaluated after the budget ran out, IFERROR hides it but for the flag.
      "IFERROR(" + sum + ",5)", "IFERROR(" + sum + "*" + sum + ",0)+IFERROR(" + sum + ",5)", "IFERROR(" + sum + ",5)",
      // Asked after the formula paid for the index, it paid the work alone.
      x + "*0", "COUNTIF($A$1:$A$600000,B1&\"\")+" + x, x + "+" + sum};
  for (uint32_t k = 0; k < formulas.size(); ++k) put_cell(c.model, k, 2, CellValue(), formulas[k]);
  c.edits.push_back({5000, 0, CellValue::number(1e6), std::nullopt});
  EXPECT_EQ(unshared_difference(c), "");
  CacheRun cached = run_cache_case(c, true);
  std::vector<uint32_t> limited;
  for (const model::CellAddress& a : cached.results[0].limited) limited.push_back(a.cell.row);
  EXPECT_EQ(limited, (std::vector<uint32_t>{1, 2, 8, 12}));
  const model::CellMap& cells = cached.sheet_after(0).cells;
  const auto last = cells.find(model::CellKey{9, 2});
  ASSERT_NE(last, cells.end());
  EXPECT_EQ(last->second.value, CellValue::number(1225));
}

}  // namespace shared_calls_test
}  // namespace cmx::formula
