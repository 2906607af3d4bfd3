// A1 references and ranges: the grammar, its check order, normalisation and
// the print/parse round trip.
#include <gtest/gtest.h>

#include <random>

#include "model/address.h"
#include "test_util.h"

namespace cmx::model {
namespace {

// Pins down how A1 text turns into zero-based rows and columns and back, mostly through tables
// that pair a text with its expected value or error. Single references come first, then ranges
// made of two of them; formatting is checked on its own and then against the parser with random
// ranges. The order of the checks matters as much as the verdict, because a text with two faults
// must report a fixed one of them. The tests share no state.
TEST(ColumnLetters, BijectiveBase26) {
  struct Case { uint32_t col; const char* letters; };
  // Letters count from 1 and have no zero digit, so they encode col + 1: 701 stands for 702 = 26 *
  // 26 + 26, which is ZZ, and 702 needs a third letter. For UINT32_MAX a 32-bit col + 1 would wrap
  // to 0.
  const Case cases[] = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"},
      {702, "AAA"}, {16383, "XFD"}, {16384, "XFE"}, {UINT32_MAX, "MWLQKWV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.col);
    EXPECT_EQ(column_letters(c.col), c.letters);
  }
}

TEST(ParseCellRef, Accepted) {
  struct Case { const char* text; uint32_t row; uint32_t col; bool abs_row; bool abs_col; };
  // Row numbers are judged by value and not by digit count: A007 is row index 6, and a long run of
  // zeros before a 1 still means the first row. Each $ sets only the flag of the part it precedes.
  const Case cases[] = {
      {"A1", 0, 0, false, false},
      {"$A$1", 0, 0, true, true},
      {"A$1", 0, 0, true, false},
      {"$A1", 0, 0, false, true},
      {"XFD1048576", 1048575, 16383, false, false},
      {"AA10", 9, 26, false, false},
      {"A007", 6, 0, false, false},
      {"A000000000000000000001", 0, 0, false, false},
      {"$XFD$1048576", 1048575, 16383, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_cell_ref(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (CellRef{c.row, c.col, c.abs_row, c.abs_col}));
  }
}

// The letters are bounded before what follows them is looked at, so XFEx is out of bounds, while
// A1B, whose letters are good, is malformed. A row number too big for 64 bits is malformed; one
// that fits is measured against the sheet, where row 0 fails too.
TEST(ParseCellRef, RefusedInCheckOrder) {
  struct Case { const char* text; AddrError error; };
  const Case cases[] = {
      {"", AddrError::Malformed},
      {"$", AddrError::Malformed},
      {"a1", AddrError::Malformed},
      {"A", AddrError::Malformed},
      {"A$", AddrError::Malformed},
      {"1", AddrError::Malformed},
      {" A1", AddrError::Malformed},
      {"A1 ", AddrError::Malformed},
      {"A1B", AddrError::Malformed},
      {"$$A1", AddrError::Malformed},
      {"A$$1", AddrError::Malformed},
      {"A-1", AddrError::Malformed},
      {"A1.5", AddrError::Malformed},
      {"A1:B2", AddrError::Malformed},
      {"Ä1", AddrError::Malformed},
      {"A99999999999999999999", AddrError::Malformed},  // beyond 64 bits
      {"A0", AddrError::OutOfBounds},
      {"A1048577", AddrError::OutOfBounds},
      {"A18446744073709551615", AddrError::OutOfBounds},  // fits 64 bits
      {"XFE1", AddrError::OutOfBounds},
      {"AAAA", AddrError::OutOfBounds},        // decided at the letters
      {"AAAAAAAAAA", AddrError::OutOfBounds},
      {"XFEx", AddrError::OutOfBounds},        // before the bad tail is seen
      {"$ZZZZ$", AddrError::OutOfBounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parse_cell_ref(c.text), FailsWith(c.error));
  }
  EXPECT_EQ(addr_error_message(AddrError::Malformed), "malformed address");
  EXPECT_EQ(addr_error_message(AddrError::OutOfBounds), "address out of sheet bounds");
}

TEST(FormatCellRef, FlagsAndDigits) {
  EXPECT_EQ(format_cell_ref({6, 1, true, true}), "$B$7");
  EXPECT_EQ(format_cell_ref({9, 26, false, false}), "AA10");
  EXPECT_EQ(format_cell_ref({0, 0, true, false}), "A$1");
  EXPECT_EQ(format_cell_ref({1048575, 16383, false, false}), "XFD1048576");
  // Formatting applies no sheet bounds, and the printed row + 1 must not wrap to 0.
  EXPECT_EQ(format_cell_ref({UINT32_MAX, 0, false, false}), "A4294967296");
}

// Rows and columns are sorted separately, so A3:C1 swaps only its rows and becomes A1:C3. The $
// flags stay with the side of the colon they were written on: B2:$A$1 swaps its corners, yet the
// right side keeps its flags, which gives A1:$B$2. A one-cell range prints as a single reference
// only when the flags of both corners agree.
TEST(ParseRange, NormalisesAndKeepsFlagsWithTheirSide) {
  struct Case { const char* text; CellRange range; const char* printed; };
  const Case cases[] = {
      {"C3", {{2, 2}, {2, 2}}, "C3"},
      {"B3:A1", {{0, 0}, {2, 1}}, "A1:B3"},
      {"A1:A1", {{0, 0}, {0, 0}}, "A1"},
      {"A1:$A$1", {{0, 0}, {0, 0, true, true}}, "A1:$A$1"},
      {"B2:$A$1", {{0, 0, false, false}, {1, 1, true, true}}, "A1:$B$2"},
      {"A3:C1", {{0, 0}, {2, 2}}, "A1:C3"},
      {"$A$1:B2", {{0, 0, true, true}, {1, 1}}, "$A$1:B2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_range(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.range);
    EXPECT_EQ(format_range(*parsed), c.printed);
  }
}

// Whole columns and rows are refused because each side has to be a complete cell reference.
TEST(ParseRange, Refused) {
  struct Case { const char* text; AddrError error; };
  const Case cases[] = {
      {"A:A", AddrError::Malformed},
      {"1:3", AddrError::Malformed},
      {"A1:B2:C3", AddrError::Malformed},
      {":A1", AddrError::Malformed},
      {"A1:", AddrError::Malformed},
      {"A0:B2", AddrError::OutOfBounds},
      {"A1:XFE2", AddrError::OutOfBounds},
      {"a1:B2", AddrError::Malformed},   // the left side's error comes first
      {"A0:b2", AddrError::OutOfBounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parse_range(c.text), FailsWith(c.error));
  }
}

// Every normalised range prints to a text that parses back to the same range.
TEST(ParseRange, PrintParseRoundTrip) {
  // The fixed seed draws the same ranges on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  auto pick = [&](uint32_t bound) {
    // Favour the edges, where off-by-one faults live.
    switch (rng() % 4) {
      case 0: return uint32_t{0};
      case 1: return bound - 1;
      default: return static_cast<uint32_t>(rng() % bound);
    }
  };
  for (int i = 0; i < 20000; ++i) {
    uint32_t r0 = pick(MAX_ROWS), r1 = pick(MAX_ROWS), c0 = pick(MAX_COLS), c1 = pick(MAX_COLS);
    // Minimum and maximum are taken per axis because the parser sorts its corners, and an unsorted
    // range could not come back equal. Both corners share a cell and its flags about once in 256
    // draws, so the single-reference form is met as well.
    CellRange range{{std::min(r0, r1), std::min(c0, c1), bool(rng() & 1), bool(rng() & 1)},
                    {std::max(r0, r1), std::max(c0, c1), bool(rng() & 1), bool(rng() & 1)}};
    std::string text = format_range(range);
    auto parsed = parse_range(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(*parsed, range) << text;
  }
}

TEST(ParseRange, AsWrittenKeepsTheCornersWhereTheyStand) {
  // Here B2 stays the start and A1 the end, where parse_range swaps them; a bad side is still
  // refused.
  auto written = parse_range_as_written("B2:A1");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->start, (CellRef{1, 1}));
  EXPECT_EQ(written->end, (CellRef{0, 0}));
  EXPECT_EQ(*parse_range("B2:A1"), (CellRange{{0, 0, false, false}, {1, 1, false, false}}));
  EXPECT_THAT(parse_range_as_written("A1:B"), FailsWith(AddrError::Malformed));
}

TEST(CellRefForm, LettersThenDigitsWhateverTheirBounds) {
  // Only the shape counts: XFE1 and A0 pass here although parse_cell_ref refuses them for their
  // bounds.
  for (std::string_view text : {"A1", "$A$1", "XFE1", "AAAA1048577", "A0"}) EXPECT_TRUE(has_cell_ref_form(text)) << text;
  for (std::string_view text : {"hello", "HELLO", "SHEET1!A1", "A1:B2", "A", "1", "$$A1", "A1 ", "a1", ""}) {
    EXPECT_FALSE(has_cell_ref_form(text)) << text;
  }
}

}  // namespace
}  // namespace cmx::model
