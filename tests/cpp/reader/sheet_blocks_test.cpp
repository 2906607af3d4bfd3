// A sheet's rows read in blocks on several threads give what one pass over
// the part gives: the model, the side records, the bytes kept for the
// template and the first failure, over every reader fixture, random sheets
// and markup that a cut by bytes alone would misread, with blocks small
// enough that every few rows start one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../corpus_files.h"
#include "opc/package_archive.h"
#include "package_builder.h"
#include "reader/sheet_blocks.h"
#include "reader/source_package.h"
#include "reader/worksheet.h"
#include "reader_test_util.h"
#include "worksheet_compare.h"

namespace cmx::reader {
namespace sheet_blocks_test {

using testing::ChunkSource;
using testing::expect_same;
using testing::fixture;
using testing::fixture_names;
using testing::Read;

const std::vector<SharedString>& strings() {
  static const std::vector<SharedString> table = {SharedString("zero"), SharedString("one"), SharedString("two")};
  return table;
}

const opc::RelationshipMap& rels() {
  static const opc::RelationshipMap map = [] {
    opc::RelationshipMap made;
    made["rId1"] = {"https://example.com/",
                    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink", true};
    return made;
  }();
  return map;
}

struct Reads {
  Read one_pass;
  Read one_pass_windowed;
};

Reads read_in_one_pass(const std::string& bytes) {
  Reads reads;
  Read& whole = reads.one_pass;
  whole.sheet = read_worksheet("S", bytes, strings(), rels(), whole.string_cells, whole.dimensions, whole.notes);
  ChunkSource source(bytes, 5);
  Read& windowed = reads.one_pass_windowed;
  windowed.sheet = read_worksheet("S", source, strings(), rels(), windowed.string_cells, windowed.dimensions,
                                  windowed.notes, 64);
  return reads;
}

// Reads `bytes` in blocks, whole and through a window; compares each read
// that the blocks could make with one pass and counts them.
size_t expect_blocks_read_as_one_pass(const std::string& bytes, const Reads& reads, RowBlocks blocks) {
  size_t made = 0;
  Read whole;
  auto read = read_worksheet_in_blocks("S", bytes, strings(), rels(), whole.string_cells, whole.dimensions,
                                       whole.notes, blocks);
  if (read) {
    whole.sheet = std::move(*read);
    expect_same(reads.one_pass, whole);
    ++made;
  }
  ChunkSource source(bytes, 3);
  Read windowed;
  read = read_worksheet_in_blocks("S", source, strings(), rels(), windowed.string_cells, windowed.dimensions,
                                  windowed.notes, blocks, 64);
  if (read) {
    windowed.sheet = std::move(*read);
    expect_same(reads.one_pass_windowed, windowed);
    const SourceDimensions& expected = reads.one_pass_windowed.dimensions;
    EXPECT_EQ(expected.part_outside_cells, windowed.dimensions.part_outside_cells);
    EXPECT_EQ(expected.blank_dropped, windowed.dimensions.blank_dropped);
    EXPECT_EQ(expected.blank_dropped_before_cells, windowed.dimensions.blank_dropped_before_cells);
    ++made;
  }
  return made;
}

TEST(SheetBlocks, EveryFixtureReadsAsInOnePass) {
  size_t reads = 0;
  size_t made = 0;
  for (const std::string& name : fixture_names()) {
    SCOPED_TRACE(name);
    const std::string bytes = fixture(name);
    const Reads one = read_in_one_pass(bytes);
    for (const size_t block : {size_t{1}, size_t{9}, size_t{40}, size_t{300}}) {
      for (const unsigned threads : {2u, 4u}) {
        SCOPED_TRACE(block * 10 + threads);
        made += expect_blocks_read_as_one_pass(bytes, one, RowBlocks{threads, block});
        reads += 2;
      }
    }
  }
  // Most fixtures cut cleanly; those that do not are read in one pass.
  EXPECT_GT(made, reads / 2);
}

// A random sheet: rows with and without indexes, cells of every kind with
// and without references, shared formulas whose dependents lie many rows
// below their master (and one overridden by a plain formula), row heights
// and formats, and elements that stand among the rows.
std::string random_sheet(std::mt19937& random, bool row_indexes_only) {
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::string out = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  const int rows = 20 + pick(150);
  int row = 0;
  int groups = 0;
  for (int r = 0; r < rows; ++r) {
    row += 1 + pick(3);
    const std::string index = std::to_string(row);
    const bool stated = row_indexes_only || r == 0 || pick(8) != 0;
    out += stated ? "<row r=\"" + index + "\"" : std::string("<row");
    if (!stated) row = 0;  // positions now follow the row before; cells carry their own
    if (pick(5) == 0) out += " ht=\"" + std::to_string(10 + pick(30)) + ".5\"";
    if (pick(9) == 0) out += " hidden=\"1\"";
    if (pick(9) == 0) out += " customFormat=\"1\" s=\"" + std::to_string(pick(4)) + "\"";
    out += ">";
    const int cells = pick(7);
    for (int c = 0; c < cells; ++c) {
      const bool ref = stated && pick(4) != 0;
      const std::string at = std::string(1, static_cast<char>('A' + c)) + index;
      out += ref ? "<c r=\"" + at + "\"" : std::string("<c");
      switch (pick(9)) {
        case 0: out += "><v>" + std::to_string(pick(1000)) + ".5</v></c>"; break;
        case 1: out += " t=\"s\"><v>" + std::to_string(pick(3)) + "</v></c>"; break;
        case 2: out += " t=\"inlineStr\"><is><r><t>a</t></r><r><t>" + index + "</t></r></is></c>"; break;
        case 3: out += " t=\"b\"><v>1</v></c>"; break;
        case 4: out += " t=\"e\"><v>#N/A</v></c>"; break;
        case 5: out += " s=\"2\"/>"; break;
        case 6: out += "><f>A1+" + index + "</f></c>"; break;
        default:
          if (!ref) {
            out += "><v>1</v></c>";
          } else if (groups == 0 || pick(3) == 0) {
            // A master whose range reaches far below it.
            out += "><f t=\"shared\" ref=\"" + at + ":" + std::string(1, static_cast<char>('A' + c)) + "9999\" si=\"" +
                   std::to_string(groups++) + "\">" + "B1*2+$C$1</f><v>0</v></c>";
          } else {
            out += "><f t=\"shared\" si=\"" + std::to_string(pick(groups)) + "\"/><v>0</v></c>";
          }
      }
    }
    out += "</row>";
    if (pick(20) == 0) out += "<c><v>9</v></c>";  // a cell outside any row
    if (pick(25) == 0) out += "<mergeCell ref=\"A" + index + ":B" + index + "\"/>";
    if (pick(25) == 0) out += "<hyperlink ref=\"A" + index + "\" r:id=\"rId1\" xmlns:r=\"urn:r\"/>";
    if (pick(30) == 0) out += "<col min=\"3\" max=\"4\" width=\"9\" style=\"1\"/>";
    if (pick(30) == 0) out += "<pane state=\"frozen\" ySplit=\"" + index + "\"/>";
    if (pick(30) == 0) out += "<sheetFormatPr defaultRowHeight=\"" + std::to_string(pick(40)) + "\"/>";
    if (pick(6) == 0) out += "\n  ";
  }
  return out + "</sheetData><mergeCells><mergeCell ref=\"D1:E2\"/></mergeCells></worksheet>";
}

TEST(SheetBlocks, RandomSheetsReadAsInOnePass) {
  std::mt19937 random(98);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string bytes = random_sheet(random, round % 2 == 0);
    const Reads one = read_in_one_pass(bytes);
    for (const size_t block : {size_t{16}, size_t{200}, size_t{1000}}) {
      SCOPED_TRACE(block);
      // Blocks start only at rows with an index: every read is made.
      EXPECT_EQ(expect_blocks_read_as_one_pass(bytes, one, RowBlocks{3, block}), 2u);
    }
  }
}

// Markup that a cut by bytes could take for rows or for the end of the
// cells: a read in blocks either reads it as one pass does or leaves it to
// one pass.
TEST(SheetBlocks, MarkupThatLooksLikeRows) {
  const std::string open = "<worksheet xmlns=\"urn:m\"><sheetData>";
  const std::string close = "</sheetData><mergeCells><mergeCell ref=\"A1:B1\"/></mergeCells></worksheet>";
  auto rows = [](int first, int count) {
    std::string out;
    for (int r = first; r < first + count; ++r)
      out += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r) +
             "</v></c></row>";
    return out;
  };
  const std::vector<std::string> parts = {
      open + rows(1, 5) + "<!-- </row><row r=\"40\"><c r=\"A40\"><v>1</v></c></row> -->" + rows(6, 5) + close,
      open + rows(1, 5) + "<!-- </sheetData> -->" + rows(6, 5) + close,
      open + rows(1, 3) + "<row r=\"4\"><c r=\"A4\" t=\"str\"><v><![CDATA[</row><row r=\"7\"></sheetData>]]></v></c></row>" +
          rows(5, 5) + close,
      open + rows(1, 3) + "<?pi </row><row r=\"8\">?>" + rows(4, 6) + close,
      "<x:worksheet xmlns:x=\"urn:m\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c></x:row>"
      "<x:row r=\"2\"><x:c r=\"A2\"><x:v>2</x:v></x:c></x:row><x:row r=\"3\"><x:c r=\"A3\"><x:v>3</x:v></x:c></x:row>"
      "</x:sheetData></x:worksheet>",
      open + rows(1, 4) + "<row r=\"5\" xmlns:y=\"urn:y\"><c r=\"A5\"><v>5</v></c></row>" + rows(6, 4) + close,
      open + rows(1, 4) + "<row><c><v>5</v></c></row><row spans=\"r=1\"><c><v>6</v></c></row>" + rows(7, 4) + close,
      open + rows(1, 4) + "<rowBreaks/><rows r=\"1\"/>" + rows(5, 4) + close,
      open + "</sheetData><sheetData>" + rows(1, 4) + close,
      "<worksheet><sheetData/><row r=\"3\"/></worksheet>",
      open + rows(1, 4) + "<row r=\"5\"><c r=\"A5\"><v>x</v></c></row>" + rows(6, 4) + close,
      open + rows(1, 4) + "<row r=\"5\"><c r=\"A5\"><v>1</v></c>" + rows(6, 4) + close,
      open + rows(1, 4) + "<row r=\"0\"/>" + rows(6, 4) + close,
      open + rows(1, 6) + "</worksheet>",
      open + rows(1, 6),
  };
  for (const std::string& part : parts) {
    SCOPED_TRACE(part);
    const Reads one = read_in_one_pass(part);
    for (const size_t block : {size_t{1}, size_t{30}, size_t{70}}) expect_blocks_read_as_one_pass(part, one, RowBlocks{2, block});
  }
}

// The blocks a cutter makes of `part`'s rows, from the start tag of the
// cells on.
std::vector<std::string> cut_blocks(const std::string& part, size_t block) {
  xml::PartStream stream(part);
  while (true) {
    auto event = stream.next();
    if (!event.has_value()) {
      ADD_FAILURE() << "no cells to cut";
      return {};
    }
    if (*event == xml::XmlEvent::StartTag && stream.local_name() == "sheetData") break;
  }
  RowBlockCutter cutter(stream, block);
  std::vector<std::string> blocks;
  std::string bytes;
  while (cutter.next(bytes)) blocks.push_back(std::exchange(bytes, {}));
  return blocks;
}

// A long stretch between rows with no row start to cut at is cut where it
// stands: no block holds much more than kMaxBlockFactor times the block
// size, and the sheet still reads as one pass reads it (a cut inside white
// space reads cleanly, one inside a comment leaves the part to one pass).
TEST(SheetBlocks, LongStretchesWithoutRowsAreCut) {
  const std::string open = "<worksheet xmlns=\"urn:m\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>";
  const std::string close = "<row r=\"9\"><c r=\"A9\"><v>9</v></c></row></sheetData></worksheet>";
  const size_t block = 1000;
  struct Case {
    std::string_view label;
    std::string stretch;
    size_t reads_made;
  };
  const Case cases[] = {
      {"white space", std::string(300000, ' '), 2},
      {"white space and lines", std::string(150000, '\n') + std::string(150000, '\t'), 2},
      {"a comment", "<!--" + std::string(300000, 'x') + "-->", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string part = open + c.stretch + close;
    const Reads one = read_in_one_pass(part);
    EXPECT_EQ(expect_blocks_read_as_one_pass(part, one, RowBlocks{2, block}), c.reads_made);
    const std::vector<std::string> blocks = cut_blocks(part, block);
    for (size_t at = 0; at < blocks.size(); ++at) {
      EXPECT_LE(blocks[at].size(), block * kMaxBlockFactor + (size_t{64} << 10)) << at;
    }
    EXPECT_GT(blocks.size(), 2u);
  }
}

// A cut falls at the first row start at or past the block size, and the
// last block ends at the end tag of the cells, wherever those tags lie
// against the sixteen bytes the search takes at a time: rows and the white
// space after them one byte longer each put them at every offset, also from
// the row end tag before them.
TEST(SheetBlocks, CutsFallAtTheFirstRowPastTheBlockSize) {
  std::string content;
  for (int row = 1; row <= 120; ++row) {
    const std::string index = std::to_string(row);
    content += "<row r=\"" + index + "\"><c r=\"A" + index + "\"><v>" + std::string(1 + row % 19, '7') +
               "</v></c></row>" + std::string(row % 17, ' ');
  }
  const std::string part = "<worksheet><sheetData>" + content + "</sheetData></worksheet>";
  for (const size_t block : {size_t{1}, size_t{57}, size_t{300}}) {
    SCOPED_TRACE(block);
    size_t at = 0;
    for (const std::string& bytes : cut_blocks(part, block)) {
      size_t cut = content.find("<row ", at + block);
      if (cut == std::string::npos) cut = content.size();
      ASSERT_EQ(bytes, content.substr(at, cut - at)) << at;
      at = cut;
    }
    EXPECT_EQ(at, content.size());
  }
}

std::string outcome(const Result<OpenedPackage, SpreadsheetParseError>& opened) {
  return opened.has_value() ? "ok" : xml::parse_error_message(opened.error());
}

// Whole workbooks: what blocks refuse or cannot read is read in one pass,
// so every sheet and every failure is the one a read on one thread gives.
TEST(SheetBlocks, WorkbooksOpenAsOnOneThread) {
  auto sheet = [](const std::string& rows) {
    return "<worksheet xmlns=\"" + std::string(testing::kMainNs) + "\"><sheetData>" + rows +
           "</sheetData></worksheet>";
  };
  auto filler = [](int first, int count) {
    std::string out;
    for (int r = first; r < first + count; ++r) {
      const std::string at = std::to_string(r);
      out += "<row r=\"" + at + "\"><c r=\"A" + at + "\"><v>" + at + "</v></c><c r=\"B" + at +
             "\"><f t=\"shared\" si=\"0\"/><v>0</v></c></row>";
    }
    return out;
  };
  const std::string master = "<row r=\"1\"><c r=\"B1\"><f t=\"shared\" ref=\"B1:B500\" si=\"0\">A1*2</f></c></row>";
  const std::vector<std::string> cases = {
      // Shared formulas whose dependents lie blocks below the master.
      master + filler(2, 80),
      // The dependents before their master, and one overridden later.
      filler(2, 40) + "<row r=\"100\"><c r=\"B100\"><f t=\"shared\" ref=\"B2:B200\" si=\"0\">A1+1</f></c></row>" +
          "<row r=\"120\"><c r=\"B30\"><f>7</f></c></row>",
      // Failures in a late block, of the block itself and of the whole sheet.
      master + filler(2, 60) + "<row r=\"70\"><c r=\"C70\"><v>abc</v></c></row>",
      master + filler(2, 60) + "<row r=\"70\"><c r=\"C70\"><f t=\"shared\" ref=\"C70:C71\" si=\"0\">1</f></c></row>",
      master + filler(2, 60) + "<row r=\"70\"><c r=\"C70\"><f t=\"shared\" si=\"5\"/></c></row>",
      master + filler(2, 600),
      filler(2, 60),
      master + filler(2, 60) + "<row r=\"70\"><c r=\"C70\" t=\"s\"><v>9</v></c></row>" + filler(71, 5) +
          "<row r=\"80\"><c r=\"A80\"><v>bad</v></c></row>",
      master + filler(2, 30) + "<row><c><v>1</v></c></row><row><c><v>2</v></c></row>" + filler(40, 30),
  };
  for (const std::string& rows : cases) {
    SCOPED_TRACE(rows.substr(0, 200));
    testing::Package pkg = testing::Package::basic();
    pkg.set("xl/worksheets/sheet1.xml", sheet(rows));
    ReadOptions single;
    single.threads = 1;
    auto one = open_source_package(pkg.parts, single);
    for (const size_t block : {size_t{20}, size_t{400}}) {
      for (const unsigned threads : {2u, 5u}) {
        SCOPED_TRACE(block * 10 + threads);
        ReadOptions options;
        options.threads = threads;
        options.sheet_block_bytes = block;
        auto many = open_source_package(pkg.parts, options);
        ASSERT_EQ(outcome(one), outcome(many));
        if (!one.has_value()) continue;
        EXPECT_EQ(one->model.sheets, many->model.sheets);
        EXPECT_EQ(one->source.sheets[0].shared_string_cells, many->source.sheets[0].shared_string_cells);
        EXPECT_EQ(one->source.sheets[0].cell_notes.uncached_formula_cells,
                  many->source.sheets[0].cell_notes.uncached_formula_cells);
        EXPECT_TRUE(one->source.sheets[0].template_ == many->source.sheets[0].template_);
      }
    }
  }
}

// The corpus of real workbooks, every worksheet sealed and read through a
// window, its rows in blocks of a few hundred bytes: each opens as on one
// thread, or fails alike.
TEST(SheetBlocks, CorpusOpensAsOnOneThread) {
  const auto files = cmx::testing::corpus_sample(3);
  size_t compared = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const std::string bytes = cmx::testing::file_bytes(path);
    auto open = [&](const ReadOptions& options) -> Result<OpenedPackage, SpreadsheetParseError> {
      auto parts = opc::read_package_archive(bytes, opc::ArchiveOptions{.seal_worksheets_from = 1});
      if (!parts) return unexpected(SpreadsheetParseError::malformed("archive"));
      return open_source_package(std::move(*parts), options);
    };
    auto one = open(ReadOptions{.threads = 1, .lean = true, .stream_window = 4099});
    auto many = open(ReadOptions{.threads = 4, .lean = true, .stream_window = 4099, .sheet_block_bytes = 300});
    ASSERT_EQ(outcome(one), outcome(many));
    if (!one.has_value()) continue;
    EXPECT_EQ(one->model.sheets, many->model.sheets);
    ASSERT_EQ(one->source.sheets.size(), many->source.sheets.size());
    for (size_t i = 0; i < one->source.sheets.size(); ++i) {
      EXPECT_EQ(one->source.sheets[i].shared_string_cells, many->source.sheets[i].shared_string_cells);
      EXPECT_EQ(one->source.sheets[i].cell_notes.uncached_formula_cells,
                many->source.sheets[i].cell_notes.uncached_formula_cells);
      EXPECT_EQ(one->source.sheets[i].cell_notes.rich_inline_strings,
                many->source.sheets[i].cell_notes.rich_inline_strings);
      EXPECT_TRUE(one->source.sheets[i].template_ == many->source.sheets[i].template_);
    }
    ++compared;
  }
  if (!files.empty()) {
    EXPECT_GT(compared, files.size() / 2);
  }
}

}  // namespace sheet_blocks_test
}  // namespace cmx::reader
