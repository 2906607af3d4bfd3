// A worksheet read through a window gives what the whole part gives: the
// model, the side records and every refusal, over every reader fixture and
// windows from one byte up; and the bytes it keeps template the part as the
// whole part does.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "reader/worksheet.h"
#include "reader_test_util.h"
#include "worksheet_compare.h"
#include "xml/part_template.h"

namespace cmx::reader {
namespace worksheet_window_test {

using testing::ChunkSource;
using testing::describe;
using testing::expect_same;
using testing::fixture;
using testing::fixture_names;
using testing::Read;

// The part read through a window of `window` bytes, fed in chunks of a few.
Read read_windowed(std::string_view bytes, size_t window, const std::vector<SharedString>& strings,
                   const opc::RelationshipMap& rels) {
  // The chunk length follows the window and stays between 1 and 13 bytes: a window of 1 is fed 2
  // bytes at a time, 64 is fed 13 and 5000 is fed 9, so chunk ends rarely line up with window
  // ends.
  ChunkSource source(bytes, 1 + window % 13);
  Read windowed;
  windowed.sheet =
      read_worksheet("S", source, strings, rels, windowed.string_cells, windowed.dimensions, windowed.notes, window);
  return windowed;
}

TEST(WorksheetWindow, EveryFixtureReadsAsFromTheWholePart) {
  const std::vector<SharedString> strings = {SharedString("zero"), SharedString("one"), SharedString("two")};
  opc::RelationshipMap rels;
  rels["rId1"] = {"https://example.com/", "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink",
                  true};
  // Counts the fixture and window pairs that reach the last template comparison, since the loop
  // below leaves early on several paths.
  size_t templated = 0;
  for (const std::string& name : fixture_names()) {
    SCOPED_TRACE(name);
    const std::string bytes = fixture(name);
    Read whole;
    whole.sheet = read_worksheet("S", bytes, strings, rels, whole.string_cells, whole.dimensions, whole.notes);
    for (const size_t window : {size_t{1}, size_t{7}, size_t{64}, size_t{5000}, xml::kStreamWindow}) {
      SCOPED_TRACE(window);
      const Read windowed = read_windowed(bytes, window, strings, rels);
      expect_same(whole, windowed);
      // A refused part, or a read that kept no bytes, has nothing to template; expect_same has
      // already compared the two reads by then.
      if (!windowed.sheet.has_value() || !windowed.dimensions.part_outside_cells) continue;
      // The kept bytes are the part without the cells, and template it.
      const std::string& kept = *windowed.dimensions.part_outside_cells;
      // The position of the cells comes from the whole read, so the windowed read is checked
      // against an independent answer. Without a span the cut is empty at 0, and the kept bytes
      // must then equal the entire part.
      const std::optional<xml::PartTextSpan> cells = whole.dimensions.sheet_data_content;
      const xml::CutPart cut{kept, cells ? cells->offset : 0, cells ? cells->size : 0};
      std::string rebuilt = kept;
      // Putting the cut bytes back at the cut must restore the part exactly, which shows that
      // nothing outside the cells was lost or changed.
      rebuilt.insert(cut.cut_at, bytes.substr(cut.cut_at, cut.cut_size));
      EXPECT_EQ(rebuilt, bytes);
      auto expected = xml::read_part_template(bytes, "sheetData", cells);
      auto made = xml::read_cut_part_template(cut, "sheetData");
      if (!expected.has_value()) {
        // Two levels of result: an empty `made` means the cut was declined, while a filled one may
        // hold a parse error. Where the whole part has no template, either declining or failing
        // with the same error is accepted, but never a template.
        EXPECT_TRUE(!made || (!made->has_value() && made->error() == expected.error()));
        continue;
      }
      ASSERT_TRUE(made.has_value());
      ASSERT_TRUE(made->has_value());
      EXPECT_TRUE(**made == *expected);
      ++templated;
    }
  }
  // Keeps the test from passing on early exits alone. A fixture adds at most five, one for each
  // window, so more than 100 needs at least 21 fixtures templated.
  EXPECT_GT(templated, 100u);
}

TEST(WorksheetWindow, ACutElsewhereThanTheCellsIsNotTemplated) {
  const std::string part = "<worksheet><cols/><sheetData><row r=\"1\"/></sheetData><merges/></worksheet>";
  // The cut runs from just after the opening sheetData tag to just before its closing tag: offset
  // 29 and 12 bytes here, leaving the two tags side by side in `kept`.
  const size_t content = part.find("<row");
  const size_t size = part.find("</sheetData>") - content;
  std::string kept = part;
  kept.erase(content, size);
  auto made = xml::read_cut_part_template(xml::CutPart{kept, content, size}, "sheetData");
  ASSERT_TRUE(made.has_value() && made->has_value());
  EXPECT_TRUE(**made == *xml::read_part_template(part, "sheetData", xml::PartTextSpan{content, size}));
  // The same bytes said to be cut one byte off, or inside another child.
  EXPECT_FALSE(xml::read_cut_part_template(xml::CutPart{kept, content + 1, size}, "sheetData").has_value());
  std::string other = part;
  // Removes the four letters of `cols`, leaving `</>` in its place while the cells stay where they
  // were.
  other.erase(part.find("<cols/>") + 1, 4);
  EXPECT_FALSE(xml::read_cut_part_template(xml::CutPart{other, part.find("<cols/>") + 1, 4}, "sheetData").has_value());
}

TEST(WorksheetWindow, LongWhiteSpaceReadsAsWholeAndBetweenTheChildrenIsNotKept) {
  // Three times the length from which white space is handed on in pieces, so each run is well past
  // that threshold.
  const std::string blank(3 * xml::PartStream::kBlankPieceFrom, ' ');
  const std::string part = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + blank +
                           "<dimension ref=\"A1\"/>" + blank + "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c>" +
                           // Inline strings whose white space comes in pieces read as whole.
                           "<c r=\"B1\" t=\"inlineStr\"><is>" + blank + "<t>x</t>" + blank + "</is></c>" +
                           "<c r=\"C1\" t=\"inlineStr\"><is>" + blank + "mixed</is></c></row></sheetData>" + blank + "<sheetProtection sheet=\"1\"/>" + blank + "</worksheet>";
  const std::vector<SharedString> strings;
  const opc::RelationshipMap rels;
  Read whole;
  whole.sheet = read_worksheet("S", part, strings, rels, whole.string_cells, whole.dimensions, whole.notes);
  ASSERT_TRUE(whole.sheet.has_value());
  const std::optional<xml::PartTextSpan> cells = whole.dimensions.sheet_data_content;
  ASSERT_TRUE(cells.has_value());
  auto expected = xml::read_part_template(part, "sheetData", cells);
  ASSERT_TRUE(expected.has_value());
  for (const size_t window : {size_t{64}, size_t{5000}}) {
    SCOPED_TRACE(window);
    const Read windowed = read_windowed(part, window, strings, rels);
    expect_same(whole, windowed);
    ASSERT_TRUE(windowed.dimensions.part_outside_cells.has_value());
    const std::string& kept = *windowed.dimensions.part_outside_cells;
    // Four blank runs lie outside the cells, and more than three runs' worth must be gone; a short
    // remainder of a run may stay.
    EXPECT_LT(kept.size(), part.size() - cells->size - 3 * blank.size());
    // Every byte is accounted for: kept, dropped as blank, or inside the cells.
    EXPECT_EQ(kept.size() + windowed.dimensions.blank_dropped, part.size() - cells->size);
    // The offset counts bytes of the whole part, but `kept` has already lost blanks ahead of the
    // cells, so the cut moves back by that many. With an offset of 1000 and 600 dropped before it,
    // the cut would be at 400.
    const xml::CutPart cut{kept, cells->offset - windowed.dimensions.blank_dropped_before_cells, cells->size};
    auto made = xml::read_cut_part_template(cut, "sheetData");
    ASSERT_TRUE(made.has_value() && made->has_value());
    // The counts must match before the loop indexes both lists by the same position.
    ASSERT_EQ((*made)->children.size(), expected->children.size());
    for (size_t i = 0; i < expected->children.size(); ++i) {
      EXPECT_EQ((*made)->children[i].name, expected->children[i].name);
      EXPECT_EQ((*made)->children[i].text, expected->children[i].text);
      EXPECT_EQ((*made)->children[i].namespace_, expected->children[i].namespace_);
    }
    EXPECT_EQ((*made)->head, expected->head);
    EXPECT_EQ((*made)->root_namespace, expected->root_namespace);
  }
}

}  // namespace worksheet_window_test
}  // namespace cmx::reader
