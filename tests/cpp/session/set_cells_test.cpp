// Setting cells: what applies and what does not, the report, the histories,
// the document kept in step, and refusals that leave everything as it was.
#include <gtest/gtest.h>

#include "collab/projection.h"
#include "session/local_commit.h"
#include "session/model_copies.h"
#include "session/open.h"
#include "session/set_cells.h"
#include "session_test_util.h"

namespace cmx::session {
namespace set_cells_test {

using testing::Package;
using testing::zip;

constexpr std::string_view kMainNs = reader::testing::kMainNs;

// Sheet1: A1 = 1, B1 = A1*2 (cached 2), C1 = B1+1 (cached 3), A2 = 5.
std::string formula_package() {
  Package pkg = Package::basic();
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + std::string(kMainNs) +
              "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>A1*2</f><v>2</v></c>"
              "<c r=\"C1\"><f>B1+1</f><v>3</v></c></row><row r=\"2\"><c r=\"A2\"><v>5</v></c></row>"
              "</sheetData></worksheet>");
  return zip(pkg);
}

// With a client id the session is collaborative and keeps its undo steps with the document;
// without one they go to the local history.
std::unique_ptr<WorkbookSession> open(const std::string& bytes, std::optional<uint64_t> client = std::nullopt) {
  return testing::open_session(bytes, client);
}

model::CellRef ref(std::string_view a1) { return model::parse_cell_ref(a1).value(); }

// Keeps the order of the report but drops the sheet of each address, so it suits only workbooks
// where the sheet is not in question.
std::vector<std::string> texts(const std::vector<model::CellAddress>& cells) {
  std::vector<std::string> out;
  for (const model::CellAddress& cell : cells) out.push_back(model::format_cell_ref(cell.cell));
  return out;
}

// The session's document, built first when opening deferred it.
const crdt::Doc& document_of(const WorkbookSession& s) {
  // Must run before the document is read, since opening may have put off building it. It works
  // through a const session, so even a check that only reads can cause the build.
  ensure_document(s).value();
  return *s.authority.doc;
}

// Everything a refused edit must leave alone.
struct Snapshot {
  // A separate clone, so that later edits to the session cannot reach the copy they are compared
  // with.
  model::WorkbookModel model;
  // The document is compared by its encoded state vector, not cell by cell;
  // expect_document_matches does the comparison of contents.
  std::vector<uint8_t> state_vector;
  size_t undo = 0;
  size_t redo = 0;
  size_t source_undo = 0;
  uint64_t revision = 0;
  size_t last_changed = 0;

  // Taking a snapshot builds a deferred document, so the state vector on both sides of a
  // comparison comes from a built one. Take it after the setup edits and right before the call
  // under test.
  explicit Snapshot(const WorkbookSession& s)
      : model(clone_workbook_model(s.model)),
        state_vector(document_of(s).encode_state_vector()),
        undo(s.local_history.undo_stack.size()),
        redo(s.local_history.redo_stack.size()),
        source_undo(s.source_undo.size()),
        revision(s.revision),
        last_changed(s.last_calculation.changed) {}

  // Uses EXPECT throughout, so one run reports everything that moved. The histories are compared
  // by length only, and the last calculation by its count of changed cells.
  void expect_same(const WorkbookSession& s) const {
    EXPECT_TRUE(workbook_model_eq(model, s.model));
    EXPECT_EQ(state_vector, document_of(s).encode_state_vector());
    EXPECT_EQ(undo, s.local_history.undo_stack.size());
    EXPECT_EQ(redo, s.local_history.redo_stack.size());
    EXPECT_EQ(source_undo, s.source_undo.size());
    EXPECT_EQ(revision, s.revision);
    EXPECT_EQ(last_changed, s.last_calculation.changed);
  }
};

// The document, projected, holds the same cells as the model.
void expect_document_matches(const WorkbookSession& s) {
  // The document is projected back into a model and set against the live one, which catches an
  // edit that reached only one of the two.
  ensure_document(s).value();
  auto projected = collab::decode_document(s.authority, false);
  // A failed ASSERT here leaves only this helper; the calling test goes on with its next
  // statement.
  ASSERT_TRUE(projected) << projected.error();
  ASSERT_EQ(projected->model.sheets.size(), s.model.sheets.size());
  for (size_t i = 0; i < s.model.sheets.size(); ++i) {
    const model::CellMap& live = s.model.sheets[i].cells;
    const model::CellMap& doc = projected->model.sheets[i].cells;
    // Equal counts together with the lookups below mean that neither side holds a cell the other
    // lacks.
    ASSERT_EQ(doc.size(), live.size());
    for (const auto& [key, cell] : live) {
      const auto found = doc.find(key);
      ASSERT_NE(found, doc.end());
      EXPECT_EQ(found->second.formula, cell.formula);
      // For a formula cell only the formula has to agree; the calculated result is not compared
      // with what the document holds.
      if (!cell.formula) {
        EXPECT_EQ(found->second.value, cell.value);
      }
    }
  }
}

// The first call must move everything an edit touches: model, revision, one event, both undo
// stacks and the document. The same text set again must move none of them.
TEST(SetCell, AppliesOnceThenReportsNothing) {
  auto s = open(formula_package());
  std::vector<ChangeEvent> events;
  s->listeners->add([&](ChangeEvent e) { events.push_back(std::move(e)); });
  auto first = set_cell(*s, 0, ref("D4"), "5", std::nullopt);
  ASSERT_TRUE(first) << engine_error_display(first.error());
  EXPECT_TRUE(first->applied);
  EXPECT_EQ(s->revision, 1u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, ChangeSource::Local);
  // An update of two zero bytes counts as empty, so a longer one shows that the event carries a
  // change.
  EXPECT_GT(events[0].update.size(), 2u);
  EXPECT_EQ(s->model.sheets[0].cells.at({3, 3}).value, model::CellValue::number(5));
  EXPECT_EQ(s->local_history.undo_stack.size(), 1u);
  EXPECT_EQ(s->source_undo.size(), 1u);
  EXPECT_TRUE(s->calculated);
  expect_document_matches(*s);

  // Taken after the first edit, so the repeat is held to revision 1 and one undo step, not to the
  // state at opening.
  const Snapshot before(*s);
  auto again = set_cell(*s, 0, ref("D4"), "5", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->applied);
  EXPECT_TRUE(again->changed.empty() && again->cycles.empty() && again->limited.empty());
  before.expect_same(*s);
  EXPECT_EQ(events.size(), 1u);
}

// A1 = 10 gives B1 = 10*2 = 20 and C1 = 20+1 = 21. The report names those two and leaves out A1,
// which the caller set.
TEST(SetCell, ReportsDependentsButNotTheEditedCell) {
  auto s = open(formula_package());
  auto report = set_cell(*s, 0, ref("A1"), "10", std::nullopt);
  ASSERT_TRUE(report) << engine_error_display(report.error());
  EXPECT_EQ(texts(report->changed), (std::vector<std::string>{"B1", "C1"}));
  EXPECT_EQ(s->model.sheets[0].cells.at({0, 1}).value, model::CellValue::number(20));
  EXPECT_EQ(s->model.sheets[0].cells.at({0, 2}).value, model::CellValue::number(21));

  // A cell's own formula typed again changes nothing and makes no undo step.
  const size_t steps = s->local_history.undo_stack.size();
  auto retyped = set_cell(*s, 0, ref("B1"), "=A1*2", std::nullopt);
  ASSERT_TRUE(retyped);
  EXPECT_FALSE(retyped->applied);
  EXPECT_EQ(s->model.sheets[0].cells.at({0, 1}).value, model::CellValue::number(20));
  EXPECT_EQ(s->local_history.undo_stack.size(), steps);

  // A new formula over a range is registered and recalculated at once.
  auto sum = set_cell(*s, 0, ref("E1"), "=SUM(A1:A2)", std::nullopt);
  // A1 is 10 by now and A2 is still 5, so the sum is 15.
  ASSERT_TRUE(sum);
  EXPECT_EQ(s->model.sheets[0].cells.at({0, 4}).value, model::CellValue::number(15));
  // This edit shows that E1 was registered as a reader of the whole range: A2 = 7 makes it 10+7 =
  // 17. B1 and C1 do not depend on A2, so only E1 is reported.
  auto feed = set_cell(*s, 0, ref("A2"), "7", std::nullopt);
  ASSERT_TRUE(feed);
  EXPECT_EQ(texts(feed->changed), (std::vector<std::string>{"E1"}));
  EXPECT_EQ(s->model.sheets[0].cells.at({0, 4}).value, model::CellValue::number(17));
  expect_document_matches(*s);
}

// Empty text on a cell must take its entry out of the map, not leave an empty cell there, and the
// document must lose it too.
TEST(SetCell, ClearingAPlainCellRemovesIt) {
  auto s = open(formula_package());
  ASSERT_TRUE(set_cell(*s, 0, ref("A2"), "", std::nullopt));
  EXPECT_FALSE(s->model.sheets[0].cells.contains({1, 0}));
  expect_document_matches(*s);
}

TEST(SetCell, RefusalsLeaveEverythingAsItWas) {
  auto s = open(formula_package());
  // An edit made beforehand gives the session an undo step and a revision, so a refusal that
  // cleared or rolled back either would show in the snapshot.
  ASSERT_TRUE(set_cell(*s, 0, ref("A1"), "3", std::nullopt));
  struct Case {
    std::string name;
    uint32_t sheet;
    model::CellRef cell;
    std::string text;
    EngineErrorKind kind;
    std::string message;
  };
  // Each value lies just past its limit. Indexes count from zero, so MAX_ROWS and MAX_COLS are the
  // first row and column off the grid, and 32768 characters is one more than allowed. An empty
  // message means that only the kind is checked.
  const Case cases[] = {
      {"sheet past the end", 1, ref("A1"), "1", EngineErrorKind::SheetOutOfRange, "sheet 1 out of range"},
      {"row past the grid", 0, model::CellRef{model::MAX_ROWS, 0}, "1", EngineErrorKind::CellOutOfRange, ""},
      {"column past the grid", 0, model::CellRef{0, model::MAX_COLS}, "1", EngineErrorKind::CellOutOfRange, ""},
      {"text too long", 0, ref("A1"), std::string(32768, 'x'), EngineErrorKind::InvalidOperation,
       "cell text exceeds the 32,767-character length limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a failure is pinned to the refusal that caused it.
    const Snapshot before(*s);
    auto refused = set_cell(*s, c.sheet, c.cell, c.text, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(engine_error_display(refused.error()), c.message);
    }
    before.expect_same(*s);
  }
}

TEST(SetCell, OnlyWorksheetsAreEditable) {
  Package pkg = Package::basic();
  // The second sheet is related to the workbook as a chartsheet. It still takes index 1 in the
  // model's sheet list, so the refusal is about its kind and not about a missing index.
  pkg.set("xl/workbook.xml", reader::testing::workbook_part("<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
                                                            "<sheet name=\"Chart\" sheetId=\"2\" r:id=\"rId2\"/>"));
  pkg.set("xl/_rels/workbook.xml.rels",
          reader::testing::rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                      {"rId2", "chartsheet", "chartsheets/sheet1.xml", ""}}));
  pkg.set("xl/chartsheets/sheet1.xml", "<chartsheet xmlns=\"" + std::string(kMainNs) + "\"/>");
  auto s = open(zip(pkg));
  ASSERT_EQ(s->model.sheets.size(), 2u);
  const Snapshot before(*s);
  auto refused = set_cell(*s, 1, ref("A1"), "1", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(engine_error_display(refused.error()), "sheet \"Chart\" is not an editable worksheet");
  auto many = set_many_cells(*s, 1, {{ref("A1"), "1"}}, std::nullopt);
  ASSERT_FALSE(many);
  EXPECT_EQ(engine_error_display(many.error()), "sheet \"Chart\" is not an editable worksheet");
  // An empty list is answered before the sheet is looked at.
  auto empty = set_many_cells(*s, 1, {}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->applied);
  before.expect_same(*s);
  // The refusals belong to the chart sheet alone: the worksheet beside it still takes an edit.
  EXPECT_TRUE(set_cell(*s, 0, ref("A1"), "1", std::nullopt));
}

TEST(SetMany, OneUndoEntryForTheWholeList) {
  auto s = open(formula_package());
  std::vector<ChangeEvent> events;
  s->listeners->add([&](ChangeEvent e) { events.push_back(std::move(e)); });
  // A1 is listed twice and the later text wins, so D1 = A1+A2 = 2+5 = 7. B1 and C1 are reported
  // because they follow A1; D1 changed as well, but is left out as one of the edited cells.
  auto report = set_many_cells(*s, 0, {{ref("A1"), "1"}, {ref("A1"), "2"}, {ref("D1"), "=A1+A2"}}, std::nullopt);
  ASSERT_TRUE(report) << engine_error_display(report.error());
  EXPECT_TRUE(report->applied);
  EXPECT_EQ(s->model.sheets[0].cells.at({0, 0}).value, model::CellValue::number(2));
  EXPECT_EQ(s->model.sheets[0].cells.at({0, 3}).value, model::CellValue::number(7));
  EXPECT_EQ(texts(report->changed), (std::vector<std::string>{"B1", "C1"}));
  EXPECT_EQ(s->revision, 1u);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(s->local_history.undo_stack.size(), 1u);
  EXPECT_EQ(s->source_undo.size(), 1u);
  expect_document_matches(*s);

  // Applying the one entry restores A1 as it was before the call.
  model::WorkbookModel undone = clone_workbook_model(s->model);
  // The stack holds batches that reverse an edit, and this one is applied to a clone so that the
  // session stays as it is. A1 must return to 1, its value before the call and not the value of
  // the first edit in the list, and D1 must be gone.
  ASSERT_TRUE(ops::apply_batch(undone, s->local_history.undo_stack.back()));
  EXPECT_EQ(undone.sheets[0].cells.at({0, 0}).value, model::CellValue::number(1));
  EXPECT_FALSE(undone.sheets[0].cells.contains({0, 3}));
}

// A2 starts as 5, so x followed by 5 ends where it began. Whether a list applies is judged by its
// net effect, and this one leaves no revision, undo step or trace in the document.
TEST(SetMany, WrittenAndWrittenBackAppliesNothing) {
  auto s = open(formula_package());
  const Snapshot before(*s);
  auto report = set_many_cells(*s, 0, {{ref("A2"), "x"}, {ref("A2"), "5"}}, std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->applied);
  before.expect_same(*s);
}

// In each case the edits before the bad one would be accepted alone, so a list applied edit by
// edit would leave A1 = 7 behind.
TEST(SetMany, ARefusalAnywhereAppliesNone) {
  auto s = open(formula_package());
  struct Case {
    std::string name;
    std::vector<CellEdit> edits;
    EngineErrorKind kind;
  };
  const Case cases[] = {
      {"last edit too long", {{ref("A1"), "7"}, {ref("D1"), "x"}, {ref("E1"), std::string(40000, 'y')}},
       EngineErrorKind::InvalidOperation},
      {"cell off the grid", {{ref("A1"), "7"}, {model::CellRef{0, model::MAX_COLS}, "1"}},
       EngineErrorKind::CellOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot before(*s);
    auto refused = set_many_cells(*s, 0, c.edits, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    before.expect_same(*s);
  }
  // Index 3 is past the end of a workbook with one sheet, which refuses the list as a whole.
  auto out_of_range = set_many_cells(*s, 3, {{ref("A1"), "1"}}, std::nullopt);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().kind, EngineErrorKind::SheetOutOfRange);
}

// Unlike set_cell, this call takes finished cells and does not read their text, so =A1*3 is stored
// as text with no formula.
TEST(SetContents, ContentsAreStoredAsGivenInOneStep) {
  struct Case {
    std::string name;
    std::optional<uint64_t> client;
  };
  // Plain and collaborative sessions keep their edits in different histories, so the same list is
  // run through both and must give the same cells and report.
  const Case cases[] = {{"plain workbook", std::nullopt}, {"replica", 78}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open(formula_package(), c.client);
    // A text that reads as a formula or a number stays text; the formula over A1 follows the new number.
    const std::vector<ContentEdit> edits{
        {ref("A1"), model::SheetCell(model::CellValue::number(10), {}, {})},
        {ref("D1"), model::SheetCell(model::CellValue::text("=A1*3"), {}, {})},
        {ref("E1"), model::SheetCell(model::CellValue::text("007"), {}, {})},
        {ref("A2"), model::SheetCell()},
    };
    auto report = set_cell_contents(*s, 0, edits, std::nullopt);
    ASSERT_TRUE(report) << engine_error_display(report.error());
    EXPECT_TRUE(report->applied);
    const model::CellMap& cells = s->model.sheets[0].cells;
    EXPECT_EQ(cells.at({0, 3}).value, model::CellValue::text("=A1*3"));
    EXPECT_FALSE(cells.at({0, 3}).formula);
    EXPECT_EQ(cells.at({0, 4}).value, model::CellValue::text("007"));
    // The default-made cell in the list clears A2, which removes its entry just as empty text does
    // in set_cell.
    EXPECT_FALSE(cells.contains({1, 0}));
    EXPECT_EQ(cells.at({0, 1}).value, model::CellValue::number(20));
    // A1 = 10 gives B1 = 20 and C1 = 21. Clearing A2 adds nothing to the report, as no formula
    // here reads it.
    EXPECT_EQ(texts(report->changed), (std::vector<std::string>{"B1", "C1"}));
    expect_document_matches(*s);
  }
}

TEST(SetContents, ARefusalAppliesNone) {
  auto s = open(formula_package());
  const Snapshot before(*s);
  // The edit to A1 is valid and comes first, so the snapshot would show it if the list were
  // applied before every text had been checked.
  auto refused = set_cell_contents(
      *s, 0,
      {{ref("A1"), model::SheetCell(model::CellValue::number(7), {}, {})},
       {ref("B2"), model::SheetCell(model::CellValue::text(std::string(40000, 'y')), {}, {})}},
      std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(engine_error_display(refused.error()), "cell text exceeds the 32,767-character length limit");
  before.expect_same(*s);
}

// In a collaborative session each call adds one step to the document's own history, while the
// local undo stack and source_undo stay empty. Code that looks for undo steps has to pick the
// history by the kind of session.
TEST(SetCell, CollaborativeEditIsOneDocumentUndoStep) {
  auto s = open(formula_package(), 77);
  ASSERT_TRUE(s->collaborative());
  std::vector<ChangeEvent> events;
  s->listeners->add([&](ChangeEvent e) { events.push_back(std::move(e)); });
  auto one = set_cell(*s, 0, ref("A1"), "4", std::nullopt);
  ASSERT_TRUE(one) << engine_error_display(one.error());
  EXPECT_EQ(texts(one->changed), (std::vector<std::string>{"B1", "C1"}));
  EXPECT_EQ(s->model.sheets[0].cells.at({0, 1}).value, model::CellValue::number(8));
  auto many = set_many_cells(*s, 0, {{ref("A2"), "6"}, {ref("B2"), "=A2*A1"}}, std::nullopt);
  ASSERT_TRUE(many) << engine_error_display(many.error());
  // A2 is 6 and A1 is 4 from the call before, so B2 is 24. The formula sees the A2 set in the same
  // list, not the old 5.
  EXPECT_EQ(s->model.sheets[0].cells.at({1, 1}).value, model::CellValue::number(24));
  EXPECT_EQ(s->authority.history.undo.size(), 2u);
  EXPECT_TRUE(s->local_history.undo_stack.empty());
  EXPECT_TRUE(s->source_undo.empty());
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(s->revision, 2u);
  expect_document_matches(*s);
}

TEST(LocalCommit, EmptyUpdateStillCountsARevision) {
  auto s = open(formula_package());
  int calls = 0;
  s->listeners->add([&](ChangeEvent) { ++calls; });
  // Called with no edit before it, so there is nothing to send: the revision still goes up by one,
  // but the listeners are not called.
  finish_local_commit(*s, std::nullopt);
  EXPECT_EQ(s->revision, 1u);
  EXPECT_EQ(calls, 0);
  // Exactly two zero bytes count as an empty update. Three do not, so the test is on the whole
  // content and not just on its first bytes.
  EXPECT_TRUE(is_empty_update(std::vector<uint8_t>{0, 0}));
  EXPECT_FALSE(is_empty_update(std::vector<uint8_t>{0, 0, 0}));
}

}  // namespace set_cells_test
}  // namespace cmx::session
