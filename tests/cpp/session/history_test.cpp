// Undo and redo over long random runs of cell, style, number-format,
// structural and proposal edits, each state checked against the same edits
// replayed on a freshly opened workbook; a refused undo step changes neither
// the document nor the model; a collaborative undo takes back only the local
// change; an undo no listener hears bounds the document's size as one a
// listener hears does.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "collab/bootstrap.h"
#include "collab/cell_writes.h"
#include "collab/local_operations.h"
#include "collab/projection.h"
#include "model/array_cover.h"
#include "model/display_text.h"
#include "session/model_copies.h"
#include "session/open.h"
#include "session/proposals.h"
#include "session/range_ops.h"
#include "session/set_cells.h"
#include "session/undo_redo.h"
#include "session_test_util.h"

namespace cmx::session {
namespace {

using testing::Package;
using testing::zip;

// Sheet1: A1 = 1, B1 = A1*2, C1 = B1+1, F1 = 3, A2 = 5, F2 = 4; and an empty
// Sheet2. Typed formulas read only column F onwards, so no edit makes a
// cycle (whose values a full and an incremental pass may settle apart).
std::string history_package() {
  Package pkg = testing::named_sheets({"Sheet1", "Sheet2"});
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) +
              "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>A1*2</f><v>2</v></c>"
              "<c r=\"C1\"><f>B1+1</f><v>3</v></c><c r=\"F1\"><v>3</v></c></row><row r=\"2\"><c r=\"A2\"><v>5</v></c>"
              "<c r=\"F2\"><v>4</v></c></row>"
              "</sheetData></worksheet>");
  return zip(pkg);
}

std::unique_ptr<WorkbookSession> open(const std::string& bytes, std::optional<uint64_t> client = std::nullopt) {
  return testing::open_session(bytes, client);
}

model::CellRange range_of(uint32_t r0, uint32_t c0, uint32_t r1, uint32_t c1) {
  return model::CellRange{model::CellRef{r0, c0}, model::CellRef{r1, c1}};
}

// One user action, replayable on any session.
struct Action {
  int kind = 0;
  uint32_t row = 0;
  uint32_t col = 0;
  uint32_t row2 = 0;
  uint32_t col2 = 0;
  std::string text;
  bool flag = false;
};

Result<EditReport, EngineError> perform(WorkbookSession& s, const Action& a) {
  switch (a.kind) {
    case 0:
      return set_cell(s, 0, model::CellRef{a.row, a.col}, a.text, 1.0);
    case 1:
      return set_many_cells(s, 0, {{model::CellRef{a.row, a.col}, a.text}, {model::CellRef{a.row2, a.col2}, "=F2+1"}},
                            1.0);
    case 2: {
      model::StylePatch patch;
      patch.bold = a.flag;
      if (!a.flag) patch.fill_color = "#ff0000";
      return apply_range_operation(s, {ops::PatchStyle{0, range_of(a.row, a.col, a.row2, a.col2), patch}}, 1.0);
    }
    case 3: {
      const auto kind = a.flag ? model::NumberFormatMutationKind::Percent : model::NumberFormatMutationKind::Custom;
      return apply_range_operation(
          s, {ops::SetNumberFormat{0, range_of(a.row, a.col, a.row2, a.col2), model::NumberFormatMutation{kind, "0.0"}}}, 1.0);
    }
    case 4:
      if (a.flag) return apply_range_operation(s, {ops::InsertRows{0, a.row, 1}}, 1.0);
      return apply_range_operation(s, {ops::DeleteRows{0, a.row, 1}}, 1.0);
    case 5:
      if (a.flag) return apply_range_operation(s, {ops::InsertColumns{0, a.col, 1}}, 1.0);
      return apply_range_operation(s, {ops::DeleteColumns{0, a.col, 1}}, 1.0);
    default: {
      auto staged = propose(s, "bot", {{0, model::CellRef{a.row, a.col}, a.text}}, std::nullopt, 1.0);
      if (!staged) return unexpected(staged.error());
      return accept_proposal(s, staged->id, false, 1.0);
    }
  }
}

Action random_action(std::mt19937& rng) {
  static const char* const inputs[] = {"7", "=F1+F2", "hello", "", "=SUM(F1:F3)", "2.5", "=F2*2", "TRUE"};
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  Action a;
  a.kind = static_cast<int>(pick(7));
  a.row = pick(4);
  a.col = pick(4);
  a.row2 = a.row + pick(2);
  a.col2 = a.col + pick(2);
  a.text = inputs[pick(8)];
  a.flag = pick(2) == 0;
  return a;
}

// Stored content and how it looks, style indexes resolved.
// The document keeps no calculated results: `with_results` false compares
// formula cells by their text only.
void expect_same_workbook(const model::WorkbookModel& live, const model::WorkbookModel& replay, const std::string& where,
                          bool with_results = true) {
  ASSERT_EQ(live.sheets.size(), replay.sheets.size()) << where;
  for (size_t i = 0; i < live.sheets.size(); ++i) {
    const model::CellMap& a = live.sheets[i].cells;
    const model::CellMap& b = replay.sheets[i].cells;
    ASSERT_EQ(a.size(), b.size()) << where;
    for (const auto& [key, cell] : a) {
      const auto found = b.find(key);
      ASSERT_NE(found, b.end()) << where << " row " << key.row << " col " << key.col;
      const model::SheetCell& other = found->second;
      EXPECT_EQ(cell.formula, other.formula) << where;
      if (cell.formula && !with_results) continue;
      EXPECT_EQ(cell.value, other.value) << where << " row " << key.row << " col " << key.col;
      EXPECT_EQ(model::cell_display_text(live.styles, live.date_system, cell),
                model::cell_display_text(replay.styles, replay.date_system, other))
          << where;
      EXPECT_EQ(model::cell_format_code(live.styles, cell.style), model::cell_format_code(replay.styles, other.style))
          << where;
      const auto font = [](const model::WorkbookModel& w, const model::SheetCell& c) -> std::optional<bool> {
        if (!c.style || !w.styles.cell_xfs[*c.style].font) return std::nullopt;
        return w.styles.fonts[*w.styles.cell_xfs[*c.style].font].bold;
      };
      EXPECT_EQ(font(live, cell), font(replay, other)) << where;
      const auto fill = [](const model::WorkbookModel& w, const model::SheetCell& c) -> std::optional<uint32_t> {
        return c.style ? w.styles.cell_xfs[*c.style].fill : std::nullopt;
      };
      EXPECT_EQ(fill(live, cell).has_value(), fill(replay, other).has_value()) << where;
    }
  }
}

TEST(UndoRedo, RandomRunsMatchAReplayFromScratch) {
  const std::string bytes = history_package();
  for (const uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    auto live = open(bytes);
    std::vector<Action> done;
    std::vector<Action> undone;
    for (int step = 0; step < 60; ++step) {
      const uint32_t roll = rng() % 10;
      std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (roll < 3 || roll == 3) {
        const bool undo = roll < 3;
        auto report = undo_redo(*live, undo ? UndoDirection::Undo : UndoDirection::Redo, 1.0);
        ASSERT_TRUE(report) << engine_error_display(report.error());
        std::vector<Action>& from = undo ? done : undone;
        std::vector<Action>& to = undo ? undone : done;
        EXPECT_EQ(report->applied, !from.empty()) << where;
        if (!from.empty()) {
          to.push_back(from.back());
          from.pop_back();
        }
        where += undo ? " undo" : " redo";
      } else {
        const Action action = random_action(rng);
        auto report = perform(*live, action);
        if (!report) continue;  // refused edits change nothing, which the replay also checks
        if (report->applied) {
          done.push_back(action);
          undone.clear();
        }
        where += " action " + std::to_string(action.kind);
      }
      EXPECT_EQ(live->local_history.undo_stack.size(), done.size()) << where;
      EXPECT_EQ(live->local_history.redo_stack.size(), undone.size()) << where;
      auto replay = open(bytes);
      for (const Action& action : done) {
        auto replayed = perform(*replay, action);
        ASSERT_TRUE(replayed && replayed->applied) << where;
      }
      expect_same_workbook(live->model, replay->model, where);
      // The document written by every step and undo (or built from the writes
      // it was left to replay) projects to the same cells.
      ASSERT_TRUE(ensure_document(*live)) << where;
      auto projected = collab::decode_document(live->authority, false);
      ASSERT_TRUE(projected) << projected.error();
      expect_same_workbook(live->model, projected->model, where + " document", false);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Sheet1 as history_package's, with arrays beside the inputs: a legacy
// array C1:C3 = A1:A3*2, a dynamic array E1:E3 = A1:A3+F1, and a dynamic
// array H1 = A1:A3 whose spill a value in H3 blocks; G1 reads both arrays'
// output. The file caches the anchors' values only, so that the document
// holds no output that a recalculation has since changed.
std::string arrays_package() {
  Package pkg = testing::named_sheets({"Sheet1", "Sheet2"});
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) +
              "\"><sheetData>"
              "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"C1\"><f t=\"array\" ref=\"C1:C3\">A1:A3*2</f><v>2</v></c>"
              "<c r=\"E1\" cm=\"1\"><f t=\"array\" ref=\"E1:E3\">A1:A3+F1</f><v>4</v></c><c r=\"F1\"><v>3</v></c>"
              "<c r=\"G1\"><f>SUM(E1:E3)+C2</f><v>19</v></c>"
              "<c r=\"H1\" cm=\"1\"><f t=\"array\" ref=\"H1\">A1:A3</f><e>#SPILL!</e></c></row>"
              "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"F2\"><v>4</v></c></row>"
              "<row r=\"3\"><c r=\"A3\"><v>3</v></c><c r=\"H3\"><v>9</v></c></row>"
              "</sheetData></worksheet>");
  return zip(pkg);
}

std::string where_of(const Action& a) {
  return " action " + std::to_string(a.kind) + " " + std::to_string(a.row) + "," + std::to_string(a.col) + " " +
         std::to_string(a.row2) + "," + std::to_string(a.col2) + " " + a.text;
}

// The cells of a report, but those an array of `arrays` fills past its
// anchor when `arrays` is given.
std::vector<std::pair<uint32_t, uint32_t>> reported_cells(const EditReport& report,
                                                          const model::WorkbookModel* arrays) {
  std::vector<std::pair<uint32_t, uint32_t>> cells;
  for (const model::CellAddress& at : report.changed) {
    if (arrays != nullptr) {
      const model::ArrayCover cover(arrays->sheets[at.sheet]);
      const auto covering = cover.at(at.cell.row, at.cell.col);
      if (covering && covering->first != model::CellKey{at.cell.row, at.cell.col}) continue;
    }
    cells.emplace_back(at.cell.row, at.cell.col);
  }
  return cells;
}

// `outputs_of`: the cells an array fills past its anchor are left out, whose
// recalculated values a replica lists only where its document lacks them.
void expect_same_reports(const EditReport& ours, const EditReport& theirs, const std::string& where,
                         const model::WorkbookModel* outputs_of = nullptr) {
  EXPECT_EQ(ours.applied, theirs.applied) << where;
  EXPECT_EQ(reported_cells(ours, outputs_of), reported_cells(theirs, outputs_of)) << where;
}

void expect_same_arrays(const model::WorkbookModel& a, const model::WorkbookModel& b, const std::string& where) {
  ASSERT_EQ(a.sheets.size(), b.sheets.size()) << where;
  for (size_t i = 0; i < a.sheets.size(); ++i) {
    EXPECT_EQ(a.sheets[i].array_ranges, b.sheets[i].array_ranges) << where << " sheet " << i;
  }
}

// The cells of `workbook` but those an array of `arrays` fills past its
// anchor: their values are the arrays' output, which the document holds
// only where a write put them.
model::WorkbookModel without_array_output(model::WorkbookModel workbook, const model::WorkbookModel& arrays) {
  for (size_t i = 0; i < workbook.sheets.size() && i < arrays.sheets.size(); ++i) {
    const model::ArrayCover cover(arrays.sheets[i]);
    model::CellMap& cells = workbook.sheets[i].cells;
    for (auto it = cells.begin(); it != cells.end();) {
      const auto covering = cover.at(it->first.row, it->first.col);
      const bool output = covering && covering->first != it->first && !it->second.formula;
      it = output ? cells.erase(it) : std::next(it);
    }
  }
  return workbook;
}

// An undo or redo on the copying road that fails once it popped its step
// (the frozen structure seen to change) changed nothing: the whole history,
// however long, and the document are as before.
void expect_failed_copying_step_changes_nothing(WorkbookSession& s, UndoDirection direction, const std::string& where) {
  const crdt::UndoHistory before = s.authority.history;
  const std::vector<uint8_t> state = collab::encode_document_state(*s.authority.doc);
  ++s.replica->structure_generation;
  auto failed = undo_redo(s, direction, 1.0, UndoRoad::kCopyingOnly);
  --s.replica->structure_generation;
  // No step left that changes the document: nothing popped, nothing to fail.
  if (failed.has_value() && !failed->applied) return;
  ASSERT_FALSE(failed.has_value()) << where;
  EXPECT_EQ(failed.error().kind, EngineErrorKind::CollaborativeStructureChanged) << where;
  EXPECT_EQ(s.authority.history.undo, before.undo) << where;
  EXPECT_EQ(s.authority.history.redo, before.redo) << where;
  EXPECT_EQ(s.authority.history.undone, before.undone) << where;
  EXPECT_EQ(collab::encode_document_state(*s.authority.doc), state) << where;
}

// Random runs of `action` and undo or redo on a replica that takes every
// step on its live document (a step it declined would not apply), one that
// always copies (each of its steps failing once first), and a plain
// workbook: each leaves the same cells, arrays, reports and history depths,
// and both replicas the same document bytes.
void expect_replica_runs_match(const std::string& bytes, const std::vector<uint32_t>& seeds,
                               const std::function<Action(std::mt19937&)>& action_of, bool beside_arrays) {
  for (const uint32_t seed : seeds) {
    std::mt19937 rng(seed);
    auto replica = open(bytes, 9);
    auto copying = open(bytes, 9);
    auto plain = open(bytes);
    for (int step = 0; step < 60; ++step) {
      const uint32_t roll = rng() % 10;
      std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      Result<EditReport, EngineError> ours = EditReport{};
      Result<EditReport, EngineError> copied = EditReport{};
      Result<EditReport, EngineError> theirs = EditReport{};
      if (roll < 4) {
        const UndoDirection direction = roll < 3 ? UndoDirection::Undo : UndoDirection::Redo;
        ours = undo_redo(*replica, direction, 1.0, UndoRoad::kInPlaceOnly);
        const HistoryDepths depths = history_depths(*copying);
        if ((direction == UndoDirection::Undo ? depths.undo : depths.redo) > 0) {
          expect_failed_copying_step_changes_nothing(*copying, direction, where);
        }
        copied = undo_redo(*copying, direction, 1.0, UndoRoad::kCopyingOnly);
        theirs = undo_redo(*plain, direction, 1.0);
        where += roll < 3 ? " undo" : " redo";
      } else {
        const Action action = action_of(rng);
        ours = perform(*replica, action);
        copied = perform(*copying, action);
        theirs = perform(*plain, action);
        where += where_of(action);
      }
      ASSERT_EQ(ours.has_value(), theirs.has_value()) << where;
      ASSERT_EQ(copied.has_value(), theirs.has_value()) << where;
      if (!ours) continue;
      // The copying road projects the arrays' output away, which the
      // document lacks, and its recalculation lists them and what reads them
      // again: its report is no measure beside arrays.
      if (!beside_arrays) expect_same_reports(*ours, *copied, where + " copying");
      EXPECT_EQ(copied->applied, ours->applied) << where;
      expect_same_reports(*ours, *theirs, where, beside_arrays ? &replica->model : nullptr);
      for (WorkbookSession* other : {copying.get(), plain.get()}) {
        const std::string against = where + (other == plain.get() ? " against plain" : " against copying");
        EXPECT_EQ(history_depths(*replica).undo, history_depths(*other).undo) << against;
        EXPECT_EQ(history_depths(*replica).redo, history_depths(*other).redo) << against;
        expect_same_workbook(replica->model, other->model, against);
        expect_same_arrays(replica->model, other->model, against);
      }
      EXPECT_EQ(collab::encode_document_state(*replica->authority.doc),
                collab::encode_document_state(*copying->authority.doc))
          << where;
      auto projected = collab::decode_document(replica->authority, false);
      ASSERT_TRUE(projected) << projected.error();
      expect_same_workbook(without_array_output(clone_workbook_model(replica->model), replica->model),
                           without_array_output(std::move(projected->model), replica->model), where + " document",
                           false);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A replica's undo and redo, taken on its live document, leave the model,
// the reports and the projection of the document as a plain workbook's
// undo and redo of the same cell, style and number-format edits leave them.
TEST(UndoRedo, ReplicaRunsMatchAPlainWorkbook) {
  expect_replica_runs_match(history_package(), {4u, 5u, 6u}, [](std::mt19937& rng) {
    Action action = random_action(rng);
    action.kind %= 4;
    // A batch typing one cell twice is a step of its own on a plain
    // workbook, whatever it leaves; that is no concern of undo here.
    if (action.kind == 1 && action.row2 == action.row && action.col2 == action.col) ++action.col2;
    return action;
  }, /*beside_arrays=*/false);
}

// The same beside legacy arrays, spills and a blocked spill, every undo and
// redo on the live document: anchors replaced and put back, the file's
// formula typed again, spills blocked and freed, typed array formulas.
TEST(UndoRedo, ReplicaRunsBesideArraysMatchAPlainWorkbook) {
  expect_replica_runs_match(arrays_package(), {7u, 8u, 9u, 10u}, [](std::mt19937& rng) {
    static const char* const inputs[] = {"7", "", "=F1+F2", "=A1:A3*2", "=SUM(A1:A3*2)", "=A1:A3+F1", "hello", ""};
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    Action a;
    a.kind = static_cast<int>(pick(2));
    a.row = pick(4);
    a.col = 2 + pick(6);
    a.row2 = pick(4);
    a.col2 = pick(8);
    if (a.kind == 1 && a.row2 == a.row && a.col2 == a.col) ++a.col2;
    a.text = inputs[pick(8)];
    return a;
  }, /*beside_arrays=*/true);
}

TEST(UndoRedo, ARefusedModelStepLeavesTheDocumentAlone) {
  auto s = open(history_package());
  ASSERT_TRUE(set_cell(*s, 0, model::CellRef{3, 3}, "9", std::nullopt));
  ASSERT_TRUE(ensure_document(*s));
  // An undo entry whose last step the model refuses: a colour that is no colour.
  model::StylePatch patch;
  patch.text_color = "red";
  s->local_history.undo_stack.back().push_back(ops::PatchStyle{0, range_of(0, 0, 0, 0), patch});
  const std::vector<uint8_t> state = s->authority.doc->encode_state_vector();
  const size_t structure_undo = s->authority.structure_undo.size();
  const size_t structure_redo = s->authority.structure_redo.size();
  const model::WorkbookModel before = clone_workbook_model(s->model);
  const uint64_t revision = s->revision;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = undo_redo(*s, UndoDirection::Undo, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EngineErrorKind::Operation);
    EXPECT_EQ(s->authority.doc->encode_state_vector(), state);
    EXPECT_EQ(s->authority.structure_undo.size(), structure_undo);
    EXPECT_EQ(s->authority.structure_redo.size(), structure_redo);
    EXPECT_TRUE(workbook_model_eq(before, s->model));
    EXPECT_EQ(s->local_history.undo_stack.size(), 1u);
    EXPECT_TRUE(s->local_history.redo_stack.empty());
    EXPECT_EQ(s->revision, revision);
  }
}

// A step that no longer changes anything (an edit kept out of the history
// put the workbook where the step would) is dropped, as the document's undo
// manager drops one, and the step below it is taken: no step that does
// nothing is left on either stack.
TEST(UndoRedo, AStepThatChangesNothingIsDroppedAndTheNextTaken) {
  auto s = open(history_package());
  ASSERT_TRUE(set_cell(*s, 0, model::CellRef{3, 3}, "9", std::nullopt));
  // Steps a copy of the workbook takes: A1 as it stands, the names as they stand.
  const ops::Batch as_it_stands = {
      ops::SetCell{s->model.sheets[0].cells.at(model::CellKey{0, 0}), ops::CellAddress{0, model::CellRef{0, 0}}},
      ops::SetDefinedNames{s->model.defined_names}};
  // The step put on the stack of `direction`, with a pair of sources, and that direction taken.
  auto take_over = [&](UndoDirection direction) {
    const bool undo = direction == UndoDirection::Undo;
    (undo ? s->local_history.undo_stack : s->local_history.redo_stack).push_back(as_it_stands);
    (undo ? s->source_undo : s->source_redo).push_back(s->source_undo.back());
    return undo_redo(*s, direction, std::nullopt);
  };
  const uint64_t revision = s->revision;
  auto undone = take_over(UndoDirection::Undo);
  ASSERT_TRUE(undone);
  EXPECT_TRUE(undone->applied);
  EXPECT_FALSE(s->model.sheets[0].cells.contains(model::CellKey{3, 3})) << "the step below was taken";
  EXPECT_EQ(history_depths(*s).undo, 0u);
  EXPECT_EQ(history_depths(*s).redo, 1u);
  EXPECT_EQ(s->source_undo.size(), 0u);
  EXPECT_EQ(s->source_redo.size(), 1u);
  EXPECT_EQ(s->revision, revision + 1);
  for (const ops::Batch& step : s->local_history.redo_stack) EXPECT_FALSE(step.empty());
  auto redone = undo_redo(*s, UndoDirection::Redo, std::nullopt);
  ASSERT_TRUE(redone);
  EXPECT_TRUE(redone->applied);
  EXPECT_EQ(s->model.sheets[0].cells.at(model::CellKey{3, 3}).value, model::CellValue::number(9));
  EXPECT_EQ(history_depths(*s).undo, 1u);
  EXPECT_EQ(history_depths(*s).redo, 0u);
  // A stack of such steps alone: the call changes nothing and leaves none of them.
  const uint64_t before_nothing = s->revision;
  auto nothing = take_over(UndoDirection::Redo);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->applied);
  EXPECT_EQ(s->revision, before_nothing);
  EXPECT_EQ(history_depths(*s).undo, 1u);
  EXPECT_EQ(history_depths(*s).redo, 0u);
  EXPECT_EQ(s->source_redo.size(), 0u);
}

// Each undo step keeps the source record before and after it; edits that
// move no line hold one shared copy, which a row insert ends and an undo
// puts back.
TEST(UndoRedo, EditsThatMoveNothingShareOneSnapshotOfTheSourceRecord) {
  auto s = open(history_package());
  const SheetSourceTable as_read = s->sheet_sources;
  ASSERT_TRUE(set_cell(*s, 0, model::CellRef{2, 0}, "7", std::nullopt));
  ASSERT_TRUE(set_many_cells(*s, 0, {{model::CellRef{2, 1}, "8"}, {model::CellRef{3, 1}, "=F2+1"}}, std::nullopt));
  model::StylePatch bold;
  bold.bold = true;
  ASSERT_TRUE(apply_range_operation(*s, {ops::PatchStyle{0, range_of(0, 0, 1, 1), bold}}, std::nullopt));
  ASSERT_TRUE(apply_range_operation(*s, {ops::InsertRows{0, 0, 1}}, std::nullopt));
  ASSERT_TRUE(set_cell(*s, 0, model::CellRef{6, 0}, "9", std::nullopt));
  ASSERT_EQ(s->source_undo.size(), 5u);
  const SharedSources shared = s->source_undo[0].first;
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, as_read);
  for (size_t step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(s->source_undo[step].first.get(), shared.get());
    EXPECT_EQ(s->source_undo[step].second.get(), shared.get());
  }
  EXPECT_EQ(s->source_undo[3].first.get(), shared.get());
  const SharedSources moved = s->source_undo[3].second;
  EXPECT_NE(moved.get(), shared.get());
  EXPECT_NE(*moved, as_read);
  EXPECT_EQ(s->source_undo[4].first.get(), moved.get());
  EXPECT_EQ(s->source_undo[4].second.get(), moved.get());
  EXPECT_EQ(s->sheet_sources, *moved);
  ASSERT_TRUE(undo_redo(*s, UndoDirection::Undo, std::nullopt));
  ASSERT_TRUE(undo_redo(*s, UndoDirection::Undo, std::nullopt));
  EXPECT_EQ(s->sheet_sources, as_read);
  ASSERT_TRUE(undo_redo(*s, UndoDirection::Redo, std::nullopt));
  EXPECT_EQ(s->sheet_sources, *moved);
}

TEST(UndoRedo, StructuralUndoDropsProposalsAndACellUndoKeepsThem) {
  auto s = open(history_package());
  ASSERT_TRUE(apply_range_operation(*s, {ops::InsertRows{0, 0, 1}}, std::nullopt));
  ASSERT_TRUE(set_cell(*s, 0, model::CellRef{5, 0}, "1", std::nullopt));
  ASSERT_TRUE(propose(*s, "bot", {{0, model::CellRef{6, 0}, "2"}}, std::nullopt, std::nullopt));
  ASSERT_TRUE(undo_redo(*s, UndoDirection::Undo, std::nullopt));
  EXPECT_EQ(s->proposals.size(), 1u);
  ASSERT_TRUE(undo_redo(*s, UndoDirection::Undo, std::nullopt));
  EXPECT_TRUE(s->proposals.empty());
  EXPECT_EQ(s->proposal_counter, 1u);
}

TEST(UndoRedo, CollaborativeUndoTakesBackOnlyTheLocalChange) {
  const std::string bytes = history_package();
  auto a = open(bytes, 101);
  ASSERT_TRUE(a->collaborative());
  ASSERT_TRUE(set_cell(*a, 0, model::CellRef{3, 0}, "40", std::nullopt));
  // A peer writes B4 on its own replica of A's document; A integrates it.
  auto peer_doc = crdt::Doc::create(202);
  ASSERT_TRUE(peer_doc);
  collab::Authority peer{std::shared_ptr<crdt::Doc>(std::move(*peer_doc)), a->authority.base,
                         a->authority.replica_sheet_counter, {}, {}};
  ASSERT_TRUE(peer.doc->apply_update(collab::encode_document_state(*a->authority.doc)));
  const ops::Batch remote{ops::SetCell{model::SheetCell{model::CellValue::number(50), std::nullopt, std::nullopt},
                                       model::CellAddress{0, model::CellRef{3, 1}}}};
  auto update = collab::apply_local_operation(peer, remote, collab::LocalOrigin::kUser, a->model.styles);
  ASSERT_TRUE(update && update->has_value());
  ASSERT_TRUE(a->authority.doc->apply_update(**update, "remote"));
  auto projected = collab::decode_document(a->authority, false);
  ASSERT_TRUE(projected);
  a->model = std::move(projected->model);

  auto undone = undo_redo(*a, UndoDirection::Undo, std::nullopt);
  ASSERT_TRUE(undone) << engine_error_display(undone.error());
  EXPECT_TRUE(undone->applied);
  const model::CellMap& cells = a->model.sheets[0].cells;
  EXPECT_FALSE(cells.contains(model::CellKey{3, 0}));
  ASSERT_TRUE(cells.contains(model::CellKey{3, 1}));
  EXPECT_EQ(cells.at(model::CellKey{3, 1}).value, model::CellValue::number(50));
  // No formula reads A4: the cell the step rewrote is not listed, as on the
  // local road.
  EXPECT_TRUE(undone->changed.empty());
  EXPECT_EQ(history_depths(*a).undo, 0u);
  EXPECT_EQ(history_depths(*a).redo, 1u);
  auto redone = undo_redo(*a, UndoDirection::Redo, std::nullopt);
  ASSERT_TRUE(redone && redone->applied);
  EXPECT_EQ(a->model.sheets[0].cells.at(model::CellKey{3, 0}).value, model::CellValue::number(40));
  EXPECT_EQ(a->model.sheets[0].cells.at(model::CellKey{3, 1}).value, model::CellValue::number(50));
}

// A replica's undo or redo that no listener waits for measures its update
// instead of keeping it: the size bound it raises is the one a replica whose
// listener takes the bytes raises, never below the document's own size, and
// the bytes the listener took bring a peer to the same structs and deletions.
TEST(UndoRedo, AnUndoNoListenerHearsBoundsTheDocumentAsAHeardOne) {
  const std::string bytes = history_package();
  auto heard = open(bytes, 101);
  auto unheard = open(bytes, 101);
  auto peer = crdt::Doc::create(303);
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->apply_update(collab::encode_document_state(*heard->authority.doc)));
  std::vector<std::vector<uint8_t>> sent;
  heard->listeners->add([&sent](ChangeEvent event) {
    if (event.source == ChangeSource::Local) sent.push_back(std::move(event.update));
  });
  const std::vector<std::pair<model::CellRef, std::string>> edits = {
      {model::CellRef{0, 5}, "7"}, {model::CellRef{1, 0}, "9"}, {model::CellRef{2, 6}, "=F1*3"},
      {model::CellRef{1, 5}, "word"}, {model::CellRef{0, 5}, ""}};
  const std::vector<UndoDirection> steps = {UndoDirection::Undo, UndoDirection::Undo, UndoDirection::Undo,
                                            UndoDirection::Redo, UndoDirection::Redo, UndoDirection::Undo,
                                            UndoDirection::Undo, UndoDirection::Undo, UndoDirection::Redo};
  auto same_bound = [&] {
    const uint64_t bound = collab::state_size_bound(unheard->authority);
    EXPECT_EQ(bound, collab::state_size_bound(heard->authority));
    EXPECT_GE(bound, collab::encode_document_state(*unheard->authority.doc).size());
  };
  for (const auto& [at, text] : edits) {
    for (WorkbookSession* s : {heard.get(), unheard.get()}) ASSERT_TRUE(set_cell(*s, 0, at, text, std::nullopt));
    same_bound();
  }
  for (UndoDirection direction : steps) {
    for (WorkbookSession* s : {heard.get(), unheard.get()}) {
      auto stepped = undo_redo(*s, direction, std::nullopt);
      ASSERT_TRUE(stepped && stepped->applied);
    }
    same_bound();
  }
  ASSERT_EQ(sent.size(), edits.size() + steps.size());
  for (const std::vector<uint8_t>& update : sent) ASSERT_TRUE((*peer)->apply_update(update));
  // The peer collects what the replica keeps for its history: the structs
  // and deletions are the same.
  EXPECT_EQ((*peer)->encode_state_vector(), heard->authority.doc->encode_state_vector());
  EXPECT_EQ((*peer)->store().delete_set(), heard->authority.doc->store().delete_set());
  EXPECT_EQ(collab::encode_document_state(*unheard->authority.doc),
            collab::encode_document_state(*heard->authority.doc));
}

TEST(RangeOperation, ChecksInOrder) {
  auto s = open(history_package());
  struct Case {
    model::CellRange range;
    uint32_t sheet;
    EngineErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {range_of(0, 0, 0, 99999), 0, EngineErrorKind::CellOutOfRange, "cell row 1, column 100000 is out of range"},
      {range_of(1, 0, 0, 0), 9, EngineErrorKind::InvalidOperation, "range start must be above and left of range end"},
      {range_of(0, 0, 0, 0), 9, EngineErrorKind::SheetOutOfRange, "sheet 9 out of range"},
      {range_of(0, 0, 316, 315), 0, EngineErrorKind::RangeTooLarge,
       "range 317x316 exceeds the 100000-cell copy cap: a style or number-format edit takes at most 100000 cells; "
       "split the range over several calls"},
  };
  for (const Case& c : cases) {
    auto checked = check_editable_range(*s, c.sheet, c.range);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().kind, c.kind);
    EXPECT_EQ(engine_error_display(checked.error()), c.message);
  }
  auto wide = check_editable_range(*s, 0, range_of(0, 0, 99999, 0));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->rows, 100000u);
  EXPECT_TRUE(validate_operation(s->model, ops::MergeCells{0, range_of(0, 0, 999, 999)}));
  EXPECT_TRUE(validate_operation(s->model, ops::SetColumnWidth{0, 3, 255.0}));
  const std::pair<ops::WorkbookOp, std::string> refused[] = {
      {ops::SetColumnWidth{0, 3, 255.5}, "column width must be between 0 and 255"},
      {ops::SetColumnWidth{0, 16384, std::nullopt}, "column 16385 is out of range"},
      {ops::InsertRows{0, 5, 0}, "row operation count must be positive"},
      {ops::DeleteColumns{0, 16000, 400}, "column operation exceeds sheet bounds"},
      {ops::RemoveSheet{2}, "sheet index 2 out of range"},
      {ops::SetCharts{0, {}}, "restore sheet operations are internal"},
  };
  for (const auto& [op, message] : refused) {
    auto checked = validate_operation(s->model, op);
    ASSERT_FALSE(checked) << message;
    EXPECT_EQ(engine_error_display(checked.error()), message);
  }
  EXPECT_TRUE(validate_operation(s->model, ops::InsertSheet{2, "Third"}));
  // A row pushed off the grid's end refuses the insertion; an empty last row lets it pass.
  EXPECT_TRUE(apply_range_operation(*s, {ops::InsertRows{0, 1048575, 1}}, std::nullopt));
  ASSERT_TRUE(set_cell(*s, 0, model::CellRef{1048575, 0}, "1", std::nullopt));
  auto pushed = apply_range_operation(*s, {ops::InsertRows{0, 1048575, 1}}, std::nullopt);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(engine_error_display(pushed.error()),
            "row insertion would discard content at the sheet boundary: cell A1048576 would be pushed off the "
            "sheet; clear rows 1048576 to 1048576 first, or insert fewer rows");
}

TEST(RangeOperation, ChartFrameMoves) {
  auto s = open(history_package());
  const model::TwoCellAnchor placed{model::ChartAnchorEditMode::TwoCell, {1, 0, 1, 0}, {4, 0, 8, 0}};
  s->model.sheets[0].charts.push_back(model::SheetChart{"xl/charts/chart1.xml", "xl/drawings/drawing1.xml", 0, placed, {}});
  const std::string frame = "xl/drawings/drawing1.xml#0";
  const auto move = [&](model::ChartAnchor to, std::string name = "",
                        std::optional<model::ChartAnchor> recorded = std::nullopt) {
    return validate_operation(s->model, ops::SetChartAnchor{0, name.empty() ? frame : name, "xl/charts/chart1.xml",
                                                            recorded.value_or(placed), to});
  };
  model::TwoCellAnchor moved = placed;
  moved.from.row = 3;
  moved.to.row = 10;
  EXPECT_TRUE(move(moved));
  model::TwoCellAnchor inverted = placed;
  inverted.to = inverted.from;
  model::TwoCellAnchor far = placed;
  far.to.colOff = (int64_t{1} << 40) + 1;
  model::TwoCellAnchor other_mode = placed;
  other_mode.edit_as = model::ChartAnchorEditMode::OneCell;
  const std::pair<Result<void, EngineError>, std::string> refused[] = {
      {move(moved, "xl/drawings/drawing1.xml#1"), "no chart frame on this sheet is named xl/drawings/drawing1.xml#1"},
      {move(moved, "", model::ChartAnchor{moved}), "the chart frame " + frame},
      {move(model::AbsoluteAnchor{{0, 0}, {10, 10}}), "chart " + frame + " is pinned to the sheet and cannot be moved"},
      {move(model::OneCellAnchor{{1, 0, 1, 0}, {10, 10}}), "chart " + frame + " cannot change its anchor kind"},
      {move(other_mode), "chart " + frame + " cannot change how it follows a grid edit"},
      {move(inverted), "anchor corners are inverted or coincident"},
      {move(far), "anchor offset is out of range"},
  };
  for (const auto& [result, message] : refused) {
    ASSERT_FALSE(result) << message;
    if (result.error().kind == EngineErrorKind::ChartFrameShifted) {
      EXPECT_EQ(result.error().text, frame);
    } else {
      EXPECT_EQ(engine_error_display(result.error()), message);
    }
  }
}

// Two sheets that share a drawing hold one anchor element: an edit that moves
// it on one sheet only is refused and leaves the workbook as it was, while an
// anchor in a drawing of its own moves freely.
TEST(RangeOperation, ASharedChartAnchorMustStayTheSameOnEverySheet) {
  const model::TwoCellAnchor placed{model::ChartAnchorEditMode::TwoCell, {1, 0, 1, 0}, {4, 0, 8, 0}};
  model::TwoCellAnchor moved = placed;
  moved.from.row = 3;
  moved.to.row = 10;
  const std::string shared = "anchor 0 of xl/drawings/drawing1.xml is held by two sheets that disagree on where it sits";
  struct Case {
    const char* second_drawing;
    ops::WorkbookOp op;
    std::string refusal;  // empty: applied
  };
  const Case cases[] = {
      {"xl/drawings/drawing1.xml", ops::InsertRows{0, 0, 2}, shared},
      {"xl/drawings/drawing1.xml", ops::DeleteColumns{0, 0, 1}, shared},
      {"xl/drawings/drawing1.xml",
       ops::SetChartAnchor{0, "xl/drawings/drawing1.xml#0", "xl/charts/chart1.xml", placed, moved}, shared},
      {"xl/drawings/drawing2.xml", ops::InsertRows{0, 0, 2}, ""},
  };
  for (const Case& c : cases) {
    auto s = open(history_package());
    s->model.sheets[0].charts.push_back(
        model::SheetChart{"xl/charts/chart1.xml", "xl/drawings/drawing1.xml", 0, placed, {}});
    s->model.sheets[1].charts.push_back(model::SheetChart{"xl/charts/chart1.xml", c.second_drawing, 0, placed, {}});
    const model::WorkbookModel before = clone_workbook_model(s->model);
    const uint64_t revision = s->revision;
    auto result = apply_range_operation(*s, {c.op}, std::nullopt);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << c.second_drawing << ": " << engine_error_display(result.error());
      EXPECT_TRUE(result->applied);
      EXPECT_EQ(s->local_history.undo_stack.size(), 1u);
      EXPECT_FALSE(s->model.sheets[0].charts[0].anchor == s->model.sheets[1].charts[0].anchor);
      continue;
    }
    ASSERT_FALSE(result) << c.refusal;
    EXPECT_EQ(result.error().kind, EngineErrorKind::InvalidOperation);
    EXPECT_EQ(engine_error_display(result.error()), c.refusal);
    EXPECT_TRUE(workbook_model_eq(s->model, before));
    EXPECT_EQ(s->revision, revision);
    EXPECT_TRUE(s->local_history.undo_stack.empty());
  }
}

TEST(RangeOperation, ACollaborativeWorkbookRefusesStructureBeforeAnything) {
  auto s = open(history_package(), 303);
  const uint64_t revision = s->revision;
  auto refused = apply_range_operation(
      *s,
      {ops::SetCell{model::SheetCell{model::CellValue::number(1), std::nullopt, std::nullopt},
                    model::CellAddress{0, model::CellRef{0, 0}}},
       ops::MergeCells{0, range_of(0, 0, 1, 1)}},
      std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::CollaborativeStructureOperation);
  EXPECT_EQ(s->revision, revision);
  model::StylePatch patch;
  patch.italic = true;
  auto styled = apply_range_operation(*s, {ops::PatchStyle{0, range_of(0, 0, 0, 0), patch}}, std::nullopt);
  ASSERT_TRUE(styled) << engine_error_display(styled.error());
  EXPECT_TRUE(styled->applied);
  auto again = apply_range_operation(*s, {ops::PatchStyle{0, range_of(0, 0, 0, 0), patch}}, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->applied);
  EXPECT_EQ(s->revision, revision + 1);
}

}  // namespace
}  // namespace cmx::session
