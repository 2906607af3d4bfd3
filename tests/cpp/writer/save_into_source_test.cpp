// Saving into the source package: unchanged parts kept, only what an edit needs rewritten.
#include "writer/save_into_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "opc/part_names.h"
#include "source_fixture.h"
#include "source_save_support.h"
#include "xml/tree_queries.h"

namespace cmx::writer {
namespace save_into_source_test {

using reader::testing::Package;
using reader::testing::rels_part;
using testing::HeldWorkbook;

constexpr std::string_view kStylesType = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";

// Sheet1, Sheet2 and Sheet3, each with one number in A1, and a calculation chain.
Package three_sheets() {
  Package pkg = Package::basic();
  pkg.set("xl/workbook.xml",
          reader::testing::workbook_part("<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>"
                                         "<sheet name=\"Sheet2\" sheetId=\"2\" r:id=\"rId2\"/>"
                                         "<sheet name=\"Sheet3\" sheetId=\"3\" r:id=\"rId3\"/>"));
  // Replaces the relationships of the basic package. The ids rId1 to rId3 must match those in the
  // workbook part, and rId4 ties in the calculation chain that some edits remove.
  pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                   {"rId2", "worksheet", "worksheets/sheet2.xml", ""},
                                                   {"rId3", "worksheet", "worksheets/sheet3.xml", ""},
                                                   {"rId4", "calcChain", "calcChain.xml", ""}}));
  pkg.set("xl/worksheets/sheet2.xml", reader::testing::sheet_part("2"));
  pkg.set("xl/worksheets/sheet3.xml", reader::testing::sheet_part("3"));
  pkg.set("xl/calcChain.xml", "<calcChain xmlns=\"" + std::string(reader::testing::kMainNs) + "\"/>");
  return pkg;
}

// Tests pass a temporary package and go on using the result, so what is returned must not refer
// back into the argument.
HeldWorkbook hold(const Package& pkg) { return HeldWorkbook(testing::open_package(pkg)); }

// Names are compared exactly, including case. The view points at the bytes of the saved part, so
// the saved list must outlive it.
std::optional<std::string_view> part_of(const std::vector<SavedPart>& parts, std::string_view name) {
  for (const SavedPart& part : parts) {
    if (part.name == name) return part.bytes;
  }
  return std::nullopt;
}

// The names of the parts whose bytes differ from the source's, or that are
// new; the relationships and content types, which any structural save
// writes again, left out.
std::vector<std::string> changed_parts(const HeldWorkbook& held, const std::vector<SavedPart>& parts) {
  std::vector<std::string> changed;
  for (const SavedPart& part : parts) {
    if (part.name == "[Content_Types].xml" || part.name.find("_rels/") != std::string::npos) continue;
    // A part that is new has no match in the source, and an empty optional is unequal to one with
    // a value, so it counts as changed. Parts missing from the save are not noticed here; the
    // tests look for those by name.
    if (opc::find_package_part(held.opened.source.parts, part.name) != std::optional<std::string_view>(part.bytes)) {
      changed.push_back(part.name);
    }
  }
  return changed;
}

TEST(SaveIntoSource, UnchangedSaveIsTheSourceParts) {
  const HeldWorkbook held = hold(three_sheets());
  const auto saved = held.save();
  ASSERT_TRUE(saved.has_value());
  // Checked as a fatal assertion because the loop below indexes both lists with the same number.
  // The parts must also keep the order they had in the source.
  ASSERT_EQ(saved->size(), held.opened.source.parts.size());
  for (size_t index = 0; index < saved->size(); ++index) {
    EXPECT_EQ((*saved)[index].name, held.opened.source.parts[index].name);
    // Borrowed, not copied: the very bytes of the source record.
    EXPECT_EQ((*saved)[index].bytes.data(), held.opened.source.parts[index].bytes.data());
  }
}

TEST(SaveIntoSource, SharedStringsPartSpelledInAnotherCase) {
  // The relationship says "sharedStrings.xml", the package holds "SharedStrings.xml".
  Package pkg = three_sheets();
  // These relationships replace those of the three-sheet package, so rId4 now leads to the shared
  // strings instead of the calculation chain.
  pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                   {"rId2", "worksheet", "worksheets/sheet2.xml", ""},
                                                   {"rId3", "worksheet", "worksheets/sheet3.xml", ""},
                                                   {"rId4", "sharedStrings", "sharedStrings.xml", ""}}));
  pkg.set("xl/SharedStrings.xml", "<sst xmlns=\"" + std::string(reader::testing::kMainNs) + "\"><si><t>kept</t></si></sst>");
  // Sheet2 points at shared string 0. The edit below is made in another sheet, so this reference
  // is what would break if the strings were dropped or renumbered.
  pkg.set("xl/worksheets/sheet2.xml",
          testing::worksheet("<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData>"));
  HeldWorkbook held = hold(pkg);
  EXPECT_EQ(held.model.shared_strings, std::vector<std::string>{"kept"});
  ASSERT_TRUE(held.opened.source.shared_strings_part.has_value());
  EXPECT_EQ(held.opened.source.shared_strings_part->name, "xl/SharedStrings.xml");

  // An edit elsewhere keeps the part that the untouched sheet points into.
  ASSERT_TRUE(held.set_a1());
  const auto saved = held.save();
  ASSERT_TRUE(saved.has_value()) << xml::parse_error_message(saved.error());
  // The lookup is exact, so this also proves that the saved part keeps the package's spelling and
  // does not take that of the relationship.
  EXPECT_EQ(part_of(*saved, "xl/SharedStrings.xml"), opc::find_package_part(pkg.parts, "xl/SharedStrings.xml"));
  std::vector<opc::PackagePart> parts;
  // The saved bytes are borrowed views, so they are copied into strings to build a package that
  // stands on its own for the second opening.
  for (const SavedPart& part : *saved) parts.push_back({part.name, std::string(part.bytes)});
  const HeldWorkbook again(testing::open_package(Package{std::move(parts)}));
  ASSERT_EQ(again.model.sheets.size(), 3u);
  EXPECT_EQ(again.model.sheets[1].cells.at(model::CellKey{0, 0}).value, model::CellValue::text("kept"));
}

TEST(SaveIntoSource, CellsBesideAnEditKeepTheirBytes) {
  // Rich inline strings laid out over several lines share the row of the edited A1.
  const std::string rich =
      "<c r=\"B1\" s=\"0\" t=\"inlineStr\">\n <is>\n  <r>\n   <rPr><b val=\"1\"/></rPr>\n"
      "   <t xml:space=\"preserve\">Bold </t>\n  </r>\n  <r><t>plain</t></r>\n </is>\n</c>";
  const std::string second = "<c r=\"C1\" t=\"inlineStr\"><is><r><rPr><i/></rPr><t>it</t></r></is></c>";
  Package pkg = Package::basic();
  pkg.set("xl/worksheets/sheet1.xml", testing::worksheet("<sheetData>\n<row r=\"1\">\n<c r=\"A1\"><v>1</v></c>\n" +
                                                         rich + "\n" + second + "\n</row>\n</sheetData>"));
  HeldWorkbook held = hold(pkg);
  ASSERT_EQ(held.model.sheets.size(), 1u);
  // The text of the runs is joined, "Bold " and "plain", and the line breaks and indentation
  // between the elements do not become part of it.
  EXPECT_EQ(held.model.sheets[0].cells.at(model::CellKey{0, 1}).value, model::CellValue::text("Bold plain"));
  ASSERT_TRUE(held.set_a1());
  const auto saved = held.save();
  ASSERT_TRUE(saved.has_value()) << xml::parse_error_message(saved.error());
  const std::optional<std::string_view> sheet = part_of(*saved, "xl/worksheets/sheet1.xml");
  ASSERT_TRUE(sheet.has_value());
  EXPECT_NE(sheet->find("<v>4242</v>"), std::string_view::npos) << *sheet;
  // The search includes the line breaks around the two cells and before the end of the row, so the
  // white space between cells must be kept along with the cells themselves.
  EXPECT_NE(sheet->find("\n" + rich + "\n" + second + "\n</row>"), std::string_view::npos) << *sheet;
}

// An Arial font in a new cell format that A1 of the first sheet takes.
void use_new_font(HeldWorkbook& h) {
  model::StyleSheet& styles = h.model.styles;
  styles.fonts.push_back(model::Font{"Arial", 10.0, false, false, model::Underline::None, false, std::nullopt});
  // The font has to be added first, because the format refers to it by position: after the push,
  // size() - 1 is the new font. The cell below takes the new format the same way.
  styles.cell_xfs.push_back(model::CellXf{static_cast<uint32_t>(styles.fonts.size() - 1), {}, {}, {}, {}});
  h.model.sheets[0].cells[{0, 0}].style = static_cast<uint32_t>(styles.cell_xfs.size() - 1);
}

TEST(SaveIntoSource, RewritesOnlyWhatTheEditNeeds) {
  struct Case {
    const char* name;
    std::function<void(HeldWorkbook&)> edit;
    // Must be listed in ascending order, as the result is sorted before the comparison.
    std::vector<std::string> changed;
    // Parts that must be missing from the save. They need their own list because a removed part
    // does not show among the changed ones.
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      // The new active sheet stores no views: it gains one to select its tab.
      {"active sheet changed", [](HeldWorkbook& h) { h.opened.active_tab = 2; },
       {"xl/workbook.xml", "xl/worksheets/sheet3.xml"}, {}},
      {"a sheet renamed without a cell edit",
       [](HeldWorkbook& h) { h.model.sheets[2].name = "Third"; }, {"xl/workbook.xml"}, {}},
      {"a column width set without a cell edit",
       [](HeldWorkbook& h) { h.model.sheets[0].col_widths[3] = 20.0; }, {"xl/worksheets/sheet1.xml"}, {}},
      {"one cell edited: the chain goes",
       [](HeldWorkbook& h) {
         h.model.sheets[1].cells[{0, 0}].value = model::CellValue::number(7);
         h.edited = true;
       },
       {"xl/workbook.xml", "xl/worksheets/sheet2.xml"},
       {"xl/calcChain.xml"}},
      {"a sheet removed: its part goes",
       [](HeldWorkbook& h) {
         // The sheets, their origins and their string indexes are parallel lists, where one
         // position describes one sheet. Removing a sheet must take the same position out of each,
         // or the sheets behind it would be paired with the wrong source part.
         h.model.sheets.erase(h.model.sheets.begin() + 1);
         h.origins.erase(h.origins.begin() + 1);
         h.string_indexes.erase(h.string_indexes.begin() + 1);
       },
       {"xl/workbook.xml"},
       {"xl/worksheets/sheet2.xml"}},
      {"a font added to a package without styles: styles and theme appear",
       [](HeldWorkbook& h) {
         // Cell A1 of the first sheet takes the new format, so that sheet is rewritten too, beside
         // the new styles and theme parts.
         use_new_font(h);
         h.edited = true;
       },
       {"xl/styles.xml", "xl/theme/theme1.xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml"},
       {"xl/calcChain.xml"}},
      // Every cell is as read, so no calculation on load is asked for either.
      {"a font that no cell uses is not saved",
       [](HeldWorkbook& h) {
         // No cell format is added that refers to this font, so nothing in the workbook can show
         // it and the save must leave the parts as they are.
         h.model.styles.fonts.push_back(model::Font{"Arial", 10.0, false, false, model::Underline::None, false, std::nullopt});
         h.edited = true;
       },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened anew for each case, so that one edit cannot carry over into the next.
    HeldWorkbook held = hold(three_sheets());
    c.edit(held);
    const auto saved = held.save();
    ASSERT_TRUE(saved.has_value()) << testing::error_text(saved.error());
    std::vector<std::string> changed = changed_parts(held, *saved);
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, c.changed);
    for (const std::string& name : c.gone) EXPECT_FALSE(part_of(*saved, name).has_value()) << name;
  }
}

TEST(SaveIntoSource, StylesWithoutThemeNeverGainOne) {
  Package pkg = three_sheets();
  const std::string styles = "<styleSheet xmlns=\"" + std::string(reader::testing::kMainNs) +
                             "\"><fonts count=\"1\"><font><sz val=\"11\"/></font></fonts></styleSheet>";
  // The package has a styles part and no theme. An earlier case adds a font where there is no
  // styles part and gets a theme with it; here the styles part exists, so a change to it must not
  // bring one.
  pkg.set("xl/styles.xml", styles);
  pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                   {"rId2", "worksheet", "worksheets/sheet2.xml", ""},
                                                   {"rId3", "worksheet", "worksheets/sheet3.xml", ""},
                                                   {"rId5", "styles", "styles.xml", ""}}));
  pkg.set("[Content_Types].xml",
          reader::testing::content_types(
              reader::testing::override_entry("/xl/workbook.xml",
                                              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml") +
              reader::testing::override_entry("/xl/styles.xml", std::string(kStylesType))));
  HeldWorkbook held = hold(pkg);
  // Changes a font that is already in the source, so the expected markup is the source's own font
  // with a b element put before its size.
  held.model.styles.fonts[0].bold = true;
  held.edited = true;
  const auto saved = held.save();
  ASSERT_TRUE(saved.has_value()) << testing::error_text(saved.error());
  EXPECT_FALSE(part_of(*saved, "xl/theme/theme1.xml").has_value());
  const std::optional<std::string_view> written = part_of(*saved, "xl/styles.xml");
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(written->find("<font><b/><sz val=\"11\"/></font>"), std::string_view::npos) << *written;
}

TEST(SaveIntoSource, StrictWorkbookGetsAStrictTheme) {
  Package pkg = Package::basic();
  const std::string strict = std::string(xml::kSpreadsheetMainStrictNs);
  // Written out by hand because the main namespace has to be the strict one. It is what the save
  // goes by when it picks the drawing namespace of the theme.
  pkg.set("xl/workbook.xml", "<workbook xmlns=\"" + strict + "\" xmlns:r=\"" +
                                 std::string(reader::testing::kOfficeRels) +
                                 "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + strict + "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>");
  HeldWorkbook held = hold(pkg);
  // The theme is written just when the save creates styles for a package that has none, so the new
  // font is needed to get one at all.
  use_new_font(held);
  held.edited = true;
  const auto saved = held.save();
  ASSERT_TRUE(saved.has_value()) << testing::error_text(saved.error());
  const std::optional<std::string_view> theme = part_of(*saved, "xl/theme/theme1.xml");
  ASSERT_TRUE(theme.has_value());
  EXPECT_NE(theme->find("http://purl.oclc.org/ooxml/drawingml/main"), std::string_view::npos);
  // Finding the strict name alone would not be enough: a part mixing both namespaces would pass
  // the check above.
  EXPECT_EQ(theme->find("http://schemas.openxmlformats.org/drawingml/2006/main"), std::string_view::npos);
}

// A workbook part at the root of its package (found through the package
// relationship) is saved where it lies, and the parts a save adds (a new
// sheet, shared strings) go in its folder with targets relative to it.
TEST(SaveIntoSource, WorkbookOutsideXlKeepsItsFolder) {
  // Starts from an empty package and not from the basic one, whose parts lie under "xl/".
  Package pkg;
  pkg.set("[Content_Types].xml",
          reader::testing::content_types(
              reader::testing::override_entry("/workbook.xml",
                                              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml") +
              reader::testing::override_entry("/sheet1.xml",
                                              "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml")));
  pkg.set("_rels/.rels", rels_part({{"rId1", "officeDocument", "workbook.xml", ""}}));
  pkg.set("workbook.xml", reader::testing::workbook_part("<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>"));
  // The relationships of a part lie in a "_rels" folder beside it. For a workbook at the root that
  // is "_rels/workbook.xml.rels", and its targets are read relative to the root.
  pkg.set("_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "sheet1.xml", ""}}));
  pkg.set("sheet1.xml", reader::testing::sheet_part("5"));
  HeldWorkbook held = hold(pkg);
  EXPECT_EQ(held.opened.source.workbook.part, "workbook.xml");
  model::SheetModel added{"New"};
  added.cells[model::CellKey{0, 0}] = model::SheetCell{model::CellValue::text(SharedString("hello")), {}, {}};
  held.model.sheets.push_back(std::move(added));
  // The new cell's text is added to the shared list too, so the save has to create a shared
  // strings part, which this package does not have.
  held.model.shared_strings.push_back("hello");
  // A default origin stands for a sheet that has no part in the source. The per-sheet lists each
  // grow by one so that they still match the number of sheets.
  held.origins.push_back(model::SheetOrigin{});
  held.string_indexes.emplace_back();
  held.move_maps.emplace_back();
  held.edited = true;
  const auto saved = held.save();
  ASSERT_TRUE(saved.has_value()) << testing::error_text(saved.error());
  std::vector<std::string> names;
  for (const SavedPart& part : *saved) names.push_back(part.name);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("xl/"); }), 0)
      << ::testing::PrintToString(names);
  const std::optional<std::string_view> rels = part_of(*saved, "_rels/workbook.xml.rels");
  ASSERT_TRUE(rels.has_value());
  // The new part may be called sheet1.xml because it lies in its own "worksheets" folder and does
  // not collide with "sheet1.xml" at the root. The target has no leading "xl/" or slash.
  EXPECT_NE(rels->find("Target=\"worksheets/sheet1.xml\""), std::string_view::npos) << *rels;
  EXPECT_NE(rels->find("Target=\"sharedStrings.xml\""), std::string_view::npos) << *rels;
  EXPECT_NE(part_of(*saved, "[Content_Types].xml")->find("/worksheets/sheet1.xml"), std::string_view::npos)
      << *part_of(*saved, "[Content_Types].xml");

  std::vector<opc::PackagePart> again;
  for (const SavedPart& part : *saved) again.push_back(opc::PackagePart{part.name, std::string(part.bytes)});
  // Reading the saved parts back proves that the relative targets resolve: the old sheet still has
  // its 5, and the new one finds "hello" through the shared strings.
  auto reopened = reader::open_source_package(again);
  ASSERT_TRUE(reopened.has_value()) << testing::error_text(reopened.error());
  ASSERT_EQ(reopened->model.sheets.size(), 2u);
  EXPECT_EQ(reopened->source.sheets[1].part_name, "worksheets/sheet1.xml");
  EXPECT_EQ(reopened->model.sheets[0].cells.at(model::CellKey{0, 0}).value, model::CellValue::number(5));
  EXPECT_EQ(reopened->model.sheets[1].cells.at(model::CellKey{0, 0}).value.as_text(), "hello");
}

TEST(SaveIntoSource, Refusals) {
  struct Case {
    const char* name;
    std::function<void(HeldWorkbook&)> edit;
    std::string message;
  };
  // Both edits leave the model at odds with what can be written: the first adds a sheet without an
  // origin, the second gives a color with five digits instead of six. The save must fail with the
  // exact message and not write a partial package.
  const std::vector<Case> cases = {
      {"more sheets than origins",
       [](HeldWorkbook& h) { h.model.sheets.push_back(model::SheetModel{"Extra"}); },
       "malformed spreadsheetml: sheet origin count does not match workbook"},
      {"a palette entry that is not a colour",
       [](HeldWorkbook& h) { h.model.styles.indexed_colors = {"#12345"}; },
       "malformed spreadsheetml: indexed palette color at index 0 must be empty or six hexadecimal RGB digits with an "
       "optional '#'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldWorkbook held = hold(three_sheets());
    c.edit(held);
    const auto saved = held.save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(testing::error_text(saved.error()), c.message);
  }
}

// A part that references cells of Sheet1 (a pivot cache, say) stays valid as
// long as Sheet1 keeps its name and its place among the source sheets.
TEST(SaveIntoSource, RetainedReferencesRefuseMovesOfTheirSheets) {
  struct Case {
    const char* name;
    bool any_sheet;  // a group without a reference list
    std::function<void(HeldWorkbook&)> edit;
    bool refused;
  };
  // Swaps the same two positions in the parallel lists, so that the sheets change places while
  // each keeps its own origin and string indexes.
  auto swap = [](HeldWorkbook& h, size_t a, size_t b) {
    std::swap(h.model.sheets[a], h.model.sheets[b]);
    std::swap(h.origins[a], h.origins[b]);
    std::swap(h.string_indexes[a], h.string_indexes[b]);
  };
  auto append = [](HeldWorkbook& h) {
    h.model.sheets.push_back(model::SheetModel{"New"});
    h.origins.push_back(model::SheetOrigin{});
    h.string_indexes.emplace_back();
  };
  auto rename_first = [](HeldWorkbook& h) { h.model.sheets[0].name = "Renamed"; };
  const std::vector<Case> cases = {
      {"other sheets swapped", false, [&](HeldWorkbook& h) { swap(h, 1, 2); }, false},
      {"a sheet appended", false, append, false},
      {"Sheet1 renamed", false, rename_first, true},
      {"Sheet1 moved behind Sheet2", false, [&](HeldWorkbook& h) { swap(h, 0, 1); }, true},
      {"Sheet1 removed", false,
       [](HeldWorkbook& h) {
         h.model.sheets.erase(h.model.sheets.begin());
         h.origins.erase(h.origins.begin());
         h.string_indexes.erase(h.string_indexes.begin());
       },
       true},
      {"any rename, group without references", true,
       [](HeldWorkbook& h) { h.model.sheets[2].name = "Other"; }, true},
      {"rows moved under the group", false, [](HeldWorkbook& h) { h.opened.active_tab = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldWorkbook held = hold(three_sheets());
    // Left empty, this means that the cells the part refers to are not known, so renaming any
    // sheet has to be refused. With a list, just the sheets named in it matter.
    std::optional<std::vector<reader::RetainedCellRef>> refs;
    // The name is spelled "sheet1" while the workbook has "Sheet1", and renaming that sheet must
    // still be refused, so names are matched without regard to case.
    if (!c.any_sheet) refs = std::vector<reader::RetainedCellRef>{{"sheet1", model::CellRef{4, 1, false, false}}};
    // The inventory is set directly, so the package itself needs no pivot cache part. It must be
    // in place before the save, which checks it against the new order and names of the sheets.
    held.opened.source.inventory = {reader::RetainedCellRefs{"xl/pivotCache/pivotCacheDefinition1.xml", refs}};
    c.edit(held);
    const auto saved = held.save();
    if (!c.refused) {
      EXPECT_TRUE(saved.has_value()) << testing::error_text(saved.error());
      continue;
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), SpreadsheetParseError::unsupported_edit(
                                 "xl/pivotCache/pivotCacheDefinition1.xml references sheets or cells this save would "
                                 "move, and it cannot be rewritten"));
  }
  HeldWorkbook held = hold(three_sheets());
  held.opened.source.inventory = {reader::RetainedCellRefs{"xl/pivotCache/pivotCacheDefinition1.xml", std::nullopt}};
  held.opened.active_tab = 1;
  // Calls the save directly to set an input by hand. No sheet is renamed or moved here; the flag
  // alone reports that retained references have moved, and together with a part whose references
  // are unknown it must lead to a refusal.
  SourceSaveInputs inputs{held.origins, held.string_indexes, held.move_maps};
  inputs.recalculated = true;
  inputs.retained_references_moved = true;
  inputs.active_sheet = 1;
  EXPECT_FALSE(save_into_source(held.model, held.opened.source, inputs).has_value());
}

TEST(SaveIntoSource, BudgetHasAFloor) {
  const std::vector<opc::PackagePart> small = {{"a.xml", std::string(10, 'x')}};
  // A source of ten bytes would give a tiny budget if it were scaled by size alone. The floor is
  // 2^30, or 1,073,741,824 bytes.
  EXPECT_EQ(SavePlan(small).budget(), uint64_t{1} << 30);
  // A 70 MB part fits a save of a small source.
  SavePlan plan(small);
  // 70u << 20 is 73,400,320 bytes, far more than the source but well below the floor, so the plan
  // must accept the part.
  EXPECT_TRUE(plan.put("xl/worksheets/sheet1.xml", std::string(70u << 20, 'x')).has_value());
}

}  // namespace save_into_source_test
}  // namespace cmx::writer
