// Which key ranges a formula reads only where keys meet what it seeks, and an
// edit of a key that reaches only the formulas seeking its old or new value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/graph/sought_keys.h"
#include "formula/recalc/recalc.h"
#include "formula/text/parser.h"
#include "model/address.h"
#include "range_cache_case.h"

namespace cmx::formula {
namespace {

using model::CellValue;
using testing::put_cell;

TEST(SoughtKeys, ExactLookupsAndCriteriaNameTheirKeysBesideWhatTheySeek) {
  struct Case {
    const char* formula;
    std::vector<SoughtTest> tests;  // one per sought key, in walk order
  };
  const Case cases[] = {
      {"VLOOKUP(D1,$A$1:$B$100,2,FALSE)", {SoughtTest::ExactPatterns}},
      {"VLOOKUP(D1,A1:B100,2,0)", {SoughtTest::ExactPatterns}},
      {"HLOOKUP(\"k\",A1:C3,2,FALSE)", {SoughtTest::ExactPatterns}},
      {"INDEX(B1:B100,MATCH(D1,A1:A100,0))", {SoughtTest::ExactPatterns}},
      {"XLOOKUP(D1,A1:A100,B1:B100)", {SoughtTest::Exact}},
      {"XLOOKUP(D1,A1:A100,B1:B100,\"none\",0,-1)", {SoughtTest::Exact}},
      {"XLOOKUP(D1,A1:A100,B1:B100,,2)", {SoughtTest::ExactPatterns}},
      {"XMATCH(7,A:A)", {SoughtTest::Exact}},
      {"COUNTIF(A1:A100,D1)", {SoughtTest::Criterion}},
      {"COUNTIF(A1:A100,\">5\")", {SoughtTest::Criterion}},
      {"SUMIF(A1:A100,D1,B1:B100)", {SoughtTest::Criterion}},
      {"COUNTIFS(A1:A100,D1,C1:C100,\"x\")", {SoughtTest::Criterion, SoughtTest::Criterion}},
      {"SUMIFS($B:$B,$A:$A,D1)", {SoughtTest::Criterion}},
      // Approximate, by halves, or seeking what only an evaluation knows: read whole.
      {"VLOOKUP(D1,A1:B100,2)", {}},
      {"VLOOKUP(D1,A1:B100,2,TRUE)", {}},
      {"MATCH(D1,A1:A100,1)", {}},
      {"XLOOKUP(D1,A1:A100,B1:B100,,-1)", {}},
      {"XLOOKUP(D1,A1:A100,B1:B100,,0,2)", {}},
      {"XLOOKUP(D1,A1:A100,B1:B100,,E1)", {}},
      {"COUNTIF(A1:A100,D1&\"*\")", {}},
      {"MATCH(D1:D2,A1:A100,0)", {}},
      // The keys read by another road.
      {"COUNTIF(A1:A100,D1)+SUM(A1:A100)", {}},
      {"COUNTIF(A1:A100,D1)+SUM($A$1:$A$100)", {}},
      {"COUNTIF(A1:A100,D1)+INDIRECT(\"A5\")", {}},
      {"COUNTIF(A1:A100,D1)+SUM(OFFSET(B1,0,0,3,1))", {}},
      {"COUNTIF(A1:A100,D1)+total", {}},
      {"COUNTIF(A1:A100,D1)+SUM(Sheet1!A1:A100)", {}},
      {"COUNTIF($A$1:$A$100,D1)+SUM(A1:A100)", {}},
      // A sum range written as one cell reads as wide as its criteria, past every reference written.
      {"SUMIF(B1:B100,\"x\",A1)+MATCH(\"y\",A1:A100,0)", {}},
      {"AVERAGEIF(B1:B100,D1,A1)", {}},
      // Another range that cannot name the keys leaves them sought.
      {"COUNTIF(A1:A100,D1)+SUM(B1:B100)", {SoughtTest::Criterion}},
      {"COUNTIF($A$1:$A$100,D1)+SUM($A$1:$A$50)", {SoughtTest::Criterion}},
      {"COUNTIF(Data!A1:A100,D1)+SUM(Other!A1:A100)+SUM(B2:B101)", {SoughtTest::Criterion}},
      // Two criteria over one range are both sought.
      {"COUNTIFS(A1:A100,\">1\",A1:A100,\"<9\")", {SoughtTest::Criterion, SoughtTest::Criterion}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    auto tree = parse_formula(c.formula);
    ASSERT_TRUE(tree.has_value());
    std::vector<SoughtTest> found;
    for (const SoughtKey& k : find_sought_keys(**tree)) found.push_back(k.test);
    EXPECT_EQ(found, c.tests);
  }
}

TEST(SoughtKeys, ConditionalAggregatesNameTheRangeTheyReadOnlyWhereTheirCriteriaHold) {
  struct Case {
    const char* formula;
    std::vector<size_t> pairs;  // per summed read, how many criteria it holds to
  };
  const Case cases[] = {
      {"SUMIFS(Tx!$F:$F,Tx!$B:$B,$A5,Tx!$C:$C,C$1)", {2}},
      {"SUMIF(A1:A100,D1,B1:B100)", {1}},
      {"AVERAGEIFS(B1:B100,A1:A100,D1,C1:C100,\">5\")", {2}},
      {"MAXIFS(B1:B100,A1:A100,D1)+MINIFS(C1:C100,A1:A100,D1)", {1, 1}},
      // Two sums of one range each ask their own criteria.
      {"SUMIFS(B1:B100,A1:A100,D1)-SUMIFS(B1:B100,A1:A100,E1)", {1, 1}},
      // A count of several criteria pairs them up though it sums nothing; one of one criterion has none to pair.
      {"COUNTIFS(A1:A100,D1,C1:C100,\"x\")", {2}},
      {"COUNTIFS(A1:A100,D1)", {}},
      // A criterion only an evaluation knows holds nothing back.
      {"SUMIFS(B1:B100,A1:A100,\">\"&D1)", {}},
      {"SUMIFS(B1:B100,A1:A100,D1,C1:C100,\">\"&D1)", {}},
      // Ranges whose places do not pair up, wherever the formula stands.
      {"SUMIFS(B1:B100,A1:A50,D1)", {}},
      {"SUMIFS(B$1:B100,A$1:A100,D1)", {}},
      {"SUMIF(A1:A100,D1,B1)", {}},
      // A reference to some of the summed cells is filed apart and reaches the formula by itself.
      {"SUMIFS(B1:B100,A1:A100,D1)+B5", {1}},
      // The summed cells read by another road.
      {"SUMIFS(B1:B100,A1:A100,D1)+SUM($B$1:$B$100)", {}},
      {"SUMIFS(B1:B100,B1:B100,D1)", {}},
      {"SUMIFS(B1:B100,A1:A100,D1)+INDIRECT(\"B5\")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    auto tree = parse_formula(c.formula);
    ASSERT_TRUE(tree.has_value());
    std::vector<size_t> found;
    for (const SummedRead& read : find_summed_reads(**tree, find_sought_keys(**tree))) {
      found.push_back(read.pairs.size());
    }
    EXPECT_EQ(found, c.pairs);
  }
}

// Keys 1..100 in A1:A100 (7 twice, at A7 and A90), amounts in B, the sought
// value 7 in D1, and in F1.. each formula over them.
testing::CacheCase keyed_sheet(const std::vector<std::string>& formulas) {
  testing::CacheCase c = testing::one_sheet_case();
  for (uint32_t r = 0; r < 100; ++r) {
    put_cell(c.model, r, 0, CellValue::number(r == 89 ? 7 : r + 1), std::nullopt);
    put_cell(c.model, r, 1, CellValue::number(10.0 * (r + 1)), std::nullopt);
  }
  put_cell(c.model, 0, 3, CellValue::number(7), std::nullopt);
  for (uint32_t i = 0; i < formulas.size(); ++i) put_cell(c.model, i, 5, CellValue(), formulas[i]);
  return c;
}

TEST(SoughtKeys, AKeyEditReachesTheFormulasSeekingItsOldOrNewValueAlone) {
  const std::vector<std::string> formulas = {
      "VLOOKUP(D1,$A$1:$B$100,2,FALSE)", "INDEX($B$1:$B$100,MATCH(D1,$A$1:$A$100,0))",
      "XLOOKUP(D1,$A$1:$A$100,$B$1:$B$100)", "COUNTIF($A$1:$A$100,D1)", "COUNTIF($A$1:$A$100,\">95\")",
      // Read whole: reached by every key edit.
      "COUNTIF($A$1:$A$100,D1)+SUM($A$1:$A$100)"};
  testing::CacheCase book = keyed_sheet(formulas);
  auto calculated = recalculate_all(book.model, std::nullopt);
  auto& state = calculated.first;
  auto value = [&](uint32_t row, uint32_t col) { return book.model.sheets[0].cells.at(model::CellKey{row, col}).value; };
  const std::vector<CellValue> right = {CellValue::number(70), CellValue::number(70), CellValue::number(70),
                                        CellValue::number(2), CellValue::number(5), CellValue::number(4969)};
  for (uint32_t i = 0; i < formulas.size(); ++i) EXPECT_EQ(value(i, 5), right[i]) << formulas[i];
  // Each formula's cell marked: a formula the edit evaluates puts its value back.
  auto mark = [&] {
    for (uint32_t i = 0; i < formulas.size(); ++i) book.model.sheets[0].cells.at(model::CellKey{i, 5}).value =
        CellValue::number(-1);
  };
  auto set_key = [&](uint32_t row, double x) {
    put_cell(book.model, row, 0, CellValue::number(x), std::nullopt);
    recalculate_after_edit(book.model, *state, {model::CellAddress{0, model::CellRef{row, 0}}}, std::nullopt);
  };
  struct Step {
    const char* name;
    uint32_t row;
    double to;
    std::vector<bool> reached;  // per formula
  };
  const Step steps[] = {
      {"a key no formula seeks, to another", 49, 60, {false, false, false, false, false, true}},
      {"to the value one criterion passes", 49, 99, {false, false, false, false, true, true}},
      {"to the sought value", 49, 7, {true, true, true, true, true, true}},
      {"the first match away", 6, 500, {true, true, true, true, true, true}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    mark();
    set_key(s.row, s.to);
    for (uint32_t i = 0; i < formulas.size(); ++i) {
      EXPECT_EQ(value(i, 5) != CellValue::number(-1), s.reached[i]) << formulas[i];
    }
  }
}

}  // namespace
}  // namespace cmx::formula
