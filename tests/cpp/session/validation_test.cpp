// Workbook validation: each rule at its boundary, the order of the checks,
// and the merge check's sweep against a pairwise reference on random lists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <functional>
#include <limits>
#include <random>

#include "session/validation.h"

namespace cmx::session {
namespace {

// The valid workbook each rule case starts from; the "plain sheet" case shows that it passes, so
// whatever fails later comes from the edit.
model::WorkbookModel one_sheet(std::string name = "Sheet1") {
  model::WorkbookModel workbook;
  workbook.sheets.emplace_back();
  workbook.sheets.back().name = std::move(name);
  return workbook;
}

// Rows and columns count from 0 and both corners belong to the range: range(0, 0, 1, 1) is A1:B2.
// Nothing is checked here, so inverted and off-grid ranges can be built.
model::CellRange range(uint32_t r1, uint32_t c1, uint32_t r2, uint32_t c2) { return {{r1, c1}, {r2, c2}}; }

// The index defaults to 0, so two charts made with the same drawing and no index claim the same
// anchor.
model::SheetChart chart(std::string part, std::string drawing, uint64_t index = 0) {
  model::SheetChart out;
  out.part = std::move(part);
  out.drawing = std::move(drawing);
  out.anchor_index = index;
  // A default two-cell anchor passes the grid check, which leaves the part, drawing and index as
  // the only things a case can break.
  out.anchor = model::TwoCellAnchor{};
  return out;
}

// Turns success into "ok" and an error into its displayed text, so one string comparison covers
// both the verdict and the exact wording.
std::string message(const Result<void, EngineError>& result) {
  return result ? std::string("ok") : engine_error_display(result.error());
}

// Each case applies one edit to a fresh valid workbook and compares the full message. Where a case
// breaks two rules, the expected message also fixes which check comes first.
TEST(Validation, Rules) {
  using Edit = std::function<void(model::WorkbookModel&)>;
  // The returned edit runs long after this call has ended, so it captures its arguments by copy;
  // references to them would dangle. The helpers below do the same.
  const auto cell = [](uint32_t row, uint32_t col, model::SheetCell value) {
    return [=](model::WorkbookModel& w) { w.sheets[0].cells[{row, col}] = value; };
  };
  // The count is in units, not bytes: 32767 units of a two-byte character make 65,534 bytes and
  // must still pass.
  const auto text_of = [](size_t chars, std::string_view unit) {
    std::string out;
    for (size_t i = 0; i < chars; ++i) out += unit;
    return model::SheetCell{model::CellValue::text(out), {}, {}};
  };
  const auto link = [](model::SheetHyperlink l) {
    return [=](model::WorkbookModel& w) { w.sheets[0].hyperlinks.push_back(l); };
  };
  const auto add_chart = [](model::SheetChart c) {
    return [=](model::WorkbookModel& w) { w.sheets[0].charts.push_back(c); };
  };
  const auto second_sheet = [](std::string name) {
    return [=](model::WorkbookModel& w) {
      w.sheets.emplace_back();
      w.sheets.back().name = name;
    };
  };
  struct Case {
    std::string_view name;
    Edit edit;
    std::string expected;
  };
  // Positions in the edits count from 0, but the messages count from 1: row index 1048576, the
  // first one past the grid, is reported as row 1048577.
  const Case cases[] = {
      // main path
      {"plain sheet", [](auto&) {}, "ok"},
      {"no sheets", [](model::WorkbookModel& w) { w.sheets.clear(); }, "workbook has no sheets"},
      // defined names
      {"name scope past the sheets",
       [](model::WorkbookModel& w) { w.defined_names.push_back({"n", "1", 1, false}); },
       "defined name n has an invalid sheet scope"},
      {"name of a megabyte shown cut",
       [](model::WorkbookModel& w) { w.defined_names.push_back({std::string(1000000, 'n'), "1", 1, false}); },
       "defined name " + std::string(64, 'n') + "... (1000000 bytes) has an invalid sheet scope"},
      {"name formula at the limit",
       [](model::WorkbookModel& w) { w.defined_names.push_back({"n", std::string(32768, '1'), 0, false}); }, "ok"},
      {"name formula past the limit",
       [](model::WorkbookModel& w) { w.defined_names.push_back({"n", std::string(32769, '1'), {}, false}); },
       "defined name n has a formula above the length limit"},
      // freeze pane
      {"pane at the grid's end",
       [](model::WorkbookModel& w) { w.sheets[0].freeze_pane = model::FreezePane{1048576, 16384, {1048575, 16383}}; },
       "ok"},
      {"pane cell off the grid",
       [](model::WorkbookModel& w) { w.sheets[0].freeze_pane = model::FreezePane{1, 1, {1048576, 0}}; },
       "sheet Sheet1 has an invalid freeze pane"},
      // hyperlinks
      {"link with a location", link({range(0, 0, 0, 0), {}, "Sheet1!A1", {}, {}}), "ok"},
      {"link without destination", link({range(0, 0, 0, 0), "", {}, "tip", "shown"}),
       "hyperlink must have a destination"},
      {"link off the grid", link({range(0, 0, 1048576, 0), "x", {}, {}, {}}),
       "cell row 1048577, column 1 is out of range"},
      {"link inverted", link({range(2, 0, 1, 0), "x", {}, {}, {}}), "range start must be above and left of range end"},
      {"link field too long", link({range(0, 0, 0, 0), "x", {}, std::string(32768, 't'), {}}),
       "hyperlink field exceeds its length limit"},
      {"too many links",
       [](model::WorkbookModel& w) {
         // Every copy is a valid link, so only their number can fail.
         w.sheets[0].hyperlinks.assign(65537, model::SheetHyperlink{range(0, 0, 0, 0), "x", {}, {}, {}});
       },
       "sheet contains too many hyperlinks"},
      // charts
      {"chart path ok", add_chart(chart("xl/charts/chart1.xml", "xl/drawings/drawing1.xml")), "ok"},
      {"chart without drawing", add_chart(chart("xl/charts/chart1.xml", "")), "chart must name its part and drawing"},
      {"chart path absolute", add_chart(chart("/xl/charts/chart1.xml", "d.xml")),
       "chart names /xl/charts/chart1.xml, which is not a package part path"},
      {"chart path doubled slash", add_chart(chart("xl//charts/chart1.xml", "d.xml")),
       "chart names xl//charts/chart1.xml, which is not a package part path"},
      {"chart path dot segment", add_chart(chart("xl/./chart1.xml", "d.xml")),
       "chart names xl/./chart1.xml, which is not a package part path"},
      {"chart path trailing slash", add_chart(chart("xl/charts/", "d.xml")),
       "chart names xl/charts/, which is not a package part path"},
      {"chart path backslash", add_chart(chart("xl\\charts\\c.xml", "d.xml")),
       "chart names xl\\charts\\c.xml, which is not a package part path"},
      {"drawing path bad", add_chart(chart("c.xml", "a/../d.xml")),
       "chart names a/../d.xml, which is not a package part path"},
      {"anchor index past 4095", add_chart(chart("c.xml", "d.xml", 4096)), "chart anchor index is out of range"},
      {"two charts one anchor",
       [](model::WorkbookModel& w) {
         // The parts differ, but both charts name index 2 of d.xml. The clash is over the pair of
         // drawing and index, not over the chart part.
         w.sheets[0].charts = {chart("c1.xml", "d.xml", 2), chart("c2.xml", "d.xml", 2)};
       },
       "two charts claim the same drawing anchor"},
      {"same anchor on two sheets",
       [](model::WorkbookModel& w) {
         // The same pair of drawing and index as in the case before, now split over two sheets:
         // the claim is checked within one sheet only.
         w.sheets[0].charts = {chart("c1.xml", "d.xml", 2)};
         w.sheets.emplace_back();
         w.sheets[1].name = "Two";
         w.sheets[1].charts = {chart("c2.xml", "d.xml", 2)};
       },
       "ok"},
      {"one-cell anchor off the grid",
       [](model::WorkbookModel& w) {
         model::SheetChart c = chart("c.xml", "d.xml");
         // Column indexes end at 16383, so 16384 is the first one off the grid.
         c.anchor = model::OneCellAnchor{{16384, 0, 0, 0}, {1, 1}};
         w.sheets[0].charts = {c};
       },
       "chart anchor is off the sheet grid"},
      {"chart reference with a control",
       [](model::WorkbookModel& w) {
         model::SheetChart c = chart("c.xml", "d.xml");
         // The explicit length counts the eight characters of Sheet1!A and the control byte after
         // them.
         c.refs.push_back({model::ChartReferenceKind::Values, std::string("Sheet1!A\x01", 9)});
         w.sheets[0].charts = {c};
       },
       "chart reference contains a character xml cannot carry"},
      {"chart reference with U+FFFE",
       [](model::WorkbookModel& w) {
         model::SheetChart c = chart("c.xml", "d.xml");
         // These three bytes are well-formed UTF-8, so a check of the encoding alone would let
         // them through; XML 1.0 does not allow the character.
         c.refs.push_back({model::ChartReferenceKind::Values, "A\xEF\xBF\xBE"});
         w.sheets[0].charts = {c};
       },
       "chart reference contains a character xml cannot carry"},
      // sheet names
      {"31 characters", [](model::WorkbookModel& w) { w.sheets[0].name = std::string(31, 'a'); }, "ok"},
      {"31 multi-byte characters",
       [](model::WorkbookModel& w) {
         w.sheets[0].name.clear();
         // 31 characters in 62 bytes: the name limit counts characters, as the limit on cell text
         // does.
         for (int i = 0; i < 31; ++i) w.sheets[0].name += "\xC3\xA9";
       },
       "ok"},
      {"32 characters", [](model::WorkbookModel& w) { w.sheets[0].name = std::string(32, 'a'); },
       "invalid sheet name: \"" + std::string(32, 'a') + "\""},
      {"slash", [](model::WorkbookModel& w) { w.sheets[0].name = "Q1/Q2"; }, "invalid sheet name: \"Q1/Q2\""},
      {"64 bytes shown whole", [](model::WorkbookModel& w) { w.sheets[0].name = std::string(64, 'a'); },
       "invalid sheet name: \"" + std::string(64, 'a') + "\""},
      {"65 bytes shown cut", [](model::WorkbookModel& w) { w.sheets[0].name = std::string(65, 'a'); },
       "invalid sheet name: \"" + std::string(64, 'a') + "\"... (65 bytes)"},
      {"thirty megabytes shown cut", [](model::WorkbookModel& w) { w.sheets[0].name = std::string(30000000, 'a'); },
       "invalid sheet name: \"" + std::string(64, 'a') + "\"... (30000000 bytes)"},
      {"ends in apostrophe", [](model::WorkbookModel& w) { w.sheets[0].name = "it'"; },
       "invalid sheet name: \"it'\""},
      {"apostrophe inside", [](model::WorkbookModel& w) { w.sheets[0].name = "it's"; }, "ok"},
      {"empty name", [](model::WorkbookModel& w) { w.sheets[0].name = ""; }, "invalid sheet name: \"\""},
      {"quoted form escapes", [](model::WorkbookModel& w) { w.sheets[0].name = std::string("a\"\\\t\x01?", 6); },
       "invalid sheet name: \"a\\\"\\\\\\t\\u{1}?\""},
      {"duplicate by case", second_sheet("SHEET1"), "duplicate sheet name: SHEET1"},
      {"duplicate by Unicode case",
       [](model::WorkbookModel& w) {
         // The two names differ in every letter's case, accented ones included, so folding only
         // ASCII letters would miss the duplicate.
         w.sheets[0].name = "\xC3\x89t\xC3\xA9";  // Été
         w.sheets.emplace_back();
         w.sheets[1].name = "\xC3\xA9T\xC3\x89";  // éTÉ
       },
       "duplicate sheet name: \xC3\xA9T\xC3\x89"},
      // cells
      {"cell off the grid", cell(0, 16384, {model::CellValue::number(1), {}, {}}),
       "cell row 1, column 16385 is out of range"},
      {"nan number", cell(0, 0, {model::CellValue::number(std::nan("")), {}, {}}),
       "workbook contains a non-finite cell number"},
      {"text of 32767 characters", cell(0, 0, text_of(32767, "\xC3\xA9")), "ok"},
      {"text of 32768 characters", cell(0, 0, text_of(32768, "a")),
       "workbook contains cell text above the 32,767-character length limit"},
      {"formula of 32768 bytes", cell(0, 0, {{}, SharedString(std::string(32768, '1')), {}}), "ok"},
      {"formula of 32769 bytes", cell(0, 0, {{}, SharedString(std::string(32769, '1')), {}}),
       "workbook contains a formula above the length limit"},
      {"style 0 without formats", cell(0, 0, {model::CellValue::number(1), {}, 0u}), "ok"},
      {"style 1 without formats", cell(0, 0, {model::CellValue::number(1), {}, 1u}),
       "workbook contains an invalid cell style index"},
      // widths and heights
      {"width 255", [](model::WorkbookModel& w) { w.sheets[0].col_widths[3] = 255.0; }, "ok"},
      {"width 255.01", [](model::WorkbookModel& w) { w.sheets[0].col_widths[3] = 255.01; },
       "workbook contains an invalid column width"},
      {"width negative", [](model::WorkbookModel& w) { w.sheets[0].col_widths[3] = -1.0; },
       "workbook contains an invalid column width"},
      {"width infinite",
       [](model::WorkbookModel& w) { w.sheets[0].col_widths[3] = std::numeric_limits<double>::infinity(); },
       "workbook contains an invalid column width"},
      {"height 409.5", [](model::WorkbookModel& w) { w.sheets[0].row_heights[3] = 409.5; }, "ok"},
      {"height 409.6", [](model::WorkbookModel& w) { w.sheets[0].row_heights[3] = 409.6; },
       "workbook contains an invalid row height"},
      // merges
      {"merges apart", [](model::WorkbookModel& w) { w.sheets[0].merges = {range(0, 0, 1, 1), range(0, 2, 1, 3)}; },
       "ok"},
      {"merges sharing B2",
       [](model::WorkbookModel& w) { w.sheets[0].merges = {range(0, 0, 1, 1), range(1, 1, 2, 2)}; },
       "workbook contains overlapping merged ranges"},
      {"merge inverted", [](model::WorkbookModel& w) { w.sheets[0].merges = {range(1, 0, 0, 0)}; },
       "range start must be above and left of range end"},
      {"merge off the grid", [](model::WorkbookModel& w) { w.sheets[0].merges = {range(0, 0, 0, 16384)}; },
       "cell row 1, column 16385 is out of range"},
      // order: the earlier overlap wins over a later bad range, a bad range
      // wins over a later overlap
      {"overlap before a bad range",
       [](model::WorkbookModel& w) {
         // The first and third ranges share B2, and the second runs off the grid. The first range
         // is compared with all later ones before the second is looked at, so the overlap is
         // reported.
         w.sheets[0].merges = {range(0, 0, 1, 1), range(5, 0, 5, 16384), range(1, 1, 1, 1)};
       },
       "workbook contains overlapping merged ranges"},
      {"bad range before an overlap",
       [](model::WorkbookModel& w) {
         // The same three ranges with the bad one in front: its corner is now checked before any
         // overlap is looked for.
         w.sheets[0].merges = {range(5, 0, 5, 16384), range(0, 0, 1, 1), range(1, 1, 1, 1)};
       },
       "cell row 6, column 16385 is out of range"},
      {"overlap with a later off-grid range",
       [](model::WorkbookModel& w) { w.sheets[0].merges = {range(0, 0, 1, 1), range(1, 1, 1, 16384)}; },
       "workbook contains overlapping merged ranges"},
      {"pane checked before names",
       [](model::WorkbookModel& w) {
         // The slash makes the name invalid too, and the pane's row count is one above the 1048576
         // accepted earlier. The pane's message must win.
         w.sheets[0].name = "a/b";
         w.sheets[0].freeze_pane = model::FreezePane{1048577, 0, {}};
       },
       "sheet a/b has an invalid freeze pane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case, so one edit cannot leak into the next.
    model::WorkbookModel workbook = one_sheet();
    c.edit(workbook);
    EXPECT_EQ(message(validate_workbook_for_sharing(workbook)), c.expected);
  }
}

// The range-by-range check the sweep replaces, kept here as the reference.
Result<void, EngineError> pairwise_merges(const std::vector<model::CellRange>& merges) {
  // Works through the list in order and finishes one range, its corners, its direction and its
  // overlaps with later ranges, before going on to the next. This order decides which error is
  // returned when several apply.
  for (size_t i = 0; i < merges.size(); ++i) {
    const model::CellRange& a = merges[i];
    // The start is tested before the end, so when both are off the grid the message names the
    // start.
    for (const model::CellRef& corner : {a.start, a.end}) {
      if (corner.row >= model::MAX_ROWS || corner.col >= model::MAX_COLS) {
        return unexpected(EngineError::cell_out_of_range(corner));
      }
    }
    // Comes after the corner test: a range that is both inverted and off the grid is reported as
    // off the grid.
    if (a.end.row < a.start.row || a.end.col < a.start.col) {
      return unexpected(EngineError::invalid_operation("range start must be above and left of range end"));
    }
    // Pairs with an earlier range were already compared when that range was at i.
    for (size_t j = i + 1; j < merges.size(); ++j) {
      const model::CellRange& b = merges[j];
      // Without this skip the test below could match such a range: rows 3 to 1 against rows 0 to 5
      // gives 0 <= 1 and 3 <= 5. It gets its own error when i reaches it, unless an earlier one
      // comes first.
      if (b.end.row < b.start.row || b.end.col < b.start.col) continue;  // holds no cell
      // Both ends are inclusive, so touching in a single cell counts: A1:B2 and B2:C3 give 0 <= 2
      // and 1 <= 1 for rows and for columns alike.
      if (a.start.row <= b.end.row && b.start.row <= a.end.row && a.start.col <= b.end.col &&
          b.start.col <= a.end.col) {
        return unexpected(EngineError::invalid_operation("workbook contains overlapping merged ranges"));
      }
    }
  }
  return {};
}

// Comparing messages rather than verdicts means the sweep must find the same kind of error first,
// and name the same cell, as the pairwise check.
TEST(Validation, MergeSweepMatchesPairwiseCheck) {
  // The fixed seed makes a failing round number enough to repeat the failure.
  std::mt19937 rng(24);
  for (int round = 0; round < 3000; ++round) {
    std::vector<model::CellRange> merges;
    const int count = 1 + static_cast<int>(rng() % 12);
    // Starts fall in a square of 4 to 23 rows and columns, and each range spans at most three of
    // either before the changes below. Up to twelve such ranges give lists with overlaps as well
    // as lists without.
    const uint32_t span = 4 + rng() % 20;
    for (int i = 0; i < count; ++i) {
      uint32_t r1 = rng() % span, c1 = rng() % span;
      uint32_t r2 = r1 + rng() % 3, c2 = c1 + rng() % 3;
      // Swapping equal rows changes nothing, so only ranges of two or three rows become inverted.
      // A range can also be sent off the grid by the next line, which tests the order of those two
      // checks.
      if (rng() % 25 == 0) std::swap(r1, r2);             // inverted now and then
      if (rng() % 40 == 0) c2 = model::MAX_COLS + rng() % 2;  // off the grid now and then
      merges.push_back(range(r1, c1, r2, c2));
    }
    const auto expected = pairwise_merges(merges);
    const auto actual = validate_merged_ranges(merges);
    // ASSERT stops at the first round that differs.
    ASSERT_EQ(message(actual), message(expected)) << "round " << round;
  }
}

TEST(Validation, ManyOneCellMergesAreCheckedBySweep) {
  // 200,000 one-cell merges: pairwise this is 2x10^10 comparisons.
  model::WorkbookModel workbook = one_sheet();
  // Each merge has a row to itself, so none can overlap whatever its column.
  for (uint32_t i = 0; i < 200000; ++i) workbook.sheets[0].merges.push_back(range(i, i % 7, i, i % 7));
  EXPECT_EQ(message(validate_workbook_for_sharing(workbook)), "ok");
  // The last merge of the loop is in row 199999, column 2, since 199999 % 7 is 2. This range
  // covers columns 0 to 6 of that row, so it overlaps exactly that one merge.
  workbook.sheets[0].merges.push_back(range(199999, 0, 199999, 6));
  EXPECT_EQ(message(validate_workbook_for_sharing(workbook)), "workbook contains overlapping merged ranges");
}

// One cell of a sheet of `rows` rows made to break a rule of every kind in
// turn: a number that is not finite, a style past three, a formula too
// long, a place past the grid.
void spoil_cell(std::mt19937& random, model::SheetModel& sheet, uint32_t rows, const std::string& long_formula) {
  // The place may hold a good cell, a cell spoiled before, or nothing: column 3 and the two rows
  // past the end are never filled by the callers. Adding 2 also keeps the divisor above zero for a
  // sheet with no rows.
  const model::CellKey at{static_cast<uint32_t>(random() % (rows + 2)), static_cast<uint32_t>(random() % 4)};
  switch (random() % 4) {
    case 0: sheet.cells[at] = model::SheetCell{model::CellValue::number(NAN), {}, {}}; break;
    // The callers check against three styles, so the valid indexes are 0 to 2 and 7 fails.
    case 1: sheet.cells[at] = model::SheetCell{model::CellValue::number(1), {}, model::OptionalStyleIndex(7)}; break;
    case 2: sheet.cells[at] = model::SheetCell{model::CellValue(), SharedString(long_formula), {}}; break;
    // Starting from MAX_ROWS puts the cell past the grid for every at.row, even 0.
    default: sheet.cells[{model::MAX_ROWS + at.row, at.col}] = model::SheetCell{model::CellValue::number(1), {}, {}};
  }
}

// A big sheet's cells are checked in runs of rows on several threads: the
// error is the one the first failing cell in key order gives on one thread,
// over random sheets with failures of every kind anywhere, or none.
TEST(Validation, CellsCheckedOnSeveralThreadsFailAsOnOne) {
  const char* before = std::getenv("CINDERMANTLE_THREADS");
  // Copied now because the setenv below may invalidate the string getenv returned; afterwards the
  // pointer serves only to tell whether the variable was set.
  const std::string kept = before ? before : "";
  setenv("CINDERMANTLE_THREADS", "4", 1);
  std::mt19937 random(98);
  // One byte over the limit, the shortest formula that fails.
  const std::string long_formula(kMaxFormulaBytes + 1, '1');
  for (int round = 0; round < 200; ++round) {
    model::SheetModel sheet;
    const uint32_t rows = 1 + random() % 3000;
    // The step is drawn again after each row, so the filled rows have gaps of irregular size.
    for (uint32_t row = 0; row < rows; row += 1 + random() % 4) {
      for (uint32_t col = 0; col < 3; ++col)
        sheet.cells[{row, col}] = model::SheetCell{model::CellValue::number(row + col), {}, {}};
    }
    // Spoils no cell to three cells. Rounds with none must give "ok" both ways, and rounds with
    // several test that the first failure is the one reported.
    for (int bad = static_cast<int>(random() % 4); bad > 0; --bad) {
      spoil_cell(random, sheet, rows, long_formula);
    }
    SCOPED_TRACE(round);
    // Sheet and style count are the same in both calls; only the last argument differs, 1 for the
    // check split over threads and SIZE_MAX for the one it is held against.
    EXPECT_EQ(message(validate_sheet_cells(sheet, 3, SIZE_MAX)), message(validate_sheet_cells(sheet, 3, 1)));
  }
  // Later tests in this process share the environment, so it is put back as found. A variable that
  // was not set is removed, since an empty value is not the same as none. The loop uses EXPECT, so
  // a mismatch still gets here.
  if (before) {
    setenv("CINDERMANTLE_THREADS", kept.c_str(), 1);
  } else {
    unsetenv("CINDERMANTLE_THREADS");
  }
}

// The cells of many sheets are checked side by side, every sheet's runs at
// once: each sheet's verdict, and the workbook's error (the first sheet in
// order whose cells fail, after the checks before its cells), are the ones
// one thread gives.
TEST(Validation, CellsOfManySheetsCheckedTogetherFailAsOnOne) {
  const char* before = std::getenv("CINDERMANTLE_THREADS");
  const std::string kept = before ? before : "";
  std::mt19937 random(7);
  const std::string long_formula(kMaxFormulaBytes + 1, '1');
  for (int round = 0; round < 60; ++round) {
    model::WorkbookModel workbook;
    // Three formats, to match the count of 3 passed to the direct calls below; otherwise the
    // workbook check would judge the style indexes differently.
    workbook.styles.cell_xfs.resize(3);
    workbook.sheets.resize(1 + random() % 7);
    for (size_t s = 0; s < workbook.sheets.size(); ++s) {
      model::SheetModel& sheet = workbook.sheets[s];
      sheet.name = "S" + std::to_string(s);
      // About a third of the sheets have no rows, so empty sheets stand between full ones and must
      // still get a verdict in their own place.
      const uint32_t rows = random() % 3 == 0 ? 0 : 1 + random() % 1500;
      for (uint32_t row = 0; row < rows; row += 1 + random() % 3) {
        for (uint32_t col = 0; col < 3; ++col)
          sheet.cells[{row, col}] = model::SheetCell{model::CellValue::number(row + col), {}, {}};
      }
      // Only about one sheet in three is spoiled, which leaves workbooks with no failure, one or
      // several.
      if (random() % 3 != 0) continue;
      spoil_cell(random, sheet, rows, long_formula);
      // A later sheet may fail before its cells are reached, by its name.
      if (random() % 4 == 0) sheet.name = "bad/name";
    }
    // Pointers into the workbook's own vector, taken once the sheets are filled; adding a sheet
    // after this would invalidate them.
    std::vector<const model::SheetModel*> sheets;
    for (const model::SheetModel& sheet : workbook.sheets) sheets.push_back(&sheet);
    SCOPED_TRACE(round);
    // The reference results are taken first, with one thread and SIZE_MAX; the same input is then
    // checked with four threads and 1.
    setenv("CINDERMANTLE_THREADS", "1", 1);
    const std::vector<Result<void, EngineError>> alone = validate_sheets_cells(sheets, 3, SIZE_MAX);
    const std::string workbook_alone = message(validate_workbook_for_sharing(workbook));
    setenv("CINDERMANTLE_THREADS", "4", 1);
    const std::vector<Result<void, EngineError>> together = validate_sheets_cells(sheets, 3, 1);
    // The loop below indexes both lists by sheet, so each must hold one verdict per sheet, passing
    // sheets included.
    ASSERT_EQ(alone.size(), sheets.size());
    ASSERT_EQ(together.size(), sheets.size());
    for (size_t s = 0; s < sheets.size(); ++s) {
      EXPECT_EQ(message(together[s]), message(alone[s])) << s;
      // Ties the reference itself to the single-sheet check, so the two lists cannot agree on a
      // wrong verdict unnoticed by it.
      EXPECT_EQ(message(alone[s]), message(validate_sheet_cells(*sheets[s], 3, SIZE_MAX))) << s;
    }
    // The variable is still 4 here, while workbook_alone was taken with it at 1. This compares the
    // one error chosen for the whole workbook, including rounds where a sheet's bad name comes
    // before its bad cell.
    EXPECT_EQ(message(validate_workbook_for_sharing(workbook)), workbook_alone);
  }
  if (before) {
    setenv("CINDERMANTLE_THREADS", kept.c_str(), 1);
  } else {
    unsetenv("CINDERMANTLE_THREADS");
  }
}

}  // namespace
}  // namespace cmx::session
