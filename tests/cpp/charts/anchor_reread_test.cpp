// Reading a drawing anchor back after an edit: only the changed numbers patched, refusals append nothing.
#include "charts/anchor_reread.h"

#include <gtest/gtest.h>

#include "charts/drawing.h"
#include "test_util.h"
#include "xml/part_decoding.h"

namespace cmx::charts {
namespace anchor_reread_test {

// The root start tag also serves as a measure: apply() cuts exactly this many characters from the
// front of the patched text to get back to the body.
constexpr std::string_view kOpen =
    R"(<xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing">)";

// Keeps the text, its tree and a pointer into that tree together. The element is usable only as
// long as the tree it points into, and the edits made from it are applied to the text in part.
struct Marker {
  xml::DecodedPart part;
  xml::XmlTree tree;
  const xml::XmlElement* element = nullptr;
};

// The first element child of the root of `<xdr:wsDr>` + body.
Marker parse_marker(const std::string& body) {
  Marker m;
  m.part = xml::DecodedPart{std::string(kOpen) + body + "</xdr:wsDr>"};
  auto tree = xml::parse_xml_tree(m.part.text, xml::STANDARD_ELEMENT_BUDGET);
  EXPECT_TRUE(tree.has_value()) << m.part.text;
  // On a parse failure element stays null, which the callers check with ASSERT_NE before using it.
  if (!tree) return m;
  // The tree is moved into the marker before the search below, so that element points into the
  // marker's own tree and not into the local result.
  m.tree = std::move(*tree);
  for (const xml::XmlNode& node : m.tree.root.children) {
    // Nodes that are not elements, such as text, return null here and are skipped.
    if (node.element() != nullptr) {
      m.element = node.element();
      break;
    }
  }
  return m;
}

// Takes the edits by value, so the sort does not reorder the caller's list. The result starts
// after the root's start tag but still ends with </xdr:wsDr>; callers either add that tag to what
// they expect or cut it off.
std::string apply(const Marker& m, std::vector<xml::SpanEdit> edits) {
  // Edits may be collected in a different order from their place in the text, so they are put in
  // order of start before the rewrite.
  sort_span_edits(edits);
  auto bytes = xml::apply_span_rewrites(m.part, edits);
  EXPECT_TRUE(bytes.has_value());
  return bytes.has_value() ? std::string(*bytes).substr(kOpen.size()) : std::string();
}

TEST(AnchorReread, PatchesOnlyTheNumbersThatChanged) {
  const std::string full =
      "<xdr:from>\n  <xdr:col>2</xdr:col><xdr:colOff>0</xdr:colOff>\n  <xdr:row> 5 </xdr:row>"
      "<xdr:rowOff>0</xdr:rowOff></xdr:from>";
  struct Case {
    const char* name;
    std::string marker;
    // Given as column, column offset, row, row offset: {2, 9525, 6, -9525} is column 2 plus 9525
    // and row 6 minus 9525.
    model::AnchorCell cell;
    // One edit for each number patched in place, but a single edit for a marker that is rebuilt,
    // however many of its numbers change. The rebuilt case with column offset, row and row offset
    // all changed still counts 1.
    size_t edits;
    std::string expected;  // the body after the edits
  };
  // Numbers are compared by value, not by spelling: " 5 " and "+5" both equal 5 and are left as
  // written. Once a number does change, its whole text is replaced, so " 5 " becomes "8" without
  // the spaces. A missing offset reads as 0; it forces a rebuild only when the new offset is not
  // 0, and the rebuilt marker then has all four children and the element prefix of the original,
  // or none.
  const std::vector<Case> cases = {
      {"already equal", full, {2, 0, 5, 0}, 0, full},
      {"three rows down", full, {2, 0, 8, 0}, 1,
       "<xdr:from>\n  <xdr:col>2</xdr:col><xdr:colOff>0</xdr:colOff>\n  <xdr:row>8</xdr:row>"
       "<xdr:rowOff>0</xdr:rowOff></xdr:from>"},
      {"plus sign reads as the number", "<xdr:from><xdr:col>2</xdr:col><xdr:row>+5</xdr:row></xdr:from>",
       {2, 0, 5, 0}, 0, "<xdr:from><xdr:col>2</xdr:col><xdr:row>+5</xdr:row></xdr:from>"},
      {"missing offset that stays 0", "<xdr:from><xdr:col>2</xdr:col><xdr:row>5</xdr:row></xdr:from>", {2, 0, 5, 0}, 0,
       "<xdr:from><xdr:col>2</xdr:col><xdr:row>5</xdr:row></xdr:from>"},
      {"missing offset that changes rebuilds the marker",
       "<xdr:from><xdr:col>2</xdr:col><xdr:row>5</xdr:row></xdr:from>", {2, 9525, 6, -9525}, 1,
       "<xdr:from><xdr:col>2</xdr:col><xdr:colOff>9525</xdr:colOff><xdr:row>6</xdr:row>"
       "<xdr:rowOff>-9525</xdr:rowOff></xdr:from>"},
      {"no prefix, no prefix when rebuilt", "<from><col>1</col><row>1</row></from>", {1, 7, 1, 0}, 1,
       "<from><col>1</col><colOff>7</colOff><row>1</row><rowOff>0</rowOff></from>"},
      {"column and offset", full, {3, -12, 5, 0}, 2,
       "<xdr:from>\n  <xdr:col>3</xdr:col><xdr:colOff>-12</xdr:colOff>\n  <xdr:row> 5 </xdr:row>"
       "<xdr:rowOff>0</xdr:rowOff></xdr:from>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Marker m = parse_marker(c.marker);
    ASSERT_NE(m.element, nullptr);
    std::vector<xml::SpanEdit> edits;
    ASSERT_TRUE(reread_chart_anchors(m.element, c.cell, edits).has_value());
    EXPECT_EQ(edits.size(), c.edits);
    EXPECT_EQ(apply(m, edits), c.expected + "</xdr:wsDr>");
    // What the edits make reads back as the new marker.
    const Marker after = parse_marker(c.expected);
    ASSERT_NE(after.element, nullptr);
    // A second pass with the same target must find nothing left to change. This also catches an
    // edit that writes a number the reader would understand differently.
    std::vector<xml::SpanEdit> none;
    ASSERT_TRUE(reread_chart_anchors(after.element, c.cell, none).has_value());
    EXPECT_TRUE(none.empty());
  }
}

// A marker that cannot be read gives an error naming the child at fault, and the caller's list of
// edits is left as it was.
TEST(AnchorReread, RefusesWithoutAppending) {
  struct Case {
    const char* name;
    std::string marker;
    model::AnchorCell cell;
    SpreadsheetParseError error;
  };
  // The overflow value is one more than the largest signed 64-bit integer, 9223372036854775807.
  // That marker has no row either, yet the error names colOff. A self-closing marker is a
  // different kind of error from a bad number: it is an edit that is not supported, not malformed
  // input.
  const std::vector<Case> cases = {
      {"not a number", "<xdr:from><xdr:col>x</xdr:col><xdr:row>1</xdr:row></xdr:from>", {1, 0, 1, 0},
       SpreadsheetParseError::malformed("invalid chart anchor col")},
      {"sign alone", "<xdr:from><xdr:col>1</xdr:col><xdr:row>-</xdr:row></xdr:from>", {1, 0, 1, 0},
       SpreadsheetParseError::malformed("invalid chart anchor row")},
      {"overflow", "<xdr:from><xdr:col>1</xdr:col><xdr:colOff>9223372036854775808</xdr:colOff></xdr:from>",
       {1, 0, 1, 0}, SpreadsheetParseError::malformed("invalid chart anchor colOff")},
      {"self-closing child", "<xdr:from><xdr:col>1</xdr:col><xdr:row/></xdr:from>", {1, 0, 2, 0},
       SpreadsheetParseError::malformed("invalid chart anchor row")},
      {"self-closing marker", "<xdr:from/>", {1, 0, 0, 0},
       SpreadsheetParseError::unsupported_edit("a self-closing chart anchor cannot be moved")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Marker m = parse_marker(c.marker);
    ASSERT_NE(m.element, nullptr);
    // The list starts with one unrelated edit, so the size check below proves that a refusal adds
    // nothing to edits already collected for the same part.
    std::vector<xml::SpanEdit> edits = {xml::SpanEdit{0, 0, xml::RawMarkup{"kept"}}};
    const auto result = reread_chart_anchors(m.element, c.cell, edits);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(edits.size(), 1u);
  }
  std::vector<xml::SpanEdit> edits;
  // A null marker counts as success with no edits, so a caller need not treat an absent marker as
  // an error.
  EXPECT_TRUE(reread_chart_anchors(nullptr, model::AnchorCell{4, 0, 4, 0}, edits).has_value());
  EXPECT_TRUE(edits.empty());
}

// Two edits with the same start must keep the order in which they were added, because that order
// decides how their texts follow each other in the output.
TEST(AnchorReread, SortKeepsEqualStartsInOrder) {
  // The starts are 9, 2, 9, 2 with texts c, a, d, b. Sorting by start gives a, b, c, d; a sort
  // that is not stable could give "badc" instead.
  std::vector<xml::SpanEdit> edits = {{9, 9, xml::RawMarkup{"c"}},
                                      {2, 2, xml::RawMarkup{"a"}},
                                      {9, 9, xml::RawMarkup{"d"}},
                                      {2, 2, xml::RawMarkup{"b"}}};
  sort_span_edits(edits);
  std::string order;
  for (const xml::SpanEdit& edit : edits) order += std::get<xml::RawMarkup>(edit.replacement).text;
  EXPECT_EQ(order, "abcd");
}

// A two-cell anchor moved by three rows: after both markers are patched the
// drawing reads back as the moved anchor.
TEST(AnchorReread, MovedTwoCellAnchorReadsBack) {
  const std::string body =
      "<xdr:twoCellAnchor><xdr:from><xdr:col>1</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>2</xdr:row>"
      "<xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>6</xdr:col><xdr:colOff>0</xdr:colOff>"
      "<xdr:row>12</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to><xdr:clientData/></xdr:twoCellAnchor>";
  const Marker m = parse_marker(body);
  ASSERT_NE(m.element, nullptr);
  // Both rows go up by three, 2 to 5 and 12 to 15, with columns and offsets unchanged. The drawing
  // has no edit mode attribute, so the comparison at the end also shows that its absence reads as
  // TwoCell.
  model::TwoCellAnchor moved{model::ChartAnchorEditMode::TwoCell, {1, 0, 5, 0}, {6, 0, 15, 0}};
  // Both markers add to one list and the text is rewritten once. Their edits refer to the
  // unpatched text, so applying the first marker's edits on their own could shift the positions of
  // the second's.
  std::vector<xml::SpanEdit> edits;
  ASSERT_TRUE(reread_chart_anchors(xml::find_child_element(m.element->children, "from"), moved.from, edits));
  ASSERT_TRUE(reread_chart_anchors(xml::find_child_element(m.element->children, "to"), moved.to, edits));
  std::string patched = apply(m, edits);
  // parse_marker adds the closing root tag itself, so the one left by apply() has to go first.
  patched.resize(patched.size() - std::string_view("</xdr:wsDr>").size());
  const Marker after = parse_marker(patched);
  ASSERT_NE(after.element, nullptr);
  const auto anchor = read_chart_anchor(*after.element);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(*anchor, model::ChartAnchor(moved));
}

}  // namespace anchor_reread_test
}  // namespace cmx::charts
