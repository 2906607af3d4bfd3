// The source package record of hand-made packages: what it keeps of the
// workbook part, its relationships and content types, how each sheet finds
// its part (always as the workbook reader did), the calculation chain and
// the workbook-level parts; each refusal message; and the queries other
// subsystems ask of the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "opc/zip_writer.h"
#include "package_builder.h"
#include "reader/source_package.h"
#include "reader/source_queries.h"
#include "reader/workbook_reader.h"
#include "xml/part_template.h"

namespace cmx::reader {
namespace source_package_test {

using testing::Package;
using testing::Rel;
using testing::rels_part;
using testing::sheet_part;
using testing::workbook_part;

// Gives the text that the assertions print or compare. A success yields the literal "opened", so
// error() is not asked of a result that holds a value; a refusal yields its full message.
std::string error_text(const Result<OpenedPackage, SpreadsheetParseError>& opened) {
  return opened.has_value() ? std::string("opened") : xml::parse_error_message(opened.error());
}

// The workbook part is set by hand so that the sheet's state and the date system both differ from
// their defaults. Finding Hidden and V1904 in the result therefore shows that they were read from
// the package.
TEST(SourcePackage, KeepsWhatASaveNeeds) {
  Package pkg = Package::basic();
  pkg.set("xl/workbook.xml",
          workbook_part("<sheet name=\"Sheet1\" sheetId=\"1\" state=\"hidden\" r:id=\"rId1\"/>",
                        "<workbookPr date1904=\"1\"/>") );
  // The copy is taken before the call, so the comparison of the parts rests on what went in and
  // not on anything that opening might do to its argument.
  const std::vector<opc::PackagePart> archive = pkg.parts;
  auto opened = open_source_package(pkg.parts);
  ASSERT_TRUE(opened.has_value()) << error_text(opened);
  const SourcePackage& source = opened->source;
  EXPECT_EQ(source.parts, archive);
  ASSERT_EQ(source.sheets.size(), 1u);
  const SourceSheet& sheet = source.sheets[0];
  EXPECT_EQ(sheet.part_name, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(sheet.r_id, "rId1");
  EXPECT_EQ(sheet.rel_type, std::string(testing::kOfficeRels) + "/worksheet");
  EXPECT_EQ(sheet.sheet_id, 1u);
  // The start tag keeps its attributes in document order and under their names as written, prefix
  // included: r:id stays r:id and is not reduced to id.
  EXPECT_EQ(sheet.start_tag, (opc::AttributeList{{"name", "Sheet1"}, {"sheetId", "1"}, {"state", "hidden"},
                                                 {"r:id", "rId1"}}));
  // Joining the pieces of the template must give back the exact text of the sheet part. A template
  // that dropped or reordered a single byte would fail here.
  EXPECT_EQ(xml::join_part_template(sheet.template_), sheet_part());
  EXPECT_EQ(source.workbook_pr, (opc::AttributeList{{"date1904", "1"}}));
  EXPECT_TRUE(source.sheets_tag.empty());
  EXPECT_FALSE(source.calc_pr.has_value());
  ASSERT_EQ(source.content_types.size(), 3u);
  EXPECT_EQ(source.content_types[2].kind, "Override");
  EXPECT_EQ(source.content_types[2].attributes[0], (opc::AttributePair{"PartName", "/xl/workbook.xml"}));
  ASSERT_EQ(source.root_relationships.size(), 1u);
  // The lists are read by position: [0][2] is the third attribute of the first relationship. This
  // holds only while the package builder writes Target in that place.
  EXPECT_EQ(source.root_relationships[0][2], (opc::AttributePair{"Target", "xl/workbook.xml"}));
  EXPECT_EQ(source.workbook_relationships.size(), 1u);
  // The basic package has neither styles nor a calculation chain. The missing styles part shows as
  // an empty optional, the missing chain as an empty list, because a workbook may name several
  // chains.
  EXPECT_FALSE(source.styles_part.has_value());
  EXPECT_TRUE(source.calc_chain.empty());
  EXPECT_TRUE(source.inventory.empty());
  // The record holds a model of its own beside the one handed to the caller. Right after opening,
  // the cells of the two are equal.
  ASSERT_EQ(source.base_model.sheets.size(), 1u);
  EXPECT_TRUE(source.base_model.sheets[0].cells == opened->model.sheets[0].cells);
  EXPECT_EQ(source.base_model.date_system, model::DateSystem::V1904);
  // The query is given only the list of sheets and an index, and it finds the state in the start
  // tag checked above.
  EXPECT_EQ(sheet_state_at(source.sheets, 0), SheetState::Hidden);
}

// Each row changes the basic package and states the sheets' parts and ids,
// or the error that refuses it.
TEST(SourcePackage, SheetsAndRefusals) {
  const std::string chart_rel = std::string(testing::kOfficeRels) + "/chartsheet";
  // One row of the table. Besides a part list or a message, expected has two special values: "!"
  // accepts any error of the kind Xml without fixing its wording, and an empty string means that
  // the package opens with no sheets at all.
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> set;  // name, bytes ("" erases)
    std::string expected;  // "part#id,..." or the error message
  };
  // Part names are compared without regard to ASCII case. In the row with two sheets, rId1
  // resolves to xl/worksheets/sheet1.xml and rId2 to XL/worksheets/sheet1.xml. Both parts exist,
  // yet the second is refused as a duplicate, and the message gives its own spelling. In the row
  // with backslashes, the part names are recorded with forward slashes. A relative target follows
  // the folder of the workbook part, while one that starts with a slash is taken from the package
  // root.
  const std::vector<Case> cases = {
      {"basic", {}, "xl/worksheets/sheet1.xml#1"},
      {"sheetId not a number",
       {{"xl/workbook.xml", workbook_part("<sheet name=\"A\" sheetId=\"abc\" r:id=\"rId1\"/>")}},
       "xl/worksheets/sheet1.xml#1"},
      {"sheetId 7", {{"xl/workbook.xml", workbook_part("<sheet name=\"A\" sheetId=\"7\" r:id=\"rId1\"/>")}},
       "xl/worksheets/sheet1.xml#7"},
      {"nested sheet is no entry",
       {{"xl/workbook.xml", workbook_part("<sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/>"
                                          "<x><sheet name=\"B\" sheetId=\"2\" r:id=\"rId1\"/></x>")}},
       "xl/worksheets/sheet1.xml#1"},
      {"no sheets element",
       {{"xl/workbook.xml", "<workbook xmlns=\"" + std::string(testing::kMainNs) + "\"/>"}}, ""},
      // The reader takes an external sheet from its default part; so does the record.
      {"external relationship falls back to the default part",
       {{"xl/_rels/workbook.xml.rels",
         rels_part({{"rId1", "worksheet", "remote/sheet1.xml", " TargetMode=\"External\""}})}},
       "xl/worksheets/sheet1.xml#1"},
      {"unknown relationship id falls back to the default part",
       {{"xl/workbook.xml", workbook_part("<sheet name=\"A\" sheetId=\"1\" r:id=\"rId9\"/>")}},
       "xl/worksheets/sheet1.xml#1"},
      {"target resolved against xl",
       {{"xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "/xl/other/data.xml", ""}})},
        {"xl/other/data.xml", sheet_part()}},
       "xl/other/data.xml#1"},
      {"chart sheet with its own part",
       {{"xl/_rels/workbook.xml.rels", rels_part({{"rId1", "chartsheet", "chartsheets/sheet1.xml", ""}})},
        {"xl/chartsheets/sheet1.xml", "<chartsheet xmlns=\"" + std::string(testing::kMainNs) + "\"/>"}},
       "xl/chartsheets/sheet1.xml#1"},
      {"chart sheet without its part",
       {{"xl/_rels/workbook.xml.rels", rels_part({{"rId1", "chartsheet", "chartsheets/sheet1.xml", ""}})}},
       "missing part: xl/chartsheets/sheet1.xml"},
      // Refused by the structure before the broken worksheet is read.
      {"a broken worksheet, then a chart sheet without its part",
       {{"xl/workbook.xml", workbook_part("<sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/>"
                                          "<sheet name=\"B\" sheetId=\"2\" r:id=\"rId2\"/>")},
        {"xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                  {"rId2", "chartsheet", "chartsheets/sheet1.xml", ""}})},
        {"xl/worksheets/sheet1.xml", "<worksheet"}},
       "missing part: xl/chartsheets/sheet1.xml"},
      {"no workbook part", {{"xl/workbook.xml", ""}}, "missing part: xl/workbook.xml"},
      // The package relationship names the workbook part wherever it lies;
      // its relationships and their targets follow its folder.
      {"workbook at the root",
       {{"xl/workbook.xml", ""},
        {"xl/_rels/workbook.xml.rels", ""},
        {"xl/worksheets/sheet1.xml", ""},
        {"_rels/.rels", rels_part({{"rId1", "officeDocument", "workbook.xml", ""}})},
        {"workbook.xml", workbook_part("<sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/>")},
        {"_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "sheet1.xml", ""}})},
        {"sheet1.xml", sheet_part()}},
       "sheet1.xml#1"},
      {"workbook in another folder, default sheet part there",
       {{"xl/workbook.xml", ""},
        {"xl/_rels/workbook.xml.rels", ""},
        {"xl/worksheets/sheet1.xml", ""},
        {"_rels/.rels", rels_part({{"rId1", "officeDocument", "/book/main.xml", ""}})},
        {"book/main.xml", workbook_part("<sheet name=\"A\" sheetId=\"2\"/>")},
        {"book/worksheets/sheet1.xml", sheet_part()}},
       "book/worksheets/sheet1.xml#2"},
      {"relationship to a missing part falls back to xl",
       {{"_rels/.rels", rels_part({{"rId1", "officeDocument", "elsewhere.xml", ""}})}},
       "xl/worksheets/sheet1.xml#1"},
      {"names separated by backslashes",
       {{"xl/workbook.xml", ""},
        {"xl/_rels/workbook.xml.rels", ""},
        {"xl/worksheets/sheet1.xml", ""},
        {"xl\\workbook.xml", workbook_part("<sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/>")},
        {"xl\\_rels\\workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""}})},
        {"xl\\worksheets\\sheet1.xml", sheet_part()}},
       "xl/worksheets/sheet1.xml#1"},
      {"sheet part missing", {{"xl/worksheets/sheet1.xml", ""}}, "missing part: xl/worksheets/sheet1.xml"},
      {"two sheets, one part",
       {{"xl/workbook.xml", workbook_part("<sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/>"
                                          "<sheet name=\"B\" sheetId=\"2\" r:id=\"rId2\"/>")},
        {"xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                  {"rId2", "worksheet", "/XL/worksheets/sheet1.xml", ""}})},
        {"XL/worksheets/sheet1.xml", sheet_part()}},
       "malformed spreadsheetml: duplicate sheet part XL/worksheets/sheet1.xml"},
      {"sheet part that is no xml", {{"xl/worksheets/sheet1.xml", "<worksheet"}}, "!"},
      {"content types that are no xml", {{"[Content_Types].xml", "<Types><Default/></Tpyes>"}}, "!"},
      {"root relationships that are no xml", {{"_rels/.rels", "<Relationships"}}, "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts again from the basic package, so no change leaks into the next row and the
    // order of the rows does not matter.
    Package pkg = Package::basic();
    for (const auto& [name, bytes] : c.set) {
      // Empty bytes stand for removal, so a row of this table cannot describe a part that is
      // present but empty. The test of truncated parts covers that with its cut at length 0.
      if (bytes.empty()) {
        pkg.erase(name);
      } else {
        pkg.set(name, bytes);
      }
    }
    auto opened = open_source_package(pkg.parts);
    // This has to come before the comparison of messages, since "!" is a marker and would never
    // equal the text of an error.
    if (c.expected == "!") {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind, xml::ParseErrorKind::Xml) << error_text(opened);
      continue;
    }
    // A row that should open but is refused fails here too, because its part list cannot equal an
    // error message. In the same way, a row that should be refused but opens fails at the
    // comparison after the loop.
    if (!opened.has_value()) {
      EXPECT_EQ(error_text(opened), c.expected);
      continue;
    }
    // Builds the same notation as the table, for example "xl/worksheets/sheet1.xml#7" for sheetId
    // 7. With no sheets the text stays empty, which is what the row without a sheets element
    // expects.
    std::string got;
    for (const SourceSheet& sheet : opened->source.sheets) {
      if (!got.empty()) got += ",";
      got += sheet.part_name + "#" + std::to_string(sheet.sheet_id);
    }
    EXPECT_EQ(got, c.expected);
    // The model has one sheet per record sheet, read from the same part.
    ASSERT_EQ(opened->model.sheets.size(), opened->source.sheets.size());
  }
}

// The chain and the styles treat a relationship to a missing part differently. The chain entry is
// kept with its resolved name and its id, as in xl/calcChain.xml#rId7. The styles relationship is
// dropped in favour of the default part, which is then recorded without an id, as in
// xl/styles.xml#.
TEST(SourcePackage, CalcChainAndWorkbookParts) {
  // A name with nothing after the "#" is a part that was found without a relationship. An absent
  // id and an empty one look the same in this notation.
  struct Case {
    const char* label;
    std::vector<Rel> extra_rels;
    std::vector<std::string> extra_parts;
    std::string calc_chain;  // "name#id;..."
    std::string styles;      // "name#id" or "none"
  };
  const std::vector<Case> cases = {
      {"relationship to a missing chain", {{"rId7", "calcChain", "calcChain.xml", ""}}, {}, "xl/calcChain.xml#rId7",
       "none"},
      {"chain part without relationship", {}, {"xl/calcChain.xml"}, "xl/calcChain.xml#", "none"},
      {"two chains, one without target",
       {{"rId7", "calcChain", "/xl/c1.xml", ""}, {"rId8", "calcChain", "c2.xml", ""}},
       {},
       "xl/c1.xml#rId7;xl/c2.xml#rId8",
       "none"},
      {"styles relationship to a missing part, default present",
       {{"rId3", "styles", "other.xml", ""}},
       {"xl/styles.xml"},
       "",
       "xl/styles.xml#"},
      {"styles relationship", {{"rId3", "styles", "s/st.xml", ""}}, {"xl/s/st.xml"}, "", "xl/s/st.xml#rId3"},
  };
  const std::string styles = "<styleSheet xmlns=\"" + std::string(testing::kMainNs) + "\"/>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Package pkg = Package::basic();
    // Setting the relationships part replaces it whole, so the worksheet relationship is written
    // again in front of the extra ones.
    std::vector<Rel> rels{{"rId1", "worksheet", "worksheets/sheet1.xml", ""}};
    rels.insert(rels.end(), c.extra_rels.begin(), c.extra_rels.end());
    pkg.set("xl/_rels/workbook.xml.rels", rels_part(rels));
    for (const std::string& name : c.extra_parts) {
      // Only the ending of the name decides the content: a chain gets an empty calcChain element,
      // and any other extra part gets a bare style sheet that can be read as a template.
      pkg.set(name, name.ends_with("calcChain.xml") ? "<calcChain/>" : styles);
    }
    auto opened = open_source_package(pkg.parts);
    ASSERT_TRUE(opened.has_value()) << error_text(opened);
    std::string chain;
    for (const RelatedPart& part : opened->source.calc_chain) {
      if (!chain.empty()) chain += ";";
      chain += part.name + "#" + part.id.value_or("");
    }
    EXPECT_EQ(chain, c.calc_chain);
    const auto& found = opened->source.styles_part;
    EXPECT_EQ(found ? found->name + "#" + found->id.value_or("") : "none", c.styles);
    // The result has two layers. The outer one says whether reading succeeded, which it must in
    // each row; the inner one is empty when the record has no styles part.
    const auto styles_template = read_styles_template(opened->source);
    ASSERT_TRUE(styles_template.has_value());
    EXPECT_EQ(styles_template->has_value(), found.has_value());
  }
}

// Once read, a lean record whose caller keeps the archive leaves its shared
// strings and styles there (only a save reads them again, from a complete
// record); a complete record holds them as read.
TEST(SourcePackage, LeanRecordLeavesStringsAndStylesInTheArchive) {
  const std::string ns = std::string(testing::kMainNs);
  // The padding makes both parts long and sits where it means nothing: between two string items in
  // one part, inside a comment in the other. The model must not change because of it, yet the
  // bytes and the joined template must still contain all 70,000 spaces.
  const std::string blank(70'000, ' ');
  const std::string sst = "<sst xmlns=\"" + ns + "\"><si><t>a</t></si>" + blank + "<si><t>b</t></si></sst>";
  const std::string styles = "<styleSheet xmlns=\"" + ns + "\"><!--" + blank + "--><fonts><font><b/></font></fonts>"
                             "<cellXfs><xf fontId=\"0\"/></cellXfs></styleSheet>";
  Package pkg = Package::basic();
  pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                   {"rId2", "sharedStrings", "sharedStrings.xml", ""},
                                                   {"rId3", "styles", "styles.xml", ""}}));
  pkg.set("xl/sharedStrings.xml", sst);
  pkg.set("xl/styles.xml", styles);
  // The parts go through a real zip archive because sealing is an option of reading an archive.
  // Parts built by hand and passed straight to open_source_package would skip that step.
  opc::ZipWriter zip;
  for (const opc::PackagePart& part : pkg.parts) ASSERT_TRUE(zip.add_deflated(part.name, part.bytes).has_value());
  const auto archive = zip.finish();
  ASSERT_TRUE(archive.has_value());
  const opc::ArchiveOptions sealing{.seal_from = opc::kSealPartsFrom};
  for (const bool lean : {true, false}) {
    SCOPED_TRACE(lean ? "lean" : "complete");
    // The archive is read anew on each pass, since the parts are moved into the call that opens
    // them and cannot be used a second time.
    auto parts = opc::read_package_archive(*archive, sealing);
    ASSERT_TRUE(parts.has_value());
    auto opened = open_source_package(std::move(*parts), ReadOptions{.lean = lean, .keep_sealed_binaries = true});
    ASSERT_TRUE(opened.has_value()) << error_text(opened);
    // The model is the same in both modes. Leaving the strings and styles sealed saves their bytes
    // in the record but takes nothing away from what the caller gets.
    EXPECT_EQ(opened->model.shared_strings.size(), 2u);
    EXPECT_EQ(opened->model.styles.fonts.size(), 1u);
    SourcePackage& source = opened->source;
    for (const auto& entry : {std::pair<std::string, std::string>{"xl/sharedStrings.xml", sst},
                              std::pair<std::string, std::string>{"xl/styles.xml", styles}}) {
      // Named, not bound: a lambda may not capture a structured binding here.
      const std::string& name = entry.first;
      const std::string& bytes = entry.second;
      SCOPED_TRACE(name);
      const auto part = std::find_if(source.parts.begin(), source.parts.end(),
                                     [&](const opc::PackagePart& p) { return p.name == name; });
      ASSERT_NE(part, source.parts.end());
      // The two fields go together: a sealed part has a sealed pointer and empty bytes, and a part
      // held as read has bytes and no pointer. Code that looks at bytes alone would take a sealed
      // part for an empty one.
      EXPECT_EQ(part->sealed != nullptr, lean);
      EXPECT_EQ(part->bytes.empty(), lean);
      // part_bytes gives the content in either state, so the same comparison serves the lean
      // record and the complete one.
      EXPECT_EQ(opc::part_bytes(*part), bytes);
    }
    // The styles template can be read from the lean record as well, although its styles part holds
    // no plain bytes at that point.
    const auto styles_template = read_styles_template(source);
    ASSERT_TRUE(styles_template.has_value() && styles_template->has_value());
    // The first star opens the result, the second the optional inside it. The assertion above has
    // checked both layers.
    EXPECT_EQ(xml::join_part_template(**styles_template), styles);
  }
}

// A child matches when its local name fits and its namespace is that of the root, whatever prefix
// is used. Of the four calcPr elements, a is in another namespace and c is in none, as no default
// namespace is declared. That leaves b and d, and the search for a single child gives the first,
// b.
TEST(SourcePackage, TemplateChildrenByRootNamespace) {
  const std::string ns = std::string(testing::kMainNs);
  auto made = xml::read_part_template("<x:workbook xmlns:x=\"" + ns + "\" xmlns:o=\"urn:other\"><o:calcPr a=\"1\"/>"
                                      "<x:calcPr b=\"2\"/><calcPr c=\"3\"/><x:calcPr d=\"4\"/></x:workbook>");
  ASSERT_TRUE(made.has_value());
  const xml::PartTemplateChild* child = find_template_child(*made, "calcPr");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->text, "<x:calcPr b=\"2\"/>");
  EXPECT_EQ(find_template_children(*made, "calcPr").size(), 2u);
  // The rule also holds for a root without a namespace: the prefixed calcPr comes first but lies
  // in a namespace, so the plain one after it is the match.
  auto bare = xml::read_part_template("<workbook><x:calcPr xmlns:x=\"" + ns + "\"/><calcPr/></workbook>");
  ASSERT_TRUE(bare.has_value());
  ASSERT_NE(find_template_child(*bare, "calcPr"), nullptr);
  EXPECT_EQ(find_template_child(*bare, "calcPr")->text, "<calcPr/>");
}

// Blanks and comments before the element are skipped, and entities in values are decoded, so &amp;
// becomes &. A fragment without an element is Malformed, while a repeated attribute or an unknown
// entity is an error of the kind Xml.
TEST(SourcePackage, FragmentStartTags) {
  struct Case {
    const char* fragment;
    std::string expected;  // "name=value;..." or the error message
  };
  const std::vector<Case> cases = {
      {"  <sheets/>", ""},
      {"<!-- c --><calcPr calcId=\"1\" fullCalcOnLoad=\"&amp;\">x</calcPr>", "calcId=1;fullCalcOnLoad=&"},
      {"text only", "malformed spreadsheetml: xml fragment has no element"},
      {"", "malformed spreadsheetml: xml fragment has no element"},
      {"<a b=\"1\" b=\"2\"/>", "!"},
      {"<a b=\"&bogus;\"/>", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    auto attributes = parse_fragment_start_tag(c.fragment);
    if (c.expected == "!") {
      ASSERT_FALSE(attributes.has_value());
      EXPECT_EQ(attributes.error().kind, xml::ParseErrorKind::Xml);
      continue;
    }
    if (!attributes.has_value()) {
      EXPECT_EQ(xml::parse_error_message(attributes.error()), c.expected);
      continue;
    }
    std::string got;
    // The separator is written only once something is in the text, so an element without
    // attributes gives an empty string. The order of the attributes is part of what is compared.
    for (const opc::AttributePair& attr : *attributes) got += (got.empty() ? "" : ";") + attr.name + "=" + attr.value;
    EXPECT_EQ(got, c.expected);
  }
}

// Every cut of a start tag is refused: an empty or blank prefix has no
// element, any other one is a syntax error of the reader.
TEST(SourcePackage, TruncatedFragments) {
  const std::string tag = "  <calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>";
  for (size_t length = 0; length < tag.size(); ++length) {
    SCOPED_TRACE(length);
    auto attributes = parse_fragment_start_tag(tag.substr(0, length));
    ASSERT_FALSE(attributes.has_value());
    // The tag starts with two blanks, so lengths 0 to 2 contain no element and are Malformed. From
    // length 3 on, the text includes the opening bracket and the error becomes Xml.
    EXPECT_EQ(attributes.error().kind, length <= 2 ? xml::ParseErrorKind::Malformed : xml::ParseErrorKind::Xml);
  }
  // The loop stops one byte short of the full tag. This line shows that the whole tag is accepted,
  // so the refusals above come from the cuts and not from the tag itself.
  EXPECT_TRUE(parse_fragment_start_tag(tag).has_value());
}

// Every part of a package cut at every byte: the record opens or refuses
// with a stated error, and what opens still describes the parts it was given.
TEST(SourcePackage, TruncatedParts) {
  const Package whole = Package::basic();
  for (size_t part_idx = 0; part_idx < whole.parts.size(); ++part_idx) {
    const std::string& bytes = whole.parts[part_idx].bytes;
    for (size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE(whole.parts[part_idx].name + " cut at " + std::to_string(length));
      // Each cut works on a new copy of the whole package, so exactly one part is damaged at a
      // time.
      Package pkg = whole;
      pkg.parts[part_idx].bytes.resize(length);
      auto opened = open_source_package(pkg.parts);
      if (!opened.has_value()) {
        const xml::ParseErrorKind kind = opened.error().kind;
        // Only these three kinds are acceptable for a cut part. Any other kind of error fails the
        // test, with its message printed.
        EXPECT_TRUE(kind == xml::ParseErrorKind::Xml || kind == xml::ParseErrorKind::Malformed ||
                    kind == xml::ParseErrorKind::MissingPart)
            << error_text(opened);
        continue;
      }
      // When a cut package still opens, the record must hold the cut bytes as they are, without
      // repairing or dropping the part.
      EXPECT_EQ(opened->source.parts, pkg.parts);
      EXPECT_EQ(opened->source.sheets.size(), opened->model.sheets.size());
    }
  }
}

// Relationships are found by local name at any depth, so the prefixed one inside x counts and
// Other does not. Attributes keep their order and even the namespace declaration. For content
// types the element name is case-sensitive, so the lowercase default is passed over and two
// entries remain.
TEST(SourcePackage, RelationshipAndContentTypeListsAsWritten) {
  auto rels = read_rels_attribute_lists(
      "<Relationships><Relationship Target=\"a\" Id=\"r1\"/><x><p:Relationship xmlns:p=\"u\" Type=\"t\"/></x>"
      "<Other Id=\"r2\"/></Relationships>");
  ASSERT_TRUE(rels.has_value());
  EXPECT_EQ(*rels, (std::vector<opc::AttributeList>{{{"Target", "a"}, {"Id", "r1"}},
                                                     {{"xmlns:p", "u"}, {"Type", "t"}}}));
  auto types = read_content_type_entries(
      "<Types><Override PartName=\"/xl/workbook.xml\" ContentType=\"c\"/><default Extension=\"x\"/>"
      "<Default Extension=\"xml\" ContentType=\"d\"/></Types>");
  ASSERT_TRUE(types.has_value());
  ASSERT_EQ(types->size(), 2u);
  EXPECT_EQ((*types)[0], (opc::ContentTypeEntry{"Override", {{"PartName", "/xl/workbook.xml"}, {"ContentType", "c"}}}));
  EXPECT_EQ((*types)[1].kind, "Default");
}

// An edit at a row or column is blocked when a retained reference on that sheet lies at or after
// it. With the reference at row 9 and column 2, row edits at 0 and 9 are blocked and one at 10 is
// not; a column edit at 2 is blocked and one at 3 is not.
TEST(SourceQueries, EditGuards) {
  const model::CellRef row9_col2{9, 2, false, false};
  const std::vector<RetainedCellRefs> one{{"pivot", std::vector<RetainedCellRef>{{"Sheet1", row9_col2}}}};
  // A group without a list has unknown references, so it blocks an edit on any sheet and at any
  // position. This differs from a group with an empty list, which is known to refer to nothing.
  const std::vector<RetainedCellRefs> unknown_first{{"unknown", std::nullopt},
                                                    {"pivot", std::vector<RetainedCellRef>{{"Sheet1", row9_col2}}}};
  const std::vector<RetainedCellRefs> empty_list{{"empty", std::vector<RetainedCellRef>{}}};
  const std::vector<RetainedCellRefs> two{{"first", std::vector<RetainedCellRef>{{"Sheet1", row9_col2}}},
                                          {"second", std::vector<RetainedCellRef>{{"Sheet1", row9_col2}}}};
  // The literal is split because a hex escape takes as many hex digits as follow it, so the 1
  // would otherwise become part of the escape. Sheet names match without regard to case for ASCII
  // letters only: the bytes C3 84 and C3 A4 are the two cases of one letter and still count as
  // different.
  const std::vector<RetainedCellRefs> umlaut{{"u", std::vector<RetainedCellRef>{{"\xC3\x84" "1", row9_col2}}}};
  struct Case {
    const char* label;
    const std::vector<RetainedCellRefs>* groups;
    const char* sheet;
    bool rows;
    uint32_t at;
    const char* blocked;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"row at the corner", &one, "SHEET1", true, 9, "pivot"},
      {"row before", &one, "Sheet1", true, 0, "pivot"},
      {"row after", &one, "Sheet1", true, 10, nullptr},
      {"other sheet", &one, "Sheet2", true, 0, nullptr},
      {"column at the corner", &one, "sheet1", false, 2, "pivot"},
      {"column after", &one, "Sheet1", false, 3, nullptr},
      {"unknown blocks any sheet", &unknown_first, "Other", true, 1000, "unknown"},
      {"empty list blocks nothing", &empty_list, "Sheet1", true, 0, nullptr},
      {"first blocking group wins", &two, "Sheet1", false, 0, "first"},
      {"non-ASCII letters keep their case", &umlaut, "\xC3\xA4" "1", true, 0, nullptr},
      {"non-ASCII letters identical", &umlaut, "\xC3\x84" "1", true, 0, "u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<std::string_view> got = c.rows ? retained_ref_blocking_row_edit(*c.groups, c.sheet, c.at)
                                                       : retained_ref_blocking_column_edit(*c.groups, c.sheet, c.at);
    // The expected name is a null pointer when nothing blocks. It must be tested first, as a
    // string view cannot be built from a null pointer.
    if (c.blocked == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      EXPECT_EQ(got, std::optional<std::string_view>(c.blocked));
    }
  }
}

// The state comes from the first attribute with the local name state, matched with exact case:
// "VeryHidden" and an empty value both give Other, and no attribute gives Visible. The kind comes
// from the end of the relationship type. A missing type counts as a worksheet, but an empty one
// does not.
TEST(SourceQueries, SheetStateAndKind) {
  struct Case {
    opc::AttributeList start_tag;
    std::optional<std::string> rel_type;
    SheetState state;
    bool worksheet;
  };
  const std::string base = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::vector<Case> cases = {
      {{{"name", "A"}, {"state", "veryHidden"}}, base + "worksheet", SheetState::VeryHidden, true},
      {{{"x:state", "hidden"}}, std::nullopt, SheetState::Hidden, true},
      {{{"state", "VeryHidden"}}, base + "chartsheet", SheetState::Other, false},
      {{{"state", ""}}, base + "dialogsheet", SheetState::Other, false},
      {{{"state", "visible"}, {"state", "hidden"}}, std::string("worksheet"), SheetState::Visible, true},
      {{}, std::string(""), SheetState::Visible, false},
  };
  std::vector<SourceSheet> sheets;
  for (const Case& c : cases) {
    SourceSheet sheet;
    sheet.start_tag = c.start_tag;
    sheet.rel_type = c.rel_type;
    sheets.push_back(std::move(sheet));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sheet_state_at(sheets, i), cases[i].state);
    EXPECT_EQ(sheet_at_is_worksheet(sheets, i), cases[i].worksheet);
  }
  // An index past the end is a valid question with a fixed answer: the state is NoSheet, while the
  // sheet still counts as a worksheet, just as one without a relationship type does.
  EXPECT_EQ(sheet_state_at(sheets, sheets.size()), SheetState::NoSheet);
  // Fixes the number itself, so that adding another state to the enumeration cannot shift it
  // unnoticed.
  EXPECT_EQ(static_cast<int>(SheetState::NoSheet), 255);
  EXPECT_TRUE(sheet_at_is_worksheet(sheets, sheets.size()));
}

}  // namespace source_package_test
}  // namespace cmx::reader
