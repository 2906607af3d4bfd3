// Ranges fixed at one end and moving at the other, filled down and across:
// cells share a tree only where that tree, moved, is their own text's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "formula/eval/evaluator.h"
#include "formula/graph/engine_state.h"
#include "formula/recalc/recalc.h"
#include "formula/text/parser.h"
#include "formula/text/static_refs.h"
#include "model/sheet_cells.h"
#include "own_references.h"
#include "test_util.h"

namespace cmx::formula {
namespace {

using model::CellValue;

// What a cell's own text gives parsed alone at the cell: its value (Empty
// as 0) and the ranges it reads, each once in the order found.
struct OwnText {
  CellValue value;
  std::vector<ReferencedRange> references;
};

OwnText own_text(const model::WorkbookModel& book, const CellKey& k, const std::string& text) {
  model::ModelCellSource source(book);
  ExprPtr tree = parse_formula(text).value();
  EvalContext ctx = new_context(source, 0, model::CellRef{k.row, k.col, false, false}, std::nullopt, nullptr,
                                nullptr, model::DateSystem::V1900);
  OwnText own{eval_scalar(*tree, ctx), testing::own_references(*tree, [](const auto& sheet) { return sheet ? 1u : 0u; })};
  if (own.value.is_empty()) own.value = CellValue::number(0);
  return own;
}

// Each formula names one range with one end fixed and one moving, and a
// fill carries the moving end past the fixed one (the text then names the
// range between them, its first end fixed where the second was). Every cell must give the value and the references its own text
// gives parsed alone, whichever tree it was registered with.
TEST(ShapeRanges, RandomGrowingRangesGiveWhatOwnTextsGive) {
  uint64_t seed = 98;
  auto next = [&](uint32_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((seed >> 33) % bound);
  };
  model::WorkbookModel book;
  for (const char* name : {"Sheet1", "Data"}) {
    book.sheets.emplace_back();
    book.sheets.back().name = name;
  }
  constexpr uint32_t kRows = 40;
  for (uint32_t r = 0; r < kRows + 12; ++r) {
    for (uint32_t c = 0; c < 6; ++c) {
      CellValue v = (r * 5 + c) % 11 == 4 ? CellValue::text("t") : CellValue::number((r * 7 + c * 3) % 17);
      model::set_sheet_cell(book.sheets[0], r, c, model::SheetCell{v, {}, {}});
      model::set_sheet_cell(book.sheets[1], r, c, model::SheetCell{CellValue::number(r * 2.0 + c), {}, {}});
    }
  }
  struct End {
    bool fixed_row, fixed_col;
    uint32_t row;   // fixed: the row; moving: rows below the cell's row
    uint32_t col;   // a column of the data (formulas move down only)
    std::string text(uint32_t at_row) const {
      return std::string(fixed_col ? "$" : "") + model::column_letters(col) + (fixed_row ? "$" : "") +
             std::to_string((fixed_row ? row : at_row + row) + 1);
    }
  };
  auto moving_end = [&] { return End{false, next(2) == 0, next(12), next(6)}; };
  const char* functions[] = {"SUM", "COUNT", "MAX", "ROWS", "COUNTIF"};
  std::vector<std::pair<CellKey, std::string>> cells;
  for (uint32_t f = 0; f < 24; ++f) {
    // A total from a fixed top down to the cell, or from the cell to a
    // fixed bottom; near the fixed end the two ends cross.
    End a = moving_end(), b = moving_end();
    if (next(2) == 0) {
      a.fixed_row = true;
      a.row = next(8);
    } else {
      b.fixed_row = true;
      b.row = kRows - 8 + next(20);
    }
    const std::string sheet = next(4) == 0 ? "Data!" : "";
    const char* fn = functions[next(5)];
    const uint32_t col = 8 + f;
    for (uint32_t r = 0; r < kRows; ++r) {
      std::string range = sheet + a.text(r) + ":" + b.text(r);
      std::string text = std::string(fn) + "(" + range + (fn == std::string("COUNTIF") ? ",\">3\")" : ")");
      if (next(3) == 0) text += "+A" + std::to_string(r + 1);
      cells.emplace_back(CellKey{0, r, col}, text);
      model::set_sheet_cell(book.sheets[0], r, col, model::SheetCell{{}, SharedString(text), {}});
    }
  }
  auto [state, result] = recalculate_all(book, std::nullopt);
  EXPECT_TRUE(result.cycles.empty());
  EXPECT_TRUE(result.limited.empty());
  EXPECT_LT(state->shapes.size(), cells.size() / 4);  // the fills share trees
  size_t moving = 0;
  for (const auto& [k, text] : cells) {
    SCOPED_TRACE(text + " at row " + std::to_string(k.row + 1));
    const OwnText own = own_text(book, k, text);
    ASSERT_EQ(model::model_cell_value(book, 0, {k.row, k.col}), own.value);
    const FormulaEntry entry = *find_formula(*state, k);
    moving += entry.shape->moves ? 1 : 0;
    ReferenceList refs;
    formula_references(*state, k, entry, refs);
    ASSERT_EQ(std::vector<ReferencedRange>(refs.begin(), refs.end()), own.references);
  }
  EXPECT_EQ(moving, cells.size());
}

// Ranges between references (A1:INDEX(B:B,n)) filled down a column: each
// column shares one tree, every cell gives what its own text gives, reads
// the cells its own text reads (the span between the ends included), and
// one whose end is formed while evaluating is evaluated on every edit.
TEST(ShapeRanges, RangesBetweenReferencesMoveWithTheirCells) {
  model::WorkbookModel book;
  book.sheets.emplace_back();
  book.sheets.back().name = "Sheet1";
  constexpr uint32_t kRows = 30;
  for (uint32_t r = 0; r < kRows + 10; ++r) {
    model::set_sheet_cell(book.sheets[0], r, 2, model::SheetCell{CellValue::number((r * 7) % 13), {}, {}});
    model::set_sheet_cell(book.sheets[0], r, 3, model::SheetCell{CellValue::number(r), {}, {}});
  }
  struct Column {
    const char* text;  // {r} the row, {s} six rows up
    bool formed;       // an end no reference names
    bool moves;        // else the same text in every row, parsed once and read as written
  };
  const Column columns[] = {
      {"SUM(INDEX(C:C,ROW()-5):C{r})", false, true},
      {"SUM(C{r}:INDEX($D$1:$D$40,5))", false, true},
      {"SUM(INDEX(C:C,ROW()):INDEX(D:D,ROW()+2))", false, true},
      {"COUNT(INDEX($C$1:$D$40,ROW(),1):D{r})+ROWS(C{r}:INDEX(C:C,ROW()+3))", false, true},
      {"SUM(CHOOSE(1,C{r},D{r}):D{s})", true, true},
      {"SUM(INDEX(C:C,ROW()-5):C8)", false, false},
  };
  auto fill = [](std::string text, uint32_t r) {
    for (auto [mark, row] : {std::pair{"{r}", r + 1}, std::pair{"{s}", r > 5 ? r - 5 : 1}}) {
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, 3, std::to_string(row));
      }
    }
    return text;
  };
  std::vector<std::pair<CellKey, std::string>> cells;
  for (uint32_t c = 0; c < std::size(columns); ++c) {
    for (uint32_t r = 6; r < kRows; ++r) {
      const std::string text = fill(columns[c].text, r);
      cells.emplace_back(CellKey{0, r, 6 + c}, text);
      model::set_sheet_cell(book.sheets[0], r, 6 + c, model::SheetCell{{}, SharedString(text), {}});
    }
  }
  auto [state, result] = recalculate_all(book, std::nullopt);
  EXPECT_TRUE(result.cycles.empty());
  EXPECT_TRUE(result.limited.empty());
  // A tree per column, and the copied text's read as written.
  EXPECT_LE(state->shapes.size(), std::size(columns) + 1);
  for (const auto& [k, text] : cells) {
    SCOPED_TRACE(text + " at row " + std::to_string(k.row + 1));
    OwnText own = own_text(book, k, text);
    ASSERT_EQ(model::model_cell_value(book, 0, {k.row, k.col}), own.value);
    const FormulaEntry entry = *find_formula(*state, k);
    EXPECT_EQ(entry.shape->moves, columns[k.col - 6].moves || k.row == 6);
    EXPECT_EQ(state->volatile_cells.contains(k), columns[k.col - 6].formed);
    ReferenceList refs;
    formula_references(*state, k, entry, refs);
    // A span comes after the references of its ends: compared as sets.
    std::vector<ReferencedRange> got(refs.begin(), refs.end());
    auto order = [](const ReferencedRange& a, const ReferencedRange& b) {
      return std::tie(a.range.start.row, a.range.start.col, a.range.end.row, a.range.end.col) <
             std::tie(b.range.start.row, b.range.start.col, b.range.end.row, b.range.end.col);
    };
    std::sort(got.begin(), got.end(), order);
    std::sort(own.references.begin(), own.references.end(), order);
    ASSERT_EQ(got, own.references);
  }
}

}  // namespace
}  // namespace cmx::formula
