// Rewrites of a save into the source package: the workbook part, the
// relationships and content types, the worksheet part and the shared
// strings, each from a source part holding markup the model does not know.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "source_fixture.h"
#include "writer/namespaces.h"
#include "writer/source_rewrites.h"

namespace cmx::writer {
namespace source_rewrite_test {

using reader::testing::content_types;
using reader::testing::override_entry;
using reader::testing::Package;
using reader::testing::rels_part;
using reader::testing::sheet_part;

// These are std::string copies of the fixture's namespace constants, so the builders below can
// join them to string literals with the plus operator.
const std::string kMain(reader::testing::kMainNs);
const std::string kRels(reader::testing::kOfficeRels);

// Source and expected texts both pass through here, so a comparison of whole parts also checks
// that the declaration, its line break and the root tag come through unchanged. The root binds r,
// mc and x, which lets the test bodies use those prefixes without declaring them.
std::string workbook_xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook xmlns=\"" + kMain +
         "\" xmlns:r=\"" + kRels +
         "\" xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" xmlns:x=\"urn:x\">" + body +
         "</workbook>";
}

// Describes one save of the workbook part. A default-constructed value edits nothing, which is
// what the cases written as {} rely on. The cases fill it by position, so reordering the fields
// would change their meaning.
struct WorkbookEdit {
  std::function<void(model::WorkbookModel&)> model;
  // One entry per sheet of the edited model, in the model's order: {1, i} stands for source sheet
  // i, and {0, 0} for a sheet with no source. A case that adds a sheet must list its origins
  // itself, because the default would claim a third source sheet for it where the source has two.
  std::vector<model::SheetOrigin> origins;  // empty: every source sheet kept in order
  LoadCalculation load = LoadCalculation::AsRead;
  uint32_t active_tab = 0;
};

// Runs the workbook steps of a save against a two-sheet package: open, edit a copy of the model,
// plan the sheet parts, then rewrite. A planning error comes back through the same Result as a
// rewriting error. When as_read is given, it receives the answer of workbook_part_as_read for the
// same model, plans, load and active tab.
Result<std::string, SpreadsheetParseError> rewrite_workbook(const std::string& source_xml, const WorkbookEdit& edit,
                                                           std::string* rels = nullptr, bool* as_read = nullptr) {
  Package pkg = Package::basic();
  pkg.set("xl/workbook.xml", source_xml);
  // The ids rId1 and rId2 are fixed here, so the sheet elements in a test's source body must use
  // them to reach sheet1.xml and sheet2.xml.
  pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                   {"rId2", "worksheet", "worksheets/sheet2.xml", ""}}));
  pkg.set("xl/worksheets/sheet2.xml", sheet_part("2"));
  const reader::OpenedPackage opened = testing::open_package(pkg);
  // The edit goes to this copy, while opened.source keeps the state as read. The rewriters get
  // both and find out from the difference what to write.
  model::WorkbookModel model = opened.model;
  if (edit.model) edit.model(model);
  std::vector<model::SheetOrigin> origins = edit.origins;
  // Filled after the edit has run, so the loop counts the sheets of the edited model. A rename
  // keeps the count at two and gives {1, 0} and {1, 1}.
  if (origins.empty()) {
    for (uint32_t i = 0; i < model.sheets.size(); ++i) origins.push_back({1, i});
  }
  // The allocators are built from the source before any plan is made, because planning a new sheet
  // has to avoid the ids and part names the source uses.
  PlanAllocators allocators = make_plan_allocators(opened.source);
  auto plans = collect_sheet_part_plans(origins, model.sheets, opened.source, allocators, kRelWorksheet);
  if (!plans) return unexpected(plans.error());
  if (rels != nullptr) {
    auto written = rewrite_workbook_relationships(opened.source, *plans, {}, edit.load != LoadCalculation::AsRead);
    *rels = !written ? testing::error_text(written.error()) : written->value_or("(as read)");
  }
  if (as_read != nullptr) *as_read = workbook_part_as_read(model, opened.source, *plans, edit.load, edit.active_tab);
  return rewrite_workbook_part(model, opened.source, *plans, edit.load, edit.active_tab);
}

// Compares the whole part for each edit, so an attribute, comment or foreign element lost anywhere
// fails the case, as does a recomputed element that moves from its place.
TEST(WorkbookRewrite, RecomputedElementsInPlaceEverythingElseAsRead) {
  // Neither date1904 nor activeTab is present here, so the cases that need them expect them
  // appended after the attributes that were read. The comment, the AlternateContent block and the
  // extLst inside the view are markup that has to survive next to those changes.
  const std::string head =
      "<fileVersion appName=\"x\"/><workbookPr defaultThemeVersion=\"1\"/>"
      "<mc:AlternateContent><mc:Choice Requires=\"x\"><x:absPath url=\"u\"/></mc:Choice></mc:AlternateContent>"
      "<!-- kept --><bookViews><workbookView xWindow=\"5\"><extLst/></workbookView></bookViews>";
  // The sheet ids leave a gap on purpose for the added sheet. It must get 4, one past the highest
  // id; counting sheets would give 3, which Two already holds. The hidden state of Two has to
  // survive as well.
  const std::string sheets =
      "<sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Two\" sheetId=\"3\" state=\"hidden\" "
      "r:id=\"rId2\"/></sheets>";
  // The comment attribute on Sales must outlive a change of its formula. Local is scoped by sheet
  // position, so its localSheetId can change while its text stays the same.
  const std::string names =
      "<definedNames><definedName name=\"Sales\" comment=\"c\">One!$A$1:$A$3</definedName>"
      "<definedName name=\"Local\" localSheetId=\"1\">Two!$B$1</definedName></definedNames>";
  // The request is written out as 0 here. LoadCalculation::Full has to turn that value into 1
  // inside the existing element and keep calcId, while AsRead leaves the 0 alone.
  const std::string tail = "<calcPr calcId=\"191029\" fullCalcOnLoad=\"0\"/><x:foreign/><extLst><ext uri=\"e\"/></extLst>";
  const std::string source = workbook_xml(head + sheets + names + tail);
  struct Case {
    const char* name;
    WorkbookEdit edit;
    std::string expected;  // the body between the root's tags
  };
  // Expected bodies reuse the source pieces where nothing may change and spell out the pieces that
  // do. In the added-sheet case the new entry gets rId3, the first id after the two in use, and
  // activeTab 1 is written into the existing workbookView.
  const Case cases[] = {
      {"nothing changed", {}, head + sheets + names + tail},
      {"1904 dates and a recalculation",
       {[](model::WorkbookModel& m) { m.date_system = model::DateSystem::V1904; }, {}, LoadCalculation::Full, 0},
       "<fileVersion appName=\"x\"/><workbookPr defaultThemeVersion=\"1\" date1904=\"1\"/>"
       "<mc:AlternateContent><mc:Choice Requires=\"x\"><x:absPath url=\"u\"/></mc:Choice></mc:AlternateContent>"
       "<!-- kept --><bookViews><workbookView xWindow=\"5\"><extLst/></workbookView></bookViews>" +
           sheets + names + "<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/><x:foreign/><extLst><ext uri=\"e\"/></extLst>"},
      {"a sheet renamed, another added, the second active",
       {[](model::WorkbookModel& m) {
          // Holds the characters that need care in an attribute value. The ampersand, the angle
          // brackets and the quotes must all come out as entities, giving A &amp;
          // &lt;&quot;B&quot;&gt;.
          m.sheets[0].name = "A & <\"B\">";
          // This third sheet pairs with the third origin, {0, 0}, listed below. The model and the
          // origins must have the same length and order.
          m.sheets.emplace_back().name = "New";
        },
        {{1, 0}, {1, 1}, {0, 0}}, LoadCalculation::AsRead, 1},
       "<fileVersion appName=\"x\"/><workbookPr defaultThemeVersion=\"1\"/>"
       "<mc:AlternateContent><mc:Choice Requires=\"x\"><x:absPath url=\"u\"/></mc:Choice></mc:AlternateContent>"
       "<!-- kept --><bookViews><workbookView xWindow=\"5\" activeTab=\"1\"><extLst/></workbookView></bookViews>"
       "<sheets><sheet name=\"A &amp; &lt;&quot;B&quot;&gt;\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Two\" "
       "sheetId=\"3\" state=\"hidden\" r:id=\"rId2\"/><sheet name=\"New\" sheetId=\"4\" r:id=\"rId3\"/></sheets>" +
           names + tail},
      {"a name one row off is patched; only localSheetId and the text change",
       {[](model::WorkbookModel& m) {
          // Both ends of the range move down one row, from $A$1:$A$3 to $A$2:$A$4. The element is
          // patched rather than written anew, so its comment attribute is still there afterwards.
          m.defined_names[0].formula = "One!$A$2:$A$4";
          // Changes the scope alone. The text Two!$B$1 is not derived from the scope, so it must
          // stay as it was while localSheetId goes from 1 to 0.
          m.defined_names[1].local_sheet = 0;
        }},
       head + sheets +
           "<definedNames><definedName name=\"Sales\" comment=\"c\">One!$A$2:$A$4</definedName>"
           "<definedName name=\"Local\" localSheetId=\"0\">Two!$B$1</definedName></definedNames>" +
           tail},
      {"a removed name goes; with every name gone the element goes",
       {[](model::WorkbookModel& m) { m.defined_names.clear(); }}, head + sheets + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = rewrite_workbook(source, c.edit);
    // Stops the test before the dereference below when the rewrite failed. The streamed message is
    // evaluated only on failure, so error() is not called on a successful result.
    ASSERT_TRUE(written.has_value()) << testing::error_text(written.error());
    EXPECT_EQ(*written, workbook_xml(c.expected));
  }
}

// The source has no workbookPr, bookViews or calcPr, so each must be created where the schema's
// element order allows it. The first two go directly before sheets, in that order, and calcPr goes
// after sheets but ahead of extLst. The foreign element stays first.
TEST(WorkbookRewrite, ElementsTheSourceLacksGoInTheirPlace) {
  const std::string sheets =
      "<sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Two\" sheetId=\"2\" r:id=\"rId2\"/>"
      "</sheets>";
  auto written = rewrite_workbook(workbook_xml("<x:foreign/>" + sheets + "<extLst/>"),
                                  {[](model::WorkbookModel& m) { m.date_system = model::DateSystem::V1904; }, {},
                                   LoadCalculation::Full, 1});
  ASSERT_TRUE(written.has_value()) << testing::error_text(written.error());
  EXPECT_EQ(*written, workbook_xml("<x:foreign/><workbookPr date1904=\"1\"/><bookViews><workbookView activeTab=\"1\"/>"
                                   "</bookViews>" + sheets + "<calcPr fullCalcOnLoad=\"1\"/><extLst/>"));
}

// Two sheets as a workbook part lists them, for the rewrites below.
const std::string kTwoSheets =
    "<sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Two\" sheetId=\"2\" r:id=\"rId2\"/>"
    "</sheets>";

// Sets the three load modes against sources that do and do not ask for a calculation. AsRead
// leaves the request as it stands, Full makes sure there is one, and NotOwed takes it out while
// the other attributes stay.
TEST(WorkbookRewrite, AFullCalculationIsAskedOnlyWhileOneIsOwed) {
  struct Case {
    const char* name;
    std::string calc;  // the source's calcPr, if any
    LoadCalculation load;
    std::string expected;
  };
  const std::string asked = "<calcPr calcId=\"124519\" fullCalcOnLoad=\"1\"/>";
  // Two cases show when calcPr keeps its exact bytes. With fullCalcOnLoad true, which counts the
  // same as 1, the attribute goes and the element is rewritten in its short form. With 0 there is
  // nothing to remove, so even the space before the bracket and the separate end tag remain.
  const Case cases[] = {
      {"no cell changed: the request stands", asked, LoadCalculation::AsRead, asked},
      {"a result owed: the request stands", asked, LoadCalculation::Full, asked},
      {"nothing owed: the request goes, the rest stays", asked, LoadCalculation::NotOwed, "<calcPr calcId=\"124519\"/>"},
      {"nothing owed, written out in words", "<calcPr fullCalcOnLoad=\"true\" iterate=\"1\"></calcPr>",
       LoadCalculation::NotOwed, "<calcPr iterate=\"1\"/>"},
      {"nothing owed and nothing asked: as read", "<calcPr calcId=\"1\" fullCalcOnLoad=\"0\" ></calcPr>",
       LoadCalculation::NotOwed, "<calcPr calcId=\"1\" fullCalcOnLoad=\"0\" ></calcPr>"},
      {"nothing owed and no calcPr: none written", "", LoadCalculation::NotOwed, ""},
      {"a result owed and no calcPr: one asks", "", LoadCalculation::Full, "<calcPr fullCalcOnLoad=\"1\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The null function skips the model edit and the empty origins keep both sheets, so the load
    // mode is the one thing that varies. The extLst after calcPr shows that a new calcPr goes
    // before it.
    auto written = rewrite_workbook(workbook_xml(kTwoSheets + c.calc + "<extLst/>"), {nullptr, {}, c.load, 0});
    ASSERT_TRUE(written.has_value()) << testing::error_text(written.error());
    EXPECT_EQ(*written, workbook_xml(kTwoSheets + c.expected + "<extLst/>"));
  }
}

// Tests the check that tells a save whether the workbook part can be left alone. It must say no
// for each kind of change the rewrite would write, and yes when the source already states the
// wanted result, even if a calculation is asked for again.
TEST(WorkbookRewrite, APartThatAlreadySaysItAllIsKeptAsRead) {
  const std::string names = "<definedNames><definedName name=\"Sales\">One!$A$1</definedName></definedNames>";
  struct Case {
    const char* name;
    std::string calc;
    WorkbookEdit edit;
    bool as_read;
  };
  // In the reordering case the model is untouched and the origins alone swap the sheets, so
  // position 0 comes from source sheet 1. That by itself must count as a change. In the
  // added-sheet case both the model and the origins grow.
  const Case cases[] = {
      {"nothing changed", "", {}, true},
      {"nothing owed where nothing was asked", "<calcPr calcId=\"1\"/>", {nullptr, {}, LoadCalculation::NotOwed, 0},
       true},
      {"a full calculation asked again", "<calcPr fullCalcOnLoad=\"1\"/>", {nullptr, {}, LoadCalculation::Full, 0},
       true},
      {"a full calculation newly asked", "", {nullptr, {}, LoadCalculation::Full, 0}, false},
      {"a request that goes", "<calcPr fullCalcOnLoad=\"1\"/>", {nullptr, {}, LoadCalculation::NotOwed, 0}, false},
      {"another active sheet", "", {nullptr, {}, LoadCalculation::AsRead, 1}, false},
      {"1904 dates", "", {[](model::WorkbookModel& m) { m.date_system = model::DateSystem::V1904; }}, false},
      {"a sheet renamed", "", {[](model::WorkbookModel& m) { m.sheets[1].name = "2"; }}, false},
      {"a name changed", "", {[](model::WorkbookModel& m) { m.defined_names[0].formula = "One!$A$2"; }}, false},
      {"sheets reordered", "", {nullptr, {{1, 1}, {1, 0}}}, false},
      {"a sheet added", "", {[](model::WorkbookModel& m) { m.sheets.emplace_back().name = "New"; },
                             {{1, 0}, {1, 1}, {0, 0}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool as_read = false;
    // The source says date1904 is false in words and has no bookViews. The unchanged cases pass
    // only if the word false means the same as the model's default date system, and if active tab
    // 0 matches a part that names no active tab.
    const std::string source = workbook_xml("<workbookPr date1904=\"false\"/>" + kTwoSheets + names + c.calc);
    auto written = rewrite_workbook(source, c.edit, nullptr, &as_read);
    ASSERT_TRUE(written.has_value()) << testing::error_text(written.error());
    EXPECT_EQ(as_read, c.as_read);
  }
}

// The reader picks up defined names from places the rewriter cannot patch. An edit to such a name
// has to fail with an error, because writing the part with the old formula would silently lose the
// edit.
TEST(WorkbookRewrite, NamesItCannotPlaceAreRefusedNotLeftStale) {
  const std::string sheets = "<sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/></sheets>";
  // Here the whole definedNames element sits inside an AlternateContent branch, so it is not a
  // direct child of the workbook.
  const std::string branch =
      "<mc:AlternateContent><mc:Choice Requires=\"x\"><definedNames><definedName name=\"Sales\">One!$A$1</definedName>"
      "</definedNames></mc:Choice></mc:AlternateContent>";
  // Here one name is a direct child of definedNames and the other is wrapped in a foreign element,
  // so the names the reader collects do not line up with the element's own children.
  const std::string uneven =
      "<definedNames><definedName name=\"Sales\">One!$A$1</definedName><x:wrap><definedName name=\"Other\">One!$B$1"
      "</definedName></x:wrap></definedNames>";
  for (const std::string& body : {sheets + branch, sheets + uneven}) {
    SCOPED_TRACE(body);
    const std::string source = workbook_xml(body);
    // Unchanged names keep the source bytes.
    auto same = rewrite_workbook(source, {});
    // An unchanged save must succeed on the same source. The refusal belongs to the edit, not to
    // the odd placement, so a file like this can still be saved when its names are left alone.
    ASSERT_TRUE(same.has_value()) << testing::error_text(same.error());
    EXPECT_EQ(*same, source);
    // The at(0) call also checks that the reader did find a name in this odd place; with an empty
    // list it would throw instead of letting the case pass for another reason.
    auto moved = rewrite_workbook(source, {[](model::WorkbookModel& m) { m.defined_names.at(0).formula = "One!$A$2"; }});
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(testing::error_text(moved.error()),
              "unsupported edit: xl/workbook.xml keeps its defined names where a save cannot rewrite them");
  }
}

// Follows one set of plans through the workbook relationships, the package relationships and the
// content types. The three must agree on which parts exist after the save, or the package would
// point at parts that are gone or leave new ones undeclared.
TEST(PackageRewrites, RelationshipsAndContentTypesFollowThePlans) {
  Package pkg = Package::basic();
  // Each entry has its own short content type, so the expected text shows which one survived. The
  // entry in other letter case names the same part as sheet1, since part names compare without
  // regard to case, and the rewrite keeps just the first of the two.
  pkg.set("[Content_Types].xml",
          content_types(override_entry("/xl/workbook.xml", "wb") + override_entry("/xl/worksheets/sheet1.xml", "ws1") +
                        override_entry("/xl/worksheets/sheet2.xml", "ws2") +
                        override_entry("/XL/Worksheets/Sheet1.xml", "dup") +
                        override_entry("/xl/calcChain.xml", "cc") + override_entry("/xl/drawings/d.xml", "dr") +
                        override_entry("/xl/sharedStrings.xml", "ss")));
  pkg.set("xl/workbook.xml", reader::testing::workbook_part("<sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/>"
                                                            "<sheet name=\"Two\" sheetId=\"2\" r:id=\"rId2\"/>"));
  // Ids rId1 to rId5 are all taken. The save drops rId2, rId3 and rId4, yet the new relationships
  // are expected to start at rId6, so an id freed by this save is not handed out again in it.
  pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                   {"rId2", "worksheet", "worksheets/sheet2.xml", ""},
                                                   {"rId3", "calcChain", "calcChain.xml", ""},
                                                   {"rId4", "sharedStrings", "sharedStrings.xml", ""},
                                                   {"rId5", "externalLink", "externalLinks/e.xml", ""}}));
  pkg.set("xl/worksheets/sheet2.xml", sheet_part("2"));
  pkg.set("xl/calcChain.xml", "<calcChain/>");
  pkg.set("xl/sharedStrings.xml", "<sst xmlns=\"" + kMain + "\"/>");
  // The package relationships hold rId7 for the core properties and no officeDocument entry. The
  // rewrite must add one, and it is expected to take rId1, the lowest free id, not the one after
  // 7.
  pkg.set("_rels/.rels", rels_part({{"rId7", "metadata/core-properties", "docProps/core.xml", ""}}));
  const reader::OpenedPackage opened = testing::open_package(pkg);
  // Sheet Two removed, a new sheet added, no shared strings written, a
  // styles part gained.
  std::vector<model::SheetModel> sheets(2);
  PlanAllocators allocators = make_plan_allocators(opened.source);
  // Sheet Two is removed by not appearing among the origins. The new sheet becomes sheet3.xml,
  // because sheet2.xml is still a name of the source even though that sheet goes.
  auto plans = collect_sheet_part_plans(std::vector<model::SheetOrigin>{{1, 0}, {0, 0}}, sheets, opened.source,
                                        allocators, kRelWorksheet);
  ASSERT_TRUE(plans.has_value());
  // Draws from the same id set as the sheet plans and after them, so the new sheet has rId6 and
  // styles gets rId7. Planning styles first would swap the two ids and the expected text below.
  const PartRelationshipPlan styles = plan_styles_relationship(opened.source, kRelStyles, allocators.relationship_ids);
  // A null slot means that the save writes no such part, which is why the sharedStrings
  // relationship and its content type go. The struct holds the address of styles, so styles must
  // outlive it.
  const PackagePartPlans parts{nullptr, &styles, nullptr};

  // The last argument says that cells were recalculated. The calculation chain then no longer fits
  // the cells, so its relationship is dropped; the call with false further down must keep it.
  auto rels = rewrite_workbook_relationships(opened.source, *plans, parts, true);
  // There are two layers to check: the Result carries an error, and the optional inside it is
  // empty when the part can stay as read. The double dereference below needs both to hold a value.
  ASSERT_TRUE(rels.has_value() && rels->has_value());
  EXPECT_EQ(**rels, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>" +
                       rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                  {"rId5", "externalLink", "externalLinks/e.xml", ""},
                                  {"rId6", "worksheet", "worksheets/sheet3.xml", ""},
                                  {"rId7", "styles", "styles.xml", ""}}));
  auto kept = rewrite_workbook_relationships(opened.source, *plans, parts, false);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_NE((*kept)->find("calcChain.xml"), std::string::npos);

  auto root = rewrite_package_relationships(opened.source.root_relationships);
  ASSERT_TRUE(root.has_value() && root->has_value());
  EXPECT_EQ(**root, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>" +
                       rels_part({{"rId7", "metadata/core-properties", "docProps/core.xml", ""},
                                  {"rId1", "officeDocument", "xl/workbook.xml", ""}}));

  // These names have no leading slash, while the override entries have one, so the rewrite has to
  // match the two forms. The drawing is dropped because of this list.
  const std::vector<std::string> removed = {"xl/worksheets/sheet2.xml", "xl/drawings/d.xml"};
  auto types = rewrite_content_types(opened.source, *plans, parts, true, removed);
  ASSERT_TRUE(types.has_value() && types->has_value());
  // Kept entries stay in source order and the new ones follow, styles before the sheet. The new
  // sheet is declared as ws1, the type the kept sheet has, rather than a fixed worksheet type.
  EXPECT_EQ(**types,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>" +
                content_types(override_entry("/xl/workbook.xml", "wb") + override_entry("/xl/worksheets/sheet1.xml", "ws1") +
                              override_entry("/xl/styles.xml",
                                             "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml") +
                              override_entry("/xl/worksheets/sheet3.xml", "ws1")));
}

// The rewriters return an empty optional when all entries stand, and the save then keeps the
// source bytes. Returning equivalent text instead would change the spacing of a part that nobody
// edited.
TEST(PackageRewrites, PartsWhoseEntriesAllStandAreKeptAsRead) {
  // Written with a line break after the declaration and spaces before "/>",
  // which a rewrite would not keep.
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
  const std::string types = head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package."
                            "relationships+xml\" /><Default Extension=\"xml\" ContentType=\"application/xml\" />" +
                            override_entry("/xl/workbook.xml", "wb") +
                            override_entry("/xl/worksheets/sheet1.xml", "ws1") +
                            override_entry("/xl/calcChain.xml", "cc") + "</Types>";
  Package pkg = Package::basic();
  pkg.set("[Content_Types].xml", types);
  pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                   {"rId2", "calcChain", "calcChain.xml", ""}}));
  pkg.set("xl/calcChain.xml", "<calcChain/>");
  const reader::OpenedPackage opened = testing::open_package(pkg);
  // A blank sheet is enough here, since its part name and relationship id come from the origin {1,
  // 0}. The plan therefore matches the source and adds no entry of its own.
  std::vector<model::SheetModel> sheets(1);
  PlanAllocators allocators = make_plan_allocators(opened.source);
  auto plans = collect_sheet_part_plans(std::vector<model::SheetOrigin>{{1, 0}}, sheets, opened.source, allocators,
                                        kRelWorksheet);
  ASSERT_TRUE(plans.has_value());
  struct Case {
    const char* name;
    bool recalculated;
    bool kept;  // both parts as read
  };
  // The plans are the same in both cases, so the calculation chain alone decides. Both parts
  // mention it, and they have to change together or not at all.
  const Case cases[] = {
      {"no cell changed: the calculation chain stays, and both parts with it", false, true},
      {"cells changed: the chain goes, and both parts say so", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rels = rewrite_workbook_relationships(opened.source, *plans, {}, c.recalculated);
    ASSERT_TRUE(rels.has_value());
    EXPECT_EQ(!rels->has_value(), c.kept);
    auto written = rewrite_content_types(opened.source, *plans, {}, c.recalculated, {});
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(!written->has_value(), c.kept);
    if (written->has_value()) EXPECT_EQ((*written)->find("calcChain"), std::string::npos);
  }
  // The package's relationships gain one only when no officeDocument one is there.
  auto root = rewrite_package_relationships(opened.source.root_relationships);
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->has_value());
}

}  // namespace source_rewrite_test
}  // namespace cmx::writer

namespace cmx::writer {
namespace source_rewrite_test {

// Two views are needed to show that a pane goes into each one. The first has a selection the pane
// must precede, and the second is self-closing, so it has to be opened up to take a child.
const std::string kSheetHead =
    "<sheetPr><tabColor rgb=\"FF0000FF\"/></sheetPr><dimension ref=\"A1:B2\"/>"
    "<sheetViews><sheetView workbookViewId=\"0\"><selection activeCell=\"B2\"/></sheetView>"
    "<sheetView workbookViewId=\"1\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
// The single column is number 3 in the file and key 2 in the model, which counts from zero. Its
// style must survive when the width changes.
const std::string kCols = "<cols><col min=\"3\" max=\"3\" width=\"12\" style=\"5\" customWidth=\"1\"/></cols>";
const std::string kData = "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>";
// The unknown element comes first because the merge case cuts exactly that prefix off and puts
// mergeCells behind it. The rest is markup that must come through whole, including a relationship
// id inside an AlternateContent branch.
const std::string kSheetTail =
    "<x:unknown xmlns:x=\"urn:x\"/><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
    "header=\"0.3\" footer=\"0.3\"/><mc:AlternateContent "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"><mc:Choice Requires=\"x\">"
    "<legacyDrawing r:id=\"rId9\" xmlns:r=\"urn:r\"/></mc:Choice></mc:AlternateContent><extLst><ext uri=\"u\"/></extLst>";

// One edit of the first sheet. With with_moves false the rewrite gets a null move map, the state
// in which it is not told where rows and columns went.
struct SheetEdit {
  std::function<void(model::SheetModel&)> edit;
  bool with_moves = true;
};

const std::string kMc = "http://schemas.openxmlformats.org/markup-compatibility/2006";
// The leading space matters, because this text is passed as additional markup for the root tag and
// must stand apart from what comes before it.
const std::string kXdrRoot = " xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\"";

// Opens the body as a worksheet, applies the edit to a copy of the model and rewrites the part
// against the sheet as it was read. It returns the new text together with any relationships, so a
// test can check that a plain edit leaves the latter alone.
Result<WorksheetRewrite, SpreadsheetParseError> rewrite_sheet(const std::string& body, const SheetEdit& edit,
                                                              const std::string& root_extra = "") {
  const reader::OpenedPackage opened = testing::open_sheet(body, root_extra);
  model::WorkbookModel model = opened.model;
  if (edit.edit) edit.edit(model.sheets.at(0));
  // None of these edits inserts or deletes rows or columns, so the map sends each position to
  // itself.
  const model::SheetMoveMap moves = testing::identity_moves();
  // Stays empty because the cells in the bodies given to this helper hold numbers, and a number
  // needs no index into the shared strings.
  const CellStringIndexMap strings;
  return rewrite_worksheet_part(model.sheets[0], model, &opened.source.base_model.sheets.at(0),
                                opened.source.sheets.at(0), opened.source, strings, nullptr,
                                edit.with_moves ? &moves : nullptr);
}

// Each case changes one thing in the model and compares the complete part, so rewriting an element
// that did not change would show up as a difference.
TEST(WorksheetRewrite, OnlyTheElementsThatChangedAreWritten) {
  const std::string source = kSheetHead + kCols + kData + kSheetTail;
  struct Case {
    const char* name;
    SheetEdit edit;
    std::string expected;
  };
  // One frozen row gives ySplit 1 and a scrolling area that starts at A2, which is cell {1, 0}
  // counted from zero. With no column frozen, the active pane is the bottom left one.
  const std::string pane = "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>";
  // The merge case shows how a place is found: mergeCells must come before pageMargins in the
  // schema's order, and the unknown element has no rank, so the new element lands between them.
  // The column case sets key 2 to 20, which must come out as min 3 and max 3 with style 5 still
  // present.
  const Case cases[] = {
      {"a value: only sheetData changes",
       {[](model::SheetModel& s) { s.cells[{0, 0}].value = model::CellValue::number(2); }},
       kSheetHead + kCols + "<sheetData><row r=\"1\"><c r=\"A1\"><v>2</v></c></row></sheetData>" + kSheetTail},
      {"a frozen pane goes into every view, before its selection",
       {[](model::SheetModel& s) { s.freeze_pane = model::FreezePane{1, 0, {1, 0, false, false}}; }},
       "<sheetPr><tabColor rgb=\"FF0000FF\"/></sheetPr><dimension ref=\"A1:B2\"/><sheetViews><sheetView "
       "workbookViewId=\"0\">" + pane + "<selection activeCell=\"B2\"/></sheetView><sheetView workbookViewId=\"1\">" +
           pane + "</sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>" + kCols + kData + kSheetTail},
      {"merges go before the first element ranked after them",
       {[](model::SheetModel& s) { s.merges.push_back(*model::parse_range("A1:B2")); }},
       kSheetHead + kCols + kData + "<x:unknown xmlns:x=\"urn:x\"/><mergeCells count=\"1\"><mergeCell ref=\"A1:B2\"/>"
       "</mergeCells>" + kSheetTail.substr(std::string("<x:unknown xmlns:x=\"urn:x\"/>").size())},
      {"without a move map the column's style stays with the regenerated cols",
       {[](model::SheetModel& s) { s.col_widths[2] = 20; }, false},
       kSheetHead + "<cols><col min=\"3\" max=\"3\" width=\"20\" style=\"5\" customWidth=\"1\"/></cols>" + kData +
           kSheetTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = rewrite_sheet(source, c.edit);
    ASSERT_TRUE(written.has_value()) << testing::error_text(written.error());
    EXPECT_EQ(written->text, testing::worksheet(c.expected));
    // No edit here touches a relationship, so a value would mean that the sheet's relationships
    // part is rewritten without cause.
    EXPECT_FALSE(written->relationships.has_value());
  }
}

// Adding an external link changes two parts at once: the sheet gains an element that refers to
// rId1, and the returned relationships must hold the target under it. The element declares the r
// prefix itself, so the id resolves without a declaration on the root.
TEST(WorksheetRewrite, HyperlinksAndTheirRelationships) {
  auto written = rewrite_sheet(kData, {[](model::SheetModel& s) {
                                 model::SheetHyperlink link;
                                 link.range = *model::parse_range("A1");
                                 // The raw ampersand shows where escaping takes place. The
                                 // returned relationship is a list of attribute values, so the
                                 // target is expected there exactly as given here, not as an
                                 // entity.
                                 link.external_target = "https://example.com/?a&b";
                                 s.hyperlinks.push_back(link);
                               }});
  ASSERT_TRUE(written.has_value()) << testing::error_text(written.error());
  EXPECT_EQ(written->text, testing::worksheet(kData + "<hyperlinks xmlns:r=\"" + kRels +
                                              "\"><hyperlink ref=\"A1\" r:id=\"rId1\"/></hyperlinks>"));
  ASSERT_TRUE(written->relationships.has_value());
  // Checks the size before the next line indexes the first relationship and its third attribute.
  ASSERT_EQ(written->relationships->size(), 1u);
  EXPECT_EQ((*written->relationships)[0][2].value, "https://example.com/?a&b");
}

// The reader does take the merge from inside the branch; otherwise clearing the merges would be no
// change and the rewrite would succeed. Since the branch cannot be edited, the save must refuse
// rather than leave the merge in the file.
TEST(WorksheetRewrite, ElementsInsideAlternateContentAreRefused) {
  const std::string body =
      kData + "<mc:AlternateContent xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\">"
              "<mc:Choice Requires=\"x\"><mergeCells count=\"1\"><mergeCell ref=\"A1:B1\"/></mergeCells></mc:Choice>"
              "</mc:AlternateContent>";
  auto written = rewrite_sheet(body, {[](model::SheetModel& s) { s.merges.clear(); }});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(testing::error_text(written.error()), "unsupported edit: mergeCells lives inside an mc:AlternateContent branch");
}

TEST(WorksheetRewrite, CellsOutsideTheSheetDataAreRefusedNotLost) {
  // The reader takes rows and cells wherever they stand; read again after the
  // save, these would come back over the cells the save wrote.
  const std::string stray = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>";
  struct Case {
    const char* name;
    std::string body;
    bool refused;
  };
  // The refused bodies vary where the cells stand and which namespace they use, because the reader
  // goes by neither. The row with just a height counts too, as a height would be read back like a
  // cell. The accepted anchor rows hold a plain number as text and carry no cells or row
  // attributes.
  const std::vector<Case> cases = {
      {"a row under the root", "<sheetData/>" + stray, true},
      {"a sheetData inside the extensions", "<sheetData/><extLst><sheetData>" + stray + "</sheetData></extLst>", true},
      {"a sheetData inside another element", "<foo><sheetData>" + stray + "</sheetData></foo>", true},
      {"a sheetData of another namespace", "<o:sheetData xmlns:o=\"urn:o\">" + stray + "</o:sheetData>", true},
      {"a cell under the root", "<sheetData/><c r=\"A1\"><v>1</v></c>", true},
      {"a cell of another namespace", "<sheetData/><extLst><y:row xmlns:y=\"urn:y\"><y:c r=\"A1\"><y:v>1</y:v>"
                                      "</y:c></y:row></extLst>", true},
      {"a row of another namespace with a height", "<sheetData/><extLst><y:row xmlns:y=\"urn:y\" r=\"1\" "
                                                   "ht=\"30\"/></extLst>", true},
      // A later sheetData of the root goes with the rewrite.
      {"two sheetData elements", "<sheetData/><sheetData>" + stray + "</sheetData>", false},
      {"cells where they belong", "<sheetData>" + stray + "</sheetData><extLst><ext uri=\"u\"/></extLst>", false},
      // The anchors of form controls number rows in another vocabulary.
      {"a form control's anchor", "<sheetData>" + stray + "</sheetData><mc:AlternateContent xmlns:mc=\"" + kMc +
                                      "\"><mc:Choice Requires=\"x14\"><controls><control shapeId=\"1025\"><controlPr>"
                                      "<anchor><from><xdr:col>2</xdr:col><xdr:row>1</xdr:row></from></anchor>"
                                      "</controlPr></control></controls></mc:Choice></mc:AlternateContent>", false},
      {"an anchor row declared on its element", "<sheetData>" + stray + "</sheetData><extLst><ext uri=\"u\">"
                                                "<a:row xmlns:a=\"urn:a\">4</a:row></ext></extLst>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The edit targets A1, the address the stray cells use, and writes 42 where they hold 1. A
    // stray cell that outlived an accepted save would show up as the wrong value in the check
    // below.
    auto written = rewrite_sheet(c.body, {[](model::SheetModel& s) { s.cells[{0, 0}].value = model::CellValue::number(42); }},
                                 kXdrRoot);
    if (c.refused) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(testing::error_text(written.error()), "unsupported edit: xl/worksheets/sheet1.xml holds cells outside "
                                                      "its sheetData, which a save cannot rewrite");
      continue;
    }
    ASSERT_TRUE(written.has_value()) << testing::error_text(written.error());
    // An accepted rewrite is put into a new package and read again, so the check covers what a
    // reader gets and not just the text.
    Package pkg = Package::basic();
    pkg.set("xl/worksheets/sheet1.xml", written->text);
    const reader::OpenedPackage again = testing::open_package(pkg);
    EXPECT_EQ(again.model.sheets.at(0).cells.at({0, 0}).value, model::CellValue::number(42)) << written->text;
    // Everything after the cells is kept as written.
    const std::string tail = c.body.substr(c.body.rfind("</sheetData>"));
    // The tail starts at the last sheetData end tag of the source body. For the form control case
    // it therefore includes the whole AlternateContent block, which must appear in the output byte
    // for byte.
    EXPECT_NE(written->text.find(tail), std::string::npos) << written->text;
  }
  // Markup after the root is read too.
  Package pkg = Package::basic();
  // The row is appended after the closing root tag, a place rewrite_sheet cannot produce because
  // it wraps its body in the root. That is why the rewrite is called directly here.
  pkg.set("xl/worksheets/sheet1.xml", testing::worksheet("<sheetData/>") + stray);
  const reader::OpenedPackage opened = testing::open_package(pkg);
  // Proves that the reader took the stray cell, so the refusal below concerns a cell that really
  // would come back.
  ASSERT_EQ(opened.model.sheets.at(0).cells.size(), 1u);
  model::WorkbookModel model = opened.model;
  model.sheets[0].cells[{0, 0}].value = model::CellValue::number(42);
  const model::SheetMoveMap moves = testing::identity_moves();
  auto written = rewrite_worksheet_part(model.sheets[0], model, &opened.source.base_model.sheets.at(0),
                                        opened.source.sheets.at(0), opened.source, {}, nullptr, &moves);
  EXPECT_FALSE(written.has_value());
}

// Nothing is edited, yet the part is rewritten and must read back the same. The text, CDATA and
// comment cases would mislead a plain search for the end tag, so the cells have to be located by
// parsing the markup.
TEST(WorksheetRewrite, AnUneditedSheetReadsBackWithTheCellsItHad) {
  // A shared-string change rewrites every sheet, edited or not.
  const std::string row1 = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>";
  const std::string row2 = "<row r=\"2\"><c r=\"A2\"><v>2</v></c></row>";
  struct Case {
    const char* name;
    std::string body;
  };
  // In the last case A1 is read as 1 and then as 5, and row 1 gets a height of 30 from the later
  // element. The rewrite must carry both the 5 and the height; writing the first sheetData alone
  // would bring the 1 back.
  const std::vector<Case> cases = {
      {"one sheetData", "<sheetData>" + row1 + row2 + "</sheetData>"},
      {"two sheetData elements", "<sheetData>" + row1 + "</sheetData><sheetData>" + row2 + "</sheetData>"},
      {"text between them", "<sheetData>" + row1 + "</sheetData>x<sheetData>" + row2 + "</sheetData>"},
      {"a CDATA section holding an end tag", "<sheetData>" + row1 + "</sheetData>x<![CDATA[</sheetData>]]><sheetData>" +
                                                 row2 + "</sheetData>"},
      {"a CDATA section before the first", "<![CDATA[<sheetData></sheetData>]]><sheetData>" + row1 +
                                               "</sheetData><sheetData>" + row2 + "</sheetData>"},
      {"a comment holding an end tag", "<sheetData>" + row1 + "</sheetData><!--</sheetData>--><sheetData>" + row2 +
                                           "</sheetData>"},
      // The reader takes the later one's cell over the first's.
      {"a cell read again in a later sheetData", "<sheetData>" + row1 + row2 + "</sheetData>x<![CDATA[</sheetData>]]>"
                                                 "<sheetData><row r=\"1\" ht=\"30\" customHeight=\"1\"><c r=\"A1\">"
                                                 "<v>5</v></c></row></sheetData>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const reader::OpenedPackage opened = testing::open_sheet(c.body);
    const model::SheetModel& base = opened.source.base_model.sheets.at(0);
    // Each body yields exactly A1 and A2. The repeated A1 of the last case replaces the earlier
    // one, so it does not raise the count to three.
    ASSERT_EQ(base.cells.size(), 2u);
    const auto heights = opened.source.base_model.sheets.at(0).row_heights;
    // The rewrite must give the same cells with the identity map and with none, since an unedited
    // sheet has nothing that moved.
    for (const bool with_moves : {true, false}) {
      auto written = rewrite_sheet(c.body, {nullptr, with_moves});
      ASSERT_TRUE(written.has_value()) << testing::error_text(written.error());
      Package pkg = Package::basic();
      pkg.set("xl/worksheets/sheet1.xml", written->text);
      const reader::OpenedPackage again = testing::open_package(pkg);
      EXPECT_TRUE(again.model.sheets.at(0).cells == base.cells) << written->text;
      EXPECT_EQ(again.model.sheets.at(0).row_heights, heights) << written->text;
    }
  }
}

TEST(WorksheetRewrite, APartThatIsNoWorksheetIsRefused) {
  // The reader takes such a part as an empty sheet; cells spliced into it
  // would not read back.
  Package pkg = Package::basic();
  // Replaces the sheet with well-formed XML whose root is not a worksheet, so there is no
  // sheetData to put the new cell in.
  pkg.set("xl/worksheets/sheet1.xml", "<f t=\"x\">text</f>");
  const reader::OpenedPackage opened = testing::open_package(pkg);
  model::WorkbookModel model = opened.model;
  // Without this cell there would be nothing to write. It is the edit that would be lost if the
  // save reported success.
  model.sheets.at(0).cells[{0, 0}] = {model::CellValue::number(1), {}, {}};
  const model::SheetMoveMap moves = testing::identity_moves();
  auto written = rewrite_worksheet_part(model.sheets[0], model, &opened.source.base_model.sheets.at(0),
                                        opened.source.sheets.at(0), opened.source, {}, nullptr, &moves);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(testing::error_text(written.error()),
            "unsupported edit: xl/worksheets/sheet1.xml holds no worksheet a save can rewrite");
}

// Tests the comparison that decides whether a sheet differs from the one read. Column styles
// count, while the sheet's name and its array ranges do not; the name is stored in the workbook
// part.
TEST(WorksheetRewrite, ColumnStylesCountAsAChange) {
  model::SheetModel base;
  base.column_styles.push_back({2, 2, 5});
  model::SheetModel sheet = base;
  EXPECT_TRUE(sheet_matches_baseline(sheet, base));
  sheet.name = "renamed";
  sheet.array_ranges.insert_or_assign({0, 0}, *model::parse_range("A1:A2"));
  EXPECT_TRUE(sheet_matches_baseline(sheet, base));
  sheet.column_styles.clear();
  EXPECT_FALSE(sheet_matches_baseline(sheet, base));
  // Starts again from the baseline, so the last check depends on the NaN cell and not on the
  // styles cleared above.
  sheet = base;
  // NaN is unequal to itself in an ordinary comparison. The baseline gets the same cell on the
  // next line, and the two must still match, or a sheet holding a NaN would count as changed at
  // each save.
  sheet.cells[{0, 0}] = {model::CellValue::number(std::nan("")), {}, {}};
  base.cells[{0, 0}] = sheet.cells[{0, 0}];
  EXPECT_TRUE(sheet_matches_baseline(sheet, base));
}

// Takes one source list through each outcome in turn: extended, moved to another part name, left
// as read, removed, refused for want of a plan, and written fresh. Each outcome has its own
// SavePlan except the refusal, which reuses the first.
TEST(SharedStringsSave, KeepsRewritesOrRemovesThePart) {
  const std::string sst_head = "<sst xmlns=\"" + kMain + "\" count=\"2\" uniqueCount=\"2\">";
  // The model holds just the text of this item, a, without the bold run. The formatting survives
  // only if a save copies the source item rather than writing it from the model.
  const std::string rich = "<si><r><rPr><b/></rPr><t>a</t></r></si>";
  Package pkg = Package::basic();
  pkg.set("xl/sharedStrings.xml", sst_head + rich + "<si><t>b</t></si></sst>");
  pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                   {"rId2", "sharedStrings", "sharedStrings.xml", ""}}));
  pkg.set("xl/worksheets/sheet1.xml",
          testing::worksheet("<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v>"
                             "</c></row></sheetData>"));
  const reader::OpenedPackage opened = testing::open_package(pkg);
  const reader::SourcePackage& source = opened.source;
  ASSERT_EQ(source.base_model.shared_strings, (std::vector<std::string>{"a", "b"}));
  // A copy of the ids in use, because planning the relationship takes the set as something it may
  // draw new ids from.
  std::set<std::string> ids = make_plan_allocators(source).relationship_ids;
  const PartRelationshipPlan part = plan_shared_strings_relationship(source, kRelSharedStrings, ids);

  model::WorkbookModel model = opened.model;
  // Appended at the end so that indexes 0 and 1, which the cells use, keep their strings. The
  // control character is not allowed in XML 1.0, so it has to be written as _x0001_.
  model.shared_strings.push_back("c\x01");
  std::vector<CellStringIndexMap> maps;
  // One map per sheet, from each cell to the index it had in the source list. Here A1 maps to 0
  // and B1 to 1.
  maps.emplace_back(source.sheets[0].shared_string_cells.begin(), source.sheets[0].shared_string_cells.end());
  // The plan connects the model's strings to the items of the source list. With it the save can
  // copy items 0 and 1 as they stand and write just the third one anew.
  auto string_plan = build_shared_string_plan(source.base_model.shared_strings,
                                              source.shared_strings_layout->items.size(), model, maps);
  ASSERT_TRUE(string_plan.has_value());

  SavePlan plan(source.parts);
  ASSERT_TRUE(save_shared_strings_part(plan, model.shared_strings, source, &part, kMainNs, &*string_plan).has_value());
  // Both source items are byte for byte the same, b without an xml:space attribute. The new item
  // carries one, and both counts go from 2 to 3.
  EXPECT_EQ(plan.find("xl/sharedStrings.xml"),
            "<sst xmlns=\"" + kMain + "\" count=\"3\" uniqueCount=\"3\">" + rich +
                "<si><t>b</t></si><si><t xml:space=\"preserve\">c_x0001_</t></si></sst>");

  // The list as read, moved to another part name: every item is copied,
  // the rich one included.
  auto same_plan = build_shared_string_plan(source.base_model.shared_strings,
                                            source.shared_strings_layout->items.size(), opened.model, maps);
  ASSERT_TRUE(same_plan.has_value());
  // The same relationship under another part name. The list has not changed, but the part must
  // still be written in the new place, and the old name must disappear from the plan.
  PartRelationshipPlan moved = part;
  moved.part_name = "xl/strings2.xml";
  SavePlan renamed(source.parts);
  ASSERT_TRUE(save_shared_strings_part(renamed, opened.model.shared_strings, source, &moved, kMainNs, &*same_plan)
                  .has_value());
  EXPECT_EQ(renamed.find("xl/strings2.xml"), sst_head + rich + "<si><t>b</t></si></sst>");
  EXPECT_FALSE(renamed.contains("xl/sharedStrings.xml"));

  // With an unchanged list and the same part name no identity plan is needed, so null is accepted.
  // The check below compares addresses, not contents: the plan has to hand out the source's own
  // buffer, not an equal copy.
  SavePlan unchanged(source.parts);
  ASSERT_TRUE(save_shared_strings_part(unchanged, opened.model.shared_strings, source, &part, kMainNs, nullptr)
                  .has_value());
  // Left as read: still the source's own bytes.
  EXPECT_EQ(unchanged.find("xl/sharedStrings.xml")->data(),
            opc::find_package_part(source.parts, "xl/sharedStrings.xml")->data());

  // An empty list and no relationship plan mean that the workbook has no shared strings any more,
  // so the part itself must go.
  SavePlan emptied(source.parts);
  ASSERT_TRUE(save_shared_strings_part(emptied, {}, source, nullptr, kMainNs, nullptr).has_value());
  EXPECT_FALSE(emptied.contains("xl/sharedStrings.xml"));

  // The list differs from the source and no identity plan is given, so the save cannot tell which
  // source items to copy. It must fail rather than write the strings plain and drop the bold run.
  auto missing = save_shared_strings_part(plan, model.shared_strings, source, &part, kMainNs, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(testing::error_text(missing.error()), "malformed spreadsheetml: shared string identity plan is missing");

  // A package without the part gains one written fresh.
  const reader::OpenedPackage bare = testing::open_package(Package::basic());
  std::set<std::string> bare_ids = make_plan_allocators(bare.source).relationship_ids;
  const PartRelationshipPlan fresh = plan_shared_strings_relationship(bare.source, kRelSharedStrings, bare_ids);
  SavePlan gained(bare.source.parts);
  // A null identity plan is fine here although the list is new, because this source has no shared
  // strings part whose items would have to be kept. The result must equal the output of the plain
  // writer.
  ASSERT_TRUE(save_shared_strings_part(gained, {"x"}, bare.source, &fresh, kMainNs, nullptr).has_value());
  EXPECT_EQ(gained.find("xl/sharedStrings.xml"), *write_shared_strings_part({"x"}, kMainNs));
}

}  // namespace source_rewrite_test
}  // namespace cmx::writer
