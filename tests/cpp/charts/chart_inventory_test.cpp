// Which parts are charts, which sheet shows each, whether a save can rewrite
// one, and which cells a chart that cannot be rewritten reads.
#include "charts/chart_inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cmx::charts {
namespace {

// Namespace of standard chart parts. The reader goes by this URI: a chartSpace bound to another
// one counts as not rewritable below.
const std::string kC = "http://schemas.openxmlformats.org/drawingml/2006/chart";

// Puts body inside the bar chart and extra after c:chart, directly under the root. That lets a
// case add content such as c:pivotSource without touching the series.
std::string chart(const std::string& body, const std::string& extra = "") {
  return "<c:chartSpace xmlns:c=\"" + kC + "\"><c:chart><c:plotArea><c:barChart>" + body +
         "</c:barChart></c:plotArea></c:chart>" + extra + "</c:chartSpace>";
}

// Makes one series whose values point at ref. The text goes in unescaped, so it must not contain &
// or <. The cache matters to the outcome: with the default empty numCache a two-dimensional area
// blocks rewriting, and with no cache it does not.
std::string ser(const std::string& ref, const std::string& cache = "<c:numCache/>") {
  return "<c:ser><c:val><c:numRef><c:f>" + ref + "</c:f>" + cache + "</c:numRef></c:val></c:ser>";
}

// The sheet gets one frame per part name, so naming a part twice gives two frames. The other frame
// fields are filler.
model::SheetModel sheet_showing(const std::string& name, std::vector<std::string> charts) {
  model::SheetModel sheet;
  sheet.name = name;
  for (std::string& part : charts) sheet.charts.push_back(model::SheetChart{std::move(part), "d", 0, {}, {}});
  return sheet;
}

// A part counts by its name under xl/charts or by its content type, both compared without regard
// to case. The entries follow the order of the parts and keep their spelling, less the leading
// slash. Relationship and colour parts are left out.
TEST(ChartPartInventory, WhichPartsAreCharts) {
  const std::vector<opc::PackagePart> parts{
      {"/XL/Charts/Chart3.XML", chart("")},
      {"xl/charts/_rels/chart3.xml.rels", "<Relationships/>"},
      {"xl/drawings/extra.xml", chart("")},
      {"xl/charts/colors1.xml", "<x/>"},
      {"xl/charts/chartEx1.xml", "<cx:chartSpace xmlns:cx=\"urn:x\"/>"},
  };
  // The keys are in lower case although the part is spelled chartEx1.xml, and CHART in the first
  // type is in capitals on purpose.
  const KeyedContentTypes overrides{
      {"xl/drawings/extra.xml", "application/vnd.openxmlformats-officedocument.drawingml.CHART+xml"},
      {"xl/charts/chartex1.xml", "application/vnd.ms-office.chartex+xml"}};
  // No sheets are passed, so no frame names these parts and they are not read. That is why
  // chartEx1 comes back with not_rewritable false despite its foreign root.
  auto entries = collect_chart_part_refs(parts, overrides, {});
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, (std::vector<ChartPartEntry>{{"XL/Charts/Chart3.XML", std::nullopt, false},
                                                   {"xl/drawings/extra.xml", std::nullopt, false},
                                                   {"xl/charts/chartEx1.xml", std::nullopt, false}}));
}

TEST(ChartPartInventory, RewritableOrNot) {
  struct Case {
    const char* label;
    std::string chart;
    bool not_rewritable;
  };
  // With a numCache, an area must be a single row or column of at most 65,536 cells. A union needs
  // parentheses, and its areas are added up: 65,536 cells plus one more make 65,537 and fail. A
  // multi-level cache may span two columns but not a union, and may hold nothing besides its
  // points. Quoting counts: the comma in 'Sheet,1' does not split the reference. Pivot sources,
  // external data, a sqref and formulas in other namespaces block rewriting wherever the series
  // points.
  const std::vector<Case> cases = {
      {"column of three", chart(ser("Sheet1!$A$1:$A$3")), false},
      {"two dimensions", chart(ser("Sheet1!$A$1:$B$3")), true},
      {"65,536 cells", chart(ser("Sheet1!$A$1:$A$65536")), false},
      {"65,537 cells", chart(ser("Sheet1!$A$1:$A$65537")), true},
      {"without a cache any area passes", chart(ser("Sheet1!$A$1:$B$3", "")), false},
      {"multi-level cache", chart(ser("Sheet1!$A$1:$A$3", "<c:multiLvlStrCache/>")), false},
      {"multi-level cache over two columns", chart(ser("Sheet1!$A$1:$B$3", "<c:multiLvlStrCache/>")), false},
      {"multi-level cache over a union", chart(ser("(Sheet1!$A$1:$A$3,Sheet1!$B$1)", "<c:multiLvlStrCache/>")),
       true},
      {"multi-level cache with more than points",
       chart(ser("Sheet1!$A$1:$B$3", "<c:multiLvlStrCache><c:lvl><c:extLst/></c:lvl></c:multiLvlStrCache>")), true},
      {"sheet name quoted for its comma", chart(ser("'Sheet,1'!$A$1:$A$3")), false},
      {"#REF! passes", chart(ser("#REF!")), false},
      {"union of rows or columns", chart(ser("(Sheet1!$A$1,Sheet1!$A$3:$A$4,Sheet1!#REF!)")), false},
      {"union with a two-dimensional area", chart(ser("(Sheet1!$A$1,Sheet1!$A$3:$B$4)")), true},
      {"union of 65,537 cells", chart(ser("(Sheet1!$A$1:$A$65536,Sheet1!$B$1)")), true},
      {"union without parentheses", chart(ser("Sheet1!$A$1,Sheet1!$A$3")), true},
      {"pivot source", chart(ser("Sheet1!$A$1:$A$3"), "<c:pivotSource/>"), true},
      {"external data", chart(ser("Sheet1!$A$1:$A$3"), "<c:externalData/>"), true},
      {"sqref anywhere", chart(ser("Sheet1!$A$1:$A$3"), "<x:sqref xmlns:x=\"urn:x\"/>"), true},
      {"formula in another namespace", chart(ser("Sheet1!$A$1:$A$3"), "<x:f xmlns:x=\"urn:x\"/>"), true},
      {"chartex element",
       chart(ser("Sheet1!$A$1:$A$3"), "<cx:x xmlns:cx=\"http://schemas.microsoft.com/office/drawing/2014/chartex\"/>"),
       true},
      {"root in another namespace", "<c:chartSpace xmlns:c=\"urn:x\"/>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<opc::PackagePart> parts{{"xl/charts/chart1.xml", c.chart}};
    // The frame names the part with a leading slash and the package without one; they still have
    // to match, or the sheet would be empty.
    const std::vector<model::SheetModel> sheets{sheet_showing("Sheet1", {"/xl/charts/chart1.xml"})};
    auto entries = collect_chart_part_refs(parts, {}, sheets);
    ASSERT_TRUE(entries.has_value());
    // Checked with ASSERT because the next lines index the first entry.
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].sheet, "Sheet1");
    EXPECT_EQ((*entries)[0].not_rewritable, c.not_rewritable);
  }
}

TEST(ChartPartInventory, SheetShownByAndErrors) {
  const std::vector<opc::PackagePart> parts{{"xl/charts/chart1.xml", chart(ser("Sheet1!$A$1:$B$3"))}};
  const std::vector<model::SheetModel> two{sheet_showing("A", {"xl/charts/chart1.xml"}),
                                           sheet_showing("B", {"xl/charts/chart1.xml"})};
  auto entries = collect_chart_part_refs(parts, {}, two);
  ASSERT_TRUE(entries.has_value());
  // Two sheets show the chart, so no single one can be named and the field stays empty.
  EXPECT_FALSE((*entries)[0].sheet.has_value());
  const std::vector<model::SheetModel> twice{sheet_showing("A", {"xl/charts/chart1.xml", "xl/charts/chart1.xml"})};
  // Two frames on the same sheet also leave it empty: what counts is one frame, not one sheet.
  EXPECT_FALSE((*collect_chart_part_refs(parts, {}, twice))[0].sheet.has_value());

  const std::vector<opc::PackagePart> broken{{"xl/charts/chart1.xml", "<c:chartSpace"}};
  // The sheets are passed so that a frame names the part and it gets parsed; the cut-off tag then
  // fails the whole call.
  auto failed = collect_chart_part_refs(broken, {}, two);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, xml::ParseErrorKind::Xml);
  // Not named by any frame: not read, so not refused.
  EXPECT_TRUE(collect_chart_part_refs(broken, {}, {}).has_value());
}

TEST(ChartPartInventory, CellsOfAChart) {
  using Refs = std::vector<std::pair<std::string, model::CellRange>>;
  // Corners are zero-based, row before column, so B3 is {2, 1}. The flags stay false although the
  // formulas below carry dollar signs.
  const model::CellRange a1_b3{{0, 0, false, false}, {2, 1, false, false}};
  struct Case {
    const char* label;
    std::string chart;
    std::optional<std::string> default_sheet;
    // An empty optional means the cells cannot be told, which is different from a list with no
    // cells.
    ChartCellRefs expected;
  };
  // In the first row the doubled quote becomes one, the corners B3:A1 are put in order as A1:B3,
  // and #REF! and a blank formula add nothing. The default sheet serves formulas that name none.
  // One area that cannot be resolved, such as a column ZZZZ beyond the last one, XFD, empties the
  // whole answer.
  const std::vector<Case> cases = {
      {"sheet named", chart(ser("'My ''Sheet'!$B$3:$A$1") + ser("#REF!") + ser(" ")), std::nullopt,
       Refs{{"My 'Sheet", a1_b3}}},
      {"default sheet", chart(ser("$A$1:$B$3")), std::string("Host"), Refs{{"Host", a1_b3}}},
      {"no sheet, no default", chart(ser("$A$1:$B$3")), std::nullopt, std::nullopt},
      {"area that does not parse", chart(ser("Sheet1!A1:ZZZZ9")), std::nullopt, std::nullopt},
      {"unmodelled content", chart(ser("Sheet1!$A$1"), "<c:pivotSource/>"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto refs = inventory_chart_parts(c.chart, c.default_sheet);
    // The outer result tells whether the XML parsed; the answer about cells is inside it, so
    // nullopt there is still a success.
    ASSERT_TRUE(refs.has_value());
    EXPECT_EQ(*refs, c.expected);
  }
  EXPECT_FALSE(inventory_chart_parts("<c:chartSpace", std::nullopt).has_value());
}

TEST(ChartPartInventory, RelationshipIdsInUse) {
  // One id is taken per attribute list: rId1 is found, so x:Id beside it is passed over. A prefix
  // does not matter when it is the sole id, as with p:Id, and a list without an id adds nothing.
  const std::vector<opc::AttributeList> rels{{{"Id", "rId1"}, {"x:Id", "rId9"}}, {{"Target", "a"}}, {{"p:Id", "rId2"}}};
  // Starts with an id already present, to show that the call adds to the set and does not replace
  // it.
  cmx::FlatHashSet<std::string> ids{"rId0"};
  collect_relationship_ids(rels, ids);
  EXPECT_EQ(ids, (cmx::FlatHashSet<std::string>{"rId0", "rId1", "rId2"}));
}

}  // namespace
}  // namespace cmx::charts
