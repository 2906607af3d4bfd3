// Sheet insertion, removal and rename through apply_op, with their inverses.
#include <gtest/gtest.h>

#include "model/sheet_cells.h"
#include "ops/apply.h"
#include "ops/sheet_edits.h"

namespace cmx::ops {
namespace {

using model::WorkbookModel;

WorkbookModel workbook(std::initializer_list<const char*> names) {
  WorkbookModel model;
  for (const char* name : names) model.sheets.emplace_back().name = name;
  return model;
}

// The cell holds the value 1 beside its formula, so a comparison after an undo covers both.
model::SheetCell formula(const char* text) {
  return model::SheetCell{model::CellValue::number(1), SharedString(text), std::nullopt};
}

model::SheetChart chart(const char* part, std::vector<const char*> refs) {
  model::SheetChart out;
  out.part = part;
  for (const char* text : refs) out.refs.push_back({model::ChartReferenceKind::Values, text});
  return out;
}

// The steps run in list order and change the model in place. Afterwards it stands at its earlier
// state again, which the tests rely on when they go on with another edit.
void undo_and_compare(WorkbookModel& model, const InverseList& inverse, const WorkbookModel& before) {
  for (const WorkbookOp& step : inverse) {
    auto result = apply_op(model, step);
    ASSERT_TRUE(result.has_value()) << ops_error_debug(result.error());
  }
  EXPECT_TRUE(model::workbook_eq(model, before));
}

TEST(SheetEdits, InsertSheetShiftsScopesAndTables) {
  WorkbookModel model = workbook({"A", "B", "C"});
  // The scopes are B, A and the whole workbook, in that order, so one insertion shows a scope that
  // moves, one that stays and one that has no sheet to follow.
  model.defined_names = {{"One", "$A$1", 1u, false}, {"Zero", "$A$1", 0u, false}, {"All", "A!$A$1", std::nullopt, false}};
  // The table lies on sheet index 1, that is on B.
  model.tables.push_back({"Table1", {"Amount"}, model::parse_range("A1:A4").value(), 1, 1, 0});
  const WorkbookModel before = model;
  // An index past the end appends. With three sheets, 99 becomes position 3, and the inverse names
  // that real position, not the one asked for.
  auto appended = apply_op(model, InsertSheet{99, "D"});
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(model.sheets[3].name, "D");
  EXPECT_EQ(std::get<RemoveSheet>((*appended)[0]), RemoveSheet{3});
  undo_and_compare(model, *appended, before);

  // A sheet put at index 1 pushes B to 2, and the name scoped to B and the table on it follow. The
  // scope 0 lies before the insertion and stays.
  auto inserted = apply_op(model, InsertSheet{1, ""});
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(model.defined_names[0].local_sheet, 2u);
  EXPECT_EQ(model.defined_names[1].local_sheet, 0u);
  EXPECT_EQ(model.defined_names[2].local_sheet, std::nullopt);
  EXPECT_EQ(model.tables[0].sheet, 2u);  // the table stays with its cells
  undo_and_compare(model, *inserted, before);
}

// A span that loses an end shrinks to the nearest sheet left inside it: Beta:Delta starts at
// Gamma, and Alpha:Beta becomes plain Alpha. With Beta in its interior the text stays. If the
// other end is unknown there is no neighbour to find, so Beta:Nowhere breaks. Parts of a union are
// treated one by one, and a text that cannot be split is returned as it was.
TEST(SheetEdits, RemoveSheetNarrowsChartReferences) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"Alpha:Gamma!$A$1", "Alpha:Gamma!$A$1"},
      {"Beta:Delta!$A$1", "Gamma:Delta!$A$1"},
      {"Alpha:Beta!$A$1", "Alpha!$A$1"},
      {"Beta!$A$1", "#REF!"},
      {"'beta'!$A$1", "#REF!"},
      {"(Beta!$A$1,Alpha!$B$1)", "(#REF!,Alpha!$B$1)"},
      {" Alpha!$A$1 ", " Alpha!$A$1 "},
      {"Beta:Nowhere!$A$1", "#REF!"},
      {"Alpha:Nowhere!$A$1", "Alpha:Nowhere!$A$1"},
      {"SUM((Beta!A1)", "SUM((Beta!A1)"},
  };
  // The list is the order before the removal and still contains Beta, because the neighbour that
  // replaces an end is found from Beta's position.
  const std::vector<std::string> names{"Alpha", "Beta", "Gamma", "Delta"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(narrow_chart_ref_for_removed_sheet(c.text, names, "Beta"), c.expected);
  }
}

TEST(SheetEdits, RemoveSheetAndItsInverse) {
  WorkbookModel model = workbook({"Alpha", "Beta", "Gamma", "Delta"});
  // This reference serves only to fill the sheet. Once the removal shifts the later sheets down,
  // index 1 holds Gamma, so the checks below go through model.sheets again.
  model::SheetModel& beta = model.sheets[1];
  model::set_sheet_cell(beta, 0, 0, formula("Gamma!A1*2"));
  // From here on Beta gets one of many kinds of content, including merges, sizes, a frozen pane,
  // links and column styles, so that the final comparison notices any the inverse fails to bring
  // back.
  model::set_sheet_cell(beta, 3, 2, model::SheetCell{model::CellValue::text("x"), std::nullopt, 4u});
  beta.merges.push_back(model::parse_range("B2:C3").value());
  beta.col_widths[2] = 14.5;
  beta.row_heights[7] = 30;
  beta.freeze_pane = model::FreezePane{1, 0, {1, 0, false, false}};
  beta.hyperlinks.push_back({model::parse_range("A1").value(), std::nullopt, std::string("#Alpha!A1"), std::nullopt,
                             std::nullopt});
  beta.column_styles.push_back({0, 3, 2});
  beta.charts.push_back(chart("xl/charts/chart1.xml", {"Beta!$A$1"}));
  model::set_sheet_cell(model.sheets[3], 0, 0, formula("Beta!A1"));
  // This span begins at the removed sheet and must narrow, while the chart on Alpha does not
  // mention Beta and must stay as it is.
  model.sheets[3].charts.push_back(chart("xl/charts/chart2.xml", {"Beta:Delta!$A$1"}));
  model.sheets[0].charts.push_back(chart("xl/charts/chart3.xml", {"Alpha!$A$1"}));
  // One name is scoped to the removed sheet, one to a later sheet, and one belongs to the workbook
  // but refers to Beta in its text.
  model.defined_names = {{"OnBeta", "$A$1", 1u, false}, {"OnDelta", "$A$1", 3u, false},
                         {"Wide", "Beta!$A$1", std::nullopt, false}};
  const WorkbookModel before = model;

  auto inverse = apply_op(model, RemoveSheet{1});
  ASSERT_TRUE(inverse.has_value());
  ASSERT_EQ(model.sheets.size(), 3u);
  EXPECT_EQ(model.sheets[2].name, "Delta");
  // Texts that name the removed sheet stay; only chart references narrow.
  EXPECT_EQ(model.sheets[2].cells.begin()->second.formula->view(), "Beta!A1");
  EXPECT_EQ(model.sheets[2].charts[0].refs[0].formula, "Gamma:Delta!$A$1");
  EXPECT_EQ(model.sheets[0].charts, before.sheets[0].charts);
  // OnBeta goes with its sheet. OnDelta moves to the front with its scope lowered from 3 to 2, and
  // Wide stays with its text untouched.
  ASSERT_EQ(model.defined_names.size(), 2u);
  EXPECT_EQ(model.defined_names[0].local_sheet, 2u);
  EXPECT_EQ(model.defined_names[1].formula, "Beta!$A$1");
  // The chart restore names the position Delta has once Beta is back.
  EXPECT_EQ(std::get<SetCharts>(inverse->back()).sheet, 3u);
  undo_and_compare(model, *inverse, before);

  // The undo left four sheets, so index 4 is the first one past the end.
  EXPECT_EQ(apply_op(model, RemoveSheet{4}).error(), OpsError::sheet_index_out_of_range(4));
  // The table is placed on Gamma, index 2, while the formula that reads it stands on Alpha and
  // survives the removal.
  model.tables.push_back({"Sales", {"Amount"}, model::parse_range("A1:A3").value(), 2, 1, 0});
  model::set_sheet_cell(model.sheets[0], 0, 2, formula("SUM(Sales[Amount])"));
  const WorkbookModel with_table = model;
  // The sheet's tables go with it, and references to them break.
  auto taken = apply_op(model, RemoveSheet{2});
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(model.tables.empty());
  // The key is row 0 and column 2, the cell C1 filled above.
  EXPECT_EQ(model.sheets[0].cells.find(model::CellKey{0, 2})->second.formula->view(), "SUM(#REF!)");
  undo_and_compare(model, *taken, with_table);
  // Removing an earlier sheet moves the table's sheet down with its cells.
  ASSERT_TRUE(apply_op(model, RemoveSheet{0}).has_value());
  // The table was on index 2 and Alpha before it is gone, so it now belongs to index 1.
  EXPECT_EQ(model.tables[0].sheet, 1u);

  // Removing the last remaining sheet is accepted at this level and leaves a workbook with no
  // sheets.
  WorkbookModel single = workbook({"Only"});
  ASSERT_TRUE(apply_op(single, RemoveSheet{0}).has_value());
  EXPECT_TRUE(single.sheets.empty());
}

TEST(SheetEdits, RenameSheetRewritesTextsAndUndoes) {
  WorkbookModel model = workbook({"Old", "Other"});
  // One formula uses the name bare and quoted. Both must take the quotes that the space in the new
  // name requires.
  model::set_sheet_cell(model.sheets[1], 0, 0, formula("SUM(Old!A1:B2)+'Old'!C1"));
  model::set_sheet_cell(model.sheets[1], 1, 0, formula("Other!A1+1"));
  // The sheet name inside a text literal is data, not a reference, so this formula must come
  // through unchanged.
  model::set_sheet_cell(model.sheets[0], 0, 0, formula("\"Old!A1\"&A2"));
  // Link locations occur with and without a leading "#". The rename has to keep whichever form was
  // there.
  model.sheets[1].hyperlinks.push_back({model::parse_range("A1").value(), std::nullopt, std::string("#Old!A1"),
                                        std::nullopt, std::nullopt});
  model.sheets[1].hyperlinks.push_back({model::parse_range("A2").value(), std::nullopt, std::string("Old!A1"),
                                        std::nullopt, std::nullopt});
  model.defined_names.push_back({"Total", "Old!$B$10", std::nullopt, false});
  model.sheets[0].charts.push_back(chart("xl/charts/chart1.xml", {"Old!$A$1:$A$4"}));
  const WorkbookModel before = model;

  auto inverse = apply_op(model, RenameSheet{0, "Q1 Sales"});
  ASSERT_TRUE(inverse.has_value());
  EXPECT_EQ(model.sheets[0].name, "Q1 Sales");
  EXPECT_EQ(model.sheets[1].cells.begin()->second.formula->view(), "SUM('Q1 Sales'!A1:B2)+'Q1 Sales'!C1");
  EXPECT_EQ(model.sheets[0].cells.begin()->second.formula->view(), "\"Old!A1\"&A2");
  EXPECT_EQ(model.sheets[1].hyperlinks[0].location, "#'Q1 Sales'!A1");
  EXPECT_EQ(model.sheets[1].hyperlinks[1].location, "'Q1 Sales'!A1");
  EXPECT_EQ(model.defined_names[0].formula, "'Q1 Sales'!$B$10");
  EXPECT_EQ(model.sheets[0].charts[0].refs[0].formula, "'Q1 Sales'!$A$1:$A$4");
  // The inverse carries the old cells because renaming back would not restore the text: 'Old'!C1
  // would return without its quotes, as Old!C1.
  const auto& back = std::get<RenameSheetWithCells>((*inverse)[0]);
  EXPECT_EQ(back.name, "Old");
  ASSERT_EQ(back.cells.size(), 1u);  // only the rewritten cell
  undo_and_compare(model, *inverse, before);

  // The same name emits nothing to restore but the rename itself.
  auto same = apply_op(model, RenameSheet{0, "Old"});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->size(), 1u);

  // A rewritten text past the length limit refuses the rename.
  std::string long_text;
  while (long_text.size() < 32700) long_text += "Old!A1+";
  // The loop stops after 4672 repeats of seven characters, 32704 in all, and this digit completes
  // the last sum. Under the new name each repeat takes 17 characters because of the quotes, so the
  // text would grow to 79425.
  long_text += "1";
  model::set_sheet_cell(model.sheets[1], 5, 0, formula(long_text.c_str()));
  const WorkbookModel before_long = model;
  // The error names the sheet that holds the formula, index 1, and its cell A6, not the sheet
  // being renamed.
  EXPECT_EQ(apply_op(model, RenameSheet{0, "Much Longer"}).error(),
            OpsError::formula_not_rewritable(1, "Other", {5, 0, false, false}));
  // The refusal must come before anything is written: neither the sheet name nor the shorter
  // formulas on the same sheet may have changed.
  EXPECT_TRUE(model::workbook_eq(model, before_long));
  EXPECT_EQ(apply_op(model, RenameSheet{2, "X"}).error(), OpsError::sheet_not_found(2));
}

}  // namespace
}  // namespace cmx::ops
