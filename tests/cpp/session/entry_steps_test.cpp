// Widths, heights, merges, frozen panes and hyperlinks of a plain workbook,
// staged on the live sheet parts: the model, the report and the undo step
// agree with the whole road (a copy of the model, a scratch replica of the
// document), the update is the scratch replica's byte for byte, the document
// projects what the model holds, a refusal changes nothing, and undo and redo
// give both states back.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collab/bootstrap.h"
#include "collab/local_operations.h"
#include "collab/projection.h"
#include "session/model_copies.h"
#include "session/open.h"
#include "session/range_ops.h"
#include "session/sheet_parts_in_place.h"
#include "session/undo_redo.h"
#include "session_test_util.h"

namespace cmx::session {
namespace entry_steps_test {

using testing::Package;
using testing::zip;

// Sheet1: A1 = 1, B1 = A1*2, C1 = TODAY(); column C 20 wide, row 2 30 high,
// A5:B6 merged; and an empty Sheet2.
std::string parts_package() {
  Package pkg = testing::named_sheets({"Sheet1", "Sheet2"});
  // The xml counts from 1 and the operations from 0: column 3 here is column 2 in SetColumnWidth,
  // and row 2 is row 1 in SetRowHeight.
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) +
              "\"><cols><col min=\"3\" max=\"3\" width=\"20\" customWidth=\"1\"/></cols>"
              "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>A1*2</f><v>2</v></c>"
              "<c r=\"C1\"><f>TODAY()</f><v>1</v></c></row><row r=\"2\" ht=\"30\" customHeight=\"1\">"
              "<c r=\"A2\"><v>5</v></c></row></sheetData>"
              "<mergeCells count=\"1\"><mergeCell ref=\"A5:B6\"/></mergeCells></worksheet>");
  return zip(pkg);
}

// Arguments run row, column, row, column, from zero and with both ends included: range_of(4, 0, 5,
// 1) is A5:B6.
model::CellRange range_of(uint32_t r0, uint32_t c0, uint32_t r1, uint32_t c1) {
  return model::CellRange{model::CellRef{r0, c0}, model::CellRef{r1, c1}};
}

// The widths, heights and merges of every sheet of the document agree with
// the model's.
void expect_document_holds(WorkbookSession& s, const std::string& where) {
  // The document may not have been built yet, and decoding reads it, so it is built first. An
  // ASSERT here leaves only this helper; the calling test runs on and is still marked as failed.
  ASSERT_TRUE(ensure_document(s)) << where;
  auto projected = collab::decode_document(s.authority, false);
  ASSERT_TRUE(projected) << projected.error();
  // Must hold before the loop, which uses one index for both lists of sheets.
  ASSERT_EQ(projected->model.sheets.size(), s.model.sheets.size()) << where;
  for (size_t i = 0; i < s.model.sheets.size(); ++i) {
    EXPECT_EQ(projected->model.sheets[i].col_widths, s.model.sheets[i].col_widths) << where << " sheet " << i;
    EXPECT_EQ(projected->model.sheets[i].row_heights, s.model.sheets[i].row_heights) << where << " sheet " << i;
    EXPECT_EQ(projected->model.sheets[i].merges, s.model.sheets[i].merges) << where << " sheet " << i;
    EXPECT_EQ(projected->model.sheets[i].freeze_pane, s.model.sheets[i].freeze_pane) << where << " sheet " << i;
    EXPECT_EQ(projected->model.sheets[i].hyperlinks, s.model.sheets[i].hyperlinks) << where << " sheet " << i;
  }
}

model::SheetHyperlink link_at(uint32_t row, uint32_t col, std::string location) {
  // A link on a single cell. The location is its destination; a link with none is refused, as the
  // refusal test shows.
  model::SheetHyperlink link;
  link.range = range_of(row, col, row, col);
  link.location = std::move(location);
  return link;
}

struct Case {
  const char* name;
  ops::Batch steps;
};

// The case with every kind of step must stay last: another test takes it with back().
std::vector<Case> cases() {
  // Several cases rest on what the workbook already holds. A4:B5 overlaps the merged A5:B6 in row
  // 5 and so displaces it; the width taken away is column C's 20; the height changed is row 2's
  // 30. In the last case A5:B6 is unmerged before A5:D5 is merged over the same row.
  return {
      {"a new width", {ops::SetColumnWidth{0, 5, 30.0}}},
      {"a width taken away", {ops::SetColumnWidth{0, 2, std::nullopt}}},
      {"a new height and one changed", {ops::SetRowHeight{0, 3, 40.0}, ops::SetRowHeight{0, 1, 12.5}}},
      {"a merge over one it displaces", {ops::MergeCells{0, range_of(3, 0, 4, 1)}}},
      {"an unmerge", {ops::UnmergeCells{0, range_of(4, 0, 5, 1)}}},
      {"the same width twice", {ops::SetColumnWidth{0, 7, 10.0}, ops::SetColumnWidth{0, 7, 11.0}}},
      {"a frozen pane", {ops::SetFreezePane{0, model::FreezePane{2, 1, {2, 1}}}}},
      {"hyperlinks on both sheets", {ops::SetHyperlinks{0, {link_at(0, 0, "Sheet2!A1")}},
                                     ops::SetHyperlinks{1, {link_at(1, 1, "Sheet1!B2"), link_at(2, 1, "Sheet1!C3")}}}},
      {"every kind on both sheets",
       {ops::SetColumnWidth{1, 0, 9.0}, ops::MergeCells{1, range_of(2, 2, 3, 3)}, ops::SetRowHeight{0, 0, 30.0},
        ops::UnmergeCells{0, range_of(4, 0, 5, 1)}, ops::MergeCells{0, range_of(4, 0, 4, 3)},
        ops::SetFreezePane{1, model::FreezePane{1, 0, {1, 0}}}, ops::SetHyperlinks{0, {link_at(3, 3, "Sheet2!D4")}}}},
  };
}

TEST(EntrySteps, AgreeWithTheWholeRoadAndUndoWhole) {
  const std::string bytes = parts_package();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Guards the test itself: if the in-place road did not take these steps, the comparison below
    // would set the whole road against itself. A throwaway session keeps the question apart from
    // the one under test.
    ASSERT_TRUE(SheetPartsInPlace::stages_all(testing::open_session(bytes)->model, c.steps));
    auto s = testing::open_session(bytes);
    // Needed before the steps run: without a document they would only be kept for later, and there
    // would be no live parts to compare with the scratch replica.
    ASSERT_TRUE(ensure_document(*s));
    std::vector<std::vector<uint8_t>> updates;
    // Added after the document is built, so the list holds only what the steps send out.
    s->listeners->add([&](ChangeEvent event) { updates.push_back(std::move(event.update)); });
    const model::WorkbookModel before = clone_workbook_model(s->model);
    // Has to run before the real operation, while the authority still holds the old state; its
    // update is the expected value further down.
    auto scratch = collab::dry_run_local_operation(s->authority, c.steps, collab::LocalOrigin::kUser, s->model.styles);
    ASSERT_TRUE(scratch);

    // The whole road: the same steps with one that changes nothing and that
    // only it takes.
    auto whole = testing::open_session(bytes);
    ops::Batch with_rename = c.steps;
    with_rename.push_back(ops::RenameSheet{1, "Sheet2"});
    auto whole_report = apply_range_operation(*whole, with_rename, 1.0);
    ASSERT_TRUE(whole_report && whole_report->applied);

    auto report = apply_range_operation(*s, c.steps, 1.0);
    ASSERT_TRUE(report) << engine_error_display(report.error());
    EXPECT_TRUE(report->applied);
    // The changed cells and cycles must match as well, so a caller cannot tell from the report
    // which road was taken.
    EXPECT_EQ(report->changed, whole_report->changed);
    EXPECT_EQ(report->cycles, whole_report->cycles);
    EXPECT_TRUE(workbook_model_eq(s->model, whole->model));
    // The batch counts as one revision however many operations it holds.
    EXPECT_EQ(s->revision, 1u);
    // One batch sends one update: the last case has seven operations on two sheets and still gives
    // a single entry.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0], scratch->update) << "the update the scratch replica would broadcast";
    expect_document_holds(*s, "after the steps");
    const model::WorkbookModel after = clone_workbook_model(s->model);

    // The second round undoes a step that a redo put back, which shows that redo leaves the
    // history as usable as the first edit did.
    for (int round = 0; round < 2; ++round) {
      auto undone = undo_redo(*s, UndoDirection::Undo, 1.0);
      ASSERT_TRUE(undone && undone->applied);
      EXPECT_TRUE(workbook_model_eq(s->model, before));
      expect_document_holds(*s, "undone");
      auto redone = undo_redo(*s, UndoDirection::Redo, 1.0);
      ASSERT_TRUE(redone && redone->applied);
      EXPECT_TRUE(workbook_model_eq(s->model, after));
      expect_document_holds(*s, "redone");
    }
    // The whole road's undo of the same steps gives the same workbook.
    ASSERT_TRUE(undo_redo(*whole, UndoDirection::Undo, 1.0));
    // The loop ends on a redo, so this session stands where the other one did before its undo, and
    // one undo on each side is a fair comparison.
    ASSERT_TRUE(undo_redo(*s, UndoDirection::Undo, 1.0));
    EXPECT_TRUE(workbook_model_eq(s->model, whole->model));
  }
}

// SUBTOTAL 109 leaves hidden rows out: a height that hides or shows a row,
// and its undo and redo, recalculate it; one that does neither changes none.
TEST(EntrySteps, RowsShownOrHiddenRecalculateTheVisibleTotals) {
  // The values 1, 2 and 4 add up differently for every choice of rows, so the total alone tells
  // which rows were counted.
  Package pkg = testing::named_sheets({"Sheet1"});
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) +
              "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>SUBTOTAL(109,A1:A3)</f>"
              "<v>7</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row><row r=\"3\"><c r=\"A3\"><v>4</v>"
              "</c></row></sheetData></worksheet>");
  auto s = testing::open_session(zip(pkg));
  const auto total = [&] { return s->model.sheets[0].cells.at(model::CellKey{0, 1}).value.as_number(); };
  // The file stores 7 for B1 as well, so this only fixes the starting point; the first proof of a
  // recalculation is the drop to 5.
  ASSERT_EQ(total(), 7.0);
  struct Step {
    const char* name;
    // Held as a callable so that the operation runs in the loop and not while the table is being
    // built.
    std::function<Result<EditReport, EngineError>()> take;
    double expected;
  };
  // Each step starts from the state the one before it left, so the order matters. Height 0 on row
  // 2 hides A2: 7 - 2 = 5. The next step sizes row 3, which stays visible, so the total holds. Two
  // undos take back the height and then the hiding, giving 7; one redo brings back only the
  // hiding, giving 5. Removing row 2's height shows it again.
  const std::vector<Step> steps = {
      {"hide row 2", [&] { return apply_range_operation(*s, {ops::SetRowHeight{0, 1, 0.0}}, 1.0); }, 5.0},
      {"a new height for the hidden row", [&] { return apply_range_operation(*s, {ops::SetRowHeight{0, 2, 20.0}}, 1.0); }, 5.0},
      {"undo the height", [&] { return undo_redo(*s, UndoDirection::Undo, 1.0); }, 5.0},
      {"undo the hiding", [&] { return undo_redo(*s, UndoDirection::Undo, 1.0); }, 7.0},
      {"redo the hiding", [&] { return undo_redo(*s, UndoDirection::Redo, 1.0); }, 5.0},
      {"show it again", [&] { return apply_range_operation(*s, {ops::SetRowHeight{0, 1, std::nullopt}}, 1.0); }, 7.0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto report = step.take();
    // Applied is required even where the total stays at 5, so a step that did nothing cannot pass
    // for one that rightly changed no total.
    ASSERT_TRUE(report && report->applied);
    EXPECT_EQ(total(), step.expected);
  }
}

TEST(EntrySteps, KeptForADocumentNotYetBuilt) {
  const std::string bytes = parts_package();
  auto s = testing::open_session(bytes);
  // Copied, because cases() returns a temporary and a reference into it would dangle after this
  // line.
  const Case every = cases().back();
  auto report = apply_range_operation(*s, every.steps, 1.0);
  ASSERT_TRUE(report && report->applied);
  // Has to be checked before the helper below, which builds the document itself.
  EXPECT_EQ(s->authority.doc, nullptr) << "the steps wait for the document";
  const model::WorkbookModel after = clone_workbook_model(s->model);
  expect_document_holds(*s, "built with the steps replayed");
  // The step was taken before the document existed, yet its undo must reach the document built
  // since.
  ASSERT_TRUE(undo_redo(*s, UndoDirection::Undo, 1.0));
  expect_document_holds(*s, "undone");
  ASSERT_TRUE(undo_redo(*s, UndoDirection::Redo, 1.0));
  EXPECT_TRUE(workbook_model_eq(s->model, after));
}

TEST(EntrySteps, ARefusalOrNoChangeLeavesEverythingAsItWas) {
  struct Refusal {
    const char* name;
    ops::Batch steps;
    std::optional<std::string> message;  // none: nothing to change
  };
  // The refused batches open with a step that is valid alone, so anything applied before the bad
  // one would show up. The last two entries succeed without changing anything: A5:B6 is merged
  // already, and column C goes from 20 to 11 and back to 20, which is judged by the end result.
  const std::vector<Refusal> refusals = {
      {"a width out of bounds after a good one",
       {ops::SetColumnWidth{0, 1, 10.0}, ops::SetColumnWidth{0, 2, 300.0}},
       "column width must be between 0 and 255"},
      {"a merge on a sheet that is not there after a good one",
       {ops::MergeCells{0, range_of(0, 5, 1, 6)}, ops::MergeCells{5, range_of(0, 0, 1, 1)}},
       "sheet 5 out of range"},
      {"an inverted unmerge after a height",
       {ops::SetRowHeight{0, 9, 20.0}, ops::UnmergeCells{0, range_of(3, 0, 1, 0)}},
       "range start must be above and left of range end"},
      {"a hyperlink without a destination after a pane",
       {ops::SetFreezePane{0, model::FreezePane{1, 0, {1, 0}}}, ops::SetHyperlinks{0, {model::SheetHyperlink{}}}},
       "hyperlink must have a destination"},
      {"a merge already there", {ops::MergeCells{0, range_of(4, 0, 5, 1)}}, std::nullopt},
      {"a width set and put back", {ops::SetColumnWidth{0, 2, 11.0}, ops::SetColumnWidth{0, 2, 20.0}}, std::nullopt},
  };
  const std::string bytes = parts_package();
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto s = testing::open_session(bytes);
    // Built before the steps so that there is an encoded state to compare with afterwards.
    ASSERT_TRUE(ensure_document(*s));
    const model::WorkbookModel before = clone_workbook_model(s->model);
    const std::vector<uint8_t> state = collab::encode_document_state(*s->authority.doc);
    auto report = apply_range_operation(*s, r.steps, 1.0);
    if (r.message) {
      ASSERT_FALSE(report);
      EXPECT_EQ(engine_error_display(report.error()), *r.message);
    } else {
      ASSERT_TRUE(report);
      // Nothing to change is a success that reports applied as false, not an error.
      EXPECT_FALSE(report->applied);
    }
    EXPECT_TRUE(workbook_model_eq(s->model, before));
    // Compares the whole encoded state, so even an edit that was made and then reversed inside the
    // document would be noticed if it left a trace there.
    EXPECT_EQ(collab::encode_document_state(*s->authority.doc), state);
    EXPECT_EQ(s->revision, 0u);
    // Neither a refusal nor an empty change may leave an undo step, or the user's next undo would
    // appear to do nothing.
    EXPECT_TRUE(s->local_history.undo_stack.empty());
  }
}

}  // namespace entry_steps_test
}  // namespace cmx::session
