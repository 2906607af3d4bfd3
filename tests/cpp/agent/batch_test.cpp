// Agent batches on a collaborative workbook: the replica's sheet keys name
// the sheets in answers, validation leaves the document alone, an apply is one step of
// the document's undo manager (none when untracked) and the document keeps
// the committed cells, and validations run side by side. Also the cap of
// listed cells.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/batch.h"
#include "agent/requests.h"
#include "collab/cell_writes.h"
#include "collab/projection.h"
#include "crdt/doc.h"
#include "crdt/crdt.h"
#include "json/edit_request.h"
#include "json/reader.h"
#include "session/open.h"
#include "session/session_test_util.h"

namespace cmx::agent {
namespace {

using session::testing::Package;

// One sheet with A1 = 1 and B1 = A1*2, stored with its result 2, so a write to A1 shows in B1
// whether the batch recalculated.
std::unique_ptr<WorkbookSession> collaborative() {
  Package pkg = Package::basic();
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) +
              "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>A1*2</f><v>2</v></c></row>"
              "</sheetData></worksheet>");
  auto opened = session::bootstrap_session(session::testing::zip(pkg), true, 91);
  EXPECT_TRUE(opened);
  return std::move(opened).value();
}

json::JsonObject answer_of(const Result<std::string, EngineError>& text) {
  EXPECT_TRUE(text);
  auto value = json::parse_json_value(*text);
  EXPECT_TRUE(value);
  return value->as_object();
}

// Builds a one-cell request for A1. The version is read from the session at the call, so a request
// made before an apply carries the old version; build a new one for each apply. The value is
// pasted into the JSON unescaped and must hold no quote or backslash.
std::string edit(const WorkbookSession& s, const std::string& history, const std::string& value) {
  const std::string key = s.replica->sheet_keys[0];
  return "{\"expectVersion\":\"" + session::session_version(s) + "\",\"history\":\"" + history +
         "\",\"steps\":[{\"op\":\"setCellInputs\",\"target\":{\"sheetId\":\"" + key +
         "\",\"range\":{\"kind\":\"a1\",\"a1\":\"A1\"}},\"inputs\":[[\"" + value + "\"]]}]}";
}

TEST(AgentBatch, CollaborativeSheetKeysAndUndoSteps) {
  auto s = collaborative();
  ASSERT_TRUE(s->collaborative());
  const std::string key = s->replica->sheet_keys.at(0);

  // The state vector moves with every change the document integrates, so equal vectors before and
  // after show that validation wrote nothing into it.
  const auto vector_before = s->authority.doc->encode_state_vector();
  auto preview = answer_of(run_validate_edits_request(*s, edit(*s, "separate", "4")));
  EXPECT_TRUE(preview.find("wouldApply")->as_bool());
  EXPECT_EQ(s->authority.doc->encode_state_vector(), vector_before);
  EXPECT_EQ(s->revision, 0u);

  auto applied = answer_of(run_apply_edits_request(*s, edit(*s, "separate", "4")));
  ASSERT_TRUE(applied.find("applied")->as_bool());
  EXPECT_EQ(applied.find("changedSheets")->as_array().at(0).as_string(), key);
  EXPECT_EQ(s->authority.history.undo.size(), 1u);
  EXPECT_TRUE(s->local_history.undo_stack.empty());
  // Cells are keyed by zero-based row and column, so {0, 1} is B1: with A1 now 4, A1*2 gives 8.
  EXPECT_EQ(s->model.sheets[0].cells.at({0, 1}).value, model::CellValue::number(8));

  // The untracked apply still raises the revision from 1 to 2, while the undo stack keeps the
  // single entry of the tracked one.
  ASSERT_TRUE(answer_of(run_apply_edits_request(*s, edit(*s, "none", "5"))).find("applied")->as_bool());
  EXPECT_EQ(s->authority.history.undo.size(), 1u);
  EXPECT_EQ(s->revision, 2u);

  // Decoding the document afresh checks what it holds itself, apart from the session's model; A1
  // must be the 5 of the untracked apply.
  auto projected = collab::decode_document(s->authority, false);
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->model.sheets[0].cells.at({0, 0}).value, model::CellValue::number(5));
}

// A replica's batch the direct write may not take runs on a copy and a
// scratch replica: staged so, it changes the cells the frame changes, to
// what the frame writes, and neither staging changes the workbook.
TEST(AgentBatch, TheCopyStagesWhatTheFrameStages) {
  auto s = collaborative();
  const std::string key = s->replica->sheet_keys[0];
  auto target = [&](const std::string& a1) {
    return "\"target\":{\"sheetId\":\"" + key + "\",\"range\":{\"kind\":\"a1\",\"a1\":\"" + a1 + "\"}}";
  };
  // The steps cover the different kinds of change: a formula over a number in A1, text in the
  // absent A2, and a style alone on the existing formula cell B1 and the absent C1. A1 then reads
  // B1, which reads A1.
  auto read = json::parse_edit_request(
      "{\"expectVersion\":\"" + session::session_version(*s) + "\",\"steps\":[{\"op\":\"setCellInputs\"," +
      target("A1:A2") + ",\"inputs\":[[\"=B1+1\"],[\"x\"]]},{\"op\":\"patchStyle\"," + target("B1:C1") +
      ",\"patch\":{\"bold\":true}}]}");
  ASSERT_TRUE(read);
  const auto vector_before = s->authority.doc->encode_state_vector();
  // Both stagings start from the same session and the same parsed request, so any difference comes
  // from the road taken.
  auto framed = stage_batch(*s, *read);
  auto copied = stage_batch(*s, *read, /*on_copy=*/true);
  ASSERT_TRUE(framed && copied);
  // The two roads report in different members: the default one fills framed with a list of writes,
  // the copy fills commit with a whole model.
  ASSERT_TRUE(framed->framed.has_value());
  ASSERT_TRUE(copied->commit.has_value());
  EXPECT_EQ(framed->changed.size(), copied->changed.size());
  for (size_t step = 0; step < framed->changed.size(); ++step) {
    ASSERT_EQ(framed->changed[step].size(), copied->changed[step].size());
    for (size_t i = 0; i < framed->changed[step].size(); ++i) {
      EXPECT_EQ(framed->changed[step][i].row, copied->changed[step][i].row);
      EXPECT_EQ(framed->changed[step][i].col, copied->changed[step][i].col);
    }
  }
  ASSERT_EQ(framed->framed->writes.size(), 4u);  // A1, A2, B1, C1
  for (const ops::WorkbookOp& op : framed->framed->writes) {
    // std::get throws on any other alternative, so this also requires that every write is a
    // SetCell; at() below likewise fails when the copy lacks the cell.
    const auto& set = std::get<ops::SetCell>(op);
    const model::SheetCell& staged = copied->commit->model.sheets[0].cells.at({set.address.cell.row, set.address.cell.col});
    EXPECT_EQ(staged.formula.has_value(), set.cell.formula.has_value());
    if (staged.formula && set.cell.formula) {
      EXPECT_EQ(staged.formula->view(), set.cell.formula->view());
    }
    // Values are compared only for cells without a formula; for the others the formula text
    // decides.
    if (!set.cell.formula) {
      EXPECT_EQ(staged.value, set.cell.value);
    }
    // A style is an index into its own side's table, so the indices may differ while the formats
    // agree. Both are resolved first, with 0 standing in for a cell without a style.
    EXPECT_EQ(model::resolve_cell_format(copied->commit->model.styles, staged.style.value_or(0)).font.bold,
              model::resolve_cell_format(framed->framed->styles, set.cell.style.value_or(0)).font.bold);
  }
  EXPECT_EQ(s->authority.doc->encode_state_vector(), vector_before);
  EXPECT_EQ(s->revision, 0u);
  // {0, 2} is C1, which exists only in the staged results; finding it here would mean a staging
  // had leaked into the workbook.
  EXPECT_FALSE(s->model.sheets[0].cells.contains({0, 2}));
}

TEST(AgentBatch, PendingUpdatesRefuseEveryBatch) {
  auto s = collaborative();
  // A peer's second item, received without its first, waits in the document.
  auto peer = crdt::Doc::create(5).value();
  crdt::ArrayRef list = peer->get_or_create_array("peer").value();
  {
    crdt::Transaction txn(*peer);
    ASSERT_TRUE(list.insert(txn, 0, {crdt::Any::string("a")}));
  }
  // Taken between the two transactions, so the diff below carries only "b", whose predecessor "a"
  // the workbook's document has never received.
  const auto first = peer->encode_state_vector();
  {
    crdt::Transaction txn(*peer);
    ASSERT_TRUE(list.insert(txn, 1, {crdt::Any::string("b")}));
  }
  auto second = peer->encode_diff(first);
  ASSERT_TRUE(second);
  // The update is accepted although it cannot be integrated yet; has_pending confirms that the
  // setup reached the state under test.
  ASSERT_TRUE(s->authority.doc->apply_update(*second, "xlsx:remote"));
  ASSERT_TRUE(s->authority.doc->has_pending());
  const uint64_t revision = s->revision;
  for (const auto& run : {run_validate_edits_request, run_apply_edits_request}) {
    auto answer = answer_of(run(*s, edit(*s, "separate", "4")));
    const json::JsonObject& failure = answer.find("failure")->as_object();
    EXPECT_EQ(failure.find("code")->as_string(), "unsupported");
    EXPECT_EQ(failure.find("message")->as_string(), "the workbook holds updates that are not integrated yet");
    // The refusal concerns the whole batch and not one of its steps, so no step index is reported.
    EXPECT_EQ(failure.find("stepIndex"), nullptr);
  }
  EXPECT_EQ(s->revision, revision);
}

// Validations share the workbook and run side by side: the replica's state
// bound they refresh is measured once, and every one answers as one alone.
// (Under a thread sanitizer this fails on an unguarded bound.)
TEST(AgentBatch, ValidationsSideBySideShareTheStateBound) {
  auto s = collaborative();
  const std::string request = edit(*s, "separate", "4");
  // Dropping the bound's link to the document forces the next validation to measure again; the
  // answer given alone is the reference for the threads.
  s->authority.state_bound.doc.reset();
  const std::string alone = run_validate_edits_request(*s, request).value();
  for (int round = 0; round < 20; ++round) {
    // Reset in each round, so that all four threads may find the bound unmeasured and race to
    // refresh it.
    s->authority.state_bound.doc.reset();
    // Sized before any thread starts: each thread writes through a reference to its own element,
    // which a growing vector would invalidate.
    std::vector<std::string> answers(4);
    std::vector<std::thread> threads;
    for (std::string& answer : answers) {
      threads.emplace_back([&] { answer = run_validate_edits_request(*s, request).value_or("refused"); });
    }
    // Joining comes before any answer or the bound is read, so those reads need no lock.
    for (std::thread& thread : threads) thread.join();
    for (const std::string& answer : answers) EXPECT_EQ(answer, alone);
    // The refreshed bound must point at the live document again and match its encoded size and
    // transaction count.
    EXPECT_FALSE(s->authority.state_bound.doc.expired());
    EXPECT_EQ(s->authority.state_bound.bytes, collab::encode_document_state(*s->authority.doc).size());
    EXPECT_EQ(s->authority.state_bound.transactions, s->authority.doc->committed_transactions());
  }
}

TEST(AgentTargets, ListedCellsStopAtTenThousand) {
  // A single key means that only sheet index 0 can be named; index 3 has no key.
  const SheetKeys keys{"k0"};
  // The two counts sit on either side of the cap: 10000 cells are all listed with cut false, 10001
  // give the same list with cut true.
  for (const size_t count : {size_t{10000}, size_t{10001}}) {
    std::vector<model::CellAddress> cells;
    for (uint32_t i = 0; i < count; ++i) cells.push_back(model::CellAddress{0, model::CellRef{i, 0}});
    cells.push_back(model::CellAddress{3, model::CellRef{0, 0}});  // a sheet without a key is left out
    const auto [locations, cut] = cell_locations_capped(keys, std::span(cells).first(count));
    EXPECT_EQ(locations.size(), 10000u);
    EXPECT_EQ(cut, count > 10000);
    // Rows are zero-based, so the last listed cell, row 9999, is written A10000.
    EXPECT_EQ(locations.back().a1, "A10000");
  }
  // The cell on sheet 3 is skipped and {1, 1} becomes B2. Skipping a keyless cell does not count
  // as a cut.
  const std::vector<model::CellAddress> keyless{{3, {0, 0}}, {0, {1, 1}}};
  const auto [locations, cut] = cell_locations_capped(keys, keyless);
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0].a1, "B2");
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace cmx::agent
