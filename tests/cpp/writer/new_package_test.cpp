// Writing a new package from the model: its part list, content types, workbook part and round trips.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "model_compare.h"
#include "opc/package_archive.h"
#include "reader/workbook_reader.h"
#include "writer/new_package.h"
#include "xml/parse_error.h"

namespace cmx::writer {
namespace new_package_test {

using writer_test::model_difference;

// Meant for literals in these tests: the text must parse, because the result is dereferenced
// without a check.
model::CellRange range(const char* text) { return *model::parse_range(text); }

// Keeps the package order, so comparing the result with an expected list checks the order of the
// parts as well as their names.
std::vector<std::string> names_of(const std::vector<opc::PackagePart>& parts) {
  std::vector<std::string> names;
  for (const opc::PackagePart& part : parts) names.push_back(part.name);
  return names;
}

// A missing part fails the test but returns an empty string, so the checks that follow still run.
// The text is copied because callers pass a temporary part list, which is gone once the call's
// statement ends.
std::string part_text(const std::vector<opc::PackagePart>& parts, std::string_view name) {
  const std::optional<std::string_view> found = opc::find_package_part(parts, name);
  EXPECT_TRUE(found.has_value()) << name;
  return found ? std::string(*found) : std::string();
}

// Writes, zips, unzips and reads back.
Result<reader::WorkbookRead, std::string> round_trip(const model::WorkbookModel& model, uint32_t active = 0) {
  // Each stage has its own error type, so all are turned into text here and callers can print one
  // kind of error. The corpus test also matches on the start of that text.
  auto parts = write_new_package(model, active);
  if (!parts) return unexpected(xml::parse_error_message(parts.error()));
  auto archive = write_package_zip(*parts);
  if (!archive) return unexpected(archive.error());
  auto read_parts = opc::read_package_archive(*archive);
  if (!read_parts) return unexpected(opc::package_error_message(read_parts.error()));
  auto read = reader::read_workbook(*read_parts);
  if (!read) return unexpected(xml::parse_error_message(read.error()));
  return std::move(*read);
}

// The common starting point: a single named sheet without cells, to which each test adds only what
// it checks.
model::WorkbookModel one_sheet(const char* name = "Sheet1") {
  model::WorkbookModel model;
  model.sheets.emplace_back().name = name;
  return model;
}

TEST(NewPackage, PartListFollowsTheModel) {
  struct Case {
    const char* name;
    std::function<void(model::WorkbookModel&)> build;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"one empty sheet", [](model::WorkbookModel&) {},
       {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
        "xl/worksheets/sheet1.xml"}},
      {"shared strings and styles",
       [](model::WorkbookModel& m) {
         m.shared_strings = {"a"};
         // The expected list below gains both the styles part and the theme part, although no
         // font, fill or cell format is set.
         m.styles.theme.colors[1] = "#FFFFFF";  // same colour, other case: not default
       },
       {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
        "xl/sharedStrings.xml", "xl/styles.xml", "xl/theme/theme1.xml", "xl/worksheets/sheet1.xml"}},
      {"external hyperlink on the second sheet",
       [](model::WorkbookModel& m) {
         m.sheets.emplace_back().name = "Two";
         // This link points inside the workbook and needs no relationship, so the first sheet gets
         // no _rels part. Only the web address on the second sheet brings one.
         m.sheets[0].hyperlinks.push_back({range("A1"), {}, "Two!A1", {}, {}});
         m.sheets[1].hyperlinks.push_back({range("A1"), "http://x.test", {}, {}, {}});
       },
       {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
        "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "xl/worksheets/_rels/sheet2.xml.rels"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::WorkbookModel model = one_sheet();
    c.build(model);
    auto parts = write_new_package(model, 0);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(names_of(*parts), c.parts);
    for (const opc::PackagePart& part : *parts) {
      // The closing "<" of the expected prefix shows that the root element follows the XML
      // declaration directly, with no line break between them.
      EXPECT_TRUE(part.bytes.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><)"));
      EXPECT_EQ(part.bytes.find('\n'), std::string::npos) << part.name;
    }
    // Writing the same model twice must give the same parts byte for byte, so nothing such as a
    // clock or a random id may enter the output.
    auto again = write_new_package(model, 0);
    EXPECT_EQ(*again, *parts);
  }
}

// Relationship ids run through the sheets first and then the shared strings, styles and theme.
// With three sheets, the sheets take rId1 to rId3 and the rest rId4 to rId6.
TEST(NewPackage, ContentTypesAndRelationshipIds) {
  model::WorkbookModel model = one_sheet();
  model.sheets.emplace_back().name = "B";
  model.sheets.emplace_back().name = "C";
  model.shared_strings = {"x"};
  // A single default font is enough to bring in the styles part and, with it, the theme part.
  model.styles.fonts.emplace_back();
  auto parts = write_new_package(model, 0);
  ASSERT_TRUE(parts.has_value());
  const std::string rels = part_text(*parts, "xl/_rels/workbook.xml.rels");
  for (const char* fragment :
       {R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet3.xml"/>)",
        R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)",
        R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)",
        R"(<Relationship Id="rId6" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="theme/theme1.xml"/>)"}) {
    EXPECT_NE(rels.find(fragment), std::string::npos) << fragment;
  }
  const std::string types = part_text(*parts, "[Content_Types].xml");
  // The two fragments pin both ends of the list: the defaults come before the first override, and
  // the last sheet's override is followed at once by the closing tag.
  EXPECT_NE(types.find(R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml")"),
            std::string::npos);
  EXPECT_NE(types.find(R"(<Override PartName="/xl/worksheets/sheet3.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)"),
            std::string::npos);

  // Without shared strings, the styles relationship moves up from rId5 to rId4, so ids are
  // numbered without gaps and are not fixed for each kind of part.
  model.shared_strings.clear();
  const std::string without = part_text(*write_new_package(model, 0), "xl/_rels/workbook.xml.rels");
  EXPECT_NE(without.find(R"(Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles")"),
            std::string::npos);
}

TEST(NewPackage, WorkbookPart) {
  // The ampersand must be escaped in two places: in the sheet's name attribute and in the text of
  // the defined name that refers to it.
  model::WorkbookModel model = one_sheet("A&B");
  model.sheets.emplace_back().name = "Two";
  model.date_system = model::DateSystem::V1904;
  // The first name is local to sheet 0 and must show localSheetId="0", so index zero has to be
  // told apart from no sheet. The second is global and hidden.
  model.defined_names = {{"Local", "'A&B'!$A$1", 0, false}, {"Hidden", "1<2", {}, true}};
  // The active index is written as given: 2 appears in activeTab although the model has only
  // sheets 0 and 1.
  const std::string workbook = part_text(*write_new_package(model, 2), "xl/workbook.xml");
  // One unbroken fragment up to the closing workbook tag, so it fixes the order of the elements
  // and rules out anything between them.
  EXPECT_NE(workbook.find(R"(<workbookPr date1904="1"/><bookViews><workbookView activeTab="2"/></bookViews>)"
                          R"(<sheets><sheet name="A&amp;B" sheetId="1" r:id="rId1"/>)"
                          R"(<sheet name="Two" sheetId="2" r:id="rId2"/></sheets><definedNames>)"
                          R"(<definedName name="Local" localSheetId="0">&apos;A&amp;B&apos;!$A$1</definedName>)"
                          R"(<definedName name="Hidden" hidden="1">1&lt;2</definedName></definedNames></workbook>)"),
            std::string::npos)
      << workbook;
  // With the 1900 date system and the first sheet active, both elements are left out altogether
  // instead of being written with default values.
  model.date_system = model::DateSystem::V1900;
  const std::string plain = part_text(*write_new_package(model, 0), "xl/workbook.xml");
  EXPECT_EQ(plain.find("workbookPr"), std::string::npos);
  EXPECT_EQ(plain.find("bookViews"), std::string::npos);
}

// Each case changes one thing in a one-sheet workbook that can otherwise be written. The whole
// write must then fail with an exact message; no partial part list comes back.
TEST(NewPackage, Refusals) {
  struct Case {
    const char* name;
    std::function<void(model::WorkbookModel&)> build;
    const char* message;
  };
  // In the palette case, the empty entry and "#1a2B3c" are accepted. "1a2b3" has five digits and
  // is reported at index 2, before the equally bad "zz" at index 3 is named.
  const Case cases[] = {
      {"palette entry too short", [](model::WorkbookModel& m) { m.styles.indexed_colors = {"", "#1a2B3c", "1a2b3", "zz"}; },
       "malformed spreadsheetml: indexed palette color at index 2 must be empty or six hexadecimal RGB digits "
       "with an optional '#'"},
      {"chart", [](model::WorkbookModel& m) { m.sheets[0].charts.emplace_back(); },
       "unsupported edit: a chart can only be written back into the package it was read from"},
      {"control character in a formula",
       [](model::WorkbookModel& m) {
         // The control character sits in the formula itself, which cannot be dropped without
         // changing it, so the write is refused. The next test shows the milder rule for a
         // formula's cached text.
         m.sheets[0].cells[{0, 0}] = {model::CellValue::number(1), SharedString("\"a\x02\""), {}};
       },
       "unsupported edit: a rewrite carries U+0002, which xml cannot express"},
      {"U+FFFF in a sheet name", [](model::WorkbookModel& m) { m.sheets[0].name = "a\xEF\xBF\xBF"; },
       "unsupported edit: a rewrite carries U+FFFF, which xml cannot express"},
      {"control character in a hyperlink tooltip",
       [](model::WorkbookModel& m) { m.sheets[0].hyperlinks.push_back({range("A1"), {}, "S!A1", "\x7f\x01", {}}); },
       "unsupported edit: a rewrite carries U+0001, which xml cannot express"},
  };
  // In the tooltip case, U+007F stands before U+0001 but is not the one named: XML 1.0 allows it,
  // so it is no reason to refuse.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::WorkbookModel model = one_sheet();
    c.build(model);
    auto parts = write_new_package(model, 0);
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(xml::parse_error_message(parts.error()), c.message);
  }
}

// A formula's cached text is no escaped string: what XML cannot carry is left
// out, and the formula stays to compute it again.
TEST(NewPackage, FormulaTextXmlCannotCarryIsNotCached) {
  model::WorkbookModel model = one_sheet();
  // XML 1.0 has no way to write U+001B, so the expected A1 below keeps its formula but has neither
  // a value nor a type attribute.
  model.sheets[0].cells[{0, 0}] = {model::CellValue::text("a\x1b"), SharedString("CHAR(27)"), {}};
  // The counterpart: this text can be written, so B1 keeps its cached value and is marked as a
  // string result.
  model.sheets[0].cells[{0, 1}] = {model::CellValue::text("b"), SharedString("\"b\""), {}};
  auto parts = write_new_package(model, 0);
  ASSERT_TRUE(parts.has_value());
  const std::string sheet = part_text(*parts, "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find("<c r=\"A1\"><f>CHAR(27)</f></c>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<c r=\"B1\" t=\"str\"><f>&quot;b&quot;</f><v>b</v></c>"), std::string::npos) << sheet;
}

// Texts that XML cannot carry as they stand come back exactly.
TEST(NewPackage, TextsSurviveTheRoundTrip) {
  // The explicit length keeps the NUL and the character after it, which a plain literal would cut
  // off. Texts that already look like escapes, such as "_x0041_", must come back as typed and not
  // as "A".
  const std::vector<std::string> texts = {
      std::string("nul\0x", 5), "bell\x07", "\x01\x1f", "cr\r\nlf\n", "tab\t", "_x0041_", "_x005F_x0041_",
      "_X00e9_", "_xD83D_", "_x005F\x1fx0041_", "_x0041\x01", " padded ", "<&>\"'", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xF0\x9F\x98\x80", ""};
  model::WorkbookModel model = one_sheet();
  for (size_t i = 0; i < texts.size(); ++i) {
    // Even rows from the shared-string list, odd rows inline.
    model.shared_strings.push_back(texts[i]);
    // Each text takes two rows, so text 3 lands in rows 6 and 7. The even row holds exactly the
    // listed string, while the odd row's "inline " prefix keeps it out of the list.
    model.sheets[0].cells[{static_cast<uint32_t>(2 * i), 0}] = {model::CellValue::text(texts[i]), {}, {}};
    model.sheets[0].cells[{static_cast<uint32_t>(2 * i + 1), 0}] = {
        model::CellValue::text("inline " + texts[i]), {}, {}};
  }
  // The tooltip and display text travel as XML attributes, where a parser turns raw tabs and line
  // breaks into spaces, so they survive only if written as character references.
  model.sheets[0].hyperlinks.push_back({range("B1"), {}, "Sheet1!A1", "line\nbreak\tand\rreturn", "  two  "});
  model.defined_names.push_back({"Spaced", "\"a\tb\nc\"", {}, false});
  auto read = round_trip(model);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The comparison includes the shared-string list, so the inline texts must not be added to it on
  // the way.
  EXPECT_EQ(model_difference(model, read->model), "");
}

// Workbooks of every feature the new package carries, drawn at random from a
// fixed seed: write, read back, and the model is unchanged.
model::WorkbookModel generated_workbook(uint32_t seed) {
  std::mt19937 rng(seed);
  // A plain remainder is used because the standard fixes the output of mt19937 but not that of its
  // distributions, so a seed gives the same draws with any library. n must not be zero. Adding or
  // moving a draw changes all that follow it.
  const auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  model::WorkbookModel model;
  model.date_system = pick(2) ? model::DateSystem::V1904 : model::DateSystem::V1900;
  const std::vector<std::string> words = {"alpha", "beta", "x & y", "<tag>", "quote\"s", "é ü 漢字", "a\nb",
                                          "_x000D_", "bell\x07", "  ", "12", "TRUE"};
  // Eight draws with repeats allowed, so the list can hold the same string twice, and duplicates
  // must survive in place. The cell loop picks from these eight by index.
  for (uint32_t i = 0; i < 8; ++i) model.shared_strings.push_back(words[pick(words.size())]);

  model::StyleSheet& styles = model.styles;
  // A draw of zero leaves the style tables empty, which covers workbooks without any formats.
  // Later code must therefore check cell_xfs before picking from it.
  if (pick(4) != 0) {
    styles.fonts.push_back({"Calibri", 11.0, false, false, model::Underline::None, false, {}});
    // The tint has many digits, so it compares equal after reading only if numbers are written
    // with enough precision.
    styles.fonts.push_back({"Arial", 10.5, true, true, model::Underline::Single, true, model::Color{model::ThemeColor{4, -0.249977111117893}}});
    styles.fonts.push_back({{}, {}, false, false, model::Underline::None, false, model::Color{model::RgbColor{"#1f4e79"}}});
    styles.fills.push_back(model::NoFill{});
    styles.fills.push_back(model::SolidFill{model::IndexedColor{64}});
    styles.fills.push_back(model::SolidFill{model::RgbColor{"#ffc000"}});
    model::Border border;
    border.top = model::BorderEdge{model::BorderStyle::Double, model::Color{model::AutoColor{}}};
    border.right = model::BorderEdge{model::BorderStyle::Dashed, {}};
    styles.borders.push_back({});
    styles.borders.push_back(border);
    styles.num_fmts.push_back({164, "0.000"});
    styles.num_fmts.push_back({165, "[Red]#,##0;\"neg\" @"});
    // The formats refer by index to the lists filled above, so shortening one of those lists can
    // leave a format pointing at nothing. Number formats 164 and 165 are defined just above; 14
    // has no definition here, so that case is covered too.
    styles.cell_xfs.push_back({0, 0, 0, 0, {}});
    styles.cell_xfs.push_back({1, 2, 1, 164, model::Alignment{model::HorizontalAlignment::Right, {}, true, false}});
    styles.cell_xfs.push_back({{}, {}, {}, 14, {}});
    styles.cell_xfs.push_back({2, {}, {}, 165, model::Alignment{{}, model::VerticalAlignment::Center, false, true}});
    if (pick(2)) styles.theme.colors[4] = "#123456";
    if (pick(2)) styles.indexed_colors = {"#000000", "#ffffff", "#ff0000"};
  }

  const uint32_t sheet_count = 1 + pick(3);
  for (uint32_t s = 0; s < sheet_count; ++s) {
    model::SheetModel& sheet = model.sheets.emplace_back();
    // The first sheet's name holds spaces and an ampersand, so references to it need quotes and
    // escaping. The links and defined names below spell it out and must change with it.
    sheet.name = s == 0 ? "Data & more" : "Sheet " + std::to_string(s + 1);
    for (uint32_t n = 0; n < 60; ++n) {
      // Keys stay within rows 0 to 39 and columns 0 to 11. Two draws may hit the same key, and the
      // later cell replaces the earlier, so a sheet can end up with fewer than 60 random cells.
      const model::CellKey key{pick(40), pick(12)};
      model::SheetCell cell;
      switch (pick(7)) {
        // Dividing by seven gives mostly endless fractions, from -300,000,000 to about
        // 313,600,000, which test that doubles are written exactly.
        case 0: cell.value = model::CellValue::number(static_cast<double>(rng()) / 7.0 - 3e8); break;
        case 1: cell.value = model::CellValue::number(static_cast<double>(pick(100000)) - 500); break;
        case 2: cell.value = model::CellValue::text(model.shared_strings[pick(8)]); break;
        case 3: cell.value = model::CellValue::text(words[pick(words.size())] + " inline"); break;
        case 4: cell.value = model::CellValue::boolean(pick(2) == 1); break;
        // The cast takes codes 0 to 8, so the enumeration must have an error for each of these
        // numbers.
        case 5: cell.value = model::CellValue::error(static_cast<model::CellErrorCode>(pick(9))); break;
        default: break;
      }
      if (pick(3) == 0) cell.formula = SharedString(pick(2) ? "SUM(A1:B2)*2" : "IF(A1>0,\"a&b\",\"<c>\")");
      // A formula's text result is plain element content, which cannot carry a control.
      if (cell.formula && cell.value.is_text()) cell.value = model::CellValue::text("result <&>");
      // Makes sure that each generated cell has at least a value, a formula or a style, so none is
      // left with nothing to write.
      if (cell.value.is_empty() && !cell.formula) cell.style = 0;
      // May replace the style 0 set just above. The check for an empty list must come first, since
      // pick(0) would divide by zero.
      if (pick(3) == 0 && !styles.cell_xfs.empty()) cell.style = pick(styles.cell_xfs.size());
      sheet.cells[key] = cell;
    }
    // Row 45 lies below the random rows, so no random cell overwrites this one. The key is A46,
    // the top left corner of the array range set on the next line.
    sheet.cells[{45, 0}] = {model::CellValue::number(6), SharedString("A1:B2*3"), {}};
    sheet.array_ranges.insert_or_assign({45, 0}, range("A46:B47"));
    if (pick(2)) sheet.freeze_pane = model::FreezePane{1 + pick(3), pick(2), {0, 0, false, false}};
    // The first visible cell below and right of the frozen part follows from the frozen counts:
    // two rows and one column give row 2, column 1, which is B3.
    if (sheet.freeze_pane) sheet.freeze_pane->top_left = {sheet.freeze_pane->rows, sheet.freeze_pane->cols, false, false};
    // A width or height of zero is a set value and must come back as zero, not vanish as if it had
    // never been set.
    sheet.col_widths = {{0, 8.43}, {2, 0.0}, {5, 30.7109375}};
    sheet.row_heights = {{3, 30.0}, {50, 0.0}, {60, 12.75}};
    // The merges lie below the random cells and the array range. The second covers one cell only
    // and must still be kept.
    sheet.merges = {range("H50:I51"), range("K55")};
    sheet.hyperlinks = {{range("H50"), "https://example.test/a?b=c&d=e", {}, "go", "shown"},
                        {range("J52:J53"), {}, "'Data & more'!A1", {}, {}}};
  }
  // Both names refer to the first sheet, which exists however many sheets were drawn. One is
  // global, and the other is hidden and local to sheet 0.
  model.defined_names = {{"Total", "'Data & more'!$A$1:$B$2", {}, false},
                         {"_xlnm.Print_Area", "'Data & more'!$A$1:$C$3", 0, true}};
  return model;
}

TEST(NewPackage, GeneratedWorkbooksReadBackUnchanged) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    const model::WorkbookModel model = generated_workbook(seed);
    // The remainder keeps the active index within the sheets drawn: seed 5 with three sheets gives
    // 2.
    const uint32_t active = seed % static_cast<uint32_t>(model.sheets.size());
    auto read = round_trip(model, active);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(model_difference(model, read->model), "");
    EXPECT_EQ(read->active_tab, active);
  }
}

// Every workbook of the shared corpus that our reader opens: read, write a
// new package, read again; what the new package carries must be unchanged.
// A sample by default; CMX_CORPUS_ALL=1 takes every file.
TEST(NewPackage, CorpusModelsSurviveANewPackage) {
  const std::filesystem::path corpus =
      std::filesystem::path(CMX_SOURCE_DIR) / "../shared/corpus";
  // The corpus lies outside the source tree, so a checkout without it skips the test instead of
  // failing.
  if (!std::filesystem::exists(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (entry.path().extension() == ".xlsx") files.push_back(entry.path());
  }
  // Directory iteration has no fixed order. Sorting makes the sample take the same files on each
  // run.
  std::sort(files.begin(), files.end());
  const char* all = std::getenv("CMX_CORPUS_ALL");
  // By default only every fourth file is taken, at indexes 0, 4, 8 and so on.
  const size_t step = all != nullptr && std::string(all) == "1" ? 1 : 4;
  size_t checked = 0;
  for (size_t i = 0; i < files.size(); i += step) {
    SCOPED_TRACE(files[i].string());
    std::ifstream in(files[i], std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto parts = opc::read_package_archive(bytes.str());
    // A file that cannot be unpacked or read is passed over without counting as checked; the count
    // at the end limits how many may drop out this way.
    if (!parts) continue;
    auto first = reader::read_workbook(*parts);
    if (!first) continue;
    model::WorkbookModel& model = first->model;
    // The writer refuses charts, so they are removed first. model is a reference, so the
    // comparison below uses the same chartless workbook that was written.
    for (model::SheetModel& sheet : model.sheets) sheet.charts.clear();
    auto again = round_trip(model, first->active_tab);
    // Only a refusal over characters that XML cannot express is let through. Any other failure to
    // write or read back stops the test at the assertion.
    if (!again && again.error().starts_with("unsupported edit: a rewrite carries")) continue;
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(model_difference(model, again->model), "");
    ++checked;
  }
  // More than about half of the sample must get through, or the test could pass while skipping
  // nearly everything. With 100 files and step 4, 25 are sampled and at least 13 must be checked.
  EXPECT_GT(checked, files.size() / step / 2);
  std::printf("corpus: %zu of %zu files checked\n", checked, files.size());
}

}  // namespace new_package_test
}  // namespace cmx::writer
