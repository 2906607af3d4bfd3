// What an edit reaches through a lookup's answer argument: the cell the lookup
// answered from, its keys and the arguments that decide the position, never
// the rest of the range; the whole range while the answer is not known or
// the argument was read otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "formula/graph/answered_cells.h"
#include "formula/recalc/recalc.h"
#include "model/address.h"
#include "range_cache_case.h"

namespace cmx::formula {
namespace {

using model::CellValue;
using testing::put_cell;

CellKey key_at(std::string_view a1) {
  const auto r = model::parse_cell_ref(a1);
  EXPECT_TRUE(r.has_value()) << a1;
  return CellKey{0, r->row, r->col};
}

// Keys 1..6 in A1:A6, 10..60 in B, 100..600 in C, the lookup value 3 in E1 and
// a position 2 in Z1; a row of keys k1..k3 in H1:J1 over numbers in H2:J3.
testing::CacheCase lookup_sheet(const std::string& formula) {
  testing::CacheCase c = testing::one_sheet_case();
  for (uint32_t r = 0; r < 6; ++r) {
    put_cell(c.model, r, 0, CellValue::number(r + 1), std::nullopt);
    put_cell(c.model, r, 1, CellValue::number(10.0 * (r + 1)), std::nullopt);
    put_cell(c.model, r, 2, CellValue::number(100.0 * (r + 1)), std::nullopt);
  }
  put_cell(c.model, 0, 4, CellValue::number(3), std::nullopt);
  put_cell(c.model, 0, 25, CellValue::number(2), std::nullopt);
  for (uint32_t k = 0; k < 3; ++k) {
    put_cell(c.model, 0, 7 + k, CellValue::text("k" + std::to_string(k + 1)), std::nullopt);
    put_cell(c.model, 1, 7 + k, CellValue::number(k + 1), std::nullopt);
    put_cell(c.model, 2, 7 + k, CellValue::number(10 + k), std::nullopt);
  }
  put_cell(c.model, 0, 5, CellValue(), formula);
  return c;
}

bool reaches(const EngineState& state, std::string_view from, const CellKey& formula) {
  bool found = false;
  dependents_of(state, key_at(from), [&](const CellKey& d) { found = found || d == formula; });
  return found;
}

TEST(AnsweredLookups, AnEditReachesALookupWhereItAnsweredAndWhereItsPositionIsDecided) {
  struct Case {
    const char* name;
    const char* formula;  // in F1
    std::vector<const char*> reach;
    std::vector<const char*> miss;
    // F1 anchors a one-cell array, as files store the newer lookups.
    bool array = false;
  };
  const Case cases[] = {
      // Main path: one cell answered, the keys and the position's arguments read whole.
      {"INDEX over a column at MATCH's position", "INDEX(B1:B6,MATCH(E1,A1:A6,0))", {"B3", "A5", "E1"},
       {"B4", "B1", "C3"}},
      {"exact VLOOKUP", "VLOOKUP(E1,A1:C6,3,FALSE)", {"C3", "A6", "E1"}, {"C4", "B3"}},
      {"approximate VLOOKUP", "VLOOKUP(E1,A1:C6,2,TRUE)", {"B3", "A1", "A6"}, {"B2", "C3"}},
      {"HLOOKUP", "HLOOKUP(\"k2\",H1:J3,3,FALSE)", {"I3", "H1", "J1"}, {"I2", "H3"}},
      {"XLOOKUP's return range", "XLOOKUP(E1,A1:A6,C1:C6)", {"C3", "A2"}, {"C5", "B3"}},
      {"INDEX of a table at a cell's row", "INDEX(A1:C6,Z1,3)", {"C2", "Z1"}, {"C3", "A2", "B2"}},
      {"a lookup inside IFERROR", "IFERROR(INDEX(B1:B6,MATCH(E1,A1:A6,0)),0)", {"B3", "A1"}, {"B4"}},
      {"INDEX nested as INDEX's position", "INDEX(B1:B6,INDEX(A1:A6,Z1))", {"A2", "B2", "Z1"}, {"A3", "B3"}},
      // Boundaries: nothing answered, a row of the range, the keys alone.
      {"a lookup that finds nothing answers from nothing", "XLOOKUP(99,A1:A6,C1:C6,\"none\")", {"A2"},
       {"C1", "C6"}},
      {"an INDEX position past the range answers from nothing", "INDEX(B1:B6,9)", {}, {"B1", "B6"}},
      {"VLOOKUP of the key column answers from it", "VLOOKUP(E1,A1:A6,1,FALSE)", {"A3", "A1"}, {}},
      // XLOOKUP as an array formula, in every match and search mode.
      {"array XLOOKUP, exact", "XLOOKUP(E1,A1:A6,C1:C6)", {"C3", "A2", "E1"}, {"C5", "C1", "B3"}, true},
      {"array XLOOKUP, next smaller", "XLOOKUP(3.5,A1:A6,C1:C6,,-1)", {"C3", "A6"}, {"C4", "C2"}, true},
      {"array XLOOKUP, next larger", "XLOOKUP(3.5,A1:A6,C1:C6,,1)", {"C4", "A1"}, {"C3", "C5"}, true},
      {"array XLOOKUP, wildcards along a row", "XLOOKUP(\"k*\",H1:J1,H3:J3,,2)", {"H3", "J1"}, {"I3", "H2"},
       true},
      {"array XLOOKUP, last to first", "XLOOKUP(E1,A1:A6,C1:C6,,0,-1)", {"C3", "A6"}, {"C2", "C4"}, true},
      {"array XLOOKUP, binary ascending", "XLOOKUP(E1,A1:A6,C1:C6,,0,2)", {"C3", "A1"}, {"C2"}, true},
      {"array XLOOKUP, binary descending", "XLOOKUP(E1,A1:A6,C1:C6,,0,-2)", {"C3", "A1"}, {"C6"}, true},
      {"array XLOOKUP, modes from cells", "XLOOKUP(E1,A1:A6,C1:C6,,Z1-2,Z1-1)", {"C3", "Z1"}, {"C2"}, true},
      {"array XLOOKUP finding nothing", "XLOOKUP(99,A1:A6,C1:C6,\"none\")", {"A2"}, {"C1", "C6"}, true},
      {"array XLOOKUP returning a row counts whole", "XLOOKUP(E1,A1:A6,B1:C6)", {"C3", "B5"}, {}, true},
      // An INDEX window over one range reads it between its ends: the cells it spans and the positions.
      {"an INDEX window from the first cell", "SUM(INDEX(B1:B6,1):INDEX(B1:B6,Z1))", {"B1", "B2", "Z1"},
       {"B3", "B5"}},
      {"an INDEX window inside its range", "SUM(INDEX(B1:B6,2):INDEX(B1:B6,Z1+2))", {"B2", "B3", "B4", "Z1"},
       {"B1", "B5", "B6"}},
      {"an INDEX window ending above its start", "SUM(INDEX(B1:B6,Z1+3):INDEX(B1:B6,Z1))", {"B2", "B5"},
       {"B1", "B6"}},
      {"two INDEX windows of SLOPE", "SLOPE(INDEX(B1:B6,Z1):INDEX(B1:B6,Z1+2),INDEX(A1:A6,Z1):INDEX(A1:A6,Z1+2))",
       {"B2", "B4", "A3", "Z1"}, {"B1", "B5", "A1", "A6"}},
      {"an INDEX window of a table's rows", "SUM(INDEX(A1:C6,Z1,0):INDEX(A1:C6,Z1+1,0))", {"A2", "C3", "Z1"},
       {"B1", "C4"}},
      {"an INDEX window with an end past its range answers from nothing", "SUM(INDEX(B1:B6,2):INDEX(B1:B6,9))",
       {}, {"B2", "B5"}},
      // The range read otherwise counts whole.
      {"INDEX as a side of a range with another end", "SUM(B1:INDEX(B1:B6,Z1))", {"B1", "B2", "B5"}, {}},
      {"INDEX ends over two ranges", "SUM(INDEX(B1:B6,1):INDEX(C1:C6,Z1))", {"B5", "C5"}, {}},
      {"an INDEX window whose range is read whole elsewhere", "SUM(INDEX(B1:B6,1):INDEX(B1:B6,Z1))+SUM(B1:B6)",
       {"B2", "B5"}, {}},
      {"the same range read whole elsewhere", "INDEX(B1:B6,2)+SUM(B1:B6)", {"B2", "B5"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CacheCase book = lookup_sheet(c.formula);
    if (c.array) book.model.sheets[0].array_ranges.insert_or_assign({0, 5}, model::one_cell_range({0, 5}));
    auto [state, result] = recalculate_all(book.model, std::nullopt);
    const CellKey lookup = key_at("F1");
    for (const char* cell : c.reach) EXPECT_TRUE(reaches(*state, cell, lookup)) << cell;
    for (const char* cell : c.miss) EXPECT_FALSE(reaches(*state, cell, lookup)) << cell;
  }
}

TEST(AnsweredLookups, TheReachFollowsTheAnswerAndIsWholeUntilKnown) {
  testing::CacheCase book = lookup_sheet("INDEX(B1:B6,MATCH(E1,A1:A6,0))");
  const CellKey lookup = key_at("F1");
  // A graph not yet calculated reads the whole range.
  std::unique_ptr<EngineState> fresh = rebuild_graph(book.model);
  EXPECT_TRUE(reaches(*fresh, "B5", lookup));
  auto [state, result] = recalculate_all(book.model, std::nullopt);
  EXPECT_FALSE(reaches(*state, "B5", lookup));
  // The key moves: the answer follows.
  put_cell(book.model, 0, 4, CellValue::number(5), std::nullopt);
  recalculate_after_edit(book.model, *state, {model::CellAddress{0, model::CellRef{0, 4}}}, std::nullopt);
  EXPECT_EQ(book.model.sheets[0].cells.at(model::CellKey{0, 5}).value, CellValue::number(50));
  EXPECT_TRUE(reaches(*state, "B5", lookup));
  EXPECT_FALSE(reaches(*state, "B3", lookup));
  // A preview takes its answers back with its values.
  state->answers->begin_journal();
  put_cell(book.model, 0, 4, CellValue::number(2), std::nullopt);
  recalculate_after_edit(book.model, *state, {model::CellAddress{0, model::CellRef{0, 4}}}, std::nullopt);
  EXPECT_TRUE(reaches(*state, "B2", lookup));
  state->answers->take_back(*state);
  EXPECT_TRUE(reaches(*state, "B5", lookup));
  EXPECT_FALSE(reaches(*state, "B2", lookup));
  // A formula written over the lookup leaves no answer behind.
  update_graph_cell(*state, 0, 0, 5, std::string_view("B1*2"));
  EXPECT_FALSE(reaches(*state, "B5", lookup));
  EXPECT_TRUE(reaches(*state, "B1", lookup));
}

TEST(AnsweredLookups, ALookupNarrowedAfterTheWholeIndexFiledItIsSkippedThereUntilItLeaves) {
  testing::CacheCase book = lookup_sheet("INDEX(B1:B6,MATCH(E1,A1:A6,0))");
  auto [state, result] = recalculate_all(book.model, std::nullopt);
  // G1, written after the run, counts whole; asking files it in the index
  // of the lookups counted whole.
  put_cell(book.model, 0, 6, CellValue(), "INDEX(C1:C6,Z1)");
  update_graph_cell(*state, 0, 0, 6, std::string_view("INDEX(C1:C6,Z1)"));
  const CellKey lookup = key_at("G1");
  EXPECT_TRUE(reaches(*state, "C5", lookup));
  recalculate_after_edit(book.model, *state, {model::CellAddress{0, model::CellRef{0, 6}}}, std::nullopt);
  EXPECT_EQ(book.model.sheets[0].cells.at(model::CellKey{0, 6}).value, CellValue::number(200));
  ASSERT_TRUE(state->answers->narrowed(lookup));
  EXPECT_TRUE(reaches(*state, "C2", lookup));
  EXPECT_TRUE(reaches(*state, "Z1", lookup));
  EXPECT_FALSE(reaches(*state, "C5", lookup));
  // Written over, it leaves both the index and its answer.
  update_graph_cell(*state, 0, 0, 6, std::string_view("C1*2"));
  EXPECT_FALSE(reaches(*state, "C5", lookup));
  EXPECT_FALSE(reaches(*state, "C2", lookup));
  EXPECT_TRUE(reaches(*state, "C1", lookup));
  EXPECT_FALSE(state->answers->narrowed(lookup));
}

TEST(AnsweredLookups, AnEditOfAnotherCellOfTheRangeRecalculatesNoLookup) {
  // Every row looks up a key: an amount edited changes the lookups that
  // answered from it, and the run evaluates nothing else.
  testing::CacheCase book = testing::one_sheet_case();
  constexpr uint32_t kRows = 40;
  for (uint32_t r = 0; r < kRows; ++r) {
    put_cell(book.model, r, 0, CellValue::number(r + 1), std::nullopt);
    put_cell(book.model, r, 1, CellValue::number(r * 2.0), std::nullopt);
    put_cell(book.model, r, 3, CellValue(),
             "INDEX($B$1:$B$40,MATCH(MOD(A" + std::to_string(r + 1) + "*7,40)+1,$A$1:$A$40,0))");
  }
  auto [state, result] = recalculate_all(book.model, std::nullopt);
  put_cell(book.model, 9, 1, CellValue::number(1000), std::nullopt);
  const RecalcResult edit =
      recalculate_after_edit(book.model, *state, {model::CellAddress{0, model::CellRef{9, 1}}}, std::nullopt);
  // Row 10's key, 10, is MOD(a*7,40)+1 for one key a.
  uint32_t reader = kRows;
  for (uint32_t a = 1; a <= kRows; ++a) {
    if ((a * 7) % kRows + 1 == 10) reader = a - 1;
  }
  ASSERT_EQ(edit.changed.size(), 1u);
  EXPECT_EQ(edit.changed[0].cell, (model::CellRef{reader, 3}));
  EXPECT_EQ(book.model.sheets[0].cells.at(model::CellKey{reader, 3}).value, CellValue::number(1000));
  // The amount reaches that lookup alone.
  for (uint32_t r = 0; r < kRows; ++r) {
    EXPECT_EQ(reaches(*state, "B10", CellKey{0, r, 3}), r == reader) << r;
  }
}

TEST(AnsweredLookups, LookupsAndAnswersAtTheGridsEdgesOnTwoSheetsAreFoundByTheirCells) {
  // Records keep a cell in fewer bits than a key: the last row and column
  // and a second sheet must come back as they went in, and a cell reaches
  // only the lookups that answered from it.
  constexpr uint32_t kLastRow = model::MAX_ROWS - 1;
  constexpr uint32_t kLastCol = model::MAX_COLS - 1;
  testing::CacheCase book = testing::one_sheet_case();
  book.model.sheets.emplace_back();
  book.model.sheets.back().name = "Sheet2";
  put_cell(book.model, 0, 0, CellValue::number(1), std::nullopt);
  put_cell(book.model, 1, 0, CellValue::number(3), std::nullopt);
  put_cell(book.model, kLastRow, 0, CellValue::number(2), std::nullopt);
  put_cell(book.model, kLastRow, kLastCol, CellValue(), "INDEX($A:$A,1)");
  auto put_second = [&](uint32_t row, uint32_t col, const char* formula) {
    model::SheetCell cell{CellValue(), std::nullopt, std::nullopt};
    cell.formula = SharedString(std::string(formula));
    model::set_sheet_cell(book.model.sheets[1], row, col, std::move(cell));
  };
  put_second(kLastRow, kLastCol, "INDEX(Sheet1!$A:$A,1048576)");
  put_second(0, kLastCol, "INDEX(Sheet1!$A:$A,1)");
  auto calculated = recalculate_all(book.model, std::nullopt);
  auto& state = calculated.first;
  const CellKey corner_own{0, kLastRow, kLastCol};
  const CellKey corner_second{1, kLastRow, kLastCol};
  const CellKey top_second{1, 0, kLastCol};
  auto readers = [&](const CellKey& cell) {
    std::vector<CellKey> out;
    dependents_of(*state, cell, [&](const CellKey& d) { out.push_back(d); });
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(readers(CellKey{0, 0, 0}), (std::vector<CellKey>{corner_own, top_second}));
  EXPECT_EQ(readers(CellKey{0, kLastRow, 0}), (std::vector<CellKey>{corner_second}));
  EXPECT_EQ(readers(CellKey{0, 1, 0}), (std::vector<CellKey>{}));
  ASSERT_TRUE(state->answers->narrowed(corner_second));
  const auto answered = state->answers->answered(corner_second);
  ASSERT_TRUE(answered.has_value());
  ASSERT_EQ(answered->size(), 1u);
  EXPECT_EQ((*answered)[0].sheet, 0u);
  EXPECT_EQ((*answered)[0].range.start, (model::CellRef{kLastRow, 0}));
  EXPECT_EQ((*answered)[0].range.end, (model::CellRef{kLastRow, 0}));
  // An edit of the far cell recalculates the lookup on the other sheet.
  put_cell(book.model, kLastRow, 0, CellValue::number(9), std::nullopt);
  const RecalcResult edit = recalculate_after_edit(
      book.model, *state, {model::CellAddress{0, model::CellRef{kLastRow, 0}}}, std::nullopt);
  EXPECT_EQ(book.model.sheets[1].cells.at(model::CellKey{kLastRow, kLastCol}).value, CellValue::number(9));
  EXPECT_EQ(book.model.sheets[1].cells.at(model::CellKey{0, kLastCol}).value, CellValue::number(1));
  EXPECT_EQ(book.model.sheets[0].cells.at(model::CellKey{kLastRow, kLastCol}).value, CellValue::number(1));
  ASSERT_EQ(edit.changed.size(), 1u);
  EXPECT_EQ(edit.changed[0].sheet, 1u);
}

TEST(AnsweredLookups, ALookupBesideACellThatTurnsStaleIsListedAsAWholeRunListsIt) {
  // C1 keeps the stored result of a function outside the library until an
  // edit reaches it; from then on a formula naming it in a range, F1 too,
  // whose INDEX answered from C2, is not calculated from current inputs.
  testing::CacheCase book = testing::one_sheet_case();
  for (uint32_t r = 0; r < 6; ++r) {
    put_cell(book.model, r, 1, CellValue::number(r), std::nullopt);
    put_cell(book.model, r, 2, CellValue::number(10.0 * r), std::nullopt);
  }
  put_cell(book.model, 0, 2, CellValue::number(5), "NOSUCHFUNCTION(B1)");
  put_cell(book.model, 0, 5, CellValue::number(10), "INDEX(C1:C6,2)");
  put_cell(book.model, 1, 5, CellValue::number(20), "F1*2");
  auto [state, first] = recalculate_all(book.model, std::nullopt);
  ASSERT_TRUE(first.limited.empty());
  put_cell(book.model, 0, 1, CellValue::number(7), std::nullopt);
  const RecalcResult edit =
      recalculate_after_edit(book.model, *state, {model::CellAddress{0, model::CellRef{0, 1}}}, std::nullopt);
  std::vector<model::CellRef> limited;
  for (const model::CellAddress& a : edit.limited) limited.push_back(a.cell);
  std::sort(limited.begin(), limited.end(), [](const auto& a, const auto& b) {
    return std::tie(a.row, a.col) < std::tie(b.row, b.col);
  });
  EXPECT_EQ(limited, (std::vector<model::CellRef>{{0, 2}, {0, 5}, {1, 5}}));
  EXPECT_EQ(book.model.sheets[0].cells.at(model::CellKey{0, 5}).value, CellValue::number(10));
}


// Lookups down a column: most answer from one cell of B, every fifth finds
// nothing, every seventh takes B as a side of a range and counts whole.
testing::CacheCase lookup_column(uint32_t rows) {
  testing::CacheCase c = testing::one_sheet_case();
  const std::string last = std::to_string(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    put_cell(c.model, r, 0, CellValue::number(r + 1), std::nullopt);
    put_cell(c.model, r, 1, CellValue::number(10.0 * (r + 1)), std::nullopt);
    const std::string key = std::to_string((r * 7) % rows + 1);
    std::string formula = "VLOOKUP(" + key + ",$A$1:$B$" + last + ",2,FALSE)";
    if (r % 5 == 4) formula = "XLOOKUP(0,$A$1:$A$" + last + ",$B$1:$B$" + last + ",-1)";
    if (r % 7 == 6) formula = "SUM($B$1:INDEX($B$1:$B$" + last + "," + key + "))";
    // A window answers from an area, the cells from B1 to the key's.
    if (r % 11 == 10) formula = "SUM(INDEX($B$1:$B$" + last + ",1):INDEX($B$1:$B$" + last + "," + key + "))";
    put_cell(c.model, r, 3, CellValue(), formula);
  }
  return c;
}

TEST(AnsweredLookups, AnswersFiledSideBySideAtTheEndOfARunAreFiledAsOnOneThread) {
  constexpr uint32_t kRows = 60;
  const size_t kept_parts = answers_filed_in_parts_from;
  const size_t kept_tail = file_ranges_beside_tail_from;
  struct Restore {
    size_t parts, tail;
    ~Restore() {
      answers_filed_in_parts_from = parts;
      file_ranges_beside_tail_from = tail;
      ::unsetenv("CINDERMANTLE_THREADS");
    }
  } restore{kept_parts, kept_tail};
  testing::CacheCase books[2] = {lookup_column(kRows), lookup_column(kRows)};
  std::unique_ptr<EngineState> states[2];
  for (int t = 0; t < 2; ++t) {
    // Three threads file the answers, and the ranges, on the crew beside the run's end.
    ::setenv("CINDERMANTLE_THREADS", t == 0 ? "1" : "3", 1);
    answers_filed_in_parts_from = t == 0 ? kept_parts : 1;
    file_ranges_beside_tail_from = t == 0 ? kept_tail : 1;
    states[t] = recalculate_all(books[t].model, std::nullopt).first;
  }
  for (uint32_t r = 0; r < kRows; ++r) {
    SCOPED_TRACE(r);
    const CellKey lookup{0, r, 3};
    const uint32_t row = (r * 7) % kRows;
    const bool window = r % 11 == 10;
    const bool nothing = r % 5 == 4 && !window;
    const bool whole = r % 7 == 6 && !window;
    EXPECT_EQ(states[1]->answers->narrowed(lookup), !whole);
    EXPECT_EQ(states[1]->answers->answered(lookup), states[0]->answers->answered(lookup));
    const CellKey answered{0, row, 1};
    const CellKey other{0, (row + 1) % kRows, 1};
    for (const CellKey& cell : {answered, other}) {
      bool found[2] = {false, false};
      for (int t = 0; t < 2; ++t) {
        dependents_of(*states[t], cell, [&](const CellKey& d) { found[t] = found[t] || d == lookup; });
      }
      EXPECT_EQ(found[1], found[0]);
      EXPECT_EQ(found[1], window ? cell.row <= row : whole || (!nothing && cell == answered));
    }
  }
  // An edit after the run reaches a lookup through the cell it answered
  // from, as filed beside the run's end.
  ::setenv("CINDERMANTLE_THREADS", "3", 1);
  put_cell(books[1].model, 7, 1, CellValue::number(-5), std::nullopt);
  recalculate_after_edit(books[1].model, *states[1], {model::CellAddress{0, model::CellRef{7, 1}}}, std::nullopt);
  // Row 1 looks up key 8, in row 8.
  EXPECT_EQ(books[1].model.sheets[0].cells.at(model::CellKey{1, 3}).value, CellValue::number(-5));
}

}  // namespace
}  // namespace cmx::formula
