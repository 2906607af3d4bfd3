// The dependency graph and recalculation over small workbooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "formula/eval/evaluator.h"
#include "formula/graph/engine_state.h"
#include "formula/graph/formula_shapes.h"
#include "formula/recalc/cell_eval.h"
#include "formula/recalc/recalc.h"
#include "formula/recalc/recalc_view.h"
#include "formula/text/parser.h"
#include "formula/text/static_refs.h"
#include "model/sheet_cells.h"
#include "own_references.h"
#include "recalc_book.h"
#include "test_util.h"

namespace cmx::formula {
namespace {

using namespace recalc_book;

TEST(Graph, DependentsOf) {
  Book book;
  book.formula(0, "A1", "A1+1");
  book.formula(0, "C1", "SUM(B:B)");
  book.formula(0, "C2", "B1+B1:B3");
  book.formula(0, "C3", "A5*2");
  book.formula(0, "E1", "{1;2;3}");
  book.formula(0, "F1", "{1}");
  book.formula(0, "G1", "E2+F1");
  book.model.sheets[0].array_ranges.insert_or_assign({0, 4}, range("E1:E3"));
  book.model.sheets[0].array_ranges.insert_or_assign({0, 5}, range("F1"));
  auto state = rebuild_graph(*&book.model);
  using V = std::vector<std::string>;
  EXPECT_EQ(sorted_dependents(*state, key(0, "A1")), (V{"0!A1"}));
  EXPECT_EQ(sorted_dependents(*state, key(0, "B1048576")), (V{"0!C1"}));
  EXPECT_EQ(sorted_dependents(*state, key(0, "B1")), (V{"0!C1", "0!C2", "0!C2"}));
  EXPECT_EQ(sorted_dependents(*state, key(0, "E1")), (V{"0!G1"}));  // through E2
  EXPECT_EQ(sorted_dependents(*state, key(0, "F1")), (V{"0!G1"}));  // F1 itself only
  EXPECT_EQ(sorted_dependents(*state, key(0, "A5")), (V{"0!C3"}));
  update_graph_cell(*state, 0, 2, 2, std::nullopt);
  EXPECT_EQ(sorted_dependents(*state, key(0, "A5")), V{});
  update_graph_cell(*state, 0, 0, 2, "B7");
  EXPECT_EQ(sorted_dependents(*state, key(0, "B1048576")), V{});
  EXPECT_EQ(sorted_dependents(*state, key(0, "B7")), (V{"0!C1"}));
}

// The block index answers as a scan of every registered range would, over
// ranges of every size, after removals and re-additions, whether its ranges
// were added one by one, filed in bulk, or both.
TEST(Graph, IndexMatchesAFullScan) {
  enum class Filing { OneByOne, Bulk, BulkThenOneByOne };
  for (Filing filing : {Filing::OneByOne, Filing::Bulk, Filing::BulkThenOneByOne}) {
    SCOPED_TRACE(static_cast<int>(filing));
    uint64_t seed = 12345;
    auto next = [&](uint32_t bound) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<uint32_t>((seed >> 33) % bound);
    };
    SheetDependents index;
    if (filing != Filing::OneByOne) index.begin_bulk();
    std::vector<RangeDependent> all;
    const uint32_t spans[] = {1, 2, 3, 7, 64, 1000, model::MAX_ROWS};
    for (uint32_t i = 0; i < 3000; ++i) {
      if (filing == Filing::BulkThenOneByOne && i == 2000) index.finish_bulk();
      uint32_t h = spans[next(7)];
      uint32_t w = std::min<uint32_t>(spans[next(7)], model::MAX_COLS);
      uint32_t r0 = next(model::MAX_ROWS - h + 1) % 5000;
      uint32_t c0 = next(model::MAX_COLS - w + 1) % 300;
      CellRange r{{r0, c0}, {std::min(r0 + h - 1, model::MAX_ROWS - 1), std::min(c0 + w - 1, model::MAX_COLS - 1)}};
      RangeDependent e{r, CellKey{0, i, 0}};
      index.add(e.range, e.dependent);
      all.push_back(e);
    }
    if (filing == Filing::Bulk) index.finish_bulk();
    EXPECT_EQ(index.size(), all.size());
    for (size_t i = 0; i < all.size(); i += 3) index.remove(all[i].range, all[i].dependent);
    for (size_t i = 0; i < all.size(); i += 6) index.add(all[i].range, all[i].dependent);
    std::vector<RangeDependent> kept;
    for (size_t i = 0; i < all.size(); ++i) {
      if (i % 3 != 0 || i % 6 == 0) kept.push_back(all[i]);
    }
    EXPECT_EQ(index.size(), kept.size());
    for (int probe = 0; probe < 400; ++probe) {
      uint32_t row = next(6000);
      uint32_t col = next(400);
      std::vector<uint32_t> expect;
      std::vector<uint32_t> got;
      for (const auto& e : kept) {
        if (e.range.start.row <= row && row <= e.range.end.row && e.range.start.col <= col &&
            col <= e.range.end.col) {
          expect.push_back(e.dependent.row);
        }
      }
      index.for_each_containing(row, col, [&](const RangeDependent& e) { got.push_back(e.dependent.row); });
      std::sort(got.begin(), got.end());
      std::sort(expect.begin(), expect.end());
      ASSERT_EQ(got, expect) << row << "," << col;
      // Small areas look their blocks up, large ones walk every bucket.
      uint32_t extent = probe % 2 ? 3 : 400;
      CellRange area{{row, col}, {row + next(extent), col + next(extent)}};
      expect.clear();
      got.clear();
      for (const auto& e : kept) {
        if (e.range.start.row <= area.end.row && area.start.row <= e.range.end.row &&
            e.range.start.col <= area.end.col && area.start.col <= e.range.end.col) {
          expect.push_back(e.dependent.row);
        }
      }
      index.for_each_intersecting(area, [&](const RangeDependent& e) { got.push_back(e.dependent.row); });
      std::sort(got.begin(), got.end());
      std::sort(expect.begin(), expect.end());
      ASSERT_EQ(got, expect);
    }
    for (const auto& e : kept) index.remove(e.range, e.dependent);
    EXPECT_EQ(index.size(), 0u);
    std::vector<uint32_t> left;
    index.for_each_intersecting(CellRange{{0, 0}, {model::MAX_ROWS - 1, model::MAX_COLS - 1}},
                                [&](const RangeDependent& e) { left.push_back(e.dependent.row); });
    EXPECT_TRUE(left.empty());
  }
}

// Filed in bulk, the dependents under one cell come back in the order they
// were added, however the cells they read were interleaved and whichever of
// a range's blocks holds them; ranges far apart in size are kept apart, each
// size in that order.
TEST(Graph, BulkFilingKeepsTheOrderAdded) {
  struct Read {
    CellRange range;
    int size_class;
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;  // dependent i reads reads[i % size]
    std::vector<std::pair<uint32_t, uint32_t>> probes;
  };
  const Case cases[] = {
      {"cells out of order", {{range("D6"), 0}, {range("B3"), 0}, {range("D5:D6"), 0}}, {{5, 3}, {2, 1}, {4, 3}}},
      {"two blocks each way", {{range("C3:D4"), 0}, {range("A1"), 0}, {range("D4"), 0}}, {{2, 2}, {3, 3}, {0, 0}}},
      {"sizes apart", {{range("A1:H40"), 1}, {range("B2"), 0}, {range("A2:A3"), 0}}, {{1, 1}, {2, 0}, {39, 7}}},
      {"rows far apart",
       {{range("B900000"), 0}, {range("B3"), 0}, {range("C500000:C500001"), 0}, {range("A2"), 0}},
       {{899999, 1}, {2, 1}, {500000, 2}, {1, 0}}},
      {"a table read by every row", {{range("A1:Z40"), 1}, {range("B41"), 0}, {range("Z2"), 0}}, {{0, 0}, {39, 25}, {1, 25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetDependents index;
    index.begin_bulk();
    const uint32_t count = 3000;
    auto read_of = [&](uint32_t i) { return c.reads[i % c.reads.size()]; };
    for (uint32_t i = 0; i < count; ++i) index.add(read_of(i).range, CellKey{0, i, 0});
    index.finish_bulk();
    for (auto [row, col] : c.probes) {
      SCOPED_TRACE(::testing::Message() << row << "," << col);
      std::vector<uint32_t> got;
      index.for_each_containing(row, col, [&](const RangeDependent& e) { got.push_back(e.dependent.row); });
      for (int size_class : {0, 1}) {
        std::vector<uint32_t> expect;
        for (uint32_t i = 0; i < count; ++i) {
          const CellRange& r = read_of(i).range;
          if (read_of(i).size_class == size_class && r.start.row <= row && row <= r.end.row &&
              r.start.col <= col && col <= r.end.col) {
            expect.push_back(i);
          }
        }
        std::vector<uint32_t> of_class;
        for (uint32_t d : got) {
          if (read_of(d).size_class == size_class) of_class.push_back(d);
        }
        EXPECT_EQ(of_class, expect) << "size class " << size_class;
      }
    }
  }
}

// The build files its cells in the sheets' order, whether the formula
// table holds a cell in its arrays or, past a wide gap of rows, apart.
TEST(Graph, RebuildFilesCellsInTheSheetsOrder) {
  Book book({"Sheet1", "Sheet2"});
  book.formula(0, "B1", "Z5");
  book.formula(0, "B100001", "Z5");
  book.formula(0, "C100001", "Z5*2");
  book.formula(0, "B200002", "Z5+1");
  book.formula(0, "D7", "Z5+");  // does not parse
  book.formula(1, "A1", "Sheet1!Z5");
  book.formula(1, "A2", "Sheet1!Z5+Sheet1!Z5");
  auto state = rebuild_graph(book.model);
  std::vector<std::string> got;
  dependents_of(*state, key(0, "Z5"), [&](const CellKey& d) { got.push_back(name_of(d)); });
  // The formula that does not parse reads what its tokens name.
  EXPECT_EQ(got,
            (std::vector<std::string>{"0!B1", "0!D7", "0!B100001", "0!C100001", "0!B200002", "1!A1", "1!A2"}));
  std::vector<std::string> table;
  for (const auto& [k, shape] : state->formulas.sorted()) table.push_back(name_of(k));
  // It is registered with the others.
  EXPECT_EQ(table,
            (std::vector<std::string>{"0!B1", "0!D7", "0!B100001", "0!C100001", "0!B200002", "1!A1", "1!A2"}));
}

// Entries are packed to grid coordinates; one outside the grid is still
// found and removed.
TEST(Graph, IndexKeepsEntriesOutsideTheGrid) {
  SheetDependents index;
  const CellRange far{{5, 3}, {model::MAX_ROWS + 10, 4}};
  const CellRange near{{model::MAX_ROWS - 2, model::MAX_COLS - 2}, {model::MAX_ROWS - 1, model::MAX_COLS - 1}};
  index.add(far, CellKey{7, 1, 1});
  index.add(near, CellKey{2, model::MAX_ROWS - 1, model::MAX_COLS - 1});
  EXPECT_EQ(index.size(), 2u);
  std::vector<RangeDependent> got;
  auto note = [&](const RangeDependent& e) { got.push_back(e); };
  index.for_each_containing(model::MAX_ROWS + 1, 3, note);
  index.for_each_containing(model::MAX_ROWS - 1, model::MAX_COLS - 1, note);
  index.for_each_intersecting(CellRange{{0, 0}, {6, 3}}, note);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].range, far);
  EXPECT_EQ(got[1].range, near);
  EXPECT_EQ(got[1].dependent, (CellKey{2, model::MAX_ROWS - 1, model::MAX_COLS - 1}));
  EXPECT_EQ(got[2].dependent, (CellKey{7, 1, 1}));
  index.remove(far, CellKey{7, 1, 1});
  index.remove(near, CellKey{2, model::MAX_ROWS - 1, model::MAX_COLS - 1});
  EXPECT_EQ(index.size(), 0u);
  got.clear();
  index.for_each_containing(6, 3, note);
  EXPECT_TRUE(got.empty());
}

// The sheet, name and table lookups are snapshots taken at the build.
TEST(Graph, SnapshotsWaitForRebuild) {
  Book book({"Sheet1", "Sheet2"});
  book.formula(0, "C1", "Later!A1+Rate");
  auto state = rebuild_graph(book.model);
  book.model.sheets[1].name = "Later";
  book.model.defined_names.push_back({"Rate", "Sheet1!B9", std::nullopt, false});
  update_graph_cell(*state, 0, 0, 2, "Later!A1+Rate");
  EXPECT_TRUE(sorted_dependents(*state, key(1, "A1")).empty());
  EXPECT_TRUE(sorted_dependents(*state, key(0, "B9")).empty());
  state = rebuild_graph(book.model);
  EXPECT_EQ(sorted_dependents(*state, key(1, "A1")), (std::vector<std::string>{"0!C1"}));
  EXPECT_EQ(sorted_dependents(*state, key(0, "B9")), (std::vector<std::string>{"0!C1"}));
  // Re-registering an anchor drops it from the array index until the next rebuild.
  book.formula(0, "E1", "{1;2}");
  book.formula(0, "F1", "E2");
  book.model.sheets[0].array_ranges.insert_or_assign({0, 4}, range("E1:E2"));
  state = rebuild_graph(book.model);
  EXPECT_EQ(sorted_dependents(*state, key(0, "E1")), (std::vector<std::string>{"0!F1"}));
  update_graph_cell(*state, 0, 0, 4, "{1;2}");
  EXPECT_TRUE(sorted_dependents(*state, key(0, "E1")).empty());
  EXPECT_TRUE(state->array_ranges_by_sheet[0].empty());
}

// Sheets whose names lower-case alike: the graph takes the first, as
// evaluation does, so that an edit of the sheet evaluation reads reaches
// its dependents.
TEST(Graph, FirstOfSheetsNamedAlikeWins) {
  Book book({"Data", "DATA", "Sheet3"});
  book.value(0, "A1", CellValue::number(1));
  book.value(1, "A1", CellValue::number(100));
  book.formula(2, "C1", "data!A1*2");
  auto [state, first] = recalculate_all(book.model, std::nullopt);
  EXPECT_EQ(book.at(2, "C1"), CellValue::number(2));
  book.value(0, "A1", CellValue::number(5));
  auto result = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A1")}}, std::nullopt);
  EXPECT_EQ(book.at(2, "C1"), CellValue::number(10));
  EXPECT_EQ(names(result.changed), (std::vector<std::string>{"2!C1"}));
}

TEST(Store, StoreCellValue) {
  Book book;
  book.value(0, "A1", CellValue::number(3));
  EXPECT_FALSE(store_cell_value(book.model.sheets, key(0, "A1"), CellValue::number(3)));
  EXPECT_TRUE(store_cell_value(book.model.sheets, key(0, "A1"), CellValue::text("3")));
  EXPECT_TRUE(store_cell_value(book.model.sheets, key(0, "A1"), CellValue()));
  EXPECT_TRUE(book.model.sheets[0].cells.empty());
  book.value(0, "B1", CellValue::number(0.0));
  EXPECT_FALSE(store_cell_value(book.model.sheets, key(0, "B1"), CellValue::number(-0.0)));
  EXPECT_FALSE(std::signbit(book.at(0, "B1").as_number()));
  // A sheet that does not exist stores nothing and reports no change.
  EXPECT_FALSE(store_cell_value(book.model.sheets, key(7, "A1"), CellValue::number(1)));
}

TEST(Recalc, TieBreakAndBatchRelease) {
  Book book({"Sheet1", "Sheet2"});
  book.formula(0, "B2", "1");
  book.formula(0, "A1", "1");
  book.formula(1, "A5", "1");
  auto state = rebuild_graph(book.model);
  cmx::FlatHashSet<CellKey> dirty{key(0, "B2"), key(0, "A1"), key(1, "A5")};
  EXPECT_EQ(names(order_dirty(*state, dirty).order), (std::vector<std::string>{"0!A1", "0!B2", "1!A5"}));

  Book chain;
  chain.formula(0, "C1", "1");
  chain.formula(0, "D1", "1");
  chain.formula(0, "Z5", "C1");
  chain.formula(0, "E1", "C1");
  chain.formula(0, "A2", "D1");
  auto s2 = rebuild_graph(chain.model);
  cmx::FlatHashSet<CellKey> all;
  for (const auto& [k, e] : s2->formulas.sorted()) all.insert(k);
  EXPECT_EQ(names(order_dirty(*s2, all).order),
            (std::vector<std::string>{"0!C1", "0!D1", "0!E1", "0!Z5", "0!A2"}));
}

TEST(Recalc, Cycles) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> formulas;
    std::vector<std::pair<const char*, double>> values;
    std::vector<std::string> cycles;
  };
  const Case cases[] = {
      {"self", {{"A1", "A1+1"}}, {{"A1", 0}}, {"0!A1"}},
      // Cells that only read a cycle are calculated from its values.
      {"two and readers",
       {{"A1", "B1"}, {"B1", "A1"}, {"C1", "A1+1"}, {"D1", "C1*2"}, {"E1", "7"}},
       {{"A1", 0}, {"B1", 0}, {"C1", 1}, {"D1", 2}, {"E1", 7}},
       {"0!A1", "0!B1"}},
      {"reads itself under IFERROR", {{"A2", "IFERROR(A2,0)"}, {"B1", "SUM(A1:A3)"}, {"A1", "5"}},
       {{"A2", 0}, {"B1", 5}}, {"0!A2"}},
      {"a column summed inside itself",
       {{"B1", "SUM(B:B)"}, {"B2", "SUM(B:B)"}, {"B3", "SUM(B:B)"}, {"C1", "B2+1"}, {"C2", "SUM(B:B)*2+C1"}},
       {{"B1", 0}, {"B2", 0}, {"B3", 0}, {"C1", 1}, {"C2", 1}},
       {"0!B1", "0!B2", "0!B3"}},
      {"unevaluated self reference", {{"A1", "IF(TRUE,5,A1)"}, {"B1", "A1+1"}}, {{"A1", 5}, {"B1", 6}}, {}},
      // A lookup into the column its own row feeds: a cycle through the
      // range, none through the values, which come in the order they need.
      {"a column looked up by the rows it feeds",
       {{"B1", "INDEX(C1:C4,3)+1"}, {"C1", "B1*2"}, {"B2", "1"}, {"C2", "B2*2"}, {"B3", "INDEX(C1:C4,2)+1"},
        {"C3", "B3*2"}, {"B4", "INDEX(C1:C4,1)+1"}, {"C4", "B4*2"}},
       {{"B1", 7}, {"C1", 14}, {"B2", 1}, {"C2", 2}, {"B3", 3}, {"C3", 6}, {"B4", 15}, {"C4", 30}},
       {}},
      {"the same with a row that reads its own value",
       {{"B1", "INDEX(C1:C5,3)+1"}, {"C1", "B1*2"}, {"B2", "1"}, {"C2", "B2*2"}, {"B3", "INDEX(C1:C5,2)+1"},
        {"C3", "B3*2"}, {"B4", "INDEX(C1:C5,5)+1"}, {"C4", "B4*2"}, {"B5", "INDEX(C1:C5,5)+1"}, {"C5", "B5*2"}},
       {{"B1", 7}, {"C1", 14}, {"B3", 3}, {"C3", 6}, {"B4", 0}, {"C4", 0}, {"B5", 0}, {"C5", 0}},
       {"0!B4", "0!C4", "0!B5", "0!C5"}},
      // A1 names itself but reads itself only while A4 > 3; A4, on its own
      // cycle, holds 0.
      {"a reader naming itself beside a cycle", {{"C5", "7"}, {"A4", "C5+A4"}, {"A1", "IF(A4>3,A1,1)"}},
       {{"A1", 1}, {"A4", 0}}, {"0!A4"}},
      {"a loop of two beside a cycle",
       {{"C5", "7"}, {"A4", "C5+A4"}, {"X1", "IF(A4>3,Y1,1)"}, {"Y1", "X1+1"}},
       {{"A4", 0}, {"X1", 1}, {"Y1", 2}}, {"0!A4"}},
      // References formed while evaluating, onto the cell being evaluated.
      {"INDIRECT over its own cell",
       {{"A1", "1"}, {"A2", "2"}, {"A3", "3"}, {"A4", "SUM(INDIRECT(\"A1:A\"&ROW()))"}, {"B4", "A4+1"}},
       {{"A4", 0}, {"B4", 1}}, {"0!A4"}},
      {"OFFSET over its own cell", {{"A1", "1"}, {"A2", "2"}, {"A4", "SUM(OFFSET(A1,0,0,ROW(),1))"}},
       {{"A4", 0}}, {"0!A4"}},
      {"a loop of two through INDIRECT",
       {{"A1", "5"}, {"B1", "SUM(INDIRECT(\"C1\"))+A1"}, {"C1", "B1+1"}, {"D1", "C1+1"}},
       {{"B1", 0}, {"C1", 0}, {"D1", 1}}, {"0!B1", "0!C1"}},
      {"INDIRECT into a chain after it", {{"A1", "5"}, {"B1", "INDIRECT(\"C1\")*2"}, {"C1", "D1+1"}, {"D1", "A1"}},
       {{"B1", 12}, {"C1", 6}}, {}},
      {"OFFSET whose size alone takes in its cell", {{"A1", "1"}, {"A4", "ROWS(OFFSET(A1,0,0,ROW(),1))"}},
       {{"A4", 4}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Book book;
    for (auto [a1, text] : c.formulas) book.formula(0, a1, text, CellValue::number(99));
    auto [state, result] = recalculate_all(book.model, std::nullopt);
    for (auto [a1, v] : c.values) EXPECT_EQ(book.at(0, a1), CellValue::number(v)) << a1;
    EXPECT_EQ(names(result.cycles), c.cycles);
  }
}

// An edit lists every cell on a cycle, not only those it reached, as a
// whole recalculation does, and forgets a cycle it breaks.
TEST(Recalc, EditsListTheWorkbooksCycles) {
  Book book;
  book.formula(0, "A1", "A1+1");
  book.formula(0, "B1", "C1*2");
  book.value(0, "C1", CellValue::number(1));
  auto [state, whole] = recalculate_all(book.model, std::nullopt);
  EXPECT_EQ(names(whole.cycles), (std::vector<std::string>{"0!A1"}));
  book.value(0, "C1", CellValue::number(4));
  auto edit = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("C1")}}, std::nullopt);
  EXPECT_EQ(book.at(0, "B1"), CellValue::number(8));
  EXPECT_EQ(names(edit.cycles), (std::vector<std::string>{"0!A1"}));
  book.formula(0, "A1", "C1+1");
  update_graph_cell(*state, 0, 0, 0, "C1+1");
  auto broken = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A1")}}, std::nullopt);
  EXPECT_EQ(book.at(0, "A1"), CellValue::number(5));
  EXPECT_TRUE(broken.cycles.empty());
}

// A cell that reads a ring only in an untaken branch resolves beside it,
// however many cells the ring holds.
TEST(Recalc, PendingCap) {
  for (uint32_t pending : {4096u, 4097u}) {
    SCOPED_TRACE(pending);
    Book book;
    uint32_t ring = pending - 1;
    for (uint32_t i = 0; i < ring; ++i) {
      uint32_t next = (i + 1) % ring;
      model::set_sheet_cell(book.model.sheets[0], i, 0,
                            model::SheetCell{{}, SharedString("A" + std::to_string(next + 1)), {}});
    }
    book.formula(0, "B1", "IF(TRUE,5,A1)");
    auto [state, result] = recalculate_all(book.model, std::nullopt);
    EXPECT_EQ(book.at(0, "B1"), CellValue::number(5));
    EXPECT_EQ(result.cycles.size(), ring);
  }
}

TEST(Recalc, UnknownCellsKeepCachedValuesLimitedOnesNot) {
  Book book;
  book.formula(0, "A1", "NOSUCHFN(1)", CellValue::number(7));
  book.formula(0, "A2", "NOSUCHFN(1)");
  book.formula(0, "A3", "Z99");
  auto [state, result] = recalculate_all(book.model, std::nullopt);
  EXPECT_EQ(book.at(0, "A1"), CellValue::number(7));
  EXPECT_EQ(book.at(0, "A2"), CellValue::error(CellErrorCode::Name));
  EXPECT_EQ(book.at(0, "A3"), CellValue::number(0));
  EXPECT_EQ(names(result.changed), (std::vector<std::string>{"0!A2", "0!A3"}));

  // A spent shared budget: "#NUM!", never the cached value.
  Book limited;
  for (int i = 1; i <= 3; ++i) limited.value(0, "B" + std::to_string(i), CellValue::number(i));
  limited.formula(0, "A1", "SUM(B1:B3)", CellValue::number(7));
  limited.formula(0, "A2", "SUM(B1:B3)");
  auto st = rebuild_graph(limited.model);
  auto spent = std::make_shared<EvalBudget>(EvalBudget{0, 0});
  model::ModelCellSource source(limited.model);
  EvalOutcome cached = evaluate_formula_cell(source, limited.model, key(0, "A1"), std::nullopt, spent, *st);
  EXPECT_EQ(cached.kind, EvalOutcome::Kind::Scalar);
  EXPECT_EQ(cached.value, CellValue::error(CellErrorCode::Num));
  EXPECT_TRUE(cached.limited);
  EvalOutcome fresh = evaluate_formula_cell(source, limited.model, key(0, "A2"), std::nullopt, spent, *st);
  EXPECT_EQ(fresh.kind, EvalOutcome::Kind::Scalar);
  EXPECT_EQ(fresh.value, CellValue::error(CellErrorCode::Num));
  EXPECT_TRUE(fresh.limited);
  limited.model.sheets[0].array_ranges.insert_or_assign({2, 0}, range("A3:A4"));
  limited.formula(0, "A3", "B1:B3");
  st = rebuild_graph(limited.model);
  EvalOutcome arr = evaluate_formula_cell(source, limited.model, key(0, "A3"), std::nullopt, spent, *st);
  EXPECT_EQ(arr.kind, EvalOutcome::Kind::LimitedArray);
}

// Reads one by one (the range cache would fold the totals within budget) at
// a tenth of the product's budgets: a run of the real ones is ten million
// reads, and the same data scaled down runs the smaller ones out the same way.
RecalcOptions tenth_budget_one_by_one() {
  RecalcOptions options;
  options.range_cache = false;
  options.recalc_cells = kRecalcCellBudget / 10;
  options.cells_per_formula = kRecalcCellsPerFormula / 10;
  return options;
}

// A running total whose reads one by one outgrow the recalculation's cell budget:
// every total is either right or "#NUM!" and listed as limited, after the
// first calculation and after an edit; none keeps an earlier number.
TEST(Recalc, BudgetNeverLeavesAnEarlierValue) {
  // At a tenth of the product's budget, 2,000 × 2,001 / 2 reads pass
  // 1,000,000 and 200 per formula, as 8,000 rows pass the real ones.
  constexpr uint32_t kRows = 2'000;
  const std::string last = std::to_string(kRows);
  const std::string anchor = "D" + last;
  const std::string below = "D" + std::to_string(kRows + 1);
  const std::string below2 = "D" + std::to_string(kRows + 2);
  Book book;
  for (uint32_t row = 1; row <= kRows; ++row) {
    const std::string r = std::to_string(row);
    book.value(0, "B" + r, CellValue::number(row % 7));
    book.formula(0, "C" + r, "SUM(B$1:B" + r + ")", CellValue::number(-1));
  }
  // An array anchored after the totals, with the values of an earlier
  // calculation in its area.
  book.formula(0, anchor, "{1;2;3}*SUM(B1:B" + last + ")", CellValue::number(-1));
  book.value(0, below, CellValue::number(-2));
  book.value(0, below2, CellValue::number(-3));
  book.model.sheets[0].array_ranges.insert_or_assign({kRows - 1, 3}, range(anchor + ":" + below2));
  auto check = [&](const RecalcResult& result, int step) {
    SCOPED_TRACE(step);
    std::vector<std::string> limited = names(result.limited);
    std::sort(limited.begin(), limited.end());
    auto listed = [&](const std::string& a1) {
      return std::binary_search(limited.begin(), limited.end(), "0!" + a1);
    };
    double total = 0;
    size_t stopped = 0;
    for (uint32_t row = 1; row <= kRows; ++row) {
      total += model::model_cell_value(book.model, 0, model::CellRef{row - 1, 1}).as_number();
      const std::string a1 = "C" + std::to_string(row);
      const CellValue got = book.at(0, a1);
      if (got == CellValue::number(total)) continue;
      ASSERT_EQ(got, CellValue::error(CellErrorCode::Num)) << a1;
      ASSERT_TRUE(listed(a1)) << a1;
      ++stopped;
    }
    EXPECT_GT(stopped, 0u);
    for (const std::string& a1 : {anchor, below, below2}) {
      EXPECT_EQ(book.at(0, a1), CellValue::error(CellErrorCode::Num)) << a1;
    }
    EXPECT_TRUE(listed(anchor));
  };
  const RecalcOptions one_by_one = tenth_budget_one_by_one();
  auto [state, first] = recalculate_all(book.model, std::nullopt, one_by_one);
  check(first, 1);
  book.value(0, "B1", CellValue::number(100));
  check(recalculate_after_edit(book.model, *state, {CellAddress{0, ref("B1")}}, std::nullopt, one_by_one),
        2);
}

// Once the budget ran out, an edit evaluates what it reaches, each formula
// within what the budget had left when the run of every formula came to it:
// the values and the cells stopped are those of a fresh run of every formula.
TEST(Recalc, AnEditAfterTheBudgetRanOutCostsWhatItReaches) {
  // At a tenth of the product's budget, 800 products of 1,600 cells pass
  // 1,000,000 and 200 per formula, as 3,000 of 6,000 pass the real ones.
  constexpr uint32_t kRows = 800;
  const std::string last = std::to_string(kRows);
  Book book;
  for (uint32_t row = 1; row <= kRows; ++row) {
    const std::string r = std::to_string(row);
    book.value(0, "A" + r, CellValue::number(row % 7));
    book.value(0, "B" + r, CellValue::number(row % 5));
    book.value(0, "D" + r, CellValue::number(row));
    book.formula(0, "E" + r, "SUMPRODUCT(A$1:A$" + last + ",B$1:B$" + last + "+D" + r + ")");
  }
  book.formula(0, "F1", "E1+E" + last);
  const RecalcOptions one_by_one = tenth_budget_one_by_one();
  auto [state, first] = recalculate_all(book.model, std::nullopt, one_by_one);
  ASSERT_TRUE(first.budget_ran_out);
  auto same_as_fresh = [&](const RecalcResult& edit, const char* step) {
    SCOPED_TRACE(step);
    model::WorkbookModel copy = book.model;
    auto [fresh_state, fresh] = recalculate_all(copy, std::nullopt, one_by_one);
    for (uint32_t row = 1; row <= kRows; ++row) {
      const model::CellRef at{row - 1, 4};
      ASSERT_EQ(model::model_cell_value(book.model, 0, at), model::model_cell_value(copy, 0, at)) << row;
    }
    EXPECT_EQ(book.at(0, "F1"), model::model_cell_value(copy, 0, ref("F1")));
    std::vector<std::string> listed = names(edit.limited);
    std::vector<std::string> want = names(fresh.limited);
    std::sort(listed.begin(), listed.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
  };
  const std::string next_to_last = "D" + std::to_string(kRows - 1);
  const std::pair<const char*, double> edits[] = {{"D5", 50}, {next_to_last.c_str(), 7}, {"D1", -1}};
  for (const auto& [a1, v] : edits) {
    book.value(0, a1, CellValue::number(v));
    RecalcResult edit = recalculate_after_edit(book.model, *state, {CellAddress{0, ref(a1)}}, std::nullopt, one_by_one);
    EXPECT_FALSE(edit.every_formula) << a1;
    EXPECT_LT(edit.budget_cells, first.budget_cells / 100) << a1;
    same_as_fresh(edit, a1);
  }
  // An edit of what every product reads runs every formula.
  book.value(0, "A1", CellValue::number(3));
  RecalcResult wide = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A1")}}, std::nullopt, one_by_one);
  same_as_fresh(wide, "A1");
}

TEST(Recalc, EditsAndVolatiles) {
  Book book({"Sheet1", "Sheet2"});
  book.value(0, "A1", CellValue::number(1));
  book.formula(0, "B1", "A1+1");
  book.formula(1, "C1", "NOW()");
  auto [state, r1] = recalculate_all(book.model, 45000.5);
  EXPECT_EQ(book.at(1, "C1"), CellValue::number(45000.5));
  book.value(0, "A1", CellValue::number(2));
  auto r2 = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A1")}}, 45001.0);
  EXPECT_EQ(names(r2.changed), (std::vector<std::string>{"0!B1", "1!C1"}));
  EXPECT_EQ(book.at(0, "A1"), CellValue::number(2));
  auto none = run_recalculation(book.model, *state, {}, std::nullopt);
  EXPECT_TRUE(none.changed.empty() && none.cycles.empty() && none.limited.empty());
}

TEST(RecalcView, NotesReadsOfPendingCells) {
  Book book;
  book.value(0, "C5", CellValue::number(1));
  book.value(0, "A5", CellValue::number(4));
  // `first`: the first pending cell read that is not stuck, "" for none.
  struct Case {
    const char* text;
    std::vector<const char*> pending;
    std::vector<const char*> stuck;
    bool flagged;
    const char* first;
    bool read_stuck;
  };
  const Case cases[] = {
      {"SUM(A1:A10)", {"A5"}, {}, true, "A5", false},
      {"ROWS(A1:A10)", {"A5"}, {}, false, "", false},
      {"A7+1", {"A7"}, {}, true, "A7", false},
      {"SUM(A1:A10)", {}, {}, false, "", false},
      {"IF(TRUE,5,A5)", {"A5"}, {}, false, "", false},
      {"A8+A3+A9", {"A3", "A8", "A9"}, {}, true, "A8", false},
      {"A8+A3+A9", {"A3", "A8", "A9"}, {"A8"}, true, "A3", true},
      {"SUM(A1:A10)", {"A2", "A6"}, {"A2", "A6"}, true, "", true},
      {"INDEX(A1:A10,6)", {"A2", "A6"}, {}, true, "A6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<CellKey> keys;
    for (const char* a1 : c.pending) keys.push_back(key(0, a1));
    PendingCells pending(keys);
    for (const char* a1 : c.stuck) {
      pending.mark_stuck(static_cast<uint32_t>(std::find(keys.begin(), keys.end(), key(0, a1)) - keys.begin()));
    }
    RecalcView view(book.model, pending);
    auto parsed = parse_formula(c.text);
    ASSERT_TRUE(parsed.has_value());
    EvalContext ctx = new_context(view, 0, ref("Z1"), std::nullopt, nullptr, nullptr,
                                  model::DateSystem::V1900);
    eval_scalar(**parsed, ctx);
    EXPECT_EQ(view.read_pending(), c.flagged);
    EXPECT_EQ(view.read_stuck(), c.read_stuck);
    if (*c.first == 0) {
      EXPECT_FALSE(view.first_pending().has_value());
    } else {
      EXPECT_EQ(view.first_pending(), std::optional<CellKey>(key(0, c.first)));
    }
  }
  const PendingCells none({});
  RecalcView view(book.model, none);
  EXPECT_EQ(view.used_rows(0), 5u);
  EXPECT_EQ(view.used_cols(0), 3u);
}

// The changed list comes sorted by (sheet, row, column) whatever order the
// formulas were evaluated in: here the first column of each sheet waits for
// the whole of its last, and the cells lie in few columns or rows far apart.
TEST(Recalc, ChangedListIsSortedWhateverTheOrder) {
  auto column_name = [](uint32_t col) {
    std::string name;
    for (++col; col > 0; col = (col - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (col - 1) % 26));
    return name;
  };
  struct Layout {
    const char* name;
    uint32_t sheets;
    std::vector<uint32_t> cols;
    std::vector<uint32_t> rows;
  };
  std::vector<uint32_t> many_rows(300);
  for (uint32_t i = 0; i < many_rows.size(); ++i) many_rows[i] = i;
  std::vector<uint32_t> far_rows;
  for (uint32_t i = 0; i < 150; ++i) far_rows.push_back(i);
  for (uint32_t i = 0; i < 150; ++i) far_rows.push_back(900'000 + i);
  const Layout layouts[] = {
      {"four neighbouring columns", 1, {2, 3, 4, 5}, many_rows},
      {"four neighbouring columns far right", 1, {8'194, 8'195, 8'196, 8'197}, many_rows},
      {"columns far apart, two sheets", 2, {0, 16'000}, many_rows},
      {"one column, rows far apart, three sheets", 3, {7, 9}, far_rows},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    std::vector<std::string> sheet_names;
    for (uint32_t s = 0; s < l.sheets; ++s) sheet_names.push_back("S" + std::to_string(s));
    Book book(sheet_names);
    std::vector<CellAddress> expected;
    const std::string last = column_name(l.cols.back());
    const std::string whole = last + std::to_string(l.rows.front() + 1) + ":" + last + std::to_string(l.rows.back() + 1);
    for (uint32_t s = 0; s < l.sheets; ++s) {
      for (uint32_t row : l.rows) {
        for (uint32_t col : l.cols) {
          const std::string text = col == l.cols.front() ? "SUM(" + whole + ")+1" : "2";
          model::set_sheet_cell(book.model.sheets[s], row, col, model::SheetCell{{}, SharedString(text), {}});
          expected.push_back(CellAddress{s, model::CellRef{row, col, false, false}});
        }
      }
    }
    std::sort(expected.begin(), expected.end(), model::address_less);
    auto [state, r] = recalculate_all(book.model, std::nullopt);
    EXPECT_EQ(names(r.changed), names(expected));
    EXPECT_EQ(model::model_cell_value(book.model, l.sheets - 1, {l.rows.back(), l.cols.front()}),
              CellValue::number(2.0 * l.rows.size() + 1));
  }
}

// A long chain is ordered and evaluated without recursion.
TEST(Recalc, LongChain) {
#if CMX_UNDER_ASAN
  constexpr uint32_t kLength = 200'000;
#else
  constexpr uint32_t kLength = 1'000'000;
#endif
  Book book;
  book.value(0, "A1", CellValue::number(1));
  for (uint32_t i = 1; i < kLength; ++i) {
    model::set_sheet_cell(book.model.sheets[0], i, 0,
                          model::SheetCell{{}, SharedString("A" + std::to_string(i) + "+1"), {}});
  }
  auto [state, r1] = recalculate_all(book.model, std::nullopt);
  EXPECT_EQ(model::model_cell_value(book.model, 0, {kLength - 1, 0}), CellValue::number(kLength));
  book.value(0, "A1", CellValue::number(2));
  auto r2 = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A1")}}, std::nullopt);
  EXPECT_EQ(r2.changed.size(), kLength - 1);
  EXPECT_EQ(model::model_cell_value(book.model, 0, {kLength - 1, 0}), CellValue::number(kLength + 1));
}

}  // namespace
}  // namespace cmx::formula

namespace cmx::formula {
namespace {

using namespace recalc_book;

// Every cached value starts wrong; an edit re-evaluates only what reads the
// edited cell, directly or through other formulas, and nothing else.
TEST(Recalc, AnEditReevaluatesOnlyDependents) {
  Book book;
  const CellValue wrong = CellValue::number(-999);
  book.value(0, "A1", CellValue::number(1));
  book.value(0, "A2", CellValue::number(2));
  for (uint32_t r = 1; r <= 4; ++r) {
    std::string row = std::to_string(r);
    // B1 reads A1, B2.. read the cell above: one shared shape.
    book.formula(0, "B" + row, r == 1 ? "A1+1" : "B" + std::to_string(r - 1) + "+1", wrong);
    // C reads A2 down the column: only C1 reads an edited cell... none here.
    book.formula(0, "C" + row, "A" + std::to_string(r + 1) + "*2", wrong);
    book.formula(0, "D" + row, "$A$1*" + row, wrong);
  }
  book.formula(0, "E1", "SUM(A1:A2)", wrong);
  book.formula(0, "E2", "SUM(A2:A3)", wrong);
  book.formula(0, "F1", "OFFSET(A1,1,0)", wrong);
  book.formula(0, "F2", "OFFSET(A2,1,0)+B4", wrong);
  auto state = rebuild_graph(book.model);
  book.value(0, "A1", CellValue::number(10));
  auto r = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A1")}}, std::nullopt);
  EXPECT_EQ(names(r.changed), (std::vector<std::string>{"0!B1", "0!D1", "0!E1", "0!B2", "0!D2",
                                                        "0!F2", "0!B3", "0!D3", "0!B4", "0!D4"}));
  std::vector<std::pair<const char*, CellValue>> expect = {
      {"B1", CellValue::number(11)}, {"B4", CellValue::number(14)}, {"D3", CellValue::number(30)},
      {"E1", CellValue::number(12)}, {"F2", CellValue::number(14)}, {"C1", wrong},
      {"C4", wrong},                 {"E2", wrong},                 {"F1", wrong}};
  for (const auto& [a1, v] : expect) EXPECT_EQ(book.at(0, a1), v) << a1;
}

}  // namespace
}  // namespace cmx::formula

namespace cmx::formula {
namespace {

using namespace recalc_book;

// A run reports what it took of the shared budget, per formula cell: a run
// over some formulas takes their share of a run over all of them.
TEST(Recalc, ReportsTheBudgetItTook) {
  Book book;
  for (int r = 1; r <= 10; ++r) book.value(0, "A" + std::to_string(r), CellValue::number(r));
  book.formula(0, "B1", "SUM(A1:A10)");
  book.formula(0, "C1", "SUM(A1:A5)&\"units\"");
  auto [state, all] = recalculate_all(book.model, std::nullopt);
  EXPECT_GT(all.budget_cells, 0u);
  auto one = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A7")}}, std::nullopt);
  EXPECT_EQ(names(one.changed), (std::vector<std::string>{}));
  EXPECT_GT(one.budget_cells, 0u);
  EXPECT_LT(one.budget_cells, all.budget_cells);
  auto both = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A2")}}, std::nullopt);
  EXPECT_EQ(both.budget_cells, all.budget_cells);
  EXPECT_EQ(both.budget_bytes, all.budget_bytes);
  auto none = recalculate_after_edit(book.model, *state, {CellAddress{0, ref("A20")}}, std::nullopt);
  EXPECT_EQ(none.budget_cells, 0u);
}

}  // namespace
}  // namespace cmx::formula
