// How references, ranges, whole rows and columns, formula trees and chart
// anchors follow row and column edits, and which references count as
// pointing into the edited sheet.
#include <gtest/gtest.h>

#include "formula/text/parser.h"
#include "formula/text/printer.h"
#include "ops/ref_shift.h"

namespace cmx::ops {
namespace {

using model::StructuralKind;

// The position is a zero-based row and the new rows go before it: rows_in(4, 2) turns A5 into A7
// and leaves A4 alone.
StructuralShift rows_in(uint32_t at, uint32_t count) { return {StructuralKind::InsertRows, at, count}; }
// The band starts at the zero-based row and includes it: rows_out(2, 3) removes rows 3 to 5, so A2
// stays, A3 and A5 break and A6 becomes A3.
StructuralShift rows_out(uint32_t at, uint32_t count) { return {StructuralKind::DeleteRows, at, count}; }
StructuralShift cols_in(uint32_t at, uint32_t count) { return {StructuralKind::InsertColumns, at, count}; }
// Columns count from zero as well: cols_out(2, 1) removes column C and shrinks B:D to B:C.
StructuralShift cols_out(uint32_t at, uint32_t count) { return {StructuralKind::DeleteColumns, at, count}; }

// A sheet's place in the list is its index in make_shift_context and in the home argument.
model::WorkbookModel sheets(std::initializer_list<const char*> names) {
  model::WorkbookModel model;
  for (const char* name : names) model.sheets.emplace_back().name = name;
  return model;
}

// The formula with every reference the test passes shifted, printed; "=" when
// nothing changed.
std::string shifted(const char* text, const StructuralShift& shift, const ShiftContext& context, uint32_t home) {
  auto parsed = formula::parse_formula(text);
  // This has to be EXPECT, because gtest's ASSERT macros only work in functions that return void.
  // The "?" returned after a failure matches no expected text.
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return "?";
  bool changed = false;
  // The test resolves an unqualified reference against home, the sheet that holds the formula, and
  // a qualified one by its name or span.
  ReferenceTest test = [&](const std::optional<std::string>& qualifier) {
    return sheet_ref_touches_edited_sheet(qualifier, home, context);
  };
  formula::ExprPtr out = shift_expr_refs(*parsed, shift, test, changed);
  // Without a change the function must also hand back the tree it was given, so a "=" in the table
  // checks both the flag and the sharing.
  if (!changed) {
    EXPECT_TRUE(out == *parsed) << "an unchanged tree is shared";
    return "=";
  }
  return formula::expr_to_formula(*out);
}

// The context says which sheet is edited and home says where the formula stands. Keeping them
// apart shows that A1 on Sheet2 stays put while Sheet1!A1 in the same formula moves.
TEST(RefShift, FormulaTrees) {
  const model::WorkbookModel model = sheets({"Sheet1", "Sheet2", "Sheet3"});
  const ShiftContext on_first = make_shift_context(model, 0);
  // Editing the middle sheet tests spans by their interior: Sheet1:Sheet3 covers Sheet2 although
  // neither end names it, and it does so with the ends reversed too.
  const ShiftContext on_second = make_shift_context(model, 1);
  struct Case {
    const char* formula;
    StructuralShift shift;
    // This points at one of the two contexts above, which therefore have to outlive the table.
    const ShiftContext* context;
    uint32_t home;
    const char* expected;
  };
  // Cells and whole lines differ at the grid's edge. A range whose end cell is pushed off breaks,
  // as with A1:A1048576, but whole rows and columns are clamped: 1:1048576 becomes 2:1048576 and
  // XFA:XFD becomes XFD:XFD. A deletion that cuts into a range pulls its start to the band: with
  // rows 3 to 5 gone, A4:A8 becomes A3:A5.
  const Case cases[] = {
      {"A1", rows_in(0, 1), &on_first, 0, "A2"},
      {"$A$1", rows_in(0, 1), &on_first, 0, "$A$2"},
      {"A1048576", rows_in(0, 1), &on_first, 0, "#REF!"},
      {"SUM(A1:A1048576)", rows_in(0, 1), &on_first, 0, "SUM(#REF!)"},
      {"SUM(1:1048576)", rows_in(0, 1), &on_first, 0, "SUM(2:1048576)"},
      {"SUM(A1:A4)+A4", rows_in(4, 2), &on_first, 0, "="},
      {"A5+SUM(A1:A10)", rows_in(4, 2), &on_first, 0, "A7+SUM(A1:A12)"},
      {"A2", rows_out(2, 3), &on_first, 0, "="},
      {"A3+A5", rows_out(2, 3), &on_first, 0, "#REF!+#REF!"},
      {"A6", rows_out(2, 3), &on_first, 0, "A3"},
      {"SUM(A1:A10,A3:A5,A4:A8)", rows_out(2, 3), &on_first, 0, "SUM(A1:A7,#REF!,A3:A5)"},
      {"SUM(3:5)+SUM(2:6)", rows_out(2, 3), &on_first, 0, "SUM(#REF!)+SUM(2:3)"},
      {"SUM(2:4)", cols_in(0, 3), &on_first, 0, "="},
      {"SUM(B:D)", rows_in(0, 3), &on_first, 0, "="},
      {"SUM(B:D)", cols_out(2, 1), &on_first, 0, "SUM(B:C)"},
      {"SUM(XFA:XFD)", cols_in(0, 10), &on_first, 0, "SUM(XFD:XFD)"},
      {"A1+B2", rows_in(0, 0), &on_first, 0, "="},
      {"A1+B2", rows_out(0, 0), &on_first, 0, "="},
      // Other sheets, unknown sheets and spans.
      {"Sheet2!A1+Nope!A1", rows_in(0, 1), &on_first, 0, "="},
      {"A1", rows_in(0, 1), &on_first, 1, "="},
      {"Sheet1!A1+A1", rows_in(0, 1), &on_first, 1, "Sheet1!A2+A1"},
      {"SUM(Sheet1:Sheet3!A1)", rows_in(0, 1), &on_second, 0, "SUM(Sheet1:Sheet3!A2)"},
      {"SUM(Sheet3:Sheet1!A1)", rows_in(0, 1), &on_second, 0, "SUM(Sheet3:Sheet1!A2)"},
      {"SUM('Sheet1:Sheet3'!A1)", rows_out(0, 1), &on_second, 0, "SUM(#REF!)"},
      {"SUM(Sheet1:Sheet3!A1)", rows_in(0, 1), &on_second, 2, "SUM(Sheet1:Sheet3!A2)"},
      {"SUM(Sheet1:Sheet2!A1)", rows_in(0, 1), &on_first, 2, "SUM(Sheet1:Sheet2!A2)"},
      {"SUM(Sheet2:Sheet3!A1)", rows_in(0, 1), &on_first, 0, "="},
      {"sheet1!A1", rows_in(0, 1), &on_first, 1, "sheet1!A2"},
      // The range operator between two references of one sheet.
      {"SUM(Sheet1!B5:Sheet1!A1)", rows_in(0, 1), &on_first, 2, "SUM(Sheet1!A2:Sheet1!B6)"},
      {"SUM(Sheet1!B5:Sheet1!A1)", rows_in(0, 1), &on_second, 2, "="},
      {"SUM(A1 : A5)", rows_out(0, 1), &on_first, 0, "SUM(A1:(A4))"},
      {"SUM(A1 : A5)", rows_out(0, 5), &on_first, 0, "SUM(#REF!)"},
      {"SUM(A1:INDEX(B:B,3))", cols_in(0, 1), &on_first, 0, "SUM(B1:INDEX(C:C,3))"},
      // Columns.
      {"$C$3*2", cols_in(1, 2), &on_first, 0, "$E$3*2"},
      {"XFD1", cols_in(0, 1), &on_first, 0, "#REF!"},
      {"-(B1:D1)%", cols_out(1, 1), &on_first, 0, "-B1:C1%"},
      {"IF(A1,,\"A1\")", rows_in(0, 1), &on_first, 0, "IF(A2,,\"A1\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(shifted(c.formula, c.shift, *c.context, c.home), c.expected);
  }
}

// The position plus the count exceeds 32 bits: 5 + 0xFFFFFFFF would wrap to 4. The band must still
// reach the end of the sheet, so even the last row, index 1048575, counts as deleted.
TEST(RefShift, OverflowingBandDeletesToTheEnd) {
  const auto outcome = shift_cell_ref({1048575, 0, false, false}, rows_out(5, 0xFFFFFFFFu));
  EXPECT_EQ(outcome.verdict, ShiftVerdict::Invalid);
  // Row indexes 0 to 9 lose everything from 5 on, which leaves the end at 4.
  const auto kept = shift_range({{0, 0, false, false}, {9, 0, false, false}}, rows_out(5, 0xFFFFFFFFu));
  EXPECT_EQ(kept.verdict, ShiftVerdict::Moved);
  EXPECT_EQ(kept.value.end.row, 4u);
  // A column edit never moves a row range, whatever its bounds.
  EXPECT_EQ(shift_line_range({true, 0, 5, false, false}, cols_out(0, 3)).verdict, ShiftVerdict::Unchanged);
}

// Without a qualifier either flag is enough to make the reference count. With one, the sheet name
// alone decides, whatever the flags say.
TEST(RefShift, NameReferenceTest) {
  const model::WorkbookModel two = sheets({"Sheet1", "Sheet2"});
  const ShiftContext context = make_shift_context(two, 0);
  EXPECT_TRUE(name_ref_touches_edited_sheet(std::nullopt, context, true, false));
  EXPECT_FALSE(name_ref_touches_edited_sheet(std::nullopt, context, false, false));
  EXPECT_TRUE(name_ref_touches_edited_sheet(std::nullopt, context, false, true));
  // Sheet names match without regard to case, and both flags are off, so the match comes from the
  // name alone.
  EXPECT_TRUE(name_ref_touches_edited_sheet(std::string("SHEET1"), context, false, false));
  EXPECT_FALSE(name_ref_touches_edited_sheet(std::string("Sheet2"), context, true, false));
}

// Columns 1 and 5 and the offsets are fixed, so a test chooses just the two rows, which are
// zero-based like the edit positions.
model::TwoCellAnchor two_cell(model::ChartAnchorEditMode mode, uint32_t from_row, uint32_t to_row) {
  return {mode, {1, 10, from_row, 20}, {5, 30, to_row, 40}};
}

// The edit mode decides which corners follow. Three rows inserted at 11 fall between rows 9 and
// 19: TwoCell moves the lower corner to 22, while OneCell stays because its upper corner did not
// move. For a deletion of rows 5 to 14, corner 9 lies in the band and lands on 5, and corner 19
// becomes 9.
TEST(RefShift, ChartAnchors) {
  using Mode = model::ChartAnchorEditMode;
  struct Case {
    const char* name;
    model::ChartAnchor anchor;
    StructuralShift shift;
    AnchorVerdict verdict;
    model::ChartAnchor expected;
  };
  // Row index 1048575 is the last of the grid, so a single inserted row already pushes this anchor
  // off.
  const model::OneCellAnchor last_row{{2, 5, 1048575, 6}, {100, 200}};
  const Case cases[] = {
      {"oneCell edit mode keeps the size", two_cell(Mode::OneCell, 9, 19), rows_in(11, 3), AnchorVerdict::Unchanged,
       two_cell(Mode::OneCell, 9, 19)},
      {"twoCell edit mode stretches", two_cell(Mode::TwoCell, 9, 19), rows_in(11, 3), AnchorVerdict::Moved,
       two_cell(Mode::TwoCell, 9, 22)},
      {"oneCell edit mode moves whole", two_cell(Mode::OneCell, 9, 19), rows_in(0, 3), AnchorVerdict::Moved,
       two_cell(Mode::OneCell, 12, 22)},
      {"absolute edit mode stays", two_cell(Mode::Absolute, 9, 19), rows_in(0, 3), AnchorVerdict::Unchanged,
       two_cell(Mode::Absolute, 9, 19)},
      {"delete pulls into the band start", two_cell(Mode::TwoCell, 9, 19), rows_out(5, 10), AnchorVerdict::Moved,
       two_cell(Mode::TwoCell, 5, 9)},
      {"last row pushed off", last_row, rows_in(0, 1), AnchorVerdict::LeavesGrid, last_row},
      {"absolute anchor", model::AbsoluteAnchor{{5, 6}, {7, 8}}, rows_in(0, 1), AnchorVerdict::Unchanged,
       model::AbsoluteAnchor{{5, 6}, {7, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AnchorShift out = shift_anchor_for_structural_op(c.anchor, c.shift);
    EXPECT_EQ(out.verdict, c.verdict);
    // With LeavesGrid the returned anchor is not compared, so the expected anchor in that case has
    // no effect.
    if (c.verdict != AnchorVerdict::LeavesGrid) {
      EXPECT_TRUE(out.anchor == c.expected);
    }
  }
  // Offsets and the other axis never change.
  const AnchorShift columns = shift_anchor_for_structural_op(two_cell(Mode::TwoCell, 9, 19), cols_in(0, 2));
  // This must stop the test on failure, since the lines below read the returned anchor as a moved
  // one.
  ASSERT_EQ(columns.verdict, AnchorVerdict::Moved);
  const auto& moved = std::get<model::TwoCellAnchor>(columns.anchor);
  // Both corners lie right of the insertion at column 0, so columns 1 and 5 become 3 and 7 and the
  // width is kept.
  EXPECT_EQ(moved.from.col, 3u);
  EXPECT_EQ(moved.to.col, 7u);
  EXPECT_EQ(moved.from.row, 9u);
  EXPECT_EQ(moved.from.colOff, 10);
}

}  // namespace
}  // namespace cmx::ops
