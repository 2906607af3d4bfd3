// The document's keys and plain values: every reader against tables of good
// and bad values with their exact messages, the writers against the readers,
// and the write rule (an unchanged rewrite changes nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/number_text.h"
#include "collab/layout.h"
#include "crdt/crdt.h"

namespace cmx::collab {
namespace {

using crdt::Any;

// Numbers and integers are separate kinds of value here: num(5) and i64(5) are not equal, and some
// readers take one and refuse the other. A table row therefore has to choose between these helpers
// on purpose.
Any num(double v) { return Any::number(v); }
Any i64(int64_t v) { return Any::integer(v); }
Any str(std::string v) { return Any::string(std::move(v)); }
Any arr(std::vector<Any> v) { return Any::array(std::move(v)); }

TEST(CollabLayout, CellKeys) {
  struct Case {
    std::string_view key;
    uint32_t row = 0, col = 0;
    // Empty means the key must parse to row and col. Otherwise it is the exact message, and row
    // and col are not looked at.
    std::string error;
  };
  // The message shows how far a key got. 4294967296 does not fit a u32 row, so the row is invalid,
  // while 4294967295 fits and is refused as out of bounds. The split is at the first colon, so
  // 0:1:2 leaves 1:2 as a bad column. 00:1 has readable numbers but is not the text the writer
  // gives for them.
  const Case cases[] = {
      {"0:0", 0, 0, ""},
      {"6:1", 6, 1, ""},
      {"1048575:16383", 1048575, 16383, ""},
      {"1048576:0", 0, 0, "cell key 1048576:0 is out of bounds"},
      {"0:16384", 0, 0, "cell key 0:16384 is out of bounds"},
      {"00:1", 0, 0, "noncanonical cell key 00:1"},
      {"+0:1", 0, 0, "noncanonical cell key +0:1"},
      {"0:1:2", 0, 0, "invalid cell column in 0:1:2"},
      {"01", 0, 0, "invalid cell key 01"},
      {":1", 0, 0, "invalid cell row in :1"},
      {"-1:1", 0, 0, "invalid cell row in -1:1"},
      {"4294967296:0", 0, 0, "invalid cell row in 4294967296:0"},
      {"4294967295:0", 0, 0, "cell key 4294967295:0 is out of bounds"},
      {"1:", 0, 0, "invalid cell column in 1:"},
      {"1:+", 0, 0, "invalid cell column in 1:+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto ref = parse_cell_key(c.key);
    if (c.error.empty()) {
      // An assertion rather than an expectation, because the lines below dereference the result.
      ASSERT_TRUE(ref.has_value()) << ref.error();
      EXPECT_EQ(ref->row, c.row);
      EXPECT_EQ(ref->col, c.col);
      // An accepted key must also be the writer's own text for that cell, which ties the reader
      // and the writer to one form.
      EXPECT_EQ(format_cell_key(c.row, c.col), c.key);
    } else {
      ASSERT_FALSE(ref.has_value());
      EXPECT_EQ(ref.error(), c.error);
    }
  }
}

// Keys are read in one pass when canonical: seeded random keys (digits,
// colons, signs, leading zeros, overlong numbers) against the definition,
// a key that the writer gives for an in-bounds cell.
TEST(CollabLayout, CellKeysAgainstWriter) {
  // A slow, plain statement of the rule to hold the reader against: split at the first colon, read
  // both halves, check the bounds, then write the cell again and compare the texts.
  auto reference = [](std::string_view key) -> std::optional<std::pair<uint32_t, uint32_t>> {
    const size_t colon = key.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Read into 64 bits so that a number past u32 is still read and then refused by the bounds. A
    // number too long even for 64 bits fails through the error code.
    uint64_t row = 0, col = 0;
    const std::string_view head = key.substr(0, colon), tail = key.substr(colon + 1);
    // from_chars takes no leading plus sign or space, and no minus sign for an unsigned target.
    // The end check refuses trailing text: for 0:1:2 the tail 1:2 stops at its colon, short of the
    // end.
    auto read = [](std::string_view text, uint64_t& out) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      return ec == std::errc() && end == text.data() + text.size();
    };
    if (!read(head, row) || !read(tail, col) || row >= kSheetRows || col >= kSheetCols) return std::nullopt;
    // Catches leading zeros: 0:09 reads as row 0, column 9, and is written back as 0:9. The bounds
    // check has to come first, since the casts to 32 bits keep the value only for numbers already
    // known to be small.
    if (format_cell_key(static_cast<uint32_t>(row), static_cast<uint32_t>(col)) != key) return std::nullopt;
    return std::pair(static_cast<uint32_t>(row), static_cast<uint32_t>(col));
  };
  // A fixed seed gives the same keys on each run, so a failing key can be met again.
  std::mt19937_64 rng(0x6b657973);
  // Zero stands at both ends, so it is drawn with a chance of 2 in 16 rather than 1 in 16, which
  // makes leading zeros more frequent.
  const std::string alphabet = "0123456789:+- x0";
  // Edges that random drawing would seldom hit: missing halves, the last cell and its neighbours
  // just outside, and zeros in front of either number.
  std::vector<std::string> keys = {"", ":", "0:", ":0", "0:0:", "1048575:16383", "1048575:16384", "1048576:16383",
                                   "99999999999:0", "0:09", "10:10", "0000000000:1"};
  for (int i = 0; i < 20000; ++i) {
    std::string key;
    // Even rounds start from a writer's key, because random text rarely forms a valid one and the
    // accepting side would hardly be tested. The margin of 8 lets some rows and columns fall just
    // past the sheet.
    if (i % 2 == 0) {
      // A writer's key, perhaps changed in one place.
      key = format_cell_key(static_cast<uint32_t>(rng() % (kSheetRows + 8)), static_cast<uint32_t>(rng() % (kSheetCols + 8)));
      if (rng() % 2 == 0) {
        // One more than the length, so that an insertion can also land at the end. When a removal
        // or replacement draws that position, the key stays as it was.
        const size_t at = rng() % (key.size() + 1);
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0: key.insert(key.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          case 1: if (at < key.size()) key.erase(at, 1); break;
          default: if (at < key.size()) key[at] = c; break;
        }
      }
    } else {
      // Lengths run from 0 to 15, so empty keys are among those drawn.
      const size_t length = rng() % 16;
      for (size_t j = 0; j < length; ++j) key.push_back(alphabet[rng() % alphabet.size()]);
    }
    keys.push_back(std::move(key));
  }
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const auto expected = reference(key);
    const auto ref = parse_cell_key(key);
    // Stops here on a disagreement, because both results are dereferenced below once the expected
    // one is present.
    ASSERT_EQ(ref.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(ref->row, expected->first);
      EXPECT_EQ(ref->col, expected->second);
    } else {
      // The reference gives no reason for a refusal, so the test asks just that there is a
      // message; the exact texts are held by the table in CellKeys.
      EXPECT_FALSE(ref.error().empty());
    }
  }
}

// Cells are written in the byte order of their keys: rows and columns of
// every digit count, rows of many cells and of one, and rows past the sheet's
// limits (whose texts no longer fit the words compared).
TEST(CollabLayout, CellsInKeyOrderFollowTheKeysBytes) {
  std::mt19937 random(7);
  // The limits shape the rows: 3000 cells over 30 rows give crowded rows, over 1048576 rows mostly
  // single cells, and 4000000000 gives row numbers far beyond the sheet.
  for (const uint32_t row_limit : {30u, 1048576u, 4000000000u}) {
    model::CellMap cells;
    for (int i = 0; i < 3000; ++i) {
      const uint32_t row = random() % row_limit;
      // One cell in seven may take a column from the full width and the rest use columns 0 to 11,
      // so that rows gather neighbours whose column numbers have one and two digits.
      const uint32_t col = i % 7 == 0 ? random() % 16384 : random() % 12;
      // A repeated position replaces the earlier cell, so the map may end with fewer than 3000
      // entries.
      cells.insert_or_assign(model::CellKey{row, col}, model::SheetCell{model::CellValue::number(double(i)), {}, {}});
    }
    // Numbers on both sides of a change in digit count, where byte order and numeric order part.
    // The key 10:0 sorts before 1:0, because the character 0 comes before the colon, and both sort
    // before 9:0.
    for (const uint32_t row : {0u, 1u, 9u, 10u, 99u, 100u, 1048575u}) {
      for (const uint32_t col : {0u, 1u, 9u, 10u, 16383u}) {
        cells.insert_or_assign(model::CellKey{row, col}, model::SheetCell{});
      }
    }
    std::vector<std::string> expected;
    for (const auto& [key, cell] : cells) {
      // The same condition is given to cells_in_key_order below as its filter, so the test covers
      // leaving cells out as well as the order.
      if (key.col != 3) expected.push_back(format_cell_key(key.row, key.col));
    }
    // Strings compare byte by byte, so sorting the finished keys is the definition that the faster
    // ordering has to meet.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> ordered;
    for (const CellEntry* cell : cells_in_key_order(cells, [](model::CellKey key, const model::SheetCell&) {
           return key.col != 3;
         })) {
      ordered.push_back(format_cell_key(cell->first.row, cell->first.col));
    }
    EXPECT_EQ(ordered, expected) << row_limit;
  }
}

TEST(CollabLayout, SheetKeys) {
  // The count gives keys numbered from zero, and a count of zero gives an empty list.
  EXPECT_EQ(sheet_key_list(3), (std::vector<std::string>{"sheet:0", "sheet:1", "sheet:2"}));
  EXPECT_TRUE(sheet_key_list(0).empty());
  struct Case {
    std::string_view key;
    // Without a value the key is not a bootstrap sheet key, whatever the reason; this reader gives
    // no message.
    std::optional<uint64_t> index;
  };
  // Looser than cell keys: a plus sign and leading zeros are accepted, so sheet:007 is 7. The
  // index may fill 64 bits, and the next number after the largest is refused rather than wrapped.
  // The prefix is matched with its case.
  const Case cases[] = {
      {"sheet:3", 3},
      {"sheet:+3", 3},
      {"sheet:007", 7},
      {"sheet:18446744073709551615", 18446744073709551615u},
      {"sheet:18446744073709551616", std::nullopt},
      {"sheet:", std::nullopt},
      {"sheet:+", std::nullopt},
      {"sheet:-1", std::nullopt},
      {"sheet:x", std::nullopt},
      {"sheet:1 ", std::nullopt},
      {"replica:42:0", std::nullopt},
      {"Sheet:1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(parse_bootstrap_sheet_index(c.key), c.index);
  }
}

TEST(CollabLayout, CellValuesAndContents) {
  struct Case {
    std::string_view name;
    Any content;
    std::string error;  // empty: reads, and writes back the same value
    // The formula text the decoded cell must hold; when unset, the cell must have no formula.
    std::optional<std::string> formula = std::nullopt;
    bool typed_array = false;
  };
  // Content is an array led by its kind: 0 holds a value, 1 a formula text and its cached value, 2
  // the same for a typed array formula. The value is an array too: 0 is empty, 1 a number, 2 a
  // text, 3 a boolean, 4 an error code. The kind is checked before the length, so a lone -1 is
  // reported as an unknown kind. A whole number such as 3.0 counts as a kind, and 1e300 is clamped
  // to the largest 64-bit integer before it is refused.
  const Case cases[] = {
      // main paths
      {"literal number", arr({i64(0), arr({i64(1), num(2.5)})}), ""},
      {"literal negative zero", arr({i64(0), arr({i64(1), num(-0.0)})}), ""},
      {"literal text", arr({i64(0), arr({i64(2), str("h\xC3\xA9llo")})}), ""},
      {"literal empty text", arr({i64(0), arr({i64(2), str("")})}), ""},
      {"literal bool", arr({i64(0), arr({i64(3), Any::boolean(false)})}), ""},
      {"literal error", arr({i64(0), arr({i64(4), str("#N/A")})}), ""},
      {"last error code", arr({i64(0), arr({i64(4), str("#CALC!")})}), ""},
      {"formula with empty cache", arr({i64(1), str("SUM(A1:A3)"), arr({i64(0)})}), "", "SUM(A1:A3)"},
      {"formula with text cache", arr({i64(1), str("\"a\"&B2"), arr({i64(2), str("ab")})}), "", "\"a\"&B2"},
      {"typed array formula", arr({i64(2), str("SUM(A1:A3*2)"), arr({i64(1), num(12)})}), "", "SUM(A1:A3*2)", true},
      {"typed array formula, empty cache", arr({i64(2), str("AND(A1:A3>0)"), arr({i64(0)})}), "", "AND(A1:A3>0)",
       true},
      // contents
      {"not an array", str("x"), "cell content is not an array"},
      {"empty", arr({}), "cell content is empty"},
      {"kind as fraction", arr({num(0.5), arr({i64(1), num(2)})}), "cell content kind is not an integer"},
      {"kind as NaN", arr({num(std::nan("")), arr({i64(1), num(2)})}), "cell content kind is not an integer"},
      {"kind as text", arr({str("0"), arr({i64(1), num(2)})}), "cell content kind is not an integer"},
      {"kind 3.0", arr({num(3), str("x")}), "unsupported cell content kind 3"},
      {"unknown kind", arr({i64(3), str("x"), arr({i64(0)})}), "unsupported cell content kind 3"},
      {"negative kind before length", arr({i64(-1)}), "unsupported cell content kind -1"},
      {"literal too long", arr({i64(0), arr({i64(0)}), Any::null()}), "cell content has the wrong payload length"},
      {"formula too short", arr({i64(1), str("A1")}), "cell content has the wrong payload length"},
      {"typed array formula too short", arr({i64(2), str("A1")}), "cell content has the wrong payload length"},
      {"typed array formula not text", arr({i64(2), num(1), arr({i64(0)})}),
       "formula cell content is missing formula text"},
      {"empty literal", arr({i64(0), arr({i64(0)})}), "empty literal cell content must be omitted"},
      {"formula not text", arr({i64(1), num(1), arr({i64(0)})}), "formula cell content is missing formula text"},
      // values
      {"value not an array", arr({i64(0), num(1)}), "cell value is not an array"},
      {"value empty", arr({i64(0), arr({})}), "cell value is empty"},
      {"value kind as fraction", arr({i64(0), arr({num(1.5), num(1)})}), "cell value kind is not an integer"},
      {"value kind as bool", arr({i64(0), arr({Any::boolean(true), num(1)})}), "cell value kind is not an integer"},
      {"value kind 1e300", arr({i64(0), arr({num(1e300), num(1)})}), "unsupported cell value kind 9223372036854775807"},
      {"value kind 5", arr({i64(0), arr({i64(5), num(1)})}), "unsupported cell value kind 5"},
      {"value kind -1", arr({i64(0), arr({i64(-1)})}), "unsupported cell value kind -1"},
      {"empty with payload", arr({i64(1), str("A1"), arr({i64(0), num(1)})}), "cell value has the wrong payload length"},
      {"number without payload", arr({i64(0), arr({i64(1)})}), "cell value has the wrong payload length"},
      {"number as integer", arr({i64(0), arr({i64(1), i64(2)})}), "numeric cell has a non-number value"},
      {"number NaN", arr({i64(0), arr({i64(1), num(std::nan(""))})}), "numeric cell has a non-number value"},
      {"number infinite", arr({i64(0), arr({i64(1), num(INFINITY)})}), "numeric cell has a non-number value"},
      {"text as number", arr({i64(0), arr({i64(2), num(1)})}), "text cell has a non-string value"},
      {"bool as integer", arr({i64(0), arr({i64(3), i64(1)})}), "boolean cell has a non-boolean value"},
      {"error as bool", arr({i64(0), arr({i64(4), Any::boolean(true)})}), "error cell has a non-string value"},
      {"error lower case", arr({i64(0), arr({i64(4), str("#n/a")})}), "unsupported cell error #n/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = decode_cell_content(c.content);
    if (!c.error.empty()) {
      ASSERT_FALSE(cell.has_value());
      EXPECT_EQ(cell.error(), c.error);
      continue;
    }
    ASSERT_TRUE(cell.has_value()) << cell.error();
    // Content carries no style, so decoding must leave that field unset.
    EXPECT_FALSE(cell->style.has_value());
    ASSERT_EQ(cell->formula.has_value(), c.formula.has_value());
    if (c.formula) {
      EXPECT_EQ(cell->formula->view(), *c.formula);
    }
    EXPECT_EQ(cell->typed_array, c.typed_array);
    // The way back has to give an equal value, kinds as integers included. That holds for the
    // table's accepted rows because they are already in the form the writer uses.
    auto back = encode_cell_content(*cell);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == c.content);
    // The size is worked out from the cell without building the content, so it has to be held
    // against the size of the real value.
    EXPECT_EQ(encoded_cell_content_size(*cell), crdt::encoded_any_size(c.content));
  }
  // An empty cell has no content at all: the encoder returns nothing and the size is 0. This
  // matches the reader, which refuses a literal holding the empty value.
  EXPECT_FALSE(encode_cell_content(model::SheetCell{}).has_value());
  EXPECT_EQ(encoded_cell_content_size(model::SheetCell{}), 0u);
  // Numbers of every encoded width and a text past a one-byte length, counted as written.
  for (const double number : {0.0, 63.0, 64.0, -8192.0, 9007199254740991.0, 0.5, 0.1, 1e300, -0.0}) {
    SCOPED_TRACE(number);
    // The style is left unset here and in the long text below, as it is not part of what the
    // content size counts.
    const model::SheetCell counted{model::CellValue::number(number), {}, std::nullopt};
    EXPECT_EQ(encoded_cell_content_size(counted), crdt::encoded_any_size(*encode_cell_content(counted)));
  }
  const model::SheetCell long_text{model::CellValue::text(std::string(300, 'x')), {}, std::nullopt};
  EXPECT_EQ(encoded_cell_content_size(long_text), crdt::encoded_any_size(*encode_cell_content(long_text)));
  // The key's length is computed apart from its text, so both have to agree: 0:0 takes 3
  // characters, 9:10 takes 4, and 1048575:16383 takes 7 + 1 + 5 = 13.
  for (const auto& [row, col] : {std::pair<uint32_t, uint32_t>{0, 0}, {9, 10}, {1048575, 16383}}) {
    EXPECT_EQ(cell_key_size(row, col), format_cell_key(row, col).size());
  }
  // A peer's typed formula that does not parse is the text it was typed as, in either form.
  auto unread = decode_cell_content(arr({i64(2), str("SUM(("), arr({i64(0)})}), EntryAuthor::kReplica);
  ASSERT_TRUE(unread.has_value()) << unread.error();
  // The array marker has to go together with the formula, since what is left is an ordinary text
  // cell with an equals sign in front.
  EXPECT_FALSE(unread->formula.has_value());
  EXPECT_FALSE(unread->typed_array);
  EXPECT_EQ(unread->value.as_text(), "=SUM((");
  // So is one holding a character no sheet part can carry; the file's own stays a formula.
  for (std::string_view formula : {std::string_view("LEN(\"a\0b\")", 9), std::string_view("LEN(\"a\x1f\")"),
                                   std::string_view("LEN(\"\xef\xbf\xbe\")")}) {
    SCOPED_TRACE(formula);
    auto texted = decode_cell_content(arr({i64(1), str(std::string(formula)), arr({i64(0)})}), EntryAuthor::kReplica);
    ASSERT_TRUE(texted.has_value()) << texted.error();
    EXPECT_FALSE(texted->formula.has_value());
    EXPECT_EQ(texted->value.as_text(), "=" + std::string(formula));
    // The same content read with the file as its author; the author argument alone decides between
    // text and formula.
    auto kept = decode_cell_content(arr({i64(1), str(std::string(formula)), arr({i64(0)})}), EntryAuthor::kFile);
    ASSERT_TRUE(kept.has_value() && kept->formula.has_value());
  }
  // Kinds that a peer wrote back as numbers read as the same cell.
  auto relayed = decode_cell_content(arr({num(1), str("A1"), arr({num(2), str("x")})}));
  ASSERT_TRUE(relayed.has_value()) << relayed.error();
  // The cached text is read although its kind came as the number 2.
  EXPECT_EQ(relayed->value.as_text(), "x");
  // Compared with the integer form and not with the input: writing the cell again turns the kinds
  // back into integers.
  EXPECT_TRUE(*encode_cell_content(*relayed) == arr({i64(1), str("A1"), arr({i64(2), str("x")})}));
  EXPECT_EQ(decode_cell_value(arr({i64(4), str("#N/A")}))->as_error(), model::CellErrorCode::NA);
  // Negative zero keeps its sign through the value.
  EXPECT_TRUE(std::signbit(decode_cell_value(arr({i64(1), num(-0.0)}))->as_number()));
}

TEST(CollabLayout, FreezePanes) {
  struct Case {
    std::string_view name;
    Any value;
    std::string error;
    // Unset is also the expected result for null, which reads without error as a sheet that has no
    // freeze pane.
    std::optional<model::FreezePane> pane = std::nullopt;
  };
  // The order is frozen rows, frozen columns, top row, left column, absolute row flag, absolute
  // column flag. The error texts in the table name the same positions.
  auto pane = [](Any a, Any b, Any c, Any d, Any e, Any f) { return arr({a, b, c, d, e, f}); };
  const Any no = Any::boolean(false);
  const Any yes = Any::boolean(true);
  // Counts and positions have different limits: 1048576 frozen rows is the whole sheet and passes,
  // while a top row of 1048576 is one past the last row and fails. Numbers and integers are both
  // read, as long as they are whole and fit a u32.
  const Case cases[] = {
      {"null", Any::null(), ""},
      {"nothing frozen", pane(num(0), num(0), num(0), num(0), no, no), "", model::FreezePane{0, 0, {0, 0, false, false}}},
      {"integers accepted", pane(i64(2), i64(1), i64(2), i64(1), yes, no), "", model::FreezePane{2, 1, {2, 1, true, false}}},
      {"negative zero", pane(num(-0.0), num(0), num(0), num(0), no, yes), "", model::FreezePane{0, 0, {0, 0, false, true}}},
      {"largest", pane(num(1048576), num(16384), num(1048575), num(16383), no, no), "",
       model::FreezePane{1048576, 16384, {1048575, 16383, false, false}}},
      {"rows past the sheet", pane(num(1048577), num(0), num(0), num(0), no, no), "sheet freeze pane is out of bounds"},
      {"top row past the sheet", pane(num(0), num(0), num(1048576), num(0), no, no), "sheet freeze pane is out of bounds"},
      {"left column past the sheet", pane(num(0), num(0), num(0), num(16384), no, no), "sheet freeze pane is out of bounds"},
      {"string", str("A1"), "sheet freeze pane is not an array"},
      {"five values", arr({num(0), num(0), num(0), num(0), no}), "sheet freeze pane must contain six values"},
      {"fraction", pane(num(0.5), num(0), num(0), num(0), no, no), "frozen row count is not a u32"},
      {"negative", pane(num(0), num(-1), num(0), num(0), no, no), "frozen column count is not a u32"},
      {"too big", pane(num(0), num(0), num(4294967296.0), num(0), no, no), "freeze pane top row is not a u32"},
      {"integer negative", pane(num(0), num(0), num(0), i64(-1), no, no), "freeze pane left column is not a u32"},
      {"flag as number", pane(num(0), num(0), num(0), num(0), num(1), no), "freeze pane absolute row is not a boolean"},
      {"flag null", pane(num(0), num(0), num(0), num(0), no, Any::null()), "freeze pane absolute column is not a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode_freeze_pane(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.pane);
    // Compared with the expected pane and not with the raw value, since the input may hold
    // integers or a negative zero. For null this checks that no pane survives writing and reading
    // too.
    EXPECT_EQ(*decode_freeze_pane(encode_freeze_pane(*read)), c.pane);
  }
}

TEST(CollabLayout, Merges) {
  const Any no = Any::boolean(false);
  const Any yes = Any::boolean(true);
  // Varies the start row alone. The order is start row, start column, the two start flags for row
  // and column, then the same four for the end.
  auto entry = [&](Any row) { return arr({row, num(1), no, yes, num(4), num(2), yes, no}); };
  struct Case {
    std::string_view name;
    Any value;
    std::string error;
  };
  // Coordinates are held to the u32 range and not to the sheet, unlike those of a freeze pane:
  // 4294967295 reads and 4294967296 does not.
  const Case cases[] = {
      {"empty", arr({}), ""},
      {"coordinate 3.0", arr({entry(num(3.0))}), ""},
      {"integer coordinate", arr({entry(i64(3))}), ""},
      {"largest u32", arr({entry(num(4294967295.0))}), ""},
      {"fraction", arr({entry(num(3.5))}), "merge start row is not a u32"},
      {"negative", arr({entry(num(-1))}), "merge start row is not a u32"},
      {"past u32", arr({entry(num(4294967296.0))}), "merge start row is not a u32"},
      {"null", Any::null(), "sheet merges are not an array"},
      {"entry not array", arr({str("A1:B2")}), "merge entry is not an array"},
      {"seven values", arr({arr({num(0), num(0), no, no, num(0), num(0), no})}), "merge entry must contain eight values"},
      {"flag as number", arr({arr({num(0), num(0), no, num(0), num(0), num(0), no, no})}),
       "merge start absolute column is not a boolean"},
      {"end column text", arr({arr({num(0), num(0), no, no, num(0), str("1"), no, no})}), "merge end column is not a u32"},
      {"end flag", arr({arr({num(0), num(0), no, no, num(0), num(0), no, Any::null()})}),
       "merge end absolute column is not a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode_merges(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    // The ranges are compared after a second reading, because the input may spell a coordinate as
    // an integer or as a number and still mean the same range.
    auto again = decode_merges(encode_merges(*read));
    EXPECT_EQ(*again, *read);
  }
  auto read = decode_merges(arr({entry(num(3))}));
  ASSERT_TRUE(read.has_value());
  // Start and end have different numbers and opposite flags, so a reader that swapped two
  // positions would fail here.
  EXPECT_EQ(read->at(0), (model::CellRange{{3, 1, false, true}, {4, 2, true, false}}));
}

// A document with one map whose entries the case sets.
class MapFixture {
 public:
  MapFixture() : doc_(crdt::Doc::create(7).value()), map_(doc_->get_or_create_map("m").value()) {}
  crdt::Doc& doc() { return *doc_; }
  crdt::MapRef map() const { return map_; }
  // Opens a transaction of its own that ends with the call, so no other transaction on the
  // document may be open. A failed assertion leaves this helper but not the test that called it.
  void set(std::string_view key, Any value) {
    crdt::Transaction txn(*doc_);
    ASSERT_TRUE(map_.set(txn, key, std::move(value)).has_value());
  }

 private:
  // Declared before the map because members are initialised in this order and the map is taken
  // from the document.
  std::unique_ptr<crdt::Doc> doc_;
  crdt::MapRef map_;
};

TEST(CollabLayout, DimensionMaps) {
  struct Case {
    std::string_view name;
    std::string key;
    Any value;
    // The first index that is out of bounds, so the last valid key is one less.
    uint32_t limit;
    // Put into the messages about bounds and nonfinite values; the messages about the key's form
    // do not use it.
    std::string label;
    std::string error;
  };
  // The key is checked as text first: 4294967296 does not fit a u32 and is invalid, while 16384 is
  // well formed and fails against the column limit. +7 and 07 are refused although they name a
  // valid row, since two spellings could otherwise stand for one row.
  const Case cases[] = {
      {"last column", "16383", num(8.5), kSheetCols, "column width", ""},
      {"integer width", "3", i64(12), kSheetCols, "column width", ""},
      {"last row", "1048575", num(0.0), kSheetRows, "row height", ""},
      {"column past the sheet", "16384", num(1), kSheetCols, "column width", "column width key 16384 is out of bounds"},
      {"row past the sheet", "1048576", num(1), kSheetRows, "row height", "row height key 1048576 is out of bounds"},
      {"leading zero", "07", num(1), kSheetRows, "row height", "noncanonical numeric key 07"},
      {"plus", "+7", num(1), kSheetRows, "row height", "noncanonical numeric key +7"},
      {"letters", "A", num(1), kSheetCols, "column width", "invalid numeric key A"},
      {"overflow", "4294967296", num(1), kSheetCols, "column width", "invalid numeric key 4294967296"},
      {"string width", "2", str("12"), kSheetCols, "column width", "invalid numeric value at 2"},
      {"NaN height", "7", num(std::nan("")), kSheetRows, "row height", "nonfinite row height at 7"},
      {"infinite width", "1", num(-INFINITY), kSheetCols, "column width", "nonfinite column width at 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new document for each case, so that the map holds exactly one entry and the size check
    // below means something.
    MapFixture fixture;
    fixture.set(c.key, c.value);
    auto read = decode_dimension_map(fixture.map(), c.limit, c.label);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(format_u64(read->begin()->first), c.key);
  }
  MapFixture fixture;
  fixture.set("3", i64(12));
  // An integer is accepted as a size and comes out as a double.
  EXPECT_EQ(decode_dimension_map(fixture.map(), kSheetCols, "column width")->at(3), 12.0);
}

TEST(CollabLayout, SyncingLeavesExactlyTheWantedEntriesAndRewritesNothingUnchanged) {
  MapFixture fixture;
  // The three entries cover the three fates: 10 is not wanted, 2 already has its value, and x is
  // not even a number. The sync has to remove x without failing on its form.
  fixture.set("10", num(1));
  fixture.set("2", num(5));
  fixture.set("x", str("stale"));
  {
    crdt::Transaction txn(fixture.doc());
    ASSERT_TRUE(sync_dimension_map(txn, fixture.map(), DimensionMap{{2, 5.0}, {3, 7.5}}).has_value());
  }
  EXPECT_EQ(fixture.map().keys(), (std::vector<std::string>{"2", "3"}));
  // Taken after the first sync, so that the second one, with the same wanted entries, can be shown
  // to add nothing.
  const crdt::StateVector before = fixture.doc().state_vector();
  {
    crdt::Transaction txn(fixture.doc());
    ASSERT_TRUE(sync_dimension_map(txn, fixture.map(), DimensionMap{{2, 5.0}, {3, 7.5}}).has_value());
    // An integer 5 is another value than the number 5.
    ASSERT_TRUE(write_plain(txn, fixture.map(), "2", num(5)).has_value());
    // The returned flag tells whether a write took place: false for an equal value here, true for
    // the integer 5 below.
    EXPECT_FALSE(write_plain(txn, fixture.map(), "2", num(5)).value());
  }
  EXPECT_EQ(fixture.doc().state_vector(), before);

  {
    crdt::Transaction txn(fixture.doc());
    EXPECT_TRUE(write_plain(txn, fixture.map(), "2", i64(5)).value());
    // The list is the whole wanted content and not a set of additions: 0:0 is added, 2 stays, and
    // 3 is removed because it is not named.
    std::vector<std::pair<std::string, Any>> wanted{{"0:0", str("a")}, {"2", i64(5)}};
    ASSERT_TRUE(sync_string_map(txn, fixture.map(), wanted).has_value());
  }
  EXPECT_EQ(fixture.map().keys(), (std::vector<std::string>{"0:0", "2"}));
  EXPECT_TRUE(fixture.map().get("2")->any == i64(5));
}

TEST(CollabLayout, MetadataIntegers) {
  struct Case {
    std::string_view name;
    Any value;
    std::optional<int64_t> read;
  };
  // A lenient reading: a number is cut toward zero, NaN gives 0, and a number beyond the range
  // gives the nearest limit. A value that is no number gives nothing, which a caller can tell from
  // a stored 0.
  const Case cases[] = {
      {"number", num(6), 6},
      {"fraction truncates", num(6.9), 6},
      {"negative fraction truncates toward zero", num(-0.5), 0},
      {"NaN", num(std::nan("")), 0},
      {"huge saturates", num(1e300), std::numeric_limits<int64_t>::max()},
      {"integer", i64(-1), -1},
      {"string", str("6"), std::nullopt},
      {"null", Any::null(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapFixture fixture;
    fixture.set("v", c.value);
    EXPECT_EQ(read_metadata_integer(fixture.map(), "v"), c.read);
  }
  EXPECT_TRUE(encode_structure_generation(0) == num(0));
  // The form changes at 2 to the power of 53: up to 9007199254740991 the count is written as a
  // number, and from 9007199254740992 on as an integer.
  EXPECT_TRUE(encode_structure_generation((uint64_t{1} << 53) - 1) == num(9007199254740991.0));
  EXPECT_TRUE(encode_structure_generation(uint64_t{1} << 53) == i64(int64_t{1} << 53));
}

TEST(CollabLayout, SheetKeySets) {
  // The argument is the schema version; version 5 requires two keys more than version 3.
  EXPECT_EQ(sheet_key_set(3).required.size(), 6u);
  EXPECT_EQ(sheet_key_set(5).required.size(), 8u);
  for (int64_t v = 3; v <= 6; ++v) {
    const SheetKeySet& keys = sheet_key_set(v);
    EXPECT_TRUE(std::is_sorted(keys.required.begin(), keys.required.end()));
  }
  MapFixture fixture;
  // The values are null throughout because matching looks at which keys are present and not at
  // what they hold.
  for (std::string_view key : sheet_key_set(5).required) fixture.set(key, Any::null());
  EXPECT_TRUE(keys_match(fixture.map(), sheet_key_set(5)));
  // Version 6 accepts the map both without the charts key and with it, so that key is optional
  // there. Versions 4 and 5 show the other side: a key that the set does not know makes the match
  // fail.
  EXPECT_TRUE(keys_match(fixture.map(), sheet_key_set(6)));
  EXPECT_FALSE(keys_match(fixture.map(), sheet_key_set(4)));
  fixture.set(kChartsKey, str("[]"));
  EXPECT_FALSE(keys_match(fixture.map(), sheet_key_set(5)));
  EXPECT_TRUE(keys_match(fixture.map(), sheet_key_set(6)));
}

}  // namespace
}  // namespace cmx::collab
