// Arrays whose results decide what they read through their own spills: on a
// cycle, settled the same way by an edit's run and by a run of every
// formula, so that a further whole recalculation changes nothing; an array
// reading another's spill, which reads nothing back, goes by waves as before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "formula/recalc/recalc.h"
#include "model/address.h"
#include "model/sheet_cells.h"
#include "recalc_book.h"

namespace cmx::formula {
namespace spill_cycles_test {

using namespace recalc_book;

struct Cell {
  const char* a1;
  const char* formula;  // null: the number
  double number = 0;
  bool array = false;  // an array formula declared on its own cell
};

struct Expect {
  const char* a1;
  CellValue value;
};

struct Case {
  const char* name;
  std::vector<Cell> cells;
  Cell edit;  // a number typed, or a formula written
  std::vector<Expect> values;  // after the edit
  std::vector<std::string> cycles;
  // What the edit's run reports changed.
  std::vector<std::string> edit_changed;
  const char* area;  // the first cell's array area after the edit
};

void put(Book& book, const Cell& cell) {
  const model::CellRef at = ref(cell.a1);
  if (cell.formula == nullptr) {
    book.value(0, cell.a1, CellValue::number(cell.number));
    book.model.sheets[0].array_ranges.erase({at.row, at.col});
    return;
  }
  book.formula(0, cell.a1, cell.formula);
  if (cell.array) {
    book.model.sheets[0].array_ranges.insert_or_assign({at.row, at.col}, model::CellRange{at, at});
  } else {
    book.model.sheets[0].array_ranges.erase({at.row, at.col});
  }
}

RecalcResult edit(Book& book, EngineState& state, const Cell& cell, bool every) {
  put(book, cell);
  const model::CellRef at = ref(cell.a1);
  update_graph_cell(state, 0, at.row, at.col,
                    cell.formula != nullptr ? std::optional<std::string_view>(cell.formula) : std::nullopt);
  const std::vector<CellAddress> edited{CellAddress{0, at}};
  return every ? recalculate_every_formula_for_edit(book.model, state, std::nullopt, {}, edited)
               : recalculate_after_edit(book.model, state, edited, std::nullopt);
}

std::vector<std::string> sorted_names(std::vector<CellAddress> cells) {
  std::sort(cells.begin(), cells.end(), model::address_less);
  cells.erase(std::unique(cells.begin(), cells.end(),
                          [](const CellAddress& a, const CellAddress& b) {
                            return !model::address_less(a, b) && !model::address_less(b, a);
                          }),
              cells.end());
  return names(cells);
}

TEST(SpillCycles, ArraysReadingTheirOwnSpillsSettleAlikeOnEveryRoad) {
  const CellValue empty;
  const CellValue none = CellValue::text("");
  auto num = [](double x) { return CellValue::number(x); };
  const Case cases[] = {
      // Spilled, A2 makes the array too tall for A5; blocked, A2 empties.
      {"an array reading its own area",
       {{"A1", "SEQUENCE(A2+2,2)", 0, true}, {"A5", "1"}, {"D3", nullptr, 1}},
       {"D3", nullptr, 2},
       {{"A1", none}, {"A2", empty}, {"B1", empty}, {"B2", empty}, {"A5", num(1)}},
       {"0!A1"},
       {},
       "A1:B2"},
      {"an array reading its own area through another formula",
       {{"A1", "SEQUENCE(C1+2,2)", 0, true}, {"C1", "A2"}, {"A5", "1"}, {"D3", nullptr, 1}},
       {"D3", nullptr, 2},
       {{"A1", none}, {"A2", empty}, {"B2", empty}, {"C1", num(0)}},
       {"0!A1"},
       {},
       "A1:B2"},
      // Each spills into what the other reads; the edit makes both run.
      {"two arrays reading each other's areas",
       {{"A1", "SEQUENCE(IF(D2=\"\",2,1)+0*F1)", 0, true}, {"D1", "SEQUENCE(IF(A2=\"\",1,2))", 0, true},
        {"F1", nullptr, 1}},
       {"F1", nullptr, 2},
       {{"A1", none}, {"A2", empty}, {"D1", none}, {"D2", empty}},
       {"0!A1", "0!D1"},
       {},
       "A1:A2"},
      // The same reading nothing else: the one evaluated again in the next
      // wave meets the other, which read its spill already.
      {"two arrays reading each other's areas alone",
       {{"A1", "SEQUENCE(IF(C2=\"\",2,1))", 0, true}, {"C1", "SEQUENCE(IF(A2=\"\",1,2))", 0, true},
        {"E1", nullptr, 1}},
       {"E1", nullptr, 2},
       {{"A1", none}, {"A2", empty}, {"C1", none}, {"C2", empty}},
       {"0!A1", "0!C1"},
       {},
       "A1:A2"},
      // What it reads of its area changes nothing, but still comes from it.
      {"an array reading its own area whose result would not change",
       {{"A1", "SEQUENCE(2)+0*A2+B9", 0, true}, {"B9", nullptr, 0}, {"C1", "A1&\"!\""}},
       {"B9", nullptr, 3},
       {{"A1", none}, {"A2", empty}, {"C1", CellValue::text("!")}},
       {"0!A1"},
       {},
       "A1:A2"},
      // Retyped, it spills over a cell another formula reads, then finds
      // the cycle and gives the spill up: that reader and the cell spilled
      // over end as they were, which no road lists as a change.
      {"a reader of a cell an array spills over and gives up",
       {{"A1", "SEQUENCE(A2+2)", 0, true}, {"C2", "REDUCE(,A2,LAMBDA(a,b,b))"}},
       {"A1", "SEQUENCE(A2+2)", 0, true},
       {{"A1", none}, {"A2", empty}, {"C2", num(0)}},
       {"0!A1"},
       {"0!A1"},
       "A1:A2"},
      // Reads a neighbour's area, which reads nothing back: waves.
      {"an array reading another array's spill",
       {{"A1", "SEQUENCE(B9)", 0, true}, {"B9", nullptr, 3}, {"C1", "A2:A3*10", 0, true}, {"E1", "SUM(C1:C2)"}},
       {"B9", nullptr, 2},
       {{"A1", num(1)}, {"A2", num(2)}, {"A3", empty}, {"C1", num(20)}, {"C2", num(0)}, {"E1", num(20)}},
       {},
       {"0!E1", "0!C2", "0!A3"},
       "A1:A2"},
  };
  const uint32_t kept_batch = batch_cells_from;
  const size_t kept_runs = side_by_side_from;
  const size_t kept_share = batch_thread_formulas;
  const size_t kept_listed = formulas_listed_in_parts_from;
  for (const char* threads : {"1", "4"}) {
    ::setenv("CINDERMANTLE_THREADS", threads, 1);
    // Four threads list the formulas and evaluate every level side by side.
    formulas_listed_in_parts_from = threads[0] == '1' ? kept_listed : 1;
    batch_cells_from = threads[0] == '1' ? kept_batch : 1;
    side_by_side_from = threads[0] == '1' ? kept_runs : 1;
    batch_thread_formulas = threads[0] == '1' ? kept_share : 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
      Book books[2];
      std::unique_ptr<EngineState> states[2];
      RecalcResult first[2];
      for (int i = 0; i < 2; ++i) {
        for (const Cell& cell : c.cells) put(books[i], cell);
        auto [state, result] = recalculate_all(books[i].model, std::nullopt);
        states[i] = std::move(state);
        first[i] = std::move(result);
      }
      EXPECT_EQ(sorted_names(first[0].cycles), c.cycles);
      // A whole recalculation after the first finds nothing to change.
      {
        model::WorkbookModel copy = books[0].model;
        auto [state, again] = recalculate_all(copy, std::nullopt);
        EXPECT_EQ(names(again.changed), std::vector<std::string>{});
        EXPECT_EQ(sorted_names(again.cycles), c.cycles);
        EXPECT_TRUE(copy.sheets[0].cells == books[0].model.sheets[0].cells);
      }
      const RecalcResult reached = edit(books[0], *states[0], c.edit, /*every=*/false);
      const RecalcResult every = edit(books[1], *states[1], c.edit, /*every=*/true);
      EXPECT_EQ(sorted_names(reached.changed), c.edit_changed);
      EXPECT_EQ(sorted_names(every.changed), c.edit_changed);
      EXPECT_EQ(sorted_names(reached.cycles), c.cycles);
      EXPECT_EQ(sorted_names(every.cycles), c.cycles);
      EXPECT_EQ(sorted_names(reached.limited), sorted_names(every.limited));
      EXPECT_TRUE(books[0].model.sheets[0].cells == books[1].model.sheets[0].cells);
      EXPECT_TRUE(books[0].model.sheets[0].array_ranges == books[1].model.sheets[0].array_ranges);
      for (const Expect& e : c.values) EXPECT_EQ(books[0].at(0, e.a1), e.value) << e.a1;
      const model::CellRef anchor = ref(c.cells[0].a1);
      EXPECT_EQ(books[0].model.sheets[0].array_ranges.at({anchor.row, anchor.col}), range(c.area));
      // Nothing changes the second time, on the session's graph or a new one.
      const RecalcResult second = recalculate_every_formula(books[0].model, *states[0], std::nullopt);
      EXPECT_EQ(names(second.changed), std::vector<std::string>{});
      EXPECT_EQ(sorted_names(second.cycles), c.cycles);
      model::WorkbookModel copy = books[0].model;
      auto [fresh, third] = recalculate_all(copy, std::nullopt);
      EXPECT_EQ(names(third.changed), std::vector<std::string>{});
      EXPECT_EQ(sorted_names(third.cycles), c.cycles);
    }
  }
  ::unsetenv("CINDERMANTLE_THREADS");
  formulas_listed_in_parts_from = kept_listed;
  batch_cells_from = kept_batch;
  side_by_side_from = kept_runs;
  batch_thread_formulas = kept_share;
}

}  // namespace spill_cycles_test
}  // namespace cmx::formula
