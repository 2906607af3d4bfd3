// The index of array areas a recalculation orders by, built on one thread and on several, and whether it kept the
// order of every formula.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formula/graph/engine_state.h"
#include "formula/recalc/kept_order.h"
#include "recalc_book.h"

namespace cmx::formula {
namespace {

using recalc_book::Book;
using recalc_book::range;

// Past the count of a sheet's spanning arrays from which they are looked up
// side by side.
constexpr uint32_t kRows = 33'000;

// Sheets of arrays of every kind: spanning ones past the count from which
// they are looked up side by side, one-cell ones, and areas whose anchor
// holds no formula (left from a file), which the index leaves out.
Book arrays_book(uint32_t rows) {
  Book book({"Sheet1", "Sheet2", "Sheet3"});
  book.formula(2, "A1", "SEQUENCE(2)");  // spills nowhere yet
  for (uint32_t sheet = 0; sheet < 2; ++sheet) {
    for (uint32_t r = 1; r <= rows; ++r) {
      const std::string row = std::to_string(r);
      book.formula(sheet, "A" + row, "SEQUENCE(1,2)");
      book.model.sheets[sheet].array_ranges.insert_or_assign({r - 1, 0}, range("A" + row + ":B" + row));
      if (r % 3 == 0) {
        book.formula(sheet, "D" + row, "{1}");
        book.model.sheets[sheet].array_ranges.insert_or_assign({r - 1, 3}, range("D" + row));
      }
      if (r % 5 == 0) {
        book.value(sheet, "F" + row, model::CellValue::number(1));
        book.model.sheets[sheet].array_ranges.insert_or_assign({r - 1, 5}, range("F" + row + ":G" + row));
      }
    }
  }
  return book;
}

std::unique_ptr<EngineState> built(const Book& book, const char* threads) {
  ::setenv("CINDERMANTLE_THREADS", threads, 1);
  auto state = rebuild_graph(book.model);
  ::unsetenv("CINDERMANTLE_THREADS");
  return state;
}

TEST(ArrayRangeIndex, BuiltAlikeOnOneThreadAndOnMany) {
  const Book book = arrays_book(kRows);
  const auto one = built(book, "1");
  ASSERT_EQ(one->array_ranges_by_sheet.size(), 2u);
  const std::vector<ArrayAnchor>& first = one->array_ranges_by_sheet.at(0);
  ASSERT_EQ(first.size(), kRows);
  EXPECT_EQ(first.front().anchor, (CellKey{0, 0, 0}));
  EXPECT_EQ(first.back().range, range("A33000:B33000"));
  EXPECT_EQ(one->array_anchor_ranges.size(), 2 * kRows);
  EXPECT_FALSE(one->array_anchor_ranges.contains(CellKey{0, 4, 5}));  // no formula at its anchor
  EXPECT_FALSE(one->array_anchor_ranges.contains(CellKey{0, 2, 3}));  // its anchor's cell alone
  for (const char* threads : {"2", "4", "7"}) {
    const auto many = built(book, threads);
    EXPECT_EQ(many->array_ranges_by_sheet, one->array_ranges_by_sheet) << threads;
    EXPECT_EQ(many->array_anchor_ranges, one->array_anchor_ranges) << threads;
  }
}

// The order kept of every formula stays while the areas stand, and goes
// when any area moves, comes or goes, on any sheet and on any count of
// threads.
TEST(ArrayRangeIndex, OrderKeptWhileTheAreasStand) {
  struct Case {
    const char* name;
    std::function<void(Book&)> change;
    bool kept;
  };
  const std::vector<Case> cases{
      {"nothing", [](Book&) {}, true},
      {"a one-cell array added", [](Book& b) { b.model.sheets[1].array_ranges.insert_or_assign({0, 3}, range("D1")); },
       true},
      {"an area grown", [](Book& b) { b.model.sheets[1].array_ranges.insert_or_assign({9, 0}, range("A10:C10")); },
       false},
      {"an area gone", [](Book& b) { b.model.sheets[0].array_ranges.erase({kRows - 1, 0}); }, false},
      {"an area on a sheet that had none",
       [](Book& b) { b.model.sheets[2].array_ranges.insert_or_assign({0, 0}, range("A1:A2")); }, false},
      {"a sheet's areas all gone", [](Book& b) { b.model.sheets[1].array_ranges = model::ArrayRanges(); }, false},
  };
  for (const char* threads : {"1", "4"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(threads);
      Book book = arrays_book(kRows);
      auto state = built(book, threads);
      state->whole_order = std::make_shared<const KeptOrder>();
      c.change(book);
      ::setenv("CINDERMANTLE_THREADS", threads, 1);
      rebuild_array_range_index(*state, book.model.sheets);
      ::unsetenv("CINDERMANTLE_THREADS");
      EXPECT_EQ(state->whole_order != nullptr, c.kept);
      EXPECT_EQ(state->array_anchor_ranges, built(book, "1")->array_anchor_ranges);
    }
  }
}

}  // namespace
}  // namespace cmx::formula
