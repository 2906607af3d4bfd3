// The range cache of a recalculation: every result equals the one reading
// cells one by one (tables of formulas, random workbooks and edits), the
// cache follows the stores a recalculation makes into ranges it holds, and
// the shared budget pays the work done while still stopping runaway work.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "formula/recalc/recalc.h"
#include "range_cache_case.h"

namespace cmx::formula {
namespace range_cache_test {

using model::CellValue;
using testing::CacheCase;
using testing::first_difference;
using testing::mixed_block;
using testing::one_sheet_case;
using testing::put_cell;
using testing::run_cache_case;
using testing::case_cell;
using testing::sheet_case;

struct FormulaCase {
  const char* formula;
};

TEST(RangeCache, FormulasEqualTheirCellByCellResults) {
  const FormulaCase cases[] = {
      {"SUM(A1:A20)"},           {"SUM(A1:A40)"},        {"SUM(A:A)"},
      {"SUM(A1:A3)"},            {"SUM(0.1,A1:A20)"},    {"SUM(A1:A20,A1:A20)"},
      {"SUM(A6:A6,A1:A2)"},      {"SUM(A1:C20)"},        {"COUNT(A:A)"},
      {"COUNTA(A1:C40)"},        {"AVERAGE(A1:A20)"},    {"AVERAGE(A1:A40)"},
      {"MIN(A1:A11)"},           {"MAX(A6:A11)"},        {"MIN(0,A1:A1)"},
      {"MAX(-0.0,A1:A1,A10)"},   {"COUNTBLANK(A1:A40)"}, {"SUMIFS(C:C,B:B,\"north\")"},
      {"SUMIFS(C:C,B:B,\"<>north\")"}, {"SUMIFS(A:A,B:B,\"North\")"},
      {"COUNTIFS(B:B,\"s*\",C:C,\">10\")"}, {"COUNTIFS(A:A,\"\")"}, {"COUNTIFS(A:A,\"<>\")"},
      {"COUNTIFS(A:A,5)"},      {"COUNTIFS(A:A,\"=0\")"}, {"COUNTIFS(A:A,TRUE)"},
      {"COUNTIF(A1:A40,\">0\")"}, {"SUMIF(B1:B40,\"east\",C1:C40)"},
      {"AVERAGEIF(B:B,\"north\",C:C)"}, {"AVERAGEIFS(A:A,B:B,\"north\")"},
      {"MAXIFS(C:C,B:B,\"east\")"}, {"MINIFS(A:A,B:B,\"north\")"},
      {"VLOOKUP(13,C1:D40,1,FALSE)"}, {"VLOOKUP(99,C1:D40,1,FALSE)"},
      {"VLOOKUP(\"NORTH\",B1:C40,2,FALSE)"}, {"MATCH(0,A1:A40,0)"}, {"MATCH(\"\",A1:A60,0)"},
      {"MATCH(TRUE,A:A,0)"},    {"XMATCH(\"north\",B:B,0,-1)"}, {"XMATCH(0,A1:A40,0,-1)"},
      {"XLOOKUP(21,C:C,B:B)"},  {"XLOOKUP(\"x\",B:B,C:C,\"none\")"}, {"XLOOKUP(0,A:A,C:C)"},
      // Patterns go the general way; texts without wildcards use the index.
      {"MATCH(\"s*\",B:B,0)"}, {"VLOOKUP(\"?ast\",B1:C40,2,FALSE)"}, {"XMATCH(\"*t*\",B:B,2,-1)"},
      {"XMATCH(\"east\",B:B,2)"}, {"XLOOKUP(\"e*\",B:B,C:C,,2,-1)"}, {"XMATCH(TRUE,A1:A40)"},
      {"MATCH(A36,A1:A40,0)"},  {"XLOOKUP(,A:A,C:C)"},
      // Criteria match by the kind their operand reads as.
      {"COUNTIFS(A:A,\"TRUE\")"}, {"COUNTIFS(A:A,\"#DIV/0!\")"}, {"COUNTIFS(A:A,\"=\")"},
      {"COUNTIFS(A:A,\">=0\",B:B,\"<>east\")"}, {"SUMIFS(C:C,A:A,\"5\")"}, {"AVERAGEIFS(C:C,A:A,\"<1\")"},
      // Comparisons with numbers few cells meet come from the values in order.
      {"SUMIFS(A:A,C:C,\">=5\",C:C,\"<9\")"}, {"COUNTIFS(C:C,\">35\",B:B,\"north\")"},
      {"SUMIFS(C:C,C:C,\"<=3\")"}, {"AVERAGEIFS(C:C,C:C,\">0\",C:C,\"<5\",B:B,\"east\")"},
      {"MAXIFS(C:C,C:C,\"<2\")"}, {"COUNTIFS(C:C,\">38\",C:C,\"<2\")"}, {"SUMIFS(A:A,A:A,\">=0\",A:A,\"<=0\")"},
      // Order statistics read a sorted copy: signed zeros, texts, the error.
      {"RANK(A2,A1:A30)"},      {"RANK(A1,A1:A30,1)"},  {"RANK(0,A:A)"},        {"RANK(7,A:A,1)"},
      {"RANK.AVG(A1,A1:A30)"},  {"RANK.AVG(A3,A:A,1)"}, {"RANK.AVG(C5,C:C)"},  {"RANK.AVG(0,A:A,1)"},
      {"RANK(3,A1:A30)"},       {"MEDIAN(A1:A30)"},     {"MEDIAN(A:A)"},        {"MEDIAN(C:C)"},
      {"LARGE(A1:A30,2)"},      {"SMALL(A1:A30,2)"},    {"SMALL(A1:A30,99)"},   {"LARGE(C:C,40)"},
      {"PERCENTILE(A1:A30,0.4)"}, {"QUARTILE(A1:A30,1)"}, {"PERCENTILE.EXC(C:C,0.3)"},
      {"QUARTILE.EXC(C1:C40,3)"}, {"PERCENTILE(A:A,0.5)"},
      // Approximate lookups find what their scans find, over unsorted and mixed data too.
      {"MATCH(0,A1:A40)"},      {"MATCH(0.15,A1:A40,1)"}, {"MATCH(0.15,A1:A40,-1)"}, {"MATCH(\"north\",A:A)"},
      {"MATCH(TRUE,A:A,-1)"},   {"MATCH(5,A1:A40)"},      {"MATCH(-1E+301,A:A)"},    {"MATCH(13,C1:C40,1)"},
      {"MATCH(13,C:C,-1)"},     {"MATCH(\"m\",B:B,1)"},  {"MATCH(\"m\",B:B,-1)"},  {"MATCH(2,A1:A20,2)"},
      {"MATCH(-0.0,A:A,-1)"},   {"MATCH(\"\",A:A,-1)"},  {"XMATCH(0.15,A1:A40,1)"}, {"XMATCH(0.15,A1:A40,-1,-1)"},
      {"XMATCH(\"north\",A:A,1,2)"}, {"XMATCH(TRUE,A:A,-1,-2)"}, {"XMATCH(13.5,C:C,1)"}, {"XMATCH(13.5,C:C,-1,-1)"},
      {"XMATCH(\"m\",B:B,1)"}, {"XMATCH(-0.0,A:A,1,-1)"}, {"XMATCH(,A:A,1)"},      {"XMATCH(0,A:A,-1)"},
      {"XLOOKUP(13.5,C:C,B:B,\"none\",1)"}, {"XLOOKUP(13.5,C:C,B:B,,-1,-2)"}, {"XLOOKUP(\"f\",B:B,C:C,,1,-1)"},
      {"XLOOKUP(1E+301,A:A,C:C,\"none\",1)"}, {"XLOOKUP(\"5\",A:A,C:C,,-1)"},
      {"LOOKUP(13.5,C1:C40,B1:B40)"}, {"LOOKUP(0.15,A1:A40)"}, {"LOOKUP(\"m\",B:B,C:C)"}, {"LOOKUP(TRUE,A:A,C:C)"},
      {"LOOKUP(-5,A:A)"},       {"LOOKUP(\"north\",A1:A40,C1:C40)"}, {"LOOKUP(99,C:C,B1:B5)"},
      {"LOOKUP(0,A:A,B:B)"},    {"LOOKUP(1E+301,A1:A40,C1:D40)"},
      // Products of comparisons with single values keep a sum per combination of keys.
      {"SUMPRODUCT((B1:B40=\"north\")*(C1:C40=7)*C1:C40)"}, {"SUMPRODUCT((B1:B40=\"north\")*(A1:A40=0)*C1:C40)"},
      {"SUMPRODUCT((B1:B40=B5)*(C1:C40=C9)*(A1:A40=A2)*C1:C40)"}, {"SUMPRODUCT((B1:B40=\"east\")*(C1:C40=13)*A1:A40)"},
      {"SUMPRODUCT((B1:B40=\"east\")*(A1:A40=TRUE),C1:C40)"}, {"SUMPRODUCT(--(B1:B40=\"x\"),--(A1:A40=\"\"))"},
      {"SUMPRODUCT((A1:A40=B1)*(B1:B40=\"north\")+(C1:C40=3))"},
  };
  for (const FormulaCase& f : cases) {
    SCOPED_TRACE(f.formula);
    CacheCase c = mixed_block();
    put_cell(c.model, 0, 6, CellValue(), std::string(f.formula));
    // The same formula twice, so the second is answered from what the first left.
    put_cell(c.model, 1, 6, CellValue(), std::string(f.formula));
    testing::CacheRun cached = run_cache_case(c, true);
    testing::CacheRun plain = run_cache_case(std::move(c), false);
    EXPECT_EQ(first_difference(cached, plain), "");
  }
}

TEST(RangeCache, ComparisonsWithEachRowEqualTheirCellByCellResults) {
  // A column of formulas each comparing with its own row: running sums and
  // counts, a region with a window, extremes and means. A holds numbers with
  // ties, signed zeros, a numeric text and gaps; B whole numbers (their sums
  // come from running totals); C regions; D cents (their sums are folded in
  // order) with an error; E whole numbers with an error; Q days ascending
  // down the rows with ties, but for the last rows, which running folds
  // answer. Edits then change a key, a summed value, a region, the errors
  // and a day, out of order. 120 rows keep every special row and edit and
  // are well past the smallest range the cache takes (kMinCachedRangeCells);
  // the cell-by-cell side costs the square of the rows.
  constexpr uint32_t kRows = 120;
  CacheCase c = one_sheet_case();
  const char* regions[] = {"north", "South", "east", "West"};
  for (uint32_t r = 0; r < kRows; ++r) {
    CellValue a = CellValue::number(((r * 37) % 101) * 0.5 - 10);
    if (r % 31 == 0) a = CellValue::number(-0.0);
    if (r % 17 == 3) a = CellValue::text("7");
    if (r % 29 != 5) put_cell(c.model, r, 0, a, std::nullopt);
    put_cell(c.model, r, 1, CellValue::number(r % 23 == 4 ? -0.0 : static_cast<double>((r * 13) % 50) - 20),
             std::nullopt);
    put_cell(c.model, r, 2, CellValue::text(regions[(r * 7) % 4]), std::nullopt);
    put_cell(c.model, r, 3,
             r == 60 ? CellValue::error(model::CellErrorCode::NA) : CellValue::number(((r * 7919) % 10000) / 100.0),
             std::nullopt);
    put_cell(c.model, r, 4,
             r == 77 ? CellValue::error(model::CellErrorCode::Div0) : CellValue::number(static_cast<double>(r % 9)),
             std::nullopt);
  }
  const std::string n = std::to_string(kRows);
  auto col = [&](char letter) { return std::string("$") + letter + "$1:$" + letter + "$" + n; };
  for (uint32_t r = 0; r < kRows; ++r) {
    const std::string a = "A" + std::to_string(r + 1);
    const std::string region = "C" + std::to_string(r + 1);
    const std::string formulas[] = {
        "SUMIFS(" + col('B') + "," + col('A') + ",\"<=\"&" + a + ")",
        "COUNTIFS(" + col('A') + ",\">\"&" + a + "," + col('C') + "," + region + ")",
        "SUMIFS(" + col('D') + "," + col('C') + "," + region + "," + col('A') + ",\">=\"&" + a + "," + col('A') +
            ",\"<\"&(" + a + "+8))",
        "AVERAGEIFS(" + col('E') + "," + col('A') + ",\">\"&" + a + ")",
        "MAXIFS(" + col('B') + "," + col('A') + ",\"<\"&" + a + "," + col('C') + ",\"<>east\")",
        "SUMIF(" + col('A') + ",\"<\"&" + a + "," + col('B') + ")",
        "COUNTIFS(" + col('A') + ",\">=\"&" + a + "," + col('A') + ",\"<=\"&(" + a + "+5))",
        "SUMIFS(" + col('E') + "," + col('A') + ",\">=\"&" + a + ",B1:B" + n + ",\">0\")",
    };
    for (uint32_t k = 0; k < std::size(formulas); ++k) put_cell(c.model, r, 6 + k, CellValue(), formulas[k]);
    // Sums over a column of formulas the graph does not see them read, so
    // that stores into it come between the questions.
    put_cell(c.model, r, 14, CellValue(),
             "SUMIFS(OFFSET($P$1,0,0," + n + ",1)," + col('A') + ",\"<=\"&" + a + ")");
    put_cell(c.model, r, 15, CellValue(), "B" + std::to_string(r + 1) + "*2");
    put_cell(c.model, r, 16, CellValue::number(r < kRows - 4 ? r / 3 : 24.0 + r % 2), std::nullopt);
    const std::string day = "Q" + std::to_string(r + 1);
    const std::string by_day[] = {
        "SUMIFS(" + col('D') + "," + col('Q') + ",\"<=\"&" + day + ")",
        "AVERAGEIFS(" + col('B') + "," + col('Q') + ",\"<\"&" + day + "," + col('C') + "," + region + ")",
        "MAXIFS(" + col('D') + "," + col('C') + "," + region + "," + col('Q') + ",\"<=\"&" + day + ")",
        "MINIFS(" + col('B') + "," + col('Q') + ",\"<=\"&" + day + ")",
    };
    for (uint32_t k = 0; k < std::size(by_day); ++k) put_cell(c.model, r, 17 + k, CellValue(), by_day[k]);
  }
  c.edits.push_back({4, 0, CellValue::number(3.25), std::nullopt});
  c.edits.push_back({9, 1, CellValue::number(7), std::nullopt});
  c.edits.push_back({19, 2, CellValue::text("east"), std::nullopt});
  c.edits.push_back({60, 3, CellValue::number(1.5), std::nullopt});
  c.edits.push_back({77, 4, CellValue::number(2), std::nullopt});
  c.edits.push_back({100, 1, CellValue::number(0.5), std::nullopt});
  c.edits.push_back({30, 16, CellValue::number(16), std::nullopt});
  testing::CacheRun cached = run_cache_case(c, true);
  testing::CacheRun plain = run_cache_case(std::move(c), false);
  EXPECT_EQ(first_difference(cached, plain), "");
  EXPECT_TRUE(cached.results[0].limited.empty());
}

TEST(RangeCache, FollowsTheStoresOfTheRecalculation) {
  // F1 reads B, C and E through OFFSET, which the graph cannot see, so it
  // runs before most of them and the cache copies their stale values; the
  // recalculation then changes B (formulas), C (running totals over their
  // own column) and E (a spill into cells the copy holds as empty), and the
  // formulas of column D, which read them after, must see the new values.
  CacheCase c = one_sheet_case();
  for (uint32_t r = 0; r < 30; ++r) {
    const std::string row = std::to_string(r + 1);
    put_cell(c.model, r, 0, CellValue::number(r % 5), std::nullopt);
    put_cell(c.model, r, 1, CellValue::number(99), "A" + row + "*2");
    put_cell(c.model, r, 2, CellValue::number(99), r == 0 ? "A1" : "SUM(C$1:C" + std::to_string(r) + ")+A" + row);
    put_cell(c.model, r, 3, CellValue(), "SUM(A$1:A30)+COUNTIFS(E:E,\">1\")+SUMIFS(B:B,A:A,A" + row + ")");
  }
  put_cell(c.model, 0, 7, CellValue::number(30), std::nullopt);
  put_cell(c.model, 0, 5, CellValue(),
           "SUM(OFFSET(B1,0,0,H1,2))+COUNTIFS(OFFSET(E1,0,0,H1+10,1),\">1\")+MATCH(4,OFFSET(E1,0,0,H1,1),0)");
  put_cell(c.model, 1, 5, CellValue(), "SUM(B1:C30)+MATCH(4,E1:E40,0)+XLOOKUP(8,B:B,C:C)");
  // B1:B30 asked twice before column B's formulas store into it (its index
  // then stands unchanged between the questions), and once after.
  put_cell(c.model, 0, 8, CellValue(), "MATCH(8,OFFSET(B1,0,0,H1,1),0)");
  put_cell(c.model, 1, 8, CellValue(), "XMATCH(6,OFFSET(B1,0,0,H1,1))");
  put_cell(c.model, 2, 8, CellValue(), "MATCH(8,B1:B30,0)+XLOOKUP(6,B1:B30,A1:A30)");
  put_cell(c.model, 9, 4, CellValue(), "A1:A20*1");
  c.model.sheets[0].array_ranges.insert_or_assign(model::CellKey{9, 4}, model::one_cell_range({9, 4}));
  c.edits.push_back({3, 0, CellValue::number(40), std::nullopt});
  c.edits.push_back({10, 1, CellValue::text("north"), std::nullopt});
  c.edits.push_back({9, 4, CellValue(), std::string("A1:A3*1")});
  testing::CacheRun cached = run_cache_case(c, true);
  testing::CacheRun plain = run_cache_case(std::move(c), false);
  EXPECT_EQ(first_difference(cached, plain), "");
  // The first recalculation's spill reached row 29, the last edit's cleared it.
  const model::CellAddress e20{0, case_cell("E29")};
  EXPECT_NE(std::find(plain.results[0].changed.begin(), plain.results[0].changed.end(), e20),
            plain.results[0].changed.end());
  EXPECT_NE(std::find(plain.results[3].changed.begin(), plain.results[3].changed.end(), e20),
            plain.results[3].changed.end());
}

TEST(RangeCache, FoldsOverFormulasOfTheSamePass) {
  // Running totals, a middle span and whole columns over a column of
  // formulas that the same recalculation computes first; edits then change
  // a number under them, a formula into a number and a number into a formula.
  CacheCase c = one_sheet_case();
  constexpr uint32_t kRows = 300;
  for (uint32_t r = 0; r < kRows; ++r) {
    const std::string row = std::to_string(r + 1);
    put_cell(c.model, r, 0, CellValue::number(0.1 * (r % 7)), std::nullopt);
    put_cell(c.model, r, 1, CellValue(), "A" + row + "*2");
    put_cell(c.model, r, 2, CellValue(), "SUM($B$1:B" + row + ")");
    put_cell(c.model, r, 3, CellValue(), r % 10 ? "SUM(B10:B250)" : "SUM(B:B)+COUNT(C:C)+MAX(C$1:C" + row + ")");
  }
  c.edits.push_back({4, 0, CellValue::number(40), std::nullopt});
  c.edits.push_back({6, 1, CellValue::number(-3), std::nullopt});
  c.edits.push_back({200, 1, CellValue(), std::string("C10")});
  testing::CacheRun cached = run_cache_case(c, true);
  testing::CacheRun plain = run_cache_case(std::move(c), false);
  EXPECT_EQ(first_difference(cached, plain), "");
  // The first pass's totals, added here in row order.
  double sum = -0.0;
  for (uint32_t r = 0; r < kRows; ++r) {
    sum += 0.1 * (r % 7) * 2;
    const CellValue& total = cached.sheet_after(0).cells.at(model::CellKey{r, 2}).value;
    ASSERT_TRUE(total.is_number()) << r;
    ASSERT_EQ(std::bit_cast<uint64_t>(total.as_number()), std::bit_cast<uint64_t>(sum)) << r;
  }
}

TEST(RangeCache, WindowsMovedDownEqualTheirCellByCellResults) {
  // Counts and extremes of windows sliding a row apart, running and down to
  // a fixed last row, over values of every kind and over formulas the same
  // pass stores between the windows; edits then move an extreme, add an
  // error and a blank, and turn a formula into a number.
  CacheCase c = one_sheet_case();
  constexpr uint32_t kRows = 300;
  const CellValue kinds[] = {CellValue::number(-0.0), CellValue::number(3.5), CellValue::text("x"),
                             CellValue::boolean(true), CellValue::number(0.0), CellValue(),
                             CellValue::number(-2), CellValue::number(-7.25), CellValue::number(3.5),
                             CellValue::number(9)};
  for (uint32_t r = 0; r < kRows; ++r) {
    const std::string row = std::to_string(r + 1);
    const std::string low = std::to_string(r + 70);
    // Errors few windows hold, so that most answer with their extremes.
    put_cell(c.model, r, 0, r == 100 || r == 220 ? CellValue::error(model::CellErrorCode::Div0) : kinds[(r * 7 + r / 11) % 10],
             std::nullopt);
    put_cell(c.model, r, 1, CellValue(), "IF(ISNUMBER(A" + row + "),A" + row + "*2,A" + row + ")");
    put_cell(c.model, r, 2, CellValue(), "MAX(A" + row + ":A" + low + ")+MIN(B" + row + ":B" + low + ")");
    put_cell(c.model, r, 3, CellValue(), "COUNT($A$1:A" + row + ")+COUNTA(A" + row + ":B" + low + ")");
    put_cell(c.model, r, 4, CellValue(), "MIN(A" + row + ":A$300)+MAX($B$1:B" + row + ")");
  }
  c.edits.push_back({150, 0, CellValue::number(1e9), std::nullopt});
  c.edits.push_back({151, 0, CellValue::number(-1e9), std::nullopt});
  c.edits.push_back({150, 0, CellValue::error(model::CellErrorCode::NA), std::nullopt});
  c.edits.push_back({151, 0, CellValue(), std::nullopt});
  c.edits.push_back({160, 1, CellValue::number(-0.0), std::nullopt});
  testing::CacheRun cached = run_cache_case(c, true);
  testing::CacheRun plain = run_cache_case(std::move(c), false);
  EXPECT_EQ(first_difference(cached, plain), "");
}

TEST(RangeCache, IndexesKeptAcrossEditsMatchAFreshRecalculation) {
  // Lookups over keys (some of them formulas over the next column) kept
  // between recalculations; random edits to keys, to the looked-up column
  // and to formulas, each followed by comparing every cell with a whole
  // recalculation of a copy read cell by cell.
  CacheCase c = one_sheet_case();
  constexpr uint32_t kRows = 120;
  std::mt19937 random(76);
  // Few distinct keys, so that edits make and break duplicates; texts in
  // either case, Empty, errors and Bools among the numbers.
  auto key = [&]() -> CellValue {
    switch (random() % 7) {
      case 0:
        return CellValue::text((random() % 2 ? "k" : "K") + std::to_string(random() % 30));
      case 1:
        return CellValue();
      case 2:
        return CellValue::error(random() % 2 ? model::CellErrorCode::NA : model::CellErrorCode::Div0);
      case 3:
        return CellValue::boolean(random() % 2 == 0);
      default:
        return CellValue::number(static_cast<double>(random() % 40));
    }
  };
  for (uint32_t r = 0; r < kRows; ++r) {
    const std::string row = std::to_string(r + 1);
    if (r % 9 == 4) {
      put_cell(c.model, r, 0, CellValue(), "B" + row + "+1");
    } else {
      put_cell(c.model, r, 0, key(), std::nullopt);
    }
    put_cell(c.model, r, 1, CellValue::number(r), std::nullopt);
  }
  const std::string n = std::to_string(kRows);
  for (uint32_t i = 0; i < 30; ++i) {
    const std::string wanted = i % 3 == 0 ? (i % 2 ? "\"K" : "\"k") + std::to_string(i) + "\"" : std::to_string(i);
    put_cell(c.model, i, 5, CellValue(), "VLOOKUP(" + wanted + ",A1:B" + n + ",2,FALSE)");
    put_cell(c.model, i, 6, CellValue(), "MATCH(" + wanted + ",A1:A" + n + ",0)+XMATCH(" + wanted + ",A:A,0,-1)");
  }
  auto [state, first] = recalculate_all(c.model, 45000.0, RecalcOptions{true, 1});
  size_t kept = 0;
  uint64_t served_after_key_edits = 0;
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    const auto row = static_cast<uint32_t>(random() % (kRows + 2));
    const auto col = static_cast<uint32_t>(random() % 3);
    std::optional<std::string> formula;
    CellValue value = col == 1 ? CellValue::number(static_cast<double>(random() % 50)) : key();
    if (random() % 6 == 0) formula = (col == 1 ? "C" : "B") + std::to_string(row + 1) + "*2";
    put_cell(c.model, row, col, value, formula);
    update_graph_cell(*state, 0, row, col, formula ? std::optional<std::string_view>(*formula) : std::nullopt);
    const uint64_t served = state->kept_indexes.served();
    recalculate_after_edit(c.model, *state, {model::CellAddress{0, model::CellRef{row, col}}}, 45000.0,
                           RecalcOptions{true, 1});
    kept = std::max(kept, state->kept_indexes.size());
    if (col == 0 && !formula) served_after_key_edits += state->kept_indexes.served() - served;
    testing::CacheRun fresh{c.model, {}, {}};
    recalculate_all(fresh.model, 45000.0, RecalcOptions{false});
    testing::CacheRun now{c.model, {}, {}};
    fresh.sheets.push_back(fresh.model.sheets[0]);
    now.sheets.push_back(now.model.sheets[0]);
    ASSERT_EQ(first_difference(now, fresh), "");
  }
  EXPECT_GT(kept, 0u);
  // Indexes changed in place by key edits were handed to the lookups.
  EXPECT_GT(served_after_key_edits, 0u);
}

TEST(RangeCache, ALookupAloneOverItsRangeKeepsItsIndexAcrossEdits) {
  // A VLOOKUP and a MATCH read A1:A300 (keys 0, 3, 6, ... in A): its index
  // is kept from the first recalculation. An edit in B leaves it as it is,
  // an edit in A changes it in place; either way the next recalculation is
  // handed it, unless the edit is in B outside the cell the VLOOKUP answered
  // from, which recalculates neither formula. Edits in A make and break
  // duplicates (the first row wins), turn keys into texts, errors and Empty,
  // and meet a text in another case.
  CacheCase c = sheet_case({}, {{"D1", "VLOOKUP(150,A1:B300,2,FALSE)"}, {"E1", "MATCH(\"North\",A1:A300,0)"}});
  for (uint32_t r = 0; r < 300; ++r) {
    put_cell(c.model, r, 0, CellValue::number(3.0 * r), std::nullopt);
    put_cell(c.model, r, 1, CellValue::number(r), std::nullopt);
  }
  auto [state, first] = recalculate_all(c.model, 45000.0, RecalcOptions{true, 1});
  EXPECT_EQ(state->kept_indexes.size(), 1u);
  ASSERT_EQ(c.model.sheets[0].cells.at(model::CellKey{0, 3}).value, CellValue::number(50));
  const CellValue na = CellValue::error(model::CellErrorCode::NA);
  struct Edit {
    const char* cell;
    CellValue value;
    CellValue d1;
    CellValue e1;
    uint64_t served = 1;  // indexes handed to the recalculation
  };
  const Edit edits[] = {
      {"B51", CellValue::number(999), CellValue::number(999), na},
      {"B10", CellValue::number(-4), CellValue::number(999), na, 0},
      {"A51", CellValue::text("x"), na, na},
      {"B51", CellValue::number(7), na, na, 0},
      {"A51", CellValue::number(150), CellValue::number(7), na},
      {"A20", CellValue::number(150), CellValue::number(19), na},
      {"A20", CellValue::text("150"), CellValue::number(7), na},
      {"A51", CellValue(), na, na},
      {"A300", CellValue::number(150), CellValue::number(299), na},
      {"A20", CellValue::number(150), CellValue::number(19), na},
      {"A20", CellValue::error(model::CellErrorCode::Div0), CellValue::number(299), na},
      {"A90", CellValue::text("NORTH"), CellValue::number(299), CellValue::number(90)},
      {"A40", CellValue::text("north"), CellValue::number(299), CellValue::number(40)},
      {"A40", CellValue::boolean(true), CellValue::number(299), CellValue::number(90)},
      {"A90", CellValue::number(-0.0), CellValue::number(299), na},
      {"B300", CellValue::number(1), CellValue::number(1), na},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.cell);
    const model::CellRef ref = case_cell(e.cell);
    put_cell(c.model, ref.row, ref.col, e.value, std::nullopt);
    update_graph_cell(*state, 0, ref.row, ref.col, std::nullopt);
    const uint64_t before = state->kept_indexes.served();
    recalculate_after_edit(c.model, *state, {model::CellAddress{0, ref}}, 45000.0, RecalcOptions{true, 1});
    EXPECT_EQ(state->kept_indexes.served() - before, e.served);
    EXPECT_EQ(state->kept_indexes.size(), 1u);
    EXPECT_EQ(c.model.sheets[0].cells.at(model::CellKey{0, 3}).value, e.d1);
    EXPECT_EQ(c.model.sheets[0].cells.at(model::CellKey{0, 4}).value, e.e1);
    testing::CacheRun fresh{c.model, {}, {}};
    recalculate_all(fresh.model, 45000.0, RecalcOptions{false});
    testing::CacheRun now{c.model, {}, {c.model.sheets[0]}};
    fresh.sheets.push_back(fresh.model.sheets[0]);
    EXPECT_EQ(first_difference(now, fresh), "");
  }
}

TEST(RangeCache, OrdersKeptAcrossEditsOfTheNumbersTheyCompare) {
  // Conditional aggregates comparing B with numbers, picked by the label in
  // A or not, summing C or B itself, each asked twice so that its order is
  // made and kept. An edit of a number in B moves its position in the kept
  // orders, which the next recalculation is handed; a label edited with it
  // (its order no longer knows which positions it picked) drops them.
  constexpr uint32_t kRows = 60;
  CacheCase c = one_sheet_case();
  for (uint32_t r = 0; r < kRows; ++r) {
    put_cell(c.model, r, 0, CellValue::text(r % 3 == 0 ? "g" : "h"), std::nullopt);
    put_cell(c.model, r, 1, CellValue::number((r * 7) % 20), std::nullopt);
    put_cell(c.model, r, 2, CellValue::number(r * 0.25), std::nullopt);
  }
  const std::string n = std::to_string(kRows);
  const std::string forms[] = {
      "SUMIFS($C$1:$C$" + n + ",$A$1:$A$" + n + ",\"g\",$B$1:$B$" + n + ",\"<=\"&",
      "COUNTIFS($A$1:$A$" + n + ",\"h\",$B$1:$B$" + n + ",\">\"&",
      "SUMIFS($B$1:$B$" + n + ",$B$1:$B$" + n + ",\">=\"&",
  };
  for (uint32_t k = 0; k < 6; ++k) put_cell(c.model, k, 5, CellValue(), forms[k % 3] + std::to_string(5 + k) + ")");
  auto [state, first] = recalculate_all(c.model, 45000.0, RecalcOptions{true, 1});
  struct Edit {
    std::vector<const char*> cells;
    CellValue value;
    uint64_t served;  // orders handed to the recalculation
  };
  const Edit edits[] = {
      {{"B1"}, CellValue::number(3), 3},   {{"B2"}, CellValue::number(19), 3},
      {{"B4"}, CellValue::number(7), 3},   {{"B4"}, CellValue::text("x"), 3},
      {{"B4"}, CellValue::number(-0.0), 3}, {{"B7"}, CellValue(), 3},
      {{"B7"}, CellValue::number(11.5), 3}, {{"B10", "B13"}, CellValue::number(6), 3},
      {{"B16", "A16"}, CellValue::number(2), 1},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.cells.front());
    std::vector<model::CellAddress> at;
    for (const char* cell : e.cells) {
      const model::CellRef ref = case_cell(cell);
      put_cell(c.model, ref.row, ref.col, e.value, std::nullopt);
      update_graph_cell(*state, 0, ref.row, ref.col, std::nullopt);
      at.push_back(model::CellAddress{0, ref});
    }
    const uint64_t before = state->kept_indexes.orders_served();
    recalculate_after_edit(c.model, *state, at, 45000.0, RecalcOptions{true, 1});
    EXPECT_EQ(state->kept_indexes.orders_served() - before, e.served);
    testing::CacheRun fresh{c.model, {}, {}};
    recalculate_all(fresh.model, 45000.0, RecalcOptions{false});
    testing::CacheRun now{c.model, {}, {c.model.sheets[0]}};
    fresh.sheets.push_back(fresh.model.sheets[0]);
    EXPECT_EQ(first_difference(now, fresh), "");
  }
}

TEST(RangeCache, ARunningLookupKeepsOneIndexOnTrial) {
  // MATCH over A$1:Ar on every row asks 200 ranges once each: the cache
  // keeps the last on trial rather than all of them, and every answer
  // still equals the one read cell by cell.
  CacheCase c = sheet_case({}, {});
  for (uint32_t r = 0; r < 200; ++r) {
    put_cell(c.model, r, 0, CellValue::number(r % 37), std::nullopt);
    put_cell(c.model, r, 1, CellValue(), "MATCH(" + std::to_string(r % 41) + ",A$1:A" + std::to_string(r + 1) + ",0)");
  }
  testing::CacheRun cached{c.model, {}, {}};
  auto [state, first] = recalculate_all(cached.model, 45000.0, RecalcOptions{true, 1});
  EXPECT_EQ(state->kept_indexes.size(), 1u);
  testing::CacheRun plain{c.model, {}, {}};
  recalculate_all(plain.model, 45000.0, RecalcOptions{false});
  cached.sheets.push_back(cached.model.sheets[0]);
  plain.sheets.push_back(plain.model.sheets[0]);
  EXPECT_EQ(first_difference(cached, plain), "");
}

TEST(RangeCache, LookupsTakingTurnsOverRangesThatChangeBetweenThem) {
  // Each row's lookup asks one of five ranges in turn, more than the cache
  // remembers at once, so a range's index is asked again after others were;
  // column B's chain of formulas stores into the range the lookups see
  // through OFFSET (which the graph cannot see) between their questions, so
  // a range asked again after a store may no longer be answered as it was.
  CacheCase c = one_sheet_case();
  constexpr uint32_t kRows = 60;
  put_cell(c.model, 0, 7, CellValue::number(kRows), std::nullopt);
  for (uint32_t r = 0; r < kRows; ++r) {
    const std::string row = std::to_string(r + 1);
    put_cell(c.model, r, 0, CellValue::number((r * 7) % 23), std::nullopt);
    put_cell(c.model, r, 2, r == 0 ? CellValue::number(1) : CellValue(),
             r == 0 ? std::nullopt : std::optional<std::string>("C" + std::to_string(r) + "+1"));
    put_cell(c.model, r, 1, CellValue::number(99), "A" + row + "*2+C" + row + "*0");
    put_cell(c.model, r, 3, CellValue::number((r * 5) % 17), std::nullopt);
    const std::string wanted = std::to_string((r * 11) % 23);
    const std::string formulas[] = {
        "MATCH(" + std::to_string((r * 22) % 46) + ",OFFSET($B$1,0,0,$H$1,1),0)",
        "XMATCH(" + wanted + ",$A$1:$A$60)",
        "XLOOKUP(" + wanted + ",$D$1:$D$60,$A$1:$A$60,-1,-1)",
        "MATCH(" + wanted + ",$A$2:$A$59,0)",
        "XLOOKUP(" + wanted + ",$D$2:$D$60,$D$2:$D$60,-1)",
    };
    put_cell(c.model, r, 4, CellValue(), "IFERROR(" + formulas[r % 5] + ",-1)+C" + row + "*0");
  }
  c.edits.push_back({7, 0, CellValue::number(3), std::nullopt});
  c.edits.push_back({20, 3, CellValue::number(4), std::nullopt});
  c.edits.push_back({0, 7, CellValue::number(40), std::nullopt});
  testing::CacheRun cached = run_cache_case(c, true);
  testing::CacheRun plain = run_cache_case(std::move(c), false);
  EXPECT_EQ(first_difference(cached, plain), "");
}

TEST(RangeCache, RandomWorkbooksAndEdits) {
  std::mt19937 random(62);
  for (int i = 0; i < 400; ++i) {
    std::string bytes(300, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    SCOPED_TRACE(i);
    CacheCase c = testing::make_cache_case(bytes);
    testing::CacheRun cached = run_cache_case(c, true);
    testing::CacheRun plain = run_cache_case(std::move(c), false);
    ASSERT_EQ(first_difference(cached, plain), "");
    ASSERT_EQ(testing::unsettled(cached), "");
  }
}

// Numbers in A1:An and a running total SUM(A$1:Ar) beside each.
CacheCase running_total(uint32_t rows) {
  CacheCase c = one_sheet_case();
  for (uint32_t r = 0; r < rows; ++r) {
    put_cell(c.model, r, 0, CellValue::number(0.1 * (r % 7)), std::nullopt);
    put_cell(c.model, r, 1, CellValue(), "SUM(A$1:A" + std::to_string(r + 1) + ")");
  }
  return c;
}

TEST(RangeCache, RunningTotalsStayWithinTheBudget) {
  // At a tenth of the product's budgets (1 million and 200 per formula),
  // 2,000 rows read 2 million cells one by one, past them as 8,000 rows pass
  // the real ones; the cache reads each once and every total comes out exact.
  constexpr uint32_t kRows = 2'000;
  const RecalcOptions cached = testing::with_budget_divided(RecalcOptions{}, 10);
  CacheCase c = running_total(kRows);
  auto [state, result] = recalculate_all(c.model, std::nullopt, cached);
  EXPECT_TRUE(result.limited.empty());
  double sum = -0.0;
  for (uint32_t r = 0; r < kRows; ++r) {
    sum += 0.1 * (r % 7);
    const auto& cell = c.model.sheets[0].cells.at(model::CellKey{r, 1});
    ASSERT_TRUE(cell.value.is_number()) << r;
    ASSERT_EQ(std::bit_cast<uint64_t>(cell.value.as_number()), std::bit_cast<uint64_t>(sum)) << r;
  }
  // Read one by one, the same recalculation runs out.
  CacheCase again = running_total(kRows);
  auto [state2, plain] =
      recalculate_all(again.model, std::nullopt, testing::with_budget_divided(RecalcOptions{false}, 10));
  EXPECT_FALSE(plain.limited.empty());
  // An edit near the top recalculates every total below it, again exactly.
  put_cell(c.model, 2, 0, CellValue::number(1000), std::nullopt);
  RecalcResult edited =
      recalculate_after_edit(c.model, *state, {model::CellAddress{0, case_cell("A3")}}, std::nullopt, cached);
  EXPECT_TRUE(edited.limited.empty());
  EXPECT_EQ(edited.changed.size(), kRows - 2);
  sum = -0.0;
  for (uint32_t r = 0; r < kRows; ++r) {
    sum += r == 2 ? 1000 : 0.1 * (r % 7);
    const auto& cell = c.model.sheets[0].cells.at(model::CellKey{r, 1});
    ASSERT_EQ(std::bit_cast<uint64_t>(cell.value.as_number()), std::bit_cast<uint64_t>(sum)) << r;
  }
}

// Keys in A (distinct, in no order), whole amounts in B, regions in C and
// amounts in cents in E, with a formula per row in D; the expected values are
// worked out here, cell by cell in row order.
struct KeyedRows {
  std::vector<double> keys;
  std::vector<double> amounts;
  std::vector<int> regions;
  std::vector<double> cents;
};

KeyedRows keyed_rows(uint32_t rows) {
  KeyedRows k;
  std::mt19937 random(70);
  for (uint32_t r = 0; r < rows; ++r) {
    k.keys.push_back(static_cast<double>(random() % 100'000'000) / 100.0);
    k.amounts.push_back(static_cast<double>(random() % 1000 + 1));
    k.regions.push_back(static_cast<int>(random() % 5));
    k.cents.push_back(static_cast<double>(random() % 100'000) / 100.0);
  }
  return k;
}

TEST(RangeCache, ComparisonsWithEachRowOfLongColumnsStayWithinTheBudget) {
  // Read one by one, each kind reads every row for every row: 2 to 10
  // million cells, past a tenth of the product's budgets (1 million and 200
  // per formula) as 25 to 100 million cells over three times the rows pass
  // the real ones. The cents are folded in row order, matched row by row:
  // 1,400 rows keep those reads within the budget as 5,000 did.
  const char* regions[] = {"N", "S", "E", "W", "C"};
  struct Kind {
    const char* name;
    uint32_t rows;
    std::string (*formula)(const std::string& n, const std::string& r);
    double (*expected)(const KeyedRows& k, uint32_t r);
  };
  const Kind kinds[] = {
      {"running sum", 3'200,
       [](const std::string& n, const std::string& r) {
         return "SUMIFS($B$1:$B$" + n + ",$A$1:$A$" + n + ",\"<=\"&A" + r + ")";
       },
       [](const KeyedRows& k, uint32_t r) {
         double sum = 0;
         for (size_t i = 0; i < k.keys.size(); ++i) {
           if (k.keys[i] <= k.keys[r]) sum += k.amounts[i];
         }
         return sum;
       }},
      {"count above in the region", 3'200,
       [](const std::string& n, const std::string& r) {
         return "COUNTIFS($A$1:$A$" + n + ",\">\"&A" + r + ",$C$1:$C$" + n + ",C" + r + ")";
       },
       [](const KeyedRows& k, uint32_t r) {
         double count = 0;
         for (size_t i = 0; i < k.keys.size(); ++i) count += k.keys[i] > k.keys[r] && k.regions[i] == k.regions[r];
         return count;
       }},
      {"region and window", 3'200,
       [](const std::string& n, const std::string& r) {
         return "SUMIFS($B$1:$B$" + n + ",$C$1:$C$" + n + ",C" + r + ",$A$1:$A$" + n + ",\">=\"&A" + r +
                ",$A$1:$A$" + n + ",\"<\"&(A" + r + "+50000))";
       },
       [](const KeyedRows& k, uint32_t r) {
         double sum = 0;
         for (size_t i = 0; i < k.keys.size(); ++i) {
           if (k.regions[i] == k.regions[r] && k.keys[i] >= k.keys[r] && k.keys[i] < k.keys[r] + 50000) {
             sum += k.amounts[i];
           }
         }
         return sum;
       }},
      {"running sum of cents, folded in row order", 1'400,
       [](const std::string& n, const std::string& r) {
         return "SUMIFS($E$1:$E$" + n + ",$A$1:$A$" + n + ",\"<=\"&A" + r + ")";
       },
       [](const KeyedRows& k, uint32_t r) {
         double sum = 0;
         for (size_t i = 0; i < k.keys.size(); ++i) {
           if (k.keys[i] <= k.keys[r]) sum += k.cents[i];
         }
         return sum;
       }},
      {"running mean", 1'600,
       [](const std::string& n, const std::string& r) {
         return "AVERAGEIFS($B$1:$B$" + n + ",$A$1:$A$" + n + ",\"<\"&A" + r + ")";
       },
       [](const KeyedRows& k, uint32_t r) {
         double sum = -0.0;
         double count = 0;
         for (size_t i = 0; i < k.keys.size(); ++i) {
           if (k.keys[i] < k.keys[r]) {
             sum += k.amounts[i];
             ++count;
           }
         }
         return count == 0 ? std::nan("") : sum / count;
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const KeyedRows k = keyed_rows(kind.rows);
    CacheCase c = one_sheet_case();
    const std::string n = std::to_string(kind.rows);
    for (uint32_t r = 0; r < kind.rows; ++r) {
      put_cell(c.model, r, 0, CellValue::number(k.keys[r]), std::nullopt);
      put_cell(c.model, r, 1, CellValue::number(k.amounts[r]), std::nullopt);
      put_cell(c.model, r, 2, CellValue::text(regions[k.regions[r]]), std::nullopt);
      put_cell(c.model, r, 3, CellValue(), kind.formula(n, std::to_string(r + 1)));
      put_cell(c.model, r, 4, CellValue::number(k.cents[r]), std::nullopt);
    }
    auto [state, result] =
        recalculate_all(c.model, std::nullopt, testing::with_budget_divided(RecalcOptions{}, 10));
    EXPECT_TRUE(result.limited.empty()) << result.limited.size() << " limited";
    for (uint32_t r = 0; r < kind.rows; ++r) {
      const CellValue& got = c.model.sheets[0].cells.at(model::CellKey{r, 3}).value;
      const double want = kind.expected(k, r);
      if (std::isnan(want)) {
        ASSERT_TRUE(got.is_error()) << r;
        continue;
      }
      ASSERT_TRUE(got.is_number()) << r << " " << testing::describe(got);
      ASSERT_EQ(std::bit_cast<uint64_t>(got.as_number()), std::bit_cast<uint64_t>(want)) << r;
    }
  }
}

// A ledger under a header row: dates in B ascending down the rows with ties
// (two rows on the first day, two on the next, then every seventh row on the
// day of the one before) but for two late entries at the end; regions in C;
// amounts in cents in F, -0 and +0 on the first days, a text now and then
// and an error late on.
struct Ledger {
  std::vector<double> dates;
  std::vector<int> regions;
  std::vector<CellValue> amounts;
};

Ledger ledger(uint32_t rows) {
  Ledger l;
  std::mt19937 random(71);
  for (uint32_t i = 0; i < rows; ++i) {
    l.dates.push_back(i < 4 ? 46023 + i / 2 : 46025 + (i - 4) * 6 / 7);
    l.regions.push_back(static_cast<int>(random() % 4));
    l.amounts.push_back(CellValue::number(static_cast<double>(random() % 200'000) / 100.0 - 500));
  }
  l.dates[rows - 2] = l.dates[rows - 1] = l.dates[rows - 3] - 3;
  l.amounts[0] = CellValue::number(-0.0);
  l.amounts[1] = CellValue::text("n/a");
  l.amounts[2] = CellValue::number(0.0);
  l.amounts[3] = CellValue::number(-0.0);
  for (uint32_t i = 500; i < rows; i += 500) l.amounts[i] = CellValue::text("void");
  l.amounts[rows * 9 / 10] = CellValue::error(model::CellErrorCode::NA);
  return l;
}

TEST(RangeCache, RunningFoldsAlongAscendingDatesStayWithinTheBudget) {
  // Cents have inexact partial sums, so each total is the fold of its rows
  // in row order. Read one by one, every kind over 3,200 rows, those in a
  // region too, reads past a tenth of the product's budgets (1 million and
  // 200 per formula) as the kinds over the whole ledger of 10,000 rows pass
  // the real ones; running folds along the dates answer them all but the
  // rows past the late entries.
  constexpr uint32_t kRows = 3'200;
  const char* regions[] = {"N", "S", "E", "W"};
  struct Kind {
    const char* function;
    const char* op;
    bool in_region;
  };
  const Kind kinds[] = {{"SUMIFS", "<=", false},  {"AVERAGEIFS", "<", false}, {"SUMIFS", "<=", true},
                        {"AVERAGEIFS", "<=", true}, {"MAXIFS", "<=", false},   {"MINIFS", "<", true},
                        {"MINIFS", "<=", false}};
  const Ledger l = ledger(kRows);
  const std::string last = std::to_string(kRows + 1);
  // The amounts as plain numbers and errors, for the expected values' loop
  // over every pair of rows.
  std::vector<double> number_at(kRows, 0);
  std::vector<bool> is_number(kRows, false);
  std::vector<std::optional<model::CellErrorCode>> error_at(kRows);
  for (uint32_t j = 0; j < kRows; ++j) {
    const CellValue& v = l.amounts[j];
    if (v.is_error()) error_at[j] = v.as_error();
    is_number[j] = v.is_number();
    if (v.is_number()) number_at[j] = v.as_number();
  }
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(std::string(kind.function) + " " + kind.op + (kind.in_region ? " in region" : ""));
    CacheCase c = one_sheet_case();
    put_cell(c.model, 0, 1, CellValue::text("Date"), std::nullopt);
    put_cell(c.model, 0, 2, CellValue::text("Region"), std::nullopt);
    put_cell(c.model, 0, 5, CellValue::text("Amount"), std::nullopt);
    for (uint32_t i = 0; i < kRows; ++i) {
      const std::string r = std::to_string(i + 2);
      put_cell(c.model, i + 1, 1, CellValue::number(l.dates[i]), std::nullopt);
      put_cell(c.model, i + 1, 2, CellValue::text(regions[l.regions[i]]), std::nullopt);
      put_cell(c.model, i + 1, 5, l.amounts[i], std::nullopt);
      std::string formula = std::string(kind.function) + "($F$2:$F$" + last + ",$B$2:$B$" + last + ",\"" +
                            kind.op + "\"&B" + r;
      if (kind.in_region) formula += ",$C$2:$C$" + last + ",C" + r;
      put_cell(c.model, i + 1, 6, CellValue(), formula + ")");
    }
    auto [state, result] =
        recalculate_all(c.model, std::nullopt, testing::with_budget_divided(RecalcOptions{}, 10));
    EXPECT_TRUE(result.limited.empty()) << result.limited.size() << " limited";
    for (uint32_t i = 0; i < kRows; ++i) {
      // The matched rows, one by one in row order.
      double sum = 0;
      double mean_sum = -0.0;
      double numbers = 0;
      double low = INFINITY;
      double high = -INFINITY;
      std::optional<model::CellErrorCode> error;
      const bool strict = std::string_view(kind.op) == "<";
      for (uint32_t j = 0; j < kRows; ++j) {
        const bool before = strict ? l.dates[j] < l.dates[i] : l.dates[j] <= l.dates[i];
        if (!before || (kind.in_region && l.regions[j] != l.regions[i])) continue;
        if (error_at[j] && !error) error = error_at[j];
        if (!is_number[j]) continue;
        const double x = number_at[j];
        sum += x;
        mean_sum += x;
        ++numbers;
        low = std::min(low, x);
        high = std::max(high, x);
      }
      CellValue want;
      const std::string_view function = kind.function;
      if (error) {
        want = CellValue::error(*error);
      } else if (function == "SUMIFS") {
        want = CellValue::number(sum);
      } else if (function == "AVERAGEIFS") {
        want = numbers == 0 ? CellValue::error(model::CellErrorCode::Div0)
                            : CellValue::number(mean_sum / numbers);
      } else {
        want = CellValue::number(numbers == 0 ? 0 : function == "MAXIFS" ? high : low);
      }
      const CellValue& got = c.model.sheets[0].cells.at(model::CellKey{i + 1, 6}).value;
      ASSERT_TRUE(testing::same_bits(got, want)) << i << ": " << testing::describe(got) << " / "
                                                 << testing::describe(want);
    }
  }
}

TEST(RangeCache, OrderStatisticsOfALongColumnStayWithinTheBudget) {
  // 2,000 order statistics over 20,000 numbers read 40 million cells one by
  // one, past the budget of 14 million; one sorted copy serves them all.
  constexpr uint32_t kRows = 20'000;
  constexpr uint32_t kFormulas = 500;  // of each kind
  CacheCase c = one_sheet_case();
  std::mt19937 random(20);
  std::vector<double> xs;
  for (uint32_t r = 0; r < kRows; ++r) {
    xs.push_back(static_cast<double>(random() % 5'000) / 4.0);  // ties
    put_cell(c.model, r, 0, CellValue::number(xs.back()), std::nullopt);
  }
  const std::string all = "$A$1:$A$" + std::to_string(kRows);
  for (uint32_t i = 0; i < kFormulas; ++i) {
    const std::string row = std::to_string(i + 1);
    put_cell(c.model, i, 2, CellValue(), "RANK(A" + row + "," + all + ")");
    put_cell(c.model, i, 3, CellValue(), "MEDIAN(" + all + ")+" + row);
    put_cell(c.model, i, 4, CellValue(), "PERCENTILE(" + all + "," + std::to_string(i / 500.0) + ")");
    put_cell(c.model, i, 5, CellValue(), "LARGE(" + all + "," + std::to_string(i * 40 + 1) + ")");
  }
  auto [state, result] = recalculate_all(c.model, std::nullopt);
  EXPECT_TRUE(result.limited.empty()) << result.limited.size() << " limited";
  std::vector<double> sorted = xs;
  std::sort(sorted.begin(), sorted.end());
  auto value = [&](uint32_t row, uint32_t col) {
    const CellValue& v = c.model.sheets[0].cells.at(model::CellKey{row, col}).value;
    EXPECT_TRUE(v.is_number()) << row << "," << col << " " << testing::describe(v);
    return v.is_number() ? v.as_number() : std::nan("");
  };
  const double median = (sorted[kRows / 2 - 1] + sorted[kRows / 2]) / 2;
  for (uint32_t i = 0; i < kFormulas; ++i) {
    SCOPED_TRACE(i);
    const double above = static_cast<double>(std::count_if(xs.begin(), xs.end(), [&](double x) { return x > xs[i]; }));
    EXPECT_EQ(value(i, 2), above + 1);
    EXPECT_EQ(value(i, 3), median + (i + 1));
    // The rank k(n-1) falls between two sorted numbers.
    const double at = (i / 500.0) * (kRows - 1);
    const auto low = static_cast<size_t>(std::floor(at));
    const double want = low + 1 < kRows ? sorted[low] + (at - low) * (sorted[low + 1] - sorted[low]) : sorted[low];
    EXPECT_NEAR(value(i, 4), want, 1e-9);
    EXPECT_EQ(value(i, 5), sorted[kRows - 1 - i * 40]);
  }
}

TEST(RangeCache, RunawayWorkStillRunsOutOfBudget) {
  // 300 formulas over 100,000 rows, each starting one row lower: no fold or
  // answer serves two of them, so each one's work is a whole scan and the
  // recalculation's budget stops them part way.
  CacheCase c = one_sheet_case();
  for (uint32_t r = 0; r < 100'000; ++r) put_cell(c.model, r, 0, CellValue::number(1), std::nullopt);
  for (uint32_t i = 0; i < 300; ++i) {
    put_cell(c.model, i, 2, CellValue(), "SUM(A" + std::to_string(i + 1) + ":A100000,A1:A100000)");
  }
  auto [state, result] = recalculate_all(c.model, std::nullopt);
  EXPECT_FALSE(result.limited.empty());
  EXPECT_LT(result.limited.size(), 300u);
  // The first ones got through.
  EXPECT_EQ(c.model.sheets[0].cells.at(model::CellKey{0, 2}).value.as_number(), 200'000);
}

TEST(RangeCache, LabelCriteriaAskedWithOtherFloorsStayWithinTheBudget) {
  // A table of 30,000 rows (fifty labels, a quantity and an amount) under
  // 100 COUNTIFS and 100 SUMIFS of a label and a quantity floor, at a tenth
  // of the product's budgets: read one by one they take 12 million cells,
  // yet indexed each costs a few thousand, the orders made for labels asked
  // again included. The same formulas over ranges a row lower each give
  // nothing to share, and the budget stops them part way.
  constexpr uint32_t kRows = 30'000;
  struct Shape {
    const char* name;
    bool shifted;
  };
  for (const Shape& shape : {Shape{"one table", false}, Shape{"ranges a row apart", true}}) {
    SCOPED_TRACE(shape.name);
    CacheCase c = one_sheet_case();
    std::vector<double> count(100, 0), sum(100, 0);
    for (uint32_t r = 0; r < kRows; ++r) {
      const int label = static_cast<int>((r * 7) % 50);
      const double quantity = (r * 37) % 1000;
      const double amount = (r * 53) % 500 * 0.25;
      put_cell(c.model, r, 0, CellValue::text("g" + std::to_string(label)), std::nullopt);
      put_cell(c.model, r, 1, CellValue::number(quantity), std::nullopt);
      put_cell(c.model, r, 2, CellValue::number(amount), std::nullopt);
      for (uint32_t k = 0; k < 100; ++k) {
        if (static_cast<int>(k % 50) == label && quantity >= 100 * (k % 9)) {
          ++count[k];
          sum[k] += amount;
        }
      }
    }
    for (uint32_t k = 0; k < 100; ++k) {
      const std::string top = std::to_string(shape.shifted ? k + 1 : 1);
      const std::string a = "$A$" + top + ":$A$" + std::to_string(kRows);
      const std::string b = "$B$" + top + ":$B$" + std::to_string(kRows);
      const std::string criteria = a + ",\"g" + std::to_string(k % 50) + "\"," + b + ",\">=\"&" + std::to_string(100 * (k % 9));
      put_cell(c.model, k, 4, CellValue(), "COUNTIFS(" + criteria + ")");
      put_cell(c.model, k, 5, CellValue(), "SUMIFS($C$" + top + ":$C$" + std::to_string(kRows) + "," + criteria + ")");
    }
    auto [state, result] =
        recalculate_all(c.model, std::nullopt, testing::with_budget_divided(RecalcOptions{}, 10));
    if (shape.shifted) {
      EXPECT_FALSE(result.limited.empty());
      EXPECT_LT(result.limited.size(), 200u);
      continue;
    }
    ASSERT_TRUE(result.limited.empty()) << result.limited.size() << " limited";
    for (uint32_t k = 0; k < 100; ++k) {
      ASSERT_EQ(c.model.sheets[0].cells.at(model::CellKey{k, 4}).value.as_number(), count[k]) << k;
      ASSERT_EQ(c.model.sheets[0].cells.at(model::CellKey{k, 5}).value.as_number(), sum[k]) << k;
    }
  }
}

TEST(RangeCache, CacheNeverRunsOutWhereReadsOneByOneWouldNot) {
  // Eight sums over shifted ranges spend most of the recalculation's budget;
  // the conditional sum after them reads about a million cells one by one,
  // which still fits, while its index and match lists cost the cache a few
  // passes over the column. The shared budget is charged at most the reads.
  CacheCase c = one_sheet_case();
  for (uint32_t r = 0; r < 1'000'000; ++r) {
    put_cell(c.model, r, 0, CellValue::number(r), std::nullopt);
    put_cell(c.model, r, 1, CellValue::number(2.0 * r), std::nullopt);
  }
  for (uint32_t i = 0; i < 8; ++i) {
    put_cell(c.model, i, 3, CellValue(), "SUM(A" + std::to_string(i + 1) + ":A1000000)");
  }
  put_cell(c.model, 8, 3, CellValue(), std::string("SUMIFS(B:B,A:A,\">950000\")"));
  testing::CacheRun cached = run_cache_case(c, true);
  testing::CacheRun plain = run_cache_case(std::move(c), false);
  EXPECT_EQ(first_difference(cached, plain), "");
  EXPECT_TRUE(cached.results[0].limited.empty());
  EXPECT_EQ(cached.sheet_after(0).cells.at(model::CellKey{8, 3}).value.as_number(), 97'498'050'000.0);
}

TEST(RangeCache, FormulaBudgetIsChargedAsCellByCell) {
  // A formula reading 1,100,001 cells is refused whether the cache holds the
  // range or not, and IFERROR sees the same state after the refusal.
  const char* formulas[] = {"SUM(A1:A1000000,A1:A100001)",
                            "IFERROR(SUMIFS(A:A,A:A,\"<>5\",A:A,\"<>5\"),-1)+A2",
                            "IFERROR(VLOOKUP(7,A1:A1048576,1,FALSE),-1)+COUNT(A1:A200000)"};
  for (const char* formula : formulas) {
    SCOPED_TRACE(formula);
    CacheCase c = one_sheet_case();
    for (uint32_t r = 0; r < 1'000; ++r) put_cell(c.model, r * 1'000, 0, CellValue::number(1), std::nullopt);
    put_cell(c.model, 0, 2, CellValue(), std::string(formula));
    testing::CacheRun cached = run_cache_case(c, true);
    testing::CacheRun plain = run_cache_case(std::move(c), false);
    EXPECT_EQ(first_difference(cached, plain), "");
    EXPECT_EQ(cached.results[0].limited.size(), 1u);
  }
}

}  // namespace range_cache_test
}  // namespace cmx::formula
