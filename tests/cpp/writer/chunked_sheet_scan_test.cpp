// A streamed sheetData's first read in chunks side by side: the same shape,
// formula cells and row index as one read in order, or none when a chunk
// cannot stand alone; and the patch written from it the same bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "source_fixture.h"
#include "writer/chunked_sheet_scan.h"
#include "writer/source_rewrites.h"
#include "writer/touched_rows.h"

namespace cmx::writer {
namespace {

// Builds sheetData text, reads it once in order and once in chunks from a source that hands out at
// most seven bytes a call, and compares the scans and row indexes field by field. Where chunks
// cannot stand for the whole read, the chunked scan must give none. A second test goes on to the
// patch, comparing the streamed output with one made from the full text. A source only moves
// forward and cannot be rewound, so each reading needs a new one.
class SevenBytesAtATime final : public ByteSource {
 public:
  explicit SevenBytesAtATime(std::string text) : text_(std::move(text)) {}
  size_t read(char* out, size_t max) override {
    // Odd lengths, so that chunks never line up with reads.
    const size_t take = std::min({max, size_t{7}, text_.size() - at_});
    // At the end `take` is 0 and the position equals the size, which std::string::copy still
    // accepts. The read then returns 0.
    text_.copy(out, take, at_);
    at_ += take;
    return take;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Rows `from` to `to`, both included, with A holding the row number and C a boolean; B is left out
// though the spans cover it. `between` follows each row, the last one too. A one-digit row takes
// 79 bytes without it, which is what the chunk sizes below are to be measured against.
std::string numbered_rows(uint32_t from, uint32_t to, const std::string& between = "") {
  std::string out;
  for (uint32_t row = from; row <= to; ++row) {
    const std::string r = std::to_string(row);
    out += "<row r=\"" + r + "\" spans=\"1:3\"><c r=\"A" + r + "\"><v>" + r + "</v></c><c r=\"C" + r +
           "\" t=\"b\"><v>1</v></c></row>" + between;
  }
  return out;
}

// Compares offsets as well as contents: a chunk sees only its own bytes, so its positions must
// come out counted as in the whole read.
void expect_same_scan(const Scan& chunked, const Scan& whole) {
  EXPECT_EQ(chunked.prefix_end, whole.prefix_end);
  EXPECT_EQ(chunked.tail_end, whole.tail_end);
  EXPECT_EQ(chunked.suffix_from, whole.suffix_from);
  EXPECT_EQ(chunked.rows_start, whole.rows_start);
  EXPECT_EQ(chunked.rows_end, whole.rows_end);
  // Fatal, because the loop indexes both lists by the same position. It leaves only this helper;
  // the calling test goes on.
  ASSERT_EQ(chunked.formulas.size(), whole.formulas.size());
  for (size_t at = 0; at < whole.formulas.size(); ++at) {
    const SourceFormula& a = chunked.formulas[at];
    const SourceFormula& b = whole.formulas[at];
    EXPECT_EQ(std::tie(a.v_start, a.v_end, a.f_end, a.row, a.col), std::tie(b.v_start, b.v_end, b.f_end, b.row, b.col));
    EXPECT_EQ(std::tie(a.attributes.kind, a.attributes.si, a.attributes.tag_start, a.attributes.tag_end),
              std::tie(b.attributes.kind, b.attributes.si, b.attributes.tag_start, b.attributes.tag_end));
    EXPECT_EQ(a.attributes.ref, b.attributes.ref);
  }
}

// Holds the chunked index to the one built in order, including the running formula counts and gap
// starts, which depend on rows that may have been read in an earlier chunk.
void expect_same_index(const RowIndex& chunked, const RowIndex& whole) {
  EXPECT_EQ(chunked.fresh, whole.fresh);
  ASSERT_EQ(chunked.rows.size(), whole.rows.size());
  for (size_t at = 0; at < whole.rows.size(); ++at) {
    const RowIndex::Row& a = chunked.rows[at];
    const RowIndex::Row& b = whole.rows[at];
    EXPECT_EQ(std::tie(a.row, a.formulas_before, a.formula_cells, a.patch, a.gap_start, a.start, a.end),
              std::tie(b.row, b.formulas_before, b.formula_cells, b.patch, b.gap_start, b.start, b.end))
        << "index row " << at;
  }
}

TEST(ChunkedSheetScan, SameAsOneReadInOrderOrNone) {
  // The group's first cell carries the formula and range; B41 and B42 carry only si="0". The three
  // sit in separate rows, so a cut between rows can fall inside the group.
  const std::string shared = "<c r=\"B40\"><f t=\"shared\" ref=\"B40:B42\" si=\"0\">A40*2</f><v>80</v></c>";
  struct Case {
    const char* name;
    std::string element;
    bool in_chunks;  // whether the chunks can stand for the read
  };
  // The cases marked false are ones where a piece cannot be judged alone. The comment case holds
  // the text of a row's end that is not one, and in the last case each run of rows is in order by
  // itself but the second starts below the first.
  const std::vector<Case> cases = {
      {"plain rows", "<sheetData>" + numbered_rows(1, 120) + "</sheetData>", true},
      {"white space between rows", "<sheetData>\n " + numbered_rows(1, 60, std::string(300, ' ')) + "\n</sheetData>", true},
      {"formulas and a shared group",
       "<sheetData>" + numbered_rows(1, 39) + "<row r=\"40\">" + shared + "</row><row r=\"41\"><c r=\"B41\"><f t=\"shared\" si=\"0\"/>"
           "<v>82</v></c></row><row r=\"42\"><c r=\"B42\"><f t=\"shared\" si=\"0\"/><v>84</v></c></row>" +
           numbered_rows(43, 90) + "</sheetData>",
       true},
      {"references with $ signs and spans run past",
       "<sheetData>" + numbered_rows(1, 30) + "<row r=\"31\"><c r=\"$A$31\"><v>1</v></c></row><row r=\"32\" spans=\"2:2\">"
           "<c r=\"A32\"><v>1</v></c></row>" + numbered_rows(33, 80) + "</sheetData>",
       true},
      {"gaps in the rows", "<sheetData>" + numbered_rows(1, 20) + numbered_rows(50, 70) + numbered_rows(200, 240) + "</sheetData>", true},
      {"a comment", "<sheetData>" + numbered_rows(1, 40) + "<!-- </row> -->" + numbered_rows(41, 80) + "</sheetData>", false},
      {"cols inside a cell",
       "<sheetData>" + numbered_rows(1, 40) + "<row r=\"41\"><c r=\"A41\"><cols/></c></row>" + numbered_rows(42, 80) + "</sheetData>",
       false},
      {"a prefix", "<x:sheetData xmlns:x=\"u\"><x:row r=\"1\"/></x:sheetData>", false},
      {"not closed", "<sheetData>" + numbered_rows(1, 80), false},
      {"rows out of order", "<sheetData>" + numbered_rows(40, 80) + numbered_rows(1, 39) + "</sheetData>", false},
  };
  // Touched rows among the source's, between them and past them.
  const std::vector<uint32_t> touched = {0, 9, 24, 30, 44, 100, 150, 400};
  // Touched rows count from zero, so in the case with gaps 24, 30 and 44 are rows 25, 31 and 45,
  // between source rows 20 and 50; 100 and 150 fall in the gap before row 200, and 400 lies past
  // the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WholeEvents events(c.element);
    RowIndexer indexer(touched);
    auto whole = scan_sheet_data(events, indexer);
    // finish() consumes the indexer, so it can come only after the scan has fed it every row.
    const RowIndex whole_index = std::move(indexer).finish();
    // 150 bytes is less than two plain rows, and less than the 300 spaces that follow each row in
    // the white space case; 700 is about eight rows.
    for (const size_t chunk_bytes : {size_t{150}, size_t{700}}) {
      SCOPED_TRACE(chunk_bytes);
      SevenBytesAtATime source(c.element);
      const std::optional<IndexedScan> chunked = scan_in_chunks(source, touched, {chunk_bytes, 3});
      ASSERT_EQ(chunked.has_value(), c.in_chunks);
      if (!chunked) continue;
      // Two layers to check before **whole: the scan may fail, or succeed without a result.
      ASSERT_TRUE(whole.has_value() && whole->has_value());
      expect_same_scan(chunked->scan, **whole);
      expect_same_index(chunked->index, whole_index);
    }
  }
}

// A one-cell edit's patch of a sheet read in chunks on several threads is
// the patch of every row read in order, new rows and formulas included.
TEST(ChunkedSheetScan, PatchIsThePatchOfEveryRow) {
  // A gap is left from row 52 to row 59, so that one of the edits has no source row to land in.
  const std::string element = "<sheetData>" + numbered_rows(1, 50) +
                              "<row r=\"51\"><c r=\"A51\"><f>A1+1</f><v>2</v></c></row>" + numbered_rows(60, 120) +
                              "</sheetData>";
  const reader::OpenedPackage opened = testing::open_sheet(element);
  model::WorkbookModel model = opened.model;
  // Key {30, 0} is A31, whose 31 is replaced in an existing row. Key {54, 1} is B55, in the gap,
  // so the patch has to add a row between 51 and 60.
  model.sheets.at(0).cells[{30, 0}] = {model::CellValue::number(4242), {}, {}};
  model.sheets.at(0).cells[{54, 1}] = {model::CellValue::number(7), {}, {}};
  const model::SheetMoveMap moves = model::identity_move_map();
  const TextLookup lookup = build_text_lookup(model.shared_strings);
  const CellStringIndexMap strings;
  const SheetPatchContext context{&model.sheets[0], &opened.source.base_model.sheets.at(0), &moves, &model,
                                  &lookup, &strings, nullptr, nullptr, true};
  // The reference result, made from the full text at once. It must exist in both layers, since it
  // is dereferenced twice below.
  const auto every = patch_sheet_data(context, element, true);
  ASSERT_TRUE(every.has_value() && every->has_value());
  const std::optional<std::vector<uint32_t>> touched = rows_a_patch_touches(context);
  ASSERT_TRUE(touched.has_value());
  const std::string before = "<worksheet>";
  const std::string part = before + element + "</worksheet>";
  // 64 bytes is shorter than a single plain row. The second number varies so that the bytes
  // written are shown not to depend on it.
  for (const ChunkedScanOptions chunks : {ChunkedScanOptions{64, 3}, ChunkedScanOptions{64, 1}}) {
    // Each call of the factory returns a new source at byte 0, with its own copy of the part. The
    // range given starts after the 11 bytes of the opening worksheet tag and covers the sheetData
    // element alone.
    const StreamedSheetData data = StreamedSheetData::read([part] { return std::make_unique<SevenBytesAtATime>(part); },
                                                           {before.size(), element.size()}, "xl/worksheets/sheet1.xml",
                                                           16, touched, chunks);
    // An error counts as not followable here, and stops the test before anything is written.
    ASSERT_TRUE(data.followable().value_or(false));
    testing::StringSink sink;
    ASSERT_TRUE(data.write(context, sink).has_value());
    // Byte for byte, so untouched rows must come through exactly as they stood in the source.
    EXPECT_EQ(sink.text, **every);
  }
}

}  // namespace
}  // namespace cmx::writer
