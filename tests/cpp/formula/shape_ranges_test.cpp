// Ranges fixed at one end and moving at the other, filled down and across:
// cells share a tree only where that tree, moved, is their own text's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "formula/engine_state.h"
#include "formula/evaluator.h"
#include "formula/parser.h"
#include "formula/recalc.h"
#include "formula/static_refs.h"
#include "model/sheet_cells.h"
#include "own_references.h"
#include "test_util.h"

namespace cmx::formula {
namespace {

using model::CellValue;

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
  model::ModelCellSource source(book);
  size_t moving = 0;
  for (const auto& [k, text] : cells) {
    SCOPED_TRACE(text + " at row " + std::to_string(k.row + 1));
    ExprPtr own_tree = parse_formula(text).value();
    EvalContext ctx = new_context(source, 0, model::CellRef{k.row, k.col, false, false}, std::nullopt, nullptr,
                                  nullptr, model::DateSystem::V1900);
    CellValue own = eval_scalar(*own_tree, ctx);
    if (own.is_empty()) own = CellValue::number(0);
    ASSERT_EQ(model::model_cell_value(book, 0, {k.row, k.col}), own);
    const FormulaEntry entry = *find_formula(*state, k);
    moving += entry.shape->moves ? 1 : 0;
    ReferenceList refs;
    formula_references(*state, k, entry, refs);
    const std::vector<ReferencedRange> expect =
        testing::own_references(*own_tree, [](const auto& sheet) { return sheet ? 1u : 0u; });
    ASSERT_EQ(std::vector<ReferencedRange>(refs.begin(), refs.end()), expect);
  }
  EXPECT_EQ(moving, cells.size());
}

}  // namespace
}  // namespace cmx::formula
