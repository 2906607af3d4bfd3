// Lookups over a column that holds a cell on or after a cycle: answered from
// the column's index while the cycle's passes run, they show the passes the
// pending cells their scans read, so values, cycles and limited cells equal
// a recalculation reading every cell one by one, at the cost of an index.
#include <gtest/gtest.h>

#include <string>

#include "formula/recalc/recalc.h"
#include "range_cache_case.h"

namespace cmx::formula {
namespace lookups_beside_cycles_test {

using model::CellValue;
using testing::CacheCase;
using testing::first_difference;
using testing::one_sheet_case;
using testing::put_cell;
using testing::run_cache_case;

constexpr uint32_t kRows = 1'000;

// A holds 1 ... kRows, one row of them (`pending_row`, 0-based; or the row
// below them) a formula reading the cycle C1/C2 that gives its number once
// the cycle holds 0; E holds one lookup per row.
CacheCase lookups_beside(const std::string& lookup, uint32_t pending_row) {
  CacheCase c = one_sheet_case();
  const std::string own = pending_row < kRows ? "+" + std::to_string(pending_row + 1) : "";
  put_cell(c.model, pending_row, 0, CellValue::number(0), "SUM(C:C)" + own);
  for (uint32_t r = 0; r < kRows; ++r) {
    if (r != pending_row) put_cell(c.model, r, 0, CellValue::number(r + 1), std::nullopt);
    put_cell(c.model, r, 1, CellValue::number(2.0 * (r + 1)), std::nullopt);
    std::string formula = lookup;
    formula.replace(formula.find("{k}"), 3, std::to_string(r + 1));
    put_cell(c.model, r, 4, CellValue(), formula);
  }
  put_cell(c.model, 0, 2, CellValue(), std::string("C2+1"));
  put_cell(c.model, 1, 2, CellValue(), std::string("C1+1"));
  // Edits: a looked-up number above the pending cell, and the cycle.
  c.edits.push_back({7, 0, CellValue::number(8), std::nullopt});
  c.edits.push_back({0, 2, CellValue(), std::string("C2+5")});
  return c;
}

TEST(LookupsBesideCycles, EqualReadingCellByCellAtTheCostOfAnIndex) {
  struct Case {
    const char* name;
    std::string lookup;
    uint32_t pending_row;
  };
  const Case cases[] = {
      // The cell reading the cycle below every number: no scan reaches it but
      // the last approximate one's.
      {"approximate-below", "MATCH({k}+0.5,$A:$A,1)", kRows},
      {"exact-below", "MATCH({k},$A:$A,0)", kRows},
      {"vlookup-below", "VLOOKUP({k},$A:$B,2,FALSE)", kRows},
      {"index-match-below", "INDEX($B:$B,MATCH({k},$A:$A,0))", kRows},
      // Half-way down the column: scans past it wait for it.
      {"approximate-inside", "MATCH({k}+0.5,$A:$A,1)", kRows / 2},
      {"exact-inside", "MATCH({k},$A:$A,0)", kRows / 2},
      {"vlookup-inside", "VLOOKUP({k},$A:$B,2,FALSE)", kRows / 2},
      {"xlookup-inside", "XLOOKUP({k},$A:$A,$B:$B)", kRows / 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CacheCase c = lookups_beside(k.lookup, k.pending_row);
    testing::CacheRun cached = run_cache_case(c, true);
    testing::CacheRun plain = run_cache_case(std::move(c), false);
    EXPECT_EQ(first_difference(cached, plain), "");
    for (const RecalcResult& result : cached.results) {
      EXPECT_TRUE(result.limited.empty());
      ASSERT_EQ(result.cycles.size(), 2u);
      EXPECT_EQ(model::format_cell_ref(result.cycles[0].cell), "C1");
      EXPECT_EQ(model::format_cell_ref(result.cycles[1].cell), "C2");
    }
    // Scans cell by cell read about kRows^2 / 2 cells; the index a few per lookup.
    EXPECT_GT(plain.results[0].budget_cells, uint64_t{kRows} * kRows / 4);
    EXPECT_LT(cached.results[0].budget_cells * 20, plain.results[0].budget_cells);
  }
}

}  // namespace lookups_beside_cycles_test
}  // namespace cmx::formula
