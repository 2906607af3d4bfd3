// Formula cells of a fill keep no text of their own, yet every text reads
// back byte for byte: a cell only joins its column's fill when the fill
// renders its text exactly, and one written any other way keeps its own.
#include "formula/graph/fill_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "formula/graph/formula_shapes.h"
#include "model/address.h"
#include "model/workbook.h"

namespace cmx::formula {
namespace {

struct Written {
  uint32_t row;  // zero-based, in column C
  std::string text;
  bool fill;  // whether it is expected to drop its text
};

struct FillCase {
  std::string_view name;
  std::vector<Written> cells;
};

const std::vector<FillCase>& cases() {
  static const std::vector<FillCase> all = {
      {"plain fill", {{1, "A2*2+$A$1", true}, {2, "A3*2+$A$1", true}, {3, "A4*2+$A$1", true}}},
      // A text written otherwise keeps its own, and the fill goes on past it.
      {"odd spacing breaks the fill",
       {{1, "A2 + B2", true}, {2, "A3 + B3", true}, {3, "A4 +B4", false}, {4, "A5 + B5", true}}},
      {"lower case is kept as written",
       {{1, "SUM(A$1:A2)", true},
        {2, "SUM(A$1:A3)", true},
        {3, "SUM(A$1:a4)", false},
        {4, "SUM(A$1:A5)", true},
        {5, "sum(A$1:A6)", false}}},
      {"mixed references", {{1, "$A2*B$1+$C$3", true}, {2, "$A3*B$1+$C$3", true}, {3, "$A4*B$1+$C$3", true}}},
      {"whole columns and rows",
       {{1, "SUM(A:B)-ROWS(2:2)", true}, {2, "SUM(A:B)-ROWS(3:3)", true}, {3, "SUM($A:$B)-ROWS(4:4)", false}}},
      {"quoted sheet qualifiers",
       {{1, "'My Data'!A2+'it''s'!$B$1", true},
        {2, "'My Data'!A3+'it''s'!$B$1", true},
        {3, "'My Data'!A4+its!$B$1", false}}},
      {"names and structured references",
       {{1, "Rate*A2", true}, {2, "Rate*A3", true}, {3, "SUM(Sales[Amount])+A4", false}}},
      {"names that look like references",
       {{1, "R1C1+A2", true}, {2, "R1C1+A3", true}, {3, "R2C1+A4", false}, {4, "R1C1+A5", true}}},
      {"a reference written with a row a fill would not give",
       {{1, "A2", true}, {2, "A3", true}, {3, "A03", false}, {4, "A6", false}}},
      // A shape no second cell matched gives way to the next text's.
      {"a new fill after a text alone",
       {{1, "B2", false}, {2, "C3*2", true}, {3, "C4*2", true}, {4, "C5*2", true}}},
      {"past the bottom edge",
       {{1048573, "A1048575+1", true}, {1048574, "A1048576+1", true}, {1048575, "#REF!+1", false}}},
      {"a text without references is never a fill", {{1, "1+2", false}, {2, "1+2", false}, {3, "1+2", false}}},
      {"a text that does not lex", {{1, "A2+\"", false}, {2, "A3+\"", false}}},
  };
  return all;
}

TEST(FillTexts, KeepEveryTextExactly) {
  for (const FillCase& c : cases()) {
    SCOPED_TRACE(std::string(c.name));
    model::SheetModel sheet;
    for (const Written& w : c.cells) {
      sheet.cells.insert_or_assign(model::CellKey{w.row, 2}, model::SheetCell{{}, SharedString(w.text), {}});
    }
    drop_fill_texts(sheet);
    for (const Written& w : c.cells) {
      SCOPED_TRACE(w.text);
      const model::SheetCell& cell = sheet.cells.at(model::CellKey{w.row, 2});
      ASSERT_TRUE(cell.formula);
      EXPECT_EQ(cell.formula->view(), w.text);
      EXPECT_EQ(cell.formula.is_fill(), w.fill);
      EXPECT_EQ(cell.formula.size(), w.text.size());
      EXPECT_TRUE(cell.formula == model::CellFormula(SharedString(w.text)));
    }
  }
}

TEST(FillTexts, LongFillsSpanSeveralStretches) {
  model::SheetModel sheet;
  const uint32_t rows = model::CellFormula::kFillRows * 2 + 7;
  auto text = [](uint32_t row) { return "B" + std::to_string(row + 1) + "*$A$1"; };
  for (uint32_t row = 0; row < rows; ++row) {
    sheet.cells.insert_or_assign(model::CellKey{row, 3}, model::SheetCell{{}, SharedString(text(row)), {}});
  }
  drop_fill_texts(sheet);
  uint32_t fills = 0;
  for (uint32_t row = 0; row < rows; ++row) {
    const model::CellFormula& formula = sheet.cells.at(model::CellKey{row, 3}).formula;
    ASSERT_EQ(formula->view(), text(row)) << row;
    fills += formula.is_fill();
  }
  EXPECT_EQ(fills, rows);
}

TEST(FillTexts, CopiesKeepTheirTextWherever) {
  model::SheetModel sheet;
  for (uint32_t row = 0; row < 4; ++row) {
    const std::string text = "C" + std::to_string(row + 1);
    sheet.cells.insert_or_assign(model::CellKey{row, 0}, model::SheetCell{{}, SharedString(text), {}});
  }
  drop_fill_texts(sheet);
  model::SheetCell copy = sheet.cells.at(model::CellKey{2, 0});
  ASSERT_TRUE(copy.formula.is_fill());
  // Removing the original and the rest of its fill leaves the copy whole.
  sheet.cells.clear();
  EXPECT_EQ(copy.formula->view(), "C3");
  model::SheetCell moved = std::move(copy);
  EXPECT_FALSE(copy.formula);  // NOLINT(bugprone-use-after-move): a move leaves none
  EXPECT_EQ(moved.formula->view(), "C3");
  EXPECT_FALSE(moved.formula == model::CellFormula(SharedString("C4")));
  EXPECT_FALSE(moved.formula == std::nullopt);
  EXPECT_EQ(moved.formula.shared(), OptionalSharedString(SharedString("C3")));
}

TEST(FillTexts, SameShapeTextComparesWhatEachRenders) {
  struct Pair {
    std::string_view name;
    std::string a;
    uint32_t a_row;
    std::string b;
    uint32_t b_row;
    bool same;
  };
  const std::vector<Pair> pairs = {
      {"moved down", "A1+$B$2", 0, "A5+$B$2", 4, true},
      {"a fixed end differs", "A1+$B$2", 0, "A5+$B$3", 4, false},
      {"a relative part moved too far", "A1+B1", 0, "A5+B6", 4, false},
      {"literals differ", "A1+B1", 0, "A5 +B5", 4, false},
      {"a mark differs", "A1+B1", 0, "A5+B$5", 4, false},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.name));
    const auto a = shape_text(p.a, p.a_row, 5);
    const auto b = shape_text(p.b, p.b_row, 5);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(same_shape_text(*a, *b), p.same);
    EXPECT_EQ(same_shape_text(*b, *a), p.same);
  }
}

// The stripes of rows of every sheet, walked side by side on several threads,
// keep every text and make the same cells fills as one thread does: fills
// running across stripe edges, texts that break them now and then, a column
// of texts without references, and a stripe that starts mid-fill.
TEST(FillTexts, StripesOnManyThreadsMakeTheFillsOfOne) {
  constexpr uint32_t kRows = 40'000;  // ten stripes, over two sheets: past the cells that go on threads
  auto text = [](uint32_t col, uint32_t row) {
    const std::string r = std::to_string(row + 1);
    if (col == 0) return row % 997 == 5 ? "A" + r + " *2" : "A" + r + "*2+$B$1";
    if (col == 1) return row % 3 == 0 ? std::string("1+2") : "SUM(A$1:A" + r + ")";
    return "C" + std::to_string(row + 2) + "-D" + r;
  };
  auto book = [&] {
    std::vector<model::SheetModel> sheets(2);
    for (uint32_t s = 0; s < sheets.size(); ++s) {
      for (uint32_t row = s * 7; row < kRows; ++row) {
        for (uint32_t col = 0; col < 3; ++col) {
          sheets[s].cells.insert_or_assign(model::CellKey{row, col + 2},
                                           model::SheetCell{{}, SharedString(text(col, row)), {}});
        }
      }
    }
    return sheets;
  };
  std::vector<std::vector<bool>> fills_of_one;
  for (const char* threads : {"1", "4", "7"}) {
    SCOPED_TRACE(threads);
    ::setenv("CINDERMANTLE_THREADS", threads, 1);
    std::vector<model::SheetModel> sheets = book();
    drop_fill_texts(sheets);
    std::vector<std::vector<bool>> fills;
    size_t filled = 0;
    for (uint32_t s = 0; s < sheets.size(); ++s) {
      fills.emplace_back();
      for (const auto& [key, cell] : sheets[s].cells) {
        ASSERT_TRUE(cell.formula);
        ASSERT_EQ(cell.formula->view(), text(key.col - 2, key.row)) << s << " " << key.row << " " << key.col;
        fills.back().push_back(cell.formula.is_fill());
        filled += cell.formula.is_fill();
      }
    }
    // Two of three columns are fills but for the odd text and the first cell
    // of a stripe; the texts without references never are.
    EXPECT_GT(filled, size_t{kRows} * 2 * 2 * 3 / 4 * 4 / 5);
    if (fills_of_one.empty()) {
      fills_of_one = fills;
    } else {
      EXPECT_TRUE(fills == fills_of_one);
    }
  }
  ::unsetenv("CINDERMANTLE_THREADS");
}

}  // namespace
}  // namespace cmx::formula
