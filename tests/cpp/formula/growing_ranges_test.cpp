// Formulas over ranges that grow with the row (a running count of
// duplicates, a lookup into the rows above, running conditional aggregates,
// running order statistics): every result equals the one reading cells one
// by one, after the first recalculation and after edits in the middle and
// at the top of the column, and long columns stay within the budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "formula/recalc/recalc.h"
#include "range_cache_case.h"

namespace cmx::formula {
namespace growing_ranges_test {

using model::CellErrorCode;
using model::CellValue;
using testing::CacheCase;
using testing::first_difference;
using testing::one_sheet_case;
using testing::put_cell;
using testing::run_cache_case;

constexpr uint32_t kRows = 150;

// "{r}" becomes the formula's row, "{p}" the row above it.
std::string fill(std::string formula, uint32_t row) {
  for (auto [mark, n] : {std::pair{std::string("{r}"), row}, std::pair{std::string("{p}"), row - 1}}) {
    for (size_t at; (at = formula.find(mark)) != std::string::npos;) formula.replace(at, 3, std::to_string(n));
  }
  return formula;
}

// A: keys with repeats, blanks, texts of either case, texts that read as
// numbers, a Bool now and then and an error; B: formulas of this pass
// reading A (numbers, and every fifth row as text); C: amounts with -0, a
// numeric text, blanks and an error; E: the formula down from row 2.
CacheCase growing(const std::string& formula) {
  CacheCase c = one_sheet_case();
  const CellValue odd[] = {CellValue::text("North"), CellValue::text("north"), CellValue::text("5"),
                           CellValue::text(" 5 "), CellValue::boolean(true)};
  for (uint32_t r = 0; r < kRows; ++r) {
    const std::string row = std::to_string(r + 1);
    if (r == 76) {
      put_cell(c.model, r, 0, CellValue::error(CellErrorCode::Div0), std::nullopt);
    } else if (r % 13 == 12) {
      // blank
    } else if (r % 11 == 10) {
      put_cell(c.model, r, 0, odd[(r / 11) % 5], std::nullopt);
    } else {
      put_cell(c.model, r, 0, CellValue::number(static_cast<double>((r * 7) % 23)), std::nullopt);
    }
    put_cell(c.model, r, 1, CellValue(), r % 5 == 4 ? "A" + row + "&\"\"" : "IF(ISBLANK(A" + row + "),-1,A" + row + ")");
    if (r == 90) {
      put_cell(c.model, r, 2, CellValue::error(CellErrorCode::NA), std::nullopt);
    } else if (r == 31) {
      put_cell(c.model, r, 2, CellValue::text("7"), std::nullopt);
    } else if (r % 19 != 18) {
      put_cell(c.model, r, 2, CellValue::number(r % 17 == 3 ? -0.0 : ((r * 13) % 10) * 0.5), std::nullopt);
    }
    if (r > 0) put_cell(c.model, r, 4, CellValue(), fill(formula, r + 1));
  }
  // A key in the middle, a blank and an error made there, a text that reads
  // as a number, an amount, a formula of B, and the key at the top.
  c.edits.push_back({40, 0, CellValue::number(3), std::nullopt});
  c.edits.push_back({60, 0, CellValue(), std::nullopt});
  c.edits.push_back({61, 0, CellValue::error(CellErrorCode::Value), std::nullopt});
  c.edits.push_back({62, 0, CellValue::text("3"), std::nullopt});
  c.edits.push_back({100, 2, CellValue::number(99), std::nullopt});
  c.edits.push_back({70, 1, CellValue(), std::string("A5")});
  c.edits.push_back({1, 0, CellValue::number(6), std::nullopt});
  return c;
}

struct Case {
  const char* formula;
};

TEST(GrowingRanges, EqualTheirCellByCellResults) {
  const Case cases[] = {
      {"COUNTIF($A$2:A{r},A{r})"},
      {"COUNTIF($B$2:B{r},B{r})"},
      {"COUNTIFS($A$2:A{r},A{r},$C$2:C{r},\">0\")"},
      {"COUNTIF($A$1:A{r},\">5\")"},
      {"COUNTIF($A$1:A{r},\"nor*\")"},
      {"COUNTIF($A$1:A{r},\"5\")"},
      {"COUNTIF($A$1:A{r},\"\")"},
      {"COUNTIF($B$1:B{r},\"<>3\")"},
      {"SUMIFS($C$1:C{r},$A$1:A{r},\">5\")"},
      {"SUMIFS($C$2:C{r},$A$2:A{r},A{r})"},
      {"SUMIF($B$1:B{r},\">3\",$C$1:C{r})"},
      {"AVERAGEIFS($C$1:C{r},$A$1:A{r},\"<>north\")"},
      {"MAXIFS($C$1:C{r},$A$1:A{r},\">=2\")"},
      {"MINIFS($C$1:C{r},$B$1:B{r},\"?\")"},
      {"IFERROR(INDEX($C$1:C{p},MATCH(A{r},$A$1:A{p},0)),-1)"},
      {"IFERROR(INDEX($C$1:C{p},MATCH(B{r},$B$1:B{p},0)),-1)"},
      {"IFERROR(VLOOKUP(A{r},$A$1:C{p},3,FALSE),-1)"},
      {"IFERROR(XLOOKUP(A{r},$A$1:A{p},$C$1:C{p}),-1)"},
      {"IFERROR(XMATCH(B{r},$B$1:B{p},0,-1),-1)"},
      {"IFERROR(XLOOKUP(A{r},$A$1:A{p},$C$1:C{p},\"none\",0,-1),-2)"},
      {"MEDIAN($C$1:C{r})"},
      {"MEDIAN($B$1:B{r})"},
      {"LARGE($C$1:C{r},3)+SMALL($C$1:C{r},2)"},
      {"RANK(C{r},$C$1:C{r})"},
      {"PERCENTILE($A$1:A{r},0.3)"},
      {"SUMPRODUCT(($A$2:A{r}=A{r})*$C$2:C{r})"},
      {"SUMPRODUCT(--($A$2:A{r}=A{r}))"},
      {"SUMPRODUCT(--(B{r}=$B$2:B{r}))"},
      {"SUMPRODUCT(($A$2:A{r}=A{r})*($B$2:B{r}>5))"},
      {"SUMPRODUCT($B$2:B{r},$C$2:C{r})"},
      {"SUMPRODUCT(($A$2:A{r}=A{r})*$C$2:C{r})/COUNTIF($A$2:A{r},A{r})"},
      {"SUMPRODUCT(--($A$2:A{r}=\"north\"),$C$2:C{r})"},
      {"SUMPRODUCT(($B$2:B{r}=B{r})*$A$2:A{r})"},
      {"SUMPRODUCT(-($A$2:A{r}=A{r}),$B$2:B{r}%)"},
      // Overflow only where the key holds; a sum the key does not cut.
      {"SUMPRODUCT(($A$2:A{r}=A{r})*$C$2:C{r}*1E308*10)"},
      {"SUMPRODUCT(($A$2:A{r}=A{r})+$C$2:C{r})"},
      // Running ranges over one column from one first row, to this row and
      // to the row above, asked in turn: they share what they build.
      {"COUNTIF($A$2:A{r},A{r})+IFERROR(MATCH(A{r},$A$2:A{p},0),-1)*1000"},
      {"IFERROR(RANK(C{r},$C$1:C{r})+MEDIAN($C$1:C{r})*1000+LARGE($C$1:C{p},2),-5)"},
  };
  for (const Case& f : cases) {
    SCOPED_TRACE(f.formula);
    CacheCase c = growing(f.formula);
    testing::CacheRun cached = run_cache_case(c, true);
    testing::CacheRun plain = run_cache_case(std::move(c), false);
    EXPECT_EQ(first_difference(cached, plain), "");
    EXPECT_TRUE(cached.results[0].limited.empty());
  }
}

// HLOOKUP filled to the right over the columns before it, along a row of
// keys with repeats, blanks, texts of either case, numeric texts and an
// error, past the width the cache copies: equal to the scan cell by cell
// after the first recalculation and after edits of keys and amounts.
TEST(GrowingRanges, HLookupAcrossColumnsEqualsItsCellByCellResults) {
  constexpr uint32_t kCols = 200;
  const char* formulas[] = {
      "IFERROR(HLOOKUP({c}1,$A$1:{p}3,3,FALSE),-1)",
      "IFERROR(HLOOKUP({c}2,$A$2:{p}3,2,0),-1)",
      "HLOOKUP({c}1,$A$1:{p}3,3,FALSE)",
  };
  for (const char* formula : formulas) {
    SCOPED_TRACE(formula);
    CacheCase c = one_sheet_case();
    const CellValue odd[] = {CellValue::text("North"), CellValue::text("north"), CellValue::text("5"),
                             CellValue::boolean(true)};
    for (uint32_t col = 0; col < kCols; ++col) {
      const std::string here = model::column_letters(col);
      if (col == 120) {
        put_cell(c.model, 0, col, CellValue::error(CellErrorCode::Div0), std::nullopt);
      } else if (col % 13 == 12) {
        // blank
      } else if (col % 11 == 10) {
        put_cell(c.model, 0, col, odd[(col / 11) % 4], std::nullopt);
      } else {
        put_cell(c.model, 0, col, CellValue::number(static_cast<double>((col * 7) % 23)), std::nullopt);
      }
      put_cell(c.model, 1, col, CellValue(), col % 5 == 4 ? here + "1&\"\"" : "IF(ISBLANK(" + here + "1),-1," + here + "1)");
      put_cell(c.model, 2, col, CellValue::number(col * 0.5), std::nullopt);
      if (col == 0) continue;
      std::string f = formula;
      for (auto [mark, name] : {std::pair{std::string("{c}"), here}, std::pair{std::string("{p}"), model::column_letters(col - 1)}}) {
        for (size_t at; (at = f.find(mark)) != std::string::npos;) f.replace(at, 3, name);
      }
      put_cell(c.model, 4, col, CellValue(), f);
    }
    c.edits.push_back({0, 90, CellValue::number(3), std::nullopt});
    c.edits.push_back({0, 100, CellValue(), std::nullopt});
    c.edits.push_back({2, 30, CellValue::number(99), std::nullopt});
    c.edits.push_back({1, 70, CellValue(), std::string("A1")});
    c.edits.push_back({0, 1, CellValue::number(6), std::nullopt});
    testing::CacheRun cached = run_cache_case(c, true);
    testing::CacheRun plain = run_cache_case(std::move(c), false);
    EXPECT_EQ(first_difference(cached, plain), "");
    EXPECT_TRUE(cached.results[0].limited.empty());
  }
}

// The value of a formula cell, which must be a number.
double number_at(const model::WorkbookModel& m, uint32_t row, uint32_t col) {
  const CellValue& v = m.sheets[0].cells.at(model::CellKey{row, col}).value;
  EXPECT_TRUE(v.is_number()) << row << "," << col << " " << testing::describe(v);
  return v.is_number() ? v.as_number() : std::nan("");
}

TEST(GrowingRanges, LongColumnsStayWithinTheBudgetAndExact) {
  // 20,000 rows of each: read one by one they read 200 million cells per
  // column, far past the budget; grown row by row, every value comes out,
  // checked here against the rows worked out in order.
  constexpr uint32_t kLong = 20'000;
  CacheCase c = one_sheet_case();
  std::vector<double> keys;
  std::vector<double> amounts;
  for (uint32_t r = 0; r < kLong; ++r) {
    keys.push_back(static_cast<double>((r * 7919) % 5'000));
    amounts.push_back(static_cast<double>((r * 13) % 1000) * 0.25);
    put_cell(c.model, r, 0, CellValue::number(keys.back()), std::nullopt);
    put_cell(c.model, r, 2, CellValue::number(amounts.back()), std::nullopt);
    const uint32_t row = r + 1;
    put_cell(c.model, r, 4, CellValue(), fill("COUNTIF($A$1:A{r},A{r})", row));
    put_cell(c.model, r, 5, CellValue(), fill("COUNTIF($A$1:A{r},\">2500\")", row));
    put_cell(c.model, r, 6, CellValue(), fill("SUMIFS($C$1:C{r},$A$1:A{r},A{r})", row));
    put_cell(c.model, r, 7, CellValue(), fill("MEDIAN($C$1:C{r})", row));
    if (r > 0) {
      put_cell(c.model, r, 8, CellValue(), fill("IFERROR(INDEX($C$1:C{p},MATCH(A{r},$A$1:A{p},0)),-1)", row));
      put_cell(c.model, r, 9, CellValue(), fill("IFERROR(VLOOKUP(A{r},$A$1:C{p},3,FALSE),-1)", row));
    }
    put_cell(c.model, r, 10, CellValue(), fill("SUMPRODUCT(($A$1:A{r}=A{r})*$C$1:C{r})", row));
    put_cell(c.model, r, 11, CellValue(), fill("SUMPRODUCT($A$1:A{r},$C$1:C{r})", row));
  }
  auto [state, result] = recalculate_all(c.model, std::nullopt);
  EXPECT_TRUE(result.limited.empty()) << result.limited.size() << " limited";
  std::map<double, double> seen;   // key: count so far
  std::map<double, double> sums;   // key: amounts so far, in row order
  std::map<double, double> first;  // key: amount of its first row
  std::vector<double> sorted;
  double above = 0;
  double dot = 0;
  for (uint32_t r = 0; r < kLong; ++r) {
    SCOPED_TRACE(r);
    const double k = keys[r];
    if (r > 0) {
      const double want = first.count(k) ? first[k] : -1;
      ASSERT_EQ(number_at(c.model, r, 8), want);
      ASSERT_EQ(number_at(c.model, r, 9), want);
    }
    first.emplace(k, amounts[r]);
    seen[k] += 1;
    auto [sum, fresh] = sums.try_emplace(k, 0.0);
    sum->second += amounts[r];
    above += k > 2500 ? 1 : 0;
    sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), amounts[r]), amounts[r]);
    const size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    ASSERT_EQ(number_at(c.model, r, 4), seen[k]);
    ASSERT_EQ(number_at(c.model, r, 5), above);
    ASSERT_EQ(std::bit_cast<uint64_t>(number_at(c.model, r, 6)), std::bit_cast<uint64_t>(sum->second));
    ASSERT_EQ(number_at(c.model, r, 7), median);
    ASSERT_EQ(std::bit_cast<uint64_t>(number_at(c.model, r, 10)), std::bit_cast<uint64_t>(sum->second));
    dot += k * amounts[r];
    ASSERT_EQ(number_at(c.model, r, 11), dot);
  }
  // A key changed at the top recalculates every row below it, again within
  // the budget.
  put_cell(c.model, 0, 0, CellValue::number(keys[1]), std::nullopt);
  RecalcResult edited = recalculate_after_edit(c.model, *state, {model::CellAddress{0, model::CellRef{0, 0}}},
                                               std::nullopt);
  EXPECT_TRUE(edited.limited.empty()) << edited.limited.size() << " limited";
  EXPECT_EQ(number_at(c.model, 1, 4), 2);
  EXPECT_EQ(number_at(c.model, 1, 8), amounts[0]);
}

}  // namespace growing_ranges_test
}  // namespace cmx::formula
