// Array pivots answered from the groups the range cache keeps per
// expression (functions/keyed_folds.h): every result, limited cell and cycle
// equals a recalculation reading every cell one by one, after edits too, and
// a pivot of such cells costs one group each.
#include <gtest/gtest.h>

#include <string>

#include "formula/recalc/recalc.h"
#include "range_cache_case.h"

namespace cmx::formula {
namespace array_pivots_test {

using model::CellValue;
using testing::CacheCase;
using testing::first_difference;
using testing::mixed_block;
using testing::put_cell;
using testing::run_cache_case;

// Array pivots: SUMPRODUCT with calls made element by element, IF inside
// it, and SUM, COUNT, AVERAGE, MAX and MIN of array expressions in array
// formulas, over the mixed block (texts, truth values, signed zeros, an
// error) and keys of every kind. Each formula stands twice, so the second
// is answered from the groups the first left.
TEST(ArrayPivots, EqualTheirCellByCellResults) {
  struct Case {
    const char* formula;
    bool array;  // an array formula of one cell, else a plain one
  };
  const Case cases[] = {
      // Plain SUMPRODUCT: keys over element-by-element calls, IF inside.
      {"SUMPRODUCT((B1:B40=\"north\")*(MONTH(C1:C40*30)=2)*C1:C40)", false},
      {"SUMPRODUCT((B1:B40=B5)*(LEFT(B1:B40,1)=\"s\"),C1:C40)", false},
      {"SUMPRODUCT(IF(B1:B40=\"east\",C1:C40,0))", false},
      {"SUMPRODUCT(IF(C1:C40=7,A1:A40))", false},
      {"SUMPRODUCT(--(MONTH(A1:A40)=1))", false},
      {"SUMPRODUCT((B1:B40=\"north\")*ABS(A1:A40))", false},
      {"SUMPRODUCT((YEAR(C1:C40*400)=1901)*(B1:B40=\"South\")*C1:C40)", false},
      {"SUMPRODUCT((B1:B40=\"north\")*(C1:C40=7),A1:A40)", false},
      {"SUMPRODUCT(((B1:B40=\"north\")+(C1:C40=7))*C1:C40)", false},
      {"SUMPRODUCT((ROUND(C1:C40/7,0)=2)*(A1:A40=A2)*C1:C40)", false},
      // Array formulas: the folds of IF, and of products.
      {"SUM(IF((B1:B40=\"north\")*(C1:C40=7),A1:A40))", true},
      {"SUM(IF((B1:B40=\"north\")*(C1:C40>7),C1:C40))", true},
      {"SUM(IF(B1:B40=B41,C1:C40))", true},
      {"SUM(IF(A1:A40=\"\",C1:C40))", true},
      {"SUM(IF(A1:A40=TRUE,C1:C40))", true},
      {"SUM(IF(A1:A40=0,C1:C40))", true},
      {"SUM(IF(MONTH(C1:C40*30)=3,C1:C40,\"\"))", true},
      {"SUM(IF(B1:B40=\"north\",A1:A40))", true},
      {"SUM(IF(B1:B40=\"South\",A1:A40))", true},
      {"COUNT(IF(B1:B40=\"east\",A1:A40))", true},
      {"COUNT(IF(B1:B40=\"South\",A1:A40))", true},
      {"AVERAGE(IF(B1:B40=\"South\",C1:C40))", true},
      {"AVERAGE(IF(B1:B40=\"zz\",C1:C40))", true},
      {"MAX(IF(B1:B40=\"north\",A1:A40))", true},
      {"MIN(IF(B1:B40=\"east\",-C1:C40))", true},
      {"MAX(IF((B1:B40=\"zz\")*(C1:C40=1),C1:C40))", true},
      {"SUM((B1:B40=\"north\")*(C1:C40=14)*A1:A40)", true},
      {"SUM((B1:B40=\"north\")*(C1:C40=14)*-C1:C40)", true},
      {"SUM((B1:B40=\"zz\")*-C1:C40)", true},
      {"AVERAGE((B1:B40=\"east\")*C1:C40)", true},
      {"MAX((B1:B40=\"zz\")*C1:C40)", true},
      {"COUNT((B1:B40=\"east\")*A1:A40)", true},
      {"SUMPRODUCT((B1:B40=\"north\")*(C1:C40=7),A1:A40)", true},
      {"SUMPRODUCT(--(B1:B40=\"east\"),C1:C40)", true},
      {"SUMPRODUCT((B1:B40=\"east\")*(A1:A40=TRUE),C1:C40)", true},
      {"AVERAGE(IF((B1:B40=\"north\")+(C1:C40=7),C1:C40))", true},
      {"SUM(IF(IF(B1:B40=\"north\",A1:A40,0),C1:C40))", true},
      // Order statistics of a group's numbers.
      {"MEDIAN(IF(B1:B40=\"north\",A1:A40))", true},
      {"MEDIAN(IF(A1:A40=0,C1:C40))", true},
      {"LARGE(IF(B1:B40=\"east\",C1:C40),2)", true},
      {"SMALL(IF((B1:B40=\"north\")*(C1:C40>7),C1:C40),1)", true},
      {"PERCENTILE(IF(C1:C40=7,A1:A40),0.5)", true},
      {"QUARTILE(IF(B1:B40=\"South\",-C1:C40),1)", true},
      {"MEDIAN(IF(B1:B40=\"east\",C1:C40,0))", true},
      {"MEDIAN(IF(B1:B40=\"zz\",C1:C40))", true},
      {"LARGE(IF(B1:B40=\"South\",C1:C40),40)", true},
  };
  for (const Case& f : cases) {
    SCOPED_TRACE(f.formula);
    CacheCase c = mixed_block();
    for (uint32_t row : {0u, 1u}) {
      put_cell(c.model, row, 6, CellValue(), std::string(f.formula));
      if (f.array) c.model.sheets[0].array_ranges.insert_or_assign({row, 6}, model::one_cell_range({row, 6}));
    }
    // Edits of a key, of a summed cell and of the error.
    c.edits.push_back({4, 1, CellValue::text("north"), std::nullopt});
    c.edits.push_back({6, 2, CellValue::number(-0.0), std::nullopt});
    c.edits.push_back({34, 0, CellValue::number(7), std::nullopt});
    testing::CacheRun cached = run_cache_case(c, true);
    testing::CacheRun plain = run_cache_case(std::move(c), false);
    EXPECT_EQ(first_difference(cached, plain), "");
  }
}

// A pivot of such cells reads one group each: far less of the shared budget
// than evaluating every cell's arrays, with the same values.
TEST(ArrayPivots, CostOneGroupEach) {
  const char* shapes[] = {"SUM(IF((B$1:B$40=$F{r})*(C$1:C$40={c}),A$1:A$40))",
                          "SUMPRODUCT((B$1:B$40=$F{r})*(MONTH(C$1:C$40*30)={c})*C$1:C$40)",
                          "MEDIAN(IF((B$1:B$40=$F{r})*(MOD(C$1:C$40,12)={c}),C$1:C$40))"};
  for (const char* shape : shapes) {
    SCOPED_TRACE(shape);
    CacheCase c = mixed_block();
    const char* regions[] = {"north", "South", "east", "west"};
    for (uint32_t r = 0; r < 4; ++r) {
      put_cell(c.model, r, 5, CellValue::text(regions[r]), std::nullopt);
      for (uint32_t k = 0; k < 12; ++k) {
        std::string formula = shape;
        formula.replace(formula.find("{r}"), 3, std::to_string(r + 1));
        formula.replace(formula.find("{c}"), 3, std::to_string(k));
        put_cell(c.model, r, 6 + k, CellValue(), formula);
        if (!formula.starts_with("SUMPRODUCT")) {
          c.model.sheets[0].array_ranges.insert_or_assign(model::CellKey{r, 6 + k}, model::one_cell_range({r, 6 + k}));
        }
      }
    }
    testing::CacheRun cached = run_cache_case(c, true);
    testing::CacheRun plain = run_cache_case(std::move(c), false);
    EXPECT_EQ(first_difference(cached, plain), "");
    // 48 cells, each reading 120 cells and computing 160 elements alone.
    EXPECT_GT(plain.results[0].budget_cells, 48u * 200);
    EXPECT_LT(cached.results[0].budget_cells * 8, plain.results[0].budget_cells);
  }
}

// Keys that compare blanks put a position in every group a blank equals (0,
// "", FALSE, blank), four per key: past the work the arrays would cost,
// the expression goes the general way, with the same values.
TEST(ArrayPivots, KeysOverBlanksCostNoMoreThanTheArrays) {
  CacheCase c = testing::one_sheet_case();
  constexpr uint32_t kRows = 3'000;
  double sum = 0;
  for (uint32_t r = 0; r < kRows; ++r) {
    put_cell(c.model, r, 0, CellValue::number(r % 7), std::nullopt);
    sum += r % 7;
  }
  const std::string formula = "SUMPRODUCT((B1:B3000=B5)*(C1:C3000=C5)*(D1:D3000=0)*A1:A3000)";
  for (uint32_t row : {0u, 1u}) put_cell(c.model, row, 5, CellValue(), formula);
  testing::CacheRun cached = run_cache_case(c, true);
  testing::CacheRun plain = run_cache_case(std::move(c), false);
  EXPECT_EQ(first_difference(cached, plain), "");
  EXPECT_EQ(cached.sheet_after(0).cells.at(model::CellKey{0, 5}).value, CellValue::number(sum));
  EXPECT_LE(cached.results[0].budget_cells, plain.results[0].budget_cells);
}

// Each formula starts with a budget of its own: 250 products whose arrays
// make 80,000 elements each (20 million in all, past one formula's
// budget) all compute, and answer from one kept state.
TEST(ArrayPivots, EachFormulaPaysItsOwnElements) {
  CacheCase c = testing::one_sheet_case();
  constexpr uint32_t kRows = 20'000;
  double sums[10] = {};
  for (uint32_t r = 0; r < kRows; ++r) {
    put_cell(c.model, r, 0, CellValue::number(r % 13), std::nullopt);
    put_cell(c.model, r, 1, CellValue::text("k" + std::to_string(r % 10)), std::nullopt);
    sums[r % 10] += r % 13;
  }
  for (uint32_t i = 0; i < 250; ++i) {
    put_cell(c.model, i, 3, CellValue(),
             "SUMPRODUCT(($B$1:$B$20000=\"k" + std::to_string(i % 10) + "\")*($A$1:$A$20000>0)*$A$1:$A$20000)");
  }
  auto [state, result] = recalculate_all(c.model, std::nullopt);
  EXPECT_TRUE(result.limited.empty());
  for (uint32_t i = 0; i < 250; ++i) {
    EXPECT_EQ(c.model.sheets[0].cells.at(model::CellKey{i, 3}).value, CellValue::number(sums[i % 10])) << i;
  }
}

// What the groups answer is paid by the formula as reading its ranges and
// computing its arrays cell by cell: 1,100,000 cells read compute, one row
// more is "#NUM!" and limited, by either road.
TEST(ArrayPivots, FormulasPayTheirReadsAsCellByCell) {
  struct Case {
    const char* formula;
    bool array;
    bool limited;
  };
  const Case cases[] = {
      {"SUMPRODUCT(A1:A550000,A1:A550000)", false, false},
      {"SUMPRODUCT(A1:A550001,A1:A550001)", false, true},
      {"SUMPRODUCT((A1:A550000=1)*A1:A550000)", false, false},
      {"SUMPRODUCT((A1:A550001=1)*A1:A550001)", false, true},
      {"SUM(IF(A1:A550000=1,A1:A550000))", true, false},
      {"SUM(IF(A1:A550001=1,A1:A550001))", true, true},
  };
  for (const Case& f : cases) {
    SCOPED_TRACE(f.formula);
    CacheCase c = testing::one_sheet_case();
    for (uint32_t r = 0; r < 550'001; r += 5'000) put_cell(c.model, r, 0, CellValue::number(1 + r % 3), std::nullopt);
    put_cell(c.model, 0, 2, CellValue(), std::string(f.formula));
    if (f.array) c.model.sheets[0].array_ranges.insert_or_assign(model::CellKey{0, 2}, model::one_cell_range({0, 2}));
    testing::CacheRun cached = run_cache_case(c, true);
    testing::CacheRun plain = run_cache_case(std::move(c), false);
    EXPECT_EQ(first_difference(cached, plain), "");
    EXPECT_EQ(cached.results[0].limited.size(), f.limited ? 1u : 0u);
  }
}

}  // namespace array_pivots_test
}  // namespace cmx::formula
