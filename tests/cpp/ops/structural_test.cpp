// Row and column insertions and deletions through apply_op: what every
// formula becomes, what the edited sheet's grid keeps, the refusals, and the
// inverse lists that put the workbook back.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "formula/text/parser.h"
#include "formula/text/printer.h"
#include "model/sheet_cells.h"
#include "ops/apply.h"
#include "ops/batch.h"

namespace cmx::ops {
namespace structural_test {

using model::CellRange;
using model::CellRef;
using model::SheetCell;
using model::WorkbookModel;

// A mistyped address throws in value() instead of producing a wrong range.
CellRange range(const char* text) { return model::parse_range(text).value(); }
CellRef ref(const char* text) { return model::parse_cell_ref(text).value(); }
SheetCell formula(const char* text) { return SheetCell{model::CellValue::number(0), SharedString(text), std::nullopt}; }
SheetCell number(double value) { return SheetCell{model::CellValue::number(value), std::nullopt, std::nullopt}; }

WorkbookModel workbook(std::initializer_list<const char*> names) {
  WorkbookModel model;
  for (const char* name : names) model.sheets.emplace_back().name = name;
  return model;
}

// Only the row and column of the address are used, so a "$" in it would have no effect.
void put(WorkbookModel& model, uint32_t sheet, const char* a1, SheetCell cell) {
  const CellRef at = ref(a1);
  model::set_sheet_cell(model.sheets[sheet], at.row, at.col, std::move(cell));
}

// The formula of the only cell of the sheet.
std::string only_formula(const WorkbookModel& model, uint32_t sheet) {
  // The cell is found without its address because the edits can move it: a row inserted at the top
  // takes Z1 to Z2. If the sheet holds more or fewer cells, "?" makes the comparison fail.
  const auto& cells = model.sheets[sheet].cells;
  if (cells.size() != 1 || !cells.begin()->second.formula) return "?";
  return cells.begin()->second.formula->str();
}

// Returns null for an empty cell. The pointer leads into the model's own map, so it should be read
// before the next edit.
const SheetCell* cell_at(const WorkbookModel& model, uint32_t sheet, const char* a1) {
  const CellRef at = ref(a1);
  auto it = model.sheets[sheet].cells.find(model::CellKey{at.row, at.col});
  return it == model.sheets[sheet].cells.end() ? nullptr : &it->second;
}

// Applies the step, then its inverse list, and checks that the inverse
// brings back the model exactly.
InverseList apply_and_check_inverse(WorkbookModel& model, const WorkbookOp& step) {
  // Every use of this helper is a round trip: the comparison at the end is against this copy from
  // before the step.
  const WorkbookModel before = model;
  auto inverse = apply_op(model, step);
  EXPECT_TRUE(inverse.has_value()) << (inverse ? "" : ops_error_debug(inverse.error()));
  // Without an inverse there is nothing to replay. The failure is already recorded, and the caller
  // receives an empty list.
  if (!inverse) return {};
  // The inverse runs on a copy, so the caller's model stays in its edited state and can be
  // examined further.
  WorkbookModel undone = model;
  for (const WorkbookOp& back : *inverse) {
    auto result = apply_op(undone, back);
    EXPECT_TRUE(result.has_value()) << (result ? "" : ops_error_debug(result.error()));
  }
  // A merge restored by MergeCells goes to the end of the list, whose order
  // carries no meaning.
  WorkbookModel expected = before;
  // The sorting touches just the two copies, so a test that cares about merge order can still
  // check it on its own model.
  for (WorkbookModel* m : {&undone, &expected}) {
    for (model::SheetModel& sheet : m->sheets) {
      std::sort(sheet.merges.begin(), sheet.merges.end(), [](const CellRange& a, const CellRange& b) {
        return std::tie(a.start.row, a.start.col) < std::tie(b.start.row, b.start.col);
      });
    }
  }
  EXPECT_TRUE(model::workbook_eq(undone, expected));
  return *inverse;
}

// The formula is the sole cell of its sheet, and the rest of the workbook is empty, so each case
// isolates one rewrite and its undo.
TEST(Structural, FormulasFollowTheEdit) {
  struct Case {
    const char* formula;  // in Sheet2!Z1 (home Sheet2) or Sheet1!Z1
    uint32_t home;
    WorkbookOp edit;
    const char* expected;  // "" when the text stays byte for byte
  };
  // The edits take the sheet, a zero-based position and a count. A formula that changes is printed
  // anew, which drops spaces and raises a1 to A1; one that does not change keeps its spacing, as
  // the two cases with sum( A1 , Sheet2!B1 ) show.
  const Case cases[] = {
      {"SUM(A1:A10)*2", 0, InsertRows{0, 0, 1}, "SUM(A2:A11)*2"},
      {"sum( A1 , Sheet2!B1 )", 0, InsertRows{0, 5, 1}, ""},
      {"sum( A1 , Sheet2!B1 )", 0, InsertRows{1, 0, 1}, "sum(A1,Sheet2!B2)"},
      {"a1+A1", 0, InsertRows{0, 0, 1}, "A2+A2"},
      {"Sheet1!A1+A1", 1, InsertRows{0, 0, 2}, "Sheet1!A3+A1"},
      {"'Sheet1'!B2*Sheet1!B:B", 1, InsertColumns{0, 1, 1}, "Sheet1!C2*Sheet1!C:C"},
      {"A3+A6", 0, DeleteRows{0, 2, 3}, "#REF!+A3"},
      {"SUM(A1:A10)", 0, DeleteRows{0, 2, 3}, "SUM(A1:A7)"},
      {"SUM(C1:E1)", 0, DeleteColumns{0, 2, 3}, "SUM(#REF!)"},
      {"SUM(Sheet1:Sheet3!A1)", 1, InsertRows{1, 0, 1}, "SUM(Sheet1:Sheet3!A2)"},
      {"Other!A1", 1, InsertRows{0, 0, 1}, ""},
      {"INDIRECT(\"A1\")&A1", 0, InsertRows{0, 0, 1}, "INDIRECT(\"A1\")&A2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    WorkbookModel model = workbook({"Sheet1", "Sheet2", "Sheet3"});
    put(model, c.home, "Z1", formula(c.formula));
    apply_and_check_inverse(model, c.edit);
    // An empty expectation means the formula must equal its input, spacing and case included.
    EXPECT_EQ(only_formula(model, c.home), *c.expected ? c.expected : c.formula);
  }
}

// A refused edit must be all or nothing: the error names the formula, name, chart or table in the
// way, and the workbook equals its copy from before.
TEST(Structural, RefusalsLeaveTheModelAlone) {
  struct Case {
    const char* name;
    // This is a plain function pointer, so the lambdas in the table cannot capture anything.
    void (*setup)(WorkbookModel&);
    WorkbookOp edit;
    OpsError error;
  };
  // The unparsable formulas are refused because they may read the edited sheet, either by naming
  // it or by standing on it. The table case misses the grid by one row: B9 has row index 8, and 8
  // + 1048568 is 1048576, one past the last index.
  const Case cases[] = {
      {"unparsable formula", [](WorkbookModel& m) { put(m, 0, "C4", formula("SUM(A5")); }, InsertRows{0, 0, 1},
       OpsError::formula_not_rewritable(0, "Sheet1", ref("C4"))},
      {"unparsable formula naming a sheet", [](WorkbookModel& m) { put(m, 1, "C4", formula("Sheet1!A1+")); },
       InsertColumns{0, 0, 1}, OpsError::formula_not_rewritable(1, "Sheet2", ref("C4"))},
      {"unparsable formula reading its own sheet beside a qualified one",
       [](WorkbookModel& m) { put(m, 1, "B2", formula("SUM(Sheet1!A1:A2 A1:A9)")); }, InsertRows{1, 0, 1},
       OpsError::formula_not_rewritable(1, "Sheet2", ref("B2"))},
      {"unresolvable span", [](WorkbookModel& m) { put(m, 1, "A1", formula("SUM(Sheet1:Nine!A1)")); },
       InsertRows{0, 0, 1}, OpsError::formula_not_rewritable(1, "Sheet2", ref("A1"))},
      {"workbook-wide name without sheet",
       [](WorkbookModel& m) {
         put(m, 0, "A1", formula("B1"));
         // With two sheets and no scope, nothing tells which sheet A1:A10 means. In a workbook
         // with a single sheet the same name is shifted, as a later test shows.
         m.defined_names.push_back({"Sales", "A1:A10", std::nullopt, false});
       },
       InsertRows{1, 0, 1}, OpsError::with_text(OpsErrorKind::DefinedNameNotRewritable, "Sales")},
      {"chart text without sheet on the edited sheet",
       [](WorkbookModel& m) {
         put(m, 0, "A1", formula("B1"));
         model::SheetChart chart;
         chart.part = "xl/charts/chart1.xml";
         // This text is neither a reference nor a single name, so on the edited sheet it stops the
         // edit. On a chart of another sheet the same text lets the edit through.
         chart.refs.push_back({model::ChartReferenceKind::Values, "net total"});
         m.sheets[0].charts.push_back(chart);
       },
       InsertRows{0, 0, 1}, OpsError::with_text(OpsErrorKind::ChartRefNotRewritable, "xl/charts/chart1.xml")},
      {"chart frame pushed off the grid",
       [](WorkbookModel& m) {
         model::SheetChart chart;
         chart.part = "xl/charts/chart2.xml";
         // The frame sits on the last row index, 1048575, so one inserted row leaves it no place.
         chart.anchor = model::OneCellAnchor{{0, 0, 1048575, 0}, {10, 10}};
         m.sheets[0].charts.push_back(chart);
       },
       InsertRows{0, 0, 1}, OpsError::with_text(OpsErrorKind::ChartAnchorNotMovable, "xl/charts/chart2.xml")},
      {"table pushed off the grid",
       [](WorkbookModel& m) { m.tables.push_back({"Sales", {"Amount"}, range("B3:B9"), 0, 1, 0}); },
       InsertRows{0, 2, 1048568},
       OpsError::table_not_movable("Sales", "it would be pushed off the sheet; insert fewer rows")},
      {"no such sheet", [](WorkbookModel&) {}, DeleteColumns{7, 0, 1}, OpsError::sheet_not_found(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbookModel model = workbook({"Sheet1", "Sheet2"});
    // An edit of Sheet1 would move or rewrite this formula. If anything were written before the
    // refusal, the comparison with the copy would show it.
    put(model, 0, "A9", formula("A1+1"));
    c.setup(model);
    const WorkbookModel before = model;
    auto result = apply_op(model, c.edit);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(model::workbook_eq(model, before));
  }
  // A formula that cannot refer to the edited rows does not block the edit:
  // on another sheet without a sheet name, or above the edit.
  {
    // The insertion is at index 5, before row 6. The broken formula on Sheet1 mentions rows 1 to 4
    // only, and the one on Sheet2 names no sheet.
    WorkbookModel model = workbook({"Sheet1", "Sheet2"});
    put(model, 1, "A1", formula("SUM("));
    put(model, 0, "A1", formula("SUM(A1:A4"));
    put(model, 0, "B1", formula("A2+A9"));
    ASSERT_TRUE(apply_op(model, InsertRows{0, 5, 1}).has_value());
    // This proves that the edit really ran: A9 lies below the insertion and moves, A2 does not.
    EXPECT_EQ(cell_at(model, 0, "B1")->formula->view(), "A2+A10");
  }
  // A deleted header row takes the table, breaking references to it; a
  // deleted totals row leaves it without totals. A rewritten text prints
  // its column references in full.
  {
    WorkbookModel model = workbook({"Sheet1", "Sheet2"});
    // Both tables have a header in row 3 and a totals row in row 9, side by side in columns B and
    // D.
    model.tables.push_back({"Sales", {"Amount"}, range("B3:B9"), 0, 1, 1});
    model.tables.push_back({"Costs", {"Amount"}, range("D3:D9"), 0, 1, 1});
    put(model, 1, "A1", formula("SUM(Sales[Amount])+SUM(Costs[Amount])"));
    // Index 8 is row 9, the totals row of both tables, so their ranges shrink by one row and the
    // totals count drops to zero.
    ASSERT_TRUE(apply_op(model, DeleteRows{0, 8, 1}).has_value());
    EXPECT_EQ(model.tables[0].range, range("B3:B8"));
    EXPECT_EQ(model.tables[0].totals_rows, 0u);
    // Index 1 is column B, the whole width of Sales, so that table disappears while Costs moves
    // from D to C.
    ASSERT_TRUE(apply_op(model, DeleteColumns{0, 1, 1}).has_value());
    ASSERT_EQ(model.tables.size(), 1u);
    EXPECT_EQ(model.tables[0].name, "Costs");
    EXPECT_EQ(cell_at(model, 1, "A1")->formula->view(), "SUM(#REF!)+SUM(Costs[[Amount]])");
    // Index 2 is row 3, the header of Costs. Without it the table cannot stand, although its data
    // rows are still there.
    ASSERT_TRUE(apply_op(model, DeleteRows{0, 2, 1}).has_value());
    EXPECT_TRUE(model.tables.empty());
    EXPECT_EQ(cell_at(model, 1, "A1")->formula->view(), "SUM(#REF!)+SUM(#REF!)");
  }
  // A table the edit does not reach lets it through.
  WorkbookModel model = workbook({"Sheet1"});
  // The two edits below fall outside B3:B9, one under it at row 21 and one to its right at column
  // F, so the range must not move.
  model.tables.push_back({"Sales", {"Amount"}, range("B3:B9"), 0, 1, 0});
  EXPECT_TRUE(apply_op(model, InsertRows{0, 20, 1}).has_value());
  EXPECT_TRUE(apply_op(model, InsertColumns{0, 5, 1}).has_value());
  EXPECT_EQ(model.tables[0].range, range("B3:B9"));
}

TEST(Structural, GridOfTheEditedSheet) {
  WorkbookModel model = workbook({"Sheet1"});
  // The reference stays usable through the whole test because no step adds or removes a sheet.
  model::SheetModel& sheet = model.sheets[0];
  put(model, 0, "A1", number(1));
  put(model, 0, "A4", number(4));
  put(model, 0, "B7", number(7));
  // The keys are zero-based, so these heights belong to rows 1, 4 and 7: one above the deletion,
  // one inside it and one below.
  sheet.row_heights = {{0, 10.0}, {3, 20.0}, {6, 30.0}};
  sheet.merges = {range("A1:A10"), range("B4:C5"), range("E8:F9")};
  sheet.hyperlinks.push_back({range("B4"), std::nullopt, std::string("#Sheet1!B7"), std::nullopt, std::nullopt});
  sheet.hyperlinks.push_back({range("B2"), std::nullopt, std::string("#Sheet1!B4"), std::nullopt, std::nullopt});
  sheet.hyperlinks.push_back({range("C9"), std::string("https://example.org"), std::nullopt, std::nullopt, std::nullopt});

  // Rows 3 to 6 go. The merge A1:A10 loses four rows, B4:C5 lies entirely inside the band and
  // vanishes, and E8:F9 moves up whole.
  const InverseList inverse = apply_and_check_inverse(model, DeleteRows{0, 2, 4});
  EXPECT_NE(cell_at(model, 0, "A1"), nullptr);
  EXPECT_EQ(cell_at(model, 0, "A4"), nullptr);
  EXPECT_NE(cell_at(model, 0, "B3"), nullptr);  // B7 moved up by four
  // Row index 3 was deleted with its height, and index 6 became 2.
  EXPECT_EQ(sheet.row_heights, (std::map<uint32_t, double>{{0, 10.0}, {2, 30.0}}));
  EXPECT_EQ(sheet.merges, (std::vector<CellRange>{range("A1:A6"), range("E4:F5")}));
  ASSERT_EQ(sheet.hyperlinks.size(), 2u);
  // The link in row 4 went with its row; the one pointing at row 4 broke.
  EXPECT_EQ(sheet.hyperlinks[0].range, range("B2"));
  // The broken location is "#REF!" as a whole, with neither the sheet name nor a second "#" left
  // over.
  EXPECT_EQ(sheet.hyperlinks[0].location, "#REF!");
  // A link to a web address has no location to rewrite, but its cell still moves, from C9 to C5.
  EXPECT_EQ(sheet.hyperlinks[1].range, range("C5"));
  // The inverse restores the deleted cell, height and merge.
  ASSERT_GE(inverse.size(), 4u);
  // The rows are put back first because the steps after it use addresses of the old grid, such as
  // A4 and B4:C5.
  EXPECT_EQ(std::get<InsertRows>(inverse[0]), (InsertRows{0, 2, 4}));
  EXPECT_EQ(std::get<SetCell>(inverse[1]), (SetCell{number(4), CellAddress{0, ref("A4")}, false, true}));
  EXPECT_EQ(std::get<SetRowHeight>(inverse[2]), (SetRowHeight{0, 3, 20.0}));
  // The merge goes back to its place in the list, second of three.
  EXPECT_EQ(std::get<MergeCells>(inverse[3]), (MergeCells{0, range("B4:C5"), 1}));
  // This replays the list on the real model, since the helper sorts merges before comparing and
  // would not notice a wrong position.
  for (const WorkbookOp& step : inverse) ASSERT_TRUE(apply_op(model, step).has_value());
  EXPECT_EQ(sheet.merges, (std::vector<CellRange>{range("A1:A10"), range("B4:C5"), range("E8:F9")}));
}

// The filter range B2:C6 covers row indexes 1 to 5. It follows the edit like a range reference,
// except that when all of its rows are deleted it is cleared instead of becoming an error.
TEST(Structural, SheetFilterFollowsItsRows) {
  struct Case {
    WorkbookOp step;
    std::optional<CellRange> filter;
  };
  const Case cases[] = {
      {InsertRows{0, 0, 2}, range("B4:C8")},      // above: moves down
      {InsertRows{0, 3, 2}, range("B2:C8")},      // inside: grows
      {DeleteRows{0, 2, 2}, range("B2:C4")},      // inside: shrinks
      {InsertColumns{0, 0, 1}, range("C2:D6")},   // left: moves right
      {DeleteRows{0, 0, 8}, std::nullopt},        // all of its rows: gone
      {InsertRows{0, 10, 2}, range("B2:C6")},     // below: stays
  };
  for (const Case& c : cases) {
    WorkbookModel model = workbook({"Sheet1"});
    model.sheets[0].auto_filter = range("B2:C6");
    ASSERT_TRUE(apply_op(model, c.step).has_value());
    // The number printed is the variant's alternative, which tells the kind of edit but not which
    // of the three row insertions failed.
    EXPECT_EQ(model.sheets[0].auto_filter, c.filter) << c.step.index();
  }
}

// Ten rows are inserted at index 1048570, which is row 1048571. The cells in that row and in the
// last one would land past the grid and are dropped; the one in row 1048569 lies above and stays.
TEST(Structural, GridEdges) {
  WorkbookModel model = workbook({"Sheet1"});
  put(model, 0, "A1048571", number(1));
  put(model, 0, "A1048576", number(2));
  put(model, 0, "A1048569", number(3));
  const InverseList inverse = apply_and_check_inverse(model, InsertRows{0, 1048570, 10});
  EXPECT_EQ(model.sheets[0].cells.size(), 1u);
  ASSERT_EQ(inverse.size(), 4u);
  // Cells pushed off the sheet cannot be recovered by deleting the new rows, so the inverse writes
  // them back at their old addresses.
  EXPECT_EQ(std::get<SetCell>(inverse[1]), (SetCell{number(1), CellAddress{0, ref("A1048571")}, false, true}));
  EXPECT_EQ(std::get<SetCell>(inverse[2]), (SetCell{number(2), CellAddress{0, ref("A1048576")}, false, true}));

  WorkbookModel wide = workbook({"Sheet1"});
  put(wide, 0, "A1", number(1));
  put(wide, 0, "A9", number(9));
  // The position plus this count would wrap around in 32 bits. It must mean everything from row 6
  // down, so A9 goes and A1 stays.
  apply_and_check_inverse(wide, DeleteRows{0, 5, 0xFFFFFFFFu});
  EXPECT_EQ(wide.sheets[0].cells.size(), 1u);
}

TEST(Structural, ColumnStyleRuns) {
  using Runs = std::vector<model::ColumnStyle>;
  WorkbookModel model = workbook({"Sheet1"});
  // A run is its first column, last column and style, zero-based. The first run here straddles the
  // insertion, the second lies behind it.
  model.sheets[0].column_styles = {{16379, 16380, 1}, {16382, 16382, 2}};
  apply_and_check_inverse(model, InsertColumns{0, 16380, 5});
  // Runs are clamped to the last column, 16383, not dropped: the first would end at 16385 and the
  // second would lie at 16387.
  EXPECT_EQ(model.sheets[0].column_styles, (Runs{{16379, 16383, 1}, {16383, 16383, 2}}));

  // The runs overlap and are out of order, so each must be adjusted by itself and keep its place
  // in the list.
  model.sheets[0].column_styles = {{4, 5, 1}, {2, 4, 2}, {4, 8, 3}, {7, 9, 4}};
  const InverseList inverse = apply_and_check_inverse(model, DeleteColumns{0, 3, 3});
  // Columns 3 to 5 are gone. Run 4 to 5 vanishes, 2 to 4 keeps just column 2, 4 to 8 starts at the
  // cut and ends at 8 - 3 = 5, and 7 to 9 slides to 4 to 6.
  EXPECT_EQ(model.sheets[0].column_styles, (Runs{{2, 2, 2}, {3, 5, 3}, {4, 6, 4}}));
  // A clipped run cannot be worked out backwards, so the inverse carries the complete old list.
  EXPECT_EQ(std::get<SetColumnStyles>(inverse[1]), (SetColumnStyles{0, {{4, 5, 1}, {2, 4, 2}, {4, 8, 3}, {7, 9, 4}}}));

  WorkbookModel plain = workbook({"Sheet1"});
  const InverseList none = apply_and_check_inverse(plain, InsertColumns{0, 0, 1});
  // A sheet without column styles must not get a needless restoring step.
  for (const WorkbookOp& step : none) EXPECT_FALSE(std::holds_alternative<SetColumnStyles>(step));
}

model::SheetChart chart_with(const char* part, std::vector<const char*> refs, model::ChartAnchor anchor) {
  model::SheetChart chart;
  chart.part = part;
  chart.drawing = "xl/drawings/drawing1.xml";
  chart.anchor = anchor;
  for (const char* text : refs) chart.refs.push_back({model::ChartReferenceKind::Values, text});
  return chart;
}

TEST(Structural, NamesLinksAndCharts) {
  WorkbookModel model = workbook({"Sheet1", "Sheet2"});
  // The four names are one that gives its sheet, one scoped to the edited sheet, one scoped to the
  // other sheet and a constant. Only the first two have anything to move.
  model.defined_names.push_back({"Total", "Sheet1!$B$10", std::nullopt, false});
  model.defined_names.push_back({"Local", "$A$1:$A$3", 0u, false});
  model.defined_names.push_back({"Other", "$A$1", 1u, false});
  model.defined_names.push_back({"Rate", "0.2", std::nullopt, false});
  model.sheets[1].hyperlinks.push_back({range("A1"), std::nullopt, std::string("#Sheet1!A5"), std::nullopt, std::nullopt});
  model.sheets[1].hyperlinks.push_back({range("A2"), std::nullopt, std::string("Sheet2!A5"), std::nullopt, std::nullopt});
  // The frame spans rows 3 to 12 and has the mode in which both corners follow, so two rows
  // inserted at the top give 5 and 14.
  const model::TwoCellAnchor frame{model::ChartAnchorEditMode::TwoCell, {1, 0, 3, 0}, {6, 0, 12, 0}};
  // The second text is a single word with no cell in it, so it passes through even on the edited
  // sheet.
  model.sheets[0].charts.push_back(chart_with("xl/charts/chart1.xml", {"Sheet1!$A$2:$A$9", "Sales"}, frame));
  // This chart is on the sheet that is not edited. Its "net total" would block an edit of its own
  // sheet but must not block this one.
  model.sheets[1].charts.push_back(chart_with("xl/charts/chart2.xml", {"Sheet2!$A$2:$A$9", "net total"}, frame));
  const WorkbookModel before = model;

  apply_and_check_inverse(model, InsertRows{0, 0, 2});
  EXPECT_EQ(model.defined_names[0].formula, "Sheet1!$B$12");
  EXPECT_EQ(model.defined_names[1].formula, "$A$3:$A$5");
  EXPECT_EQ(model.defined_names[2].formula, "$A$1");
  EXPECT_EQ(model.defined_names[3].formula, "0.2");
  EXPECT_EQ(model.sheets[1].hyperlinks[0].location, "#Sheet1!A7");
  EXPECT_EQ(model.sheets[1].hyperlinks[1].location, "Sheet2!A5");
  EXPECT_EQ(model.sheets[0].charts[0].refs[0].formula, "Sheet1!$A$4:$A$11");
  EXPECT_EQ(model.sheets[0].charts[0].refs[1].formula, "Sales");
  const auto& moved = std::get<model::TwoCellAnchor>(model.sheets[0].charts[0].anchor);
  EXPECT_EQ(moved.from.row, 5u);
  EXPECT_EQ(moved.to.row, 14u);
  // The whole chart is compared, so this also shows that a frame on another sheet stays in place.
  EXPECT_EQ(model.sheets[1].charts, before.sheets[1].charts);
}

TEST(Structural, DeletedTargetGivesRefLocation) {
  WorkbookModel model = workbook({"Sheet1", "Sheet2"});
  model.sheets[1].hyperlinks.push_back({range("A1"), std::nullopt, std::string("#Sheet1!A5"), std::nullopt, std::nullopt});
  // Index 4 is row 5, exactly the row the link points to.
  apply_and_check_inverse(model, DeleteRows{0, 4, 1});
  EXPECT_EQ(model.sheets[1].hyperlinks[0].location, "#REF!");
}

// With one sheet in the workbook, an unscoped name without a sheet can only mean that sheet, so it
// is shifted where a workbook of two sheets would refuse the edit.
TEST(Structural, SingleSheetWorkbookShiftsWorkbookWideNames) {
  WorkbookModel model = workbook({"Sheet1"});
  model.defined_names.push_back({"Sales", "A1:A10", std::nullopt, false});
  apply_and_check_inverse(model, InsertRows{0, 0, 1});
  EXPECT_EQ(model.defined_names[0].formula, "A2:A11");
}

// A random workbook of canonical formulas: inserting rows and deleting the
// same rows again gives back the model exactly, and so does every inverse.
TEST(Structural, InsertThenDeleteRestoresTheModel) {
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(39);
  // Yields a number from 0 to n - 1.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  // Builds a reference in columns A to F and rows 1 to 40 with "$" at random, and with one of the
  // two sheet names if asked.
  auto cell_text = [&](bool sheet) {
    std::string out = sheet ? (pick(2) ? "Sheet1!" : "Sheet2!") : "";
    if (pick(2)) out += "$";
    out += model::column_letters(pick(6));
    if (pick(2)) out += "$";
    out += std::to_string(pick(40) + 1);
    return out;
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    WorkbookModel model = workbook({"Sheet1", "Sheet2"});
    for (int i = 0; i < 40; ++i) {
      const uint32_t sheet = pick(2);
      // Cells stay in the first 40 rows and 6 columns, and at most five lines are inserted, so
      // nothing falls off the grid. Otherwise the deletion alone could not restore the model.
      const CellRef at{pick(40), pick(6), false, false};
      std::string text;
      switch (pick(4)) {
        case 0: text = cell_text(pick(2)); break;
        case 1: text = "SUM(" + cell_text(false) + ":" + cell_text(false) + ")"; break;
        case 2: text = cell_text(true) + "*2"; break;
        default: text = ""; break;
      }
      // Keep texts canonical so that printing them again gives them back.
      if (!text.empty()) {
        auto parsed = formula::parse_formula(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        text = formula::expr_to_formula(**parsed);
      }
      SheetCell cell = text.empty() ? number(i) : formula(text.c_str());
      model::set_sheet_cell(model.sheets[sheet], at.row, at.col, cell);
    }
    model.sheets[0].row_heights = {{pick(40), 15.0}};
    model.sheets[0].merges = {range("H2:I3")};
    model.defined_names.push_back({"Scoped", formula::expr_to_formula(**formula::parse_formula(cell_text(false))),
                                   0u, false});
    const WorkbookModel original = model;
    const uint32_t sheet = pick(2);
    // The position can lie beyond the last filled row or column, so edits that move nothing are
    // covered too.
    const uint32_t at = pick(45);
    const uint32_t count = pick(5) + 1;
    const bool rows = pick(2) == 0;
    // Both arms are wrapped in WorkbookOp because the two edit types have no common type for the
    // conditional operator.
    const WorkbookOp insert = rows ? WorkbookOp(InsertRows{sheet, at, count}) : WorkbookOp(InsertColumns{sheet, at, count});
    const WorkbookOp remove = rows ? WorkbookOp(DeleteRows{sheet, at, count}) : WorkbookOp(DeleteColumns{sheet, at, count});
    // The model is left with the insertion applied, which is the state the deletion below starts
    // from.
    apply_and_check_inverse(model, insert);
    WorkbookModel deleted = model;
    apply_and_check_inverse(deleted, remove);
    // This compares merge lists in order, without the helper's sorting, which works because the
    // sheet has a single merge.
    EXPECT_TRUE(model::workbook_eq(deleted, original));
  }
}

// An array whose anchor a deletion takes out comes back whole with the
// deletion's inverse: its current range and the range the file gave it.
TEST(Structural, ArraysTakenOutComeBackWithTheInverse) {
  struct Case {
    const char* name;
    WorkbookOp step;
  };
  const Case cases[] = {
      {"rows under the arrays", DeleteRows{0, 4, 3}},
      {"every row from the top", DeleteRows{0, 0, 10}},
      {"columns of the arrays", DeleteColumns{0, 5, 3}},
      {"the sheet itself", RemoveSheet{0}},
      {"a sheet before it", RemoveSheet{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbookModel model = workbook({"Data", "Other"});
    // The case is picked out by its name, so changing that text in the table would quietly turn it
    // into a second removal of the array sheet.
    const uint32_t sheet = std::string_view(c.name) == "a sheet before it" ? 1 : 0;
    // The names are swapped so that the sheet with the arrays is called Data in each case,
    // wherever it stands.
    if (sheet == 1) std::swap(model.sheets[0].name, model.sheets[1].name);
    model::SheetModel& data = model.sheets[sheet];
    for (const char* a1 : {"F5", "G5", "H5"}) put(model, sheet, a1, number(1));
    put(model, sheet, "F5", formula("A1:A3*2"));
    put(model, sheet, "H6", formula("SUM(A1:A3)"));
    // The key is the anchor, row 4 and column 5, which is F5. The second array is the single cell
    // H6, and both anchors lie in rows 5 to 7 and columns F to H, which the deletions take out.
    data.array_ranges.insert_or_assign({4, 5}, range("F5:F7"));
    data.array_ranges.insert_or_assign({5, 7}, model::one_cell_range({5, 7}));
    data.stored_array_ranges.insert_or_assign({4, 5}, range("F5:F7"));
    data.stored_array_ranges.insert_or_assign({5, 7}, model::one_cell_range({5, 7}));
    const WorkbookModel before = model;
    const InverseList inverse = apply_and_check_inverse(model, c.step);
    // The replay is done again here so that the two range maps can be compared one at a time, and
    // a failure shows which of them was lost.
    WorkbookModel undone = model;
    for (const WorkbookOp& back : inverse) ASSERT_TRUE(apply_op(undone, back).has_value());
    EXPECT_TRUE(undone.sheets[sheet].array_ranges == before.sheets[sheet].array_ranges);
    EXPECT_TRUE(undone.sheets[sheet].stored_array_ranges == before.sheets[sheet].stored_array_ranges);
  }
}

// The insertion succeeds and moves the formula to A3 before the second step fails. The batch must
// report that step's error and also take back the first step.
TEST(Structural, BatchRollsBackAllSteps) {
  WorkbookModel model = workbook({"Sheet1"});
  put(model, 0, "A2", formula("A1*2"));
  const WorkbookModel before = model;
  auto result = apply_batch(model, Batch{InsertRows{0, 0, 1}, RemoveSheet{5}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), OpsError::sheet_index_out_of_range(5));
  EXPECT_TRUE(model::workbook_eq(model, before));
}

// A table follows its rows and columns; the inverse puts it back as it was,
// the names of deleted columns with it.
TEST(Structural, TablesFollowAndComeBackWithTheInverse) {
  struct Case {
    const char* name;
    WorkbookOp edit;
    const char* area;
    std::vector<std::string> columns;
  };
  // The table has its header in row 2 and data in rows 3 to 6. A row inserted at the header pushes
  // it down, and one right below the last row does not extend it. Deleting all four data rows
  // leaves B2:D3, not B2:D2, because one data row is kept. Columns inserted inside receive
  // generated names.
  const Case cases[] = {
      {"insert above", InsertRows{0, 0, 2}, "B4:D8", {"Item", "Qty", "Price"}},
      {"insert at the header", InsertRows{0, 1, 1}, "B3:D7", {"Item", "Qty", "Price"}},
      {"insert inside", InsertRows{0, 3, 2}, "B2:D8", {"Item", "Qty", "Price"}},
      {"insert below", InsertRows{0, 6, 1}, "B2:D6", {"Item", "Qty", "Price"}},
      {"delete a data row", DeleteRows{0, 3, 1}, "B2:D5", {"Item", "Qty", "Price"}},
      {"delete every data row", DeleteRows{0, 2, 4}, "B2:D3", {"Item", "Qty", "Price"}},
      {"delete rows across the top", DeleteRows{0, 0, 1}, "B1:D5", {"Item", "Qty", "Price"}},
      {"insert a column inside", InsertColumns{0, 2, 2}, "B2:F6", {"Item", "Column1", "Column2", "Qty", "Price"}},
      {"insert at the first column", InsertColumns{0, 1, 1}, "C2:E6", {"Item", "Qty", "Price"}},
      {"delete a column inside", DeleteColumns{0, 2, 1}, "B2:C6", {"Item", "Price"}},
      {"delete across the left edge", DeleteColumns{0, 0, 2}, "A2:B6", {"Qty", "Price"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbookModel model = workbook({"Sheet1"});
    model.tables.push_back({"Sales", {"Item", "Qty", "Price"}, range("B2:D6"), 0, 1, 0});
    // The case that deletes column C removes Qty and breaks this formula, so the inverse has to
    // restore its text as well as the table.
    put(model, 0, "F9", formula("SUM(Sales[Qty])"));
    apply_and_check_inverse(model, c.edit);
    EXPECT_EQ(model::format_range(model.tables[0].range), c.area);
    EXPECT_EQ(model.tables[0].columns, c.columns);
  }
}

// A structured reference to a deleted column breaks; one to a kept column,
// or to another table, stays as written.
TEST(Structural, DeletedTableColumnsBreakTheirReferences) {
  WorkbookModel model = workbook({"Sheet1", "Sheet2"});
  model.tables.push_back({"Sales", {"Item", "Qty"}, range("A1:B4"), 0, 1, 0});
  // The second table has a column of the same name on the other sheet, to show that the table and
  // not just the column name decides what breaks.
  model.tables.push_back({"Other", {"Qty"}, range("A1:A3"), 1, 1, 0});
  put(model, 1, "C1", formula("SUM(Sales[Qty])+SUM(Other[Qty])+COUNTA(Sales[Item])"));
  // This reference gives no table. It belongs to Sales because its cell, A2, lies inside that
  // table.
  put(model, 0, "A2", formula("[@Qty]*2"));
  // Index 1 is column B, which holds Qty. Item in column A keeps its place.
  apply_and_check_inverse(model, DeleteColumns{0, 1, 1});
  auto text = [&](uint32_t sheet, const char* a1) {
    const CellRef at = ref(a1);
    // The lookup result is used unchecked, so the cell asked for must exist.
    return std::string(model.sheets[sheet].cells.find(model::CellKey{at.row, at.col})->second.formula->view());
  };
  // The printer writes a column in its own brackets, which reads the same.
  EXPECT_EQ(text(1, "C1"), "SUM(#REF!)+SUM(Other[[Qty]])+COUNTA(Sales[[Item]])");
  // The broken reference is replaced as a whole, brackets included, and the rest of the formula
  // stays.
  EXPECT_EQ(text(0, "A2"), "#REF!*2");
}

}  // namespace structural_test
}  // namespace cmx::ops
