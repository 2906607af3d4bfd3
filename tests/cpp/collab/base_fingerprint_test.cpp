// The base fingerprint: the stream of an empty sheet built by hand for every
// schema version, which model changes move the digest and which do not, and
// the bootstrap client id of a digest.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "collab/base_fingerprint.h"
#include "document_support.h"
#include "json/json.h"

namespace cmx::collab {
namespace {

// The stream's own encodings, written out independently of the library.
struct Bytes {
  std::string out;
  // Little-endian: the lowest byte goes first, so 1 becomes 01 followed by seven zero bytes.
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  // The byte length goes before the text, so neighbouring strings cannot run together: "ab" then
  // "c" differs from "a" then "bc".
  void prefixed(std::string_view s) {
    u64(s.size());
    out.append(s);
  }
};

// The smallest workbook the tests use: one named sheet and default values elsewhere.
model::WorkbookModel one_empty_sheet() {
  model::WorkbookModel workbook;
  workbook.sheets.emplace_back().name = "Sheet1";
  return workbook;
}

// Returns the error text in place of the digest when the call fails, so tests of failures and of
// digests can both compare plain strings. Both switches are on unless a test turns them off.
std::string fingerprint(const model::WorkbookModel& workbook, uint32_t version, bool names = true,
                        bool column_styles = true) {
  auto result = compute_base_fingerprint(workbook, version, names, column_styles);
  return result.has_value() ? result->text : result.error();
}

// Rebuilds the whole stream by hand and hashes it. The styles text is taken from the library's own
// JSON writer, so this test pins where that text goes, not how it is written.
TEST(BaseFingerprint, EmptySheetStreamPerVersion) {
  model::WorkbookModel workbook = one_empty_sheet();
  const std::string styles = json::stylesheet_to_json(workbook.styles);
  for (uint32_t version = 3; version <= 6; ++version) {
    for (bool names : {false, true}) {
      SCOPED_TRACE(std::to_string(version) + (names ? " with names" : ""));
      Bytes stream;
      stream.out.append(fingerprint_domain(version));
      // The header array holds the date system, the defined names, the shared strings and the
      // styles. With names off their element is left out altogether, not written as an empty
      // array.
      stream.prefixed(std::string(R"(["V1900",)") + (names ? "[]," : "") + "[]," + styles + "]");
      stream.u64(1);
      stream.prefixed("Sheet1");
      for (int i = 0; i < 4; ++i) stream.u64(0);  // cells, merges, widths, heights
      // Later versions add to the end of the sheet: version 4 the frozen pane, where a zero byte
      // means none, version 5 the hyperlinks and version 6 the charts. Column style runs are
      // switched on in this test but add nothing, since the sheet has none.
      if (version >= 4) stream.out.push_back('\0');
      if (version >= 5) stream.prefixed("[]");
      if (version >= 6) stream.prefixed("[]");
      Sha256Digest digest = sha256(stream.out);
      auto result = compute_base_fingerprint(workbook, version, names, true);
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->text, lower_hex(digest));
      EXPECT_EQ(result->bootstrap_client_id, bootstrap_client_id_of(digest));
    }
  }
}

// Includes 2 and 7, the nearest values on either side of the supported range.
TEST(BaseFingerprint, UnsupportedVersions) {
  for (uint32_t version : {0u, 2u, 7u}) {
    EXPECT_EQ(fingerprint(one_empty_sheet(), version),
              "unsupported schema version " + std::to_string(version) + "; supported versions are 3 through 6");
  }
}

// Each domain is 24 printable ASCII characters without spaces, and no two versions share one. The
// equal length matters because the stream writes the domain without a length prefix.
TEST(BaseFingerprint, DomainStrings) {
  for (uint32_t a = 3; a <= 6; ++a) {
    EXPECT_EQ(fingerprint_domain(a).size(), 24u);
    for (char c : fingerprint_domain(a)) EXPECT_TRUE(c > 0x20 && c < 0x7f);
    for (uint32_t b = 3; b < a; ++b) EXPECT_NE(fingerprint_domain(a), fingerprint_domain(b));
  }
}

// Applies one change at a time to a common base and states for each version whether the digest
// must differ. A false entry is checked as strictly as a true one.
TEST(BaseFingerprint, WhatMovesTheDigest) {
  model::WorkbookModel base = one_empty_sheet();
  base.sheets.emplace_back().name = "Sheet2";
  base.shared_strings = {"a"};
  // The cell gives the value, formula and style cases something to alter; the second sheet lets
  // other cases show that sheets after the first are hashed too.
  base.sheets[0].cells[{0, 0}] = model::SheetCell{model::CellValue::number(12), std::nullopt, std::nullopt};

  struct Case {
    std::string_view name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(model::WorkbookModel&);
    // Per version 3..6: whether the change moves the fingerprint.
    bool moves[4];
  };
  // Panes count from version 4, hyperlinks from 5, charts and column style runs from 6. Array
  // ranges, tables and the default row height stay out of the digest at each version. Style 0
  // differs from no style, and a shared string no cell uses still counts because the whole table
  // is hashed.
  const Case cases[] = {
      {"number becomes the same digits as text",
       [](model::WorkbookModel& w) { w.sheets[0].cells[{0, 0}].value = model::CellValue::text("12"); },
       {true, true, true, true}},
      {"formula with an empty cached value",
       [](model::WorkbookModel& w) {
         w.sheets[0].cells[{0, 0}] = model::SheetCell{model::CellValue(), SharedString("1+1"), std::nullopt};
       },
       {true, true, true, true}},
      {"style index", [](model::WorkbookModel& w) { w.sheets[0].cells[{0, 0}].style = 0; }, {true, true, true, true}},
      {"unused shared string", [](model::WorkbookModel& w) { w.shared_strings.push_back("b"); }, {true, true, true, true}},
      {"date system", [](model::WorkbookModel& w) { w.date_system = model::DateSystem::V1904; }, {true, true, true, true}},
      {"merge", [](model::WorkbookModel& w) { w.sheets[1].merges.push_back({{0, 0}, {1, 1}}); }, {true, true, true, true}},
      {"column width", [](model::WorkbookModel& w) { w.sheets[1].col_widths[3] = 9.5; }, {true, true, true, true}},
      {"row height", [](model::WorkbookModel& w) { w.sheets[1].row_heights[3] = 20.0; }, {true, true, true, true}},
      {"style table", [](model::WorkbookModel& w) { w.styles.fonts.push_back(model::Font{}); }, {true, true, true, true}},
      {"frozen pane", [](model::WorkbookModel& w) { w.sheets[0].freeze_pane = model::FreezePane{1, 0, {1, 0}}; },
       {false, true, true, true}},
      {"hyperlink",
       [](model::WorkbookModel& w) {
         w.sheets[0].hyperlinks.push_back(model::SheetHyperlink{{{0, 0}, {0, 0}}, std::nullopt, "S!A1", {}, {}});
       },
       {false, false, true, true}},
      {"chart",
       [](model::WorkbookModel& w) {
         w.sheets[0].charts.push_back(model::SheetChart{"p", "d", 0, model::AbsoluteAnchor{}, {}});
       },
       {false, false, false, true}},
      {"column style run", [](model::WorkbookModel& w) { w.sheets[1].column_styles.push_back({0, 3, 0}); },
       {false, false, false, true}},
      {"defined name",
       [](model::WorkbookModel& w) { w.defined_names.push_back(model::DefinedName{"x", "1", std::nullopt, false}); },
       {true, true, true, true}},
      {"array formula range",
       [](model::WorkbookModel& w) { w.sheets[0].array_ranges.insert_or_assign({0, 0}, {{0, 0}, {1, 0}}); },
       {false, false, false, false}},
      {"table", [](model::WorkbookModel& w) { w.tables.push_back(model::WorkbookTable{}); }, {false, false, false, false}},
      {"row height of the sheet header", [](model::WorkbookModel& w) { w.sheets[0].default_row_height = 30.0; },
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    model::WorkbookModel changed = base;
    c.change(changed);
    for (uint32_t version = 3; version <= 6; ++version) {
      SCOPED_TRACE(std::string(c.name) + " at version " + std::to_string(version));
      // Version 3 is at index 0, hence the subtraction.
      EXPECT_EQ(fingerprint(changed, version) != fingerprint(base, version), c.moves[version - 3]);
    }
  }
}

TEST(BaseFingerprint, Switches) {
  model::WorkbookModel workbook = one_empty_sheet();
  // The names switch changes the text even without names: [] is present.
  for (uint32_t version = 3; version <= 6; ++version) {
    EXPECT_NE(fingerprint(workbook, version, true), fingerprint(workbook, version, false));
  }
  // The column-styles switch matters only at version 6, and only when some
  // sheet has runs; then every sheet's runs text enters.
  workbook.sheets.emplace_back().name = "Sheet2";
  for (uint32_t version = 3; version <= 6; ++version) {
    // Two sheets and no runs: the switch has nothing to add, even at version 6.
    EXPECT_EQ(fingerprint(workbook, version, true, true), fingerprint(workbook, version, true, false));
  }
  // Columns 2 to 4 with format 7, put on the second sheet so that the first has to contribute an
  // empty list.
  workbook.sheets[1].column_styles.push_back({2, 4, 7});
  for (uint32_t version = 3; version <= 5; ++version) {
    EXPECT_EQ(fingerprint(workbook, version, true, true), fingerprint(workbook, version, true, false));
  }
  EXPECT_NE(fingerprint(workbook, 6, true, true), fingerprint(workbook, 6, true, false));

  // The runs text by hand: sheet 1 contributes [] and sheet 2 its run.
  const std::string styles = json::stylesheet_to_json(workbook.styles);
  Bytes stream;
  stream.out.append(fingerprint_domain(6));
  stream.prefixed(R"(["V1900",[],[],)" + styles + "]");
  stream.u64(2);
  // Per sheet: the name, four zero counts, the byte for no pane, the hyperlinks, the charts and,
  // last of all, the runs.
  for (const char* name : {"Sheet1", "Sheet2"}) {
    stream.prefixed(name);
    for (int i = 0; i < 4; ++i) stream.u64(0);
    stream.out.push_back('\0');
    stream.prefixed("[]");
    stream.prefixed("[]");
    stream.prefixed(std::string(name) == "Sheet1" ? "[]" : R"([{"first":2,"last":4,"xf":7}])");
  }
  EXPECT_EQ(fingerprint(workbook, 6, true, true), lower_hex(sha256(stream.out)));
}

// Pins the binary form of cells, merges and sizes at version 3, where nothing follows the row
// heights.
TEST(BaseFingerprint, CellAndRangeEncodings) {
  model::WorkbookModel workbook = one_empty_sheet();
  model::SheetModel& sheet = workbook.sheets[0];
  // Added before the cell at (0, 3) but expected after it: the stream goes by row and column, not
  // by insertion.
  sheet.cells[{2, 1}] = model::SheetCell{model::CellValue::error(model::CellErrorCode::NA), SharedString("NA()"), 5};
  sheet.cells[{0, 3}] = model::SheetCell{model::CellValue::boolean(true), std::nullopt, std::nullopt};
  sheet.merges.push_back({{0, 0, true, false}, {1, 2, false, true}});
  sheet.col_widths[1] = 0.5;
  sheet.row_heights[0] = 15.0;
  workbook.defined_names.push_back(model::DefinedName{"n", "Sheet1!$A$1", 0, true});

  Bytes stream;
  // Little-endian like u64, but four bytes wide; used for row and column numbers and style
  // indexes, which have no length prefix.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) stream.out.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto byte = [&](uint8_t v) { stream.out.push_back(static_cast<char>(v)); };
  stream.out.append(fingerprint_domain(3));
  stream.prefixed(R"(["V1900",[{"name":"n","formula":"Sheet1!$A$1","local_sheet":0,"hidden":true}],[],)" +
                  json::stylesheet_to_json(workbook.styles) + "]");
  stream.u64(1);
  stream.prefixed("Sheet1");
  stream.u64(2);
  u32(0), u32(3), byte(3), byte(1), byte(0), byte(0);  // (0, 3): true, no formula, no style
  // Row 2, column 1, the tag 4 for an error and its text, then a 1 before the formula and a 1
  // before style 5. An absent formula or style is a single 0 byte, as in the line above. The comma
  // operator runs left to right, so the bytes land in the written order.
  u32(2), u32(1), byte(4), stream.prefixed("#N/A"), byte(1), stream.prefixed("NA()"), byte(1), u32(5);
  stream.u64(1);
  // Each corner is row, column and then its two flags as bytes, so {0, 0, true, false} becomes 0,
  // 0, 1, 0.
  u32(0), u32(0), byte(1), byte(0), u32(1), u32(2), byte(0), byte(1);
  stream.u64(1);
  // Column 1, then the width as the raw bits of the double, so no rounding or number formatting
  // enters the digest.
  u32(1), stream.u64(std::bit_cast<uint64_t>(0.5));
  stream.u64(1);
  u32(0), stream.u64(std::bit_cast<uint64_t>(15.0));
  EXPECT_EQ(fingerprint(workbook, 3), lower_hex(sha256(stream.out)));
}

// The id is the first eight digest bytes read with the highest byte first and cut to the low 53
// bits.
TEST(BaseFingerprint, BootstrapClientId) {
  Sha256Digest digest{};
  digest[0] = 0xAB;  // never matters
  digest[1] = 0xE0;  // the top three bits of the second byte never matter
  // All 53 bits are zero here, and the result is 1: zero is not handed out as an id.
  EXPECT_EQ(bootstrap_client_id_of(digest), 1u);
  digest[1] = 0xE1;
  // The lowest bit of the second byte is bit 48, as six whole bytes lie below it.
  EXPECT_EQ(bootstrap_client_id_of(digest), uint64_t{1} << 48);
  digest.fill(0xFF);
  // The largest possible id, with all 53 bits set.
  EXPECT_EQ(bootstrap_client_id_of(digest), (uint64_t{1} << 53) - 1);
  digest.fill(0);
  // The eighth byte is the lowest one, so 0x2A gives 42, and the 0xFF after it has no effect.
  digest[7] = 0x2A;
  digest[8] = 0xFF;  // beyond the first eight bytes
  EXPECT_EQ(bootstrap_client_id_of(digest), 42u);
}

// Many fingerprints in one walk are each the one computed alone, over the
// corpus sample (column style runs, panes, hyperlinks and charts included).
TEST(BaseFingerprint, OneWalkForManyGivesEachAlone) {
  // Four versions with two switches each make 16 requests, answered together and in the order
  // asked.
  std::vector<FingerprintRequest> requests;
  for (uint32_t version = 3; version <= 6; ++version) {
    for (bool names : {true, false}) {
      for (bool column_styles : {true, false}) requests.push_back({version, names, column_styles});
    }
  }
  auto books = testing::corpus_sample();
  size_t checked = 0;
  for (const auto& path : books) {
    auto book = testing::open_workbook_file(path.string());
    // A workbook that does not open is skipped; the check at the end requires that more than half
    // of them were compared.
    if (!book) continue;
    ++checked;
    SCOPED_TRACE(path.filename().string());
    auto together = compute_base_fingerprints(book->model, requests);
    ASSERT_TRUE(together.has_value());
    ASSERT_EQ(together->size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      auto alone = compute_base_fingerprint(book->model, requests[i].schema_version, requests[i].include_defined_names,
                                            requests[i].include_column_styles);
      EXPECT_EQ((*together)[i], alone.value()) << "request " << i;
    }
  }
  // One unsupported version makes the whole call fail with the same message as a single request.
  EXPECT_EQ(compute_base_fingerprints(one_empty_sheet(), std::vector<FingerprintRequest>{{7, true, true}})
                .error(),
            "unsupported schema version 7; supported versions are 3 through 6");
  // With an empty sample there is nothing to compare, and the test passes on the error check
  // above.
  if (!books.empty()) {
    EXPECT_GT(checked, books.size() / 2);
  }
}

}  // namespace
}  // namespace cmx::collab
