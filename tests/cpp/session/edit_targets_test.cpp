// The cells an edit may not write, shared by host writes and proposals, and
// the formulas no edit may store: refused where the edit enters, with the
// workbook left as it was and still savable.
#include <gtest/gtest.h>

#include <random>

#include "session/edit_targets.h"
#include "session/proposals.h"
#include "session/save.h"
#include "session/set_cells.h"
#include "session/typed_input.h"
#include "session_test_util.h"

namespace cmx::session {
namespace edit_targets_test {

using testing::Package;
using testing::zip;

constexpr std::string_view kMainNs = reader::testing::kMainNs;

// Data: A1 = 1, E2:F3 merged, H1:H3 filled by an array formula anchored at
// H1. Locked: protection on. Open: sheetProtection with sheet="0".
std::string targets_package() {
  // The order of the names fixes the sheet indexes used throughout: Data is 0, Locked 1, Open 2.
  Package pkg = testing::named_sheets({"Data", "Locked", "Open"});
  // Only H1 carries the formula; H2 and H3 are stored as plain values, so nothing but the ref
  // H1:H3 marks them as filled. The merged cells have no stored cells at all.
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + std::string(kMainNs) +
              "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"H1\"><f t=\"array\" ref=\"H1:H3\">A1:A3*2</f>"
              "<v>2</v></c></row><row r=\"2\"><c r=\"H2\"><v>0</v></c></row><row r=\"3\"><c r=\"H3\"><v>0</v></c>"
              "</row></sheetData><mergeCells count=\"1\"><mergeCell ref=\"E2:F3\"/></mergeCells></worksheet>");
  pkg.set("xl/worksheets/sheet2.xml", "<worksheet xmlns=\"" + std::string(kMainNs) +
                                          "\"><sheetData/><sheetProtection sheet=\"1\"/></worksheet>");
  // The element is present but switched off, so a check that looked only for its presence would
  // wrongly refuse this sheet.
  pkg.set("xl/worksheets/sheet3.xml", "<worksheet xmlns=\"" + std::string(kMainNs) +
                                          "\"><sheetData/><sheetProtection sheet=\"0\"/></worksheet>");
  return zip(pkg);
}

// Takes the parsed value without a check, so pass only well-formed addresses. The result counts
// from zero: A2 is row 1, column 0.
model::CellRef ref(std::string_view a1) { return model::parse_cell_ref(a1).value(); }

// Success becomes an empty string, which lets the case tables write "" for an allowed edit and
// compare both outcomes with one EXPECT_EQ.
std::string refusal_of(const Result<void, EngineError>& result) {
  return result ? std::string() : engine_error_display(result.error());
}

TEST(EditTargets, AgentRulesAndTheMergeRuleOfHostWrites) {
  auto s = testing::open_session(targets_package());
  struct Case {
    uint32_t sheet;
    std::string_view cell;
    std::string_view agent;  // empty: allowed
    std::string_view host;
  };
  // The two columns differ only at H3 and on the protected sheet: the merge check knows nothing of
  // arrays or protection, while the agent's check refuses all three.
  const Case cases[] = {
      {0, "A1", "", ""},
      {0, "E2", "", ""},  // a merge's top-left cell holds its value
      {0, "F2", "F2 follows a merged cell (E2:F3): a merged area takes input in its first cell only; write to E2", "F2 follows a merged cell (E2:F3): a merged area takes input in its first cell only; write to E2"},
      {0, "E3", "E3 follows a merged cell (E2:F3): a merged area takes input in its first cell only; write to E2", "E3 follows a merged cell (E2:F3): a merged area takes input in its first cell only; write to E2"},
      {0, "F3", "F3 follows a merged cell (E2:F3): a merged area takes input in its first cell only; write to E2", "F3 follows a merged cell (E2:F3): a merged area takes input in its first cell only; write to E2"},
      {0, "G3", "", ""},
      {0, "H1", "", ""},  // a proposal takes the anchor, as set does
      {0, "H3", "H3 is filled by an array formula (H1:H3)", ""},
      {1, "A1", "sheet Locked is protected", ""},
      {2, "A1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cell) + " of sheet " + std::to_string(c.sheet));
    // Built from the sheet of this very case, because the lookups are passed beside the sheet they
    // describe and both checks below share them.
    const TargetCovers covers(s->model.sheets[c.sheet]);
    EXPECT_EQ(refusal_of(check_agent_cell_target(*s, c.sheet, ref(c.cell), covers)), c.agent);
    EXPECT_EQ(refusal_of(check_merge_target(s->model.sheets[c.sheet], ref(c.cell), covers.merges)), c.host);
  }
}

// What the lookups must answer: the first merge in the sheet's order, the
// first array in anchor order, read from the lists.
std::optional<TargetConflict> merge_scan(const model::SheetModel& sheet, const model::CellRange& range) {
  // A merge conflicts when the range reaches one of its cells other than the top-left one. The
  // list order decides which merge is reported when several conflict, so the loop returns at the
  // first.
  for (const model::CellRange& merge : sheet.merges) {
    const auto shared = range_intersection(merge, range);
    if (!shared) continue;
    // True when the merge's top-left cell lies inside the range. That cell may be written, so the
    // conflict has to be the next covered cell, if the range reaches one.
    if (merge.start.row >= range.start.row && merge.start.col >= range.start.col) {
      // Reading order goes right before down. With E2:F3 merged, the range E2:F3 shares two
      // columns and reports F2; D1:E3 shares only column E, so the next line reports E3.
      if (shared->end.col > shared->start.col) return TargetConflict{{merge.start.row, merge.start.col + 1}, merge};
      if (shared->end.row > shared->start.row) return TargetConflict{{merge.start.row + 1, merge.start.col}, merge};
      // Only the top-left cell is shared, which is no conflict, but a later merge in the list may
      // still be one.
      continue;
    }
    // The merge starts above or left of the range, so the first shared cell is already a covered
    // one: F3 alone against E2:F3 reports F3.
    return TargetConflict{{shared->start.row, shared->start.col}, merge};
  }
  return std::nullopt;
}

// Unlike the merge scan this makes no exception for the first cell: a range touching only the
// anchor H1 counts as a conflict here, though the agent's single-cell check lets H1 through.
std::optional<TargetConflict> array_scan(const model::SheetModel& sheet, const model::CellRange& range) {
  for (const auto& [anchor, filled] : sheet.array_ranges) {
    if (const auto shared = range_intersection(filled, range)) return TargetConflict{shared->start, filled};
  }
  return std::nullopt;
}

// Turns both answers into text so that "no conflict" compares like any other answer and a mismatch
// prints addresses instead of raw structs.
std::string conflict_text(const std::optional<TargetConflict>& conflict) {
  return conflict ? model::format_cell_ref(conflict->cell) + " in " + model::format_range(conflict->range) : "none";
}

// Overlapping ranges come only from damaged files, and still answer as the
// lists do; tall arrays take the lookup's blocks of rows.
TEST(EditTargets, LookupsAnswerAsTheSheetsListsDo) {
  // A fixed seed and plain modulo give the same rectangles on every run and platform; the
  // standard's distributions may differ between libraries.
  std::mt19937 random(87);
  auto pick = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
  // The height and width are limits, not sizes: a height of 4 starting at row 10 ends somewhere
  // from row 10 to row 13, so a rectangle has at least one cell.
  auto rect = [&](uint32_t rows, uint32_t cols, uint32_t height, uint32_t width) {
    // Braced initialisers are evaluated left to right, which keeps the order of the random draws
    // fixed.
    const model::CellRef start{pick(rows), pick(cols)};
    return model::CellRange{start, {start.row + pick(height), start.col + pick(width)}};
  };
  for (int round = 0; round < 40; ++round) {
    model::SheetModel sheet;
    for (int i = 0; i < 25; ++i) sheet.merges.push_back(rect(200, 12, 4, 4));
    for (int i = 0; i < 15; ++i) {
      // One array in three may be up to 150 rows tall; the others have at most 3.
      const model::CellRange filled = rect(200, 12, i % 3 == 0 ? 150 : 3, 3);
      // Keyed by the anchor, so two arrays that start at the same cell leave only the later one,
      // and a round may hold fewer than 15.
      sheet.array_ranges.insert_or_assign(model::CellKey{filled.start.row, filled.start.col}, filled);
    }
    const TargetCovers covers(sheet);
    for (int probe = 0; probe < 200; ++probe) {
      // Small rectangles look cells up; those larger than the lists read them.
      const model::CellRange range = rect(210, 14, probe % 4 == 0 ? 40 : 3, probe % 4 == 0 ? 8 : 3);
      SCOPED_TRACE(model::format_range(range));
      EXPECT_EQ(conflict_text(merged_conflict(sheet, range, covers.merges)), conflict_text(merge_scan(sheet, range)));
      EXPECT_EQ(conflict_text(array_conflict(sheet, range, covers.arrays)), conflict_text(array_scan(sheet, range)));
    }
  }
}

TEST(EditTargets, HostWritesRefuseCoveredCellsAndChangeNothing) {
  auto s = testing::open_session(targets_package());
  const uint64_t revision = s->revision;
  auto one = set_cell(*s, 0, ref("F3"), "x", std::nullopt);
  ASSERT_FALSE(one);
  EXPECT_EQ(engine_error_display(one.error()), "F3 follows a merged cell (E2:F3): a merged area takes input in its first cell only; write to E2");
  // A2 alone would be accepted. Placing it before the refused E3 shows that the batch is checked
  // as a whole, not written up to the first bad cell.
  auto many = set_many_cells(*s, 0, {{ref("A2"), "7"}, {ref("E3"), "x"}}, std::nullopt);
  ASSERT_FALSE(many);
  EXPECT_EQ(engine_error_display(many.error()), "E3 follows a merged cell (E2:F3): a merged area takes input in its first cell only; write to E2");
  EXPECT_EQ(s->revision, revision);
  // Key {1, 0} is A2, the good half of the refused batch.
  EXPECT_FALSE(s->model.sheets[0].cells.contains(model::CellKey{1, 0}));
  EXPECT_TRUE(set_cell(*s, 0, ref("E2"), "top", std::nullopt));
  EXPECT_TRUE(set_cell(*s, 1, ref("A1"), "host", std::nullopt)) << "protection binds agents, not the host";
}

// A target that turned unwritable after staging is refused at acceptance,
// and the proposal stays for a later decision.
TEST(EditTargets, AcceptanceChecksTheTargetsAgain) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas capture nothing. They alter the model
    // directly, without going through an edit that might touch the proposal.
    void (*change)(WorkbookSession&);
    std::string_view message;
  };
  const Case cases[] = {
      {"merged", [](WorkbookSession& s) { s.model.sheets[0].merges.push_back({ref("B5"), ref("C6")}); },
       "C6 follows a merged cell (B5:C6): a merged area takes input in its first cell only; write to B5"},
      {"array",
       [](WorkbookSession& s) { s.model.sheets[0].array_ranges.insert_or_assign({3, 1}, {ref("B4"), ref("C6")}); },
       "C6 is filled by an array formula (B4:C6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = testing::open_session(targets_package());
    // C6 is free at this point, so staging must succeed; otherwise the refusal below would not
    // come from acceptance.
    auto staged = propose(*s, "agent", {{0, ref("C6"), "5"}}, std::nullopt, std::nullopt);
    ASSERT_TRUE(staged);
    c.change(*s);
    auto accepted = accept_proposal(*s, staged->id, true, std::nullopt);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(engine_error_display(accepted.error()), c.message);
    EXPECT_EQ(s->proposals.size(), 1u);
    EXPECT_FALSE(s->model.sheets[0].cells.contains(model::CellKey{5, 2}));
  }
}

TEST(UnsavableFormulas, RefusedOnEveryHostPathAndTheWorkbookStillSaves) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: stored, and the save reads back the same formula
  };
  // The literals are split after a hex escape because \x swallows every hex digit that follows:
  // "\x01b" would be the single character 0x1B. The U+0000 case gives its length, 6, since a
  // string_view made from a bare literal stops at the first zero.
  const Case cases[] = {
      {"=\"a\x01" "b\"", "formula carries U+0001, which xml cannot express"},
      {std::string_view("=\"a\0b\"", 6), "formula carries U+0000, which xml cannot express"},
      {"=\"a\x0b" "b\"", "formula carries U+000B, which xml cannot express"},
      {"=\"a\x1f" "b\"", "formula carries U+001F, which xml cannot express"},
      {"=\"a\xef\xbf\xbe" "b\"", "formula carries U+FFFE, which xml cannot express"},
      {"=\"a\xef\xbf\xbf" "b\"", "formula carries U+FFFF, which xml cannot express"},
      {"=\"a\tb\"", ""},
      {"=\"a\r\nb\"", ""},
      {"=\"a\xef\xbf\xbd" "b\"", ""},
      {"'=\"a\x01" "b\"", ""},  // a text, which travels escaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = testing::open_session(targets_package());
    std::vector<Result<void, EngineError>> paths;
    // The paths return different success types, so each result is reduced to success or its error
    // before it is collected.
    auto record = [&](auto result) {
      paths.push_back(result ? Result<void, EngineError>() : Result<void, EngineError>(unexpected(result.error())));
    };
    record(propose(*s, "agent", {{0, ref("B9"), std::string(c.text)}}, std::nullopt, std::nullopt));
    record(set_many_cells(*s, 0, {{ref("B8"), "1"}, {ref("B9"), std::string(c.text)}}, std::nullopt));
    record(set_cell(*s, 0, ref("B9"), c.text, std::nullopt));
    // Acceptance parses the input again: a record that somehow held it is refused too.
    ProposalRecord forged;
    forged.id = "forged";
    forged.edits.push_back({0, 9, 1, std::string(c.text), "", "", std::nullopt});
    // Put straight into the list, past the check in propose, so that acceptance is the only thing
    // left to refuse it.
    s->proposals.push_back(std::make_shared<ProposalRecord>(forged));
    record(accept_proposal(*s, "forged", true, std::nullopt));
    // For an allowed text the message is empty, so this also demands that all four paths
    // succeeded.
    for (const auto& result : paths) EXPECT_EQ(refusal_of(result), c.message);
    // Saving is tried after refusals too: had any path left the bad formula in the model, it would
    // show here.
    auto saved = save_workbook(*s);
    ASSERT_TRUE(saved) << engine_error_display(saved.error());
    if (!c.message.empty()) continue;
    auto reopened = testing::open_session(*saved);
    const model::SheetCell& cell = reopened->model.sheets[0].cells.at(model::CellKey{8, 1});
    // The expected cell comes from the typed-input parser at B9's own position, row 8 and column 1
    // from zero, so the table need not spell out the stored form.
    const model::SheetCell expected = parse_typed_cell_input(s->model, 0, 8, 1, c.text);
    // Compares presence first, because the next line is skipped when either side has no formula,
    // as with the text case.
    EXPECT_EQ(cell.formula.has_value(), expected.formula.has_value());
    if (cell.formula && expected.formula) EXPECT_EQ(cell.formula->view(), expected.formula->view());
  }
}

}  // namespace edit_targets_test
}  // namespace cmx::session
