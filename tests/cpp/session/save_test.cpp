// Saving: a workbook without a source package as a fresh package that opens
// again with every edit, the refusals, saves that repeat byte for byte, and a
// source part a save cannot rewrite refused with the edits kept.
#include <gtest/gtest.h>

#include "session/open.h"
#include "session/range_ops.h"
#include "session/save.h"
#include "session/set_cells.h"
#include "session_test_util.h"

namespace cmx::session {
namespace {

using testing::named_sheets;
using testing::zip;

// Opened from a package, then cut loose from it as a workbook made in the
// session would be.
std::unique_ptr<WorkbookSession> detached(const std::vector<std::string>& names) {
  // No client id is passed, so the session is a plain one and not a collaborative replica. A
  // failed open is recorded with its message before the result is unwrapped.
  auto opened = bootstrap_session(zip(named_sheets(names)), true, std::nullopt);
  EXPECT_TRUE(opened) << engine_error_display(opened.error());
  std::unique_ptr<WorkbookSession> s = std::move(opened).value();
  // Package, bytes and sheet origins go together: an origin left behind would still tie its sheet
  // to a package the session no longer holds.
  s->source_package.reset();
  s->source_bytes.reset();
  for (SheetOrigin& origin : s->sheet_sources.origins) origin = SheetOrigin{};
  return s;
}

// The parse result is unwrapped without a check, so pass only well-formed references. Rows and
// columns count from zero in the model: C3 is looked up below as {2, 2}.
model::CellRef ref(std::string_view a1) { return model::parse_cell_ref(a1).value(); }

TEST(Save, NewPackageKeepsEveryEditAndRepeatsExactly) {
  auto s = detached({"One", "Two"});
  // The second sheet is made active so that the index checked after reopening is not simply the
  // first one.
  s->active_sheet = 1;
  // The four texts cover a number, a formula, a text forced by its leading apostrophe and a
  // boolean. The apostrophe is not part of the value: C3 holds the text 007.
  ASSERT_TRUE(set_many_cells(*s, 0, {{ref("A1"), "2.5"}, {ref("B1"), "=A1*4"}, {ref("C3"), "'007"},
                                     {ref("D1"), "TRUE"}},
                             std::nullopt));
  ASSERT_TRUE(set_cell(*s, 1, ref("B2"), "=One!B1+1", std::nullopt));
  auto saved = save_workbook(*s);
  ASSERT_TRUE(saved) << engine_error_display(saved.error());
  // Saving the same session again must give the same bytes, so the first save may leave nothing
  // behind that alters the second.
  auto again = save_workbook(*s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*saved, *again);

  auto reopened = bootstrap_session(*saved, true, std::nullopt);
  ASSERT_TRUE(reopened) << engine_error_display(reopened.error());
  const WorkbookSession& r = *reopened.value();
  EXPECT_EQ(r.active_sheet, 1u);
  ASSERT_EQ(r.model.sheets.size(), 2u);
  for (size_t sheet = 0; sheet < 2; ++sheet) {
    const model::CellMap& before = s->model.sheets[sheet].cells;
    const model::CellMap& after = r.model.sheets[sheet].cells;
    // The loop below walks only the cells from before the save, so a cell gained on the way would
    // be caught by this count alone.
    ASSERT_EQ(after.size(), before.size()) << "sheet " << sheet;
    for (const auto& [key, cell] : before) {
      const auto found = after.find(key);
      ASSERT_NE(found, after.end());
      EXPECT_EQ(found->second.value, cell.value);
      EXPECT_EQ(found->second.formula, cell.formula);
    }
  }
  // Comparing the two models would not notice a result wrong in both, so the numbers are also
  // stated: 2.5*4 is 10, and One!B1+1 is 11.
  EXPECT_EQ(r.model.sheets[0].cells.at({0, 1}).value, model::CellValue::number(10));
  EXPECT_EQ(r.model.sheets[1].cells.at({1, 1}).value, model::CellValue::number(11));
  EXPECT_EQ(r.model.sheets[0].cells.at({2, 2}).value, model::CellValue::text("007"));
}

TEST(Save, Refusals) {
  struct Case {
    std::string name;
    // Applied to a fresh detached session just before the save, so that each case has one reason
    // to be refused.
    std::function<void(WorkbookSession&)> spoil;
    EngineErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"charts without a source package",
       [](WorkbookSession& s) {
         model::SheetChart chart;
         chart.part = "xl/charts/chart1.xml";
         chart.drawing = "xl/drawings/drawing1.xml";
         s.model.sheets[0].charts.push_back(chart);
       },
       EngineErrorKind::InvalidOperation,
       "charts can only be preserved from a source package, and this workbook has none"},
      {"two sheets of one name", [](WorkbookSession& s) { s.model.sheets[1].name = "one"; },
       EngineErrorKind::InvalidOperation, "duplicate sheet name: one"},
  };
  // In the second case the sheets are named One and one: names that differ only in case count as
  // duplicates, and the message quotes the later sheet's spelling.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = detached({"One", "Two"});
    c.spoil(*s);
    auto saved = save_workbook(*s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, c.kind);
    EXPECT_EQ(engine_error_display(saved.error()), c.message);
  }
}

TEST(Save, RowsInsertedIntoAPartASaveCannotRewriteAreKept) {
  // A row holding a cols and a sheetData of its own: the reader takes the
  // inner cells as the sheet's, which a rewrite of the outer sheetData would
  // leave behind.
  testing::Package pkg = named_sheets({"Sheet1"});
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) +
              "\"><sheetData><row r=\"1\"><cols><col min=\"1\" max=\"2\" width=\"5\"/></cols><sheetData>"
              "<row r=\"2\"><c r=\"B2\"><v>2</v></c></row></sheetData><c r=\"A1\"><v>1</v></c></row></sheetData>"
              "</worksheet>");
  auto opened = bootstrap_session(zip(pkg), true, std::nullopt);
  ASSERT_TRUE(opened) << engine_error_display(opened.error());
  std::unique_ptr<WorkbookSession> s = std::move(opened).value();
  // This save has to succeed first, which shows that the refusals below come from the edits and
  // not from the odd part itself.
  ASSERT_TRUE(save_workbook(*s)) << "unedited, the part goes back as it came";
  // Two rows go in before row 0 of sheet 0, so A1 moves from {0, 0} to {2, 0} and the inner B2
  // from {1, 1} to {3, 1}. That leaves A1 free to take 42.
  ASSERT_TRUE(apply_range_operation(*s, {ops::InsertRows{0, 0, 2}}, std::nullopt));
  ASSERT_TRUE(set_cell(*s, 0, ref("A1"), "42", std::nullopt));
  // The second attempt shows that a refused save neither drops the edits nor lets the next save
  // through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto saved = save_workbook(*s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(engine_error_display(saved.error()),
              "unsupported edit: xl/worksheets/sheet1.xml holds a sheetData or cols inside its sheetData, which a "
              "save cannot rewrite");
    const model::CellMap& cells = s->model.sheets.at(0).cells;
    EXPECT_EQ(cells.at({0, 0}).value, model::CellValue::number(42));
    EXPECT_EQ(cells.at({2, 0}).value, model::CellValue::number(1));
    EXPECT_EQ(cells.at({3, 1}).value, model::CellValue::number(2));
  }
}

}  // namespace
}  // namespace cmx::session
