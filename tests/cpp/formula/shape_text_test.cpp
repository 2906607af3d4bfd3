// A shape's written text recognises another cell's text exactly when that
// text is the shape's, each relative part of its references moved to the
// other cell, written as the address formatter writes it: over random
// references near the edges where letters and digits gain a place, the
// grid's edges, and texts one byte away from the right one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formula/graph/formula_shapes.h"
#include "model/address.h"

namespace cmx::formula {
namespace {

struct Ref {
  model::CellRef start;
  std::optional<model::CellRef> end;
  std::string sheet;  // the qualifier as written, "" for none
};

// The reference moved by (dr, dc), or none when a coordinate leaves the grid.
std::optional<model::CellRef> moved(model::CellRef c, int64_t dr, int64_t dc) {
  const int64_t row = c.abs_row ? c.row : c.row + dr;
  const int64_t col = c.abs_col ? c.col : c.col + dc;
  if (row < 0 || row >= model::MAX_ROWS || col < 0 || col >= model::MAX_COLS) return std::nullopt;
  c.row = static_cast<uint32_t>(row);
  c.col = static_cast<uint32_t>(col);
  return c;
}

// The text with every reference moved, or none when one leaves the grid or
// a range's ends turn over.
std::optional<std::string> text_of(const std::vector<Ref>& refs, const std::vector<std::string>& ops, int64_t dr,
                                   int64_t dc) {
  std::string out;
  for (size_t i = 0; i < refs.size(); ++i) {
    const std::optional<model::CellRef> start = moved(refs[i].start, dr, dc);
    if (!start) return std::nullopt;
    out += refs[i].sheet + model::format_cell_ref(*start);
    if (refs[i].end) {
      const std::optional<model::CellRef> end = moved(*refs[i].end, dr, dc);
      if (!end || end->row < start->row || end->col < start->col) return std::nullopt;
      out += ":" + model::format_cell_ref(*end);
    }
    out += ops[i];
  }
  return out;
}

TEST(ShapeText, RecognisesExactlyTheMovedText) {
  uint64_t seed = 9801;
  auto next = [&](uint64_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % bound;
  };
  const uint32_t rows[] = {0, 1, 8, 9, 10, 98, 99, 100, 998, 999, 9999, 99999, 999999, 1048574, 1048575};
  const uint32_t cols[] = {0, 1, 24, 25, 26, 27, 700, 701, 702, 703, 16382, 16383};
  const int64_t shifts[] = {-1000, -12, -2, -1, 0, 1, 2, 3, 12, 1000};
  const char* const ops[] = {"+", "*2-", ",", ")+SUM(", "&\"A1\"&"};
  const char changes[] = {'0', '1', '9', 'A', 'Z', '$', ':', 'a', '+'};
  // Qualifiers as the printer writes them: plain, quoted for a space, an
  // apostrophe or a name that reads as a reference.
  const char* const sheets[] = {"", "", "Cats!", "'Q 1'!", "'It''s'!", "'A1'!"};
  auto cell = [&] {
    model::CellRef c;
    c.row = rows[next(std::size(rows))];
    c.col = cols[next(std::size(cols))];
    c.abs_row = next(3) == 0;
    c.abs_col = next(3) == 0;
    return c;
  };
  size_t shapes = 0;
  size_t recognised = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<Ref> refs(1 + next(3));
    std::vector<std::string> tail(refs.size());
    for (size_t i = 0; i < refs.size(); ++i) {
      refs[i].start = cell();
      refs[i].sheet = sheets[next(std::size(sheets))];
      if (next(2) == 0) {
        model::CellRef end = cell();
        end.row = std::max(end.row, refs[i].start.row);
        end.col = std::max(end.col, refs[i].start.col);
        refs[i].end = end;
      }
      tail[i] = i + 1 < refs.size() ? ops[next(std::size(ops))] : "";
    }
    const uint32_t row = static_cast<uint32_t>(next(model::MAX_ROWS));
    const uint32_t col = static_cast<uint32_t>(next(model::MAX_COLS));
    const std::string written = *text_of(refs, tail, 0, 0);
    const std::optional<ShapeText> shape = shape_text(written, row, col);
    ASSERT_TRUE(shape.has_value()) << written;
    ++shapes;
    const int64_t dr = shifts[next(std::size(shifts))];
    const int64_t dc = shifts[next(std::size(shifts))];
    const int64_t other_row = int64_t{row} + dr;
    const int64_t other_col = int64_t{col} + dc;
    if (other_row < 0 || other_row >= model::MAX_ROWS || other_col < 0 || other_col >= model::MAX_COLS) continue;
    const std::optional<std::string> right = text_of(refs, tail, dr, dc);
    // The right text, the texts of the cells beside, and the right text
    // with one byte changed, cut or added.
    std::vector<std::string> texts;
    if (right) {
      texts.push_back(*right);
      const size_t at = next(right->size());
      std::string changed = *right;
      changed[at] = changes[next(std::size(changes))];
      texts.push_back(changed);
      texts.push_back(right->substr(0, at));
      texts.push_back(right->substr(0, at) + changes[next(std::size(changes))] + right->substr(at));
    }
    for (const auto& [er, ec] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
      if (auto beside = text_of(refs, tail, dr + er, dc + ec)) texts.push_back(*beside);
    }
    for (const std::string& text : texts) {
      SCOPED_TRACE(written + " at " + std::to_string(row) + "," + std::to_string(col) + " / " + text + " at " +
                   std::to_string(other_row) + "," + std::to_string(other_col));
      const bool matches =
          shape_text_matches(*shape, text, static_cast<uint32_t>(other_row), static_cast<uint32_t>(other_col));
      EXPECT_EQ(matches, right.has_value() && text == *right);
      recognised += matches;
    }
  }
  EXPECT_EQ(shapes, 3000u);
  // Most moves stay on the grid: the recognised side was covered too.
  EXPECT_GT(recognised, 1000u);
}

TEST(ShapeText, AQualifierIsKeptAsWrittenQuotedOrNot) {
  // Each text at A1, the same text one row down, and a text that names the
  // sheet otherwise there.
  const struct {
    const char* text;
    const char* below;
    const char* spelled_otherwise;
  } cases[] = {
      {"Cats!A1+1", "Cats!A2+1", "'Cats'!A2+1"},
      {"'Cats'!A1+1", "'Cats'!A2+1", "Cats!A2+1"},
      {"'Q 1'!B2*2", "'Q 1'!B3*2", "'Q  1'!B3*2"},
      {"'It''s!'!C3&S01!A1", "'It''s!'!C4&S01!A2", "'It''s!'!C4&'S01'!A2"},
      {"SUM(cats!$A$1:A1)", "SUM(cats!$A$1:A2)", "SUM(Cats!$A$1:A2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ShapeText> shape = shape_text(c.text, 0, 0);
    ASSERT_TRUE(shape.has_value());
    EXPECT_TRUE(shape_text_matches(*shape, c.text, 0, 0));
    EXPECT_TRUE(shape_text_matches(*shape, c.below, 1, 0));
    EXPECT_FALSE(shape_text_matches(*shape, c.spelled_otherwise, 1, 0));
  }
}

TEST(ShapeText, WholeColumnsAndRowsMoveWithTheirCell) {
  // A text written at a cell, and another cell's text: recognised exactly
  // when lexing both gives one shape key.
  const struct {
    const char* text;
    uint32_t row, col;
    const char* other;
    uint32_t other_row, other_col;
    bool matches;
  } cases[] = {
      {"(Data!C2-AVERAGE(Data!C:C))/STDEV.S(Data!C:C)", 1, 0, "(Data!C9-AVERAGE(Data!C:C))/STDEV.S(Data!C:C)", 8, 0,
       true},
      {"(Data!C2-AVERAGE(Data!C:C))/STDEV.S(Data!C:C)", 1, 0, "(Data!D9-AVERAGE(Data!D:D))/STDEV.S(Data!D:D)", 8, 1,
       true},
      {"(Data!C2-AVERAGE(Data!C:C))/STDEV.S(Data!C:C)", 1, 0, "(Data!D9-AVERAGE(Data!C:C))/STDEV.S(Data!C:C)", 8, 1,
       false},
      {"SUM($C:$C)", 0, 0, "SUM($C:$C)", 5, 3, true},
      {"SUM($C:$C)", 0, 0, "SUM($D:$D)", 5, 1, false},
      {"SUM($C:$E)+A1", 0, 0, "SUM($C:$E)+B3", 2, 1, true},
      {"SUM(Z:Z)", 0, 0, "SUM(AA:AA)", 0, 1, true},
      {"SUM(Y:AB)", 0, 0, "SUM(Z:AC)", 0, 1, true},
      {"SUM(Y:AB)", 0, 0, "SUM(Z:AB)", 0, 1, false},
      {"SUM(XFD:XFD)", 0, 0, "SUM(XFD:XFD)", 0, 1, false},
      {"SUM(2:3)", 0, 0, "SUM(3:4)", 1, 5, true},
      {"SUM(2:3)", 0, 0, "SUM(2:3)", 1, 0, false},
      {"SUM(9:9)", 0, 0, "SUM(10:10)", 1, 0, true},
      {"SUM($2:$3)", 0, 0, "SUM($2:$3)", 7, 7, true},
      {"SUM(1048576:1048576)", 0, 0, "SUM(1048576:1048576)", 1, 0, false},
      {"COUNT('Q 1'!B:B)", 3, 1, "COUNT('Q 1'!C:C)", 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.other);
    const std::optional<ShapeText> shape = shape_text(c.text, c.row, c.col);
    ASSERT_TRUE(shape.has_value());
    EXPECT_TRUE(shape_text_matches(*shape, c.text, c.row, c.col));
    EXPECT_EQ(shape_text_matches(*shape, c.other, c.other_row, c.other_col), c.matches);
    const std::optional<std::string> key = shape_key(c.text, c.row, c.col);
    const std::optional<std::string> other_key = shape_key(c.other, c.other_row, c.other_col);
    ASSERT_TRUE(key && other_key);
    EXPECT_EQ(*key == *other_key, c.matches);
  }
  // Ends fixed and moving at once, and spellings rendering never writes,
  // are left to lexing.
  for (const char* text : {"SUM($C:D)", "SUM(2:$3)", "SUM(c:c)", "SUM(D:C)"}) {
    EXPECT_FALSE(shape_text(text, 0, 0).has_value()) << text;
  }
}

}  // namespace
}  // namespace cmx::formula
