// An edit's report (changed, limited, cycles) and the values it leaves are
// the same whether its recalculation evaluates the formulas the edit reaches
// or, where that run cannot stand, every formula: lookups of each kind narrowed to where they answered,
// results kept from the file that an edit leaves stale, stale results beside
// the edit, cycles and spilling arrays, an array area that changes beside a
// cycle, a stale result drawn into a cycle, turned into one or rewritten by a
// formula naming its own cell, an unknown function on a cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formula/recalc/recalc.h"
#include "model/address.h"
#include "range_cache_case.h"

namespace cmx::formula {
namespace {

using model::CellValue;
using testing::case_cell;
using testing::put_cell;

struct Cell {
  const char* a1;
  CellValue value;
  const char* formula = nullptr;  // with `value` as its stored result
  const char* array = nullptr;    // the area it anchors as an array formula
};

struct Edit {
  const char* a1;
  CellValue value;
  const char* formula = nullptr;
  // What the edit lists as limited, when the case says.
  std::optional<std::vector<const char*>> limited;
};

struct RoadCase {
  const char* name;
  std::vector<Cell> cells;
  std::vector<Edit> edits;
};

// One workbook and its engine, edited the one way or the other.
struct Road {
  model::WorkbookModel model;
  std::unique_ptr<EngineState> state;
  RecalcResult apply(const Edit& e, bool every) {
    const model::CellRef at = case_cell(e.a1);
    put_cell(model, at.row, at.col, e.value, e.formula ? std::optional<std::string>(e.formula) : std::nullopt);
    update_graph_cell(*state, 0, at.row, at.col,
                      e.formula ? std::optional<std::string_view>(e.formula) : std::nullopt);
    const std::vector<model::CellAddress> edited{model::CellAddress{0, at}};
    return every ? recalculate_every_formula_for_edit(model, *state, std::nullopt, {}, edited)
                 : recalculate_after_edit(model, *state, edited, std::nullopt);
  }
};

std::set<std::string> texts(const std::vector<model::CellAddress>& cells) {
  std::set<std::string> out;
  for (const model::CellAddress& a : cells) out.insert(model::format_cell_ref(a.cell));
  return out;
}

TEST(EditRoads, AnEditReportsAndLeavesTheSameOnBothRoads) {
  const CellValue n = CellValue();
  auto num = [](double x) { return CellValue::number(x); };
  const RoadCase cases[] = {
      {"lookups narrowed beside a result an edit leaves stale",
       {{"A2", num(1)}, {"A3", num(2)}, {"A4", num(3)}, {"A5", num(4)}, {"A6", num(5)},
        {"B2", num(2)}, {"B3", num(3)}, {"B4", num(4)}, {"B5", num(5)}, {"B6", num(6)},
        {"C3", num(30)}, {"C4", num(40)}, {"C5", num(50)}, {"C6", num(60)},
        {"C2", num(2), "FACT(B2)"},
        {"H1", n, "VLOOKUP(3,A2:C6,3,FALSE)"}, {"H2", n, "INDEX(C2:C6,4)"}, {"H5", n, "H1+1"},
        {"C7", num(5), "FACT(B7)"}, {"D7", num(6), "C7+1"}},
       {{"B2", num(4), nullptr, std::vector<const char*>{"C2", "H1", "H2", "H5"}},
        {"C4", num(51), nullptr, std::vector<const char*>{"H1", "H5"}},
        {"B2", num(3), nullptr, std::vector<const char*>{"C2", "H1", "H2", "H5"}},
        {"Z9", num(1), nullptr, std::vector<const char*>{}},
        {"B7", num(2), nullptr, std::vector<const char*>{"C7", "D7"}},
        {"C5", num(52), nullptr, std::vector<const char*>{"H2"}}}},
      {"XLOOKUP arrays in every mode over a column holding a stale result",
       {{"A1", num(1)}, {"A2", num(2)}, {"A3", num(3)}, {"A4", num(4)},
        {"B1", num(10)}, {"B2", num(7), "FACT(A1)"}, {"B3", num(30)}, {"B4", num(40)},
        {"E1", num(3)}, {"D1", CellValue::text("a1")}, {"D2", CellValue::text("b2")}, {"D3", CellValue::text("c3")},
        {"D4", CellValue::text("b4")},
        {"F1", n, "XLOOKUP(E1,A1:A4,B1:B4)", "F1"},
        {"F2", n, "XLOOKUP(E1+0.5,A1:A4,B1:B4,,-1)", "F2"},
        {"F3", n, "XLOOKUP(E1-0.5,A1:A4,B1:B4,,1)", "F3"},
        {"F4", n, "XLOOKUP(\"b*\",D1:D4,B1:B4,,2,-1)", "F4"},
        {"F5", n, "XLOOKUP(E1,A1:A4,B1:B4,,0,2)", "F5"},
        {"F6", n, "XLOOKUP(E1,A1:A4,B1:B4,,0,-2)", "F6"},
        {"G1", n, "SUM(F1:F6)"}},
       {{"A1", num(2)}, {"B3", num(31)}, {"E1", num(2)}, {"B4", num(41)}, {"D2", CellValue::text("x")},
        {"A1", num(1)}, {"E1", num(4)}}},
      {"a cycle beside the edits, and formulas rewritten",
       {{"A1", n, "B1+1"}, {"B1", n, "A1"}, {"C1", num(1)}, {"D1", n, "C1*2"}, {"E1", n, "INDEX(C1:C3,2)"}},
       {{"C1", num(2)}, {"C2", num(5)}, {"B1", num(3)}, {"B1", n, "A1*2"}, {"C3", num(4)}}},
      {"a spill that grows and shrinks, read by lookups",
       {{"A1", num(2)}, {"B1", n, "SEQUENCE(A1)", "B1:B2"}, {"C1", n, "INDEX(B1:B5,2)"}, {"C2", n, "SUM(B1:B5)"},
        {"C3", n, "XLOOKUP(2,B1:B5,B1:B5,\"none\")", "C3"}},
       {{"A1", num(4)}, {"A1", num(1)}, {"B5", num(9)}, {"A1", num(5)}, {"B5", n}, {"A1", num(3)}}},
      {"an array written again beside a cycle that a stale formula reads",
       {{"A1", n, "B1+1"}, {"B1", n, "A1"}, {"C1", n, "NOSUCHFUNCTION(A1)"}, {"D1", n, "C1*2"},
        {"E1", n, "SEQUENCE(2)", "E1:E2"}},
       {{"E1", n, "SEQUENCE(2)", std::vector<const char*>{"C1", "D1"}},
        {"E1", n, "SEQUENCE(3)"}, {"F1", num(1)}}},
      // A stale result drawn into a cycle takes the cycle's value, which
      // nothing it reads decides: what reads it is not stale then.
      {"a stale formula drawn into a cycle and out again",
       {{"A1", num(5), "NOSUCHFUNCTION(E1)"}, {"B1", n, "A1+C1"}, {"D1", n, "B1*2"}},
       {{"E1", num(1), nullptr, std::vector<const char*>{"A1", "B1", "D1"}},
        {"C1", n, "B1", std::vector<const char*>{}},
        {"C1", n, nullptr, std::vector<const char*>{"B1", "D1"}}}},
      // A stale result rewritten by a formula naming its own cell, which it
      // never reads: its new value is no stale one.
      {"a stale result rewritten by a formula naming its own cell",
       {{"A1", num(5), "NOSUCHFUNCTION(E1)"}, {"B1", n, "A1*2"}},
       {{"E1", num(1), nullptr, std::vector<const char*>{"A1", "B1"}},
        {"A1", n, "IF(FALSE,A1,1)", std::vector<const char*>{}},
        {"A1", n, "MAP(A1)", std::vector<const char*>{}}}},
      // A stale result turned into a cycle: a reader settled before the
      // cycle's value is given must not keep the mark the cycle's cell loses.
      {"a stale result turned into a cycle beside a reader settled first",
       {{"A1", num(5), "NOSUCHFUNCTION(E1)"}, {"A2", n, "T(,A1)"}},
       {{"E1", num(1), nullptr, std::vector<const char*>{"A1", "A2"}},
        {"A1", n, "A1", std::vector<const char*>{}}}},
      // A key edited beside what an exact lookup seeks cannot change it, nor
      // a kept result that reads it: neither road takes the kept one as stale.
      {"a kept result reading a lookup whose sought keys an edit passes by",
       {{"A1", num(1)}, {"A2", num(2)}, {"A3", num(3)}, {"A4", num(4)}, {"A5", num(5)}, {"A6", num(6)},
        {"A7", num(7)}, {"A8", num(8)}, {"A9", num(9)}, {"A10", num(10)}, {"A11", num(11)}, {"A12", num(12)},
        {"A13", num(13)}, {"A14", num(14)}, {"A15", num(15)}, {"A16", num(16)}, {"A17", num(17)},
        {"A18", num(18)}, {"A19", num(19)}, {"A20", num(20)}, {"E1", num(25)},
        {"C1", n, "COUNTIF(A1:A20,25)"}, {"C2", n, "SUMIF(A1:A20,E1)"},
        {"D1", num(7), "NOSUCHFUNCTION(C1)"}, {"D2", num(8), "NOSUCHFUNCTION(C2)"}},
       {{"A2", num(30), nullptr, std::vector<const char*>{}},
        {"A3", num(25), nullptr, std::vector<const char*>{"D1", "D2"}},
        {"A1", num(40), nullptr, std::vector<const char*>{}}}},
      // What the cycle gave an array of an unknown function is not a
      // result the file stored: kept, it would take the array off its cycle.
      {"an array of an unknown function on a cycle, beside the edits",
       {{"B1", n, "NOSUCHFUNCTION(A2)", "B1:D3"}, {"A2", n, "B1"}},
       {{"A3", CellValue::text("")}, {"A4", num(1)}}},
  };
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Road roads[2];
    for (Road& road : roads) {
      road.model = testing::one_sheet_case().model;
      for (const Cell& cell : c.cells) {
        const model::CellRef at = case_cell(cell.a1);
        put_cell(road.model, at.row, at.col, cell.value,
                 cell.formula ? std::optional<std::string>(cell.formula) : std::nullopt);
        if (cell.array) {
          road.model.sheets[0].array_ranges.insert_or_assign(model::CellKey{at.row, at.col},
                                                             model::parse_range(cell.array).value());
        }
      }
      road.state = recalculate_all(road.model, std::nullopt).first;
    }
    for (size_t i = 0; i < c.edits.size(); ++i) {
      const Edit& e = c.edits[i];
      SCOPED_TRACE(std::to_string(i) + ": " + e.a1);
      const RecalcResult reached = roads[0].apply(e, /*every=*/false);
      const RecalcResult every = roads[1].apply(e, /*every=*/true);
      EXPECT_EQ(texts(reached.changed), texts(every.changed));
      EXPECT_EQ(texts(reached.limited), texts(every.limited));
      EXPECT_EQ(texts(reached.cycles), texts(every.cycles));
      if (e.limited) {
        EXPECT_EQ(texts(reached.limited), std::set<std::string>(e.limited->begin(), e.limited->end()));
      }
      EXPECT_TRUE(roads[0].model.sheets[0].cells == roads[1].model.sheets[0].cells);
      EXPECT_TRUE(roads[0].model.sheets[0].array_ranges == roads[1].model.sheets[0].array_ranges);
    }
  }
}

}  // namespace
}  // namespace cmx::formula
