// Formulas that name other sheets keep giving what a fresh calculation gives
// through every change of the sheet list (a rename, an insert before them, a
// removal), through an edit after it, and through undo and redo: a graph
// finds each qualified reference's sheet once, and a sheet list changed
// under it must never leave it reading another sheet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/recalc/recalc.h"
#include "session/model_copies.h"
#include "session/range_ops.h"
#include "session/recalc_requests.h"
#include "session/set_cells.h"
#include "session/undo_redo.h"
#include "session_test_util.h"

namespace cmx::session {
namespace sheet_list_results_test {

using testing::Package;
using testing::zip;

std::string sheet_xml(const std::string& cells) {
  return "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) + "\"><sheetData>" + cells +
         "</sheetData></worksheet>";
}

std::string formula(const char* at, const char* text) {
  return std::string("<c r=\"") + at + "\"><f>" + text + "</f><v>0</v></c>";
}

// One, "Two b" and Three, each with a number in A1 and A2; formulas naming
// the others by every spelling, and one naming no sheet.
std::string sheets_package() {
  Package pkg = testing::named_sheets({"One", "Two b", "Three"});
  pkg.set("xl/worksheets/sheet1.xml",
          sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c>" + formula("C1", "Three!A1+'Two b'!A1") +
                    "</row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row>"));
  pkg.set("xl/worksheets/sheet2.xml",
          sheet_xml("<row r=\"1\"><c r=\"A1\"><v>20</v></c>" + formula("C1", "One!A1*THREE!A2") +
                    "</row><row r=\"2\"><c r=\"A2\"><v>30</v></c></row>"));
  pkg.set("xl/worksheets/sheet3.xml",
          sheet_xml("<row r=\"1\"><c r=\"A1\"><v>300</v></c>" + formula("B1", "One!A1*10") +
                    formula("C1", "'Two b'!A1+1") + "</row><row r=\"2\"><c r=\"A2\"><v>400</v></c>" +
                    formula("B2", "'two B'!A1&amp;\"x\"") + formula("C2", "Four!A1") +
                    "</row><row r=\"3\">" + formula("B3", "SUM(One!A1:A2)") +
                    formula("C3", "SUM('Two b'!A:A)+ROWS(Four!A1:A3)") + "</row>"));
  return zip(pkg);
}

// Every formula cell of the session holds what a graph built afresh over
// its workbook calculates.
void expect_fresh(const WorkbookSession& s, const std::string& where) {
  model::WorkbookModel fresh = clone_workbook_model(s.model);
  (void)formula::recalculate_all(fresh, 1.0);
  size_t formulas = 0;
  for (size_t i = 0; i < s.model.sheets.size(); ++i) {
    for (const auto& [key, cell] : s.model.sheets[i].cells) {
      if (!cell.formula) continue;
      ++formulas;
      const model::SheetCell& other = fresh.sheets[i].cells.find(key)->second;
      EXPECT_EQ(cell.value, other.value) << where << ": sheet " << s.model.sheets[i].name << " row " << key.row
                                         << " column " << key.col << " =" << cell.formula->view();
    }
  }
  EXPECT_GE(formulas, 7u) << where;
}

TEST(SheetListResults, FollowEveryChangeOfTheSheetListAndItsUndo) {
  const struct {
    const char* name;
    ops::Batch steps;
  } cases[] = {
      {"a rename", {ops::RenameSheet{1, "Four"}}},
      {"a rename to the name no sheet had", {ops::RenameSheet{0, "Four"}}},
      {"a sheet put first", {ops::InsertSheet{0, "Zero"}}},
      {"a sheet put between", {ops::InsertSheet{1, "Four"}}},
      {"the first sheet removed", {ops::RemoveSheet{0}}},
      {"a sheet removed and another renamed", {ops::RemoveSheet{1}, ops::RenameSheet{0, "Two b"}}},
  };
  const std::string bytes = sheets_package();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = testing::open_session(bytes);
    (void)recalculate_workbook(*s, 1.0);
    expect_fresh(*s, "opened");
    auto report = apply_range_operation(*s, c.steps, 1.0);
    ASSERT_TRUE(report) << engine_error_display(report.error());
    ASSERT_TRUE(report->applied);
    expect_fresh(*s, "applied");
    // An edit after the change recalculates over the graph the change left.
    const uint32_t last = static_cast<uint32_t>(s->model.sheets.size() - 1);
    for (uint32_t sheet : {0u, last}) {
      ASSERT_TRUE(set_cell(*s, sheet, model::CellRef{0, 0}, std::to_string(7 + sheet), 1.0));
      expect_fresh(*s, "edited sheet " + std::to_string(sheet));
    }
    for (int round = 0; round < 2; ++round) {
      for (const UndoDirection direction : {UndoDirection::Undo, UndoDirection::Undo, UndoDirection::Undo,
                                            UndoDirection::Redo, UndoDirection::Redo, UndoDirection::Redo}) {
        auto step = undo_redo(*s, direction, 1.0);
        ASSERT_TRUE(step) << engine_error_display(step.error());
        ASSERT_TRUE(step->applied);
        expect_fresh(*s, direction == UndoDirection::Undo ? "undone" : "redone");
      }
    }
    ASSERT_TRUE(set_cell(*s, last, model::CellRef{1, 0}, "9", 1.0));
    expect_fresh(*s, "edited after redo");
  }
}

}  // namespace sheet_list_results_test
}  // namespace cmx::session
