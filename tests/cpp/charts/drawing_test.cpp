// Drawing parts: chart anchors, links to charts, the sheet's chart list and their caps.
#include "charts/drawing.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace cmx::charts {
namespace {

using model::ChartAnchor;
using opc::PackagePart;

// Namespace the reader matches anchors against. The same body bound to another namespace yields no
// anchors, which AnchorsAndChartLinks checks through the ns argument of wsdr.
constexpr std::string_view kXdr = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
// The trailing slash matters: rels() appends a short type such as drawing or chart straight after
// it.
constexpr std::string_view kRelTypes = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Binds the xdr prefix to ns, so one body can be moved to another namespace without changing its
// text. The c and r prefixes are declared here for chart_frame, which uses them without declaring
// them.
std::string wsdr(const std::string& body, std::string_view ns = kXdr) {
  return "<xdr:wsDr xmlns:xdr=\"" + std::string(ns) +
         "\" xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
         body + "</xdr:wsDr>";
}

// Column and row are strings so that malformed numbers can be passed. The extra text lands between
// the column and the row, which is where a colOff element goes.
std::string marker(const char* name, const std::string& col, const std::string& row,
                   const std::string& extra = "") {
  return std::string("<xdr:") + name + "><xdr:col>" + col + "</xdr:col>" + extra + "<xdr:row>" + row +
         "</xdr:row></xdr:" + name + ">";
}

// The argument is pasted in as a whole attribute, so a test can give r:id, an unprefixed id or
// nothing at all. The result is well formed only inside wsdr, which declares c and r.
std::string chart_frame(const std::string& id_attr) {
  return "<xdr:graphicFrame><a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
         "<a:graphicData><c:chart " +
         id_attr + "/></a:graphicData></a:graphic></xdr:graphicFrame><xdr:clientData/>";
}

// Just the starting column varies: the from row is 1 and the to cell is column 5, row 10. The
// attrs text follows the tag name directly, so it must begin with a space.
std::string two_cell(const std::string& from_col, const std::string& body, const std::string& attrs = "") {
  return "<xdr:twoCellAnchor" + attrs + ">" + marker("from", from_col, "1") + marker("to", "5", "10") + body +
         "</xdr:twoCellAnchor>";
}

// A function that returns a value cannot use ASSERT, so a parse failure is recorded with EXPECT
// and an empty tree goes back to the caller.
xml::XmlTree tree_of(const std::string& text) {
  auto tree = xml::parse_xml_tree(text, xml::STANDARD_ELEMENT_BUDGET);
  EXPECT_TRUE(tree.has_value()) << text;
  return tree.has_value() ? std::move(*tree) : xml::XmlTree{};
}

// The anchor text must begin with an element, because the first child of the root is dereferenced
// as one. wsdr adds no whitespace before the body, so that child is the anchor itself.
Result<ChartAnchor, SpreadsheetParseError> anchor_of(const std::string& anchor) {
  const xml::XmlTree tree = tree_of(wsdr(anchor));
  const xml::XmlElement* element = tree.root.children.front().element();
  return read_chart_anchor(*element);
}

// Each case varies the from marker of a one-cell anchor while the row stays 1. A cell lists
// column, column offset, row and row offset, so column 2 with colOff -9525 reads as {2, -9525, 1,
// 0}.
TEST(ChartAnchors, CellsAndOffsets) {
  struct Case {
    const char* label;
    std::string col;
    std::string extra;
    // No value means the read must fail, and then message holds the exact error text.
    std::optional<model::AnchorCell> from;
    std::string message;
  };
  // Columns count from zero, so 16383 is the last one and 16384 is rejected. Offsets cover the
  // full signed 64-bit range: the lowest value reads, while 9223372036854775808, one past the
  // highest, is an error and does not wrap. Surrounding spaces and a leading plus are accepted,
  // but a sign without digits is not.
  const std::vector<Case> cases = {
      {"spaces", " 12 ", "", model::AnchorCell{12, 0, 1, 0}, ""},
      {"plus", "+12", "", model::AnchorCell{12, 0, 1, 0}, ""},
      {"negative offset", "2", "<xdr:colOff>-9525</xdr:colOff>", model::AnchorCell{2, -9525, 1, 0}, ""},
      {"minus col", "-1", "", std::nullopt, "malformed spreadsheetml: invalid chart anchor col"},
      {"past the grid", "16384", "", std::nullopt, "malformed spreadsheetml: invalid chart anchor col"},
      {"last column", "16383", "", model::AnchorCell{16383, 0, 1, 0}, ""},
      {"sign only", "+", "", std::nullopt, "malformed spreadsheetml: invalid chart anchor col"},
      {"bad offset", "1", "<xdr:colOff>1.5</xdr:colOff>", std::nullopt,
       "malformed spreadsheetml: invalid chart anchor colOff"},
      {"offset overflow", "1", "<xdr:colOff>9223372036854775808</xdr:colOff>", std::nullopt,
       "malformed spreadsheetml: invalid chart anchor colOff"},
      {"lowest offset", "1", "<xdr:colOff>-9223372036854775808</xdr:colOff>",
       model::AnchorCell{1, INT64_MIN, 1, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string anchor = "<xdr:oneCellAnchor>" + marker("from", c.col, "1", c.extra) +
                               "<xdr:ext cx=\"10\" cy=\"20\"/></xdr:oneCellAnchor>";
    auto read = anchor_of(anchor);
    if (c.from) {
      ASSERT_TRUE(read.has_value()) << xml::parse_error_message(read.error());
      // std::get throws if the reader chose another anchor kind, so this line also checks the
      // kind.
      const auto& one = std::get<model::OneCellAnchor>(*read);
      EXPECT_EQ(one.from, *c.from);
      EXPECT_EQ(one.extent, (model::AnchorExtent{10, 20}));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(xml::parse_error_message(read.error()), c.message);
    }
  }
}

// Covers the three anchor kinds, the parts each cannot do without, and the error text when one is
// absent or malformed.
TEST(ChartAnchors, KindsAndTheirFailures) {
  struct Case {
    const char* label;
    std::string anchor;
    std::string message;  // empty: reads
  };
  // Rows count from zero, so 1048575 is the last one. A missing cy gives the same invalid-value
  // error as a malformed one, while a missing ext or pos element has its own message. The editAs
  // value is case-sensitive, so OneCell is refused, but on a one-cell anchor even a bogus value
  // does no harm because the attribute is not checked there.
  const std::vector<Case> cases = {
      {"row limit", "<xdr:oneCellAnchor>" + marker("from", "0", "1048575") + "<xdr:ext cx=\"1\" cy=\"1\"/></xdr:oneCellAnchor>", ""},
      {"row past", "<xdr:oneCellAnchor>" + marker("from", "0", "1048576") + "<xdr:ext cx=\"1\" cy=\"1\"/></xdr:oneCellAnchor>",
       "malformed spreadsheetml: invalid chart anchor row"},
      {"no to", "<xdr:twoCellAnchor>" + marker("from", "0", "0") + "</xdr:twoCellAnchor>",
       "malformed spreadsheetml: chart anchor has no cell"},
      {"no ext", "<xdr:oneCellAnchor>" + marker("from", "0", "0") + "</xdr:oneCellAnchor>",
       "malformed spreadsheetml: chart anchor has no extent"},
      {"no pos", "<xdr:absoluteAnchor><xdr:ext cx=\"1\" cy=\"1\"/></xdr:absoluteAnchor>",
       "malformed spreadsheetml: absolute chart anchor has no position"},
      {"bad cy", "<xdr:absoluteAnchor><xdr:pos x=\"1\" y=\"2\"/><xdr:ext cx=\"1\"/></xdr:absoluteAnchor>",
       "malformed spreadsheetml: invalid chart anchor cy"},
      {"editAs case", two_cell("0", "", " editAs=\"OneCell\""),
       "malformed spreadsheetml: invalid chart editAs value OneCell"},
      {"one-cell ignores editAs",
       "<xdr:oneCellAnchor editAs=\"bogus\">" + marker("from", "0", "0") + "<xdr:ext cx=\"1\" cy=\"1\"/></xdr:oneCellAnchor>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = anchor_of(c.anchor);
    if (c.message.empty()) {
      EXPECT_TRUE(read.has_value());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(xml::parse_error_message(read.error()), c.message);
    }
  }
  // Positions may be negative, so x of -5 has to come through unchanged.
  auto absolute = anchor_of("<xdr:absoluteAnchor><xdr:pos x=\"-5\" y=\"7\"/><xdr:ext cx=\"100\" cy=\"200\"/></xdr:absoluteAnchor>");
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(*absolute, ChartAnchor(model::AbsoluteAnchor{{-5, 7}, {100, 200}}));
  auto two = anchor_of(two_cell("3", "", " editAs=\"absolute\""));
  ASSERT_TRUE(two.has_value());
  // two_cell("3") supplies from column 3, row 1 and to column 5, row 10, both without offsets,
  // which read as zero.
  EXPECT_EQ(*two, ChartAnchor(model::TwoCellAnchor{model::ChartAnchorEditMode::Absolute, {3, 0, 1, 0}, {5, 0, 10, 0}}));
}

// Four anchors go in and three come out. The one inside mc:AlternateContent is not a direct child
// of the root and is skipped, so rId9 never shows up. The picture gives NoChart, and an id
// attribute without the r prefix counts as a chart without an id, not as a link to rId2.
TEST(DrawingParts, AnchorsAndChartLinks) {
  const std::string body = two_cell("0", "<xdr:pic/>") + "<mc:AlternateContent xmlns:mc=\"urn:mc\">" +
                           two_cell("1", chart_frame("r:id=\"rId9\"")) + "</mc:AlternateContent>" +
                           two_cell("2", chart_frame("id=\"rId2\"")) + two_cell("3", chart_frame("r:id=\"rId1\""));
  auto anchors = read_drawing_part(tree_of(wsdr(body)).root);
  ASSERT_TRUE(anchors.has_value());
  ASSERT_EQ(anchors->size(), 3u);
  EXPECT_EQ((*anchors)[0].chart, ChartLink(NoChart{}));
  EXPECT_EQ((*anchors)[1].chart, ChartLink(ChartWithoutId{}));
  EXPECT_EQ((*anchors)[2].chart, ChartLink(std::string("rId1")));

  // A root in the other namespace is not an error: the same four anchors give an empty list.
  auto strict = read_drawing_part(
      tree_of(wsdr(body, "http://purl.oclc.org/ooxml/drawingml/spreadsheetDrawing")).root);
  ASSERT_TRUE(strict.has_value());
  EXPECT_TRUE(strict->empty());
}

// Exactly 4096 anchors are read and one more fails the part. These anchors hold no chart at all,
// so the cap applies to anchors as such, although the error kind speaks of charts.
TEST(DrawingParts, TheAnchorCapIsExact) {
  for (const size_t count : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(count);
    std::string body;
    for (size_t i = 0; i < count; ++i) body += two_cell("0", "");
    auto anchors = read_drawing_part(tree_of(wsdr(body)).root);
    if (count == 4096) {
      ASSERT_TRUE(anchors.has_value());
      EXPECT_EQ(anchors->size(), count);
    } else {
      EXPECT_THAT(anchors, FailsWithKind(xml::ParseErrorKind::TooManyCharts));
    }
  }
}

// Each entry is id, short type and target. The type is completed with kRelTypes, and no TargetMode
// is written, so none of these relationships is external.
std::string rels(const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  std::string out = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& [id, type, target] : entries) {
    out += "<Relationship Id=\"" + id + "\" Type=\"" + std::string(kRelTypes) + type + "\" Target=\"" + target +
           "\"/>";
  }
  return out + "</Relationships>";
}

// One bar series with a name reference and a values reference but no categories, so a reader finds
// exactly two references, the name first. The ns argument puts the whole chart into another
// namespace.
std::string chart_space(const std::string& ns = "http://schemas.openxmlformats.org/drawingml/2006/chart") {
  return "<c:chartSpace xmlns:c=\"" + ns +
         "\"><c:chart><c:plotArea><c:barChart><c:ser><c:tx><c:strRef><c:f>Sheet1!$B$1</c:f></c:strRef></c:tx>"
         "<c:val><c:numRef><c:f>Sheet1!$B$2:$B$4</c:f></c:numRef></c:val></c:ser></c:barChart></c:plotArea>"
         "</c:chart></c:chartSpace>";
}

// A package as a plain list of parts. A test leaves a part out to make it missing, and the sheet
// part itself is not added in these tests: its relationships part is enough to find the drawings.
struct Package {
  std::vector<PackagePart> parts;
  void add(std::string name, std::string bytes) { parts.push_back(PackagePart{std::move(name), std::move(bytes)}); }
};

// Seven anchors, of which two end up as charts; the other five show the ways an anchor can drop
// out.
TEST(SheetCharts, FollowsDrawingsToCharts) {
  Package pkg;
  // The relative target of rId1 and the absolute one of rId2 resolve to the same part, which is
  // read once: the result has two charts, not four. The target of rId3 does not exist and adds
  // nothing to the unread list.
  pkg.add("xl/worksheets/_rels/sheet1.xml.rels",
          rels({{"rId1", "drawing", "../drawings/drawing1.xml"}, {"rId2", "drawing", "/xl/drawings/drawing1.xml"},
                {"rId3", "drawing", "../drawings/missing.xml"}}));
  // By anchor index: 0 is a shape, 1 and 2 share one chart, 3 points at an image relationship, 4
  // at a chart in the other namespace, 5 at an absent part, and 6 has no relationship id.
  pkg.add("xl/drawings/drawing1.xml",
          wsdr(two_cell("0", "<xdr:sp/>") + two_cell("1", chart_frame("r:id=\"rId1\"")) +
               two_cell("2", chart_frame("r:id=\"rId1\"")) + two_cell("3", chart_frame("r:id=\"rId5\"")) +
               two_cell("4", chart_frame("r:id=\"rId2\"")) + two_cell("5", chart_frame("r:id=\"rId3\"")) +
               two_cell("6", chart_frame(""))));
  pkg.add("xl/drawings/_rels/drawing1.xml.rels",
          rels({{"rId1", "chart", "../charts/chart1.xml"}, {"rId2", "chart", "../charts/strict.xml"},
                {"rId3", "chart", "../charts/absent.xml"}, {"rId5", "image", "../media/image1.png"}}));
  pkg.add("xl/charts/chart1.xml", chart_space());
  pkg.add("xl/charts/strict.xml", chart_space("http://purl.oclc.org/ooxml/drawingml/chart"));
  // Starts with an entry to show that the reader appends to the caller's list and does not clear
  // it.
  std::vector<std::string> unread = {"earlier"};
  auto charts = read_sheet_charts(pkg.parts, "xl/worksheets/sheet1.xml", unread);
  ASSERT_TRUE(charts.has_value()) << xml::parse_error_message(charts.error());
  ASSERT_EQ(charts->size(), 2u);
  EXPECT_EQ((*charts)[0].part, "xl/charts/chart1.xml");
  EXPECT_EQ((*charts)[0].drawing, "xl/drawings/drawing1.xml");
  // The index counts all anchors of the drawing, including those without a chart. The shape at 0
  // is why the first chart has index 1.
  EXPECT_EQ((*charts)[0].anchor_index, 1u);
  EXPECT_EQ((*charts)[1].anchor_index, 2u);
  ASSERT_EQ((*charts)[0].refs.size(), 2u);
  EXPECT_EQ((*charts)[0].refs[0], (model::ChartReference{model::ChartReferenceKind::SeriesName, "Sheet1!$B$1"}));
  EXPECT_EQ((*charts)[0].refs[1], (model::ChartReference{model::ChartReferenceKind::Values, "Sheet1!$B$2:$B$4"}));
  EXPECT_EQ(std::get<model::TwoCellAnchor>((*charts)[1].anchor).from.col, 2u);
  // Entries follow anchor order. When the link itself cannot lead to a chart, as for anchors 3 and
  // 6, the drawing is listed, once for each such anchor. When the link resolves but the chart part
  // cannot be used, as for anchors 4 and 5, the chart part is listed.
  EXPECT_EQ(unread, (std::vector<std::string>{"earlier", "xl/drawings/drawing1.xml", "xl/charts/strict.xml",
                                              "xl/charts/absent.xml", "xl/drawings/drawing1.xml"}));
}

// Draws the line between two outcomes: a broken relationships part fails the whole sheet, while a
// drawing that cannot be read is put on the unread list and the sheet still succeeds with no
// charts.
TEST(SheetCharts, WhatFailsTheSheetAndWhatIsListed) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> parts;
    bool fails;
    std::vector<std::string> unread;
  };
  const std::string sheet_rels = rels({{"rId1", "drawing", "../drawings/d.xml"}});
  // The broken drawing relationships fail the sheet even though that drawing has no anchors to
  // look up. One bad column makes the whole drawing unread. A drawing in the other namespace is
  // neither an error nor listed, unlike a chart part in that namespace, which is listed.
  const std::vector<Case> cases = {
      {"no relationships", {}, false, {}},
      {"no drawing relationship", {{"xl/worksheets/_rels/s.xml.rels", rels({{"rId1", "hyperlink", "x"}})}}, false, {}},
      {"broken sheet relationships", {{"xl/worksheets/_rels/s.xml.rels", "<Relationships>"}}, true, {}},
      {"broken drawing relationships",
       {{"xl/worksheets/_rels/s.xml.rels", sheet_rels}, {"xl/drawings/d.xml", wsdr("")},
        {"xl/drawings/_rels/d.xml.rels", "<a></b>"}},
       true, {}},
      {"unparsable drawing", {{"xl/worksheets/_rels/s.xml.rels", sheet_rels}, {"xl/drawings/d.xml", "<a>"}}, false,
       {"xl/drawings/d.xml"}},
      {"bad anchor",
       {{"xl/worksheets/_rels/s.xml.rels", sheet_rels},
        {"xl/drawings/d.xml", wsdr(two_cell("x", chart_frame("r:id=\"rId1\"")))}},
       false, {"xl/drawings/d.xml"}},
      {"strict drawing",
       {{"xl/worksheets/_rels/s.xml.rels", sheet_rels},
        {"xl/drawings/d.xml", wsdr(two_cell("1", ""), "http://purl.oclc.org/ooxml/drawingml/spreadsheetDrawing")}},
       false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Package pkg;
    for (const auto& [name, bytes] : c.parts) pkg.add(name, bytes);
    std::vector<std::string> unread;
    auto charts = read_sheet_charts(pkg.parts, "xl/worksheets/s.xml", unread);
    EXPECT_EQ(charts.has_value(), !c.fails);
    if (charts.has_value()) {
      EXPECT_TRUE(charts->empty());
    }
    // Checked for failing cases too: a failed read leaves the list empty here.
    EXPECT_EQ(unread, c.unread);
  }
}

// The cap covers the sheet's total over its drawings. Two drawings of 2048 charts make 4096, which
// reads; 2049 each make 4098, which fails although each drawing alone is within the cap for one
// drawing. All anchors link to the same chart part, so charts are counted per anchor, not per
// distinct part.
TEST(SheetCharts, TheSheetChartCapIsExact) {
  for (const size_t per_drawing : {size_t{2048}, size_t{2049}}) {
    SCOPED_TRACE(per_drawing);
    Package pkg;
    pkg.add("xl/worksheets/_rels/sheet1.xml.rels",
            rels({{"rId1", "drawing", "../drawings/a.xml"}, {"rId2", "drawing", "../drawings/b.xml"}}));
    std::string body;
    for (size_t i = 0; i < per_drawing; ++i) body += two_cell("0", chart_frame("r:id=\"rId1\""));
    for (const char* name : {"a", "b"}) {
      pkg.add(std::string("xl/drawings/") + name + ".xml", wsdr(body));
      pkg.add(std::string("xl/drawings/_rels/") + name + ".xml.rels", rels({{"rId1", "chart", "../charts/c.xml"}}));
    }
    pkg.add("xl/charts/c.xml", chart_space());
    std::vector<std::string> unread;
    auto charts = read_sheet_charts(pkg.parts, "xl/worksheets/sheet1.xml", unread);
    if (per_drawing == 2048) {
      ASSERT_TRUE(charts.has_value());
      EXPECT_EQ(charts->size(), 4096u);
    } else {
      EXPECT_THAT(charts, FailsWithKind(xml::ParseErrorKind::TooManyCharts));
    }
  }
}

// The last c:chart sits directly under the root, outside an anchor, and still adds to the total of
// 3.
TEST(ChartRelationshipIds, CountsEveryChartElement) {
  const xml::XmlTree tree = tree_of(wsdr(two_cell("0", chart_frame("r:id=\"rId1\"")) + two_cell("1", chart_frame("")) +
                                         "<c:chart r:id=\"a\" r:foo=\"b\" xmlns:r2=\"x\"/>"));
  EXPECT_EQ(count_chart_relationship_ids(tree.root, 0), 3u);
  // With 65 as the second argument the result is UINT64_MAX in place of a count, so a caller that
  // adds up results must look for that value first.
  EXPECT_EQ(count_chart_relationship_ids(tree.root, 65), UINT64_MAX);
}

// The external entry is dropped, so index 1 is the entry with id c. Targets come back as written,
// not resolved against a part name.
TEST(RelationshipsPart, InternalOnesInOrder) {
  const std::string text =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"b\" Type=\"t/x\" Target=\"x.xml\"/>"
      "<Relationship Id=\"a\" Type=\"t/y\" Target=\"http://e\" TargetMode=\"External\"/>"
      "<Relationship Id=\"c\" Type=\"t/z\" Target=\"z.xml\"/></Relationships>";
  auto list = parse_relationships_part(text);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ((*list)[1].target, "z.xml");
  // Unclosed text is an error, which a caller can tell apart from a part with no relationships.
  EXPECT_FALSE(parse_relationships_part("<a>").has_value());
}

}  // namespace
}  // namespace cmx::charts

namespace cmx::charts {
namespace {

// One drawing of many chart anchors, named by 200 sheets: the workbook's
// cache parses the drawing and its chart once, not once per sheet.
TEST(SheetCharts, ADrawingNamedBySheetsIsParsedOncePerWorkbook) {
  const std::string kRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // Builds a relationships part with the single id rId1, the id that the chart frames below refer
  // to.
  auto rel = [&](const std::string& type, const std::string& target) {
    return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
           "Id=\"rId1\" Type=\"" + kRels + type + "\" Target=\"" + target + "\"/></Relationships>";
  };
  std::string anchors;
  for (int i = 0; i < 50; ++i) anchors += two_cell("0", chart_frame("r:id=\"rId1\""));
  std::vector<PackagePart> parts{
      {"xl/drawings/drawing1.xml", wsdr(anchors)},
      {"xl/drawings/_rels/drawing1.xml.rels", rel("chart", "../charts/chart1.xml")},
      {"xl/charts/chart1.xml", chart_space()},
  };
  // Only the relationships parts of the 200 sheets exist; they are all that read_sheet_charts
  // needs to reach the drawing.
  for (int i = 1; i <= 200; ++i) {
    parts.push_back({"xl/worksheets/_rels/sheet" + std::to_string(i) + ".xml.rels",
                     rel("drawing", "../drawings/drawing1.xml")});
  }
  // Built after the last push_back, when all 203 parts are in place.
  const opc::PartIndex index(parts);
  // Must outlive the loop and be passed to each call; a cache made per sheet would parse the
  // drawing 200 times.
  DrawingCache cache;
  std::vector<std::string> unread;
  for (int i = 1; i <= 200; ++i) {
    auto charts = read_sheet_charts(index, "xl/worksheets/sheet" + std::to_string(i) + ".xml", cache, unread);
    ASSERT_TRUE(charts.has_value());
    ASSERT_EQ(charts->size(), 50u);
    // Later sheets get the full list from the cache, with the same anchor indexes as the first.
    EXPECT_EQ((*charts)[49].anchor_index, 49u);
  }
  // The drawing and the chart. Relationships parts are not in this count, or the 200 sheets would
  // raise it.
  EXPECT_EQ(cache.parsed_parts, 2u);
  EXPECT_TRUE(unread.empty());
}

// A drawing no sheet can read is listed once, by the first sheet that names it.
TEST(SheetCharts, AnUnreadableDrawingIsListedOncePerWorkbook) {
  // This local string hides the rels() helper; both sheets use the same text and so name the same
  // drawing.
  const std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                           "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                           "relationships/drawing\" Target=\"../drawings/d.xml\"/></Relationships>";
  const std::vector<PackagePart> parts{{"xl/drawings/d.xml", "<broken"},
                                       {"xl/worksheets/_rels/a.xml.rels", rels},
                                       {"xl/worksheets/_rels/b.xml.rels", rels}};
  const opc::PartIndex index(parts);
  DrawingCache cache;
  std::vector<std::string> unread;
  // An unreadable drawing does not fail the sheet, so both calls succeed; the second must not add
  // to the list.
  ASSERT_TRUE(read_sheet_charts(index, "xl/worksheets/a.xml", cache, unread).has_value());
  ASSERT_TRUE(read_sheet_charts(index, "xl/worksheets/b.xml", cache, unread).has_value());
  EXPECT_EQ(unread, std::vector<std::string>{"xl/drawings/d.xml"});
  // The failed parse counts as one and is remembered, so the second sheet does not try again.
  EXPECT_EQ(cache.parsed_parts, 1u);
}

}  // namespace
}  // namespace cmx::charts
