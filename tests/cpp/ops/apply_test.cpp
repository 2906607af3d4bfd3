// apply_op: refusals with their messages, cell and value edits, merges and
// chart frames, each with its inverse list.
#include <gtest/gtest.h>

#include "model/style_interning.h"
#include "ops/apply.h"

namespace cmx::ops {
namespace apply_test {

using model::CellRange;
using model::CellRef;
using model::SheetCell;
using model::WorkbookModel;

CellRange range(const char* text) { return model::parse_range(text).value(); }
CellRef ref(const char* text) { return model::parse_cell_ref(text).value(); }
CellAddress address(SheetId sheet, const char* a1) { return CellAddress{sheet, ref(a1)}; }
// Sets the value alone and leaves formula and style absent, so a test that needs either adds it
// afterwards.
SheetCell number(double value) { return SheetCell{model::CellValue::number(value), std::nullopt, std::nullopt}; }

// Sheets 0 and 1 exist, which makes index 2 the smallest one that an op must refuse.
WorkbookModel two_sheets() {
  WorkbookModel model;
  model.sheets.resize(2);
  model.sheets[0].name = "One";
  model.sheets[1].name = "Two";
  return model;
}

// The drawing path is fixed, so frames differ by part, index and anchor. Ops address a frame by
// drawing and index joined with #: index 0 here is named "xl/drawings/drawing1.xml#0".
model::SheetChart chart(const char* part, uint64_t index, model::ChartAnchor anchor) {
  model::SheetChart out;
  out.part = part;
  out.drawing = "xl/drawings/drawing1.xml";
  out.anchor_index = index;
  out.anchor = anchor;
  return out;
}

// The frame covers a fixed span from its start: two_cell(4, 4) runs from column 4, row 4 to column
// 7, row 9. Different starts thus give anchors that compare unequal.
model::TwoCellAnchor two_cell(uint32_t col, uint32_t row) {
  return model::TwoCellAnchor{model::ChartAnchorEditMode::TwoCell, {col, 0, row, 0}, {col + 3, 0, row + 5, 0}};
}

TEST(ApplyOp, Refusals) {
  model::CellFormat bold;
  bold.font.bold = true;
  PatchStyle bad_size{0, range("A1:B2"), {}};
  bad_size.patch->font_size = 400.5;
  PatchStyle bad_family{0, range("A1"), {}};
  bad_family.patch->font_family = " \t ";
  PatchStyle bad_fill{0, range("A1"), {}};
  bad_fill.patch->fill_color = "#ABC";
  PatchStyle bad_border_color{0, range("A1"), {}};
  bad_border_color.patch->border = BorderPatch{BorderPreset::All, std::nullopt, std::string("red")};
  // Two faults in one patch: the empty family and the bad colour. The expected message names the
  // family, which fixes the order in which the fields are checked.
  PatchStyle family_before_color{0, range("A1"), {}};
  family_before_color.patch->font_family = "";
  family_before_color.patch->text_color = "nope";
  // NaN compares false with both bounds, so a test written as "below 1 or above 400" would let it
  // through; this case requires that it be refused.
  PatchStyle nan_size{0, range("A1"), {}};
  nan_size.patch->font_size = std::nan("");
  // Covers the largest range the grid allows, with a patch that is valid in itself, so the size of
  // the range is the sole reason for the refusal.
  PatchStyle whole_grid{0, CellRange{{0, 0}, {model::MAX_ROWS - 1, model::MAX_COLS - 1}}, {}};
  whole_grid.patch->bold = true;
  struct Case {
    const char* name;
    WorkbookOp step;
    const char* message;
  };
  // Some rows fix an order of checks as well as a message. "grid checked before the sheet" names
  // the missing sheet 5, yet the format dimensions are reported. "grid size mismatch" has fitting
  // dimensions of 2 by 2 but three formats instead of four. In "chart frame moved" the frame
  // exists, but the recorded anchor starts at row 1 while the model's starts at row 0.
  const Case cases[] = {
      {"cell on a missing sheet", SetCell{number(1), address(2, "A1")}, "sheet 2 not found"},
      {"width on a missing sheet", SetColumnWidth{7, 0, 3.0}, "sheet 7 not found"},
      {"height", SetRowHeight{2, 0, 3.0}, "sheet 2 not found"},
      {"pane", SetFreezePane{2, std::nullopt}, "sheet 2 not found"},
      {"hyperlinks", SetHyperlinks{9, {}}, "sheet 9 not found"},
      {"column styles", SetColumnStyles{2, {}}, "sheet 2 not found"},
      {"charts", SetCharts{4294967295u, {}}, "sheet 4294967295 not found"},
      {"merge", MergeCells{2, range("A1:B2")}, "sheet 2 not found"},
      {"unmerge", UnmergeCells{3, range("A1:B2")}, "sheet 3 not found"},
      {"chart anchor", SetChartAnchor{2, "f", "p", two_cell(0, 0), two_cell(1, 1)}, "sheet 2 not found"},
      {"chart frame missing", SetChartAnchor{0, "xl/drawings/drawing1.xml#5", "xl/charts/chart1.xml", two_cell(0, 0),
                                             two_cell(1, 1)},
       "no chart frame on this sheet is named xl/drawings/drawing1.xml#5"},
      {"chart frame moved", SetChartAnchor{0, "xl/drawings/drawing1.xml#0", "xl/charts/chart1.xml", two_cell(0, 1),
                                           two_cell(1, 1)},
       "chart frame xl/drawings/drawing1.xml#0 does not hold the chart part and anchor this op was recorded against; "
       "its drawing has changed"},
      {"chart frame holds another part", SetChartAnchor{0, "xl/drawings/drawing1.xml#0", "xl/charts/chart9.xml",
                                                        two_cell(0, 0), two_cell(1, 1)},
       "chart frame xl/drawings/drawing1.xml#0 does not hold the chart part and anchor this op was recorded against; "
       "its drawing has changed"},
      {"patch on a missing sheet", PatchStyle{5, range("A1"), {}}, "sheet 5 not found"},
      {"number format on a missing sheet", SetNumberFormat{5, range("A1"), {}}, "sheet 5 not found"},
      {"grid checked before the sheet", SetCellFormats{5, range("A1:B2"), 0, 1, {}},
       "captured format dimensions do not match its cells"},
      {"grid size mismatch", SetCellFormats{0, range("A1:B2"), 2, 2, {bold, bold, bold}},
       "captured format dimensions do not match its cells"},
      {"grid on a missing sheet", SetCellFormats{5, range("A1"), 1, 1, {bold}}, "sheet 5 not found"},
      {"font size above 400", bad_size, "font size must be between 1 and 400"},
      {"font size NaN", nan_size, "font size must be between 1 and 400"},
      {"blank font family", bad_family, "font family must not be empty"},
      {"short fill colour", bad_fill, "invalid color #ABC; expected #rrggbb"},
      {"border colour", bad_border_color, "invalid color red; expected #rrggbb"},
      {"family checked before colour", family_before_color, "font family must not be empty"},
      {"whole grid styled", whole_grid, "style range is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbookModel model = two_sheets();
    // Gives frame #0 something to be compared with, so the chart cases can tell a missing frame
    // from one that holds another part or anchor.
    model.sheets[0].charts.push_back(chart("xl/charts/chart1.xml", 0, two_cell(0, 0)));
    model.sheets[0].cells.insert_or_assign({0, 0}, number(5));
    const WorkbookModel before = model;
    auto result = apply_op(model, c.step);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(ops_error_message(result.error()), c.message);
    // A refused op must leave the workbook as it was. An op that changed something and then found
    // its input invalid would pass the message check and fail here.
    EXPECT_TRUE(model::workbook_eq(model, before));
  }
}

TEST(ApplyOp, SetCellEmptyRecordRemovesTheKey) {
  WorkbookModel model = two_sheets();
  const WorkbookModel before = model;
  // The last row of the grid: a stored empty record there would stop every
  // later row insertion at the sheet's edge.
  const CellAddress last{1, CellRef{model::MAX_ROWS - 1, 3, true, false}};
  // The cell does not exist yet, so the inverse has to express "nothing was here". It does so with
  // a default SheetCell at the same address.
  auto inverse = apply_op(model, SetCell{number(4), last});
  ASSERT_TRUE(inverse.has_value());
  ASSERT_EQ(inverse.value().size(), 1u);
  const auto& undo = std::get<SetCell>(inverse.value()[0]);
  EXPECT_EQ(undo.cell, SheetCell{});
  EXPECT_EQ(undo.address, last);  // the absolute flags stay
  EXPECT_EQ(model.sheets[1].cells.size(), 1u);
  // Writing the empty record must erase the key, not store an empty cell under it; otherwise the
  // cell map would not be empty afterwards and the workbook would differ from its first state.
  auto redo = apply_op(model, undo);
  ASSERT_TRUE(redo.has_value());
  EXPECT_TRUE(model.sheets[1].cells.empty());
  EXPECT_TRUE(model::workbook_eq(model, before));
  // The inverse of the undo brings the number back, so undo and redo can alternate, each built
  // from the result of the other.
  EXPECT_EQ(std::get<SetCell>(redo.value()[0]).cell, number(4));
}

TEST(ApplyOp, StyleOnlySetCellKeepsTheContentAsItStands) {
  // A restyle names the cell's content as it was when the restyle was made;
  // what the cell holds now (an array's output, a later result) stays.
  struct Case {
    const char* name;
    // No value means that the sheet has no record for the cell, which differs from holding an
    // empty one.
    std::optional<SheetCell> stored;
    SheetCell written;
    std::optional<SheetCell> expected;
  };
  SheetCell formula = number(7);
  formula.formula = OptionalSharedString(std::string("A1*2"));
  SheetCell styled = number(1);
  styled.style = 3;
  SheetCell formula_styled = formula;
  formula_styled.style = 3;
  SheetCell style_alone;
  style_alone.style = 3;
  // The written content is ignored and its style is taken, even when that style is absent. In
  // "value kept" a stored 5 meets a written 1 with style 3, and the result is 5 with style 3. In
  // "style taken off" the formula stays and loses its style. A record left with neither content
  // nor style is removed.
  const Case cases[] = {
      {"value kept", number(5), styled, [] { SheetCell c = number(5); c.style = 3; return c; }()},
      {"formula kept", formula, number(0), formula},
      {"style taken off", formula_styled, number(7), formula},
      {"an empty cell styled", std::nullopt, style_alone, style_alone},
      {"a style-only record cleared", style_alone, SheetCell{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbookModel model = two_sheets();
    // Keys are zero-based row and column, so {1, 1} is the B2 that the op addresses.
    if (c.stored) model.sheets[0].cells.insert_or_assign(model::CellKey{1, 1}, *c.stored);
    const WorkbookModel before = model;
    auto inverse = apply_op(model, SetCell{c.written, address(0, "B2"), true});
    ASSERT_TRUE(inverse.has_value());
    const auto found = model.sheets[0].cells.find(model::CellKey{1, 1});
    if (c.expected) {
      ASSERT_NE(found, model.sheets[0].cells.end());
      EXPECT_EQ(found->second, *c.expected);
    } else {
      EXPECT_EQ(found, model.sheets[0].cells.end());
    }
    const auto& undo = std::get<SetCell>(inverse.value()[0]);
    // The inverse has to be style-only too. A full write would restore the old content on undo and
    // wipe out whatever the cell had received in the meantime.
    EXPECT_TRUE(undo.style_only);
    ASSERT_TRUE(apply_op(model, undo).has_value());
    EXPECT_TRUE(model::workbook_eq(model, before));
  }
}

TEST(ApplyOp, ValueSwapsReturnThePreviousValue) {
  WorkbookModel model = two_sheets();
  model.sheets[0].col_widths[2] = 12.5;
  model.sheets[0].hyperlinks.push_back(model::SheetHyperlink{range("A1"), "https://example.com", {}, {}, {}});
  model.defined_names.push_back(model::DefinedName{"Rate", "One!$A$1", std::nullopt, false});
  const WorkbookModel before = model;
  const model::FreezePane pane{1, 2, ref("C2")};
  struct Case {
    const char* name;
    WorkbookOp step;
    WorkbookOp expected_inverse;
  };
  // Setting a value returns the one it replaces, with no value standing for "was not set":
  // removing the missing width of column 9 has an inverse that removes it again. Writing the same
  // hyperlinks still yields one inverse step; a write without effect is not dropped.
  const Case cases[] = {
      {"replace a width", SetColumnWidth{0, 2, 3.0}, SetColumnWidth{0, 2, 12.5}},
      {"remove a width", SetColumnWidth{0, 2, std::nullopt}, SetColumnWidth{0, 2, 12.5}},
      {"remove a missing width", SetColumnWidth{0, 9, std::nullopt}, SetColumnWidth{0, 9, std::nullopt}},
      {"new height", SetRowHeight{1, 4, 30.0}, SetRowHeight{1, 4, std::nullopt}},
      {"pane", SetFreezePane{0, pane}, SetFreezePane{0, std::nullopt}},
      {"same hyperlinks", SetHyperlinks{0, before.sheets[0].hyperlinks}, SetHyperlinks{0, before.sheets[0].hyperlinks}},
      {"column styles", SetColumnStyles{1, {model::ColumnStyle{0, 3, 1}}}, SetColumnStyles{1, {}}},
      {"charts", SetCharts{1, {chart("xl/charts/chart2.xml", 1, two_cell(2, 2))}}, SetCharts{1, {}}},
      {"names", SetDefinedNames{{}}, SetDefinedNames{before.defined_names}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbookModel edited = before;
    auto inverse = apply_op(edited, c.step);
    ASSERT_TRUE(inverse.has_value());
    ASSERT_EQ(inverse.value().size(), 1u);
    // Compares the kind of op first, because std::get below throws when the variant holds a
    // different alternative.
    EXPECT_TRUE(inverse.value()[0].index() == c.expected_inverse.index());
    std::visit(
        [&](const auto& got) {
          using Step = std::decay_t<decltype(got)>;
          // Ops without an equality operator skip the direct comparison at compile time. They are
          // still covered by the round trip below, which applies the inverse and compares the
          // whole workbook.
          if constexpr (std::equality_comparable<Step>) {
            EXPECT_TRUE(got == std::get<Step>(c.expected_inverse));
          }
        },
        inverse.value()[0]);
    ASSERT_TRUE(apply_op(edited, inverse.value()[0]).has_value());
    EXPECT_TRUE(model::workbook_eq(edited, before));
  }
}

// Turns the merges into text in stored order, so the comparisons notice a changed position as well
// as a changed absolute flag such as $A$1.
std::vector<std::string> merge_list(const model::SheetModel& sheet) {
  std::vector<std::string> out;
  for (const CellRange& merge : sheet.merges) out.push_back(model::format_range(merge));
  return out;
}

// Produces a line for merge and unmerge steps, in the order in which the inverse is to be applied.
std::vector<std::string> describe(const InverseList& steps) {
  std::vector<std::string> out;
  for (const WorkbookOp& step : steps) {
    if (const auto* merge = std::get_if<MergeCells>(&step)) out.push_back("merge " + model::format_range(merge->range));
    if (const auto* unmerge = std::get_if<UnmergeCells>(&step)) {
      out.push_back("unmerge " + model::format_range(unmerge->range));
    }
  }
  return out;
}

TEST(ApplyOp, Merges) {
  struct Case {
    const char* name;
    std::vector<const char*> before;
    WorkbookOp step;
    std::vector<std::string> after;
    std::vector<std::string> inverse;
  };
  // One shared cell is enough to displace a merge: A1:A2 and A2:B3 meet in A2, while A1:A2 and
  // A3:A4 merely touch and both stay. The inverse first removes the new merge and then restores
  // the old ones, since they could not coexist with it. Unmerging needs the exact range, so A1:B2
  // leaves A1:B1 alone and gives an empty inverse, as does repeating an identical merge.
  const Case cases[] = {
      {"same merge again", {"A1:B2"}, MergeCells{0, range("A1:B2")}, {"A1:B2"}, {}},
      {"absolute flag differs", {"$A$1:B2"}, MergeCells{0, range("A1:B2")}, {"A1:B2"},
       {"unmerge A1:B2", "merge $A$1:B2"}},
      {"overlapping merges displaced", {"B2:B5", "E1:F1", "A3:A4"}, MergeCells{0, range("A1:C3")},
       {"E1:F1", "A1:C3"}, {"unmerge A1:C3", "merge B2:B5", "merge A3:A4"}},
      {"one shared cell intersects", {"A1:A2"}, MergeCells{0, range("A2:B3")}, {"A2:B3"},
       {"unmerge A2:B3", "merge A1:A2"}},
      {"adjacent ranges do not", {"A1:A2"}, MergeCells{0, range("A3:A4")}, {"A1:A2", "A3:A4"}, {"unmerge A3:A4"}},
      {"unmerge the first", {"A1:B1", "C1:D1", "E1:F1"}, UnmergeCells{0, range("A1:B1")}, {"C1:D1", "E1:F1"},
       {"merge A1:B1"}},
      {"unmerge nothing", {"A1:B1"}, UnmergeCells{0, range("A1:B2")}, {"A1:B1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbookModel model = two_sheets();
    for (const char* merge : c.before) model.sheets[0].merges.push_back(range(merge));
    auto inverse = apply_op(model, c.step);
    ASSERT_TRUE(inverse.has_value());
    EXPECT_EQ(merge_list(model.sheets[0]), c.after);
    EXPECT_EQ(describe(inverse.value()), c.inverse);
  }
  // An undone unmerge or merge puts every range back in its place, so that
  // the sheet lists its merges as before; a new merge goes last.
  const struct {
    const char* name;
    WorkbookOp step;
  } undone[] = {
      {"unmerge the first", UnmergeCells{0, range("A1:B1")}},
      {"merge over the first and the last", MergeCells{0, range("A1:F1")}},
      {"merge over the middle one", MergeCells{0, range("D1:D2")}},
  };
  for (const auto& c : undone) {
    SCOPED_TRACE(c.name);
    WorkbookModel model = two_sheets();
    for (const char* merge : {"A1:B1", "C1:D1", "E1:F1"}) model.sheets[0].merges.push_back(range(merge));
    auto inverse = apply_op(model, c.step);
    ASSERT_TRUE(inverse.has_value());
    // The steps are applied in list order, each to the result of the one before.
    for (const WorkbookOp& step : inverse.value()) ASSERT_TRUE(apply_op(model, step).has_value());
    // Appending the restored range would not be enough: undoing "unmerge the first" would then
    // give C1:D1, E1:F1, A1:B1. Each range has to return to its old position.
    EXPECT_EQ(merge_list(model.sheets[0]), (std::vector<std::string>{"A1:B1", "C1:D1", "E1:F1"}));
  }
  WorkbookModel model = two_sheets();
  model.sheets[0].merges.push_back(range("C1:D1"));
  ASSERT_TRUE(apply_op(model, MergeCells{0, range("A1:B1")}).has_value());
  // The new merge lies to the left of the old one but is still listed after it, so the list keeps
  // insertion order and is not sorted by position.
  EXPECT_EQ(merge_list(model.sheets[0]), (std::vector<std::string>{"C1:D1", "A1:B1"}));
}

TEST(ApplyOp, ChartAnchor) {
  WorkbookModel model = two_sheets();
  // Two frames with one name: the first is addressed.
  model.sheets[0].charts.push_back(chart("xl/charts/chart1.xml", 0, two_cell(0, 0)));
  model.sheets[0].charts.push_back(chart("xl/charts/chart2.xml", 0, two_cell(4, 4)));
  // The new anchor is of another kind than the recorded one, so the op has to replace the whole
  // anchor and not just adjust its coordinates.
  const model::ChartAnchor moved = model::OneCellAnchor{{2, 100, 3, 200}, {5000, 6000}};
  auto inverse = apply_op(model, SetChartAnchor{0, "xl/drawings/drawing1.xml#0", "xl/charts/chart1.xml",
                                                two_cell(0, 0), moved});
  ASSERT_TRUE(inverse.has_value());
  EXPECT_EQ(model.sheets[0].charts[0].anchor, moved);
  EXPECT_EQ(model.sheets[0].charts[0].part, "xl/charts/chart1.xml");
  // The second frame answers to the same name, so it must be checked that the op stopped at the
  // first match.
  EXPECT_EQ(model.sheets[0].charts[1].anchor, model::ChartAnchor(two_cell(4, 4)));
  const auto& back = std::get<SetChartAnchor>(inverse.value()[0]);
  // The inverse swaps the two anchors: the moved one becomes the state it expects to find, and the
  // old one becomes the target. The undo is therefore subject to the same check against the
  // frame's current anchor as the op itself.
  EXPECT_EQ(back.move->recorded, moved);
  EXPECT_EQ(back.move->anchor, model::ChartAnchor(two_cell(0, 0)));
  ASSERT_TRUE(apply_op(model, back).has_value());
  EXPECT_EQ(model.sheets[0].charts[0].anchor, model::ChartAnchor(two_cell(0, 0)));
}

TEST(ApplyOp, TableHeaderCellsKeepTheirColumnNames) {
  auto text = [](const char* value) { return SheetCell{model::CellValue::text(value), std::nullopt, std::nullopt}; };
  // Sales on B2:C5 of the first sheet, headed by Region and Amount.
  auto sales = [&] {
    WorkbookModel model = two_sheets();
    model.tables.push_back({"Sales", {"Region", "Amount"}, range("B2:C5"), 0, 1, 0});
    model.sheets[0].cells[{1, 1}] = text("Region");
    // The cell in C2 disagrees with its column name, Amount. This separates the two grounds for
    // accepting a write to a header: matching the name and leaving the present content as it is.
    model.sheets[0].cells[{1, 2}] = number(2024);  // a header the source wrote otherwise
    return model;
  };
  const OpsError region = OpsError::table_header_not_renamable(ref("B2"), "Region", "Sales");
  struct Case {
    const char* name;
    SetCell step;
    // No value means that the op must be accepted.
    std::optional<OpsError> refusal;
  };
  SheetCell styled = text("Region");
  styled.style = 0;
  // A header cell accepts its column's name or the content it already has, with any style change
  // on top. B2 therefore takes "Region" again, and C2 takes both 2024 and "Amount". A formula is
  // refused even though its value is "Region", because the cell must hold the name itself. B3 is
  // below the header row, D2 is right of the table's last column, and B2 on the second sheet is
  // outside the table, so these are free.
  const Case cases[] = {
      {"a new name", SetCell{text("Area"), address(0, "B2")}, region},
      {"a number", SetCell{number(7), address(0, "B2")}, region},
      {"cleared", SetCell{SheetCell{}, address(0, "B2")}, region},
      {"a formula giving the name", SetCell{SheetCell{model::CellValue::text("Region"), std::string("\"Region\""),
                                                      std::nullopt},
                                            address(0, "B2")},
       region},
      {"the name itself", SetCell{text("Region"), address(0, "B2")}, std::nullopt},
      {"the name with a new style", SetCell{styled, address(0, "B2")}, std::nullopt},
      {"a header as the source wrote it, restyled",
       SetCell{SheetCell{model::CellValue::number(2024), std::nullopt, 0u}, address(0, "C2")}, std::nullopt},
      {"the other header's name", SetCell{text("Amount"), address(0, "C2")}, std::nullopt},
      {"a body cell", SetCell{text("Area"), address(0, "B3")}, std::nullopt},
      {"beside the header row", SetCell{text("Area"), address(0, "D2")}, std::nullopt},
      {"another sheet", SetCell{text("Area"), address(1, "B2")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkbookModel model = sales();
    const WorkbookModel before = model;
    auto applied = apply_op(model, c.step);
    if (c.refusal) {
      ASSERT_FALSE(applied.has_value());
      // The whole error is compared, so the cell, the column name and the table name it carries
      // must be right, not just its kind.
      EXPECT_EQ(applied.error(), *c.refusal);
      EXPECT_TRUE(model::workbook_eq(model, before));
    } else {
      EXPECT_TRUE(applied.has_value()) << ops_error_message(applied.error());
    }
  }
}

}  // namespace apply_test
}  // namespace cmx::ops
