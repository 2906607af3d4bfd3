// Reading the workbook part: its sheets, defined names, date system and active tab.
#include "reader/workbook_reader.h"

#include <gtest/gtest.h>

#include "reader/sheet_entries.h"
#include "reader_test_util.h"
#include "test_util.h"

namespace cmx::reader {
namespace workbook_reader_test {

using opc::PackagePart;

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves two purposes: the namespace bound to the r prefix, and the stem that rels puts before
// each short relationship type.
constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Both namespaces are declared on the root, so a body can use r:id without declaring anything
// itself.
std::string workbook(const std::string& body) {
  return "<workbook xmlns=\"" + std::string(kMain) + "\" xmlns:r=\"" + std::string(kRel) + "\">" + body +
         "</workbook>";
}

// An empty rid leaves the r:id attribute out, which makes the reader find the part by the sheet's
// position. Every tag carries sheetId 1, so these tests also show that a repeated id does not stop
// the read.
std::string sheet_tag(const std::string& name, const std::string& rid) {
  return "<sheet name=\"" + name + "\" sheetId=\"1\"" + (rid.empty() ? "" : " r:id=\"" + rid + "\"") + "/>";
}

// One cell, A1, holds the given number. Giving each part its own number lets a test tell from the
// cell which part was read.
std::string worksheet(const std::string& value) {
  return "<worksheet xmlns=\"" + std::string(kMain) + "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>" + value +
         "</v></c></row></sheetData></worksheet>";
}

// The type is only the last segment of the full relationship type, and extra is raw attribute text
// that must bring its own leading space, as in " TargetMode=\"External\"".
struct Rel {
  std::string id, type, target, extra;
};

std::string rels(const std::vector<Rel>& list) {
  std::string out = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const Rel& rel : list) {
    out += "<Relationship Id=\"" + rel.id + "\"";
    // An empty type leaves the attribute out altogether, which the "no type" case of
    // SheetPartNames relies on.
    if (!rel.type.empty()) out += " Type=\"" + std::string(kRel) + "/" + rel.type + "\"";
    out += " Target=\"" + rel.target + "\"" + rel.extra + "/>";
  }
  return out + "</Relationships>";
}

// Collects parts in the order they are added. add returns the package itself so that calls can be
// chained, and it does not check for a name that is already there.
struct Package {
  std::vector<PackagePart> parts;
  Package& add(std::string name, std::string bytes) {
    parts.push_back(PackagePart{std::move(name), std::move(bytes)});
    return *this;
  }
  Result<WorkbookRead, SpreadsheetParseError> read() const { return read_workbook(parts); }
};

// Gives "ok" for a success, so a test that expects an error fails with a readable comparison
// instead of reading an error that is not there.
std::string error_text(const Result<WorkbookRead, SpreadsheetParseError>& read) {
  return read.has_value() ? "ok" : xml::parse_error_message(read.error());
}

// The workbook part is the one the package relationship names; without one
// that names a part, it is "xl/workbook.xml".
TEST(WorkbookReader, WorkbookPartOfThePackageRelationship) {
  Package found;
  // The name of the relationships part follows the workbook part that was found: xl/book.xml has
  // its own in xl/_rels/book.xml.rels.
  found.add("_rels/.rels", rels({{"rId1", "officeDocument", "xl/book.xml"}}))
      .add("xl/book.xml", workbook("<sheets>" + sheet_tag("A", "rId1") + "</sheets>"))
      .add("xl/_rels/book.xml.rels", rels({{"rId1", "worksheet", "worksheets/a.xml"}}))
      .add("xl/worksheets/a.xml", "<worksheet/>");
  auto read = found.read();
  ASSERT_TRUE(read.has_value()) << error_text(read);
  ASSERT_EQ(read->model.sheets.size(), 1u);
  EXPECT_EQ(read->model.sheets[0].name, "A");

  // The relationship names a part the package does not hold, so the reader turns to the default
  // name. The error names that default, not xl/gone.xml, and the xl/book.xml that is present is
  // not tried.
  Package pointing_nowhere;
  pointing_nowhere.add("_rels/.rels", rels({{"rId1", "officeDocument", "xl/gone.xml"}})).add("xl/book.xml", workbook(""));
  EXPECT_EQ(error_text(pointing_nowhere.read()), "missing part: xl/workbook.xml");
  Package none;
  none.add("[Content_Types].xml", "<Types/>");
  EXPECT_EQ(error_text(none.read()), "missing part: xl/workbook.xml");
}

TEST(WorkbookReader, SheetsInOrderWithOrWithoutPrefix) {
  Package pkg;
  // Three ways to reach a part: B by r:id, A by an id without prefix, and C by position. C is the
  // third sheet and so falls back on sheet3.xml.
  pkg.add("xl/workbook.xml", workbook("<sheets>" + sheet_tag("B", "rId2") +
                                      "<sheet name=\"A\" sheetId=\"2\" id=\"rId1\"/>" + sheet_tag("C", "") +
                                      "</sheets>"))
      .add("xl/_rels/workbook.xml.rels",
           rels({{"rId1", "worksheet", "worksheets/a.xml"}, {"rId2", "worksheet", "/xl/worksheets/b.xml"}}))
      .add("xl/worksheets/a.xml", worksheet("1"))
      .add("xl/worksheets/b.xml", worksheet("2"))
      .add("xl/worksheets/sheet3.xml", worksheet("3"));
  auto read = pkg.read();
  ASSERT_TRUE(read.has_value()) << error_text(read);
  ASSERT_EQ(read->model.sheets.size(), 3u);
  // The order of the sheet elements decides, not the ids: B comes first although it uses rId2.
  EXPECT_EQ(read->model.sheets[0].name, "B");
  EXPECT_EQ(testing::describe(read->model.sheets[0].cells), "A1=n:2");
  EXPECT_EQ(testing::describe(read->model.sheets[1].cells), "A1=n:1");
  EXPECT_EQ(testing::describe(read->model.sheets[2].cells), "A1=n:3");
  // The side records run parallel to model.sheets, one entry for each sheet, even if a sheet has
  // nothing to record.
  EXPECT_EQ(read->shared_string_cells.size(), 3u);
  EXPECT_EQ(read->cell_notes.size(), 3u);
  EXPECT_EQ(read->source_dimensions.size(), 3u);
}

TEST(WorkbookReader, EmptyAndRepeatedNamesAreNotRefusedHere) {
  Package pkg;
  // A workbook with an empty sheet list is a valid read that gives no sheets, not an error.
  pkg.add("xl/workbook.xml", workbook("<sheets/>"));
  auto read = pkg.read();
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->model.sheets.empty());

  Package twice;
  // The sheets share only their name. Each falls back on its own part by position, so the check
  // for duplicate parts is not triggered.
  twice.add("xl/workbook.xml", workbook("<sheets>" + sheet_tag("S", "") + sheet_tag("S", "") + "</sheets>"))
      .add("xl/worksheets/sheet1.xml", worksheet("1"))
      .add("xl/worksheets/sheet2.xml", worksheet("2"));
  auto both = twice.read();
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->model.sheets.size(), 2u);
}

TEST(WorkbookReader, DefinedNames) {
  Package pkg;
  pkg.add("xl/workbook.xml",
          workbook("<definedNames><definedName name=\"a\" localSheetId=\"-1\">A1</definedName>"
                   "<definedName name=\"b\" localSheetId=\"abc\">B1</definedName>"
                   "<definedName name=\"c\" localSheetId=\"+2\" hidden=\"TRUE\">C1</definedName>"
                   "<definedName name=\"d\" hidden=\"1\">D1</definedName><definedName name=\"e\"/>"
                   "<definedName name=\"n\">Sheet1!<![CDATA[$A$1]]></definedName>"
                   "<definedName>x&amp;y</definedName></definedNames>"));
  auto read = pkg.read();
  ASSERT_TRUE(read.has_value()) << error_text(read);
  // A localSheetId of "-1" or "abc" counts as none, while "+2" gives 2. Only "1" hides a name
  // here, since the upper-case "TRUE" is not taken as true. An absent name or text becomes an
  // empty string, and CDATA is joined to the text before it.
  const std::vector<model::DefinedName> expected = {
      {"a", "A1", std::nullopt, false}, {"b", "B1", std::nullopt, false}, {"c", "C1", 2u, false},
      {"d", "D1", std::nullopt, true},  {"e", "", std::nullopt, false},   {"n", "Sheet1!$A$1", std::nullopt, false},
      {"", "x&y", std::nullopt, false},
  };
  EXPECT_EQ(read->model.defined_names, expected);

  Package unclosed;
  // The input ends inside the text of a name. The read must fail instead of keeping "A1" as a
  // finished definition.
  unclosed.add("xl/workbook.xml", "<workbook><definedNames><definedName name=\"x\">A1");
  EXPECT_EQ(error_text(unclosed.read()), "malformed spreadsheetml: unexpected eof in text");
}

TEST(WorkbookReader, DefinedNameCap) {
  // Tests both sides of the limit: exactly the cap is accepted with every name kept, and one more
  // ends the read.
  for (const uint64_t count : {MAX_DEFINED_NAMES, MAX_DEFINED_NAMES + 1}) {
    SCOPED_TRACE(count);
    std::string names;
    for (uint64_t i = 0; i < count; ++i) names += "<definedName name=\"n\">1</definedName>";
    Package pkg;
    pkg.add("xl/workbook.xml", workbook("<definedNames>" + names + "</definedNames>"));
    auto read = pkg.read();
    if (count == MAX_DEFINED_NAMES) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->model.defined_names.size(), count);
    } else {
      EXPECT_EQ(error_text(read), "defined name count exceeded cap");
    }
  }
}

TEST(WorkbookReader, DateSystemAndActiveTab) {
  struct Case {
    std::string body;
    model::DateSystem system;
    uint32_t active_tab;
  };
  using model::DateSystem;
  // The values "1", "on" and "true" select 1904, and the match is case-sensitive, so "True" does
  // not. A second workbookPr without the attribute leaves the earlier choice in place. Only the
  // first workbookView counts, so the activeTab of 2 on the second one is ignored and the result
  // is 0.
  const std::vector<Case> cases = {
      {"<workbookPr date1904=\"1\"/>", DateSystem::V1904, 0},
      {"<workbookPr date1904=\"on\"/>", DateSystem::V1904, 0},
      {"<workbookPr date1904=\"true\"/>", DateSystem::V1904, 0},
      {"<workbookPr date1904=\"True\"/>", DateSystem::V1900, 0},
      {"<workbookPr date1904=\"yes\"/>", DateSystem::V1900, 0},
      {"<workbookPr date1904=\"0\"/>", DateSystem::V1900, 0},
      {"<workbookPr date1904=\"1\"/><workbookPr/>", DateSystem::V1904, 0},
      {"<bookViews><workbookView/><workbookView activeTab=\"2\"/></bookViews>", DateSystem::V1900, 0},
      {"<bookViews><workbookView activeTab=\"+3\"/></bookViews>", DateSystem::V1900, 3},
      {"<bookViews><workbookView activeTab=\"x\"/></bookViews>", DateSystem::V1900, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Package pkg;
    pkg.add("xl/workbook.xml", workbook(c.body));
    auto read = pkg.read();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->model.date_system, c.system);
    // The active tab is passed on as written: the bodies here have no sheets at all, and a value
    // of 3 is still returned.
    EXPECT_EQ(read->active_tab, c.active_tab);
  }
}

TEST(WorkbookReader, SheetPartNames) {
  struct Case {
    const char* label;
    std::vector<Rel> rels;
    std::string part;  // where the single sheet's cells come from; empty: fails
    std::string error;
  };
  // Relative targets resolve against xl/, and a relationship without a type is still followed. An
  // unknown id or an external target falls back on the name by position. An internal target that
  // names no part is an error, with no fallback.
  const std::vector<Case> cases = {
      {"absolute target", {{"rId1", "worksheet", "/xl/worksheets/sheet1.xml"}}, "xl/worksheets/sheet1.xml", ""},
      {"relative target", {{"rId1", "worksheet", "worksheets/sheet1.xml"}}, "xl/worksheets/sheet1.xml", ""},
      {"dotted target", {{"rId1", "worksheet", "./worksheets/../worksheets/sheet1.xml"}}, "xl/worksheets/sheet1.xml",
       ""},
      {"no type", {{"rId1", "", "other.xml"}}, "xl/other.xml", ""},
      {"unknown id", {{"rId9", "worksheet", "other.xml"}}, "xl/worksheets/sheet1.xml", ""},
      {"external", {{"rId1", "worksheet", "remote/sheet1.xml", " TargetMode=\"External\""}},
       "xl/worksheets/sheet1.xml", ""},
      {"missing part", {{"rId1", "worksheet", "gone.xml"}}, "", "missing part: xl/gone.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Package pkg;
    pkg.add("xl/workbook.xml", workbook("<sheets>" + sheet_tag("S", "rId1") + "</sheets>"))
        .add("xl/_rels/workbook.xml.rels", rels(c.rels))
        .add("xl/worksheets/sheet1.xml", worksheet("1"))
        .add("xl/other.xml", worksheet("2"));
    auto read = pkg.read();
    // An empty part marks a case that must fail. It has no sheet to look at, so the loop moves on
    // after checking the message.
    if (c.part.empty()) {
      EXPECT_EQ(error_text(read), c.error);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << error_text(read);
    // The two candidate parts hold 2 and 1 in A1, so the value shows which of them the sheet was
    // read from.
    EXPECT_EQ(testing::describe(read->model.sheets[0].cells), c.part == "xl/other.xml" ? "A1=n:2" : "A1=n:1");
  }

  // The fallback number is the position among all sheets, not among those without a relationship.
  // Sheet c is third and its rId7 is unknown, so it needs sheet3.xml, which is not there.
  Package third;
  third.add("xl/workbook.xml",
            workbook("<sheets>" + sheet_tag("a", "") + sheet_tag("b", "") + sheet_tag("c", "rId7") + "</sheets>"))
      .add("xl/worksheets/sheet1.xml", worksheet("1"))
      .add("xl/worksheets/sheet2.xml", worksheet("1"));
  EXPECT_EQ(error_text(third.read()), "missing part: xl/worksheets/sheet3.xml");
}

TEST(WorkbookReader, OnlyDirectChildrenOfSheetsAreSheets) {
  Package pkg;
  // If the nested or the stray tag counted as a sheet, it would fall back on a sheet2.xml that
  // does not exist, so the read would fail with a missing part.
  pkg.add("xl/workbook.xml",
          workbook("<sheets>" + sheet_tag("A", "") + "<x>" + sheet_tag("nested", "") + "</x></sheets>" +
                   "<extLst><ext>" + sheet_tag("stray", "") + "</ext></extLst>"))
      .add("xl/worksheets/sheet1.xml", worksheet("1"));
  auto read = pkg.read();
  ASSERT_TRUE(read.has_value()) << error_text(read);
  ASSERT_EQ(read->model.sheets.size(), 1u);
  EXPECT_EQ(read->model.sheets[0].name, "A");
}

TEST(WorkbookReader, DuplicateSheetPartsAreRefused) {
  Package pkg;
  // One target is relative and the other absolute, yet both resolve to the same name. Duplicates
  // are found by the resolved name, not by the text of the target.
  pkg.add("xl/workbook.xml", workbook("<sheets>" + sheet_tag("A", "rId1") + sheet_tag("B", "rId2") + "</sheets>"))
      .add("xl/_rels/workbook.xml.rels",
           rels({{"rId1", "worksheet", "worksheets/sheet1.xml"}, {"rId2", "worksheet", "/xl/worksheets/sheet1.xml"}}))
      .add("xl/worksheets/sheet1.xml", worksheet("1"));
  EXPECT_EQ(error_text(pkg.read()), "malformed spreadsheetml: duplicate sheet part xl/worksheets/sheet1.xml");

  // A sheet without a relationship falls back on a name another sheet took.
  Package fallback;
  // A takes sheet2.xml through its relationship. B has none and stands second, so its fallback is
  // sheet2.xml too.
  fallback.add("xl/workbook.xml", workbook("<sheets>" + sheet_tag("A", "rId1") + sheet_tag("B", "") + "</sheets>"))
      .add("xl/_rels/workbook.xml.rels", rels({{"rId1", "worksheet", "worksheets/sheet2.xml"}}))
      .add("xl/worksheets/sheet2.xml", worksheet("1"));
  EXPECT_EQ(error_text(fallback.read()), "malformed spreadsheetml: duplicate sheet part xl/worksheets/sheet2.xml");

  // The same rule covers chart sheets. The shared part is not in the package either, yet the
  // duplicate is what gets reported.
  Package charts;
  charts.add("xl/workbook.xml", workbook("<sheets>" + sheet_tag("A", "rId1") + sheet_tag("B", "rId2") + "</sheets>"))
      .add("xl/_rels/workbook.xml.rels",
           rels({{"rId1", "chartsheet", "chartsheets/sheet1.xml"}, {"rId2", "chartsheet", "chartsheets/sheet1.xml"}}));
  EXPECT_EQ(error_text(charts.read()), "malformed spreadsheetml: duplicate sheet part xl/chartsheets/sheet1.xml");
}

// What the package's structure alone refuses (a missing or shared sheet part)
// is refused before anything is read: the shared strings, any sheet, the big
// sheets read ahead on threads. Each shared or first part here is broken, so
// reading it first would give another error.
TEST(WorkbookReader, SheetPartsAreClaimedBeforeAnyIsRead) {
  // The row is closed by the wrong end tag, so any attempt to parse this part fails with an XML
  // error rather than one of the expected messages.
  const std::string broken = "<worksheet xmlns=\"" + std::string(kMain) + "\"><sheetData><row r=\"1\"></sheet>";
  // Rows are added until the text is 4096 bytes past the threshold, which makes the part big
  // enough for the threaded path. The sheetData element is never closed, so the fault shows only
  // at the very end.
  std::string big_broken = "<worksheet xmlns=\"" + std::string(kMain) + "\"><sheetData>";
  for (int row = 1; big_broken.size() < kThreadedSheetBytes + 4096; ++row) {
    big_broken += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>1</v></c></row>";
  }
  big_broken += "</worksheet>";
  // Builds the workbook and its relationships for count sheets. With a target, all sheets point to
  // that one part; with an empty target, sheet i gets its own worksheets/sheet<i>.xml.
  auto sheets = [](int count, const std::string& target) {
    std::string tags;
    std::vector<Rel> list;
    for (int i = 1; i <= count; ++i) {
      tags += sheet_tag("S" + std::to_string(i), "rId" + std::to_string(i));
      list.push_back({"rId" + std::to_string(i), "worksheet", target.empty() ? "worksheets/sheet" + std::to_string(i) + ".xml" : target, ""});
    }
    return std::pair{workbook("<sheets>" + tags + "</sheets>"), rels(list)};
  };
  struct Case {
    std::string_view name;
    Package pkg;
    std::string expected;
  };
  auto shared = sheets(3, "worksheets/one.xml");
  auto separate = sheets(2, "");
  auto many = sheets(50, "worksheets/one.xml");
  std::vector<Case> cases;
  cases.push_back({"three sheets share a broken part",
                   Package().add("xl/workbook.xml", shared.first).add("xl/_rels/workbook.xml.rels", shared.second)
                       .add("xl/worksheets/one.xml", broken),
                   "malformed spreadsheetml: duplicate sheet part xl/worksheets/one.xml"});
  // The second sheet's absence must be noticed before the first sheet is parsed, or the error
  // would be about the broken XML.
  cases.push_back({"a broken first sheet, a missing second",
                   Package().add("xl/workbook.xml", separate.first).add("xl/_rels/workbook.xml.rels", separate.second)
                       .add("xl/worksheets/sheet1.xml", broken),
                   "missing part: xl/worksheets/sheet2.xml"});
  // The worksheet itself is good here, so the broken shared strings are the only error that could
  // come ahead of the duplicate.
  cases.push_back({"broken shared strings, a shared part",
                   Package().add("xl/workbook.xml", shared.first).add("xl/_rels/workbook.xml.rels", shared.second)
                       .add("xl/worksheets/one.xml", worksheet("1")).add("xl/sharedStrings.xml", "<sst><si>"),
                   "malformed spreadsheetml: duplicate sheet part xl/worksheets/one.xml"});
  cases.push_back({"fifty sheets share a big broken part",
                   Package().add("xl/workbook.xml", many.first).add("xl/_rels/workbook.xml.rels", many.second)
                       .add("xl/worksheets/one.xml", big_broken),
                   "malformed spreadsheetml: duplicate sheet part xl/worksheets/one.xml"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One thread checks the plain path and four the path that reads big sheets ahead. Both must
    // stop at the package's structure with the same message.
    for (const unsigned threads : {1u, 4u}) {
      EXPECT_EQ(error_text(read_workbook(c.pkg.parts, ReadOptions{.threads = threads})), c.expected);
    }
  }
  // Read alone, the broken parts fail otherwise.
  EXPECT_NE(error_text(Package()
                           .add("xl/workbook.xml", workbook("<sheets>" + sheet_tag("A", "") + "</sheets>"))
                           .add("xl/worksheets/sheet1.xml", big_broken)
                           .read()),
            "ok");
}

TEST(WorkbookReader, ChartSheetsHaveChartsAndNoCells) {
  // The anchor sits at position 0, 0 with a size of 9 by 8, the values that the AbsoluteAnchor
  // check below expects back. The chart itself is named only by rId1, which is looked up in the
  // drawing's own relationships.
  const std::string drawing =
      "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
      "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" xmlns:r=\"" +
      std::string(kRel) +
      "\"><xdr:absoluteAnchor><xdr:pos x=\"0\" y=\"0\"/><xdr:ext cx=\"9\" cy=\"8\"/><xdr:graphicFrame>"
      "<c:chart r:id=\"rId1\"/></xdr:graphicFrame></xdr:absoluteAnchor></xdr:wsDr>";
  Package pkg;
  // The chart is reached step by step: the workbook's relationships lead to the chart sheet, its
  // relationships to the drawing, and those of the drawing to the chart part. Each target is
  // relative to the part that names it.
  pkg.add("xl/workbook.xml", workbook("<sheets>" + sheet_tag("C", "rId1") + sheet_tag("E", "rId2") + "</sheets>"))
      .add("xl/_rels/workbook.xml.rels",
           rels({{"rId1", "chartsheet", "chartsheets/sheet1.xml"},
                 {"rId2", "chartsheet", "http://x/y.xml", " TargetMode=\"External\""}}))
      .add("xl/chartsheets/_rels/sheet1.xml.rels", rels({{"rId1", "drawing", "../drawings/drawing1.xml"}}))
      .add("xl/drawings/drawing1.xml", drawing)
      .add("xl/drawings/_rels/drawing1.xml.rels", rels({{"rId1", "chart", "../charts/chart1.xml"}}))
      .add("xl/charts/chart1.xml",
           "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"/>");
  auto read = pkg.read();
  ASSERT_TRUE(read.has_value()) << error_text(read);
  ASSERT_EQ(read->model.sheets.size(), 2u);
  EXPECT_TRUE(read->model.sheets[0].cells.empty());
  ASSERT_EQ(read->model.sheets[0].charts.size(), 1u);
  EXPECT_EQ(read->model.sheets[0].charts[0].part, "xl/charts/chart1.xml");
  EXPECT_EQ(read->model.sheets[0].charts[0].anchor,
            model::ChartAnchor(model::AbsoluteAnchor{{0, 0}, {9, 8}}));
  // The external chart sheet stays in the model as an empty sheet. Having no part in the package
  // is not an error for it, unlike for a worksheet.
  EXPECT_TRUE(read->model.sheets[1].charts.empty());
  EXPECT_TRUE(read->unreadable_drawings.empty());
}

TEST(WorkbookReader, SharedStringsStylesAndTablesByRelationship) {
  // The second item is made of a run, so its index 1 is expected in rich_string_items, while its
  // text goes into shared_strings like any other.
  const std::string strings =
      "<sst xmlns=\"" + std::string(kMain) + "\"><si><t>plain</t></si><si><r><t>rich</t></r></si></sst>";
  const std::string styles = "<styleSheet xmlns=\"" + std::string(kMain) +
                             "\"><fonts><font><b/></font></fonts><cellXfs><xf fontId=\"0\"/></cellXfs></styleSheet>";
  // The cells use the strings in reverse, A1 item 1 and B1 item 0, so a reader that ignored the
  // index would swap the texts. Only B1 has a style, which shows that s="0" is kept apart from no
  // style at all.
  const std::string sheet = "<worksheet xmlns=\"" + std::string(kMain) + "\" xmlns:r=\"" + std::string(kRel) +
                            "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c><c r=\"B1\" t=\"s\" "
                            "s=\"0\"><v>0</v></c></row></sheetData><tableParts><tablePart r:id=\"rId1\"/>"
                            "</tableParts></worksheet>";
  Package pkg;
  // The strings and styles sit under unusual names that only the relationships reveal. A second
  // styles part waits at the default name xl/styles.xml with two plain fonts, so finding one bold
  // font proves that the relationship was followed.
  pkg.add("xl/workbook.xml", workbook("<sheets>" + sheet_tag("S", "rId1") + "</sheets>"))
      .add("xl/_rels/workbook.xml.rels",
           rels({{"rId1", "worksheet", "worksheets/sheet1.xml"}, {"rId2", "sharedStrings", "strings.xml"},
                 {"rId3", "styles", "s/st.xml"}}))
      .add("xl/worksheets/sheet1.xml", sheet)
      .add("xl/worksheets/_rels/sheet1.xml.rels", rels({{"rId1", "table", "../tables/table1.xml"}}))
      .add("xl/tables/table1.xml", "<table xmlns=\"" + std::string(kMain) +
                                       "\" name=\"T\" displayName=\"Tbl\" ref=\"A1:B3\"><tableColumns>"
                                       "<tableColumn name=\"x\"/><tableColumn name=\"y\"/></tableColumns></table>")
      .add("xl/strings.xml", strings)
      .add("xl/s/st.xml", styles)
      .add("xl/styles.xml", "<styleSheet><fonts><font/><font/></fonts></styleSheet>");
  auto read = pkg.read();
  ASSERT_TRUE(read.has_value()) << error_text(read);
  EXPECT_EQ(read->model.shared_strings, (std::vector<std::string>{"plain", "rich"}));
  EXPECT_EQ(read->rich_string_items, (std::set<uint64_t>{1}));
  EXPECT_EQ(testing::describe(read->model.sheets[0].cells), "A1=t:rich;B1=t:plain|s:0");
  // Both cells with t="s" are recorded, whether or not the string they point to is rich.
  EXPECT_EQ(read->shared_string_cells[0].size(), 2u);
  ASSERT_EQ(read->model.styles.fonts.size(), 1u);
  EXPECT_TRUE(read->model.styles.fonts[0].bold);
  EXPECT_TRUE(read->style_copy.has_value());
  ASSERT_EQ(read->model.tables.size(), 1u);
  // The part gives both a name and a displayName, and the display name is the one kept.
  EXPECT_EQ(read->model.tables[0].name, "Tbl");
  EXPECT_EQ(read->model.tables[0].sheet, 0u);
}

TEST(WorkbookReader, SharedStringsRelationshipToAMissingPart) {
  Package pkg;
  // Once a shared-strings relationship exists, the default name is not tried, even if its own
  // target is gone. The table is then empty and the read goes on, while a sheet whose part is gone
  // ends it.
  pkg.add("xl/workbook.xml", workbook(""))
      .add("xl/_rels/workbook.xml.rels", rels({{"rId1", "sharedStrings", "gone.xml"}}))
      .add("xl/sharedStrings.xml", "<sst><si><t>x</t></si></sst>");
  auto read = pkg.read();
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->model.shared_strings.empty());
}

TEST(WorkbookReader, ErrorsOfInnerReadersEndTheRead) {
  struct Case {
    const char* label;
    std::string name, bytes;
    std::string error;
  };
  // Each case plants one bad part in a package that is otherwise good, so the error can come only
  // from the reader of that part.
  const std::vector<Case> cases = {
      {"workbook rels", "xl/_rels/workbook.xml.rels", "<Relationships><x></y>", "xml error"},
      {"styles", "xl/styles.xml", "<styleSheet><colors><indexedColors><rgbColor rgb=\"q\"/></indexedColors></colors>"
                                  "</styleSheet>", "xml error: invalid indexed palette color"},
      {"sheet rels", "xl/worksheets/_rels/sheet1.xml.rels", "<a></b>", "xml error"},
      {"sheet", "xl/worksheets/sheet1.xml", "<worksheet><sheetData><row><c r=\"A0\"/></row></sheetData></worksheet>",
       "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Package pkg;
    pkg.add("xl/workbook.xml", workbook("<sheets>" + sheet_tag("S", "") + "</sheets>")).add(c.name, c.bytes);
    // The sheet part is added only if the case does not bring its own, as two parts of the same
    // name would make it unclear which one is read.
    if (c.name != "xl/worksheets/sheet1.xml") pkg.add("xl/worksheets/sheet1.xml", worksheet("1"));
    const std::string text = error_text(pkg.read());
    // Only the start of the message is compared, so the details that follow it may change without
    // breaking the test.
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
  }
}

TEST(SheetEntries, DirectChildrenWithTheirStartTags) {
  // The list holds two sheets: neither the one nested in another element nor the one outside the
  // sheets element is taken.
  auto entries = read_sheet_entries(workbook(
      "<sheets><sheet name=\"A&amp;B\" sheetId=\"7\" r:id=\"rId1\" state=\"hidden\"/>"
      "<sheet name=\"C\" sheetId=\"abc\"/><a><sheet name=\"deep\"/></a></sheets><sheet name=\"outside\"/>"));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "A&B");
  EXPECT_EQ((*entries)[0].sheet_id, 7u);
  EXPECT_EQ((*entries)[0].r_id, "rId1");
  // The start tag keeps all attributes in their written order, with the prefix in the name and
  // entities decoded, even those without a field of their own in these checks, such as state.
  EXPECT_EQ((*entries)[0].start_tag,
            (opc::AttributeList{{"name", "A&B"}, {"sheetId", "7"}, {"r:id", "rId1"}, {"state", "hidden"}}));
  // An id that is not a number becomes empty instead of failing the read, and so does an absent
  // r:id.
  EXPECT_EQ((*entries)[1].sheet_id, std::nullopt);
  EXPECT_EQ((*entries)[1].r_id, std::nullopt);
}

TEST(SheetEntries, OnePartNameRule) {
  opc::RelationshipMap rels;
  rels["rId1"] = opc::RelationshipTarget{"worksheets/a.xml", "x/worksheet", false};
  rels["rId2"] = opc::RelationshipTarget{"remote/b.xml", "x/worksheet", true};
  SheetEntry entry;
  // The index counts from zero while part names count from one, so index 0 gives sheet1.xml and
  // index 4 below gives sheet5.xml.
  EXPECT_EQ(sheet_part_name(sheet_relationship(entry, rels), 0), "xl/worksheets/sheet1.xml");
  entry.r_id = "rId1";
  EXPECT_EQ(sheet_part_name(sheet_relationship(entry, rels), 0), "xl/worksheets/a.xml");
  entry.r_id = "rId2";
  // The target is external, so its remote/b.xml is not used as a part name and the position
  // decides.
  EXPECT_EQ(sheet_part_name(sheet_relationship(entry, rels), 4), "xl/worksheets/sheet5.xml");
  entry.r_id = "rId3";
  EXPECT_EQ(sheet_relationship(entry, rels), nullptr);
}

// Sheets that share a table part and an unreadable drawing: the workbook
// reads the table once and lists the drawing once, however many sheets or
// relationships name them, so the per-part caps bound the whole package.
TEST(WorkbookReader, PartsNamedByManySheetsAreReadOnce) {
  // The 40 sheets each name this table 300 times. Read anew each time, its 2000 columns would come
  // to 40 × 300 × 2000 = 24 million entries, although the part itself keeps to its cap.
  std::string table = "<table xmlns=\"" + std::string(kMain) + "\" ref=\"A1:B2\" name=\"T\"><tableColumns>";
  for (int i = 0; i < 2000; ++i) table += "<tableColumn name=\"c\"/>";
  table += "</tableColumns></table>";
  std::vector<Rel> sheet_rels{{"rIdD", "drawing", "../drawings/shared.xml"}};
  for (int i = 0; i < 300; ++i) sheet_rels.push_back({"rId" + std::to_string(i), "table", "../tables/shared.xml"});
  std::string sheets;
  std::vector<Rel> book_rels;
  Package pkg;
  for (int i = 1; i <= 40; ++i) {
    const std::string n = std::to_string(i);
    sheets += sheet_tag("S" + n, "rId" + n);
    book_rels.push_back({"rId" + n, "worksheet", "worksheets/sheet" + n + ".xml"});
    pkg.add("xl/worksheets/sheet" + n + ".xml", worksheet(n));
    pkg.add("xl/worksheets/_rels/sheet" + n + ".xml.rels", rels(sheet_rels));
  }
  pkg.add("xl/workbook.xml", workbook("<sheets>" + sheets + "</sheets>"));
  pkg.add("xl/_rels/workbook.xml.rels", rels(book_rels));
  pkg.add("xl/tables/shared.xml", table);
  // This is not well-formed XML. An unreadable drawing is noted by name in unreadable_drawings and
  // does not end the read.
  pkg.add("xl/drawings/shared.xml", "<not closed");
  auto read = pkg.read();
  ASSERT_TRUE(read.has_value()) << error_text(read);
  ASSERT_EQ(read->model.sheets.size(), 40u);
  ASSERT_EQ(read->model.tables.size(), 1u);
  // The table belongs to the first sheet that names it, and later sheets do not take it over.
  EXPECT_EQ(read->model.tables[0].sheet, 0u);
  EXPECT_EQ(read->model.tables[0].columns.size(), 2000u);
  EXPECT_EQ(read->unreadable_drawings, std::vector<std::string>{"xl/drawings/shared.xml"});
}

}  // namespace workbook_reader_test
}  // namespace cmx::reader
