// Writing edited cell values back into chart caches: only what changed, in the part's own encoding.
#include "writer/chart_write_back.h"

#include <gtest/gtest.h>

#include <functional>

#include "reader/package_builder.h"
#include "xml/part_decoding.h"

namespace cmx::writer {
namespace chart_write_back_test {

using reader::testing::Package;
using reader::testing::rels_part;

// Builds a small .xlsx package in memory with one bar chart, opens it, edits a copy of the model,
// writes the charts back and collects the parts whose bytes differ from the source. Expected
// results are made from the same XML builders by swapping one piece of text, so a byte altered
// elsewhere in a part fails the comparison. The package's cells and chart caches agree at the
// start, which is what lets an untouched model expect no writes at all. Other tests cover the
// part's encoding, edits that must be refused with an exact message, and two sheets that show one
// drawing.
constexpr std::string_view kDrawingNs = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
constexpr std::string_view kChartNs = "http://schemas.openxmlformats.org/drawingml/2006/chart";

// Column and row count from zero, so marker("from", 1, 2) is the corner at B3 and marker("to", 6,
// 12) the one at G13. Offsets stay 0, so a moved anchor differs from the original in its row and
// column numbers alone.
std::string marker(const char* name, int col, int row) {
  return std::string("<xdr:") + name + "><xdr:col>" + std::to_string(col) + "</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>" +
         std::to_string(row) + "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:" + name + ">";
}

// The id is looked up in the drawing's own relationships, not the sheet's, so it must match the
// entry set for drawing1.xml.rels.
std::string chart_frame(const char* rid) {
  return std::string("<xdr:graphicFrame><a:graphic><a:graphicData><c:chart r:id=\"") + rid +
         "\"/></a:graphicData></a:graphic></xdr:graphicFrame><xdr:clientData/>";
}

// Anchor 0 holds the chart at B3:G13; anchor 1 is a one-cell picture-less
// frame of the same chart.
std::string drawing_part() {
  return "<xdr:wsDr xmlns:xdr=\"" + std::string(kDrawingNs) +
         "\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:c=\"" + std::string(kChartNs) +
         "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">\n"
         "<xdr:twoCellAnchor>" + marker("from", 1, 2) + marker("to", 6, 12) + chart_frame("rId1") +
         "</xdr:twoCellAnchor>\n</xdr:wsDr>";
}

// The cache of Sheet1!B1:B3 as the cells hold it: 1, 2, 3. It is a constant of its own because
// chart_part() splices it in and the cases search for the very same text to replace it.
const std::string kValuesCache =
    R"(<c:numCache><c:formatCode>General</c:formatCode><c:ptCount val="3"/><c:pt idx="0"><c:v>1</c:v></c:pt>)"
    R"(<c:pt idx="1"><c:v>2</c:v></c:pt><c:pt idx="2"><c:v>3</c:v></c:pt></c:numCache>)";

// Two references in document order: the series title from A1, which the tests reach as refs[0],
// and the values from B1:B3, which they reach as refs[1]. Cases find the c:f texts by exact match,
// so rewording them here breaks the replacements below.
std::string chart_part() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<c:chartSpace xmlns:c=\"" +
         std::string(kChartNs) +
         "\"><c:chart><c:plotArea><c:barChart><c:ser><c:tx><c:strRef><c:f>Sheet1!$A$1</c:f><c:strCache>"
         "<c:ptCount val=\"1\"/><c:pt idx=\"0\"><c:v>Name</c:v></c:pt></c:strCache></c:strRef></c:tx>"
         "<c:val><c:numRef><c:f>Sheet1!$B$1:$B$3</c:f>" +
         kValuesCache + "</c:numRef></c:val></c:ser></c:barChart></c:plotArea></c:chart></c:chartSpace>";
}

// Cells A1 and B1:B3 hold just what the two caches hold; if they drifted apart, the case with no
// edit would see a cache rewritten. B4 lies outside the values reference and is there for the
// cases that shift it to B2:B4, whose cache then reads 2, 3, 4.
Package chart_package() {
  Package pkg = Package::basic();
  pkg.set("xl/worksheets/sheet1.xml",
          "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) + "\" xmlns:r=\"" +
              std::string(reader::testing::kOfficeRels) +
              "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c><c r=\"B1\"><v>1</v></c></row>"
              "<row r=\"2\"><c r=\"B2\"><v>2</v></c></row><row r=\"3\"><c r=\"B3\"><v>3</v></c></row>"
              "<row r=\"4\"><c r=\"B4\"><v>4</v></c></row></sheetData><drawing r:id=\"rId1\"/></worksheet>");
  // Relationship ids are local to the part that owns them: rId1 of the sheet leads to the drawing,
  // and rId1 of the drawing leads to the chart.
  pkg.set("xl/worksheets/_rels/sheet1.xml.rels", rels_part({{"rId1", "drawing", "../drawings/drawing1.xml", ""}}));
  pkg.set("xl/drawings/drawing1.xml", drawing_part());
  pkg.set("xl/drawings/_rels/drawing1.xml.rels", rels_part({{"rId1", "chart", "../charts/chart1.xml", ""}}));
  pkg.set("xl/charts/chart1.xml", chart_part());
  return pkg;
}

// What one save gave. When the package does not open or its chart is not read, `result` carries a
// refusal and `written` stays empty.
struct Saved {
  Result<void, SpreadsheetParseError> result;
  std::vector<std::pair<std::string, std::string>> written;  // parts whose bytes changed
};

// Takes the package by value, so a caller can save the same one several times with different
// edits. The edit runs after opening, on the model alone; changes to the source XML have to be
// made in the package beforehand. A package with more than one sheet passes its own origins, as
// the shared drawing test does.
Saved write_back(Package pkg, const std::function<void(model::WorkbookModel&)>& edit,
                 std::vector<model::SheetOrigin> origins = {{1, 0}}) {
  auto opened = reader::open_source_package(pkg.parts);
  EXPECT_TRUE(opened.has_value()) << xml::parse_error_message(opened.error());
  if (!opened) return {unexpected(opened.error()), {}};
  // The edits index charts[0] unchecked, so a chart that was not read has to stop the run here.
  // gtest's fatal assertions return no value and cannot be used in a function returning Saved,
  // hence a recorded failure and a refusal handed back.
  if (opened->model.sheets[0].charts.size() != 1) {
    ADD_FAILURE() << "the chart was not read";
    return {unexpected(SpreadsheetParseError::malformed("no chart")), {}};
  }
  // The edit works on a copy; opened->source goes to the write-back as it was read.
  model::WorkbookModel model = opened->model;
  edit(model);
  SavePlan plan(opened->source.parts);
  Saved saved{write_back_charts(model, opened->source, origins, plan), {}};
  // A part counts as written when its bytes differ from the source part of that name, or when the
  // source has no such part. One written again with identical bytes does not count. Names and
  // contents are copied because the plan and the opened package end with this function.
  for (const PlanPart& part : plan.live_parts()) {
    if (opc::find_package_part(opened->source.parts, part.name) != std::optional<std::string_view>(part.content())) {
      saved.written.emplace_back(std::string(part.name), std::string(part.content()));
    }
  }
  return saved;
}

// Replaces the first occurrence only. Text that is not found is a test failure naming it;
// otherwise the expected part would silently equal the original and the case would check nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A reference into the model, so assignments through it are the edit itself. write_back() has made
// sure the first sheet holds exactly one chart.
model::SheetChart& chart_of(model::WorkbookModel& model) { return model.sheets[0].charts[0]; }

TEST(ChartWriteBack, WritesOnlyWhatChanged) {
  struct Case {
    const char* name;
    std::function<void(model::WorkbookModel&)> edit;
    std::vector<std::pair<std::string, std::string>> written;
  };
  // Rows 2 and 12 become 5 and 15, matching the edit that adds 3 to both corners.
  const std::string moved_drawing = replaced(drawing_part(), marker("from", 1, 2) + marker("to", 6, 12),
                                             marker("from", 1, 5) + marker("to", 6, 15));
  // Cell keys are row then column from zero: {0, 1} is B1, the first point of the values cache, so
  // 1 becomes 99 there and the title cache stays. {9, 9} is J10, which neither reference covers,
  // so no part is expected.
  const std::vector<Case> cases = {
      {"nothing changed", [](model::WorkbookModel&) {}, {}},
      {"cells changed under an unchanged reference: only that cache follows them",
       [](model::WorkbookModel& m) { m.sheets[0].cells[{0, 1}].value = model::CellValue::number(99); },
       {{"xl/charts/chart1.xml",
         replaced(chart_part(), kValuesCache,
                  R"(<c:numCache><c:formatCode>General</c:formatCode><c:ptCount val="3"/><c:pt idx="0"><c:v>99</c:v></c:pt>)"
                  R"(<c:pt idx="1"><c:v>2</c:v></c:pt><c:pt idx="2"><c:v>3</c:v></c:pt></c:numCache>)")}}},
      {"cells changed outside every reference keep the part",
       [](model::WorkbookModel& m) { m.sheets[0].cells[{9, 9}].value = model::CellValue::number(5); }, {}},
      {"reference rewritten, cache regenerated",
       [](model::WorkbookModel& m) { chart_of(m).refs[1].formula = "Sheet1!$B$2:$B$4"; },
       {{"xl/charts/chart1.xml",
         replaced(replaced(chart_part(), "<c:f>Sheet1!$B$1:$B$3</c:f>", "<c:f>Sheet1!$B$2:$B$4</c:f>"), kValuesCache,
                  R"(<c:numCache><c:formatCode>General</c:formatCode><c:ptCount val="3"/><c:pt idx="0"><c:v>2</c:v></c:pt>)"
                  R"(<c:pt idx="1"><c:v>3</c:v></c:pt><c:pt idx="2"><c:v>4</c:v></c:pt></c:numCache>)")}}},
      {"sheet renamed: the new name escaped, cells read from it",
       [](model::WorkbookModel& m) {
         // Only the title's formula follows the rename. The values reference still says
         // Sheet1!$B$1:$B$3, and the expected part keeps both it and its cache byte for byte. The
         // title cache stays too, since A1 still reads Name.
         m.sheets[0].name = "A&B";
         chart_of(m).refs[0].formula = "'A&B'!$A$1";
       },
       {{"xl/charts/chart1.xml", replaced(chart_part(), "<c:f>Sheet1!$A$1</c:f>", "<c:f>'A&amp;B'!$A$1</c:f>")}}},
      {"anchor moved with the grid",
       [](model::WorkbookModel& m) {
         // Both corners move by the same 3 rows, so the chart keeps its size. The chart part is
         // not expected among the written ones, because an anchor lives in the drawing.
         auto& two = std::get<model::TwoCellAnchor>(chart_of(m).anchor);
         two.from.row += 3;
         two.to.row += 3;
       },
       {{"xl/drawings/drawing1.xml", moved_drawing}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Saved saved = write_back(chart_package(), c.edit);
    ASSERT_TRUE(saved.result.has_value()) << xml::parse_error_message(saved.result.error());
    // Compares the whole list, so an extra part written fails as surely as a wrong one.
    EXPECT_EQ(saved.written, c.written);
  }
}

TEST(ChartWriteBack, KeepsTheChartPartsEncoding) {
  Package pkg = chart_package();
  const std::string utf8 = chart_part();
  // The XML declaration is changed along with the bytes, so that the part's text and its actual
  // encoding agree before it is opened.
  const std::string utf16 = xml::encode_part_text(
      replaced(utf8, "encoding=\"UTF-8\"", "encoding=\"UTF-16\""), xml::PartEncoding::Utf16Le, /*had_bom=*/true);
  pkg.set("xl/charts/chart1.xml", utf16);
  // Row 2 of the sheet holds only B2, so A2 is an empty cell. The regenerated title cache
  // therefore keeps its count of 1 and has no c:pt, which is the text looked for below.
  const Saved saved = write_back(pkg, [](model::WorkbookModel& m) { chart_of(m).refs[0].formula = "Sheet1!$A$2"; });
  ASSERT_TRUE(saved.result.has_value()) << xml::parse_error_message(saved.result.error());
  ASSERT_EQ(saved.written.size(), 1u);
  const auto decoded = xml::decode_part(saved.written[0].second);
  ASSERT_TRUE(decoded.has_value());
  // Decoding hides how the bytes were stored, so the encoding and the byte order mark are checked
  // apart from the text.
  EXPECT_EQ(decoded->encoding, xml::PartEncoding::Utf16Le);
  EXPECT_TRUE(decoded->had_bom);
  EXPECT_NE(decoded->text.find("<c:f>Sheet1!$A$2</c:f><c:strCache><c:ptCount val=\"1\"/></c:strCache>"),
            std::string::npos);
}

// Each case may change the package before it is opened and the model after. The self-closing cases
// need both: the odd element comes from the package, and a changed formula makes the save want to
// write into it.
TEST(ChartWriteBack, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Package&)> package;
    std::function<void(model::WorkbookModel&)> edit;
    std::string message;
  };
  auto none = [](Package&) {};
  const std::vector<Case> cases = {
      {"a reference dropped", none, [](model::WorkbookModel& m) { chart_of(m).refs.pop_back(); },
       "chart xl/charts/chart1.xml no longer holds the references it was read from"},
      {"a reference changed kind", none,
       [](model::WorkbookModel& m) { chart_of(m).refs[0].kind = model::ChartReferenceKind::Title; },
       "chart xl/charts/chart1.xml no longer holds the references it was read from"},
      {"a drawing the chart no longer names", none, [](model::WorkbookModel& m) { chart_of(m).anchor_index = 4; },
       "chart xl/charts/chart1.xml no longer names the drawing and anchor it was read from"},
      {"self-closing c:f",
       [](Package& p) { p.set("xl/charts/chart1.xml", replaced(chart_part(), "<c:f>Sheet1!$A$1</c:f>", "<c:f/>")); },
       [](model::WorkbookModel& m) { chart_of(m).refs[0].formula = "Sheet1!$A$2"; },
       "a self-closing c:f cannot take a rewritten reference"},
      {"self-closing cache",
       [](Package& p) { p.set("xl/charts/chart1.xml", replaced(chart_part(), kValuesCache, "<c:numCache/>")); },
       [](model::WorkbookModel& m) { chart_of(m).refs[1].formula = "Sheet1!$B$2:$B$4"; },
       "a self-closing chart cache cannot be regenerated"},
      {"a cache that cannot be regenerated", none,
       [](model::WorkbookModel& m) { chart_of(m).refs[1].formula = "Sheet1!$B$1:$C$3"; },
       "chart reference Sheet1!$B$1:$C$3 spans more than one row and column"},
      {"edit mode changed", none,
       [](model::WorkbookModel& m) {
         // Both corners stay put; the edit mode alone is enough for the refusal.
         std::get<model::TwoCellAnchor>(chart_of(m).anchor).edit_as = model::ChartAnchorEditMode::OneCell;
       },
       "a chart anchor changed more than the grid position a save writes back"},
      {"kind changed", none,
       [](model::WorkbookModel& m) { chart_of(m).anchor = model::OneCellAnchor{{1, 0, 2, 0}, {100, 100}}; },
       "a chart anchor changed more than the grid position a save writes back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Package pkg = chart_package();
    c.package(pkg);
    const Saved saved = write_back(pkg, c.edit);
    ASSERT_FALSE(saved.result.has_value());
    // The message is compared in full, which also tells the expected refusal from one raised while
    // opening the package.
    EXPECT_EQ(saved.result.error().payload, c.message);
  }
}

// Two sheets showing one drawing: anchors that moved alike write the part
// once; anchors that disagree refuse the save, naming both sheets.
TEST(ChartWriteBack, SheetsSharingADrawingMustAgree) {
  // The second sheet gets its own relationships but they lead to the same drawing1.xml, so the
  // model holds one chart per sheet while the package holds one drawing part and one chart part.
  Package pkg = chart_package();
  pkg.set("xl/workbook.xml", reader::testing::workbook_part("<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>"
                                                            "<sheet name=\"Two\" sheetId=\"2\" r:id=\"rId2\"/>"));
  pkg.set("xl/_rels/workbook.xml.rels", rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                                   {"rId2", "worksheet", "worksheets/sheet2.xml", ""}}));
  // The sheet's text is copied into a string before set() changes the parts that the found view
  // points into.
  pkg.set("xl/worksheets/sheet2.xml", std::string(*opc::find_package_part(pkg.parts, "xl/worksheets/sheet1.xml")));
  pkg.set("xl/worksheets/_rels/sheet2.xml.rels", rels_part({{"rId1", "drawing", "../drawings/drawing1.xml", ""}}));
  auto move = [](model::SheetChart& chart, uint32_t rows) {
    auto& two = std::get<model::TwoCellAnchor>(chart.anchor);
    two.from.row += rows;
    two.to.row += rows;
  };
  const std::vector<model::SheetOrigin> origins = {{1, 0}, {1, 1}};
  // Both sheets move by 2 rows, so they ask for the same drawing and it is written a single time.
  const Saved alike = write_back(pkg, [&](model::WorkbookModel& m) {
    move(m.sheets[0].charts[0], 2);
    move(m.sheets[1].charts[0], 2);
  }, origins);
  ASSERT_TRUE(alike.result.has_value());
  ASSERT_EQ(alike.written.size(), 1u);
  EXPECT_EQ(alike.written[0].first, "xl/drawings/drawing1.xml");
  // Sheet1 is left where it was and still counts as a disagreement: an unmoved anchor is a claim
  // on the part like a moved one.
  const Saved apart = write_back(pkg, [&](model::WorkbookModel& m) { move(m.sheets[1].charts[0], 2); }, origins);
  ASSERT_FALSE(apart.result.has_value());
  EXPECT_EQ(apart.result.error().payload,
            "xl/drawings/drawing1.xml is anchored by both sheet Sheet1 and sheet Two, which no longer agree on what "
            "it holds, and one part cannot carry both");
  // The anchors agree here and only the second sheet's values reference differs, so the refusal
  // names the chart part instead of the drawing.
  const Saved charts_apart = write_back(pkg, [&](model::WorkbookModel& m) {
    m.sheets[1].charts[0].refs[1].formula = "Sheet1!$B$2:$B$4";
  }, origins);
  ASSERT_FALSE(charts_apart.result.has_value());
  EXPECT_EQ(charts_apart.result.error().payload,
            "xl/charts/chart1.xml is anchored by both sheet Sheet1 and sheet Two, which no longer agree on what it "
            "holds, and one part cannot carry both");
}

}  // namespace chart_write_back_test
}  // namespace cmx::writer
