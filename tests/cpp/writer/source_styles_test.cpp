// Saving with the source's style indexes where the format still reads alike.
#include "writer/source_styles.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "model/cell_moves.h"
#include "model/style_interning.h"
#include "opc/part_names.h"
#include "source_fixture.h"
#include "source_save_support.h"

namespace cmx::writer {
namespace {

using reader::testing::Package;
using reader::testing::rels_part;
using testing::HeldWorkbook;

// Cell formats that read alike in the model though the part tells them
// apart: 1 is 0 unlocked, 2 is a hidden-formula format without a font
// (reading as no format at all), 3 a date format.
constexpr std::string_view kStyles =
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><scheme val=\"minor\"/></font></fonts>"
    "<cellXfs count=\"4\"><xf numFmtId=\"0\" fontId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"0\" applyProtection=\"1\"><protection locked=\"0\"/></xf>"
    "<xf numFmtId=\"0\" applyProtection=\"1\"><protection hidden=\"1\"/></xf>"
    "<xf numFmtId=\"14\" fontId=\"0\" applyNumberFormat=\"1\"/></cellXfs>";

// A1 "a" and A4 "b" unlocked, A2 a hidden-formula cell without content, A3 a date.
Package kinds() {
  // Starts from the fixture's basic package and replaces three parts of it: the styles, the
  // workbook's relationships and the first sheet.
  Package pkg = Package::basic();
  pkg.set("xl/styles.xml", "<styleSheet xmlns=\"" + std::string(reader::testing::kMainNs) + "\">" +
                               std::string(kStyles) + "</styleSheet>");
  // Targets are relative to xl/, so "styles.xml" names the xl/styles.xml set above. The styles
  // part has to be related to the workbook as well as present in the package.
  pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                   {"rId2", "styles", "styles.xml", ""}}));
  // A1 and A4 share index 1, so a case can edit one of them while the other shows what an
  // untouched cell is saved with.
  pkg.set("xl/worksheets/sheet1.xml",
          testing::worksheet("<sheetData><row r=\"1\"><c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t>a</t></is></c></row>"
                             "<row r=\"2\"><c r=\"A2\" s=\"2\"/></row>"
                             "<row r=\"3\"><c r=\"A3\" s=\"3\"><v>45000</v></c></row>"
                             "<row r=\"4\"><c r=\"A4\" s=\"1\" t=\"inlineStr\"><is><t>b</t></is></c></row></sheetData>"));
  return pkg;
}

// What opening does to such cells: one index per format as the model reads
// it, and no record for a cell whose format reads as none.
void as_opened(HeldWorkbook& held) {
  // Only the working model changes here. The source record in held.opened keeps the indexes of the
  // file, and the save has to find its way back to those. Keys are {row, column} from zero, so {3,
  // 0} is A4.
  model::CellMap& cells = held.model.sheets[0].cells;
  cells[{0, 0}].style = 0;
  cells[{3, 0}].style = 0;
  cells.erase(model::CellKey{1, 0});
}

// The sheet's bytes as a copy. Without the part the text is empty, which later yields an empty map
// and fails the comparison.
std::string sheet_text(const std::vector<SavedPart>& parts) {
  for (const SavedPart& part : parts) {
    if (part.name == "xl/worksheets/sheet1.xml") return std::string(part.bytes);
  }
  return {};
}

// The `s` each cell is written with ("" for none), by reference.
std::map<std::string, std::string> written_styles(const std::string& sheet) {
  // A cell written without a style has the entry "", while a cell that is not written has no entry
  // at all. The cases rely on that difference: B9 is expected as "", the cleared A1 not at all.
  std::map<std::string, std::string> out;
  // The raw strings need the delimiter re because the patterns themselves contain )" and would end
  // early. This pattern expects r to be the first attribute and captures what follows up to the
  // closing bracket, so <c r="A2" s="2"/> gives A2 and the rest with s="2" in it.
  const std::regex cell(R"re(<c r="([A-Z]+[0-9]+)"([^>]*)>)re");
  // The word boundary keeps a longer attribute name that ends in s from being taken for the style.
  const std::regex style(R"re(\bs="([0-9]+)")re");
  for (auto it = std::sregex_iterator(sheet.begin(), sheet.end(), cell); it != std::sregex_iterator(); ++it) {
    const std::string attributes = (*it)[2];
    std::smatch found;
    out[(*it)[1]] = std::regex_search(attributes, found, style) ? std::string(found[1]) : "";
  }
  return out;
}

// Each case takes a freshly opened workbook, makes one edit and compares the styles of all written
// cells. A2 has no record in the model after as_opened, so the 2 expected for it can only come
// from the source sheet.
TEST(SourceStyles, SavesWriteTheSourceIndexWhereTheFormatStillReadsAlike) {
  struct Case {
    const char* name;
    std::function<void(HeldWorkbook&)> edit;
    std::map<std::string, std::string> styles;
  };
  // The source has the formats 0 to 3, so the 4 expected for A4 in the third case is the first
  // index past them: the date format joined with the unlocked protection that A4 had in the file.
  const std::vector<Case> cases = {
      {"an edit elsewhere", [](HeldWorkbook& h) { h.model.sheets[0].cells[{8, 1}].value = model::CellValue::number(1); },
       {{"A1", "1"}, {"A2", "2"}, {"A3", "3"}, {"A4", "1"}, {"B9", ""}}},
      {"a new value in a formatted cell",
       [](HeldWorkbook& h) { h.model.sheets[0].cells[{0, 0}].value = model::CellValue::text("z"); },
       {{"A1", "1"}, {"A2", "2"}, {"A3", "3"}, {"A4", "1"}}},
      // The date format over the cell's own markup: it stays unlocked.
      {"a new format takes an index of its own over the cell's markup",
       [](HeldWorkbook& h) { h.model.sheets[0].cells[{3, 0}].style = 3; },
       {{"A1", "1"}, {"A2", "2"}, {"A3", "3"}, {"A4", "4"}}},
      {"a cleared cell goes", [](HeldWorkbook& h) { h.model.sheets[0].cells.erase(model::CellKey{0, 0}); },
       {{"A2", "2"}, {"A3", "3"}, {"A4", "1"}}},
      {"rows inserted above move the cells with their index",
       [](HeldWorkbook& h) {
         // The cells in the model and the row map must tell the same story. The first call moves
         // the model's cells down by two rows; the map below tells the save where the source rows
         // went, so that source row 1 is matched with row 3 and A1's index turns up at A3.
         model::shift_cells_for_structural_op(h.model.sheets[0], {model::StructuralKind::InsertRows, 0, 2});
         h.move_maps[0]->rows = testing::inserted(model::MAX_ROWS, 0, 2);
       },
       {{"A3", "1"}, {"A4", "2"}, {"A5", "3"}, {"A6", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldWorkbook held(testing::open_package(kinds()));
    // This has to come before the edit: it sets A4's style to 0 and would otherwise undo the case
    // that gives A4 the date format.
    as_opened(held);
    c.edit(held);
    held.edited = true;
    const auto saved = held.save();
    ASSERT_TRUE(saved.has_value()) << testing::error_text(saved.error());
    // The whole maps are compared, so a cell too many or too few fails as well as a wrong index.
    EXPECT_EQ(written_styles(sheet_text(*saved)), c.styles);
  }
}

// The model's indexes differ from the file's after as_opened, yet this alone must not count as a
// change to the sheet or the styles.
TEST(SourceStyles, AnOpenedWorkbookSavesAsItsSource) {
  for (const bool recalculated : {false, true}) {
    SCOPED_TRACE(recalculated ? "recalculated" : "as opened");
    HeldWorkbook held(testing::open_package(kinds()));
    as_opened(held);
    // Set without any edit, this makes save() report a recalculation and an owed calculation
    // although no cell differs from the source.
    held.edited = recalculated;
    const auto saved = held.save();
    ASSERT_TRUE(saved.has_value()) << testing::error_text(saved.error());
    const std::vector<opc::PackagePart>& source = held.opened.source.parts;
    ASSERT_EQ(saved->size(), source.size());
    // A calculation that left every cell as read asks for none on load.
    for (size_t index = 0; index < saved->size(); ++index) {
      const SavedPart& part = (*saved)[index];
      EXPECT_EQ(part.name, source[index].name);
      // Compares addresses, not contents: the saved part must borrow the source's buffer, so a
      // part written anew fails even when its text is the same.
      EXPECT_EQ(part.bytes.data(), source[index].bytes.data()) << part.name;
    }
  }
}

TEST(SourceStyles, RestoringLeavesSheetsWithoutRemappedCellsAlone) {
  HeldWorkbook held(testing::open_package(kinds()));
  StyleMatch match(held.model.styles, held.opened.source.base_model.styles);
  const model::SheetModel& sheet = held.model.sheets[0];
  // Here as_opened is left out, so no cell carries an index other than the one it was read with,
  // and there is nothing to restore.
  EXPECT_FALSE(restore_source_styles(sheet, held.opened.source.base_model.sheets[0], model::identity_move_map(), match));
  // Formats that read otherwise are never taken for each other.
  EXPECT_FALSE(match.same_format(0, 3));
  // Format 1 differs from 0 only in its protection, which the model does not tell apart.
  EXPECT_TRUE(match.same_format(0, 1));
  // Format 2 names no font and so reads like a cell without a format. Format 0 names one, which is
  // why the next check expects the opposite.
  EXPECT_TRUE(match.same_format(std::nullopt, 2));
  EXPECT_FALSE(match.same_format(std::nullopt, 0));
}

// The source has one font and four cell formats, so appended fonts start at index 1 and appended
// formats at 4. The expected lengths give fonts first, cell formats fourth and number formats
// last; the two zeros between are fills and borders.
TEST(SourceStyles, DropsOnlyTheUnusedTailOfWhatEditsAppended) {
  const model::Font bold{"Calibri", 11.0, true, false, model::Underline::None, false, std::nullopt};
  const model::Font italic{"Calibri", 11.0, false, true, model::Underline::None, false, std::nullopt};
  struct Case {
    const char* name;
    std::function<void(model::StyleSheet&, model::SheetModel&)> edit;
    std::optional<model::StyleTableLengths> kept;  // none: nothing dropped
  };
  const std::vector<Case> cases = {
      {"nothing appended", [](model::StyleSheet&, model::SheetModel&) {}, std::nullopt},
      {"an undone edit's format", [&](model::StyleSheet& s, model::SheetModel&) {
         s.fonts.push_back(bold);
         s.cell_xfs.push_back({1, {}, {}, {}, {}});
       }, model::StyleTableLengths{1, 0, 0, 4, 0}},
      {"a format in use stays", [&](model::StyleSheet& s, model::SheetModel& sheet) {
         s.fonts.push_back(bold);
         s.cell_xfs.push_back({1, {}, {}, {}, {}});
         sheet.cells[{0, 0}].style = 4;
       }, std::nullopt},
      {"an unused format before a used one stays", [&](model::StyleSheet& s, model::SheetModel& sheet) {
         s.fonts.push_back(bold);
         s.fonts.push_back(italic);
         s.cell_xfs.push_back({1, {}, {}, {}, {}});
         s.cell_xfs.push_back({2, {}, {}, {}, {}});
         s.cell_xfs.push_back({1, {}, {}, uint16_t{14}, {}});
         // Format 5 is in use, so only format 6 behind it can go. Format 4 is unused, but dropping
         // it would shift 5. Format 5 names font 2, so all three fonts stay, which leaves 3 fonts
         // and 6 formats.
         sheet.cells[{0, 0}].style = 5;
       }, model::StyleTableLengths{3, 0, 0, 6, 0}},
      {"a number format only an unused format names", [&](model::StyleSheet& s, model::SheetModel& sheet) {
         s.num_fmts.push_back({164, "0.000"});
         s.num_fmts.push_back({165, "0.0000"});
         s.cell_xfs.push_back({0, {}, {}, uint16_t{164}, {}});
         s.cell_xfs.push_back({0, {}, {}, uint16_t{165}, {}});
         // Format 5 is unused and goes first. After that nothing names number format 165, so it
         // goes too, leaving 5 cell formats and 1 number format.
         sheet.cells[{0, 0}].style = 4;
       }, model::StyleTableLengths{1, 0, 0, 5, 1}},
      {"a format a column uses stays", [&](model::StyleSheet& s, model::SheetModel& sheet) {
         s.fonts.push_back(bold);
         s.cell_xfs.push_back({1, {}, {}, {}, {}});
         // No cell uses format 4 here; the column record naming it must be enough to keep it.
         sheet.column_styles.push_back({2, 3, 4});
       }, std::nullopt},
      {"a source record changed: nothing is dropped", [&](model::StyleSheet& s, model::SheetModel&) {
         // With its first font altered, the table no longer begins with the source's records, so
         // the unused format 4 stays as well.
         s.fonts[0].bold = true;
         s.cell_xfs.push_back({0, {}, {}, {}, {}});
       }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldWorkbook held(testing::open_package(kinds()));
    // The edit works on a copy of the styles but on the held sheet itself, because uses are looked
    // up in the sheets passed below.
    model::StyleSheet styles = held.model.styles;
    model::SheetModel& sheet = held.model.sheets[0];
    c.edit(styles, sheet);
    const model::SheetModel* sheets[] = {&sheet};
    const std::optional<model::StyleSheet> trimmed =
        drop_unused_appended_styles(styles, held.opened.source.base_model.styles, sheets);
    // Must stop the case on a mismatch, as the next line reads c.kept whenever something was
    // trimmed.
    ASSERT_EQ(trimmed.has_value(), c.kept.has_value());
    if (trimmed) EXPECT_EQ(model::style_table_lengths(*trimmed), *c.kept);
  }
}

TEST(SourceStyles, TheDefaultRecordsPutInFrontOfEmptyTablesStay) {
  // A package without styles: the save seeded the plain format and the
  // records readers assume, which no format names, in front of an edit's.
  model::StyleSheet seeded;
  // Compared with an empty source, every record here counts as appended. The cell uses format 1,
  // which names font 1; neither format names a fill or a border.
  seeded.fonts = {model::Font{"Calibri", 11.0, false, false, model::Underline::None, false, std::nullopt},
                  model::Font{"Calibri", 11.0, true, false, model::Underline::None, false, std::nullopt}};
  seeded.fills = {model::NoFill{}, model::NoFill{}};
  seeded.borders = {model::Border{}};
  seeded.cell_xfs = {model::CellXf{}, model::CellXf{1, {}, {}, {}, {}}};
  seeded.first_format_is_plain = true;
  model::SheetModel sheet;
  sheet.cells[{0, 0}].style = 1;
  const model::SheetModel* sheets[] = {&sheet};
  EXPECT_FALSE(drop_unused_appended_styles(seeded, model::StyleSheet{}, sheets).has_value());
  // Without the plain first format nothing was seeded: what no format names goes.
  seeded.first_format_is_plain = false;
  const std::optional<model::StyleSheet> trimmed = drop_unused_appended_styles(seeded, model::StyleSheet{}, sheets);
  ASSERT_TRUE(trimmed.has_value());
  // Both fills and the border go. Font 0 and format 0 stay, since they stand in front of a font
  // and a format in use.
  EXPECT_EQ(model::style_table_lengths(*trimmed), (model::StyleTableLengths{2, 0, 0, 2, 0}));
}

}  // namespace
}  // namespace cmx::writer
